// Half boxes: duplicates of found boxes, grouping, pairing and merging.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "selvatrix/visualization.h"
#include "sorbanet/box_detector.h"
#include "sort_util.h"
#include "xlog_stream.h"

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

namespace {

// Overlap area divided by the area of the union. Two 100 by 50 rectangles shifted by 50 along the
// long side share 2500 of 7500, which gives 0.33. Two rectangles with next to no area give 0
// instead of a division by zero.
float rectIoU(const cv::RotatedRect& a, const cv::RotatedRect& b) {
  cv::Point2f pa[4], pb[4];
  a.points(pa);
  b.points(pb);
  std::vector<cv::Point2f> ca(pa, pa + 4), cb(pb, pb + 4), inter;
  // The last argument makes a rectangle lying wholly inside the other count as an intersection;
  // without it a nested half would look disjoint.
  const float area = cv::intersectConvexConvex(ca, cb, inter, true);
  const double in = (inter.empty() || area <= 0.f) ? 0.0 : cv::contourArea(inter);
  const double uni =
      static_cast<double>(a.size.width * a.size.height) + static_cast<double>(b.size.width * b.size.height) - in;
  if (uni < 1e-6) return 0.f;
  return static_cast<float>(in / uni);
}

// Joins two halves along their short sides: lengths are averaged and widths added, so 600 by 200
// and 580 by 210 become 590 by 410. The rotation here is only the identity; pickFrames() later
// derives the real pose from the joint rectangle.
BoxDetector::BoxBase mergedBox(const BoxDetector::HalfCloud& A, const BoxDetector::HalfCloud& B,
                               const Eigen::Vector3f& ca, const Eigen::Vector3f& cb) {
  BoxDetector::BoxBase m;
  m.pose.setIdentity();
  m.pose.translation() = (ca + cb) / 2.f;
  m.size = cv::Size2f((A.size.width + B.size.width) / 2.f, A.size.height + B.size.height);
  cv::Point2f p[8];
  A.rect.points(p);
  B.rect.points(p + 4);
  m.rect = cv::minAreaRect(std::vector<cv::Point2f>(p, p + 8));
  return m;
}

const char* kOddHalves = "奇数个半箱， 报错处理";

}  // namespace

// Removes the halves that a found box already covers, so that the same carton is not reported
// twice. An overlap of 0.35 is still kept.
void BoxDetector::filterHalfBox(std::vector<BoxBase>& boxes, std::vector<HalfCloud>& halves) {
  for (const auto& b : boxes) {
    if (halves.empty()) break;
    // The index advances only when nothing is erased, because erasing moves the next half into the
    // current slot.
    for (size_t i = 0; i < halves.size();) {
      const float iou = rectIoU(b.rect, halves[i].rect);
      SLOG(1) << halves[i].id << " iou: " << iou;
      if (iou > 0.35f)
        halves.erase(halves.begin() + static_cast<long>(i));
      else
        ++i;
    }
  }
}

// Counts the aoi points in the test box next to the first half box and marks
// them; true when they block the group (the frame then fails with -200).
static bool blockedBy(BoxDetector& d, Eigen::Vector3f t, bool shift_y, float expected, int first_id) {
  // The centroid was passed by value, so shifting it to the neighbouring position leaves the
  // caller's copy alone.
  if (shift_y)
    t.y() -= expected;
  else
    t.x() -= expected;
  SLOG(1) << "tem_c: " << t.transpose();
  // Half extents of the test box, with the longer one across the shift. For a centroid at (100,
  // 300, 1500) shifted by 200 in y, the points counted have x between 60 and 140, y between 80 and
  // 120, and z between 1480 and 1520.
  const float ax = shift_y ? 40.f : 20.f, ay = shift_y ? 20.f : 40.f;
  int count = 0;
  if (d.aoi_cloud_)
    for (auto& p : d.aoi_cloud_->points) {
      if (!(std::abs(p.y - t.y()) < ay && std::abs(p.x - t.x()) < ax && std::abs(p.z - t.z()) < 20.f)) continue;
      ++count;
      // The reference makes this recolour the point in aoi_cloud_ itself, and the copy added to
      // the result cloud takes the same colour. The marks stay even if the count proves too low to
      // block.
      p.b = 1;
      p.g = 1;
      p.r = 255;
      if (d.result_cloud_) {
        d.result_cloud_->push_back(p);
        d.result_cloud_->width = static_cast<std::uint32_t>(d.result_cloud_->size());
        d.result_cloud_->height = 1;
      }
      if (d.cloud_project_ && !d.result_image_.empty()) {
        const cv::Point2f uv = d.cloud_project_->project(p);
        const cv::Point c(static_cast<int>(std::lround(uv.x)), static_cast<int>(std::lround(uv.y)));
        torVan::put_cross(d.result_image_, c, 4, cv::Scalar(110, 231, 222), 1);
      }
    }
  // Up to 15 points are tolerated as noise; 16 block the group. Without an aoi cloud the count
  // stays 0 and nothing is blocked.
  if (count <= 15) return false;
  SLOG(3) << "配对 [" << 0 << "](" << first_id << ") --- [" << 1 << "]"
          << " 半箱合并失败 "
          << "pt_count: " << count;
  d.result_code_ = -200;
  if (!d.result_image_.empty()) {
    cv::putText(d.result_image_, "err code=-200", cv::Point(20, 40), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(0, 0, 255), 2, cv::LINE_8);
    cv::putText(d.result_image_, "!!FAILED MERGE WARNING!!", cv::Point(20, 200), cv::FONT_HERSHEY_SIMPLEX, 1.5,
                cv::Scalar(0, 0, 255), 3, cv::LINE_8);
  }
  return true;
}

// Pairs neighbours in the order given, so the caller must have sorted the group along the
// direction in which the halves adjoin. A pair at the wrong distance is skipped as a whole: its
// second half is not tried with the next one. The last half of an odd group is left out.
void BoxDetector::mergeGroup(const std::vector<HalfCloud>& group, std::vector<BoxBase>& boxes, bool horizontal,
                             float expected, float tolerance) {
  const char* name = horizontal ? "横放组" : "竖放组";
  const size_t n = group.size();
  if (n < 2) return;
  for (size_t i = 0; i + 1 < n; i += 2) {
    const HalfCloud& a = group[i];
    const HalfCloud& b = group[i + 1];
    SLOG(1) << "half [" << i << "]" << a.centroid.transpose();
    SLOG(1) << "half [" << i + 1 << "]" << b.centroid.transpose();
    if (i == 0) {
      SLOG(1) << "expected_dist: " << expected;
      pcl::PointXYZ origin(a.centroid.x(), a.centroid.y(), a.centroid.z());
      torVan::add_axis(result_cloud_, origin, 500.0f);
      // Only the space beside the first half is tested, but a hit leaves the entire group
      // unmerged.
      if (blockedBy(*this, a.centroid, horizontal, expected, a.id)) return;
    }
    const float d = (a.centroid - b.centroid).norm();
    SLOG(1) << name << " 尝试配对 [" << i << "] --- [" << i + 1 << "] dist: " << d;
    // With an expected distance of 200 and a tolerance of 30, centroids 171 to 229 apart are
    // joined; 230 is already too far.
    if (tolerance > std::abs(d - expected)) {
      SLOG(1) << name << " 配对成功: [" << i << "] --- [" << i + 1 << "]";
      BoxBase m = mergedBox(a, b, a.centroid, b.centroid);
      safeAddBox(boxes, m);
    } else {
      SLOG(2) << name << " 距离不符合预期，跳过配对 [" << i << "] - [" << i + 1 << "]";
    }
  }
}

void BoxDetector::mergeHalfBox2(std::vector<BoxBase>& boxes) {
  size_t n = half_clouds_.size();
  if (n <= 1) {
    SLOG(1) << "半箱点云个数： " << n << " 返回";
    return;
  }
  SLOG(1) << "开始合并半箱，半箱点云个数： " << n;
  filterHalfBox(boxes, half_clouds_);
  n = half_clouds_.size();
  SLOG(1) << "过滤后半箱点云个数： " << n;
  // The parity is tested on the total after filtering, not per group. Three horizontal halves and
  // one vertical pass this test, and the odd ones are then left over within their groups.
  if (n % 2 == 1) {
    SLOG(1) << kOddHalves;
    return;
  }
  std::vector<HalfCloud> hor, ver;
  for (auto& h : half_clouds_) {
    // Filled in before the halves are copied into the two lists, because sorting, grouping and
    // pairing there all read this field.
    h.centroid = CloudElementary(h.cloud, std::string("c")).centroid.head<3>();
    // Splits by orientation: absolute angles of 10 or 150 go to the horizontal list, 80 to the
    // vertical one.
    const float ang = std::abs(h.rect.angle);
    (ang < 45.f || ang > 145.f ? hor : ver).push_back(h);
  }
  SLOG(1) << "分组结果：横放半箱数量 = " << hor.size() << "，竖放半箱数量 = " << ver.size();

  auto byX = [](const HalfCloud& a, const HalfCloud& b) { return a.centroid.x() < b.centroid.x(); };
  auto byY = [](const HalfCloud& a, const HalfCloud& b) { return a.centroid.y() < b.centroid.y(); };
  // Sorts along one axis, cuts the list into groups at gaps, then orders each group along the
  // other axis so that adjoining halves become neighbours.
  auto groupsOf = [](std::vector<HalfCloud>& list, auto listOrder, auto groupOrder, int axis) {
    sorbanet::toleranceSort(list, listOrder);
    std::vector<std::vector<HalfCloud>> groups;
    std::vector<HalfCloud> cur;
    for (const auto& h : list) {
      // The distance is measured to the last member, not the first, so a group can spread further
      // than 30: positions 0, 25 and 50 form one group. This works only because the list is sorted
      // along the same axis.
      if (cur.empty() || std::abs(h.centroid[axis] - cur.back().centroid[axis]) < 30.0f) {
        cur.push_back(h);
      } else {
        groups.push_back(cur);
        cur = {h};
      }
    }
    if (!cur.empty()) groups.push_back(cur);
    for (auto& g : groups) sorbanet::toleranceSort(g, groupOrder);
    return groups;
  };
  // Horizontal halves share a similar x and are paired along y; for vertical ones the axes are
  // swapped. The flag passed to mergeGroup() has to match, since it selects the direction of the
  // blocking test.
  const auto hg = groupsOf(hor, byX, byY, 0);
  const auto vg = groupsOf(ver, byY, byX, 1);
  // Two halves of a carton 400 wide are each 200 wide, so their centres lie 200 apart.
  const float expected = standard_size_.height * 0.5f;
  auto loop = [&](const std::vector<std::vector<HalfCloud>>& groups, bool horizontal) {
    for (size_t k = 0; k < groups.size(); ++k) {
      const std::string name = std::string(horizontal ? "横放 " : "竖放 ") + std::to_string(k + 1);
      if (groups[k].size() <= 1) {
        SLOG(2) << name << " 数量不足2，跳过合并";
        continue;
      }
      SLOG(1) << "处理 " << name << "（数量: " << groups[k].size() << "）";
      mergeGroup(groups[k], boxes, horizontal, expected, 30.0f);
    }
  };
  loop(hg, true);
  loop(vg, false);
  SLOG(1) << "所有组合并完成，有效完整箱体数量: " << boxes.size();
}

// Pairs all halves as one chain along a single main axis, without splitting them by orientation or
// grouping them into rows as mergeHalfBox2() does.
void BoxDetector::mergeHalfBox(std::vector<BoxBase>& boxes) {
  size_t n = half_clouds_.size();
  if (n <= 1) {
    SLOG(1) << "半箱点云个数： " << n << " 返回";
    return;
  }
  SLOG(1) << "开始合并半箱，半箱点云个数： " << n;
  filterHalfBox(boxes, half_clouds_);
  n = half_clouds_.size();
  SLOG(1) << "过滤后半箱点云个数： " << n;
  if (n % 2 == 1) {
    SLOG(1) << kOddHalves;
    return;
  }
  auto merged = std::make_shared<Cloud>();
  for (const auto& h : half_clouds_)
    if (h.cloud) *merged += *h.cloud;
  if (merged->empty()) {
    SLOG(3) << "合并后的点云为空，无法计算主轴排序";
    return;
  }
  const Eigen::Vector4f e = CloudElementary(merged, std::string("c")).size;
  // The axis with the larger extent of the joined cloud gives the pairing order; equal extents
  // choose y.
  const bool axis_x = e.x() > e.y();
  SLOG(1) << "主排列方向: " << (axis_x ? "X轴" : "Y轴") << " (跨度: " << std::max(e.x(), e.y()) << ")";
  const int axis = axis_x ? 0 : 1;
  auto centroidOf = [](const HalfCloud& h) { return CloudElementary(h.cloud, std::string("c")).centroid; };
  // Reorders half_clouds_ itself, which is why the pairs below can be read by position.
  sorbanet::toleranceSort(
      half_clouds_, [&](const HalfCloud& a, const HalfCloud& b) { return centroidOf(a)[axis] < centroidOf(b)[axis]; });
  const float s = standard_size_.height * 0.5f;
  for (size_t i = 0; i + 1 < half_clouds_.size(); i += 2) {
    const size_t j = i + 1;
    const Eigen::Vector3f a = centroidOf(half_clouds_[i]).head<3>();
    const Eigen::Vector3f b = centroidOf(half_clouds_[j]).head<3>();
    SLOG(1) << "[" << i << "]: " << a.transpose();
    SLOG(1) << "[" << j << "]: " << b.transpose();
    SLOG(1) << "mearge halfbox ####half_width: " << s;
    if (i == 0) {
      SLOG(1) << "iiiiiiiiiiiiiiiiiiii: " << 0 << "   add";
      pcl::PointXYZ origin(a.x(), a.y(), a.z());
      torVan::add_axis(result_cloud_, origin, 500.0f);
      // Main axis X shifts x like a vertical group, Y shifts y like a horizontal one.
      if (blockedBy(*this, a, !axis_x, s, half_clouds_[0].id)) return;
    }
    const float d = (a - b).norm();
    SLOG(1) << "尝试配对 [" << i << "](" << half_clouds_[i].id << ") --- [" << j << "](" << half_clouds_[j].id
            << ") dist: " << d;
    if (std::abs(d - s) < 30.0f) {
      SLOG(1) << "配对成功: [" << half_clouds_[i].id << "] --- [" << half_clouds_[j].id << "] → 完整箱体";
      BoxBase m = mergedBox(half_clouds_[i], half_clouds_[j], a, b);
      SLOG(1) << "合并完成 -> length: " << m.size.width << ", width: " << m.size.height
              << ", center: " << m.pose.translation().transpose();
      safeAddBox(boxes, m);
    } else {
      SLOG(2) << "距离不符合预期 (" << d << " vs " << s << " ± " << 30 << ")，跳过此对";
    }
  }
  SLOG(1) << "半箱合并完成，得到有效箱体数量: " << boxes.size();
}
