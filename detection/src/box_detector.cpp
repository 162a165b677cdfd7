/*
 * Finds box tops in a frame by sending its colour image to a Thrift segmentation service and
 * checking the returned masks against the point image. A background thread makes the first
 * connection; run() will not detect until it is up, and retries once per cycle after a transport
 * failure. In a cycle the points are first brought into the corrected frame, then masks become
 * contours, contours become plane-fitted top faces, and faces of acceptable size become boxes with
 * a pick pose. Faces of about half width are set aside in half_clouds_ during this pass and may be
 * paired afterwards. The result code, pose list and picked boxes are shared state that later steps
 * read and may override, so the order of steps matters.
 */
#include "sorbanet/box_detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "box_common.h"
#include "detect_helper.h"
#include "sam3_client.h"
#include "sam3_shared.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/cloud_fitting.h"
#include "selvatrix/segment.h"
#include "selvatrix/visualization.h"
#include "sort_util.h"
#include "xlog_stream.h"

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using CloudPtr = std::shared_ptr<Cloud>;

namespace {

using sorbanet::msSince;

using sorbanet::toPixel;

// Rounds before narrowing to integers, so 10.6 is drawn at pixel 11 rather than cut to 10.
cv::Point nearest(const cv::Point2f& p) { return cv::Point(toPixel(std::lround(p.x)), toPixel(std::lround(p.y))); }

}  // namespace

void BoxDetector::initDefaults() {
  name_ = "BoxDetector";
  version_ = "v0.1.0@15:24:02Apr 23 2026";
}

BoxDetector::BoxDetector() {
  initDefaults();
  // Started last, so the loop cannot run before initDefaults() has finished writing its members.
  connect_thread_ = std::thread(&BoxDetector::connectToServer, this);
}

BoxDetector::BoxDetector(const std::string&, const std::string&) {
  initDefaults();
  SLOG(0) << "Start to init SAM-model! __aarch64__";
}

BoxDetector::~BoxDetector() {
  // The stop flag has to be raised before the join; otherwise join() would wait on a loop that has
  // not been told to end.
  sorbanet::stopConnectLoop(stop_connect_);
  // An object built from two strings starts no thread, hence the joinable() test. Destroying a
  // std::thread that is still joinable would terminate the process.
  if (connect_thread_.joinable()) connect_thread_.join();
}

void BoxDetector::initModel(const std::string& venv_path, const std::string& checkpoint_path) {
  SLOG(0) << "Start to init SAM-model! __aarch64__";
  SLOG(1) << "venv_path: " << venv_path;
  SLOG(1) << "checkpoint_path: " << checkpoint_path;
}

void BoxDetector::connectToServer() {
  // The loop fills in both the client and the connected_ flag. run() touches thrift_client_ only
  // after an acquire load of connected_, so the client must be complete before that flag is set.
  sorbanet::connectLoop("[BoxDetector]", host_, 9090, thrift_client_, connected_, stop_connect_);
}

// Makes a single attempt and installs the new client only after it has answered the ping. On
// failure thrift_client_ stays empty and service_lost_ stays true, so the next run() tries again.
bool BoxDetector::reconnect() {
  SLOG(2) << "[BoxDetector] 服务连接已断开，重新连接...";
  thrift_client_.reset();
  try {
    // Bounded: the connect time-out applies to this attempt only.
    auto holder = std::make_shared<SAM3ThriftClient>(host_, 9090, 50000, reconnect_timeout_ms_);
    if (holder->transport && holder->transport->isOpen()) {
      std::string answer;
      holder->client->ping(answer);
      // An open socket alone is not enough: the service must also answer before the connection
      // counts as restored.
      if (answer == "pong") {
        thrift_client_ = holder;
        service_lost_ = false;
        SLOG(1) << "[BoxDetector] 连接 Thrift 服务端成功！";
        return true;
      }
    }
  } catch (const TException& e) {
    std::cerr << "Ping failed: " << e.what() << std::endl;
  }
  return false;
}

// Reads the keys in two stages. A bad value in the first stage ends the whole update, but keys
// read before it keep their new values. If angle_threshold is a string, for example,
// total_iteration has already been taken over, halfbox_support is left alone and the second stage
// is skipped.
void BoxDetector::updatePara(const std::string& json) {
  PipelineDetector::updatePara(json);
  const bool is_object = para_json_.is_object();
  bool stopped = false;
  try {
    if (is_object) {
      const auto& j = para_json_;
      sorbanet::readBoxKeys(j, fill_rate_thr_, min_box_size_, max_box_size_, standard_size_, &layer_threshold_);
      if (j.contains("total_iteration")) total_iteration_ = sorbanet::jsonInt(j.at("total_iteration"));
      if (j.contains("seed_distance")) seed_distance_ = sorbanet::jsonInt(j.at("seed_distance"));
      if (j.contains("min_seed_count")) min_seed_count_ = sorbanet::jsonInt(j.at("min_seed_count"));
      (void)j.contains("weight_path");
      if (j.contains("angle_threshold")) angle_threshold_ = j.at("angle_threshold").get<float>();
      if (j.contains("halfbox_support")) halfbox_support_ = j.at("halfbox_support").get<bool>();
    }
  } catch (const std::exception&) {  // type errors, ints out of range
    SLOG(3) << "Parse updatePara Error!";
    stopped = true;
  }
  if (stopped) return;
  // Logged even when the parameters are no JSON object, so the log shows the half-box mode in
  // force; hence the object test comes after it.
  SLOG(0) << (halfbox_support_ ? "BoxDetector支持半箱检测" : "BoxDetector不支持半箱检测");
  if (!is_object) return;
  try {
    const auto& j = para_json_;
    if (j.contains("force_random_seed")) force_random_seed_ = j.at("force_random_seed").get<bool>();
    if (j.contains("use_poisson")) use_poisson_ = j.at("use_poisson").get<bool>();
    if (j.contains("key_words")) key_words_ = j.at("key_words").get<std::string>();
    if (j.contains("output_all")) output_all_ = j.at("output_all").get<bool>();
    if (j.contains("detect_occlusion")) detect_occlusion_ = j.at("detect_occlusion").get<bool>();
    if (j.contains("safe_distance")) safe_distance_ = sorbanet::jsonInt(j.at("safe_distance"));
  } catch (const std::exception&) {  // type errors, ints out of range
    SLOG(3) << "Parse updatePara Error!";
  }
}

void BoxDetector::run() {
  // Starts from a failure code, so leaving early cannot pass for a result.
  result_code_ = -100;
  result_poses_.clear();
  picked_boxes_.clear();
  boxes_.clear();
  // boxRefine() appends to this list while masks are processed; entries from the previous frame
  // would otherwise be paired with halves of this one.
  half_clouds_.clear();

  bool ready = connected_.load(std::memory_order_acquire);
  // service_lost_ is set when a mask request fails in transport, so the repair happens in the
  // cycle after the failure, not in the failing one.
  if (ready && service_lost_) ready = reconnect();
  if (!ready) {
    result_code_ = -100;
    SLOG(4) << "Sevice is not connected";
    sorbanet::drawNotReady(color_image_, result_image_, "Sevice is not connected!");
    return;
  }

  auto t0 = std::chrono::steady_clock::now();
  sorbanet::logCycleSummary(aoi_rect_, xyz_image_, total_iteration_, seed_distance_, min_box_size_, max_box_size_,
                            true);

  runPipeline();

  bool corrected = false;
  // Detection must see corrected points, so this comes before detect2DWithSam3(). A transform with
  // both norms at or below 0.01 is treated as none, and the flag makes the undo step run only if
  // the correction was applied.
  if (rotation_.norm() > 0.01f || translation_.norm() > 0.01f) {
    // Restarting the clock means that the run time logged below leaves out runPipeline() whenever
    // a correction is made.
    t0 = std::chrono::steady_clock::now();
    sorbanet::correctXyzInPlace(xyz_image_, getTransform());
    SLOG(0) << "XYZ rotate: " << msSince(t0);
    corrected = true;
  }

  SLOG(1) << "通过深度模型进行预分割";
  detect2DWithSam3();

  // Has to follow detection, because the check measures from the highest entry in boxes_ and
  // passes at once if the result code is not 0.
  if (detect_occlusion_ && !runSaftyCheck()) {
    SLOG(1) << "Not Safe!";
    result_code_ = -200;
    result_poses_.clear();
  }
  SLOG(2) << " >> 检测运行时间 = " << msSince(t0);

  if (corrected) sorbanet::undoCorrection(getTransform(), result_cloud_.get(), picked_boxes_);
}

namespace {

// The service's masks for the frame (RGB by now); a failed call leaves the
// list as it stands, and a transport failure marks the connection lost.
void requestBoxMasks(BoxDetector& d, std::vector<SAM3Result>& results) {
  // The order of the handlers matters: the service's own exception and TApplicationException both
  // derive from TException. Were the general handler first, an error reported by a working service
  // would mark the connection as lost.
  try {
    sorbanet::requestMasks(*d.thrift_client_, d.color_image_, d.key_words_, results);
  } catch (const SAM3Exception& e) {
    std::cerr << "SAM3Exception: " << e.error_message << std::endl;
  } catch (const TApplicationException& e) {
    std::cerr << "Detect failed: " << e.what() << std::endl;
  } catch (const TException& e) {
    // Transport or stream failure: the connection is no longer usable.
    std::cerr << "Detect failed: " << e.what() << std::endl;
    // Nothing is retried here. The frame goes on with the list as it is, and run() reconnects at
    // the start of the next cycle.
    d.service_lost_ = true;
  }
  SLOG(1) << "SAM3 find [ " << results.size() << " ] box";
}

// Boxes from the masks: all at once, or the high scores first and the low
// ones only when those gave none; half boxes merged as the mode says.
std::vector<BoxDetector::BoxBase> boxesFromMasks(BoxDetector& d, std::vector<SAM3Result>& results) {
  std::vector<SAM3Result> high, low;
  sorbanet::splitByScore(results, d.output_all_, high, low);
  std::vector<BoxDetector::BoxBase> boxes;
  if (d.output_all_) {
    d.processMaskByScore(boxes, std::move(results));
    // Half boxes are collected while masks are processed, so merging can only come afterwards. In
    // this mode it runs even when whole boxes were found.
    d.mergeHalfBox2(boxes);
  } else {
    d.processMaskByScore(boxes, std::move(high));
    // The second attempt adds to the half boxes collected from the high scores, so the merge below
    // can pair a half from one list with a half from the other.
    if (boxes.empty()) d.processMaskByScore(boxes, std::move(low));
    if (boxes.empty()) d.mergeHalfBox2(boxes);
  }
  // processMaskByScore() recycles the list it was given. These calls cover lists that were not
  // handed over; a vector passed with std::move is empty by now, so its masks are not recycled
  // twice.
  sorbanet::recycleMasks(d.thrift_client_, low);
  sorbanet::recycleMasks(d.thrift_client_, results);
  SLOG(1) << "  ## 最终检测箱体数量 " << boxes.size();
  return boxes;
}

// No box: an object in the work area turns the code to -200, otherwise -9.
void reportNoBoxes(BoxDetector& d) {
  // A -200 already set by blockedBy() while merging half boxes is kept, and the cloud is not
  // counted again.
  if (d.result_code_ != -200) {
    SLOG(1) << "未检测到箱体， 开始判断检测区域是否有物体";
    // 500 points still count as an empty area; 501 count as an object.
    if (d.aoi_cloud_ && d.aoi_cloud_->size() > 500) {
      d.result_code_ = -200;
      SLOG(3) << "！！！！检测区域内有物体";
    }
    if (d.result_code_ == 0) d.result_code_ = -9;
  }
  SLOG(3) << "Large-Model Not Get Proper Segment!";
  char text[64];
  std::snprintf(text, sizeof(text), "code: %d", d.result_code_);
  cv::putText(d.result_image_, text, d.label_origin_, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(0, 0, 255), 1,
              cv::LINE_8);
  cv::putText(d.result_image_, "!!FAILED OBJECT WARNING!!", cv::Point(20, 200), cv::FONT_HERSHEY_SIMPLEX, 1.5,
              cv::Scalar(0, 0, 255), 3, cv::LINE_8);
}

// A pick frame for every box; boxes whose centre has no sound depth drop out.
std::vector<BoxDetector::BoxBase> pickFrames(BoxDetector& d, std::vector<BoxDetector::BoxBase>& boxes) {
  d.result_code_ = 0;
  d.result_poses_.clear();
  SLOG(1) << "Possible Bag in 3D: " << boxes.size();
  const auto getPoint3D1xyz = [&d](cv::Point2f p, int r) { return BoxDetector::getPoint3D1(d.xyz_copy_, p, r); };
  std::vector<BoxDetector::BoxBase> valid;
  for (auto& box : boxes) {
    const sorbanet::PickFrame f = sorbanet::pickFrame(box.rect, getPoint3D1xyz);
    box.axis_point1 = f.axis_a;
    box.axis_point2 = f.axis_b;
    box.center = f.center;
    cv::arrowedLine(d.result_image_, nearest(f.c + f.e * 0.4f), nearest(f.c - f.e * 0.4f), d.getRandColor(7), 2,
                    cv::LINE_8, 0, 0.1);
    const cv::Point3f q1 = BoxDetector::getPoint3D1(d.xyz_copy_, box.axis_point1, 3);
    const cv::Point3f q2 = BoxDetector::getPoint3D1(d.xyz_copy_, box.axis_point2, 3);
    const cv::Point3f qc = BoxDetector::getPoint3D1(d.xyz_copy_, box.center, 10);
    const float dz1 = std::abs(q1.z - qc.z), dz2 = std::abs(q2.z - qc.z);
    // Drops a box whose centre lies outside the depth range or is not level with its axis points.
    // With aoi_min_.z at 1000, a centre at 499 is dropped and one at 500 passes the lower limit.
    // An axis point may differ from the centre by 50 but not by 51.
    if (qc.z < 0.5f * d.aoi_min_.z || qc.z > d.aoi_max_.z || dz1 > 50.f || dz2 > 50.f) {
      SLOG(2) << "Invalid Center Point !!";
      SLOG(1) << "q_center.z(): " << qc.z << " aoi_min_.z(): " << d.aoi_min_.z;
      SLOG(2) << "中心点和角点深度差异过大！ dz_center_to_q1: " << dz1;
      SLOG(2) << "中心点和角点深度差异过大！ dz_center_to_q2: " << dz2;
      torVan::put_cross(d.result_image_, nearest(box.center), 8, cv::Scalar(0, 0, 255), 2);
      continue;
    }
    torVan::put_cross(d.result_image_, nearest(box.center), 8, cv::Scalar(192, 192, 192), 1);
    box.pose.setIdentity();
    box.pose.linear() = f.rot;
    box.pose.translation() = Eigen::Vector3f(qc.x, qc.y, qc.z);
    torVan::add_axis(d.result_cloud_, box.pose, d.min_box_size_.width);
    valid.push_back(box);
  }
  return valid;
}

// Summary lines, top layer first; the boxes of the top layer are picked.
void pickTopLayer(BoxDetector& d) {
  auto& boxes = d.boxes_;
  SLOG(1) << "Box Summary: final result " << boxes.size();
  for (size_t i = 0; i < boxes.size(); ++i) {
    const auto& b = boxes[i];
    SLOG(1) << "  Box_" << i << ", size=(" << static_cast<int>(b.size.width) << ", " << static_cast<int>(b.size.height)
            << "), pos: " << b.pose.translation().transpose()
            << ", rz:" << std::atan2(b.pose(2, 0), b.pose(0, 0)) * 57.29578f;
  }
  if (boxes.empty()) return;
  // Depth tolerance of a layer. With a minimum width of 200 it is 120, so with the top box at z
  // 1500 a box at 1610 is still picked, while one at 1630 is only labelled.
  const float t = 0.6f * d.min_box_size_.width;
  sorbanet::toleranceSort(boxes, [t](const BoxDetector::BoxBase& a, const BoxDetector::BoxBase& b) {
    return sorbanet::pickBefore(a.pose.translation(), b.pose.translation(), t);
  });
  const float top_z = boxes[0].pose.translation().z();
  SLOG(1) << "Height of the top-box: " << top_z;
  for (size_t i = 0; i < boxes.size(); ++i) {
    auto& b = boxes[i];
    // The index is rewritten to the sorted position, so the b_ label in the image matches the box
    // number in boxes_.
    b.index = static_cast<int>(i);
    if (b.pose.translation().z() < top_z + t) {
      // The pose and the box are pushed together: entry i of result_poses_ belongs to entry i of
      // picked_boxes_, and renderResult() relies on that.
      d.result_poses_.push_back(b.pose);
      d.picked_boxes_.push_back(b);
    } else {
      char text[32];
      std::snprintf(text, sizeof(text), "b_%d", static_cast<int>(i));
      cv::putText(d.result_image_, text, nearest(cv::Point2f(b.center.x - 10.f, b.center.y - 2.f)),
                  cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(192, 192, 192), 1, cv::LINE_8);
    }
  }
}

}  // namespace

void BoxDetector::detect2DWithSam3() {
  if (!sorbanet::colourInputToBgr(color_image_)) {
    result_code_ = -10;
    return;
  }
  if (!sorbanet::xyzFitsColour(xyz_image_, color_image_, result_code_)) return;
  // Both clones are taken while the image is still BGR, the order the drawing code uses; the
  // conversion below changes color_image_ itself to RGB for the service.
  result_image_ = color_image_.clone();
  color_copy_ = color_image_.clone();
  cv::cvtColor(color_image_, color_image_, cv::COLOR_BGR2RGB);
  xyz_copy_ = xyz_image_.clone();

  const auto t0 = std::chrono::system_clock::now();
  std::vector<SAM3Result> results;
  requestBoxMasks(*this, results);
  std::vector<BoxBase> boxes = boxesFromMasks(*this, results);
  if (boxes.empty()) {
    reportNoBoxes(*this);
    // Leaves pickTopLayer() an empty list, on which it returns before reading boxes[0].
    boxes_.clear();
  } else {
    boxes_ = pickFrames(*this, boxes);
  }
  pickTopLayer(*this);
  // Reached when boxes were found but the depth test in pickFrames() dropped them all: that
  // function sets the code to 0, whereas reportNoBoxes() turns a 0 into -9.
  if (result_code_ == 0 && result_poses_.empty()) {
    result_code_ = -10;
    SLOG(3) << "Re-check! Invalid Center Pick-Points!";
  }
  // The image shows the result code, so it is drawn after the last change to that code in this
  // method.
  renderResult();
  std::cout << "time: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t0).count()
            << "ms" << std::endl;
}

// Turns masks into boxes one at a time. A failing mask is skipped without affecting the others,
// though a face judged to be a half box still leaves an entry in half_clouds_. The list is taken
// by value because its masks are recycled at the end.
void BoxDetector::processMaskByScore(std::vector<BoxBase>& boxes, std::vector<SAM3Result> results) {
  cv::Mat debug = color_image_.clone();
  for (size_t i = 0; i < results.size(); ++i) {
    cv::Mat mask;
    if (!sorbanet::maskOfResult(results[i], i, debug, mask)) continue;
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(4, 4));
    // Erosion followed by dilation removes specks and threads thinner than the 4 by 4 kernel while
    // roughly keeping the outline of larger regions.
    cv::erode(mask, mask, k, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::dilate(mask, mask, k, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());

    BoxBase box;
    box.index = static_cast<int>(i);
    const int code = checkValidContour(mask, box.contour);
    if (code != 0) {
      SLOG(2) << " Not Valid Contour, res code: " << code;
      continue;
    }
    const int idx = static_cast<int>(i) + 100;
    const int tag = boxRefine(box, cv::Size(color_copy_.cols, color_copy_.rows), idx, false);
    if (tag != 0) {
      SLOG(2) << "idx: " << idx << " bag_tag: " << tag;
    } else {
      SLOG(1) << "safe and box";
      safeAddBox(boxes, box);
    }
  }
  sorbanet::recycleMasks(thrift_client_, results);
}

int BoxDetector::checkValidContour(const cv::Mat& mask, std::vector<cv::Point>& contour) {
  static const sorbanet::ContourRules rules{10, false, false, "Discarded by morph--> "};
  return sorbanet::checkMaskContour(mask, xyz_copy_, aoi_min_, aoi_max_, fill_rate_thr_, rules, contour, nullptr);
}

cv::Point3f BoxDetector::getPoint3D1(const cv::Mat& xyz, cv::Point2f p, int r) {
  return sorbanet::windowMean3D(xyz, p, r, false);
}

// Returns 0 for an acceptable box, 1 when the top face has no plane or tilts too far, and 2 for a
// half box put into half_clouds_; other codes come from extractTopFace() or sizeRowCode(). The
// contour must be set beforehand; centre, size, top_z and rect are filled in on the way, so a
// rejected box may be partly filled.
int BoxDetector::boxRefine(BoxBase& box, cv::Size image_size, int idx, bool relaxed) {
  static const sorbanet::TopFaceRules rules{45.0f, false, ", tag=2 "};
  sorbanet::TopFace face;
  const int early = sorbanet::extractTopFace(box.contour, image_size, idx, xyz_copy_, aoi_min_, aoi_max_,
                                             min_cluster_size_, *segmenter_, result_cloud_, rules, box.center, face);
  // A negative value means the face was extracted and work goes on; zero or more is already the
  // final code.
  if (early >= 0) return early;
  const auto& inlier_cloud = face.plane;
  const pcl::PointIndices& top = face.top;
  const float c_x = CloudElementary(inlier_cloud, top).centroid.x();
  box.size = face.size;

  pcl::PointIndices plane_inliers;
  pcl::ModelCoefficients coeffs;
  auto subset = std::make_shared<pcl::PointIndices>(top);
  torVan::extractPlane(inlier_cloud, 20.0f, 100, plane_inliers, coeffs, subset);
  auto plane_ptr = std::make_shared<pcl::PointIndices>(plane_inliers);
  auto plane_cloud = std::make_shared<Cloud>(torVan::extractPointCloud(inlier_cloud, plane_ptr, false));
  box.top_z = CloudElementary(plane_cloud, std::string("c")).centroid.z();
  if (coeffs.values.size() < 4) {
    // A degenerate face gives no plane: it cannot be shown to be level.
    SLOG(2) << "idx: " << idx << " no plane fits the top face, tag=1";
    return 1;
  }
  // The third coefficient is the z part of the plane's unit normal, and abs() makes its sign
  // irrelevant. A value of 0.90 gives about 25.8 degrees and passes; 0.89 gives about 27.1 and is
  // rejected.
  const float tilt = std::acos(std::abs(coeffs.values[2])) * 57.29578f;
  SLOG(1) << "垂直夹角 >>>> " << tilt;
  if (tilt > 26.5f) {
    SLOG(2) << "倾角太大了！ 不是垂直摆放";
    return 1;
  }
  box.rect = cv::minAreaRect(face.pixels);
  const float a = sorbanet::longSideAngle(box.rect);
  std::cout << "box_angle: " << a << std::endl;
  const bool V = std::abs(a) > 45.f;

  static const sorbanet::SizeRules size_rules{0.65f, true, 0.95f, 0.85f, true};
  const float L = standard_size_.width;
  const float len = box.size.width, wid = box.size.height;
  const sorbanet::SizeLimits lim =
      sorbanet::sizeLimits(size_rules, standard_size_, min_box_size_, len, wid, V, relaxed, halfbox_support_);
  SLOG(1) << "#####len vailid :  length:" << len << "width: " << wid;
  const sorbanet::SizeRow row = sorbanet::sizeRow(lim, len, wid);
  if (lim.len_lo < len && len < lim.len_hi) SLOG(1) << "len vailid :  length:" << len << "width: " << wid;
  if (row == sorbanet::SizeRow::WidthSmall) {
    // Half the normal width range, widened at both ends. Limits of 300 and 400 give 105 to 240, so
    // a face 200 wide is kept as a half box.
    const float half_lo = static_cast<float>((lim.wid_lo * 0.5f) * 0.7);
    const float half_hi = static_cast<float>((lim.wid_hi * 0.5f) * 1.2);
    if (wid > half_lo && wid < half_hi) {
      SLOG(1) << "半箱！！！！";
      SLOG(1) << "id: " << idx << " is half box push back to half_clouds";
      HalfCloud half;
      half.cloud = plane_cloud;
      half.rect = box.rect;
      half.size = box.size;
      half.id = idx;
      // The centroid is not set here; mergeHalfBox2() computes it for the halves that survive its
      // overlap filter.
      half_clouds_.push_back(half);
      return 2;
    }
  }
  if (row == sorbanet::SizeRow::LengthOut) {
    std::cout << "box " << box.rect.size.width << ", " << box.rect.size.height << "; angle: " << box.rect.angle
              << std::endl;
    const double dl = static_cast<double>(c_x) - left_edge_x_, dr = static_cast<double>(right_edge_x_) - c_x;
    // A face counts as being at the edge when its centre is closer than 0.55 standard lengths to
    // either side limit. For a length of 600 that is 330, so a centre 250 from the left edge
    // qualifies.
    const bool edge = dl < L * 0.55 || L * 0.55 > dr;
    SLOG(2) << "12 dist: " << c_x - left_edge_x_ << ", " << right_edge_x_ - c_x << "; edge:" << (edge ? 1 : 0)
            << ", V: " << (V ? 1 : 0);
    // Such a box is accepted despite its length row, provided that it is not turned and its length
    // is above len_lo and no more than len_hi.
    if (edge && !V && lim.len_lo < len && len <= lim.len_hi) return 0;
  }
  return sorbanet::sizeRowCode(row, lim, len);
}

void BoxDetector::safeAddBox(std::vector<BoxBase>& boxes, BoxBase& box) {
  sorbanet::safeAddBox(boxes, box, &BoxBase::index, nullptr, debug_level);
}
