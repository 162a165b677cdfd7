/*
 * Collects the geometry, cloud and image helpers that the detectors call. The samplers work in
 * pixel coordinates: one spreads random points with a grid for neighbour lookups, the other draws
 * a filled contour and reads pixels back. The two CloudElementary constructors settle which point
 * indices count and then share one routine for bounds and centroid. CloudLocProject turns a cloud
 * into a colour view and a grey view seen along Z. The last group checks numbers, moves XYZ images
 * by a transform, averages 3D points around a pixel and compares rotated rectangles. Apart from
 * the random generator's state, the functions work on their arguments only.
 */
#include "detect_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <pcl/common/common.h>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "private_rand.h"

namespace {
constexpr float kFltMax = 3.4028235e38f;

// The upper end is closed: a draw of 2147483647 gives exactly 1.0, so a caller that scales this to
// an index has to clamp.
double randomFraction() { return sorbanet::privateRand() / 2147483647.0; }

// A NaN fails the comparisons and an infinity exceeds the limit, so one test per axis rejects
// both.
bool finitePoint(const pcl::PointXYZRGB& p) {
  return std::abs(p.x) <= kFltMax && std::abs(p.y) <= kFltMax && std::abs(p.z) <= kFltMax;
}
}  // namespace

// The caller's cell is r / sqrt(2), so a cell's diagonal equals r and one index per cell is
// enough. A sample closer than r can lie at most two cells away, hence the 5 x 5 search clipped to
// the grid. A distance of exactly r is accepted: with r = 10, an offset of (6, 8) passes.
bool isValid_Possion(const cv::Point& p, const std::vector<std::vector<int>>& grid,
                     const std::vector<cv::Point>& samples, double r, double cell, int cols, int rows) {
  const int col = static_cast<int>(p.x / cell);
  const int row = static_cast<int>(p.y / cell);
  for (int i = std::max(row - 2, 0); i <= std::min(row + 2, rows - 1); ++i)
    for (int j = std::max(col - 2, 0); j <= std::min(col + 2, cols - 1); ++j) {
      const int idx = grid[i][j];
      if (idx < 0) continue;
      const int dx = p.x - samples[idx].x, dy = p.y - samples[idx].y;
      if (std::sqrt(static_cast<double>(dx * dx + dy * dy)) < r) return false;
    }
  return true;
}

std::vector<cv::Point> generatePoissonSamples(double width, double height, double r, int k) {
  std::vector<cv::Point> result;
  // The negated comparisons also catch NaN, which a plain "<= 0" would let through.
  if (!(width > 0.0) || !(height > 0.0) || !(r > 0.0) || width > 1e6 || height > 1e6) return result;
  const double cell = r / 1.4142135623730951;
  const int cols = static_cast<int>(std::ceil(width / cell));
  const int rows = static_cast<int>(std::ceil(height / cell));
  if (static_cast<double>(cols) * rows > 5e7) return result;  // a grid this large is a caller error
  // -1 marks an empty cell; other values are indices into result, so result must only grow while
  // the grid is in use.
  std::vector<std::vector<int>> grid(rows, std::vector<int>(cols, -1));
  std::vector<cv::Point> active;
  // time() counts whole seconds, so two calls within the same second start from the same seed.
  sorbanet::privateSrand(static_cast<unsigned>(std::time(nullptr)));

  // Two statements fix the order of the draws; as arguments of one call their order would be
  // unspecified.
  const double fx = randomFraction();
  const double fy = randomFraction();
  cv::Point first(static_cast<int>(fx * width), static_cast<int>(fy * height));
  result.push_back(first);
  active.push_back(first);
  // rand() can return its maximum: keep the first sample's cell on the grid.
  const int r0 = std::min(static_cast<int>(first.y / cell), rows - 1);
  const int c0 = std::min(static_cast<int>(first.x / cell), cols - 1);
  grid[r0][c0] = 0;

  // The loop ends because a pass either adds samples, which the minimum spacing limits, or removes
  // one active entry.
  while (!active.empty()) {
    const size_t i = static_cast<unsigned>(sorbanet::privateRand()) % active.size();
    const cv::Point base = active[i];
    // Without attempts nothing can be added, so the list drains and only the first sample is
    // returned.
    if (k < 1) {
      active.erase(active.begin() + static_cast<long>(i));
      continue;
    }
    bool found = false;
    for (int a = 0; a < k; ++a) {
      const double angle = randomFraction() * 6.283185307179586;
      // The distance lies between r and 2r. Truncating to whole pixels can still bring the
      // candidate nearer than r to its own base, and the grid check then rejects it.
      const double dist = (randomFraction() + 1.0) * r;
      const cv::Point c(static_cast<int>(base.x + std::cos(angle) * dist),
                        static_cast<int>(base.y + std::sin(angle) * dist));
      // This test comes before the grid is touched, since the write below indexes it without a
      // check.
      if (c.x < 0 || c.y < 0 || c.x >= width || c.y >= height) continue;
      if (!isValid_Possion(c, grid, result, r, cell, cols, rows)) continue;
      result.push_back(c);
      active.push_back(c);
      grid[static_cast<int>(c.y / cell)][static_cast<int>(c.x / cell)] = static_cast<int>(result.size() - 1);
      found = true;
    }
    // The k attempts all run even after a hit, so one pass may add several samples; the base is
    // retired only when none of them fitted.
    if (!found) active.erase(active.begin() + static_cast<long>(i));
  }
  return result;
}

// Membership is decided by drawing: the contour is filled on a blank canvas of the given size and
// non-black pixels count as inside. Border pixels are drawn too, and parts of the contour beyond
// the canvas are clipped.
std::vector<cv::Point> getPointsInsideContour(cv::Size size, const std::vector<cv::Point>& contour, int step) {
  std::vector<cv::Point> out;
  if (step < 1 || size.width <= 0 || size.height <= 0 || contour.empty()) return out;
  cv::Mat canvas = cv::Mat::zeros(size, CV_8UC3);
  std::vector<std::vector<cv::Point>> list{contour};
  cv::drawContours(canvas, list, 0, cv::Scalar(0, 165, 255), -1, 8);
  for (int y = 0; y < size.height; y += step) {
    const cv::Vec3b* row = canvas.ptr<cv::Vec3b>(y);
    for (int x = 0; x < size.width; x += step)
      if (row[x][0] || row[x][1] || row[x][2]) out.emplace_back(x, y);
  }
  return out;
}

void drawRotatedRect(cv::Mat& image, const cv::RotatedRect& rect, const cv::Scalar& colour, int thickness) {
  cv::Point2f c[4];
  rect.points(c);
  cv::Point p[4];
  for (int i = 0; i < 4; ++i)
    p[i] = cv::Point(static_cast<int>(std::lrintf(c[i].x)), static_cast<int>(std::lrintf(c[i].y)));
  for (int i = 0; i < 4; ++i) cv::line(image, p[i], p[(i + 1) % 4], colour, thickness, cv::LINE_AA, 0);
}

// Solves R = Rz * Ry * Rx and returns degrees in the order x, y, z. The first solution keeps z
// between 0 and 180, which can push y past 90; the second step below then swaps in the equivalent
// triple.
Eigen::Vector3f rotMatrix2Eulers(const Eigen::Matrix3f& R) {
  const float kPi = 3.1415927f;
  float z = std::atan2(R(1, 0), R(0, 0));
  float c2 = std::sqrt(R(2, 2) * R(2, 2) + R(2, 1) * R(2, 1));
  if (z < 0.f) {
    z += kPi;
    // Adding half a turn to z reverses the sign of cos(y), so c2 must flip with it or the three
    // angles would no longer give R.
    c2 = -c2;
  }
  const float y = std::atan2(-R(2, 0), c2);
  const float s = std::sin(z), c = std::cos(z);
  const float x = std::atan2(s * R(0, 2) - c * R(1, 2), c * R(1, 1) - s * R(0, 1));
  Eigen::Vector3f deg(x * 180.f / kPi, y * 180.f / kPi, z * 180.f / kPi);
  // (x + 180, 180 - y, z + 180) is the same rotation. A pure turn of -10 about Z first comes out
  // as x and y at 180 in size and z = 170, and becomes (0, 0, -10) here. The sums cannot fall
  // below -180, so only the upper side is wrapped.
  if (std::abs(deg.y()) > 45.f) {
    Eigen::Vector3f alt(deg.x() + 180.f, 180.f - deg.y(), deg.z() + 180.f);
    for (int i = 0; i < 3; ++i)
      if (alt[i] > 180.f) alt[i] -= 360.f;
    std::printf("re-angles %.1f, %.1f, %.1f --> %.1f, %.1f, %.1f\n", deg.x(), deg.y(), deg.z(), alt.x(), alt.y(),
                alt.z());
    return alt;
  }
  return deg;
}

namespace {
// Fills bounds, size and centroid from the listed points. An index outside the cloud throws
// through at(). Points are tested for finite coordinates only when the cloud is not marked dense.
void finishElement(CloudElementary& e, const std::vector<int>& idx) {
  const auto& cloud = *e.cloud;
  e.min_pt = Eigen::Vector4f::Constant(kFltMax);
  e.max_pt = Eigen::Vector4f::Constant(-kFltMax);
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  // Counts the points really used, which can be fewer than num_points because that field counts
  // the listed indices.
  std::int64_t n = 0;
  for (int i : idx) {
    const auto& p = cloud.points.at(static_cast<size_t>(i));
    if (!cloud.is_dense && !finitePoint(p)) continue;
    const Eigen::Vector4f v = p.getVector4fMap();
    e.min_pt = e.min_pt.cwiseMin(v);
    e.max_pt = e.max_pt.cwiseMax(v);
    sum += Eigen::Vector3d(p.x, p.y, p.z);
    ++n;
  }
  if (n == 0) {
    // No usable point: zero bounds and the origin as centroid.
    e.min_pt = e.max_pt = e.size = Eigen::Vector4f::Zero();
    e.centroid = Eigen::Vector4f(0.f, 0.f, 0.f, 1.f);
    return;
  }
  e.size = e.max_pt - e.min_pt;
  const Eigen::Vector3d m = sum / static_cast<double>(n);
  e.centroid = Eigen::Vector4f(static_cast<float>(m.x()), static_cast<float>(m.y()), static_cast<float>(m.z()), 1.f);
}
}  // namespace

CloudElementary::CloudElementary(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> c, pcl::PointIndices ind)
    : cloud(std::move(c)), indices(std::move(ind)) {
  num_points = static_cast<std::int64_t>(indices.indices.size());
  // The member is tested, as the parameter was moved from. num_points still holds the number of
  // indices given, while name, width and height keep their defaults.
  if (!cloud) {
    min_pt = max_pt = centroid = Eigen::Vector4f(0.f, 0.f, 0.f, 1.f);
    size = Eigen::Vector4f::Zero();
    return;
  }
  name = cloud->header.frame_id;
  width = cloud->width;
  height = cloud->height;
  finishElement(*this, indices.indices);
}

CloudElementary::CloudElementary(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> c, std::string n)
    : cloud(std::move(c)), name(std::move(n)) {
  if (!cloud) {
    min_pt = max_pt = centroid = Eigen::Vector4f(0.f, 0.f, 0.f, 1.f);
    size = Eigen::Vector4f::Zero();
    return;
  }
  width = cloud->width;
  height = cloud->height;
  const std::uint64_t total = width * height;
  // Points with Z within 1e-6 of zero count as missing depth; a NaN Z fails the comparison and is
  // dropped as well. at() throws if the cloud holds fewer points than width * height.
  for (std::uint64_t i = 0; i < total; ++i)
    if (std::abs(static_cast<double>(cloud->points.at(i).z)) > 1e-6) indices.indices.push_back(static_cast<int>(i));
  num_points = static_cast<std::int64_t>(indices.indices.size());
  finishElement(*this, indices.indices);
}

namespace torVan {

void put_cross(cv::Mat& image, cv::Point c, int r, cv::Scalar colour, int thickness) {
  cv::line(image, cv::Point(c.x - r, c.y), cv::Point(c.x + r, c.y), colour, thickness, cv::LINE_8, 0);
  cv::line(image, cv::Point(c.x, c.y - r), cv::Point(c.x, c.y + r), colour, thickness, cv::LINE_8, 0);
}

Eigen::Matrix3f fromEulers(float a, float b, float c) {
  // Each later turn is multiplied from the left, so the turns act about the fixed axes in the
  // order X, Y, Z.
  Eigen::Quaternionf q(Eigen::AngleAxisf(a, Eigen::Vector3f::UnitX()));
  if (std::abs(static_cast<double>(b)) > 1e-6)
    q = Eigen::Quaternionf(Eigen::AngleAxisf(b, Eigen::Vector3f::UnitY())) * q;
  if (std::abs(static_cast<double>(c)) > 1e-6)
    q = Eigen::Quaternionf(Eigen::AngleAxisf(c, Eigen::Vector3f::UnitZ())) * q;
  return q.toRotationMatrix();
}

CloudLocProject::CloudLocProject(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, float res,
                                 cv::Size size, Eigen::Vector3f c) {
  center[0] = c.x();
  center[1] = c.y();
  center[2] = c.z();
  image_size = size;
  resolution = res;
  // A size below 12 on either side asks for an automatic fit, which also replaces the centre
  // passed in by the middle of the cloud's bounds.
  if (size.width < 12 || size.height < 12) {
    Eigen::Vector3f lo = Eigen::Vector3f::Constant(kFltMax), hi = Eigen::Vector3f::Constant(-kFltMax);
    if (cloud)
      for (const auto& p : cloud->points) {
        if (!cloud->is_dense && !finitePoint(p)) continue;
        lo = lo.cwiseMin(p.getVector3fMap());
        hi = hi.cwiseMax(p.getVector3fMap());
      }
    // The bounds start inverted, so lo above hi means that no usable point was found.
    if (!cloud || lo.x() > hi.x()) lo = hi = Eigen::Vector3f::Zero();
    const Eigen::Vector3f m = 0.5f * (lo + hi);
    center[0] = m.x();
    center[1] = m.y();
    center[2] = m.z();
    // The cloud's extent in pixels plus a margin, capped at 8192 before the conversion to int. An
    // X extent of 1000 at resolution 2 gives 500 + 80 = 580 columns.
    const double wd = std::min(8192.0, static_cast<double>((hi.x() - lo.x()) / res) + 80.0);
    const double hd = std::min(8192.0, static_cast<double>((hi.y() - lo.y()) / res) + 64.0);
    image_size = cv::Size(std::max(320, static_cast<int>(wd)), std::max(240, static_cast<int>(hd)));
    std::printf("[CloudLocProject] Resize--> [%d, %d]\n", image_size.width, image_size.height);
  }
  const int w = image_size.width, h = image_size.height;
  color_view = cv::Mat::zeros(h, w, CV_8UC3);
  if (cloud)
    for (const auto& p : cloud->points) {
      const float fu = (p.x - center[0]) / resolution + static_cast<float>(w / 2);
      const float fv = (p.y - center[1]) / resolution + static_cast<float>(h / 2);
      if (!std::isfinite(fu) || !std::isfinite(fv)) continue;
      const int tu = static_cast<int>(fu), tv = static_cast<int>(fv);
      // The test uses truncated coordinates but the write rounds, which can add one; stopping at w
      // - 2 and h - 2 keeps the rounded pixel inside. Points falling on the same pixel overwrite
      // each other in cloud order, without regard to depth.
      if (tu > 1 && tv > 1 && tu < w - 1 && tv < h - 1)
        color_view.at<cv::Vec3b>(static_cast<int>(std::lrintf(fv)), static_cast<int>(std::lrintf(fu))) =
            cv::Vec3b(p.b, p.g, p.r);
    }
  // The grey view is taken before the frame and cross are drawn, so those marks appear in the
  // colour view only. The closing fills small gaps between projected points.
  cv::cvtColor(color_view, gray_view, cv::COLOR_BGR2GRAY);
  cv::morphologyEx(gray_view, gray_view, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)),
                   cv::Point(-1, -1), 1, cv::BORDER_CONSTANT);
  cv::rectangle(color_view, cv::Rect(1, 1, w - 2, h - 2), cv::Scalar(110, 110, 110), 1, cv::LINE_8);
  const int arm = w / 50;
  put_cross(color_view, cv::Point(w / 2, h / 2), arm, cv::Scalar(200, 200, 200), 1);
}

}  // namespace torVan

namespace sorbanet {
int checkedInt(double v) {
  // The limits are open and one wider at the bottom because truncation comes later: -2147483648.5
  // still becomes the smallest int. NaN fails both comparisons and throws.
  if (!(v > -2147483649.0 && v < 2147483648.0))
    throw std::out_of_range("number " + std::to_string(v) + " does not fit an int");
  return static_cast<int>(v);
}

int jsonInt(const nlohmann::json& j) {
  if (j.is_number_float()) return checkedInt(j.get<double>());
  return j.get<int>();
}

void correctXyzInPlace(cv::Mat& xyz, const Eigen::Affine3f& T) {
  if (xyz.empty() || xyz.type() != CV_32FC3) return;
  const Eigen::Matrix3f R = T.linear();
  const Eigen::Vector3f t = T.translation();
  const float r00 = R(0, 0), r01 = R(0, 1), r02 = R(0, 2), r10 = R(1, 0), r11 = R(1, 1), r12 = R(1, 2);
  const float r20 = R(2, 0), r21 = R(2, 1), r22 = R(2, 2), tx = t.x(), ty = t.y(), tz = t.z();
  for (int y = 0; y < xyz.rows; ++y) {
    float* p = xyz.ptr<float>(y);
    int x = 0;
#if CV_SIMD
    const int step = cv::v_float32::nlanes;
    const cv::v_float32 limit = cv::vx_setall_f32(0.1f);
    const cv::v_float32 vr[9] = {cv::vx_setall_f32(r00), cv::vx_setall_f32(r01), cv::vx_setall_f32(r02),
                                 cv::vx_setall_f32(r10), cv::vx_setall_f32(r11), cv::vx_setall_f32(r12),
                                 cv::vx_setall_f32(r20), cv::vx_setall_f32(r21), cv::vx_setall_f32(r22)};
    const cv::v_float32 vt[3] = {cv::vx_setall_f32(tx), cv::vx_setall_f32(ty), cv::vx_setall_f32(tz)};
    for (; x + step <= xyz.cols; x += step) {
      cv::v_float32 a, b, c;
      cv::v_load_deinterleave(p + 3 * x, a, b, c);
      // Separate products and sums (never fused), in the scalar tail's order.
      const cv::v_float32 na = vr[0] * a + (vr[1] * b + (vr[2] * c + vt[0]));
      const cv::v_float32 nb = vr[3] * a + (vr[4] * b + (vr[5] * c + vt[1]));
      const cv::v_float32 nc = vr[6] * a + (vr[7] * b + (vr[8] * c + vt[2]));
      // The mask is taken from the old Z, as in the scalar loop. A NaN Z compares false and leaves
      // its pixel unchanged.
      const cv::v_float32 m = c > limit;
      cv::v_store_interleave(p + 3 * x, cv::v_select(m, na, a), cv::v_select(m, nb, b), cv::v_select(m, nc, c));
    }
#endif
    for (; x < xyz.cols; ++x) {
      float* q = p + 3 * x;
      if (!(q[2] > 0.1f)) continue;
      // The old values are copied first because the three results all need them while q is being
      // overwritten.
      const float a = q[0], b = q[1], c = q[2];
      q[0] = r00 * a + (r01 * b + (r02 * c + tx));
      q[1] = r10 * a + (r11 * b + (r12 * c + ty));
      q[2] = r20 * a + (r21 * b + (r22 * c + tz));
    }
  }
}

cv::Point3f windowMean3D(const cv::Mat& xyz, cv::Point2f p, int r, bool tiesToEven) {
  // The 1e8 bound keeps the rounded position and the mirrored column 2 * cx - l within int.
  if (r <= 0 || xyz.empty() || xyz.type() != CV_32FC3 || !std::isfinite(p.x) || !std::isfinite(p.y) ||
      std::abs(p.x) > 1e8f || std::abs(p.y) > 1e8f)
    return cv::Point3f(0.f, 0.f, 0.f);
  const auto nearest = [tiesToEven](float v) {
    return static_cast<int>(tiesToEven ? std::nearbyint(v) : std::round(v));
  };
  const int cx = nearest(p.x), cy = nearest(p.y);
  cv::Point3f sum(0.f, 0.f, 0.f);
  int n = 0;
  // A pair counts only when both ends have depth, so a hole on one side cannot pull the mean
  // towards the other.
  auto take = [&](int ra, int ca, int rb, int cb) {
    const cv::Vec3f& a = xyz.at<cv::Vec3f>(ra, ca);
    const cv::Vec3f& b = xyz.at<cv::Vec3f>(rb, cb);
    if (std::abs(a[2]) > 1.f && std::abs(b[2]) > 1.f) {
      sum += cv::Point3f(a[0], a[1], a[2]);
      sum += cv::Point3f(b[0], b[1], b[2]);
      n += 2;
    }
  };
  for (int k = 0; k < r; ++k) {
    const int i = cy + k, j = cy - k;
    for (int l = cx; l < cx + r; ++l) {
      // Mirrors the column about the centre: with cx = 10, l = 12 pairs with 8. Both diagonals are
      // taken, so the centre row and centre column count twice and the centre pixel four times.
      const int m = 2 * cx - l;
      if (m >= 0 && l < xyz.cols && j >= 0 && i < xyz.rows) {
        take(i, l, j, m);
        take(j, l, i, m);
      }
      if (n > 48) break;
    }
  }
  if (n == 0) return cv::Point3f(0.f, 0.f, 0.f);
  return sum / static_cast<float>(n);
}

double calcRotatedRectIOU(const cv::RotatedRect& a, const cv::RotatedRect& b) {
  cv::Point2f ca[4], cb[4];
  a.points(ca);
  b.points(cb);
  const std::vector<cv::Point2f> pa(ca, ca + 4), pb(cb, cb + 4);
  std::vector<cv::Point2f> inter;
  // Nested rectangles count as intersecting (handleNested).
  const float area = cv::intersectConvexConvex(pa, pb, inter, true);
  if (inter.empty() || !(area > 0.f)) return 0.0;
  // Union is the sum of both areas less the overlap: two 10 x 10 squares sharing 50 give 50 / 150,
  // about 0.33.
  const double u = static_cast<double>(a.size.width * a.size.height) +
                   static_cast<double>(b.size.width * b.size.height) - static_cast<double>(area);
  if (u < 1e-6) return 0.0;
  return static_cast<double>(area) / u;
}

}  // namespace sorbanet
