// Pallets showing three legs in a row: triples of candidates, leg refinement,
// width, incline and crossbeam checks, load count, crossbeam height and roll.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "p3d/LegSearchUtil.h"
#include "selvatrix/plane.h"

namespace algPlatform_QH {

namespace {
using p3d::kRadToDeg;

// Turns leg candidates into a three-leg pose in stages: index triples are picked by spacing and
// straightness, each triple is refined and checked for width, incline and crossbeam, and the
// survivors are ranked. The slice height h and the pose being filled pass from step to step, so a
// rejected triple still carries the lateral position set before its checks. When no triple
// survives, the rejection with the smallest lateral offset supplies the return code. When one
// does, the front pose goes to currentPose and its cargo count sets onloadFlag.
struct Rejection {
  int32_t lateral;
  int32_t code;
};

// Candidate order of the chosen poses: a key of distance and yaw, and within
// 100 of each other the shorter, straighter leg row first. Not transitive.
bool poseBefore(const PalletPose& a, const PalletPose& b) {
  const auto key = [](const PalletPose& p) { return std::fabs(p.x) + std::fabs(p.z) + 10.0f * std::fabs(p.yaw); };
  const float sa = key(a), sb = key(b);
  // Keys of 1000, 1080 and 1160 show the missing transitivity: the neighbours are compared by leg
  // row, but the first and third by key.
  if (std::fabs(sa - sb) > 100.0f) return sa < sb;
  const auto measure = [](const PalletPose& p) {
    const Eigen::Vector3f l0(p.leg_centers[0].x, p.leg_centers[0].y, p.leg_centers[0].z);
    const Eigen::Vector3f l1(p.leg_centers[1].x, p.leg_centers[1].y, p.leg_centers[1].z);
    const Eigen::Vector3f l2(p.leg_centers[2].x, p.leg_centers[2].y, p.leg_centers[2].z);
    const float span = (l2 - l0).norm();
    // Rounding can push the dot product of two unit vectors just past 1, where acos would return
    // NaN.
    const float dot = std::min(std::max((l1 - l0).normalized().dot((l2 - l1).normalized()), -1.0f), 1.0f);
    // One degree of bend costs as much as 30 of span, so a row of 1000 bent by 2 degrees (1060)
    // loses to a straight one of 1030.
    return span + 30.0f * (std::acos(dot) * kRadToDeg);
  };
  return measure(a) < measure(b);
}

// Stable insertion sort: it needs no strict weak ordering and never leaves the range.
template <typename T, typename Less>
void insertionSort(std::vector<T>& v, Less less) {
  for (size_t i = 1; i < v.size(); ++i) {
    T item = v[i];
    size_t j = i;
    while (j > 0 && less(item, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = item;
  }
}

// Triples of candidates in a row, the first fitting partner pair per first
// leg: both holes within the hole range, similar, and the row nearly straight.
std::vector<std::array<size_t, 3>> legTriples(const QuorlHarbent& qh, const std::vector<LegCandidate>& cand) {
  const size_t n = cand.size();
  std::vector<std::array<size_t, 3>> triples;
  for (size_t i = 0; i + 2 < n; ++i) {
    bool found = false;
    for (size_t j = i + 1; j + 1 < n && !found; ++j)
      for (size_t k = j + 1; k < n && !found; ++k) {
        // The gaps are signed and cut to whole units, so 400.9 counts as 400; a partner on the
        // wrong side gives a negative gap, which fails for any minHole of zero or more.
        const int32_t d1 = static_cast<int32_t>(std::trunc(cand[j].center_x() - cand[i].center_x()));
        const int32_t d2 = static_cast<int32_t>(std::trunc(cand[k].center_x() - cand[j].center_x()));
        if (!(qh.minHole < d1 && d1 < qh.maxHole && qh.minHole < d2 && d2 < qh.maxHole)) continue;
        const Eigen::Vector3f ci = p3d::legPosition(cand[i]), cj = p3d::legPosition(cand[j]),
                              ck = p3d::legPosition(cand[k]);
        const float a = (cj - ci).norm(), b = (ck - cj).norm();
        if (!(a >= 100.0f && b >= 100.0f)) continue;
        const float s = ((cj - ci) / a).dot((ck - cj) / b);
        if (!(p3d::bendAngle(s) < qh.angleLimit)) continue;
        if (!(std::abs(d2 - d1) < qh.maxHoleDiff)) continue;
        triples.push_back({i, j, k});
        found = true;
      }
  }
  return triples;
}

// Crossbeam coverage of both gaps (percent of columns) and the load above
// it, in the projection image.
void crossbeamCoverage(const QuorlHarbent& qh, const std::array<cv::Point, 3>& proj, const torVan::Line3D& legLine,
                       float h, PalletPose& pose, int coverage[2]) {
  const int R0 = proj[0].y - 8, b = qh.barSearchY;
  const float barDist = static_cast<float>(qh.barCheckDist);
  const float minDepth = static_cast<float>(qh.minZ);
  const auto at = [&](int r, int c) -> const cv::Vec3f& { return qh.projectionColor.at<cv::Vec3f>(r, c); };
  // Replacing the pixel's own y by h takes its height out of the distance, so a beam above the
  // slice can still lie near the leg line.
  const auto lineDist = [&](const cv::Vec3f& p) { return legLine.distance(Eigen::Vector3f(p[0], h, p[2])); };
  pose.cargo_points = 0;
  for (int g = 0; g < 2; ++g) {
    const int first = proj[g].x + 1, last = proj[g + 1].x - 1;
    const int columns = (last - first) / 2 + 1;
    int hits = 0;
    for (int c = first; c <= last; c += 2) {
      for (int r = R0; r >= R0 - b; --r) {
        // Column 0 is left out because the pixel to the left is read as well.
        if (!(c > 0 && c < 512 && r >= 0 && r < 160)) continue;
        const cv::Vec3f& p = at(r, c);
        const cv::Vec3f& pl = at(r, c - 1);
        if (!(p[2] >= minDepth || pl[2] >= minDepth)) continue;
        if (lineDist(p) < barDist || lineDist(pl) < barDist) {
          ++hits;
          break;
        }
      }
      // Load is counted from the top row of the beam band upwards, every second row and column,
      // within 800 of the leg line.
      for (int r = R0 - b; r >= 0; r -= 2) {
        if (!(c >= 0 && c < 512 && r < 160)) continue;
        const cv::Vec3f& p = at(r, c);
        if (p[2] >= minDepth && lineDist(p) < 800.0f) ++pose.cargo_points;
      }
    }
    // Columns 101 to 199 give 98 / 2 + 1 = 50 samples, so 40 hits are 80 percent. Columns outside
    // the image still count as samples, and an empty gap gives 0 without dividing.
    coverage[g] = first <= last && columns >= 1 ? hits * 100 / columns : 0;
  }
}

// The points either side of the middle leg on the pallet's front plane, in
// the band above (method 0) or below the slice.
void crossbeamSides(QuorlHarbent& qh, const PalletPose& pose, float h, std::vector<Eigen::Vector3f>& left,
                    std::vector<Eigen::Vector3f>& right) {
  const Eigen::Vector3f c0(pose.leg_centers[0].x, pose.leg_centers[0].y, pose.leg_centers[0].z);
  const Eigen::Vector3f c1(pose.leg_centers[1].x, pose.leg_centers[1].y, pose.leg_centers[1].z);
  const Eigen::Vector3f c2(pose.leg_centers[2].x, pose.leg_centers[2].y, pose.leg_centers[2].z);
  const Eigen::Vector3f e = (c2 - c0).normalized();
  torVan::Plane front;
  front.coefficients = Eigen::Vector4f(-e.z(), 0.0f, e.x(), 0.0f);
  front.coefficients[3] = -(front.coefficients[0] * c1.x() + front.coefficients[2] * c1.z());
  // Legs 500 apart give 380. Points within 180 of the middle leg are dropped below, which keeps
  // the leg itself out of the beam samples.
  const float radius = (c1.x() - c0.x()) - 120.0f;
  if (!(radius > 0.0f)) return;  // no search at all when the legs stand too close
  for (int i : p3d::radiusIndices(qh, c1, radius)) {
    const auto& p = (*qh.p3dFilteredCloud)[static_cast<size_t>(i)];
    const Eigen::Vector3f q(p.x, p.y, p.z);
    if (std::fabs(p.x - c1.x()) < 180.0f) continue;
    const float s = front.signedDistance(q);
    const bool keep = qh.heightMethod == 0 ? (std::fabs(s) <= 30.0f && p.y <= h - 20.0f)
                                           : (std::fabs(s) <= 60.0f && p.y >= h + 20.0f);
    if (!keep) continue;
    (p.x < pose.x ? left : right).push_back(q);
  }
}

// Crossbeam height and roll from the points either side of the middle leg;
// measured edges when both sides have one, else the slice fallback.
void crossbeamHeightAndRoll(QuorlHarbent& qh, PalletPose& pose, float h) {
  std::vector<Eigen::Vector3f> left, right;
  crossbeamSides(qh, pose, h, left, right);
  // With too few points on either side pose.y keeps the slice fallback the caller stored
  // beforehand.
  if (!(left.size() >= 10 && right.size() >= 10)) {
    pose.roll = 0.0f;
    return;
  }
  const auto mean = [](const std::vector<Eigen::Vector3f>& v) {
    Eigen::Vector3f m = Eigen::Vector3f::Zero();
    for (const auto& p : v) m += p;
    return Eigen::Vector3f(m / static_cast<float>(v.size()));
  };
  const auto edge = [&](const std::vector<Eigen::Vector3f>& v, const Eigen::Vector3f& m, float& y) {
    bool edged = false;
    for (const auto& p : v) {
      if (!(std::fabs(p.x() - m.x()) < 25.5f)) continue;
      // Keeps the largest y for method 0 and the smallest otherwise, taken only from a strip of
      // 25.5 to each side of the mean x.
      if (!edged || (qh.heightMethod == 0 ? p.y() > y : p.y() < y)) y = p.y();
      edged = true;
    }
    if (!edged) y = m.y();
    return edged;
  };
  const Eigen::Vector3f mL = mean(left), mR = mean(right);
  float yL = 0.0f, yR = 0.0f;
  const bool eL = edge(left, mL, yL), eR = edge(right, mR, yR);
  // Written even when the edge check below fails, since a side with an empty strip still supplies
  // its mean y.
  pose.y = (yL + yR) / 2.0f;
  const bool finite = std::isfinite(mL.x()) && std::isfinite(yL) && std::isfinite(mL.z()) && std::isfinite(mR.x()) &&
                      std::isfinite(yR) && std::isfinite(mR.z());
  if (eL && eR && finite && mL.x() < mR.x() && mL.z() > 0.0f && mR.z() > 0.0f) {
    pose.crossbeam.height_valid = true;
    pose.crossbeam.height_source = "measured_edges";
    pose.crossbeam.height_reference = qh.heightMethod == 0 ? "lower_edge" : "upper_edge";
    pose.crossbeam.reference_points[0] = {mL.x(), yL, mL.z()};
    pose.crossbeam.reference_points[1] = {mR.x(), yR, mR.z()};
  } else {
    pose.crossbeam.height_valid = false;
    pose.crossbeam.height_source = "measured_points";
  }
  // Edges at 700 and 710 with 400 between them give atan2(10, 400), about 1.4 degrees.
  pose.roll = std::atan2(yR - yL, mR.x() - mL.x()) * kRadToDeg;
  qh.logger->warn("托盘自身翻滚角={}", pose.roll);
}

// One triple as a pose: its legs refined, then the width, incline and
// crossbeam checks; 0, or the rejection code.
int32_t triplePose(QuorlHarbent& qh, const std::vector<LegCandidate>& cand, const std::array<size_t, 3>& triple,
                   size_t t, PalletPose& pose) {
  const float h = static_cast<float>(qh.p3dScanHeight - qh.cuttingHeight);
  // Copies, because refineLeg works on the legs while cand is shared by later triples.
  std::array<LegCandidate, 3> leg = {cand[triple[0]], cand[triple[1]], cand[triple[2]]};
  torVan::Line3D legLine;
  legLine.point = p3d::legPosition(leg[1]);
  legLine.direction = (p3d::legPosition(leg[2]) - p3d::legPosition(leg[0])).normalized();

  pose.leg_count = 3;
  std::array<cv::Point, 3> proj;
  for (int k = 0; k < 3; ++k) {
    const float before = leg[k].center_x();
    p3d::refineLeg(qh, leg[k], h, 40.0f);
    pose.leg_centers[k] = {leg[k].center_x(), leg[k].slice_y(), leg[k].mean_z()};
    const float half = leg[k].width() / 2.0f;
    // The gaps run from the inner edges of the outer legs to the middle leg's centre: a first leg
    // at -500 with width 100 projects from -450. The centre is the one before refinement, the
    // width the refined one.
    const float X = k == 0 ? before + half : k == 2 ? before - half : before;
    proj[k] = cv::Point(p3d::projectionColumn(X), p3d::projectionRow(qh.p3dScanHeight, leg[k].slice_y()));
  }
  // Set before the checks because searchTriLegs reads pose.x of rejected triples too.
  pose.x = leg[1].center_x();
  pose.z = leg[1].mean_z();
  for (int k = 0; k < 3; ++k) pose.leg_widths[k] = leg[k].width();

  const float diff = std::fabs(leg[0].width() - leg[2].width());
  float ratio = leg[0].width() / leg[2].width();
  // Folds the ratio so that order does not matter: 30 against 100 is 0.3 and becomes 3.33.
  if (ratio < 1.0f) ratio = 1.0f / ratio;
  if (diff > static_cast<float>(qh.maxLegwidthDiff) || ratio > 4.05f) {
    qh.logger->warn("三腿候选{}腿宽差异过大：difference={}，ratio={}", t, diff, ratio);
    return PALLET_LEG_WIDTH_MISMATCH;
  }
  const float theta =
      std::atan((leg[2].mean_z() - leg[0].mean_z()) / (leg[2].center_x() - leg[0].center_x())) * kRadToDeg;
  if (std::fabs(theta) > static_cast<float>(qh.maxIncline) + 0.5f) {
    qh.logger->warn("三腿候选{}倾斜过大：{}", t, theta);
    return PALLET_EXCESSIVE_INCLINE;
  }
  int coverage[2] = {0, 0};
  crossbeamCoverage(qh, proj, legLine, h, pose, coverage);
  // The weaker gap decides: 90 and 40 percent fail a barPercent of 50.
  if (std::min(coverage[0], coverage[1]) < qh.barPercent) {
    qh.logger->warn("三腿候选{}未检测到完整横梁：{}%, {}%", t, coverage[0], coverage[1]);
    return PALLET_NO_BARS;
  }
  pose.yaw = theta;
  // These fallback values must precede crossbeamHeightAndRoll, which replaces them only when it
  // finds enough points.
  pose.y = h - 65.0f;
  pose.crossbeam.beam_valid = true;
  pose.crossbeam.height_source = "slice_fallback";
  crossbeamHeightAndRoll(qh, pose, h);
  return 0;
}

}  // namespace

int QuorlHarbent::searchTriLegs(const std::vector<LegCandidate>& cand, std::shared_ptr<algPlatform::CloudXYZRGB>&) {
  if (cand.size() < 3) return PALLET_FEW_LEGS;
  const std::vector<std::array<size_t, 3>> triples = legTriples(*this, cand);
  if (triples.empty()) return PALLET_FEW_LEG_CANDIDATES;

  std::vector<PalletPose> poses;
  std::vector<Rejection> rejections;
  for (size_t t = 0; t < triples.size(); ++t) {
    PalletPose pose;
    const int32_t code = triplePose(*this, cand, triples[t], t, pose);
    if (code != 0) {
      rejections.push_back({static_cast<int32_t>(std::trunc(pose.x)), code});
      continue;
    }
    poses.push_back(pose);
  }

  if (poses.empty()) {
    std::stable_sort(rejections.begin(), rejections.end(),
                     [](const Rejection& a, const Rejection& b) { return std::abs(a.lateral) < std::abs(b.lateral); });
    // Not empty here: triples is not empty, and each triple ends up in either poses or rejections.
    return rejections.front().code;
  }
  // A standard sort requires a strict weak ordering, which poseBefore does not give.
  insertionSort(poses, poseBefore);
  currentPose = poses.front();
  onloadFlag = currentPose.cargo_points > 99;
  return 0;
}

}  // namespace algPlatform_QH
