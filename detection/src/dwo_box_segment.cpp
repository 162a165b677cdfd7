// Site box detector: parameters, the bay's bars and top barrier, and the
// box search inside the bay.
#include "sorbanet/dwo_box_segment.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "box_common.h"
#include "detect_helper.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/pose_estimate.h"
#include "selvatrix/segment.h"
#include "selvatrix/visualization.h"
#include "xlog_stream.h"

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using CloudPtr = std::shared_ptr<Cloud>;

namespace {

// {"R": [rx, ry, rz] degrees, "t": [tx, ty, tz] mm} into the upper three rows.
void readRigid(const nlohmann::json& v, Eigen::Matrix4f& m) {
  const auto& R = v.at("R");
  const auto& t = v.at("t");
  // Both triples are read in full before the matrix is touched, so a missing or non-numeric entry
  // throws and leaves the old rotation and translation in place.
  float a[3], b[3];
  for (size_t i = 0; i < 3; ++i) {
    // Degrees become radians here, so 90 is passed on as about 1.5708.
    a[i] = static_cast<float>(R.at(i).get<float>() * 0.017453293);
    b[i] = t.at(i).get<float>();
  }
  // Only the upper three rows are written. The caller's matrix must already hold a proper bottom
  // row.
  m.block<3, 3>(0, 0) = torVan::fromEulers(a[0], a[1], a[2]);
  m.block<3, 1>(0, 3) = Eigen::Vector3f(b[0], b[1], b[2]);
}

void paint(pcl::PointXYZRGB& p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  p.r = r;
  p.g = g;
  p.b = b;
}

CloudPtr subCloud(const CloudPtr& cloud, const std::vector<int>& idx) {
  return torVan::extractPointCloud(cloud, idx, false);
}

// Joins the clusters into one new cloud. The indices in clusters still refer to the old cloud, so
// they must not be used on the result.
CloudPtr clustersOf(const CloudPtr& cloud, std::vector<pcl::PointIndices>& clusters) {
  return std::make_shared<Cloud>(torVan::extractPointCloud(cloud, clusters));
}

void save(int debug_level, const std::string& name, const CloudPtr& cloud) {
  if (debug_level != 0) torVan::XSavePCD(name, *cloud);
}

// Normal-filtered positions of the cloud (24 neighbours), within the angle
// of the direction's axis.
std::vector<int> facing(const CloudPtr& cloud, float angle, const Eigen::Vector3f& dir) {
  // The indices returned count into the cloud passed in, so callers must cut their subset from
  // that same cloud. An empty cloud gives an empty list, which both callers turn into an error
  // code.
  std::vector<int> idx;
  if (cloud->empty()) return idx;
  auto normals = std::make_shared<pcl::PointCloud<pcl::Normal>>();
  torVan::computeNormals(cloud, *normals, 0.0f, 24);
  torVan::normalFilter(normals, idx, angle, dir, false);
  return idx;
}

}  // namespace

DwoBoxSegment::DwoBoxSegment() {
  limit_y_enabled_ = true;
  name_ = "DwoBoxSegment";
  version_ = "0.2.1Apr 23 2026";
  SLOG(0) << "DwoBoxSegment: SAM-model Initialized!";
}

DwoBoxSegment::~DwoBoxSegment() = default;

void DwoBoxSegment::updatePara(const std::string& json) {
  // The base class goes first because para_json_ and the aoi limits read below are not set in this
  // method. Keys that are absent leave their members as they were.
  BoxSegger::updatePara(json);
  const bool obj = para_json_.is_object();
  const auto& j = para_json_;
  try {
    if (obj && j.contains("transf")) {
      SLOG(0) << "包含转移矩阵！";
      readRigid(j.at("transf"), transf_matrix_);
      SLOG(0) << "transf_matrix_: \n" << transf_matrix_;
    } else {
      SLOG(2) << "转移矩阵为空！";
    }
    if (obj && j.contains("tool")) {
      readRigid(j.at("tool"), tool_matrix_);
      SLOG(0) << "tool_matrix_: \n" << tool_matrix_;
    } else {
      SLOG(0) << "工具坐标系为空";
    }
    if (obj) {
      if (j.contains("bar_dz")) bar_dz_ = j.at("bar_dz").get<float>();
      if (j.contains("min_z_offset")) min_z_offset_ = j.at("min_z_offset").get<float>();
      if (j.contains("bar_edge_thr")) bar_edge_thr_ = j.at("bar_edge_thr").get<float>();
      if (j.contains("overlap_threshold")) overlap_threshold_ = j.at("overlap_threshold").get<float>();
    }
    SLOG(1) << "overlap_threshold: " << overlap_threshold_;
    // The bar search box is a band 500 high around the middle of the configured y range and 400
    // deep from its lower z. With y from -800 to 600, half_y is -100 and the band runs from -350
    // to 150. It is fixed here, so the limits that a later run changes do not move it.
    const float half_y = (aoi_min_.y + aoi_max_.y) / 2;
    SLOG(1) << "half_y: " << half_y;
    bar_aoi_min_ = Eigen::Vector4f(aoi_min_.x, half_y - 250.f, aoi_min_.z, 1.f);
    bar_aoi_max_ = Eigen::Vector4f(aoi_max_.x, half_y + 250.f, aoi_min_.z + 400.f, 1.f);
    // Keeps the configured lower z, because findBars overwrites aoi_min_.z on each successful
    // pass.
    saved_min_z_ = aoi_min_.z;
    SLOG(1) << "bar aoi max: " << bar_aoi_max_.transpose();
    SLOG(1) << "bar aoi min: " << bar_aoi_min_.transpose();
    if (obj && j.contains("safe_distance")) safe_distance_ = j.at("safe_distance").get<float>();
  } catch (const std::exception&) {
    // A malformed value of this class only stops the reading at that key.
  }
}

void DwoBoxSegment::run() {
  if (color_image_.cols > 999) {
    const cv::Size half(color_image_.cols / 2, color_image_.rows / 2);
    cv::resize(color_image_, color_image_, half, 0, 0, cv::INTER_LINEAR);
    // Nearest neighbour copies whole measured points. Linear blending would invent positions
    // between near and far surfaces at depth edges. Both images get the same size so that their
    // pixels still correspond.
    if (!xyz_image_.empty()) cv::resize(xyz_image_, xyz_image_, half, 0, 0, cv::INTER_NEAREST);
  }
  runPipeline();
  CloudPtr bars, barrier;
  // The order matters: findBarrier builds its search window from the bar positions that findBars
  // stores. After a failure of either one, aoi_min_.z is at its configured value, so returning
  // here needs no clean-up.
  if (!findBars(bars) || !findBarrier(barrier)) return;

  // Both ends are included, so -11 from an earlier run turns the random seed on, while -12, -13,
  // -14 and 0 turn it off.
  if (last_code_ >= -11 && last_code_ <= -1) {
    SLOG(2) << "前一次检测失败，启用随机种子！";
    random_seed_ = true;
  } else {
    random_seed_ = false;
  }
  BoxSegger::run();
  SLOG(0) << "...";
  // The raised lower z was meant for the box search alone. Without this reset it would carry over
  // into later work on the same limits.
  aoi_min_.z = saved_min_z_;

  SLOG(1) << "DWO - 开始后处理！Top_boxes: " << picked_boxes_.size();
  if (picked_boxes_.empty()) {
    // The code is remembered for the seed choice at the next run.
    last_code_ = result_code_;
    return;
  }
  detectHalfBox2();
  *result_cloud_ += *bars;
  *result_cloud_ += *barrier;
  torVan::add_axis(result_cloud_, pcl::PointXYZ(top_barrier_.x(), top_barrier_.y(), top_barrier_.z()), 30.f);
  if (!choosePick()) return;
  finishPick();
}

bool DwoBoxSegment::findBars(CloudPtr& B) {
  B = std::make_shared<Cloud>();
  auto A = std::make_shared<Cloud>();
  torVan::cropByMinMax(scene_cloud_, *A, bar_aoi_min_, bar_aoi_max_);
  SLOG(1) << "bar aoi max: " << bar_aoi_max_.transpose();
  SLOG(1) << "bar aoi min: " << bar_aoi_min_.transpose();
  if (!A->empty()) A = std::make_shared<Cloud>(torVan::statisticalFilter(A, 24, 0.8f));
  SLOG(1) << "cropped_filtered points: " << A->size();
  // Under 2000 points the limit opens to 90 degrees, which no direction can exceed when measured
  // from an axis, so a sparse cloud is hardly thinned. A denser one must keep within 75 degrees of
  // the x axis.
  const float angle = A->size() <= 1999 ? 90.f : 75.f;
  SLOG(1) << "bar normal filter delta_angle: " << angle;
  const std::vector<int> side = facing(A, angle, Eigen::Vector3f(1.f, 0.f, 0.f));
  if (side.empty()) {
    SLOG(2) << "Error: No inliers found, check normalFilter parameters!";
    result_code_ = -3;
    return false;
  }
  A = subCloud(A, side);
  segmenter_->setInputCloud(A);
  segmenter_->setParameter(50, static_cast<int>(A->size()), 20.f);
  std::vector<pcl::PointIndices> clusters = segmenter_->getClusters();
  A = clustersOf(A, clusters);

  // Each half of the bay keeps its points nearest to the camera.
  const float mid_x = CloudElementary(A, std::string("c")).centroid.x();
  // The depth limit is taken per half, since the two bars may stand at different depths. With
  // nearest z of 1500 and 1540 and bar_dz_ at 30, the halves keep z below 1530 and 1570. One
  // shared limit of 1530 would drop the right half entirely. A point exactly at mid_x goes to
  // neither half.
  auto left = std::make_shared<Cloud>(), right = std::make_shared<Cloud>();
  // The loop works on copies, so A keeps its own colours.
  for (auto p : A->points) {
    paint(p, 1, 255, 1);
    if (p.x < mid_x) left->push_back(p);
    if (p.x > mid_x) right->push_back(p);
  }
  const float lz = CloudElementary(left, std::string("c")).min_pt.z();
  const float rz = CloudElementary(right, std::string("c")).min_pt.z();
  for (const auto& p : left->points)
    if (p.z < lz + bar_dz_) B->push_back(p);
  for (const auto& p : right->points)
    if (p.z < rz + bar_dz_) B->push_back(p);
  *result_cloud_ += *B;
  if (B->empty()) {
    result_code_ = -11;
    SLOG(2) << "Not found bar cloud";
    return false;
  }
  save(debug_level, "cropped_filtered.pcd", A);
  save(debug_level, "bar_cloud.pcd", B);

  segmenter_->setInputCloud(B);
  segmenter_->setParameter(50, static_cast<int>(B->size()), 16.f);
  clusters = segmenter_->getClusters();
  SLOG(1) << "bar clusters szie: " << clusters.size();
  if (clusters.size() < 2) {
    result_code_ = -11;
    SLOG(2) << "Not found two bar, clusters size: " << clusters.size();
    return false;
  }
  // Drops clusters shorter than 50 in y. The index advances only when nothing is erased, because
  // erasing moves the next cluster into the current slot.
  for (size_t i = 0; i < clusters.size();) {
    if (CloudElementary(B, clusters[i]).size.y() < 50.f)
      clusters.erase(clusters.begin() + static_cast<long>(i));
    else
      ++i;
  }
  std::vector<Eigen::Vector3f> centres;
  std::vector<int> pair;
  // The entries of pair index the pruned cluster list, so no cluster may be removed between this
  // call and their use below.
  if (findClusterPair(B, clusters, centres, pair, 900.f, 1150.f, -7.f, 7.f) != 0 || pair.size() < 2) {
    SLOG(2) << "Not found two bar pair";
    result_code_ = -12;
    return false;
  }
  const float cl = CloudElementary(B, clusters[static_cast<size_t>(pair[0])]).centroid.x();
  const float cr = CloudElementary(B, clusters[static_cast<size_t>(pair[1])]).centroid.x();
  Cloud left_strip, right_strip;
  for (auto& p : B->points) {
    // The inner side is towards larger x for the first bar and smaller x for the second. With
    // centroids at -500 and 500, the strips cover -500 to -350 and 350 to 500, ends excluded.
    if (cl < p.x && p.x < cl + 150.f) {
      paint(p, 255, 1, 1);
      left_strip.push_back(p);
      result_cloud_->push_back(p);
    } else if (cr - 150.f < p.x && p.x < cr) {
      paint(p, 255, 1, 1);
      right_strip.push_back(p);
      result_cloud_->push_back(p);
    }
  }
  // Sorting puts the innermost points first in each strip: largest x on the left, smallest x on
  // the right.
  std::stable_sort(left_strip.begin(), left_strip.end(),
                   [](const pcl::PointXYZRGB& a, const pcl::PointXYZRGB& b) { return a.x > b.x; });
  std::stable_sort(right_strip.begin(), right_strip.end(),
                   [](const pcl::PointXYZRGB& a, const pcl::PointXYZRGB& b) { return a.x < b.x; });
  auto L2 = std::make_shared<Cloud>(), R2 = std::make_shared<Cloud>();
  // Takes the same number from each side, at most 350. Strips of 500 and 200 points give 200 each,
  // so testing L2 alone for emptiness below covers R2 as well.
  for (size_t i = 0; i < 350 && i < left_strip.size() && i < right_strip.size(); ++i) {
    paint(left_strip[i], 2, 222, 2);
    paint(right_strip[i], 2, 222, 2);
    L2->push_back(left_strip[i]);
    R2->push_back(right_strip[i]);
    B->push_back(left_strip[i]);
    B->push_back(right_strip[i]);
  }
  // Bars without inner points give no bar position.
  if (L2->empty()) {
    SLOG(2) << "Not found two bar pair";
    result_code_ = -12;
    return false;
  }
  save(debug_level, "left_inner_cloud.pcd", L2);
  save(debug_level, "right_inner_cloud.pcd", R2);
  const Eigen::Vector4f cL = CloudElementary(L2, std::string("c")).centroid;
  const Eigen::Vector4f cR = CloudElementary(R2, std::string("c")).centroid;
  SLOG(1) << "ce left_inner_: " << cL.transpose();
  SLOG(1) << "ce right_inner_: " << cR.transpose();
  SLOG(1) << "left bar: " << cL.transpose();
  SLOG(1) << "right bar: " << cR.transpose();
  left_bar_ = cL.head<3>();
  right_bar_ = cR.head<3>();
  torVan::add_axis(B, pcl::PointXYZ(cL.x(), cL.y(), cL.z()), 30.f);
  torVan::add_axis(B, pcl::PointXYZ(cR.x(), cR.y(), cR.z()), 30.f);
  left_bar_x_ = cL.x();
  right_bar_x_ = cR.x();
  // The new lower z is the mean depth of the two inner edges plus the offset. Depths of 1800 and
  // 1820 with an offset of 50 give 1860. It is set only once every check has passed, so the
  // failure exits above leave the limit alone.
  const float m = (cL.z() + cR.z()) / 2 + min_z_offset_;
  SLOG(1) << "###min z: " << m;
  aoi_min_.z = m;
  return true;
}

bool DwoBoxSegment::findBarrier(CloudPtr& barrier) {
  barrier = std::make_shared<Cloud>();
  // Every exit from here on gives the configured lower z back.
  auto fail = [this](int code) {
    result_code_ = code;
    aoi_min_.z = saved_min_z_;
    return false;
  };
  // The window is placed relative to the midpoint of the bars. For a midpoint of (0, 110, 1810) it
  // takes x from -200 to 200, y below -190 and z from 1610 to 2010.
  const Eigen::Vector3f M = (left_bar_ + right_bar_) / 2;
  auto T = std::make_shared<Cloud>();
  // Points are painted through a reference, so scene_cloud_ takes on the colour too.
  for (auto& p : scene_cloud_->points)
    if (M.x() - 200.f < p.x && p.x < M.x() + 200.f && p.y < M.y() - 300.f && M.z() - 200.f < p.z &&
        p.z < M.z() + 200.f) {
      paint(p, 55, 100, 255);
      T->push_back(p);
    }
  // An empty window skips the filter and then fails with -13, as facing returns no indices for it.
  if (!T->empty()) T = std::make_shared<Cloud>(torVan::statisticalFilter(T, 24, 0.8f));
  const std::vector<int> level = facing(T, 70.f, Eigen::Vector3f(0.f, 0.f, 1.f));
  if (level.empty()) {
    SLOG(2) << "Error: No inliers found, check normalFilter parameters!";
    return fail(-13);
  }
  T = subCloud(T, level);
  segmenter_->setInputCloud(T);
  segmenter_->setParameter(50, static_cast<int>(T->size()), 15.f);
  std::vector<pcl::PointIndices> clusters = segmenter_->getClusters();
  SLOG(1) << "top_barrier_clusters szie: " << clusters.size();
  if (clusters.empty()) {
    SLOG(2) << "Not found top barrier, clusters size: " << clusters.size();
    return fail(-14);
  }
  std::vector<pcl::PointIndices> long_ones;
  for (size_t i = 0; i < clusters.size(); ++i) {
    const float ex = CloudElementary(T, clusters[i]).size.x();
    SLOG(1) << "top_barrier_cluster size x : " << i << " " << ex;
    // The window is 400 wide in x, so a cluster must span more than three quarters of it to count
    // as the barrier.
    if (ex > 300.f) long_ones.push_back(clusters[i]);
  }
  if (long_ones.empty()) {
    SLOG(2) << "Not found proper length top barrier, clusters size: " << clusters.size();
    return fail(-14);
  }
  T = clustersOf(T, long_ones);
  // Only the band of 38 from the smallest y is kept. With ty at -900, that means y below -862. The
  // point that sets ty passes its own test, so the centroid below has at least one point.
  const float ty = CloudElementary(T, std::string("c")).min_pt.y();
  for (auto p : T->points)
    if (p.y < ty + 38.f) {
      paint(p, 255, 2, 2);
      barrier->push_back(p);
    }
  top_barrier_ = CloudElementary(barrier, std::string("c")).centroid.head<3>();
  SLOG(1) << "top_barrier_: " << top_barrier_.transpose();
  save(debug_level, "top_barrier_cloud.pcd", T);
  save(debug_level, "final_top_barrier_cloud.pcd", barrier);
  // Narrows the box search to the bay with a margin of 150 beyond each bar, so bars at -500 and
  // 500 give -650 to 650. The raised lower z stays in force on this path until run resets it.
  aoi_min_.x = left_bar_x_ - 150.f;
  aoi_max_.x = right_bar_x_ + 150.f;
  return true;
}
