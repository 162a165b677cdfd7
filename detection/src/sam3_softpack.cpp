// Soft-pack detector over the SAM3 service: parameters, run cycle, the 2-D
// detection with mask screening and the 3-D bag refinement.
#include "sorbanet/sam3_softpack.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <thrift/Thrift.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "sam3_client.h"
#include "sam3_shared.h"
#include "selvatrix/segment.h"
#include "selvatrix/visualization.h"
#include "xlog_stream.h"

using apache::thrift::TException;

namespace {

// Based on the steady clock, so a change of the system time cannot make a duration jump or go
// negative.
double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Rotation and translation from a {"R": [deg x3], "t": [x3]} object.
void readTransform(const nlohmann::json& j, Eigen::Matrix4f& m) {
  float r[3], t[3];
  for (size_t k = 0; k < 3; ++k) {
    r[k] = static_cast<float>(j.at("R").at(k).get<double>() * 0.017453293);
    t[k] = j.at("t").at(k).get<float>();
  }
  m.block<3, 3>(0, 0) = torVan::fromEulers(r[0], r[1], r[2]);
  m.block<3, 1>(0, 3) = Eigen::Vector3f(t[0], t[1], t[2]);
}

}  // namespace

// The thread starts at once and works on members of this object, which must therefore stay at its
// address until the destructor has joined the thread. The host string is copied into the lambda,
// so the thread does not read `host_` while another thread may be changing it.
Sam3Softpack::Sam3Softpack() {
  name_ = "Sam3Softpack";
  version_ = "2.0.0";
  connect_thread_ = std::thread([this, host = host_] { connectToServer(host, 9090); });
}

// The stop flag has to be raised before the join, because the loop otherwise runs until the
// service answers and the join would wait just as long. Destroying a thread that is still joinable
// would end the program.
Sam3Softpack::~Sam3Softpack() {
  sorbanet::stopConnectLoop(stop_connect_);
  if (connect_thread_.joinable()) connect_thread_.join();
}

void Sam3Softpack::connectToServer(std::string host, int port) {
  sorbanet::connectLoop("[Sam3Softpack]", host, port, thrift_client_, connected_, stop_connect_);
}

// The base class reads the text first. Keys are then applied one at a time, and an absent key
// keeps its earlier value. There is no rollback: if `transf` throws, the size limits before it are
// already in force, while `tool` and the flags after it keep their old values.
void Sam3Softpack::updatePara(const std::string& json) {
  PipelineDetector::updatePara(json);
  try {
    const nlohmann::json j = nlohmann::json::parse(json);
    const bool obj = j.is_object();
    // An array that does not hold exactly two numbers is passed over without a log line. The order
    // of the two does not matter, as bagRefine() takes their minimum and maximum.
    auto pair = [&j](const char* key, cv::Vec2f& out) {
      const auto v = j.at(key).get<std::vector<float>>();
      if (v.size() == 2) out = cv::Vec2f(v[0], v[1]);
    };
    if (obj) {
      if (j.contains("max_size_ratio")) max_size_ratio_ = j.at("max_size_ratio").get<float>();
      if (j.contains("min_size_ratio")) min_size_ratio_ = j.at("min_size_ratio").get<float>();
      if (j.contains("fill_rate_thr")) fill_rate_thr_ = j.at("fill_rate_thr").get<float>();
      if (j.contains("length_limit")) pair("length_limit", length_limit_);
      if (j.contains("width_limit")) pair("width_limit", width_limit_);
    }
    if (!obj || !j.contains("transf")) {
      SLOG(2) << "转移矩阵为空！";
    } else {
      SLOG(0) << "包含转移矩阵！";
      readTransform(j.at("transf"), transf_matrix_);
      SLOG(0) << "transf_matrix_: \n" << j.at("transf").dump(2);
    }
    if (!obj || !j.contains("tool")) {
      SLOG(0) << "工具坐标系为空";
    } else {
      readTransform(j.at("tool"), tool_matrix_);
      SLOG(0) << "tool_matrix_: \n" << j.at("tool").dump(2);
    }
    if (obj) {
      if (j.contains("only_rz")) only_rz_ = j.at("only_rz").get<bool>();
      // `level_height` wins when both keys are present; `level_dist` is read only in its absence.
      if (j.contains("level_height"))
        level_height_ = j.at("level_height").get<float>();
      else if (j.contains("level_dist"))
        level_height_ = j.at("level_dist").get<float>();
      if (j.contains("safe_distance")) safe_distance_ = sorbanet::jsonInt(j.at("safe_distance"));
      if (j.contains("detect_occlusion")) {
        detect_occlusion_ = j.at("detect_occlusion").get<bool>();
        SLOG(1) << "detect_occlusion_为   " << (detect_occlusion_ ? 1 : 0);
      }
      if (j.contains("sort_method")) sort_method_ = sorbanet::jsonInt(j.at("sort_method"));
      if (j.contains("multi_outputs")) multi_outputs_ = j.at("multi_outputs").get<bool>();
      if (j.contains("prompt_words")) prompt_words_ = j.at("prompt_words").get<std::string>();
      if (j.contains("output_all")) output_all_ = j.at("output_all").get<bool>();
    }
  } catch (const std::exception& e) {  // parse and type errors, ints out of range
    SLOG(3) << "json-para paring error: " << e.what();
  }
  SLOG(0) << "## SoftPackDetector parameter-updated, "
          << "\n client = " << client << ", multi_outputs=" << (multi_outputs_ ? 1 : 0)
          << "\n sort_methd=" << sort_method_ << ", only_rz=" << (only_rz_ ? 1 : 0) << "\n debug_level=" << debug_level;
}

// One detection cycle: the old results are cleared, the base pipeline runs, the XYZ image is
// brought into the corrected frame if needed, detect_2D() fills the bags and poses, and the
// occlusion check may withdraw them. Without a connection it stops early with code -100, before
// the client is ever dereferenced.
void Sam3Softpack::run() {
  result_poses_.clear();
  result_code_ = -100;
  bags_.clear();
  irregular_clusters_.clear();
  if (!connected_.load()) {
    result_code_ = -100;
    SLOG(4) << "Sevice is not connected";
    if (!color_image_.empty()) {
      result_image_ = color_image_.clone();
      cv::putText(result_image_, "Sevice is not connected!", cv::Point(20, 200), cv::FONT_HERSHEY_SIMPLEX, 3.0,
                  cv::Scalar(0, 0, 255), 2, cv::LINE_8);
    }
    return;
  }
  auto t0 = std::chrono::steady_clock::now();
  runPipeline();
  bool corrected = false;
  // Corrections whose two norms are both at most 0.01 count as none, which spares a pass over the
  // whole XYZ image. The image is changed in place, so everything in detect_2D() measures in the
  // corrected frame.
  if (static_cast<double>(rotation_.norm()) > 0.01 || static_cast<double>(translation_.norm()) > 0.01) {
    t0 = std::chrono::steady_clock::now();
    sorbanet::correctXyzInPlace(xyz_image_, getTransform());
    SLOG(0) << "XYZ rotate: " << msSince(t0);
    corrected = true;
  }
  SLOG(1) << "通过深度模型进行预分割";
  detect_2D();
  // A failed check leaves -20 in the result code, which is replaced by -200 here, so -200 is what
  // remains after the run. No pose may survive this branch.
  if (detect_occlusion_ && !runSaftyCheck()) {
    SLOG(1) << "Not Safe!";
    result_code_ = -200;
    result_poses_.clear();
  }
  SLOG(2) << " >> 检测运行时间 = " << msSince(t0);
  // This has to come last, because runSaftyCheck() still takes its top point from the bags in the
  // corrected frame. A null result cloud is accepted.
  if (corrected) sorbanet::undoCorrection(getTransform(), result_cloud_.get(), bags_);
}

namespace {

// Pick frame of an accepted bag from its rectangle and the XYZ image; false
// when its centre lies outside the work volume's height band.
bool pickFrame(Sam3Softpack& d, Sam3Softpack::BagBase& bag) {
  // Corners 0 and 2 are opposite, so their mean is the centre, and both share a side with corner
  // 1. With p1=(0,0), p2=(100,0) and p0=(0,40) the centre is (50,20), the longer side is (100,0)
  // and its quarter is (25,0). The axis points become (75,20) and (25,20), half a length apart and
  // well inside the edges.
  cv::Point2f p[4];
  bag.rect.points(p);
  const cv::Point2f c = (p[0] + p[2]) * 0.5f;
  const cv::Point2f d21 = p[2] - p[1], d01 = p[0] - p[1];
  const cv::Point2f v = d21.dot(d21) < d01.dot(d01) ? d01 : d21;
  const cv::Point2f q = v * 0.25f;
  bag.axis_point1 = c + q;
  bag.axis_point2 = c - q;
  bag.center = (bag.axis_point1 + bag.axis_point2) * 0.5f;
  const cv::Point3f P1 = Sam3Softpack::getPoint3D1(d.xyz_image_, bag.axis_point1, 3);
  const cv::Point3f P2 = Sam3Softpack::getPoint3D1(d.xyz_image_, bag.axis_point2, 3);
  const cv::Point2f dp = bag.axis_point2 - bag.axis_point1;
  Eigen::Vector3f x(dp.x, dp.y, 0.f);
  // The 3-D direction is used only if both axis points have a measured position. Otherwise x keeps
  // the direction in the image with no tilt, so a bag with a depth hole still gets a heading.
  if (cv::norm(P1) > 0.1 && cv::norm(P2) > 0.1) x = Eigen::Vector3f(P2.x - P1.x, P2.y - P1.y, P2.z - P1.z);
  // A rectangle's axis has no front or back. Turning x towards positive X gives the same heading
  // whichever axis point came first.
  if (x.x() < 0.f) x = -x;
  if (x.squaredNorm() > 0.f) x.normalize();
  // y is x turned by 90 degrees in the XY plane. It is perpendicular to x even when x is tilted,
  // since -x.y*x.x + x.x*x.y is 0, and it stays level. x=(1,0,0) gives y=(0,1,0) and z=(0,0,1).
  // The length tests keep a zero vector from being normalised.
  Eigen::Vector3f y(-x.y(), x.x(), 0.f);
  if (y.squaredNorm() > 0.f) y.normalize();
  Eigen::Vector3f z = x.cross(y);
  if (z.squaredNorm() > 0.f) z.normalize();
  const cv::Point3f pc = Sam3Softpack::getPoint3D1(d.xyz_image_, bag.center, 10);
  const cv::Point cross = sorbanet::nearestPixel(bag.center);
  // The near limit is half of the configured minimum: with a band of 1000 to 3000, a centre at 600
  // passes and one at 400 or 3100 is dropped. With a positive minimum, a centre depth of 0 fails
  // as well.
  if (pc.z < 0.5f * d.aoi_min_.z || pc.z > d.aoi_max_.z) {
    SLOG(2) << "Invalid Center Point !!";
    SLOG(1) << "q_center.z(): " << pc.z << " aoi_min_.z(): " << d.aoi_min_.z;
    torVan::put_cross(d.result_image_, cross, 8, cv::Scalar(0, 0, 255), 2);
    return false;
  }
  torVan::put_cross(d.result_image_, cross, 8, cv::Scalar(192, 192, 192), 1);
  bag.pose.setIdentity();
  bag.pose.linear().col(0) = x;
  bag.pose.linear().col(1) = y;
  bag.pose.linear().col(2) = z;
  bag.pose.translation() = Eigen::Vector3f(pc.x, pc.y, pc.z);
  return true;
}

}  // namespace

// Runs the 2-D and 3-D detection in order: input checks, service call, mask screening, pick
// frames, pick order, drawing. Bad input returns before `result_image_` is replaced and before
// anything is drawn.
void Sam3Softpack::detect_2D() {
  if (color_image_.empty()) {
    result_code_ = -10;
    SLOG(3) << "输入无RGB图像";
    return;
  }
  if (color_image_.depth() != CV_8U || (color_image_.channels() != 1 && color_image_.channels() != 3)) {
    result_code_ = -10;
    SLOG(3) << "输入无RGB图像 (unsupported colour image type " << color_image_.type() << ")";
    return;
  }
  if (!sorbanet::xyzFitsColour(xyz_image_, color_image_, result_code_)) return;
  result_image_ = color_image_.clone();
  if (result_image_.channels() == 1) cv::cvtColor(result_image_, result_image_, cv::COLOR_GRAY2BGR);
  const auto t0 = std::chrono::system_clock::now();

  // This header shares its pixels with `color_image_`. The conversion of a grey image allocates a
  // new buffer because the type changes, so the input stays grey.
  cv::Mat bgr = color_image_;
  if (bgr.channels() == 1) cv::cvtColor(bgr, bgr, cv::COLOR_GRAY2BGR);
  std::vector<SAM3Result> results;
  try {
    // run() has checked the connection, so the client is dereferenced without a test. A failed
    // call is treated like a reply without masks: the list is emptied and the cycle goes on to
    // draw "No Bags!".
    sorbanet::requestMasks(*thrift_client_, bgr, prompt_words_, results);
  } catch (const SAM3Exception& e) {
    std::cerr << "SAM3Exception: " << e.error_message << std::endl;
    results.clear();
  } catch (const TException& e) {
    std::cerr << "Detect failed: " << e.what() << std::endl;
    results.clear();
  }
  SLOG(1) << "SAM3 find [ " << results.size() << " ] box";
  std::vector<SAM3Result> high, low;
  sorbanet::splitByScore(results, output_all_, high, low);

  std::vector<BagBase> accepted;
  if (output_all_) {
    processMaskByScore(accepted, std::move(results));
  } else {
    processMaskByScore(accepted, std::move(high));
    // Low-scoring masks are a fallback, tried only when no high-scoring one became a bag.
    // Irregular clusters from the first pass stay in their list and are joined by those of the
    // second.
    if (accepted.empty()) processMaskByScore(accepted, std::move(low));
  }
  // Lists moved into processMaskByScore() were given back there and are empty by now. What remains
  // is mainly the low-scoring list when the high-scoring one sufficed; its masks were never looked
  // at but their storage is still worth reusing.
  sorbanet::recycleMasks(thrift_client_, low);
  sorbanet::recycleMasks(thrift_client_, results);
  SLOG(1) << "  ## 最终检测软包数量 " << accepted.size();

  std::vector<BagBase> final_bags;
  if (accepted.empty()) {
    cv::putText(result_image_, cv::format("code: %d", result_code_), label_origin_, cv::FONT_HERSHEY_SIMPLEX, 0.7,
                cv::Scalar(0, 0, 255), 1, cv::LINE_8);
    cv::putText(result_image_, "No Bags!", cv::Point(20, 200), cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(0, 0, 255), 3,
                cv::LINE_8);
  } else {
    result_code_ = 0;
    result_poses_.clear();
    SLOG(1) << "Possible Bag in 3D: " << accepted.size();
    // Bags whose centre fails the height band are left out; the others keep the order in which
    // they were accepted.
    for (auto& bag : accepted)
      if (pickFrame(*this, bag)) final_bags.push_back(bag);
  }
  bags_ = final_bags;
  SLOG(1) << "Bag Summary: final result " << bags_.size();
  for (size_t i = 0; i < bags_.size(); ++i) {
    const auto& b = bags_[i];
    const Eigen::Vector3f t = b.pose.translation();
    SLOG(1) << "  Bag_" << i << ", size=(" << static_cast<int>(b.size.width) << ", " << static_cast<int>(b.size.height)
            << "), pos: " << t.x() << " " << t.y() << " " << t.z()
            << ", rz:" << std::atan2(b.pose(2, 0), b.pose(0, 0)) * 57.29578f;
  }
  // The drawing comes second because it shows the lower bags, the total and the result code, all
  // of which take part in the pick ordering.
  processRobots();
  renderResult();
  std::cout << "time: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t0).count()
            << "ms" << std::endl;
}

// Turns masks into bags: contour check first, as it is cheaper than the 3-D refinement, then
// bagRefine(). Tag 0 goes to `bags`, tags 1 and 2 to the irregular clusters, and 3 is only logged.
// The list is taken by value because its storage is handed back to the client here.
void Sam3Softpack::processMaskByScore(std::vector<BagBase>& bags, std::vector<SAM3Result> results) {
  // The per-mask drawings go onto a copy, so they do not show up in the result image.
  cv::Mat debug = result_image_.empty() ? color_image_.clone() : result_image_.clone();
  for (size_t i = 0; i < results.size(); ++i) {
    cv::Mat mask;
    if (!sorbanet::maskOfResult(results[i], i, debug, mask)) continue;
    BagBase bag;
    bag.index = static_cast<int>(i);
    const int code = checkValidContour(mask, bag.contour, bag.fill_rate);
    if (code != 0) {
      SLOG(2) << " Not Valid Contour, res code: " << code;
      continue;
    }
    const int id = static_cast<int>(i) + 100;
    const int tag = bagRefine(bag, color_image_.size(), id);
    if (tag == 0) {
      SLOG(1) << "safe and box";
      bags.push_back(bag);
    } else if (tag == 1 || tag == 2) {
      // These are bags with one fitting side, or ones for which extractTopFace() gave up early;
      // the latter have no measured size.
      irregular_clusters_.push_back(bag);
    } else {
      SLOG(2) << "idx: " << id << " bag_tag: " << tag;
    }
  }
  // Each mask is a view of its result's bytes, so the storage may go back only after the loop.
  sorbanet::recycleMasks(thrift_client_, results);
  if (irregular_clusters_.empty() || bags.empty()) return;
  for (const auto& a : bags) {
    for (auto it = irregular_clusters_.begin(); it != irregular_clusters_.end();) {
      // An irregular cluster that overlaps an accepted bag is taken as the same object seen twice.
      // For two 100x50 rectangles, a shift of 40 along the length gives 3000/7000, about 0.43, and
      // the cluster goes; a shift of 50 gives 2500/7500, about 0.33, and it stays.
      if (static_cast<float>(calcRotatedRectIOU(a.rect, it->rect)) > 0.35f)
        it = irregular_clusters_.erase(it);
      else
        ++it;
    }
    if (irregular_clusters_.empty()) break;
  }
}

int Sam3Softpack::checkValidContour(const cv::Mat& mask, std::vector<cv::Point>& contour, float& fill_rate) {
  static const sorbanet::ContourRules rules{5, true, true, "Discarded by morph--> fill_rate: "};
  return sorbanet::checkMaskContour(mask, xyz_image_, aoi_min_, aoi_max_, fill_rate_thr_, rules, contour, &fill_rate);
}

cv::Point3f Sam3Softpack::getPoint3D1(const cv::Mat& xyz, cv::Point2f p, int radius) {
  return sorbanet::windowMean3D(xyz, p, radius, true);
}

double Sam3Softpack::calcRotatedRectIOU(const cv::RotatedRect& a, const cv::RotatedRect& b) {
  return sorbanet::calcRotatedRectIOU(a, b);
}

// Measures the top face and compares its sides with the limits. Returns 0 if both fit, 1 if only
// the length fits, 2 if only the width fits or the face matches crosswise on one side, and 3
// otherwise. `bag.size` is metric, whereas `bag.rect` is in pixels and encloses only the top-face
// cluster, not the whole mask.
int Sam3Softpack::bagRefine(BagBase& bag, cv::Size image_size, int id) {
  const sorbanet::TopFaceRules rules{80.0f, debug_level > 3, ", tag=2, contour size too small "};
  sorbanet::TopFace face;
  const int early = sorbanet::extractTopFace(bag.contour, image_size, id, xyz_image_, aoi_min_, aoi_max_,
                                             min_cluster_size_, *segmenter_, result_cloud_, rules, bag.center, face);
  if (early >= 0) return early;
  bag.size = face.size;
  bag.rect = cv::minAreaRect(face.pixels);
  const float a = sorbanet::longSideAngle(bag.rect);
  std::cout << "box_angle: " << a << std::endl;

  // The lower length limit is looser for bags lying within 45 degrees of the image x axis. With
  // limits of 600 and 700 it is 480 for those and 540 for steeper ones; the upper limit is 770 for
  // both. The bounds themselves do not pass.
  const float lmin =
      static_cast<float>(std::min(length_limit_[0], length_limit_[1]) * (std::abs(a) > 45.f ? 0.9 : 0.8));
  const float lmax = static_cast<float>(std::max(length_limit_[0], length_limit_[1]) * 1.1);
  const float wmin = static_cast<float>(std::min(width_limit_[0], width_limit_[1]) * 0.9);
  const float wmax = static_cast<float>(std::max(width_limit_[0], width_limit_[1]) * 1.1);
  const float L = bag.size.width, W = bag.size.height;
  SLOG(0) << "Real size3d: " << L << "x" << W << "\n len range{" << lmin << ", " << lmax << "}"
          << "\n wid range{" << wmin << ", " << wmax << "}";
  const auto inLength = [&](float v) { return lmin < v && v < lmax; };
  const auto inWidth = [&](float v) { return wmin < v && v < wmax; };
  const bool l_ok = inLength(L), w_ok = inWidth(W);
  if (l_ok && w_ok) {
    SLOG(1) << "id: " << id << " is valid";
    return 0;
  }
  if (l_ok) {
    SLOG(2) << " id: " << id << " width is not valid";
    return 1;
  }
  if (w_ok) {
    SLOG(2) << " id: " << id << " length is not valid";
    return 2;
  }
  // Neither side fits as measured, so the sides are tried the other way round, and the swapped
  // size stays in the bag. With a length range of 480 to 770 and a width range of 270 to 440, a
  // 400x200 face fails both; 400 fits as a width and 200 is no length, which gives tag 2.
  bag.size = cv::Size2f(W, L);
  if (inWidth(L) && !inLength(W)) {
    SLOG(2) << " id: " << id << " length is not valid";
    return 2;
  }
  SLOG(2) << " id: " << id << "Not valid";
  return 3;
}
