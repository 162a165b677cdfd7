// Soft-pack detector in 3-D: bags from clusters, pick order, rendering and
// the safety check.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>

#include <pcl/common/io.h>
#include <pcl/common/transforms.h>
#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "sam3_shared.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/plane.h"
#include "selvatrix/pose_estimate.h"
#include "selvatrix/visualization.h"
#include "softpack_pick.h"
#include "softpack_segment.h"
#include "sorbanet/softpack_wrapper.h"
#include "xlog_stream.h"

namespace {
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// Turns the segmenter's clusters into bag poses, has them picked and draws them. detect3D flips z
// for the segmenter and back, measures each cluster and files it in bags_ or irregular_bags_;
// runSplitting may add halves of oversized bags, runAligning sorts by yaw, processRobots hands the
// lists to pickTopLayer and renderResult draws the outcome. Bag indices refer to detection_cloud_,
// which these stages share, so its points must not be reordered in between. runSaftyCheck works on
// the finished result and can withdraw it.
std::string sig2(double v) {
  std::ostringstream o;
  // Precision without std::fixed counts significant digits: 0.853 gives 0.85, 12.6 gives 13 and
  // 153 gives 1.5e+02.
  o << std::setprecision(2) << v;
  return o.str();
}

// Size-check code of a bag outside the limits.
int sizeCode(float L, float W, const float (&lim_l)[2], const float (&lim_w)[2]) {
  const bool l_in = lim_l[0] <= L && L <= lim_l[1];
  // The caller passes bags already outside a limit, so with the length in range the width must be
  // off. Otherwise width decides before length: with limits 700-800 and 400-500, 600 x 550 gives
  // 2, while 600 x 450 falls through to the length and gives 1.
  if (l_in) return W < lim_w[0] ? 1 : 2;
  if (W <= lim_w[0]) return 1;
  if (W >= lim_w[1]) return 2;
  return L < lim_l[0] ? 1 : 2;
}
}  // namespace

void SoftPackWrapper::getCenter(const std::shared_ptr<Cloud>& cloud, const std::shared_ptr<pcl::PointIndices>& indices,
                                Eigen::Vector3f& center) {
  const CloudElementary e(cloud, *indices);
  // x and y stay the middle of the axis-aligned box. Its z depends on the extreme points alone, so
  // the mean height of the points within 65 mm in x and y replaces it, provided there are at least
  // 21 of them.
  center = 0.5f * (e.min_pt.head<3>() + e.max_pt.head<3>());
  std::vector<int> column;
  for (int i : indices->indices) {
    const auto& p = cloud->points.at(static_cast<size_t>(i));
    if (std::abs(p.x - center.x()) < 65.f && std::abs(p.y - center.y()) < 65.f) column.push_back(i);
  }
  if (column.size() > 20) center.z() = torVan::computeCentroid(*cloud, column).z();
}

void SoftPackWrapper::detect3D() {
  auto input = std::make_shared<Cloud>();
  if (aoi_cloud_) {
    input->points = aoi_cloud_->points;
    for (auto& p : input->points) p.z = -p.z;
  }
  input->width = static_cast<std::uint32_t>(input->points.size());
  input->height = 1;
  SLOG(1) << "开始粗分割 segger_input = " << input->size();
  Pile pile;
  const int code = segmenter_->coarseSegment(input, *detection_cloud_, clusters_, pile);
  // Back to the z sign of the input before boxes, planes or poses are computed from the cloud.
  for (auto& p : detection_cloud_->points) p.z = -p.z;

  // Both clouds go through the same inverse, so poses computed from detection_cloud_ still match
  // the result cloud they are drawn into.
  if (rotation_.norm() + translation_.norm() > 0.1f) {
    const Eigen::Affine3f T = getTransform();
    const Eigen::Affine3f inv = T.inverse();
    pcl::transformPointCloud(*detection_cloud_, *detection_cloud_, inv, true);
    if (result_cloud_) pcl::transformPointCloud(*result_cloud_, *result_cloud_, inv, true);
  }
  SLOG(1) << "##[softPackSegment] 粗分割结果 = " << clusters_.size();
  // The segmenter's code is only logged; with no clusters the loop below does nothing, and
  // result_code_ is left to the picking step.
  if (clusters_.empty()) SLOG(3) << "软包检测错误码---- " << code;

  const torVan::CloudLocProject proj(aoi_cloud_, resolution_, cv::Size(-1, -1), Eigen::Vector3f::Zero());
  const cv::Size mask_size = result_image_.empty() ? proj.image_size : result_image_.size();
  for (size_t i = 0; i < clusters_.size(); ++i) {
    const auto& cluster = clusters_[i];
    auto idx = std::make_shared<pcl::PointIndices>(cluster);
    const torVan::OBB box = torVan::getOBB(detection_cloud_, 1, idx, Eigen::Vector3f(0.f, 0.f, 1.f));
    BagPose bag;
    bag.indices = cluster;
    const float dx = box.max_point.x - box.min_point.x, dy = box.max_point.y - box.min_point.y;
    // Whole millimetres, fraction dropped. Length is the longer side whichever axis it lies on, so
    // side_ratio stays at or below 1; a length of 0 gives ratio 0 instead of a division by zero.
    bag.length = static_cast<int>(std::max(dx, dy));
    bag.width = static_cast<int>(std::min(dx, dy));
    bag.side_ratio = bag.length != 0 ? static_cast<float>(bag.width) / static_cast<float>(bag.length) : 0.f;
    bag.pose.linear() = box.rotation;
    SLOG(1) << "[Size Check]__" << i << ": (" << bag.length << ", " << bag.width << "); rt: " << sig2(bag.side_ratio)
            << "; pts: " << cluster.indices.size();
    if (bag.side_ratio > max_size_ratio_ || bag.side_ratio < min_size_ratio_) {
      SLOG(2) << "Skip for side ratio! " << bag.side_ratio << " / " << max_size_ratio_ << " / " << min_size_ratio_;
      // Code 3 keeps a bag out of runSplitting, which takes only code 2.
      bag.check_code = 3;
      irregular_bags_.push_back(bag);
      continue;
    }
    cv::Mat mask = cv::Mat::zeros(mask_size, CV_8UC1);
    for (int k : cluster.indices) {
      const auto& p = detection_cloud_->points.at(static_cast<size_t>(k));
      // Cell counted from the projection's centre, fraction cut: with centre 0, 20 mm cells and a
      // width of 100, x = 210 gives 10.5 + 50 and so column 60.
      const int u =
          static_cast<int>((p.x - proj.center[0]) / proj.resolution + static_cast<float>(proj.image_size.width / 2));
      const int v =
          static_cast<int>((p.y - proj.center[1]) / proj.resolution + static_cast<float>(proj.image_size.height / 2));
      // Points outside the mask (a projection larger than the image) are skipped.
      if (u >= 0 && v >= 0 && u < mask.cols && v < mask.rows) mask.at<uchar>(v, u) = 255;
    }
    // Projected points leave holes between their pixels; closing joins them, so that the outer
    // contour encloses the bag and not fragments of it.
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(4, 4)),
                     cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const double res2 = static_cast<double>(proj.resolution) * proj.resolution;
    const double box_area = static_cast<double>(bag.length) * bag.width / res2;
    // Share of the box covered by the first outer contour: a box of 800 x 400 mm at 20 mm per
    // pixel is 800 pixels, so a contour area of 640 gives 0.8. No contour counts as 0.1, a box
    // without area as 0.
    const float f =
        contours.empty() ? 0.1f : static_cast<float>(box_area > 0.0 ? cv::contourArea(contours[0]) / box_area : 0.0);
    SLOG(0) << "filling-rate: " << sig2(f);
    if (f < fill_limit_) {
      SLOG(2) << "Skip for fill rate! " << sig2(f) << " < " << sig2(fill_limit_);
      bag.fill_rate = f;
      bag.check_code = 3;
      irregular_bags_.push_back(bag);
      continue;
    }
    const Cloud pts = torVan::extractPointCloud(detection_cloud_, idx, false);
    auto xyz = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
    pcl::copyPointCloud(pts, *xyz);
    const Eigen::VectorXf plane = torVan::planeFitting(xyz, 15.0f, false);
    const Eigen::Vector3f n(plane[0], plane[1], plane[2]);
    const Eigen::Vector3f a = box.rotation.col(0);
    // x becomes the box axis projected onto the fitted plane and y is square to it, so x, y and n
    // form a right-handed frame that follows the bag's tilt. The norm tests avoid a division by
    // zero when a is parallel to n.
    Eigen::Vector3f y = n.cross(a);
    if (y.norm() > 0.f) y.normalize();
    Eigen::Vector3f x = y.cross(n);
    if (x.norm() > 0.f) x.normalize();
    bag.pose.linear().col(0) = x;
    bag.pose.linear().col(1) = y;
    bag.pose.linear().col(2) = n;
    // Footprint measured in x-y: undo the tilt (asin/acos arguments clamped).
    const auto clamp1 = [](float v) { return std::max(-1.f, std::min(1.f, v)); };
    // x.z is the sine of the axis's slope, so dividing by the cosine gives the length along the
    // surface: with x.z = 0.5 the slope is 30 degrees and 600 mm becomes 692.
    bag.length = static_cast<int>(static_cast<float>(bag.length) / std::cos(std::asin(clamp1(x.z()))));
    bag.width = static_cast<int>(static_cast<float>(bag.width) / std::cos(std::asin(clamp1(y.z()))));
    SLOG(0) << "yaw: " << sig2(sorbanet::foldedYaw(x)) << ", incline: " << sig2(std::acos(clamp1(n.z())) * 57.29578f)
            << ", sz_ratio: " << sig2(bag.length / (0.5f * (length_limit_[0] + length_limit_[1]))) << "x"
            << sig2(bag.width / (0.5f * (width_limit_[0] + width_limit_[1])));
    Eigen::Vector3f c;
    getCenter(detection_cloud_, idx, c);
    bag.pose.translation() = Eigen::Vector3f(box.position.x, box.position.y, c.z());
    bag.fill_rate = f;
    const float L = static_cast<float>(bag.length), W = static_cast<float>(bag.width);
    // Limits are inclusive and apply to the tilt-corrected sizes; side ratio and fill rate keep
    // the values of the uncorrected box.
    if (length_limit_[0] <= L && L <= length_limit_[1] && width_limit_[0] <= W && W <= width_limit_[1]) {
      bags_.push_back(bag);
      continue;
    }
    bag.check_code = sizeCode(L, W, length_limit_, width_limit_);
    SLOG(2) << "Skip for size! " << L << " (" << length_limit_[0] << ", " << length_limit_[1] << "), " << W << " ("
            << width_limit_[0] << ", " << width_limit_[1] << ") " << (bag.check_code == 1 ? "too small" : "too big");
    irregular_bags_.push_back(bag);
  }
  // Order matters: halves must be in bags_ before sorting and picking, and rendering needs the
  // result_code_ and lists as processRobots leaves them.
  if (enable_split_) runSplitting();
  if (enable_align_) runAligning();
  processRobots();
  renderResult();
}

void SoftPackWrapper::runSplitting() {
  if (!enable_split_ || irregular_bags_.empty()) return;
  float std_len = 0.5f * (length_limit_[0] + length_limit_[1]), std_wid = 0.5f * (width_limit_[0] + width_limit_[1]);
  // The reference size is the mean of this frame's accepted bags, or the middle of the limits when
  // there are none. It is fixed before the loop, so added halves do not shift it.
  if (!bags_.empty()) {
    float sl = 0.f, sw = 0.f;
    for (const auto& b : bags_) {
      sl += static_cast<float>(b.length);
      sw += static_cast<float>(b.width);
    }
    std_len = sl / static_cast<float>(bags_.size());
    std_wid = sw / static_cast<float>(bags_.size());
  }
  SLOG(1) << "开始拆分大尺寸软包 std_len: " << std_len << ", " << std_wid;
  const Eigen::Matrix3f quarter = torVan::fromEulers(0.f, 0.f, 1.5707964f);
  for (const BagPose& B : irregular_bags_) {
    if (B.check_code != 2) continue;
    SLOG(1) << "origin size ratio: " << static_cast<float>(B.length) / std_len << ", "
            << static_cast<float>(B.width) / std_wid;
    const int half = B.length / 2;
    // A half lies across the old bag: its length is the old width, its width half the old length.
    // With a reference of 700 x 450, a 900 x 700 bag gives 1.0 and 1.0 and is cut; a 900 x 450 one
    // gives 0.64 for the length and is left whole.
    const float l = static_cast<float>(B.width) / std_len, h = static_cast<float>(half) / std_wid;
    SLOG(1) << "new size ratio: " << l << ", " << h << ", sum: " << l + h;
    if (l + h < 1.65f || l < 0.75f || h < 0.75f) {
      SLOG(2) << "size too small, no segment!";
      continue;
    }
    const Eigen::Vector3f n = B.pose.linear().col(0), t = B.pose.translation();
    torVan::Plane cut;
    // The plane has the pose's x axis as normal, and the offset -n.t puts the bag's centre on it.
    // Points exactly on the plane go to the second half.
    cut.coefficients << n, -n.dot(t);
    pcl::PointIndices halves[2];
    for (int i : B.indices.indices) {
      const auto& p = detection_cloud_->points.at(static_cast<size_t>(i));
      halves[cut.signedDistance(Eigen::Vector3f(p.x, p.y, p.z)) > 0.f ? 0 : 1].indices.push_back(i);
    }
    for (auto& part : halves) {
      // A half without points has no position.
      if (part.indices.empty()) continue;
      BagPose bag;
      bag.indices.indices = part.indices;
      bag.check_code = 0;
      bag.length = B.width;
      bag.width = half;
      bag.side_ratio = B.side_ratio;
      bag.fill_rate = B.fill_rate;
      // A quarter turn about the pose's own z puts the new x along the old y, matching the swapped
      // length and width.
      bag.pose.linear() = B.pose.linear() * quarter;
      // The parent's centre lies on the cut, so each half takes the mean of its own points as
      // position.
      bag.pose.translation() = CloudElementary(detection_cloud_, part).centroid.head<3>();
      bags_.push_back(std::move(bag));
    }
  }
}

void SoftPackWrapper::runAligning() {
  if (!enable_align_) return;
  SLOG(0) << "start to run aligning, total bags: " << bags_.size();
  if (bags_.size() <= 1) return;
  const auto yaw = [](const BagPose& b) { return sorbanet::foldedYaw(b.pose.linear().col(0)); };
  const auto key = [&](const BagPose& b) {
    const float y = yaw(b);
    // An axis and its 180-degree turn are the same line, so yaws above 45 sort as their negative
    // twin: 80 becomes -100.
    return y > 45.f ? y - 180.f : y;
  };
  std::sort(bags_.begin(), bags_.end(), [&](const BagPose& a, const BagPose& b) { return key(a) < key(b); });
  // Counts runs in the sorted order. A bag is compared with the one before it, not with a group
  // mean, so yaws of 0, 8 and 16 form one group. The counts are only printed; what later stages
  // see is the new order of bags_.
  std::vector<int> groups{1};
  for (size_t i = 1; i < bags_.size(); ++i) {
    float d = yaw(bags_[i]) - yaw(bags_[i - 1]);
    if (d > 90.f) d = 180.f - d;
    if (d < 10.f)
      ++groups.back();
    else
      groups.push_back(1);
  }
  SLOG(0) << "分组数量: " << groups.size();
  for (int g : groups) std::cout << g << std::endl;
}

void SoftPackWrapper::processRobots() {
  sorbanet::PickSettings s;
  s.sort_method = sort_methd;
  s.level_height = level_height_;
  s.transf = transf_matrix_;
  s.tool = tool_matrix_;
  s.multi_outputs = multi_outputs_;
  s.aoi_min = aoi_min_;
  s.aoi_max = aoi_max_;
  sorbanet::pickTopLayer(bags_, below_bags_, bag_count_, s, result_poses_, result_code_, result_cloud_);
}

bool SoftPackWrapper::runSaftyCheck() {
  // Without a successful pick there is nothing to protect, so the check passes and leaves the code
  // as it is.
  if (result_code_ != 0 || bags_.empty()) {
    SLOG(1) << "No result, safe!";
    return true;
  }
  SLOG(1) << "## Start to run safty checking ...";
  const Eigen::Vector3f top = sorbanet::topBagCentre(bags_);
  SLOG(1) << "  top point: " << top.x() << " " << top.y() << " " << top.z()
          << ", safety_z: " << top.z() - static_cast<float>(safe_distance_);
  if (sorbanet::occlusionCheck(top.z(), safe_distance_, aoi_cloud_, cloud_project_, result_image_, scene_cloud_, -20))
    return true;
  result_code_ = -20;
  // The poses go too, so that a reader of result_poses_ finds no pick from a frame that failed the
  // check.
  result_poses_.clear();
  return false;
}

namespace {

using RenderCloud = pcl::PointCloud<pcl::PointXYZRGB>;

// The result panel and cloud the bags are drawn into: pixels of cloud points,
// coloured copies of points in the result cloud, crosses, outlines, texts.
struct BagCanvas {
  // These are references to the detector's members, so a canvas must not outlive the renderResult
  // call that makes it. draw is false for an empty or non-8UC3 image; the image methods then draw
  // nothing, while paint still colours the clouds.
  cv::Mat& img;
  bool draw;
  const torVan::CloudProject& proj;
  std::shared_ptr<RenderCloud>& result_cloud;

  cv::Point pixelOf(const pcl::PointXYZRGB& p) const { return sorbanet::nearestPixel(proj.project(p)); }
  // draw is part of the test, so a true result covers both the pixel's position and the
  // three-channel type that at<cv::Vec3b> needs.
  bool inside(const cv::Point& q) const { return draw && q.x >= 0 && q.y >= 0 && q.x < img.cols && q.y < img.rows; }
  void paint(pcl::PointXYZRGB& p, const cv::Scalar& c) const {
    p.r = static_cast<std::uint8_t>(static_cast<int>(c[0]));
    p.g = static_cast<std::uint8_t>(static_cast<int>(c[1]));
    p.b = static_cast<std::uint8_t>(static_cast<int>(c[2]));
    // The caller's point itself changes, not only the copy added below: a point painted twice ends
    // 0.22 lower.
    p.z -= 0.11f;
    if (result_cloud) {
      result_cloud->push_back(p);
      result_cloud->width = static_cast<std::uint32_t>(result_cloud->size());
      result_cloud->height = 1;
    }
  }
  void cross(cv::Point c, int h, const cv::Scalar& colour) const {
    if (!draw) return;
    cv::line(img, cv::Point(c.x - h, c.y), cv::Point(c.x + h, c.y), colour, 1, cv::LINE_8);
    cv::line(img, cv::Point(c.x, c.y - h), cv::Point(c.x, c.y + h), colour, 1, cv::LINE_8);
  }
  cv::RotatedRect outline(const std::vector<cv::Point>& pts, const cv::Scalar& colour, int thickness) const {
    cv::RotatedRect r(cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f);
    // minAreaRect needs points, so an empty list returns the zero rectangle. With drawing off the
    // rectangle is still computed, since callers store it in bag.rect.
    if (pts.empty()) return r;
    r = cv::minAreaRect(pts);
    if (draw) {
      cv::Point2f c[4];
      r.points(c);
      for (int k = 0; k < 4; ++k)
        cv::line(img, sorbanet::nearestPixel(c[k]), sorbanet::nearestPixel(c[(k + 1) % 4]), colour, thickness,
                 cv::LINE_AA);
    }
    return r;
  }
  void text(const std::string& t, cv::Point at, double scale, const cv::Scalar& colour, int thickness) const {
    if (draw) cv::putText(img, t, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_8);
  }
  // In the default rounding mode nearbyint takes ties to the even number: 255 gives 128, 5 gives
  // 2.
  static uchar halve(uchar v) { return static_cast<uchar>(std::nearbyint(v / 2.0)); }
};

// Irregular bags: every third point marked red, their outlines and extents.
void drawIrregularBags(const BagCanvas& canvas, std::vector<BagPose>& bags, const std::shared_ptr<RenderCloud>& cloud) {
  for (auto& bag : bags) {
    std::vector<cv::Point> sparse;
    for (size_t k = 0; k < bag.indices.indices.size(); k += 3) {
      auto& p = cloud->points.at(static_cast<size_t>(bag.indices.indices[k]));
      canvas.paint(p, cv::Scalar(255, 0, 0));
      const cv::Point q = canvas.pixelOf(p);
      canvas.cross(q, 1, cv::Scalar(0, 0, 255));
      if (canvas.inside(q)) {
        cv::Vec3b& px = canvas.img.at<cv::Vec3b>(q);
        px = cv::Vec3b(BagCanvas::halve(px[0]), BagCanvas::halve(px[1]), 255);
      }
      sparse.push_back(q);
    }
    canvas.outline(sparse, cv::Scalar(192, 192, 192), 1);
    auto idx = std::make_shared<pcl::PointIndices>(bag.indices);
    const torVan::OBB box = torVan::getOBB(cloud, 1, idx, Eigen::Vector3f(0.f, 0.f, 1.f));
    const float ex = box.max_point.x - box.min_point.x, ey = box.max_point.y - box.min_point.y;
    std::vector<cv::Point> all;
    // The rectangle kept in bag.rect uses all points; the thinned set serves the grey outline and
    // the text position.
    for (int k : bag.indices.indices) all.push_back(canvas.pixelOf(cloud->points.at(static_cast<size_t>(k))));
    bag.rect = canvas.outline(all, cv::Scalar(0, 0, 255), 1);
    long sx = 0, sy = 0;
    for (const auto& q : sparse) {
      sx += q.x;
      sy += q.y;
    }
    const long m = static_cast<long>(sparse.size());
    const cv::Point mean(m ? static_cast<int>(sx / m) : 0, m ? static_cast<int>(sy / m) : 0);
    canvas.text(cv::format("IRR %.0f, %.0f, %.2f", ex / 10.0, ey / 10.0, bag.fill_rate), cv::Point(mean.x - 44, mean.y),
             0.6, cv::Scalar(0, 165, 255), 1);
  }
}

// Paints a bag's points in the cloud and returns their pixels; `mark` draws
// each pixel on the image as the bag's kind wants it.
template <class Mark>
std::vector<cv::Point> paintBagPoints(const BagCanvas& canvas, const BagPose& bag,
                                      const std::shared_ptr<RenderCloud>& cloud, const cv::Scalar& c, Mark&& mark) {
  std::vector<cv::Point> pts;
  pts.reserve(bag.indices.indices.size());
  for (int k : bag.indices.indices) {
    auto& p = cloud->points.at(static_cast<size_t>(k));
    canvas.paint(p, c);
    pts.push_back(canvas.pixelOf(p));
    // mark runs after paint, on the pixel of the already shifted point. The pixels are collected
    // even when nothing is drawn, because the outline is computed from them.
    mark(pts.back());
  }
  return pts;
}

// Bags below the top layer: tinted, with their depth below the top bag.
void drawBelowBags(const BagCanvas& canvas, std::vector<BagPose>& below, const std::vector<BagPose>& top, int n,
                   const std::shared_ptr<RenderCloud>& cloud) {
  if (below.empty()) {
    SLOG(1) << "No below bags!";
    return;
  }
  // Depths are relative to the first bag in the list; with no top bag the label shows the plain z.
  const float top_z = top.empty() ? 0.f : top.front().pose.translation().z();
  for (size_t j = 0; j < below.size(); ++j) {
    auto& bag = below[j];
    const cv::Scalar c = PipelineDetector::getRandColor(static_cast<int>(j) + n);
    const std::vector<cv::Point> pts = paintBagPoints(canvas, bag, cloud, c, [&](const cv::Point& q) {
      if (!canvas.inside(q)) return;
      cv::Vec3b& px = canvas.img.at<cv::Vec3b>(q);
      for (int ch = 0; ch < 3; ++ch)
        px[ch] = static_cast<uchar>(std::min(255, BagCanvas::halve(px[ch]) + (static_cast<int>(c[ch]) & 255)));
    });
    const cv::Point2f centre = canvas.proj.project(
        cv::Point3f(bag.pose.translation().x(), bag.pose.translation().y(), bag.pose.translation().z()));
    canvas.text(cv::format("b, %.0f", bag.pose.translation().z() - top_z),
             sorbanet::nearestPixel(cv::Point2f(centre.x - 16.f, centre.y + 10.f)), 0.5, cv::Scalar(1, 1, 1), 2);
    canvas.outline(pts, cv::Scalar(192, 192, 192), 1);
  }
}

// The top bags in pick order: their points, centre, number, fill rate,
// outline and a line of pose and size each.
void drawTopBags(const BagCanvas& canvas, std::vector<BagPose>& bags, const std::shared_ptr<RenderCloud>& cloud) {
  const int n = static_cast<int>(bags.size());
  for (int i = 0; i < n; ++i) {
    auto& bag = bags[static_cast<size_t>(i)];
    const cv::Scalar A = PipelineDetector::getRandColor(i);
    // OpenCV images hold BGR while paint takes A[0] as red, so the channels are reversed to give
    // image and cloud the same colour.
    const cv::Vec3b colour(static_cast<uchar>(static_cast<int>(A[2])), static_cast<uchar>(static_cast<int>(A[1])),
                           static_cast<uchar>(static_cast<int>(A[0])));
    const std::vector<cv::Point> pts = paintBagPoints(canvas, bag, cloud, A, [&](const cv::Point& q) {
      // Each point also marks its right and lower neighbours, which narrows the gaps between
      // points. Each of the three is tested, as a neighbour can fall off the edge.
      for (const cv::Point& d : {cv::Point(0, 0), cv::Point(1, 0), cv::Point(0, 1)})
        if (canvas.inside(q + d)) canvas.img.at<cv::Vec3b>(q + d) = colour;
    });
    const Eigen::Vector3f t = bag.pose.translation();
    const cv::Point2f c = canvas.proj.project(cv::Point3f(t.x(), t.y(), t.z()));
    canvas.cross(sorbanet::nearestPixel(c), 12, cv::Scalar(0, 215, 255));
    canvas.text(std::to_string(i), sorbanet::nearestPixel(cv::Point2f(c.x - 16.f, c.y - 2.f)), 0.75,
             cv::Scalar(0, 220, 55), 2);
    canvas.text(cv::format("%.2f", bag.fill_rate), cv::Point(sorbanet::toPixel(c.x + 2.f), sorbanet::toPixel(c.y + 14.f)),
             0.6, cv::Scalar(192, 192, 192), 2);
    bag.rect = canvas.outline(pts, PipelineDetector::getRandColor(7), 2);
    const float angle = sorbanet::foldedYaw(bag.pose.linear().col(0));
    canvas.text(cv::format("%d [%.0f, %0.f, %.0f, angle: %.1f, %dx%d, %.2f]", i, t.x(), t.y(), t.z(), angle, bag.length,
                        bag.width, bag.fill_rate),
             cv::Point(12, 24 * i + 60), 0.5, cv::Scalar(0, 215, 255), 1);
  }
}

}  // namespace

void SoftPackWrapper::renderResult() {
  // Thinning comes before axes and painted points are added, so those keep their full density.
  if (result_cloud_) torVan::voxelFilter(result_cloud_, *result_cloud_, 20.0f);
  for (size_t i = 0; i < bags_.size() && result_cloud_; ++i) {
    Eigen::Affine3f pose = bags_[i].pose;
    // The first bag gets the longest axes; the others shrink by 10 per place, from 140 at index 1
    // to the floor of 20 at index 13.
    torVan::add_axis(result_cloud_, pose, i == 0 ? 260.f : std::max(150.f - 10.f * static_cast<float>(i), 20.f));
  }
  const int n = static_cast<int>(bags_.size());
  cv::Mat& img = result_image_;
  const bool draw = !img.empty() && img.type() == CV_8UC3;
  if (draw) {
    // The panel grows with the bags; clipped to the image.
    const cv::Rect panel = cv::Rect(4, 8, 460, 24 * n + 44) & cv::Rect(0, 0, img.cols, img.rows);
    if (panel.area() > 0) {
      // roi shares the image's pixels and convertTo keeps size and type, so the panel is darkened
      // in place to 60 percent. Its unclipped height follows the 24-pixel line step of
      // drawTopBags: the last baseline is at 24n + 36, the panel's end at 24n + 52.
      cv::Mat roi = img(panel);
      roi.convertTo(roi, -1, 0.6);
    }
  }
  // With render_flag_ off, the axes and the darkened panel above remain, but points, outlines and
  // texts are left out.
  if (!render_flag_) return;
  const BagCanvas canvas{img, draw, *cloud_project_, result_cloud_};
  // Irregular and lower bags come first, so that the top bags are drawn over them. They appear on
  // an error code too, when the code's text takes the place of the top bags.
  drawIrregularBags(canvas, irregular_bags_, detection_cloud_);
  drawBelowBags(canvas, below_bags_, bags_, n, detection_cloud_);
  if (result_code_ != 0) {
    canvas.text(cv::format("err code=%d", result_code_), cv::Point(20, 40), 1.0, cv::Scalar(0, 0, 255), 2);
  } else {
    canvas.text(cv::format("top bags: %d/%d skip %d", n, bag_count_, static_cast<int>(irregular_bags_.size())),
                cv::Point(12, 32), 0.5, cv::Scalar(144, 238, 144), 1);
    drawTopBags(canvas, bags_, detection_cloud_);
  }
  SLOG(4) << "bag summary | total: " << bag_count_ << ", top: " << n << ", irregular: " << irregular_bags_.size();
}
