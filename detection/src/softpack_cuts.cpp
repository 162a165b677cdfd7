// Soft-pack segmenter: groove profiles, cuts along the bag pattern, fusion
// of pieces sharing a slot, and the pile-aware update of the first layer.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <limits>

#include <pcl/ModelCoefficients.h>
#include <pcl/common/centroid.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <opencv2/imgproc.hpp>

#include "ovapp3d/PipelineDetector.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/cloud_fitting.h"
#include "selvatrix/common_3d.h"
#include "selvatrix/segment.h"
#include "softpack_common.h"
#include "softpack_segment.h"
#include "xlog_stream.h"

namespace {

using Cloud = SoftPackSegment::Cloud;

using sorbanet::sharedIndices;

pcl::PointIndices clusterOf(std::vector<int> v) {
  pcl::PointIndices c;
  c.indices = std::move(v);
  return c;
}

// Splits the positions by x of their points: below `cut` first, the rest
// second, each in input order.
void splitX(const Cloud& cloud, const std::vector<int>& idx, float cut, std::vector<pcl::PointIndices>& out) {
  pcl::PointIndices lo, hi;
  // A NaN x fails the comparison and goes to the second half. An index outside the cloud makes
  // at() throw std::out_of_range.
  for (int i : idx) (cloud.points.at(static_cast<size_t>(i)).x < cut ? lo : hi).indices.push_back(i);
  // Both halves are pushed even when one is empty, so each call adds exactly two entries.
  out.push_back(std::move(lo));
  out.push_back(std::move(hi));
}

}  // namespace

// Builds a height profile and returns the lowest residual in its middle part. The indexed points
// are turned by `angle` degrees about z, averaged in bins along the new y, and each bin's mean z
// is compared with a line fitted through the profile. A negative result is a dip below that line.
// Angle 0 profiles along y and angle 90 along x, because that turn maps the old x onto the new y.
// FLT_MAX means no usable profile, and callers then leave the cluster uncut.
float SoftPackSegment::discreteCurve(const std::shared_ptr<pcl::PointIndices>& indices, float angle) {
  constexpr float kNone = FLT_MAX;
  if (!indices || indices->indices.empty() || !(sampleDistance > 0.f)) return kNone;
  auto copy = std::make_shared<Cloud>();
  copy->points.reserve(indices->indices.size());
  for (int i : indices->indices) copy->points.push_back(segCloud->points.at(static_cast<size_t>(i)));
  copy->width = static_cast<std::uint32_t>(copy->points.size());
  copy->height = 1;
  // A new cloud counts as dense by default. Without the source's flag, PCL's transform would skip
  // its check for non-finite points.
  copy->is_dense = segCloud->is_dense;
  const float axis[3] = {0.f, 0.f, 1.f}, shift[3] = {0.f, 0.f, 0.f};
  torVan::rotatePointCloud(*copy, *copy, axis, angle, shift, true, pcl::PointIndices());
  Eigen::Vector3f lo, hi;
  torVan::getMinMax3D(*copy, lo, hi);
  const double span = static_cast<double>(hi.y() - lo.y()) / static_cast<double>(sampleDistance);
  // No finite point, or more bins than points could ever fill.
  if (!(span >= 0.0) || span > 1e7) return kNone;
  // The extra bin takes the point at the far end: a span of 100 at sampleDistance 5 gives 21 bins,
  // and offset 100 falls in bin 20.
  const int bins = static_cast<int>((hi.y() - lo.y()) / sampleDistance) + 1;
  std::vector<double> sy(static_cast<size_t>(bins), 0.0), sz(static_cast<size_t>(bins), 0.0);
  std::vector<int> count(static_cast<size_t>(bins), 0);
  for (const auto& p : copy->points) {
    if (!std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    // The offset is cut to a whole number before the division, so at sampleDistance 2.5 an offset
    // of 7.9 counts as 7 and falls in bin 2 (7 / 2.5 = 2.8).
    const int b = static_cast<int>(static_cast<float>(static_cast<int>(p.y - lo.y())) / sampleDistance);
    if (b < 0 || b >= bins) continue;
    sy[static_cast<size_t>(b)] += p.y;
    sz[static_cast<size_t>(b)] += p.z;
    ++count[static_cast<size_t>(b)];
  }
  auto profile = std::make_shared<Cloud>();
  for (int b = 0; b < bins; ++b) {
    const int c = count[static_cast<size_t>(b)];
    // Empty bins are skipped, so n counts filled bins only and neighbours in the profile may lie
    // further apart than one sampleDistance.
    if (c == 0) continue;
    pcl::PointXYZRGB q;
    q.x = 0.f;
    q.y = static_cast<float>(sy[static_cast<size_t>(b)] / c);
    q.z = static_cast<float>(sz[static_cast<size_t>(b)] / c);
    q.r = q.g = q.b = 0;
    q.a = 255;
    profile->points.push_back(q);
  }
  profile->width = static_cast<std::uint32_t>(profile->points.size());
  profile->height = 1;
  const int n = static_cast<int>(profile->size());
  // Fewer than three bins have no middle (and a single bin no second
  // residual to compare).
  if (n < 3) return kNone;
  pcl::PointIndices inliers;
  pcl::ModelCoefficients line;
  torVan::extractLine(profile, 5000.f, 100, inliers, line, nullptr);
  // The line is a point (values 0 to 2) and a direction (3 to 5). A direction without a y part
  // would make the slope c5 / c4 below a division by zero.
  if (line.values.size() < 6 || line.values[4] == 0.f) return kNone;
  const float c1 = line.values[1], c2 = line.values[2], c4 = line.values[4], c5 = line.values[5];
  std::vector<float> r(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const auto& q = profile->points[static_cast<size_t>(k)];
    // Signed height above the line at this y. With c1 = 0, c2 = 100 and slope 0.1, a bin at y =
    // 50, z = 95 gives 95 - 105 = -10.
    r[static_cast<size_t>(k)] = q.z - (c2 + (q.y - c1) * c5 / c4);
  }
  const auto R = [&](int k) { return r[static_cast<size_t>(k)]; };
  // The sign of the first step tells whether the profile falls or rises from its end. `left` walks
  // on until a step goes the other way, which leaves the run at the edge out of the search; the
  // walk from the other end mirrors this.
  const float h = R(0) - R(1);
  int left = 0;
  while (left < n - 1 && !((R(left) - R(left + 1)) * h < 0.f)) ++left;
  const float v = R(n - 1) - R(n - 2);
  int right = n - 1;
  while (right >= 1 && !((R(right) - R(right - 1)) * v < 0.f)) --right;
  // The search also stays out of the outer sixths. For n = 20, left = 2 and right = 17, J is 3 and
  // bins 3 to 15 are searched. With fewer than six bins J is 0, so `last` is at most 0 while
  // `left` is at least 1, and the result is kNone.
  const int J = n / 6;
  const int first = std::max(J, left), last = std::min(5 * J, right);
  if (last < first) return kNone;
  float minz = R(first);
  for (int k = first + 1; k <= last; ++k) minz = std::min(minz, R(k));
  return minz;
}

// Halves a cluster at the middle of its x range, or appends it whole when the groove check is on
// and finds no groove deep enough there. The check is on only for a negative minz_cut_1.
void SoftPackSegment::cutX_h(const pcl::PointIndices& cluster, std::vector<pcl::PointIndices>& out) {
  Eigen::Vector3f lo, hi;
  torVan::indexBounds(*segCloud, cluster.indices, lo, hi);
  const float mx = 0.5f * (lo.x() + hi.x()), my = 0.5f * (lo.y() + hi.y());
  if (minz_cut_1 < 0.f) {
    // The box is centred on the cut line, 400 long in x and 300 in y. It is filtered from segCloud
    // without the cluster's index list.
    auto box = sharedIndices(torVan::condFilter(segCloud, Eigen::Vector3f(mx - 200.f, my - 150.f, lo.z()),
                                                Eigen::Vector3f(mx + 200.f, my + 150.f, hi.z()), false));
    const float minz = discreteCurve(box, 90.f);
    // With minz_cut_1 = -10, a minz of -4 keeps the cluster whole and -15 lets the cut go ahead.
    // FLT_MAX from discreteCurve also keeps it whole.
    if (minz_cut_1 < minz) {
      std::cout << "cutX_h --> minz = " << minz << " > " << minz_cut_1 << std::endl;
      out.push_back(cluster);
      return;
    }
  }
  splitX(*segCloud, cluster.indices, mx, out);
}

// Cuts a piece lying in the three-slot row into up to three parts along x. The scores decide how
// many bags are expected, and the groove check then confirms each cut line. Except when clustering
// finds nothing, the parts are built from the filtered list F, so points that clustering or the
// radius filter removed are not in `out`.
void SoftPackSegment::cutX_v(const pcl::PointIndices& cluster, std::vector<pcl::PointIndices>& out,
                             const std::vector<float>& scores, int row) {
  std::vector<pcl::PointIndices> parts;
  if (!cluster.indices.empty())
    torVan::parallel_euclideanCluster(segCloud, parts, cutTolerance, minSize, 0, cluster.indices);
  // With no part of sufficient size the cluster is passed on unfiltered instead of being lost.
  if (parts.empty()) {
    out.push_back(cluster);
    return;
  }
  std::vector<int> F;
  torVan::parallel_radiusFilter(segCloud, sampleDistance + 10.f, 5, F, torVan::extractIndices(parts));
  Eigen::Vector3f lo, hi;
  torVan::indexBounds(*segCloud, F, lo, hi);
  const float ym = 0.5f * (lo.y() + hi.y()), H = hi.y() - lo.y();
  // The limits start swapped, so the first point in the band sets both. Only the middle half of
  // the height counts, which keeps corners and stray ends from shifting the cut lines.
  float xr = lo.x(), xl = hi.x();
  for (int i : F) {
    const auto& p = segCloud->points.at(static_cast<size_t>(i));
    if (p.y < ym - H / 4.f || p.y > ym + H / 4.f) continue;
    xr = std::max(xr, p.x);
    xl = std::min(xl, p.x);
  }
  // The three-slot row holds slots 2 to 4 when `row` is 1 and slots 0 to 2 otherwise. A missing
  // score reads as 0.
  const size_t o = row == 1 ? 2 : 0;
  const auto score = [&](size_t k) { return k < scores.size() ? scores[k] : 0.f; };
  const float T = iou_T_1;
  const bool sL = score(o) > T, sM = score(o + 1) > T, sR = score(o + 2) > T;
  // Groove depth across a cut line; -FLT_MAX (always cut) with the check off.
  const auto minzAt = [&](float d) {
    if (minz_cut_1 >= 0.f) return -FLT_MAX;
    auto box = sharedIndices(torVan::condFilter(segCloud, Eigen::Vector3f(d - 200.f, ym - 150.f, lo.z()),
                                                Eigen::Vector3f(d + 200.f, ym + 150.f, hi.z()), false));
    return discreteCurve(box, 90.f);
  };
  if (sL && sM && sR) {
    // Cuts at one and two thirds of the width: xl = 0 and xr = 900 give c1 = 300 and c2 = 600.
    // Both grooves are measured before either cut is made.
    const float w = (xr - xl) / 3.f, c1 = xl + w, c2 = xr - w;
    const float minz1 = minzAt(c1), minz2 = minzAt(c2);
    std::vector<int> rest;
    if (minz1 <= minz_cut_1) {
      pcl::PointIndices first;
      for (int i : F) (segCloud->points.at(static_cast<size_t>(i)).x < c1 ? first.indices : rest).push_back(i);
      out.push_back(std::move(first));
    } else {
      std::cout << "cutX_v_12 --> minz_1 = " << minz1 << " > " << minz_cut_1 << std::endl;
      // A refused first cut hands everything to the second, so left and middle stay together and
      // only the right part may still come off.
      rest = F;
    }
    if (minz2 <= minz_cut_1) {
      splitX(*segCloud, rest, c2, out);
    } else {
      std::cout << "cutX_v_23 --> minz_2 = " << minz2 << " > " << minz_cut_1 << std::endl;
      out.push_back(clusterOf(std::move(rest)));
    }
    return;
  }
  // Two neighbouring slots give one cut in the middle. A single slot, or left and right without
  // the middle, falls through and is kept whole.
  if ((sL && sM && !sR) || (!sL && sM && sR)) {
    const float d = 0.5f * (xl + xr);
    const float minz = minzAt(d);
    if (minz <= minz_cut_1) {
      splitX(*segCloud, F, d, out);
    } else {
      std::cout << "cutX_v --> minz = " << minz << " > " << minz_cut_1 << std::endl;
      out.push_back(clusterOf(std::move(F)));
    }
    return;
  }
  out.push_back(clusterOf(std::move(F)));
}

// Joins clusters that lie mostly in the same slot of the bag pattern. Each cluster is drawn as a
// filled print in an image of the pile, the slot labels are added to it, and the share of its
// pixels carrying each label is compared with iou_T_1. The cluster at `band` takes no part; -1
// means there is none. Clusters without a contour are removed, and joined ones move to the end of
// the list.
void SoftPackSegment::fusion(std::vector<pcl::PointIndices>& clusters, int state, int band) {
  if (state != 0 && state != 1) return;
  const float m = static_cast<float>(maskMargin);
  // One pixel per cloud unit plus a margin on both sides: y from 10.4 to 1200.2 with margin 4
  // gives 1201 - 10 + 8 = 1199 rows.
  const int rows = static_cast<int>(std::ceil(pileMax.y) - std::floor(pileMin.y) + 2.f * m);
  const int cols = static_cast<int>(std::ceil(pileMax.x) - std::floor(pileMin.x) + 2.f * m);
  if (rows <= 0 || cols <= 0 || rows > 65536 || cols > 65536) return;
  cv::Mat pattern;
  std::vector<cv::Rect> rects;
  getMaskRect(pattern, rects, rows, cols, maskMargin, shortSideRatio, pilePrior, state);
  std::vector<cv::Mat> prints;
  std::vector<int> areas;
  // `i` advances only when a print is stored, so prints, areas and clusters keep matching indices
  // after an erase.
  for (size_t i = 0; i < clusters.size();) {
    cv::Mat print = cv::Mat::zeros(rows, cols, CV_8UC1);
    int area = 0;
    if (static_cast<int>(i) != band) {
      torVan::ProjectToPlane projector(1.0f / sampleDistance, maskMargin, 0.0f);
      projector.close_size = 3;
      projector.close_iterations = 1;
      cv::Mat projected;
      projector.project(segCloud, projected, std::make_shared<pcl::PointIndices>(clusters[i]));
      std::vector<std::vector<cv::Point>> contours;
      if (!projected.empty()) cv::findContours(projected, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
      if (contours.empty()) {
        clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(i));
        // The band stays the same cluster when one before it goes.
        if (band > static_cast<int>(i)) --band;
        continue;
      }
      const auto largest = std::max_element(
          contours.begin(), contours.end(),
          [](const std::vector<cv::Point>& a, const std::vector<cv::Point>& b) { return a.size() < b.size(); });
      std::vector<cv::Point> moved;
      moved.reserve(largest->size());
      // Converts projection pixels, one per sampleDistance, to cloud coordinates and then to pile
      // pixels. With origin 120, p.x = 14, margin 4, sampleDistance 5 and pileMin.x = 100 the
      // result is 120 + 50 - 100 + 4 = 74.
      for (const auto& p : *largest)
        moved.emplace_back(
            static_cast<int>(projector.origin_x + (static_cast<float>(p.x) - m) * sampleDistance - pileMin.x + m),
            static_cast<int>(projector.origin_y + (static_cast<float>(p.y) - m) * sampleDistance - pileMin.y + m));
      cv::drawContours(print, std::vector<std::vector<cv::Point>>{moved}, 0, cv::Scalar(maskValue), cv::FILLED,
                       cv::LINE_8);
      // The area has to be taken before the pattern is added, because afterwards pixels outside
      // the print are non-zero too.
      area = cv::countNonZero(print);
      // cv::add saturates at 255, so maskValue plus the highest slot label must stay below that
      // for the labels to remain distinct.
      cv::add(print, pattern, print);
    }
    prints.push_back(print);
    areas.push_back(area);
    ++i;
  }
  std::vector<size_t> drop;
  std::vector<pcl::PointIndices> merged;
  const cv::Rect whole(0, 0, cols, rows);
  for (size_t k = 0; k < rects.size(); ++k) {
    // A print pixel over slot k holds maskValue plus the label 30 + 10 * k, so slot 2 is looked up
    // as maskValue + 50.
    const int want = static_cast<int>(maskValue) + 30 + 10 * static_cast<int>(k);
    // Only pixels inside slot k can carry its label.
    const cv::Rect slot = rects[k] & whole;
    std::vector<size_t> hit;
    for (size_t i = 0; i < clusters.size(); ++i) {
      // The band has area 0 and is passed over here, which also avoids dividing by zero.
      if (areas[i] <= 0 || slot.area() <= 0) continue;
      const int c = cv::countNonZero(prints[i](slot) == want);
      if (static_cast<double>(c) / static_cast<double>(areas[i]) > static_cast<double>(iou_T_1)) hit.push_back(i);
    }
    if (hit.size() < 2) continue;
    pcl::PointIndices joined;
    for (size_t i : hit) {
      joined.indices.insert(joined.indices.end(), clusters[i].indices.begin(), clusters[i].indices.end());
      drop.push_back(i);
    }
    merged.push_back(std::move(joined));
  }
  // A cluster can hit two slots when the threshold is low, so duplicates go first. Erasing from
  // the highest index down keeps the remaining indices valid.
  std::sort(drop.begin(), drop.end());
  drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
  for (auto it = drop.rbegin(); it != drop.rend(); ++it)
    clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(*it));
  for (auto& c : merged) clusters.push_back(std::move(c));
}

// Recuts the first-layer clusters by the bag pattern and rebuilds `clusters`. Each record is kept
// whole, cut within one row, or cut between the rows and then within each. The pieces go through
// fusion and, unless a row cut was refused, through modify_V. In state 0 slots 0 to 2 form the
// first row and 3 and 4 the second; in state 1 slots 0 and 1 come first and 2 to 4 second.
void SoftPackSegment::updateClusters_rg(std::vector<pcl::PointIndices>& clusters, int state) {
  if (state != 0 && state != 1) return;
  const size_t records = std::min({layerMasks.size(), layerAreas.size(), topLayerIds.size()});
  if (records != layerMasks.size() || records != layerAreas.size() || records != topLayerIds.size())
    SLOG(3) << "updateClusters_rg: first-layer records differ in length (masks " << layerMasks.size() << ", areas "
            << layerAreas.size() << ", ids " << topLayerIds.size() << ")";
  const float width = pileMax.x - pileMin.x, T = iou_T_1;
  std::vector<pcl::PointIndices> out;
  int band_pos = -1;
  bool modify = true;
  for (size_t j = 0; j < records; ++j) {
    pcl::PointIndices K = clusters.at(static_cast<size_t>(topLayerIds[j]));
    const auto zOf = [&](int i) { return segCloud->points.at(static_cast<size_t>(i)).z; };
    std::stable_sort(K.indices.begin(), K.indices.end(), [&](int a, int b) { return zOf(a) < zOf(b); });
    // The height range leaves out the lowest one percent, so a few low strays do not count: with n
    // = 500 it starts at the sixth point. An empty cluster keeps a range of 0.
    const size_t n = K.indices.size(), k0 = static_cast<size_t>(static_cast<double>(n) * 0.01);
    float zr = 0.f;
    if (k0 < n) zr = zOf(K.indices[n - 1]) - zOf(K.indices[k0]);

    const cv::Mat& mask = layerMasks[j];
    cv::Mat pattern;
    std::vector<cv::Rect> rects;
    getMaskRect(pattern, rects, mask.rows, mask.cols, 4, shortSideRatio, pilePrior, state);
    std::vector<float> q;
    const float mean = getIous(mask, rects, pattern, q, layerAreas[j], true);
    // Guarantees that q[0] to q[4] can be read below.
    q.resize(5, 0.f);
    if (deep_T < zr && (records > 1 || (!otherLayerIds.empty() && mean < 0.9f))) {
      out.push_back(std::move(K));
      continue;
    }
    const int hb = static_cast<int>(static_cast<float>(mask.rows - 8) * shortSideRatio);
    bool A, B;
    if (state == 0) {
      A = q[0] > T || q[1] > T || q[2] > T;
      B = q[3] > T || q[4] > T;
    } else {
      A = q[0] > T || q[1] > T;
      B = q[2] > T || q[3] > T || q[4] > T;
    }
    // Only one row is occupied, or none. If it is the two-slot row with both slots filled, it is
    // halved; everything else goes to cutX_v, which keeps the piece whole when no three-slot score
    // passes.
    if (!(A && B)) {
      if (state == 0 && !A && q[3] > T && q[4] > T)
        cutX_h(K, out);
      else if (state == 1 && A && q[0] > T && q[1] > T)
        cutX_h(K, out);
      else
        cutX_v(K, out, q, state);
      continue;
    }
    // Cut between the rows.
    const int boundary = state == 0 ? mask.rows - hb - 4 : hb + 4;
    const int row = getCutY(pattern, rects, q, iou_T_0, static_cast<int>(maskValue), boundary, 100, state);
    // Takes off the mask margin of 4 and returns to cloud coordinates: row 604 with pileMin.y =
    // -300 gives Y = 300.
    const float Y = static_cast<float>(row - 4) + pileMin.y;
    if (minz_cut_1 < 0.f) {
      bool whole = false;
      for (int i = 0; i < 3 && !whole; ++i) {
        bool check;
        if (state == 0)
          check = i == 0 ? q[0] > T && q[3] > T : i == 1 ? q[1] > T && (q[3] > T || q[4] > T) : q[2] > T && q[4] > T;
        else
          check = i == 0 ? q[0] > T && q[2] > T : i == 1 ? (q[0] > T || q[1] > T) && q[3] > T : q[1] > T && q[4] > T;
        if (!check) continue;
        // Column centres at 1/6, 3/6 and 5/6 of the pile width, so a width of 1200 gives offsets
        // 200, 600 and 1000. A column is tested only when slots on both sides of the cut are
        // occupied.
        const float xc = pileMin.x + static_cast<float>(2 * i + 1) * width / 6.f;
        auto pts = sharedIndices(torVan::condFilter(segCloud, Eigen::Vector3f(xc - 150.f, Y - 250.f, pileMin.z),
                                                    Eigen::Vector3f(xc + 150.f, Y + 250.f, pileMax.z), false));
        if (i == 1)
          pts = sharedIndices(torVan::condFilter(segCloud, Eigen::Vector3f(xc - 50.f, Y - 250.f, pileMin.z),
                                                 Eigen::Vector3f(xc + 50.f, Y + 250.f, pileMax.z), true, pts));
        // Angle 0 runs the profile along y, across the row cut. One column without a deep enough
        // groove keeps the whole cluster.
        const float minz = discreteCurve(pts, 0.f);
        if (minz_cut_1 < minz) {
          std::cout << "pileState = " << state << " : cutY -->" << i << "  minz = " << minz << " > " << minz_cut_1
                    << std::endl;
          whole = true;
        }
      }
      if (whole) {
        out.push_back(std::move(K));
        // This holds for the whole call: one refused row cut makes every record skip modify_V.
        modify = false;
        continue;
      }
    }
    // P2 is the two-slot side, P1 the three-slot side, and `band` the strip of 50 next to the cut
    // on the P1 side. With Y = 300 in state 0, y = 240 goes to P1, 270 to the band and 300 to P2.
    pcl::PointIndices P1, band, P2;
    for (int i : K.indices) {
      const float y = segCloud->points.at(static_cast<size_t>(i)).y;
      if (state == 0)
        (y < Y - 50.f ? P1 : y < Y ? band : P2).indices.push_back(i);
      else
        (y <= Y ? P2 : y <= Y + 50.f ? band : P1).indices.push_back(i);
    }
    if (!band.indices.empty()) {
      band_pos = static_cast<int>(out.size());
      out.push_back(std::move(band));
    }
    const bool two = state == 0 ? q[3] > T && q[4] > T : q[0] > T && q[1] > T;
    if (two)
      cutX_h(P2, out);
    else
      out.push_back(std::move(P2));
    cutX_v(P1, out, q, state);
  }
  // These must be copied before `clusters` is overwritten, since otherLayerIds index the old list.
  // They bypass both fusion and modify_V.
  std::vector<pcl::PointIndices> aside;
  for (int id : otherLayerIds) aside.push_back(clusters.at(static_cast<size_t>(id)));
  fusion(out, state, band_pos);
  if (modify)
    modify_V(out, clusters, length_1 + 30.f, state);
  else
    clusters = out;
  for (auto& c : aside) clusters.push_back(std::move(c));
  // The difference is taken last, when `clusters` holds the reworked pieces and the ones set
  // aside. Whatever it lists becomes one more cluster.
  std::vector<int> left = out - clusters;
  if (!left.empty()) clusters.push_back(clusterOf(std::move(left)));
}

// Limits pieces to `depth` in y and hands the points cut off to nearby shallow pieces. `in` and
// `out` must be different lists, because `out` is cleared first. Seeds are appended last, so the
// input order is not kept.
void SoftPackSegment::modify_V(const std::vector<pcl::PointIndices>& in, std::vector<pcl::PointIndices>& out,
                               float depth, int state) {
  out.clear();
  std::vector<pcl::PointIndices> seeds;
  std::vector<int> leftover;
  const bool dense = segCloud->is_dense;
  for (const auto& c : in) {
    Eigen::Vector3f lo, hi;
    torVan::indexBounds(*segCloud, c.indices, lo, hi);
    if (diff_z_T < hi.z() - lo.z() && hi.x() - lo.x() > 1.5f * length_2) {
      out.push_back(c);
      continue;
    }
    // The two ends overlap when the piece is shorter than twice `depth`: for y from 0 to 700 and
    // depth 430, front reaches up to 430 and back starts at 270.
    pcl::PointIndices front, back;
    double zf = 0.0, zb = 0.0;
    int nf = 0, nb = 0;
    for (int i : c.indices) {
      const auto& p = segCloud->points.at(static_cast<size_t>(i));
      const bool finite = dense || (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
      if (p.y <= lo.y() + depth) {
        front.indices.push_back(i);
        if (finite) zf += p.z, ++nf;
      }
      if (p.y >= hi.y() - depth) {
        back.indices.push_back(i);
        if (finite) zb += p.z, ++nb;
      }
    }
    const float zF = nf ? static_cast<float>(zf / nf) : 0.f, zB = nb ? static_cast<float>(zb / nb) : 0.f;
    const long long size = static_cast<long long>(c.indices.size());
    if (hi.y() - lo.y() > depth) {
      if (size <= minSize) {
        out.push_back(c);
      } else if (std::abs(zF - zB) < 40.f) {
        // Ends of similar height: the front stays in state 0, the back in state 1, and exactly the
        // remaining points become leftovers.
        out.push_back(state == 0 ? front : back);
        for (int i : c.indices) {
          const float y = segCloud->points.at(static_cast<size_t>(i)).y;
          if (state == 0 ? !(y <= lo.y() + depth) : !(y >= hi.y() - depth)) leftover.push_back(i);
        }
      } else {
        std::cout << "deep_dif = " << std::abs(zF - zB) << " >= 40" << std::endl;
        // With a clear height step only the end with the larger mean z is kept. The other points
        // do not enter `leftover`, so no seed receives them.
        out.push_back(zF > zB ? front : back);
      }
    } else if ((hi.y() - lo.y()) / (hi.x() - lo.x()) < 0.8f && size > minSize) {
      seeds.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  if (!seeds.empty()) {
    auto centres = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
    // Centres are pushed in seed order, so a neighbour index from the tree is also the index into
    // `seeds`. They stay fixed while leftovers are added, so the order of the leftovers does not
    // affect which seed they join.
    for (const auto& s : seeds) {
      Eigen::Vector4f c = Eigen::Vector4f::Zero();
      pcl::compute3DCentroid(*segCloud, s.indices, c);
      centres->push_back(pcl::PointXYZ(c.x(), c.y(), c.z()));
    }
    pcl::KdTreeFLANN<pcl::PointXYZ> tree(true);
    tree.setInputCloud(centres);
    std::vector<int> nn(1);
    std::vector<float> d(1);
    for (int i : leftover) {
      const auto& p = segCloud->points.at(static_cast<size_t>(i));
      if (tree.nearestKSearch(pcl::PointXYZ(p.x, p.y, p.z), 1, nn, d) > 0)
        seeds[static_cast<size_t>(nn[0])].indices.push_back(i);
    }
  }
  for (auto& s : seeds) out.push_back(std::move(s));
}
