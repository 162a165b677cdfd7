// Leg hypotheses of one slice: three legs (crossbeam optional) and two or
// four legs (crossbeam measured), each with leg support, row straightness,
// yaw and the crossbeam coverage of the leg gaps in the front projection.
#include <algorithm>
#include <cmath>

#include "pallet_hybrid/PalletSliceContext.h"
#include "selvatrix/plane.h"

namespace algPlatform_QH::pallet_hybrid {

namespace {

// Turns leg candidates sorted by x into a pallet pose, or into a result code saying why they do
// not fit. Both entry points check spacing (and straightness from three legs up), build the
// context's search index and front projection, pull each leg onto nearby band points, limit the
// yaw, count supported columns in the gaps, then derive height and roll from band points above the
// slice. The three-leg method writes the pose only on success and may use a fixed height; the
// two/four-leg function fills the context as it goes and rejects missing crossbeam points. The
// band cloud and its pixel indices must be complete beforehand.
constexpr float kRadToDeg = 57.29578f;
constexpr float kSupportRadius = 72.0f;
constexpr float kSupportWindow = 40.0f;
constexpr size_t kSupportPoints = 20;
constexpr float kMaxBend = 6.5f;
constexpr float kMaxYaw = 30.0f;
constexpr float kBeamLineDistance = 120.0f;
// Compared with a percentage already cut to an integer: 24 of 35 columns give 68 and fail, 25 of
// 35 give 71 and pass.
constexpr int32_t kMinCoverage = 70;
constexpr float kBeamAbove = 20.0f;
constexpr float kBeamPlane = 30.0f;
constexpr size_t kBeamPoints = 10;
constexpr float kEdgeStrip = 25.5f;

Eigen::Vector3f position(const LegCandidate& c) { return {c.center_x(), c.slice_y(), c.mean_z()}; }

// A zero vector comes back unchanged instead of being divided by zero, so callers may get a
// direction without unit length.
Eigen::Vector3f unitOr(const Eigen::Vector3f& v) {
  const float n2 = v.squaredNorm();
  return n2 > 0.0f ? Eigen::Vector3f(v / std::sqrt(n2)) : v;
}

// Expects candidates sorted by x. Neighbours must be farther apart than half their summed widths,
// so legs of 100 and 140 mm need more than 120 mm between centres; touching legs or a NaN fail.
bool spacingOk(const std::vector<LegCandidate>& c) {
  for (size_t k = 0; k + 1 < c.size(); ++k)
    if (!(c[k + 1].center_x() - c[k].center_x() > (c[k].width() + c[k + 1].width()) / 2.0f)) return false;
  return true;
}

// Consecutive spans k->k+1 and k+1->k+2 bend by less than 6.5 degrees.
bool straight(const LegCandidate& a, const LegCandidate& b, const LegCandidate& c) {
  const Eigen::Vector3f u = unitOr(position(b) - position(a));
  const Eigen::Vector3f v = unitOr(position(c) - position(b));
  // With legs 400 mm apart, a last leg 40 mm deeper than the other two bends the row by 5.7
  // degrees and passes, while 50 mm gives 7.1 degrees and fails.
  const float dot = u.dot(v);
  if (dot < -1.0f) return false;
  // Rounding can push the dot product of two unit vectors just above 1, where acos returns NaN;
  // values within 1e-4 of 1 (under about 0.8 degrees) count as straight without calling it.
  if (dot > 1.0f || std::fabs(dot - 1.0f) <= 1e-4f) return true;
  return std::acos(dot) * kRadToDeg < kMaxBend;
}

// Positive when the last leg lies deeper than the first: 100 mm more depth over 800 mm of x gives
// about 7.1 degrees.
float yawOf(const LegCandidate& first, const LegCandidate& last) {
  return std::atan2(last.mean_z() - first.mean_z(), last.center_x() - first.center_x()) * kRadToDeg;
}

pcl::PointXYZRGB queryPoint(float x, float y, float z) {
  pcl::PointXYZRGB q;
  q.x = x;
  q.y = y;
  q.z = z;
  return q;
}

// Refines leg j from the band points around its unrefined candidate; the
// leg owns the x interval between the midpoints to its unrefined neighbours.
void legSupport(const PalletSliceContext& ctx, const std::vector<LegCandidate>& unrefined, size_t j, LegCandidate& leg,
                std::vector<size_t>& pixels) {
  const LegCandidate& q = unrefined[j];
  std::vector<int32_t> found;
  std::vector<float> d2;
  ctx.searchBandRadius(queryPoint(q.center_x(), q.slice_y(), q.mean_z()), found, d2, kSupportRadius);
  // The outer legs have no neighbour on one side; their 0.0f is a filler that the j checks in the
  // loop keep from being used. For legs at -400, 0 and 400 the middle one owns x from -200 to 200,
  // so no band point supports two legs.
  const float lo = j > 0 ? (unrefined[j - 1].center_x() + q.center_x()) / 2.0f : 0.0f;
  const float hi = j + 1 < unrefined.size() ? (q.center_x() + unrefined[j + 1].center_x()) / 2.0f : 0.0f;
  const float sliceY = static_cast<float>(ctx.slice_y);
  double sx = 0, sy = 0, sz = 0;
  size_t support = 0, counted = 0;
  for (int32_t n : found) {
    const auto& p = (*ctx.band_cloud)[static_cast<size_t>(n)];
    if (j > 0 && !(p.x > lo)) continue;
    if (j + 1 < unrefined.size() && !(p.x < hi)) continue;
    if (!(std::fabs(p.y - sliceY) < kSupportWindow) || !(std::fabs(p.z - q.mean_z()) < kSupportWindow)) continue;
    // Relies on band_pixel_indices running parallel to band_cloud. Pixels are recorded before the
    // support count is known, so a leg that stays unrefined still reports them.
    pixels.push_back(ctx.band_pixel_indices.at(static_cast<size_t>(n)));
    ++support;
    if (!ctx.band_cloud->is_dense && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
    sx += p.x;
    sy += p.y;
    sz += p.z;
    ++counted;
  }
  // Too little support is no rejection: the leg simply keeps its clustered position.
  if (support < kSupportPoints || counted < kSupportPoints) return;
  const double mx = sx / static_cast<double>(counted), my = sy / static_cast<double>(counted),
               mz = sz / static_cast<double>(counted);
  if (!std::isfinite(mx) || !std::isfinite(my) || !std::isfinite(mz)) return;
  // Only x and depth move. Height stays at the slice and width stays as clustered, which later gap
  // limits build on.
  leg.center_x() = static_cast<float>(mx);
  leg.mean_z() = static_cast<float>(mz);
}

// Share (percent) of the tested columns c0, c0+2, ... <= c1 where a cell up to
// 24 rows above the slice row holds a point near the leg line.
int32_t gapCoverage(const PalletSliceContext& ctx, int c0, int c1, const torVan::Line3D& line, int s) {
  const int tested = (c1 - c0) / 2 + 1;
  int supported = 0;
  const float sliceY = static_cast<float>(ctx.slice_y);
  const float minZ = static_cast<float>(ctx.min_z);
  // An unwritten cell is all zero and fails the depth test. The distance is taken at slice height,
  // so only the offset in x and z counts, not how far the point lies above the legs.
  auto holds = [&](int row, int col) {
    if (row < 0 || row >= ctx.xyz_projection.rows || col < 0 || col >= ctx.xyz_projection.cols) return false;
    const cv::Vec3f& cell = ctx.xyz_projection.at<cv::Vec3f>(row, col);
    if (!(cell[2] > 0.0f) || !(cell[2] >= minZ)) return false;
    return line.distance(Eigen::Vector3f(cell[0], sliceY, cell[2])) < kBeamLineDistance;
  };
  for (int c = c0; c <= c1; c += 2) {
    // Smaller rows lie higher; at 5 mm per row this searches about 40 to 120 mm above the slice.
    // One hit is enough for a column, and looking at c - 1 too covers the columns that the step of
    // two skips.
    for (int row = s - 8; row >= s - 24; --row) {
      if (holds(row, c) || holds(row, c - 1)) {
        ++supported;
        break;
      }
    }
  }
  return tested > 0 ? supported * 100 / tested : 0;
}

// The lowest point (largest y) within the strip around the side's mean x.
bool lowerEdge(const std::vector<Eigen::Vector3f>& side, float meanX, float& edge) {
  bool any = false;
  for (const auto& p : side) {
    if (!(std::fabs(p.x() - meanX) < kEdgeStrip)) continue;
    if (!any || p.y() > edge) edge = p.y();
    any = true;
  }
  return any;
}

float planeValue(torVan::Plane& plane, const pcl::PointXYZRGB& p) {
  return plane.signedDistance(Eigen::Vector3f(p.x, p.y, p.z));
}

// Builds the upright plane that contains direction d and the point given. For d = (1, 0, 0) the
// normal is (0, 0, 1), so the plane is z = through.z and the signed distance is a depth offset.
torVan::Plane frontPlane(const Eigen::Vector3f& d, const Eigen::Vector3f& through) {
  const Eigen::Vector3f n(-d.z(), 0.0f, d.x());
  return torVan::Plane(Eigen::Vector4f(n.x(), n.y(), n.z(), -n.dot(through)));
}

struct HypothesisRejection {
  int32_t lateral_x;
  int32_t code;
};

}  // namespace

// Works on a copy of the candidates, so the caller's list still holds the clustered positions for
// its rejection text.
int32_t PalletSliceContext::fitThreeLegHypothesis(const std::vector<LegCandidate>& candidates) {
  if (candidates.size() != 3) return PALLET_FEW_LEGS;
  if (!spacingOk(candidates)) return PALLET_FEW_LEG_CANDIDATES;
  const Eigen::Vector3f span0 = position(candidates[1]) - position(candidates[0]);
  const Eigen::Vector3f span1 = position(candidates[2]) - position(candidates[1]);
  // Coinciding centres would leave the span direction undefined, so they are refused before the
  // straightness test.
  if (!(span0.squaredNorm() > 1e-6f) || !(span1.squaredNorm() > 1e-6f)) return PALLET_FEW_LEG_CANDIDATES;
  if (!straight(candidates[0], candidates[1], candidates[2])) return PALLET_FEW_LEG_CANDIDATES;

  buildSearchIndex();
  buildFrontProjection();

  std::vector<LegCandidate> L = candidates;
  torVan::Line3D line;
  line.point = position(candidates[1]);
  line.direction = unitOr(position(candidates[2]) - position(candidates[0]));
  // leg_count is not assigned in this method, so it keeps PalletPose's initial value, from which
  // analyzePalletSlice takes the number of legs to report.
  PalletPose P;
  std::array<std::vector<size_t>, 3> pixels;
  std::array<int, 3> col{}, row{};
  std::vector<HypothesisRejection> rejections;

  // Exits that recorded no rejection, such as a leg outside the projection, are reported as
  // PALLET_NO_BARS. Widening to 64 bits keeps abs defined for the lowest 32-bit value, which
  // truncX can return.
  auto decide = [&]() -> int32_t {
    if (rejections.empty()) return PALLET_NO_BARS;
    std::stable_sort(rejections.begin(), rejections.end(), [](const auto& a, const auto& b) {
      return std::abs(static_cast<int64_t>(a.lateral_x)) < std::abs(static_cast<int64_t>(b.lateral_x));
    });
    return rejections.front().code;
  };
  // The pose x truncated toward zero (saturated: band points may lie far outside any pallet).
  auto truncX = [&]() {
    return static_cast<int32_t>(std::clamp(std::trunc(static_cast<double>(P.x)), -2147483648.0, 2147483647.0));
  };

  for (size_t j = 0; j < 3; ++j) {
    legSupport(*this, candidates, j, L[j], pixels[j]);
    P.leg_centers[j] = {L[j].center_x(), L[j].slice_y(), L[j].mean_z()};
    const float x0 = candidates[j].center_x(), y0 = candidates[j].slice_y(), w = candidates[j].width();
    // Gaps start at the inner edges of the outer legs but run to the centre of the middle leg, so
    // half of that leg counts as gap on either side. With centres -400 and 0 and a width of 100,
    // the edge -350 gives column 186 and the centre column 256, so columns 187 to 255 are tested.
    const float edgeX = j == 0 ? x0 + w / 2.0f : (j == 1 ? x0 : x0 - w / 2.0f);
    const double c = std::trunc(static_cast<double>(std::trunc(edgeX)) / 5.0) + 256.0;
    const double r =
        80.0 - std::trunc(static_cast<double>(std::trunc(static_cast<float>(projection_origin_y) - y0)) / 5.0);
    // Checked as doubles because converting a NaN or an out-of-range value to int is undefined.
    if (!std::isfinite(c) || !std::isfinite(r) || c < 0 || c > kProjectionCols - 1 || r < 0 || r > kProjectionRows - 1)
      return decide();
    col[j] = static_cast<int>(c);
    row[j] = static_cast<int>(r);
  }
  P.x = L[1].center_x();
  P.z = L[1].mean_z();
  for (size_t j = 0; j < 3; ++j) P.leg_widths[j] = L[j].width();
  if (!(L[0].center_x() < L[1].center_x() && L[1].center_x() < L[2].center_x())) return decide();
  const float yaw = yawOf(L[0], L[2]);
  if (std::fabs(yaw) > kMaxYaw) {
    rejections.push_back({truncX(), PALLET_EXCESSIVE_INCLINE});
    return decide();
  }
  const int s = row[0];
  // Neighbouring columns leave nothing to test and count as zero coverage, which the threshold
  // below turns into a rejection.
  const int32_t cov0 = col[1] - 1 >= col[0] + 1 ? gapCoverage(*this, col[0] + 1, col[1] - 1, line, s) : 0;
  if (col[2] - 1 < col[1] + 1) {
    rejections.push_back({truncX(), PALLET_NO_BARS});
    return decide();
  }
  const int32_t cov1 = gapCoverage(*this, col[1] + 1, col[2] - 1, line, s);
  if (cov0 < kMinCoverage || cov1 < kMinCoverage) {
    rejections.push_back({truncX(), PALLET_NO_BARS});
    return decide();
  }

  P.yaw = yaw;
  // Fallback height 65 mm above the slice. It stands, and roll is not set here, unless both sides
  // supply at least ten crossbeam points.
  P.y = static_cast<float>(slice_y) - 65.0f;
  const Eigen::Vector3f c0(P.leg_centers[0].x, P.leg_centers[0].y, P.leg_centers[0].z);
  const Eigen::Vector3f c1(P.leg_centers[1].x, P.leg_centers[1].y, P.leg_centers[1].z);
  const Eigen::Vector3f c2(P.leg_centers[2].x, P.leg_centers[2].y, P.leg_centers[2].z);
  torVan::Plane plane = frontPlane(unitOr(c2 - c0), c1);
  // The sphere around the middle leg stops 120 mm short of the left leg's centre. With 400 mm
  // spacing it reaches 280 mm, leaving points 180 to 280 mm sideways; below 300 mm spacing the
  // radius is under 180 and no point can qualify.
  const float radius = L[1].center_x() - L[0].center_x() - 120.0f;
  if (radius > 0.0f) {
    std::vector<int32_t> found;
    std::vector<float> d2;
    searchBandRadius(queryPoint(L[1].center_x(), L[1].slice_y(), L[1].mean_z()), found, d2, radius);
    std::vector<Eigen::Vector3f> left, right;
    const float top = static_cast<float>(slice_y) - kBeamAbove;
    for (int32_t n : found) {
      const auto& p = (*band_cloud)[static_cast<size_t>(n)];
      if (!(std::fabs(p.x - L[1].center_x()) >= 180.0f) || !(std::fabs(planeValue(plane, p)) <= kBeamPlane) ||
          !(p.y <= top))
        continue;
      (p.x < P.x ? left : right).emplace_back(p.x, p.y, p.z);
    }
    if (left.size() >= kBeamPoints && right.size() >= kBeamPoints) {
      auto meanXY = [](const std::vector<Eigen::Vector3f>& v, float& mx, float& my) {
        double sx = 0, sy = 0;
        for (const auto& p : v) {
          sx += p.x();
          sy += p.y();
        }
        mx = static_cast<float>(sx / static_cast<double>(v.size()));
        my = static_cast<float>(sy / static_cast<double>(v.size()));
      };
      float lx, ly, rx, ry;
      meanXY(left, lx, ly);
      meanXY(right, rx, ry);
      float le = ly, re = ry;
      if (!lowerEdge(left, lx, le)) le = ly;
      if (!lowerEdge(right, rx, re)) re = ry;
      // Lower edges at y = -60 on the left and -50 on the right, 500 mm apart, give a height of
      // -55 and a roll of about 1.1 degrees, positive when the right side hangs lower.
      P.y = (le + re) / 2.0f;
      P.roll = std::atan2(re - le, rx - lx) * kRadToDeg;
    }
  }
  // Results reach the context only here, so a rejected hypothesis leaves pose, coverages and leg
  // pixels as they were; the index and projection have been rebuilt by then.
  pose = P;
  beam_coverages = {cov0, cov1};
  for (size_t j = 0; j < 3; ++j) leg_pixel_indices[j] = std::move(pixels[j]);
  return PALLET_OK;
}

// Refines the caller's candidates in place and appends to the context's leg pixels and coverages
// before later checks can still reject, so it needs a fresh context and a list the caller can
// spare.
int32_t fitTwoOrFourLegHypothesis(PalletSliceContext& ctx, std::vector<LegCandidate>& candidates) {
  const size_t N = candidates.size();
  if (N != 2 && N != 4) return PALLET_FEW_LEGS;
  if (!spacingOk(candidates)) return PALLET_FEW_LEG_CANDIDATES;
  if (N == 4 && (!straight(candidates[0], candidates[1], candidates[2]) ||
                 !straight(candidates[1], candidates[2], candidates[3])))
    return PALLET_FEW_LEG_CANDIDATES;
  ctx.buildSearchIndex();
  // Ownership intervals must come from the unrefined centres; reading the list while it is being
  // refined would let one leg's shift move the next leg's interval.
  const std::vector<LegCandidate> unrefined = candidates;
  for (size_t j = 0; j < N; ++j) legSupport(ctx, unrefined, j, candidates[j], ctx.leg_pixel_indices[j]);
  for (size_t j = 0; j + 1 < N; ++j)
    if (!(candidates[j].center_x() < candidates[j + 1].center_x())) return PALLET_FEW_LEG_CANDIDATES;
  const float yaw = yawOf(candidates.front(), candidates.back());
  if (std::fabs(yaw) > kMaxYaw) return PALLET_EXCESSIVE_INCLINE;

  // The middle of the two inner legs: legs 0 and 1 of two, legs 1 and 2 of four. Unlike the
  // three-leg fit, the line here runs through refined positions.
  const Eigen::Vector3f Q = (position(candidates[N / 2 - 1]) + position(candidates[N / 2])) / 2.0f;
  const Eigen::Vector3f D = unitOr(position(candidates.back()) - position(candidates.front()));
  torVan::Line3D line;
  line.point = Q;
  line.direction = D;
  ctx.buildFrontProjection();

  // Same row rule as projectionRowOf, with a 64-bit difference to avoid overflow. A slice 30 mm
  // below the origin gives row 86. The value needs no range check because gapCoverage ignores rows
  // outside the projection.
  const int s = static_cast<int>(std::trunc(
                    static_cast<float>(static_cast<int64_t>(ctx.slice_y) - ctx.projection_origin_y) / 5.0f)) +
                80;
  for (size_t k = 0; k + 1 < N; ++k) {
    const double e0 = static_cast<double>(candidates[k].center_x()) + candidates[k].width() / 2.0;
    const double e1 = static_cast<double>(candidates[k + 1].center_x()) - candidates[k + 1].width() / 2.0;
    // Starts one column past the left leg's edge and ends one before the right leg's. Legs at -400
    // and 400 with width 100 give columns 187 to 325, hence 70 tested columns of which 49 must be
    // supported.
    const double c0 = std::trunc(e0 / 5.0) + 257.0, c1 = std::trunc(e1 / 5.0) + 255.0;
    // c0 must be at least 1 because gapCoverage also looks at column c - 1.
    if (!std::isfinite(c0) || !std::isfinite(c1) || c0 < 1 || c1 >= ctx.xyz_projection.cols || c1 < c0)
      return PALLET_NO_BARS;
    const int32_t cov = gapCoverage(ctx, static_cast<int>(c0), static_cast<int>(c1), line, s);
    if (cov < kMinCoverage) return PALLET_NO_BARS;
    ctx.beam_coverages.push_back(cov);
  }

  torVan::Plane plane = frontPlane(D, Q);
  if (ctx.band_cloud->empty()) return PALLET_AI_CROSSBEAM_CANDIDATES_TOO_FEW;
  std::vector<Eigen::Vector3f> left, right;
  const float top = static_cast<float>(ctx.slice_y) - kBeamAbove;
  for (const auto& p : ctx.band_cloud->points) {
    // Scans the whole band instead of a radius around a leg, keeping points at least 20 mm above
    // the slice and close to the front plane.
    if (!(p.y <= top) || !(std::fabs(planeValue(plane, p)) <= kBeamPlane)) continue;
    bool inGap = false;
    for (size_t k = 0; k + 1 < N && !inGap; ++k)
      inGap = candidates[k].center_x() + candidates[k].width() / 2.0f < p.x &&
              p.x < candidates[k + 1].center_x() - candidates[k + 1].width() / 2.0f;
    if (!inGap) continue;
    (p.x >= Q.x() ? right : left).emplace_back(p.x, p.y, p.z);
  }
  if (left.size() < kBeamPoints || right.size() < kBeamPoints) return PALLET_AI_CROSSBEAM_CANDIDATES_TOO_FEW;
  const Eigen::Vector3f lm = torVan::arrayCenter(left), rm = torVan::arrayCenter(right);
  float le = 0.0f, re = 0.0f;
  // An empty strip rejects the hypothesis here, whereas the three-leg fit falls back to the side's
  // mean y.
  if (!lm.allFinite() || !lowerEdge(left, lm.x(), le)) return PALLET_AI_CROSSBEAM_FIT_FAILED;
  if (!rm.allFinite() || !lowerEdge(right, rm.x(), re)) return PALLET_AI_CROSSBEAM_FIT_FAILED;
  const float dx = rm.x() - lm.x();
  if (!(dx > 1e-6f)) return PALLET_AI_CROSSBEAM_FIT_FAILED;
  // Interpolates the lower edge at the pallet centre, which need not lie midway between the two
  // means. With means at x = -200 and 300, edges -60 and -50 and Q.x() = 0, this gives 200 * 10 /
  // 500 - 60 = -56.
  const float yc = (Q.x() - lm.x()) * (re - le) / dx + le;
  const float roll = std::atan2(re - le, dx) * kRadToDeg;
  if (!std::isfinite(yc) || !std::isfinite(roll)) return PALLET_AI_CROSSBEAM_FIT_FAILED;

  ctx.pose.x = Q.x();
  ctx.pose.y = yc;
  ctx.pose.z = Q.z();
  ctx.pose.yaw = yaw;
  ctx.pose.roll = roll;
  ctx.pose.leg_count = static_cast<int32_t>(N);
  for (size_t j = 0; j < N; ++j) {
    ctx.pose.leg_centers[j] = {candidates[j].center_x(), candidates[j].slice_y(), candidates[j].mean_z()};
    ctx.pose.leg_widths[j] = candidates[j].width();
  }
  return PALLET_OK;
}

}  // namespace algPlatform_QH::pallet_hybrid
