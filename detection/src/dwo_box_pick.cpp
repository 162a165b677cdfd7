// Site box detector: half boxes, box edges, the left/middle/right groups,
// the pick choice, the pick checks and the robot pose.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>

#include <pcl/kdtree/kdtree_flann.h>
#include <opencv2/imgproc.hpp>

#include "box_common.h"
#include "box_seed_core.h"
#include "detect_helper.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/segment.h"
#include "selvatrix/visualization.h"
#include "sorbanet/dwo_box_segment.h"
#include "xlog_stream.h"

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using CloudPtr = std::shared_ptr<Cloud>;
using sorbanet::nearestPixel;
using BoxBase = SamBoxRecord;

namespace {

// Folds the heading of the X axis into -90 to 90, since a box turned by half a turn looks the
// same: 170 becomes -10. A zero axis gives 0.
float yawDegrees(const Eigen::Matrix3f& R) {
  Eigen::Vector3f x = R.col(0);
  if (x.norm() != 0.f) x.normalize();
  float yaw = std::atan2(x.y(), x.x()) * 57.29578f;
  if (yaw > 90.f)
    yaw -= 180.f;
  else if (yaw < -90.f)
    yaw += 180.f;
  return yaw;
}

std::vector<cv::Point2f> corners(const cv::RotatedRect& r) {
  cv::Point2f c[4];
  r.points(c);
  return std::vector<cv::Point2f>(c, c + 4);
}

}  // namespace

// The Y ranges must overlap from both ends by at least the threshold, and b must lie to the left
// of a, with up to 10 of overlap in X allowed. The arguments are therefore not interchangeable:
// the caller passes the right box as a and the left box as b.
bool DwoBoxSegment::areBoxesInSameRow(float front_a, float back_a, float front_b, float back_b, float right_b,
                                      float left_a) {
  const float t = overlap_threshold_;
  return back_b <= front_a - t && back_a <= front_b - t && right_b <= left_a + 10.f;
}

// Gives the box's limits along the X and Y axes, with the front at the larger Y, and returns
// whether its length axis runs mostly along X. A box at (100, 50), length 400, width 300 and yaw 0
// has front 200, back -100, left -100 and right 300.
bool DwoBoxSegment::edgeY(BoxBase box, float& front_y, float& back_y, float& left_x, float& right_x) {
  const Eigen::Vector3f t = box.pose.translation();
  SLOG(1) << "box pose: " << t.transpose() << "#width: " << box.width << "length: " << box.length;
  Eigen::Vector3f X = box.pose.linear().col(0);
  if (X.norm() > 0.f) X.normalize();
  const Eigen::Vector3f Y = box.pose.linear().col(1);
  float angle = std::atan2(X.y(), X.x()) * 57.29578f;
  SLOG(1) << "origin angle_degree: " << angle;
  if (angle > 90.f)
    angle -= 180.f;
  else if (angle < -90.f)
    angle += 180.f;
  SLOG(1) << "processed angle_degree: " << angle;
  // Both limits are strict, so a box at exactly 45 degrees counts as upright.
  const bool horizontal = -45.f < angle && angle < 45.f;
  float dx, dy;
  // Column 0 of the pose carries the length and column 1 the width, so the axis that spans X
  // changes with the orientation. Each offset projects one half axis only; for a tilted box this
  // is less than its full extent.
  if (horizontal) {
    dx = std::abs(box.length / 2 * X.x());
    dy = std::abs(box.width / 2 * Y.y());
  } else {
    dx = std::abs(box.width / 2 * Y.x());
    dy = std::abs(box.length / 2 * X.y());
  }
  SLOG(1) << "x_offset: " << dx;
  front_y = t.y() + dy;
  back_y = t.y() - dy;
  left_x = t.x() - dx;
  right_x = t.x() + dx;
  SLOG(1) << "front_y: " << front_y;
  SLOG(1) << "back_y: " << back_y;
  SLOG(1) << "left_x: " << left_x;
  SLOG(1) << "right_x: " << right_x;
  SLOG(1) << "===============================================";
  SLOG(1) << "is_horizontal: " << (horizontal ? 1 : 0);
  SLOG(1) << (horizontal ? "箱体横放" : "箱体竖放");
  return horizontal;
}

// Thins the region, selects points by comparing their normals with the Z axis, and hands out the
// clusters found among them. An empty or null input skips both filters and reaches the segmenter
// as an empty selection.
void DwoBoxSegment::filterNeighbor(const CloudPtr& in, Cloud& out, int) {
  auto ds = std::make_shared<Cloud>();
  if (in && !in->empty()) torVan::voxelFilter(in, *ds, 20.f);
  std::vector<int> up;
  if (!ds->empty()) {
    auto normals = std::make_shared<pcl::PointCloud<pcl::Normal>>();
    torVan::computeNormals(ds, *normals, 0.f, 24);
    torVan::normalFilter(normals, up, 45.f, Eigen::Vector3f(0.f, 0.f, 1.f), false);
  }
  CloudPtr kept = torVan::extractPointCloud(ds, up, false);
  std::cout << "run segment, input: " << kept->size() << std::endl;
  // segmenter_ is a shared member that keeps its input and parameters between calls, so both are
  // set again before the clusters are requested. The second parameter follows the size of this
  // selection.
  segmenter_->setInputCloud(kept);
  segmenter_->setParameter(40, static_cast<int>(kept->size()), 40.f);
  std::vector<pcl::PointIndices> clusters = segmenter_->getClusters();
  out = torVan::extractPointCloud(kept, clusters);
}

// Measures a merged box again from the points inside both outlines. Size comes from the 3D points,
// while the frame and centre come from the pixel rectangle box.rect, which stays unchanged.
void DwoBoxSegment::refineBox(BoxBase& box, const std::vector<cv::Point>& contour_a,
                              const std::vector<cv::Point>& contour_b) {
  auto cloud = std::make_shared<Cloud>();
  for (const auto* c : {&contour_a, &contour_b})
    for (const auto& px : getPointsInsideContour(xyz_work_.size(), *c, 4)) {
      const cv::Vec3f& p = xyz_work_.at<cv::Vec3f>(px.y, px.x);
      // Pixels without depth are left out; a NaN Z fails this test too.
      if (p[2] > 0.1f) {
        pcl::PointXYZRGB q;
        q.x = p[0];
        q.y = p[1];
        q.z = p[2];
        cloud->push_back(q);
      }
    }
  std::vector<int> up;
  if (!cloud->empty()) {
    auto normals = std::make_shared<pcl::PointCloud<pcl::Normal>>();
    torVan::computeNormals(cloud, *normals, 0.f, 24);
    torVan::normalFilter(normals, up, 50.f, Eigen::Vector3f(0.f, 0.f, 1.f), false);
  }
  // With 20 selected points or fewer the caller's length, width, centre and pose are kept, so they
  // must be filled in before the call.
  if (up.size() > 20) {
    std::vector<cv::Point2f> xy;
    for (int i : up) xy.emplace_back((*cloud)[static_cast<size_t>(i)].x, (*cloud)[static_cast<size_t>(i)].y);
    // The rectangle is fitted to X and Y only, so its sides are lengths in the units of the XYZ
    // image and not pixels.
    const cv::RotatedRect r = cv::minAreaRect(xy);
    box.length = std::max(r.size.width, r.size.height);
    box.width = std::min(r.size.width, r.size.height);
    const auto at = [this](cv::Point2f p, int w) { return sorbanet::at3D(xyz_work_, p, w); };
    // The frame is built from xyz_work_ and is therefore in the same coordinates as that image
    // until the last step of this method.
    const sorbanet::PickFrame f = sorbanet::pickFrame(box.rect, at, true);
    box.axis_a = f.axis_a;
    box.axis_b = f.axis_b;
    box.center = f.center;
    const cv::Point3f pc = at(box.center, 5);
    box.pose.setIdentity();
    box.pose.linear() = f.rot;
    box.pose.translation() = Eigen::Vector3f(pc.x, pc.y, pc.z);
  }
  // The other picked boxes are back in camera coordinates: so is this one,
  // whether or not it was measured again.
  const Eigen::Affine3f T = getTransform();
  // Must run exactly once per box: a second call would apply the inverse again and shift the pose.
  if (sorbanet::correctionActive(rotation_, translation_)) box.pose = T.inverse() * box.pose;
}

namespace {

// Boxes narrower than 0.85 of the reference width are half boxes.
std::vector<int> halfBoxCandidates(const std::vector<BoxBase>& boxes, const Eigen::Vector2f& ref, cv::Mat& copy) {
  const bool drawable = !copy.empty();
  // Holds positions in boxes, not tags, so the result is valid only until that vector is reordered
  // or replaced.
  std::vector<int> cand;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const BoxBase& b = boxes[i];
    const float wr = b.width / ref.y(), lr = b.length / ref.x();
    SLOG(0) << i << "_ w_i=" << b.width << ", w_rate: " << wr << ", l_rate: " << lr;
    if (drawable)
      cv::putText(copy, std::to_string(i), nearestPixel(b.center - cv::Point2f(6.f, 6.f)), cv::FONT_HERSHEY_SIMPLEX,
                  1.0, cv::Scalar(42, 42, 165), 2);
    // Only the width decides; the length rate is just logged. With a reference width of 300, boxes
    // below 255 are taken.
    if (wr < 0.85f) {
      drawRotatedRect(copy, b.rect, PipelineDetector::getRandColor(static_cast<int>(i)), 1);
      cand.push_back(static_cast<int>(i));
    }
  }
  SLOG(0) << "半箱个数：" << cand.size();
  for (int i : cand) std::cout << "id: " << i << std::endl;
  if (drawable)
    cv::putText(copy, cv::format("half: %d", static_cast<int>(cand.size())), cv::Point(20, 40),
                cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 255), 2);
  return cand;
}

// Pairs of half boxes that lie side by side: nearly parallel, close, together
// about one box wide and not offset along their common axis.
std::vector<std::pair<int, int>> halfBoxPairs(const std::vector<BoxBase>& boxes, const std::vector<int>& cand,
                                              const Eigen::Vector2f& ref, float limit, cv::Mat& copy) {
  const bool drawable = !copy.empty();
  std::vector<std::pair<int, int>> pairs;
  for (size_t ia = 0; ia < cand.size(); ++ia) {
    const BoxBase& A = boxes[static_cast<size_t>(cand[ia])];
    Eigen::Vector3f da = A.pose.linear().col(0);
    bool first = true;
    // Starting after ia visits each pair once, with the smaller index first.
    for (size_t ib = ia + 1; ib < cand.size(); ++ib) {
      const BoxBase& B = boxes[static_cast<size_t>(cand[ib])];
      Eigen::Vector3f db = B.pose.linear().col(0);
      if (db.norm() > 0.f) db.normalize();
      const Eigen::Vector3f ta = A.pose.translation(), tb = B.pose.translation();
      const float dist = (ta - tb).norm();
      // The absolute value makes axes that point in opposite directions count as parallel.
      const double dot = std::abs(static_cast<double>(da.dot(db)));
      // Rounding can push the product of two unit axes slightly above 1, where acos gives NaN,
      // hence the cap.
      const double angle = dot > 0.99999 ? 0.0 : std::acos(std::min(1.0, dot));
      // Z is dropped so that a height difference between the tops does not count as an offset
      // along the boxes.
      const Eigen::Vector3f d(ta.x() - tb.x(), ta.y() - tb.y(), 0.f);
      const Eigen::Vector3f m = (da + db) / 2;
      const float proj = std::abs(d.dot(m));
      // Estimates the joint width in reference widths: two halves of 150 with centres 150 apart
      // and a reference of 300 give 0.5 + 0.25 + 0.25 = 1.0, below the limit of 1.15.
      const float w3 = dist / ref.y() + 0.5f * A.width / ref.y() + 0.5f * B.width / ref.y();
      std::cout << "dist vect: " << d.transpose() << "direct: " << m.transpose() << std::endl;
      SLOG(1) << "原向量长度: " << d.norm() << ", 投影后: " << proj;
      SLOG(0) << "(" << cand[ia] << ", " << cand[ib] << "), dist: " << dist << ", angle: " << angle * 57.29578
              << ", w2:" << B.width / ref.y() << ", w3: " << w3 << ", LS dist: " << proj;
      // The angle is in radians, about 9.2 degrees. The projected offset separates halves lying
      // side by side, where it is near zero, from boxes that follow each other lengthwise.
      if (angle < 0.15987216388 && dist < limit && w3 < 1.15f && proj < 45.1f) {
        if (drawable)
          cv::arrowedLine(copy, nearestPixel(A.center), nearestPixel(B.center), cv::Scalar(0, 220, 55), 3, cv::LINE_8,
                          0, 0.1);
        pairs.emplace_back(cand[ia], cand[ib]);
      }
      if (first) {
        // After the first partner only the horizontal part of a's axis counts.
        da = Eigen::Vector3f(da.x(), da.y(), 0.f);
        if (da.norm() > 0.f) da.normalize();
        first = false;
      }
    }
  }
  SLOG(0) << "Init pairs: " << pairs.size();
  for (const auto& p : pairs) SLOG(1) << "pair idx_ " << p.first << ", " << p.second;
  return pairs;
}

// Pairs sharing a box join one group (each group sorted, without repeats).
std::vector<std::vector<int>> groupPairs(const std::vector<std::pair<int, int>>& pairs) {
  // The pairs (0, 1), (1, 2) and (4, 5) become {0, 1, 2} and {4, 5}. A pair is added to the first
  // group that holds either of its boxes.
  std::vector<std::vector<int>> groups;
  for (const auto& p : pairs) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const std::vector<int>& v) {
      return std::find(v.begin(), v.end(), p.first) != v.end() || std::find(v.begin(), v.end(), p.second) != v.end();
    });
    if (g == groups.end()) {
      groups.push_back({p.first, p.second});
      continue;
    }
    g->push_back(p.first);
    g->push_back(p.second);
    std::sort(g->begin(), g->end());
    // At least one of the two indices was already in the group, so the repeat has to go or a half
    // could later be paired with itself.
    g->erase(std::unique(g->begin(), g->end()), g->end());
  }
  SLOG(1) << "Total combined: " << groups.size();
  return groups;
}

// Borrows the detector's data by reference to keep the parameter lists short. It must not outlive
// the call it is made for, and the boxes must not be replaced meanwhile.
struct HalfBoxScene {
  const std::vector<BoxBase>& boxes;
  const cv::Mat& xyz;
  const Eigen::Vector2f& ref;
  float left_bar_x;
};

// An upright row of three or more halves: the first half stays out when the
// space left of it is taken and its left neighbour is close to the bar.
void trimUprightRow(std::vector<int>& g, const HalfBoxScene& sc, cv::Mat& copy) {
  const bool drawable = !copy.empty();
  std::stable_sort(g.begin(), g.end(), [&sc](int a, int b) {
    return sc.boxes[static_cast<size_t>(a)].center.x < sc.boxes[static_cast<size_t>(b)].center.x;
  });
  SLOG(0) << "check the left side of the starting ...";
  // Refers to the box list and not to g, so it stays valid when g loses its first entry.
  const BoxBase& s0 = sc.boxes[static_cast<size_t>(g[0])];
  const int s = static_cast<int>(std::min(s0.rect.size.width, s0.rect.size.height));
  const cv::Point c = nearestPixel(s0.center);
  // Two probe columns on the centre row: with a short side of 50 pixels and the centre at column
  // 200, N is read at 190 and O at 140.
  const int u = c.x - s / 5;
  if (drawable) cv::arrowedLine(copy, cv::Point(u - s, c.y), cv::Point(u, c.y), cv::Scalar(0, 0, 255), 2);
  const float z0 = s0.pose.translation().z();
  // Both values are relative to the top of the first half. Z grows away from the camera, so a
  // large positive value means the surface there lies lower.
  const float N = sorbanet::at3D(sc.xyz, cv::Point2f(static_cast<float>(u), static_cast<float>(c.y)), 2).z - z0;
  const float O = sorbanet::at3D(sc.xyz, cv::Point2f(static_cast<float>(u - s), static_cast<float>(c.y)), 2).z - z0;
  if (drawable) {
    cv::putText(copy, cv::format("%.0f", N), cv::Point(u, c.y), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(0, 220, 55), 1);
    cv::putText(copy, cv::format("%.0f", O), cv::Point(u - s, c.y), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(0, 220, 55), 1);
  }
  const float dist = s0.pose.translation().x() - sc.left_bar_x;
  SLOG(1) << "Dist to left barrier: " << dist;
  // The tests run in this order, and the first half is dropped only if it is within 0.75 of a
  // reference width of the left bar, N is at most 30.1 and O is above 30.1.
  if (dist > 0.75f * sc.ref.y()) {
    SLOG(0) << "left too far, no remove";
  } else if (N > 30.1f) {
    SLOG(0) << "left empty, no remove";
  } else if (O > 30.1f) {
    SLOG(0) << "left NO empty, Remove";
    // At least two halves remain, as the row had three or more. The pairing shifts by one: from
    // {3, 5, 7} the halves 5 and 7 now merge instead of 3 and 5.
    g.erase(g.begin());
  } else {
    SLOG(0) << "left 2 half, No remove";
  }
}

// Which halves merge: a group of two as it is; a longer group in row order,
// two by two.
std::vector<std::pair<int, int>> mergePlan(std::vector<std::vector<int>>& groups, const HalfBoxScene& sc,
                                           cv::Mat& copy) {
  // The groups are reordered in place, because the pairing below depends on neighbours standing
  // next to each other.
  std::vector<std::pair<int, int>> merges;
  for (auto& g : groups) {
    SLOG(0) << "current group size: " << g.size();
    for (int k : g) std::cout << " " << k;
    std::cout << std::endl;
    if (g.size() == 2) {
      merges.emplace_back(g[0], g[1]);
      continue;
    }
    const BoxBase& first = sc.boxes[static_cast<size_t>(g[0])];
    // Angle between the first box's X axis and the X direction, from 0 to 90 degrees because the
    // sign is dropped. The cap at 1 keeps acos from returning NaN after rounding.
    const float across = std::acos(std::min(1.0f, std::abs(first.pose(0, 0)))) * 57.29578f;
    if (across < 30.f) {
      SLOG(1) << "横箱，由下到上排序！";
      // Boxes lying across are stacked along the image rows, so the order follows the centre row,
      // largest first, which is from the bottom up.
      std::stable_sort(g.begin(), g.end(), [&sc](int a, int b) {
        return sc.boxes[static_cast<size_t>(a)].center.y > sc.boxes[static_cast<size_t>(b)].center.y;
      });
    } else {
      trimUprightRow(g, sc, copy);
    }
    std::cout << "Final order: ";
    for (int k : g) std::cout << " " << k;
    std::cout << std::endl;
    // With an odd count the last half finds no partner and stays a box of its own: five halves
    // give two merges and one left over.
    for (size_t k = 0; k + 1 < g.size(); k += 2) {
      SLOG(0) << "合并箱体: " << g[k] << ", " << g[k + 1];
      merges.emplace_back(g[k], g[k + 1]);
    }
  }
  return merges;
}

// One box made of two halves: the rectangle around both, measured again.
BoxBase mergedHalves(DwoBoxSegment& det, const cv::Mat& xyz_work, cv::Mat& result_image, const BoxBase& a,
                     const BoxBase& b, cv::Mat& copy) {
  const auto at = [&xyz_work](cv::Point2f p, int w) { return sorbanet::at3D(xyz_work, p, w); };
  std::vector<cv::Point> contour = a.contour;
  contour.insert(contour.end(), b.contour.begin(), b.contour.end());
  std::vector<cv::Point2f> eight = corners(a.rect);
  const auto cb = corners(b.rect);
  eight.insert(eight.end(), cb.begin(), cb.end());
  // Encloses the eight corners of both halves in pixels, which also covers a gap between them.
  const cv::RotatedRect rect = cv::minAreaRect(eight);
  drawRotatedRect(copy, a.rect, cv::Scalar(220, 11, 11), 1);
  drawRotatedRect(copy, b.rect, cv::Scalar(220, 11, 11), 1);
  drawRotatedRect(copy, rect, cv::Scalar(0, 220, 55), 1);
  BoxBase M;
  M.pose = a.pose;
  M.center = rect.center;
  if (!copy.empty()) torVan::put_cross(copy, nearestPixel(M.center), 12, cv::Scalar(0, 0, 255), 1);
  // The depth is read at the centre of the joint rectangle. M.center is later set to the mean of
  // the two half centres, so the two positions can differ slightly.
  const cv::Point3f pc = at(M.center, 5);
  M.pose.translation() = Eigen::Vector3f(pc.x, pc.y, pc.z);
  // The halves touch along their long sides, so the lengths are averaged and the widths added.
  // These are fallback values in case refineBox finds too few points.
  M.length = (a.length + b.length) / 2;
  M.width = a.width + b.width;
  M.rect = rect;
  const sorbanet::PickFrame f = sorbanet::pickFrame(rect, at);
  M.axis_a = f.axis_a;
  M.axis_b = f.axis_b;
  M.pose.linear() = f.rot;
  M.center = (a.center + b.center) * 0.5f;
  M.contour = contour;
  // The merged box takes over the tag of its first half. That half leaves the list afterwards, so
  // the tag is not duplicated by the merge itself.
  M.tag = a.tag;
  M.group = 0;
  // Comes after the fields are filled, because refineBox may replace size, centre and pose and
  // finally returns the pose to camera coordinates.
  det.refineBox(M, a.contour, b.contour);
  sorbanet::drawRectEdges(result_image, M.rect, cv::Scalar(203, 192, 255), 2, cv::LINE_AA);
  if (!result_image.empty() && !contour.empty())
    cv::drawContours(result_image, std::vector<std::vector<cv::Point>>{contour}, 0, cv::Scalar(192, 192, 192), 2,
                     cv::LINE_AA);
  return M;
}

}  // namespace

// Replaces pairs of narrow boxes in picked_boxes_ by single boxes: find the candidates, pair them,
// group the pairs, plan the merges, then rebuild the list. It has to run before choosePick, which
// groups whatever the list holds.
void DwoBoxSegment::detectHalfBox2() {
  cv::Mat copy = result_image_ / 4;
  // With a reference width of 300, the centres of two halves must be less than 207 apart.
  const float limit = static_cast<float>(0.69 * ref_size_.y());
  SLOG(1) << "Distance limit!: " << limit;
  const std::vector<int> cand = halfBoxCandidates(picked_boxes_, ref_size_, copy);
  std::vector<std::pair<int, int>> merges;
  if (cand.size() >= 2) {
    std::vector<std::vector<int>> groups = groupPairs(halfBoxPairs(picked_boxes_, cand, ref_size_, limit, copy));
    merges = mergePlan(groups, HalfBoxScene{picked_boxes_, xyz_work_, ref_size_, left_bar_.x()}, copy);
  }
  if (merges.empty()) {
    SLOG(1) << "No box pairs found!";
  } else {
    SLOG(1) << "Total half-box pairs: " << merges.size();
    std::set<int> used;
    std::vector<BoxBase> merged;
    // The merge plan holds positions in picked_boxes_, so the list stays unchanged until the new
    // one is complete.
    for (const auto& [ia, ib] : merges) {
      used.insert(ia);
      used.insert(ib);
      merged.push_back(mergedHalves(*this, xyz_work_, result_image_, picked_boxes_[static_cast<size_t>(ia)],
                                    picked_boxes_[static_cast<size_t>(ib)], copy));
    }
    std::cout << "full0: " << merged.size() << std::endl;
    for (size_t k = 0; k < picked_boxes_.size(); ++k) {
      const bool half = used.count(static_cast<int>(k)) > 0;
      std::cout << "k: " << k << ", halfk: " << (half ? 1 : 0) << std::endl;
      // Full boxes and halves without a partner are carried over unchanged, behind the merged
      // ones.
      if (!half) merged.push_back(picked_boxes_[k]);
    }
    std::cout << "full2: " << merged.size() << std::endl;
    picked_boxes_ = merged;
  }
  if (debug_level != 0) sorbanet::writeDebug("half_box.jpg", copy);
}

namespace {

// Holds copies of the records, so moving or relabelling a box here does not alter picked_boxes_.
// The group codes are 0 for middle, 1 for left and 2 for right.
struct BoxGroups {
  std::vector<BoxBase> left, middle, right;
};

// Each box goes to the left, right or middle group by its distance to the bars.
BoxGroups groupByBars(DwoBoxSegment& det, std::vector<BoxBase>& boxes) {
  BoxGroups g;
  for (size_t i = 0; i < boxes.size(); ++i) {
    BoxBase& b = boxes[i];
    std::cout << " " << i << ": " << b.length / det.ref_size_.x() << ", " << b.width / det.ref_size_.y() << std::endl;
    // Resets the four clearance values, which measureClearances fills later for the chosen box
    // only.
    std::fill(b.spare, b.spare + 4, 0.f);
    float fy, by, lx, rx;
    det.edgeY(b, fy, by, lx, rx);
    // Takes whichever edge is nearer to the bar, so a box that reaches across it is still measured
    // from its closest side.
    const float d0 = std::min(std::abs(lx - det.left_bar_x_), std::abs(rx - det.left_bar_x_));
    const float d1 = std::min(std::abs(lx - det.right_bar_x_), std::abs(rx - det.right_bar_x_));
    SLOG(1) << "dis_to_bar_x0: " << d0;
    SLOG(1) << "dis_to_bar_x1: " << d1;
    // The left bar is tested first, so a box close to both bars goes left. With the bar at -600
    // and a threshold of 50, a left edge at -570 is 30 away and qualifies; an edge beyond the bar
    // qualifies at any distance.
    if (d0 < det.bar_edge_thr_ || lx < det.left_bar_x_) {
      SLOG(1) << "left!";
      b.group = 1;
      g.left.push_back(b);
    } else if (d1 < det.bar_edge_thr_ || rx > det.right_bar_x_) {
      SLOG(1) << "right!";
      b.group = 2;
      g.right.push_back(b);
    } else {
      SLOG(1) << "middle!";
      b.group = 0;
      g.middle.push_back(b);
    }
    SLOG(1) << "box pose x: " << b.pose.translation().x();
  }
  return g;
}

// Boxes sharing a row with a box nearer to their bar go to the middle.
void moveSharedRows(std::vector<BoxBase>& side, std::vector<BoxBase>& middle, bool is_left, double row_tol) {
  if (side.size() <= 1) return;
  std::set<int> tags;
  for (const auto& b : middle) tags.insert(b.tag);
  SLOG(1) << (is_left ? "left group size: " : "right group size: ") << side.size();
  // The moves are collected first, because erasing inside the double loop would shift the indices
  // i and j.
  std::vector<BoxBase> moved;
  for (size_t i = 0; i < side.size(); ++i)
    for (size_t j = i + 1; j < side.size(); ++j) {
      const Eigen::Vector3f ti = side[i].pose.translation(), tj = side[j].pose.translation();
      if (std::abs(static_cast<double>(ti.y()) - tj.y()) >= row_tol) continue;
      if (!is_left) std::cout << "y1: " << ti.y() << ", y2: " << tj.y() << std::endl;
      SLOG(1) << (is_left ? "left group same row: " : "right group same row: ") << i << ", " << j;
      // The box farther from its bar moves: of two left boxes at x = -500 and x = -200 in one row,
      // the one at -200 goes to the middle.
      const bool take_i = is_left ? ti.x() > tj.x() : ti.x() < tj.x();
      moved.push_back(take_i ? side[i] : side[j]);
    }
  for (auto& m : moved) {
    m.group = 0;
    // A box that shares its row with several others is listed more than once; the tag set lets it
    // enter the middle group a single time.
    if (tags.insert(m.tag).second) middle.push_back(m);
    auto it = std::find_if(side.begin(), side.end(), [&](const BoxBase& b) { return b.tag == m.tag; });
    if (it != side.end()) {
      if (!is_left) std::cout << "remove: " << m.tag << " box: " << it->pose.translation().transpose() << std::endl;
      side.erase(it);
    }
  }
}

// Front rows first; within a row the sides from their bar inwards, the
// middle from the bay's centre outwards.
void sortGroups(BoxGroups& g, double row_tol, float mid) {
  SLOG(1) << "对 左 中 右 分别按照Y进行排序";
  // Being within tolerance is not transitive: with a tolerance of 210, Y values 0 and 150 match,
  // 150 and 300 match, but 0 and 300 do not. That breaks the ordering std::sort requires, hence
  // toleranceSort.
  auto differ = [row_tol](const BoxBase& a, const BoxBase& b) {
    return std::abs(static_cast<double>(a.pose.translation().y()) - b.pose.translation().y()) > row_tol;
  };
  // As long as tags are unique, moveSharedRows has left only boxes at least row_tol apart in Y in
  // a side group, so Y settles nearly every comparison here and in the right group.
  sorbanet::toleranceSort(g.left, [&](const BoxBase& a, const BoxBase& b) {
    if (differ(a, b)) return a.pose.translation().y() > b.pose.translation().y();
    return a.pose.translation().x() > b.pose.translation().x();
  });
  sorbanet::toleranceSort(g.right, [&](const BoxBase& a, const BoxBase& b) {
    if (differ(a, b)) return a.pose.translation().y() > b.pose.translation().y();
    return a.pose.translation().x() < b.pose.translation().x();
  });
  sorbanet::toleranceSort(g.middle, [&](const BoxBase& a, const BoxBase& b) {
    const Eigen::Vector3f ta = a.pose.translation(), tb = b.pose.translation();
    if (differ(a, b)) {
      SLOG(1) << "middle group sort by y";
      SLOG(1) << "abs y: " << std::abs(ta.y() - tb.y());
      SLOG(1) << "ref_size_.y()*0.7 = " << row_tol;
      return ta.y() > tb.y();
    }
    SLOG(1) << "middle group sort by x";
    // Boxes of one middle row are ranked by their distance from the halfway line between the bars,
    // on either side of it.
    return std::abs(ta.x() - mid) < std::abs(tb.x() - mid);
  });
  const auto list = [](const char* head, const char* line, const std::vector<BoxBase>& v) {
    SLOG(1) << head;
    for (size_t i = 0; i < v.size(); ++i) SLOG(1) << line << i << "]" << v[i].pose.translation().transpose();
  };
  list("############### Middle box pose:", "=================midle [", g.middle);
  list("############### left box pose:", "==============left [", g.left);
  list("############### right box pose:", "==========right [", g.right);
}

// The first box of each group has its edges; the front-most of them is
// picked, with the side rules when left and right compete.
BoxBase chooseAmongGroups(DwoBoxSegment& det, const BoxGroups& g) {
  // The edges of an empty group stay 0 and mean nothing; the branches below check for emptiness
  // before using them.
  float Mf = 0, Mb = 0, Ml = 0, Mr = 0, Rf = 0, Rb = 0, Rl = 0, Rr = 0, Lf = 0, Lb = 0, Ll = 0, Lr = 0;
  bool Rh = false, Lh = false;
  if (!g.middle.empty()) {
    SLOG(1) << "first mid box :";
    det.edgeY(g.middle[0], Mf, Mb, Ml, Mr);
  }
  if (!g.right.empty()) {
    SLOG(1) << "first right box : ";
    Rh = det.edgeY(g.right[0], Rf, Rb, Rl, Rr);
  }
  if (!g.left.empty()) {
    SLOG(1) << "first left box : ";
    Lh = det.edgeY(g.left[0], Lf, Lb, Ll, Lr);
  }
  BoxBase S;
  // Reads the first box of both side groups, so it may be called only when neither is empty.
  auto side_choice = [&](const char* not_same) {
    if (det.areBoxesInSameRow(Rf, Rb, Lf, Lb, Lr, Rl)) {
      SLOG(1) << "1.左右同排";
      if (!Lh && !Rh) {
        SLOG(1) << "左右都为竖包 判断内测边缘";
        // Takes the box whose inner edge reaches farther from its own bar. With bars at -600 and
        // 600, a left box ending at -150 reaches 450 and a right box starting at 200 reaches 400,
        // so the left one wins; a tie goes right.
        S = (Lr - det.left_bar_x_ > det.right_bar_x_ - Rl) ? g.left[0] : g.right[0];
      } else if (Lh && Rh) {
        SLOG(1) << "左右都为横包 下边缘取Y值更大的包裹";
        // The larger front Y wins, and equal values go to the left box.
        S = Rf > Lf ? g.right[0] : g.left[0];
      } else if (!Lh) {
        SLOG(1) << "左为竖包 右为横包  取右侧横包";
        S = g.right[0];
      } else {
        SLOG(1) << "左为横包 右为竖包 取左侧横包";
        S = g.left[0];
      }
    } else {
      SLOG(1) << not_same;
      // The right box's front is compared with the left box's back: it wins only when it lies more
      // than 30 beyond it. A right front at 500 against a left back at 480 gives -10 and picks the
      // left box.
      S = (Rf - Lb - 30.f > 0.f) ? g.right[0] : g.left[0];
    }
  };
  if (!g.middle.empty() && !g.right.empty()) {
    // The middle box stays in the running only if its front lies more than 30 beyond the right
    // box's back. Otherwise it is out, and only the two sides are compared.
    if (Mf - Rb - 30.f > 0.f) {
      S = g.middle[0];
      if (!g.left.empty()) S = (Mf - Lb - 30.f > 0.f) ? g.middle[0] : g.left[0];
    } else {
      S = g.right[0];
      if (!g.left.empty()) side_choice("1.左右非同排 判断前后");
    }
  } else if (!g.middle.empty()) {
    S = (g.left.empty() || Mf - Lb - 30.f > 0.f) ? g.middle[0] : g.left[0];
  } else if (!g.left.empty() && !g.right.empty()) {
    side_choice("2.左右非同排 判断前后");
  } else if (!g.right.empty()) {
    S = g.right[0];
  } else if (!g.left.empty()) {
    S = g.left[0];
  }
  const Eigen::Vector3f st = S.pose.translation();
  SLOG(1) << "Selected box idx: " << S.tag << " type: " << S.group << " position: (" << st.x() << ", " << st.y() << ", "
          << st.z() << ")"
          << " length: " << S.length << " width: " << S.width;
  return S;
}

// Crosses, rectangles and cloud axes of every grouped box.
void drawGroups(BoxGroups& g, cv::Mat& I, std::shared_ptr<Cloud>& result_cloud) {
  auto draw = [&](std::vector<BoxBase>& v, const cv::Scalar& cross, int colour_index, const char* text) {
    for (auto& b : v) {
      // Only the image marks depend on having an image; the axes are added to the result cloud in
      // both cases.
      if (!I.empty()) {
        torVan::put_cross(I, nearestPixel(b.center), 12, cross, 1);
        drawRotatedRect(I, b.rect, PipelineDetector::getRandColor(colour_index), 1);
      }
      std::cout << text << b.center.x << ", " << b.center.y << "]" << std::endl;
      torVan::add_axis(result_cloud, b.pose, -40.f);
    }
  };
  draw(g.middle, cv::Scalar(0, 0, 255), 0, "mid center: [");
  draw(g.left, cv::Scalar(0, 220, 55), 1, "left center: [");
  draw(g.right, cv::Scalar(220, 11, 11), 2, "right center: [");
  SLOG(1) << "DWO >> 结束 | 三种类型数量- " << g.middle.size() << " | " << g.left.size() << " | " << g.right.size();
}

// The pick's marks on the result panel: its count, label, cross and rectangle.
void drawPickMarks(cv::Mat& result_image, const BoxBase& S, size_t total) {
  if (result_image.empty()) return;
  // Intersecting with the image area matters for small images, because a region reaching outside
  // the image would throw.
  const cv::Rect band = cv::Rect(4, 4, 400, 110) & cv::Rect(0, 0, result_image.cols, result_image.rows);
  if (band.area() > 0) {
    cv::Mat roi = result_image(band);
    // The region shares the image's pixels and keeps its type, so scaling it to 0.35 darkens the
    // image itself behind the text.
    roi.convertTo(roi, -1, 0.35);
  }
  cv::putText(result_image, cv::format("pick: 1/%d", static_cast<int>(total)), cv::Point(12, 36),
              cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 165, 255), 2, cv::LINE_8);
  cv::putText(result_image, cv::format("b_%d", 0), nearestPixel(S.center + cv::Point2f(-10.f, -16.f)),
              cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 255), 1, cv::LINE_8);
  torVan::put_cross(result_image, nearestPixel(S.center), 16, cv::Scalar(0, 220, 55), 2);
  drawRotatedRect(result_image, S.rect, cv::Scalar(0, 220, 55), 2);
}

}  // namespace

// Picks one box from picked_boxes_ and stores it in pick_box_ for finishPick. Shared rows are
// resolved before sorting, because boxes moved to the middle have to be ordered with that group.
// Returns false with a nonzero result code when there is no box.
bool DwoBoxSegment::choosePick() {
  BoxGroups g = groupByBars(*this, picked_boxes_);
  const double row_tol = 0.7 * ref_size_.y();
  moveSharedRows(g.left, g.middle, true, row_tol);
  moveSharedRows(g.right, g.middle, false, row_tol);
  cv::Mat I = color_image_.clone();
  sortGroups(g, row_tol, (left_bar_x_ + right_bar_x_) / 2);
  const BoxBase S = chooseAmongGroups(*this, g);
  drawGroups(g, I, result_cloud_);
  if (!I.empty()) {
    torVan::put_cross(I, nearestPixel(S.center), 22, cv::Scalar(0, 215, 255), 2);
    // Starts the panel again from the colour image, so marks drawn on the earlier result image,
    // such as those of the half box step, do not carry over.
    result_image_ = I.clone();
    cv::putText(result_image_, sorbanet::timeStamp(), cv::Point(12, result_image_.rows - 12), cv::FONT_HERSHEY_SIMPLEX,
                0.6, cv::Scalar(192, 192, 192), 1, cv::LINE_8);
    cv::putText(result_image_, cv::format("len=%d, is_rand=%d, v:%s", I.cols, random_seed_ ? 1 : 0, version_.c_str()),
                cv::Point(I.cols / 2, result_image_.rows - 12), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                cv::Scalar(192, 192, 192), 2, cv::LINE_8);
    for (const auto& p : seeds_) torVan::put_cross(result_image_, p, 1, cv::Scalar(110, 110, 110), 1);
  }
  const size_t total = g.left.size() + g.middle.size() + g.right.size();
  if (total == 0) {
    // An error code set by an earlier step is kept; -5 is stored only when none was recorded.
    if (result_code_ == 0) result_code_ = -5;
    if (!result_image_.empty())
      cv::putText(result_image_, cv::format("Failed, code=%d", result_code_), cv::Point(12, 36),
                  cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 255), 2, cv::LINE_8);
    last_code_ = result_code_;
    SLOG(1) << "calcu count: " << 1;
    return false;
  }
  // A successful choice clears a code left by an earlier step. finishPick may set a new one.
  result_code_ = 0;
  drawPickMarks(result_image_, S, total);
  pick_box_ = S;
  return true;
}

namespace {

// The four neighbour points beside the pick, the safety distance beyond its
// sides, in the order front, then by x, then from the back.
std::vector<Eigen::Vector3f> neighbourPoints(const BoxBase& pb, float extra_dist) {
  // Returns the points in ring order, which measureClearances relies on when it draws lines and
  // numbers the clearances. The longer side is laid along the pose's X axis whichever of length
  // and width holds it.
  const Eigen::Vector3f t = pb.pose.translation();
  const Eigen::Vector3f ax = pb.pose.linear().col(0), ay = pb.pose.linear().col(1);
  const float a = std::max(pb.length, pb.width) / 2 + extra_dist;
  const float b = std::min(pb.length, pb.width) / 2 + extra_dist;
  std::vector<Eigen::Vector3f> near{t + a * ax, t - a * ax, t + b * ay, t - b * ay};
  auto by_y = [](const Eigen::Vector3f& p, const Eigen::Vector3f& q) { return p.y() < q.y(); };
  // Three sorts, each fixing one more slot. For (250, 0), (-250, 0), (0, 200) and (0, -200) the
  // result is (0, -200), (-250, 0), (0, 200), (250, 0): smallest Y, smallest X, then the remaining
  // two by falling Y. Entries k and k + 2 are then opposite each other.
  std::stable_sort(near.begin(), near.end(), by_y);
  std::stable_sort(near.begin() + 1, near.end(),
                   [](const Eigen::Vector3f& p, const Eigen::Vector3f& q) { return p.x() < q.x(); });
  std::stable_sort(near.begin() + 2, near.end(),
                   [](const Eigen::Vector3f& p, const Eigen::Vector3f& q) { return p.y() > q.y(); });
  return near;
}

// Something standing just below the pick in the image and not lower than
// 55 mm behind its top blocks it.
bool blockedInFront(const BoxBase& pb, const cv::Mat& xyz_work, cv::Mat& result_image) {
  const Eigen::Vector3f t = pb.pose.translation();
  float probe_y = pb.center.y;
  // Finds the lowest corner in the image, where rows grow downwards; the probe sits 12 pixels
  // below it in the column of the centre.
  for (const auto& c : corners(pb.rect)) probe_y = std::max(probe_y, c.y);
  const cv::Point2f probe(pb.center.x, probe_y + 12.f);
  if (!result_image.empty()) torVan::put_cross(result_image, nearestPixel(probe), 16, cv::Scalar(0, 0, 255), 2);
  // A probe within 16 rows of the lower edge is not judged and counts as free. An empty image has
  // 0 rows, so a probe at a normal image position returns here before anything is written.
  if (probe.y >= static_cast<float>(result_image.rows - 16)) return false;
  const cv::Point3f q = sorbanet::at3D(xyz_work, probe, 3);
  SLOG(4) << "q_x z: " << q.z << ", diff: " << q.z - t.z();
  // Without a depth reading the way counts as free. With the pick's top at Z = 2000, a surface at
  // 2040 blocks it and one at 2060 does not; surfaces nearer to the camera block as well.
  if (!(q.z > 0.1f && q.z - t.z() < 55.f)) return false;
  SLOG(2) << "there is an object in front of the picked box !!!";
  cv::putText(result_image, "Object BlockeD!", cv::Point(20, 300), cv::FONT_HERSHEY_SIMPLEX, 1.0,
              cv::Scalar(0, 0, 255), 2, cv::LINE_8);
  return true;
}

// A pick smaller than the reference box passes only near a bar, at about the
// bars' depth.
bool sizeAccepted(const DwoBoxSegment& det, const BoxBase& pb, float yaw, const Eigen::Vector3f& left_bar) {
  const Eigen::Vector3f t = pb.pose.translation();
  SLOG(1) << "运行箱体检测，是否长宽符合要求";
  // finishPick may have swapped length and width by now, so the larger side is matched to the
  // reference length and the smaller to the reference width.
  const float L_rate = std::max(pb.length, pb.width) / det.ref_size_.x();
  const float W_rate = std::min(pb.length, pb.width) / det.ref_size_.y();
  SLOG(0) << "pick box length: " << pb.length << " width: " << pb.width << "; L_rate: " << L_rate
          << ", W_rate: " << W_rate;
  if (L_rate >= 0.83f && W_rate >= 0.83f) return true;
  // About 0.66 of the reference width, so 300 gives roughly 197.
  const float limit = static_cast<float>(det.ref_size_.y() * 0.69 * 0.95);
  // The distances are signed: a centre beyond a bar gives a negative value, which passes the limit
  // tests below.
  const float dl = t.x() - det.left_bar_x_, dr = det.right_bar_x_ - t.x();
  SLOG(0) << "dist_left: " << dl << ", dist_right: " << dr << ", limit: " << limit;
  const bool horizontal = std::abs(yaw) < 45.f;
  SLOG(1) << "is horizontal: " << (horizontal ? 1 : 0);
  bool pass;
  // Only the side running along X may be short: the length of a horizontal box, the width of an
  // upright one. The other side still needs its 0.83, and the centre must be close to either bar.
  // For a reference length of 400 the horizontal limit is 240.
  if (horizontal) {
    const float near_bar = det.ref_size_.x() * 0.6f;
    pass = W_rate >= 0.83f && (near_bar > dl || near_bar > dr);
  } else {
    pass = L_rate >= 0.83f && (limit > dl || limit > dr);
  }
  // Depth is compared with the left bar only, and a difference of 800 or more rejects the box.
  pass = pass && std::abs(left_bar.z() - t.z()) < 800.f;
  if (pass) SLOG(0) << " box is near the boundary, skip!";
  return pass;
}

// Height clearance of a neighbour region against the pick's top: 0 when the
// region spans it, 9999 when the region holds too few points.
float regionClearance(const Cloud& F, float tz, std::shared_ptr<Cloud>& result_cloud) {
  // At least 60 filtered points are needed before the region is judged.
  if (F.size() <= 59) return 9999.f;
  // This constructor leaves out points with a Z near zero, so missing depth does not stretch the
  // bounds.
  const CloudElementary e(std::make_shared<Cloud>(F), std::string("c"));
  const float zmin = e.min_pt.z(), zmax = e.max_pt.z();
  torVan::add_line(result_cloud, Eigen::Vector3f(e.centroid.x(), e.centroid.y(), zmin),
                   Eigen::Vector3f(e.centroid.x(), e.centroid.y(), zmax), Eigen::Vector3i(220, 25, 0), 5.f);
  if (zmin < tz && tz < zmax) return 0.f;
  // The region now lies on one side of the top, and the sign tells which. For a top at 2000, a
  // region from 2050 to 2300 gives 50 and one from 1800 to 1950 gives -50.
  if (tz > e.centroid.z()) return zmax - tz;
  return zmin - tz;
}

// Colours the scene points around each neighbour point and stores the
// clearance of each region in the pick's spare values.
void measureClearances(DwoBoxSegment& det, const CloudPtr& scene_cloud_, CloudPtr& result_cloud_, BoxBase& pb,
                       const std::vector<Eigen::Vector3f>& near, float extra_dist) {
  const float extra_radius = static_cast<float>(extra_dist * 0.6);
  // The tree is built once for the four searches. Recolouring points between them does not disturb
  // it, since their coordinates stay the same.
  pcl::KdTreeFLANN<pcl::PointXYZRGB> tree(true);
  const bool searchable = scene_cloud_ && !scene_cloud_->empty();
  if (searchable) tree.setInputCloud(scene_cloud_);
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3f& p = near[static_cast<size_t>(k)];
    torVan::add_axis(result_cloud_, pcl::PointXYZ(p.x(), p.y(), p.z()), 80.f);
    auto region = std::make_shared<Cloud>();
    if (searchable) {
      pcl::PointXYZRGB centre;
      centre.x = p.x();
      centre.y = p.y();
      centre.z = p.z();
      std::vector<int> idx;
      std::vector<float> d2;
      // The search returns a sphere, which is then cut down to a square column in X and Y. With
      // extra_dist = 100 the radius is 200 and the column 120 wide. The last argument of 0 means
      // no limit on the number of points.
      tree.radiusSearch(centre, 2 * extra_dist, idx, d2, 0);
      const cv::Scalar c = PipelineDetector::getRandColor(k);
      for (int i : idx) {
        // A reference, so the colours are written into the scene cloud itself before the point is
        // copied to the region and the result cloud.
        auto& q = (*scene_cloud_)[static_cast<size_t>(i)];
        if (std::abs(q.x - p.x()) < extra_radius && std::abs(q.y - p.y()) < extra_radius) {
          q.b = static_cast<std::uint8_t>(c[0]);
          q.g = static_cast<std::uint8_t>(c[1]);
          q.r = static_cast<std::uint8_t>(c[2]);
          region->push_back(q);
          result_cloud_->push_back(q);
        }
      }
    }
    Cloud F;
    det.filterNeighbor(region, F, k);
    const float clearance = regionClearance(F, pb.pose.translation().z(), result_cloud_);
    // Slot k belongs to neighbour point k, so the meaning of the four values depends on the order
    // set by neighbourPoints.
    pb.spare[k] = clearance;
    std::cout << "dz_" << k << ": " << clearance << " | " << F.size() << std::endl;
  }
  for (size_t k = 0; k < 4; ++k) {
    // Joins opposite points for the first two entries; the line after it closes the ring through
    // neighbouring points.
    if (k < 2) torVan::add_line(result_cloud_, near[k], near[k + 2], Eigen::Vector3i(255, 202, 2), 5.f);
    torVan::add_line(result_cloud_, near[k], near[(k + 1) % 4], Eigen::Vector3i(55, 202, 2), 5.f);
  }
}

// The pick in robot coordinates; with a tool frame the tool's yaw is kept
// within ±90° by turning the pick half a turn about its normal.
Eigen::Matrix4f robotPose(Eigen::Matrix4f P, const Eigen::Matrix4f& tool, bool has_tool, float& rz) {
  rz = 0.f;
  // Without a tool frame the pose passes through unchanged and rz stays 0, even if the box itself
  // is turned.
  if (!has_tool) return P;
  const Eigen::Matrix4f Q = P * tool;
  rz = std::atan2(Q(1, 0), Q(0, 0)) * 57.29578f;
  SLOG(1) << "origin rz_robot: " << rz;
  // Both ends are excluded, so a yaw of exactly 90 takes the half turn.
  if (-90.f < rz && rz < 90.f) {
    P = Q;
    rz = std::atan2(P(1, 0), P(0, 0)) * 57.29578f;
    SLOG(1) << "no rotation rz_robot: " << rz;
  } else {
    // Multiplying from the right turns the box about its own Z axis and leaves its position alone.
    // For a tool that is itself turned only about Z, a yaw of 120 becomes -60. The tool is applied
    // after the turn, so its offset turns with the box.
    P.block<3, 3>(0, 0) = P.block<3, 3>(0, 0) *
                          Eigen::AngleAxisf(static_cast<float>(M_PI), Eigen::Vector3f::UnitZ()).toRotationMatrix();
    P = P * tool;
    rz = std::atan2(P(1, 0), P(0, 0)) * 57.29578f;
    SLOG(1) << "rotation rz_robot: " << rz;
  }
  return P;
}

}  // namespace

// Checks the box stored by choosePick, measures the space around it and converts it to robot
// coordinates. The checks and clearances need the pose in camera coordinates, so they come before
// the conversion. A failed check returns early with its code and leaves the pose unconverted.
void DwoBoxSegment::finishPick() {
  BoxBase& pb = pick_box_;
  SLOG(1) << "pick box length: " << pb.length << " width: " << pb.width;
  const float yaw = yawDegrees(pb.pose.linear());
  // For a box whose X axis runs mostly along X the two fields change places, so from here on
  // length need not be the longer side; later steps take the maximum and minimum instead.
  if (-45.f < yaw && yaw < 45.f) std::swap(pb.length, pb.width);
  SLOG(1) << "Final pick box length: " << pb.length << " width: " << pb.width;
  SLOG(1) << "进行邻域计算——";
  const float extra_dist = safe_distance_ * 0.5f;
  const float extra_radius = static_cast<float>(extra_dist * 0.6);
  SLOG(1) << "extra_dist: " << extra_dist << ", extra_radius: " << extra_radius;

  // A copy, because the camera position is still written to the image and the log after pb.pose
  // has been replaced.
  const Eigen::Vector3f t = pb.pose.translation();
  const std::vector<Eigen::Vector3f> near = neighbourPoints(pb, extra_dist);
  if (blockedInFront(pb, xyz_work_, result_image_)) {
    result_code_ = -11;
    last_code_ = -11;
    return;
  }
  if (!sizeAccepted(*this, pb, yaw, left_bar_)) {
    SLOG(2) << "箱体宽度不符合要求，重新检测！";
    result_code_ = -6;
    cv::putText(result_image_, "Width Not Match!", cv::Point(20, 300), cv::FONT_HERSHEY_SIMPLEX, 2.0,
                cv::Scalar(0, 0, 255), 1, cv::LINE_8);
    last_code_ = -6;
    return;
  }
  // Comes after both checks, so a rejected box keeps the zero clearances set during grouping.
  measureClearances(*this, scene_cloud_, result_cloud_, pb, near, extra_dist);
  const float cyaw = std::atan2(pb.pose(1, 0), pb.pose(0, 0)) * 57.29578f;
  cv::putText(result_image_, cv::format("Camera: %d [%.0f, %0.f, %.0f, %.1f]", 1, t.x(), t.y(), t.z(), cyaw),
              cv::Point(12, 70), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(192, 192, 192), 1, cv::LINE_8);

  SLOG(1) << "进行坐标系转换——";
  SLOG(1) << "手眼标定矩阵：\n" << transf_matrix_;
  const Eigen::Matrix4f I4 = Eigen::Matrix4f::Identity();
  // Compares the squared difference with the smaller squared norm, where 4 is that of the
  // identity. This is a relative tolerance of about 1e-5, so rounding noise in a stored identity
  // matrix does not count as a tool.
  const bool has_tool = (tool_matrix_ - I4).squaredNorm() > 1e-10f * std::min(tool_matrix_.squaredNorm(), 4.0f);
  if (has_tool)
    SLOG(1) << "工具坐标系：\n" << tool_matrix_;
  else
    SLOG(1) << "未设定工具坐标系";
  SLOG(1) << "相机下姿态：\n" << pb.pose.matrix();
  Eigen::Affine3f Tc = Eigen::Affine3f::Identity();
  // The configured angles are in degrees and are converted to radians for fromEulers.
  Tc.linear() =
      torVan::fromEulers(static_cast<float>(rotation_[0] * 0.017453293), static_cast<float>(rotation_[1] * 0.017453293),
                         static_cast<float>(rotation_[2] * 0.017453293));
  Tc.translation() = translation_;
  pose_transform_ = Tc;

  float rz = 0.f;
  const Eigen::Matrix4f P = robotPose(transf_matrix_ * pb.pose.matrix(), tool_matrix_, has_tool, rz);
  // From here on pick_box_ holds the robot pose, including the tool if one is set.
  pb.pose.matrix() = P;
  SLOG(1) << "机器人下姿态：\n" << P;

  Eigen::Matrix4f W = transf_matrix_;
  // With a correction active, its inverse is applied to the bar positions first, as refineBox does
  // for box poses, and the hand-eye matrix after it.
  if (sorbanet::correctionActive(rotation_, translation_)) W = transf_matrix_ * Tc.inverse().matrix();
  Eigen::Matrix4f B1 = I4, B2 = I4;
  // Each bar is represented by a single point on the X axis, with Y and Z at 0.
  B1(0, 3) = left_bar_x_;
  B2(0, 3) = right_bar_x_;
  B1 = W * B1;
  B2 = W * B2;
  if (has_tool) {
    B1 = B1 * tool_matrix_;
    B2 = B2 * tool_matrix_;
  }
  // The order is fixed: robot Y of the left bar, robot Y of the right bar, then the tool yaw,
  // which is 0 without a tool.
  extra_settings_.assign({B1(1, 3), B2(1, 3), rz});
  SLOG(1) << "robot axis bar_pose_1: " << B1(1, 3);
  SLOG(1) << "robot axis bar_pose_2: " << B2(1, 3);
  cv::putText(result_image_, cv::format("Robot: %d [%.0f, %0.f, %.0f, %.1f]", 1, P(0, 3), P(1, 3), P(2, 3), rz),
              cv::Point(12, 102), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(192, 192, 192), 1, cv::LINE_8);
  SLOG(1) << "Camera: [" << t.x() << ", " << t.y() << ", " << t.z() << ", " << cyaw << "]";
  SLOG(1) << "Robot: [" << P(0, 3) << ", " << P(1, 3) << ", " << P(2, 3) << ", " << rz << "]";
  // cv::add needs two images of equal size and type, so a mask that does not match is left out.
  if (!remained_mask_.empty() && remained_mask_.size() == result_image_.size() &&
      remained_mask_.type() == result_image_.type()) {
    // Dividing by 12 keeps the overlay faint enough for the marks beneath it to stay readable.
    const cv::Mat faint = remained_mask_ / 12;
    cv::add(result_image_, faint, result_image_);
  }
  last_code_ = result_code_;
  SLOG(1) << "calcu count: " << 1;
}
