// The instance fit: remove the instance's roll about the optical axis, gate
// its size, and try slice heights from the middle outwards until one slice
// shows a pallet; when none does, report the most telling failure.
#include "pallet_hybrid/InstanceFit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include <opencv2/core.hpp>

namespace algPlatform_QH::pallet_hybrid {

namespace {

// Fits a pallet to one segmented instance by rotating it level, checking its size and analysing
// slices at several heights until one succeeds. The roll comes from a line fitted to the low-y
// edge of the cloud; the same rotation goes to the point quantiles and to the XYZ image, so slice
// heights and pixels share one frame. The first successful slice is turned back into the input
// frame and its pixel indices become cloud indices. A slice that fails adds its code to a list,
// from which the final failure is chosen; other exceptions end the fit at once.
constexpr int32_t kMaxSliceY = 2147483542;  // largest int32 minus the projection offset
constexpr double kTan30 = 0.5773502691896257;
constexpr double kEdgeTolerance = 12.0;

PalletSliceContext makeContext(int32_t slice_y, int32_t min_z, const LegDetectionModes& modes, float voxel) {
  // The limit leaves room for the + 105 below: 2147483542 + 105 is exactly the largest int32.
  if (slice_y > kMaxSliceY) throw std::invalid_argument("Slice position exceeds projection range");
  PalletSliceContext ctx;
  ctx.slice_y = slice_y;
  ctx.min_z = min_z;
  ctx.two_leg = modes.two_leg;
  ctx.three_leg = modes.three_leg;
  ctx.four_leg = modes.four_leg;
  ctx.voxel_size_mm = voxel;
  ctx.projection_origin_y = slice_y + 105;
  return ctx;
}

template <typename T>
T quantile(const std::vector<T>& sorted, double p) {
  // Truncation picks the lower rank without interpolating: 150 values at 0.02 give 2.98, hence
  // index 2. The list must not be empty, since size() - 1 would wrap.
  return sorted[static_cast<size_t>(std::trunc(p * static_cast<double>(sorted.size() - 1)))];
}

int failureRank(int32_t code) {
  switch (code) {
    case PALLET_AI_CROSSBEAM_CANDIDATES_TOO_FEW:
    case PALLET_AI_CROSSBEAM_FIT_FAILED: return 5;
    case PALLET_NO_BARS: return 4;
    case PALLET_EXCESSIVE_INCLINE: return 3;
    case PALLET_FEW_LEG_CANDIDATES: return 2;
    case PALLET_FEW_LEGS: return 1;
    default: return 0;
  }
}

struct EdgePoint {
  double x, y;
};

std::vector<size_t> lineInliers(const std::vector<EdgePoint>& pts, double slope, double intercept) {
  std::vector<size_t> in;
  // Stretches the tolerance so that 12 is measured at right angles to the line: a slope of 0.5
  // allows 12 * 1.118, about 13.4, in y.
  const double tol = kEdgeTolerance * std::sqrt(1.0 + slope * slope);
  for (size_t k = 0; k < pts.size(); ++k)
    if (std::fabs(pts[k].y - slope * pts[k].x - intercept) <= tol) in.push_back(k);
  return in;
}

double inlierSpan(const std::vector<EdgePoint>& pts, const std::vector<size_t>& in) {
  if (in.empty()) return 0.0;
  double lo = pts[in[0]].x, hi = lo;
  for (size_t k : in) {
    lo = std::min(lo, pts[k].x);
    hi = std::max(hi, pts[k].x);
  }
  return hi - lo;
}

}  // namespace

// Up to nine heights, multiples of 5 except where clamped to a bound, nearest the middle first.
// For 700 to 840 the middle is 770 and the step ceil(140 / 40) * 5 = 20, giving 770, 750, 790,
// 730, 810, 710, 830, and then 690 and 850 clamped to 700 and 840.
std::vector<int32_t> slicePositions(int32_t lo, int32_t hi) {
  std::vector<int32_t> out;
  if (lo > hi) return out;
  const int64_t mid = (static_cast<int64_t>(lo) + hi) / 2;
  const int64_t step = std::max<int64_t>(
      static_cast<int64_t>(std::ceil(static_cast<double>(static_cast<int64_t>(hi) - lo) / 40.0)) * 5, 15);
  const int64_t centre = 5 * static_cast<int64_t>(std::round(static_cast<double>(mid) / 5.0));
  auto add = [&](int64_t v) {
    const auto c = static_cast<int32_t>(std::clamp<int64_t>(v, lo, hi));
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  add(centre);
  for (int64_t j = 1; j <= 4; ++j) {
    add(centre - j * step);
    add(centre + j * step);
  }
  std::stable_sort(out.begin(), out.end(), [mid](int32_t a, int32_t b) {
    return std::llabs(static_cast<int64_t>(a) - mid) < std::llabs(static_cast<int64_t>(b) - mid);
  });
  return out;
}

// Works in three steps: one edge point per column bin, the best line through any two of them, then
// least-squares refits on its inliers. A return before the final coverage test leaves the roll
// fields as constructed, with edge_points filled at most.
LevelingRollEstimate estimateLevelingRoll(const SliceCloud& cloud) {
  LevelingRollEstimate r;
  const size_t n = cloud.size();
  if (n == 0) return r;
  std::vector<float> xs(n);
  for (size_t i = 0; i < n; ++i) xs[i] = cloud[i].x;
  std::sort(xs.begin(), xs.end());
  // The 1 and 99 percent quantiles keep stray points from stretching the bins.
  const double x01 = quantile(xs, 0.01), x99 = quantile(xs, 0.99);
  const double span = x99 - x01;
  if (!(span >= 200.0)) return r;

  std::vector<std::vector<EdgePoint>> bins(24);
  for (const auto& p : cloud.points) {
    const double x = p.x;
    if (!(x >= x01 && x <= x99)) continue;
    // x equal to x99 gives 24, which the minimum folds into the last bin.
    const auto b = std::min<int64_t>(static_cast<int64_t>(std::trunc(24.0 * (x - x01) / span)), 23);
    bins[static_cast<size_t>(b)].push_back({x, static_cast<double>(p.y)});
  }
  std::vector<EdgePoint> edge;
  for (auto& bin : bins) {
    if (bin.size() < 5) continue;
    std::stable_sort(bin.begin(), bin.end(), [](const EdgePoint& a, const EdgePoint& b) { return a.y < b.y; });
    // Takes a low quantile rather than the minimum, so a few stray points do not set the edge:
    // with 101 points rank 3 is used, with 17 or fewer the minimum itself.
    edge.push_back(bin[static_cast<size_t>(std::round(0.03 * static_cast<double>(bin.size() - 1)))]);
  }
  r.edge_points = edge.size();
  if (edge.size() < 6) return r;

  std::vector<size_t> best;
  double bestCoverage = -1.0;
  for (size_t a = 0; a < edge.size(); ++a) {
    for (size_t b = a + 1; b < edge.size(); ++b) {
      const double dx = edge[b].x - edge[a].x;
      // Points close together would give a slope ruled by noise; at a span of 1000 the pair must
      // be 200 apart.
      if (std::fabs(dx) < 0.2 * span) continue;
      const double slope = (edge[b].y - edge[a].y) / dx;
      if (std::fabs(slope) > kTan30) continue;
      auto in = lineInliers(edge, slope, edge[a].y - slope * edge[a].x);
      const double coverage = inlierSpan(edge, in) / span;
      if (in.size() > best.size() || (in.size() == best.size() && coverage > bestCoverage)) {
        best = std::move(in);
        bestCoverage = coverage;
      }
    }
  }

  // Fifteen edge points need 8 inliers, ten still need 6.
  const size_t minSupport = std::max<size_t>(6, (edge.size() + 1) / 2);
  std::vector<size_t> inliers = std::move(best);
  double slope = 0.0;
  for (int pass = 1; pass <= 5; ++pass) {
    if (inliers.size() < minSupport) return r;
    double mx = 0, my = 0;
    for (size_t k : inliers) {
      mx += edge[k].x;
      my += edge[k].y;
    }
    mx /= static_cast<double>(inliers.size());
    my /= static_cast<double>(inliers.size());
    double sxx = 0, sxy = 0;
    for (size_t k : inliers) {
      sxx += (edge[k].x - mx) * (edge[k].x - mx);
      sxy += (edge[k].x - mx) * (edge[k].y - my);
    }
    if (sxx < 1e-6) return r;
    slope = sxy / sxx;
    if (!std::isfinite(slope) || std::fabs(slope) > kTan30) return r;
    auto next = lineInliers(edge, slope, my - slope * mx);
    // Both lists are in ascending index order, so equality means the same set and the fit has
    // settled.
    if (next == inliers) break;
    inliers = std::move(next);
    // The loop ends here without another look at its opening check, so the last set is checked
    // now.
    if (pass == 5 && inliers.size() < minSupport) return r;
  }
  const double coverage = inlierSpan(edge, inliers) / span;
  if (coverage >= 0.55) {
    r.roll_rad = std::atan(slope);
    r.edge_coverage = coverage;
    r.edge_inliers = inliers.size();
  }
  return r;
}

void remapPixelIndicesToCloud(const cv::Mat& index_map, const PalletInstanceInput& input,
                              std::vector<size_t>& indices) {
  const size_t cols = static_cast<size_t>(index_map.cols);
  const size_t points = input.cloud ? input.cloud->size() : 0;
  std::vector<size_t> out;
  out.reserve(indices.size());
  for (size_t p : indices) {
    // At 640 columns, pixel 1290 is row 2, column 10. With no columns col becomes p, which the
    // next test rejects.
    const size_t row = cols ? p / cols : 0, col = cols ? p % cols : p;
    if (row >= static_cast<size_t>(index_map.rows) || col >= cols)
      throw std::invalid_argument("Prepared instance index is outside compact cloud");
    const int32_t v = index_map.at<int32_t>(static_cast<int>(row), static_cast<int>(col));
    if (v < 0 || static_cast<size_t>(v) >= points)
      throw std::invalid_argument("Prepared instance index is outside compact cloud");
    out.push_back(static_cast<size_t>(v));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Assigned last, so indices stays as it was if a lookup throws.
  indices = std::move(out);
}

PalletGeometryFailure noSliceFailure(const std::vector<int32_t>& failures, double leveling_roll_deg,
                                     const LevelingRollEstimate& roll) {
  std::map<int32_t, size_t> counts;
  int32_t chosen = PALLET_NO_SEGMENT;
  int chosenRank = -1;  // below every code's rank
  for (int32_t code : failures) {
    ++counts[code];
    // The strict comparison keeps the first code of a rank, and failures arrive from the middle
    // slice outwards, so that code belongs to the slice nearest the middle.
    if (failureRank(code) > chosenRank) {
      chosen = code;
      chosenRank = failureRank(code);
    }
  }
  std::ostringstream text;
  text << "No valid enabled leg/beam slice in instance (tried " << failures.size() << "; code:count";
  for (const auto& kv : counts) text << " " << kv.first << ":" << kv.second;
  text << "; leveling_roll=" << leveling_roll_deg << "; edge_inliers=" << roll.edge_inliers << "/" << roll.edge_points
       << ")";
  return PalletGeometryFailure(chosen, text.str());
}

PalletInstanceGeometry fitP3DInstanceAtSlice(const cv::Mat& xyz, const cv::Mat& mask, int32_t slice_y, int32_t min_z,
                                             const LegDetectionModes& modes) {
  PalletSliceContext ctx = makeContext(slice_y, min_z, modes, 0.0f);
  return analyzePalletSlice(ctx, xyz, mask);
}

PalletInstanceGeometry fitPalletInstanceGeometry(const PalletInstanceInput& input, const cv::Mat& xyz,
                                                 const PalletInstanceThresholds& thresholds, int32_t min_z,
                                                 const LegDetectionModes& modes) {
  if (!input.cloud || input.cloud->size() < 100)
    throw PalletGeometryFailure(PALLET_AI_FILTERED_CLOUD_TOO_SMALL, "Instance has too few valid points");
  if (xyz.empty() || xyz.type() != CV_32FC3 || input.mask.type() != CV_8UC1 || input.index_map.type() != CV_32SC1 ||
      input.mask.rows != xyz.rows || input.mask.cols != xyz.cols || input.index_map.rows != xyz.rows ||
      input.index_map.cols != xyz.cols)
    throw std::invalid_argument("AI P3D geometry requires aligned XYZ, mask and index map");

  const LevelingRollEstimate roll = estimateLevelingRoll(*input.cloud);
  const double theta = roll.roll_rad, c = std::cos(theta), s = std::sin(theta);

  const size_t n = input.cloud->size();
  std::vector<float> lx(n), ly(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = (*input.cloud)[i].x, y = (*input.cloud)[i].y;
    // Rotation by minus theta: with an edge slope of 0.1, the point (1000, 100) moves to about
    // (1005, 0), so the edge becomes horizontal.
    lx[i] = static_cast<float>(c * x + s * y);
    ly[i] = static_cast<float>(-s * x + c * y);
  }
  std::sort(lx.begin(), lx.end());
  std::sort(ly.begin(), ly.end());
  const double width = static_cast<double>(quantile(lx, 0.98) - quantile(lx, 0.02));
  const double height = static_cast<double>(quantile(ly, 0.98) - quantile(ly, 0.02));
  if (width < thresholds.min_pallet_width_mm)
    throw PalletGeometryFailure(PALLET_AI_PALLET_WIDTH_TOO_SMALL, "Mask cloud width below minimum");
  if (width > thresholds.max_pallet_width_mm)
    throw PalletGeometryFailure(PALLET_AI_PALLET_WIDTH_TOO_LARGE, "Mask cloud width above maximum");
  if (height < thresholds.min_pallet_height_mm)
    throw PalletGeometryFailure(PALLET_AI_PALLET_HEIGHT_TOO_SMALL, "Mask cloud height below minimum");
  if (height > thresholds.max_pallet_height_mm)
    throw PalletGeometryFailure(PALLET_AI_PALLET_HEIGHT_TOO_LARGE, "Mask cloud height above maximum");

  cv::Mat leveled;
  const cv::Matx33d L(c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0);
  // Pixels keep their places, only their coordinates turn, so the mask and index map still match.
  cv::transform(xyz, leveled, L);

  // Rounding goes inwards: 702.3 becomes 705 and 838 becomes 835. If lo ends up above hi, no slice
  // is tried and PALLET_NO_SEGMENT results.
  const double lo = std::ceil(static_cast<double>(quantile(ly, 0.02)) / 5.0) * 5.0;
  const double hi = std::floor(static_cast<double>(quantile(ly, 0.98)) / 5.0) * 5.0;
  // Casting a double outside the int32 range is undefined, so this test comes first.
  auto representable = [](double v) { return std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0; };
  if (!representable(lo) || !representable(hi))
    throw std::invalid_argument("Slice position exceeds supported integer range");
  const std::vector<int32_t> positions = slicePositions(static_cast<int32_t>(lo), static_cast<int32_t>(hi));

  std::vector<int32_t> failures;
  size_t tried = 0;
  for (int32_t pos : positions) {
    ++tried;
    PalletInstanceGeometry g;
    bool fallback = false;
    try {
      if (thresholds.structure_voxel_size_mm != 0.0) {
        PalletSliceContext ctx = makeContext(pos, min_z, modes, static_cast<float>(thresholds.structure_voxel_size_mm));
        try {
          g = analyzePalletSlice(ctx, leveled, input.mask);
        } catch (const PalletGeometryFailure&) {
          // The same slice is tried again without the voxel size. If this throws too, the outer
          // handler records the second code only, so a slice adds at most one failure.
          g = fitP3DInstanceAtSlice(leveled, input.mask, pos, min_z, modes);
          fallback = true;
        }
      } else {
        g = fitP3DInstanceAtSlice(leveled, input.mask, pos, min_z, modes);
      }
    } catch (const PalletGeometryFailure& f) {
      failures.push_back(f.code);
      continue;
    }

    g.cloud_points = n;
    g.slices_tried = tried;
    g.width_mm = width;
    g.height_mm = height;
    g.leveling_roll_deg = theta * 180.0 / M_PI;
    g.edge_coverage = roll.edge_coverage;
    g.edge_points = roll.edge_points;
    g.edge_inliers = roll.edge_inliers;
    g.full_resolution_fallback = fallback;
    for (auto& leg : g.legs) remapPixelIndicesToCloud(input.index_map, input, leg.point_indices);
    remapPixelIndicesToCloud(input.index_map, input, g.leg_point_indices);
    // Inverse of the levelling rotation; z stays as it is since the axis is the optical one.
    auto unlevel = [c, s](double& x, double& y) {
      const double ux = c * x - s * y, uy = s * x + c * y;
      x = ux;
      y = uy;
    };
    for (auto& leg : g.legs) unlevel(leg.center[0], leg.center[1]);
    unlevel(g.reference[0], g.reference[1]);
    // Fewer than two legs never pass the slice analysis; the yaw then stays 0.
    g.yaw_deg = 0.0;
    if (g.legs.size() >= 2) {
      const auto& a = g.legs.front().center;
      const auto& b = g.legs.back().center;
      // Must follow unlevel, because the yaw is taken from centres in the input frame.
      g.yaw_deg = std::atan2(b[2] - a[2], b[0] - a[0]) * 180.0 / M_PI;
    }
    const double phi = theta + g.roll_deg * M_PI / 180.0;
    // Brings the sum back into one turn: 170 plus 20 degrees is 190 and comes out as -170.
    g.roll_deg = std::atan2(std::sin(phi), std::cos(phi)) * 180.0 / M_PI;
    return g;
  }

  throw noSliceFailure(failures, theta * 180.0 / M_PI, roll);
}

}  // namespace algPlatform_QH::pallet_hybrid
