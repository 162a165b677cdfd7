// Working input of the leg detection: 240 x 320 XYZ, oriented and rotated by
// the installation, its depth display, and the ground-height estimate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/ForkliftPose.h"
#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {

namespace {
constexpr int kRows = 240, kCols = 320;

int64_t msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() / 1000000;
}

// Keeps a working image's storage from frame to frame unless someone else still holds it.
cv::Mat& reuse(cv::Mat& store, int rows, int cols, int type) {
  if (store.u && store.u->refcount > 1) store.release();
  store.create(rows, cols, type);
  return store;
}

int orientationIndex(int32_t o) { return ((o % 4) + 4) % 4; }

bool nearIdentity(const Eigen::Matrix3f& r) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const float d = r(i, j);
      if (i == j) {
        if (std::fabs(d - 1.0f) > 1e-5f * std::min(std::fabs(d), 1.0f)) return false;
      } else if (std::fabs(d) > 1e-5f) {
        return false;
      }
    }
  return true;
}
}  // namespace

Eigen::Matrix3f QuorlHarbent::getP3DRotationMatrix() const {
  const int o = orientationIndex(orientation);
  const float turn = static_cast<float>(o * 90);
  const float rad = static_cast<float>(static_cast<double>(turn) * 0.017453293);
  return getInstallationRotationMatrix() * torVan::fromEulers(0.0f, 0.0f, rad);
}

int QuorlHarbent::reflectRectify() {
  logger->error("镜像修复算法尚未迁移");
  return -1;
}

namespace {

bool twiceWorkingSize(const cv::Mat& xyz) { return xyz.rows == 2 * kRows && xyz.cols == 2 * kCols; }

#if CV_SIMD128
// The first, third, fifth and seventh of 8 points (24 floats from p) stored as 4 points.
inline void storeEvenPoints(const float* p, float* o) {
  const cv::v_float32x4 v0 = cv::v_load(p), v1 = cv::v_load(p + 4), v2 = cv::v_load(p + 8), v3 = cv::v_load(p + 12),
                        v4 = cv::v_load(p + 16), v5 = cv::v_load(p + 20);
  cv::v_float32x4 lo, hi, lo2, hi2;
  cv::v_zip(v0, v1, lo, hi);
  cv::v_zip(v3, v4, lo2, hi2);
  cv::v_store(o, cv::v_combine_low(v0, hi));
  cv::v_store(o + 4, cv::v_combine_low(cv::v_extract<3>(v1, v2), v3));
  cv::v_store(o + 8, cv::v_combine_low(hi2, cv::v_extract<3>(v4, v5)));
}
#endif

// Rows [r0, r1) of the working image from an input twice its size. Samples
// are picked instead of interpolated: a hole must not blend with its
// neighbours. A sample without depth takes the one below it.
void pickRows(const cv::Mat& xyz, cv::Mat& out, int r0, int r1) {
  for (int r = r0; r < r1; ++r) {
    const float* even = xyz.ptr<float>(2 * r);
    const float* odd = xyz.ptr<float>(2 * r + 1);
    float* o = out.ptr<float>(r);
    // The sample at column c.
    auto pick = [&](int c) {
      const float* p = even[6 * c + 2] > 0.1f ? even + 6 * c : odd + 6 * c;
      o[3 * c] = p[0];
      o[3 * c + 1] = p[1];
      o[3 * c + 2] = p[2];
    };
#if CV_SIMD128
    // Four samples at a time, whole from one row when they can be.
    static_assert(kCols % 4 == 0, "whole groups of four samples");
    const cv::v_float32x4 tenth = cv::v_setall_f32(0.1f);
    for (int c = 0; c < kCols; c += 4) {
      // The 4 samples' z: lane 2 of the first and fourth vector of the 8
      // points, lane 0 of the third and sixth.
      const float* e = even + 6 * c;
      const cv::v_float32x4 z02 = cv::v_combine_high(cv::v_load(e), cv::v_load(e + 12));
      const cv::v_float32x4 z13 = cv::v_combine_low(cv::v_load(e + 8), cv::v_load(e + 20));
      const int fromEven = (cv::v_signmask(z02 > tenth) & 5) | (cv::v_signmask(z13 > tenth) & 5) << 1;
      if (fromEven == 15) {
        storeEvenPoints(e, o + 3 * c);
      } else if (fromEven == 0) {
        storeEvenPoints(odd + 6 * c, o + 3 * c);
      } else {
        for (int k = 0; k < 4; ++k) pick(c + k);
      }
    }
#else
    for (int c = 0; c < kCols; ++c) pick(c);
#endif
  }
}

// The input brought to the working size: 240 x 320 as it is, larger ones
// resized, smaller ones centred on zeros. Twice the working size only gets
// its storage here: its rows are picked where they are used.
cv::Mat workingInput(const cv::Mat& xyz, cv::Mat& store) {
  if (xyz.rows == kRows && xyz.cols == kCols) return xyz;
  if (twiceWorkingSize(xyz)) return reuse(store, kRows, kCols, CV_32FC3);
  cv::Mat out;
  if (xyz.cols > kCols || xyz.rows > kRows) {
    cv::resize(xyz, out, cv::Size(kCols, kRows), 0, 0, cv::INTER_LINEAR);
  } else {
    out = cv::Mat::zeros(kRows, kCols, CV_32FC3);
    xyz.copyTo(out(cv::Rect((kCols - xyz.cols) / 2, (kRows - xyz.rows) / 2, xyz.cols, xyz.rows)));
  }
  return out;
}

// The working image turned by a quarter or half turn into `store`.
void turn(const cv::Mat& input, int o, cv::Mat& store) {
  if (o == 2) {
    cv::rotate(input, store, cv::ROTATE_180);
  } else {
    cv::Mat turned;
    cv::rotate(input, turned, o == 1 ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_90_COUNTERCLOCKWISE);
    store.setTo(cv::Scalar::all(0));
    turned.rowRange(40, 280).copyTo(store.colRange(40, 280));
  }
}

// Depth colour of a display pixel: (0, 0, 32) at 500 mm and nearer, shading
// to (255, 0, 32) by 12 mm steps; pixels without depth keep the background.
inline void paint(cv::Vec3b& d, float z, int n) {
  if (z > 0.5f) d = n == 0 ? cv::Vec3b(0, 0, 32) : cv::Vec3b(static_cast<uchar>(n), static_cast<uchar>(255 - n), 32);
}

#if CV_SIMD
// Display colours of 4 x W depths with the rule of paint(), the background
// where there is no depth: a full vector of bytes at once.
inline void paintVector(const cv::v_float32& z0, const cv::v_float32& z1, const cv::v_float32& z2,
                        const cv::v_float32& z3, cv::Vec3b* d) {
  // Rounded like cvRound: to the nearest, ties to even.
  auto level = [](const cv::v_float32& z) {
    return cv::v_round(cv::v_min(cv::v_max((z - cv::vx_setall_f32(500.0f)) / cv::vx_setall_f32(12.0f),
                                           cv::vx_setzero_f32()),
                                 cv::vx_setall_f32(255.0f)));
  };
  auto shown = [](const cv::v_float32& z) { return cv::v_reinterpret_as_s32(z > cv::vx_setall_f32(0.5f)); };
  const cv::v_uint8 nb = cv::v_pack_u(cv::v_pack(level(z0), level(z1)), cv::v_pack(level(z2), level(z3)));
  const cv::v_uint8 mb =
      cv::v_reinterpret_as_u8(cv::v_pack(cv::v_pack(shown(z0), shown(z1)), cv::v_pack(shown(z2), shown(z3))));
  const cv::v_uint8 bg = cv::vx_setall_u8(10), zero = cv::vx_setzero_u8();
  const cv::v_uint8 green = cv::v_select(nb == zero, zero, cv::vx_setall_u8(255) - nb);
  cv::v_store_interleave(&d[0][0], cv::v_select(mb, nb, bg), cv::v_select(mb, green, bg),
                         cv::v_select(mb, cv::vx_setall_u8(32), bg));
}

// W points copied (cv::Vec is not trivially copyable: std::copy would go point by point).
inline void copyPoints(const cv::Vec3f* from, cv::Vec3f* to) {
  constexpr int W = cv::v_float32::nlanes;
  for (int k = 0; k < 3; ++k) cv::v_store(&to[0][0] + k * W, cv::vx_load(&from[0][0] + k * W));
}

// The z lanes of W points; x and y go unused.
inline cv::v_float32 loadZ(const cv::Vec3f* p) {
  cv::v_float32 x, y, z;
  cv::v_load_deinterleave(&p[0][0], x, y, z);
  return z;
}
#endif

#if CV_SIMD
// W points of a row: where the source has depth, `out` takes the rotated
// point; points too near to be measurements keep their values. Returns the
// z to show; `measured` is set when any point has depth.
inline cv::v_float32 finishPoints(const cv::Vec3f* source, const cv::Vec3f* rotated, cv::Vec3f* out, bool& measured) {
  constexpr int W = cv::v_float32::nlanes;
  const cv::v_float32 z = loadZ(source);
  // Whole vectors measured or not are copied as they are; z is read before
  // any point of the vector is written.
  const cv::v_float32 deep = z > cv::vx_setall_f32(0.5f);
  if (!cv::v_check_any(deep)) {
    if (rotated && out != source) copyPoints(source, out);
    return z;
  }
  measured = true;
  if (!rotated) return z;
  if (cv::v_check_all(deep)) {
    if (out != rotated) copyPoints(rotated, out);
    return loadZ(rotated);
  }
  const cv::v_float32 shown = cv::v_select(deep, loadZ(rotated), z);
  for (int j = 0; j < W; ++j) out[j] = source[j][2] > 0.5f ? rotated[j] : source[j];
  return shown;
}
#endif

// One row of the interior, point by point as finishPoints() does. `rotated`
// may be `out` itself (rotated straight into it) and `source` may be `out`
// (a turned copy rotated elsewhere); without `rotated` the points are
// already in place. Every display pixel of the row is written: its depth
// colour or the background.
void finishRow(const cv::Vec3f* source, const cv::Vec3f* rotated, cv::Vec3f* out, cv::Vec3b* d, int width) {
  int c = 0;
#if CV_SIMD
  constexpr int W = cv::v_float32::nlanes;
  auto at = [&](int k) { return rotated ? rotated + c + k * W : nullptr; };
  for (; c + 4 * W <= width; c += 4 * W) {
    bool measured = false;
    const cv::v_float32 z0 = finishPoints(source + c, at(0), out + c, measured);
    const cv::v_float32 z1 = finishPoints(source + c + W, at(1), out + c + W, measured);
    const cv::v_float32 z2 = finishPoints(source + c + 2 * W, at(2), out + c + 2 * W, measured);
    const cv::v_float32 z3 = finishPoints(source + c + 3 * W, at(3), out + c + 3 * W, measured);
    if (measured)
      paintVector(z0, z1, z2, z3, d + c);
    else
      std::memset(&d[c][0], 10, 3 * 4 * W);  // nothing measured: all background
  }
  // The last whole vectors of the row, painted beside and copied.
  if (const int vectors = (width - c) / W) {
    bool measured = false;
    cv::v_float32 z[4] = {cv::vx_setzero_f32(), cv::vx_setzero_f32(), cv::vx_setzero_f32(), cv::vx_setzero_f32()};
    for (int k = 0; k < vectors; ++k) z[k] = finishPoints(source + c + k * W, at(k), out + c + k * W, measured);
    cv::Vec3b part[4 * W];
    paintVector(z[0], z[1], z[2], z[3], part);
    std::memcpy(&d[c][0], &part[0][0], 3 * W * vectors);
    c += vectors * W;
  }
#endif
  for (; c < width; ++c) {
    const cv::Vec3f q = rotated && source[c][2] > 0.5f ? rotated[c] : source[c];
    out[c] = q;
    d[c] = cv::Vec3b(10, 10, 10);
    paint(d[c], q[2], cvRound(std::min(std::max((q[2] - 500.0f) / 12.0f, 0.0f), 255.0f)));
  }
}

// Whether any of the points has depth.
bool hasDepth(const cv::Vec3f* p, int width) {
  int c = 0;
#if CV_SIMD
  constexpr int W = cv::v_float32::nlanes;
  const cv::v_float32 half = cv::vx_setall_f32(0.5f);
  for (; c + W <= width; c += W)
    if (cv::v_check_any(loadZ(p + c) > half)) return true;
#endif
  for (; c < width; ++c)
    if (p[c][2] > 0.5f) return true;
  return false;
}

// Rows [r0, r1) of the points and the display. `source` is the working
// input or its turned copy; `rotated`, when not empty, holds the rotated
// interior from row 2 on. Rows without depth (`depth` from r0 on), like the
// border, keep their points and show the background.
void finishRows(const cv::Mat& source, const cv::Mat& rotated, cv::Mat& points, cv::Mat& display, int r0, int r1,
                const bool* depth) {
  const size_t rowBytes = points.cols * points.elemSize();
  for (int r = r0; r < r1; ++r) {
    const cv::Vec3f* s = source.ptr<cv::Vec3f>(r);
    cv::Vec3f* out = points.ptr<cv::Vec3f>(r);
    uchar* d = display.ptr<uchar>(r);
    const bool kept = !depth[r - r0];
    if (s != out) {
      if (kept || rotated.empty()) {
        std::memcpy(&out[0][0], &s[0][0], rowBytes);
      } else {
        std::memcpy(&out[0][0], &s[0][0], 2 * sizeof(cv::Vec3f));
        std::memcpy(&out[kCols - 2][0], &s[kCols - 2][0], 2 * sizeof(cv::Vec3f));
      }
    }
    // The background is grey 10.
    if (kept) {
      std::memset(d, 10, display.cols * display.elemSize());
      continue;
    }
    std::memset(d, 10, 6);
    std::memset(d + 3 * (kCols - 2), 10, 6);
    finishRow(s + 2, rotated.empty() ? nullptr : rotated.ptr<cv::Vec3f>(r - 2), out + 2,
              reinterpret_cast<cv::Vec3b*>(d) + 2, kCols - 4);
  }
}

}  // namespace

int QuorlHarbent::prepareP3DInput(const cv::Mat& xyz) {
  prepareStart = std::chrono::steady_clock::now();
  p3dInput.release();
  p3dXYZ.release();
  p3dDisplay.release();
  resultImage.reset();
  p3dDisplay = reuse(p3dDisplayStore, kRows, kCols, CV_8UC3);
  const cv::Scalar background(10, 10, 10);
  projectionPreview = cv::Mat(32, 256, CV_8UC3, cv::Scalar(12, 12, 12));
  resultImage = std::make_shared<cv::Mat>(p3dDisplay);

  if (xyz.empty()) {
    p3dDisplay.setTo(background);
    logger->error("P3D input is empty");
    cv::putText(p3dDisplay, "Input Empty!", cv::Point(10, 120), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 255), 2,
                cv::LINE_8);
    return -1;
  }
  if (xyz.type() != CV_32FC3) {
    p3dDisplay.setTo(background);
    logger->error("P3D error type：actual={}，expected={}", xyz.type(), CV_32FC3);
    cv::putText(p3dDisplay, "Invalid Input Type!", cv::Point(10, 120), cv::FONT_HERSHEY_SIMPLEX, 0.8,
                cv::Scalar(0, 0, 255), 2, cv::LINE_8);
    return -1;
  }
  p3dInput = workingInput(xyz, p3dInputStore);
  const bool pick = twiceWorkingSize(xyz);

  // p3dXYZ: an own copy of the input, turned by the orientation and rotated by the installation.
  const Eigen::Matrix3f R = getP3DRotationMatrix();
  const bool rotate = !nearIdentity(R);
  p3dXYZ = reuse(p3dXYZStore, kRows, kCols, CV_32FC3);
  const int o = orientationIndex(orientation);
  if (o != 0) {
    if (pick) pickRows(xyz, p3dInput, 0, kRows);
    turn(p3dInput, o, p3dXYZ);
  }
  const cv::Mat& source = o == 0 ? p3dInput : p3dXYZ;

  // The interior is rotated unturned straight into p3dXYZ (near points are
  // put back after), turned beside it.
  cv::Mat rotated;
  cv::Matx33f M;
  if (rotate) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M(i, j) = R(i, j);
    rotated = o == 0 ? p3dXYZ(cv::Rect(2, 2, kCols - 4, kRows - 4))
                     : reuse(p3dRotateStore, kRows - 4, kCols - 4, CV_32FC3);
  }
  // A block of rows at a time, so that each step finds the rows the step
  // before left in the cache.
  constexpr int kBlock = 16;
  for (int r0 = 0; r0 < kRows; r0 += kBlock) {
    const int r1 = std::min(r0 + kBlock, kRows);
    if (pick && o == 0) pickRows(xyz, p3dInput, r0, r1);
    bool depth[kBlock];
    for (int r = r0; r < r1; ++r)
      depth[r - r0] = r >= 2 && r < kRows - 2 && hasDepth(source.ptr<cv::Vec3f>(r) + 2, kCols - 4);
    // Only runs of rows with depth are rotated: a row's points come out the
    // same whichever run it is in.
    for (int i0 = r0; rotate && i0 < r1;) {
      int i1 = i0;
      while (i1 < r1 && depth[i1 - r0]) ++i1;
      if (i1 > i0) {
        cv::Mat into = rotated.rowRange(i0 - 2, i1 - 2);
        cv::transform(source(cv::Range(i0, i1), cv::Range(2, kCols - 2)), into, M);
      }
      i0 = i1 + 1;
    }
    finishRows(source, rotated, p3dXYZ, p3dDisplay, r0, r1, depth);
  }

  logger->debug("P3D输入预处理完成：{}x{} -> {}x{}，orientation={}，耗时={}ms", xyz.cols, xyz.rows, p3dInput.cols,
                p3dInput.rows, o, msSince(prepareStart));
  return 0;
}

std::optional<float> QuorlHarbent::estimateGroundHeight(const cv::Mat& xyz, int32_t min_x, int32_t max_x, int32_t min_z,
                                                        int32_t max_z) const {
  if (xyz.empty() || xyz.type() != CV_32FC3) return std::nullopt;
  if (!(min_z > 0 && min_x < max_x && min_z < max_z)) return std::nullopt;
  const int rows = xyz.rows, cols = xyz.cols;
  const int r0 = rows > 5 ? rows / 2 : 2;
  if (r0 >= rows - 2) return std::nullopt;

  const float fminx = static_cast<float>(min_x), fmaxx = static_cast<float>(max_x);
  const float fminz = static_cast<float>(min_z), fmaxz = static_cast<float>(max_z);
  std::map<int, std::vector<cv::Vec3f>> bins;
  size_t N = 0;
  for (int r = r0; r <= rows - 3; ++r) {
    const cv::Vec3f* p = xyz.ptr<cv::Vec3f>(r);
    for (int c = 2; c <= cols - 3; ++c) {
      const cv::Vec3f& q = p[c];
      if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
      if (q[0] < fminx || q[0] > fmaxx || q[2] < fminz || q[2] > fmaxz) continue;
      ++N;
      if (q[1] < -400.0f || q[1] > 1073741824.0f) continue;
      bins[static_cast<int>(std::floor(q[1] / 10.0f))].push_back(q);
    }
  }
  const size_t S = std::max<size_t>(80, static_cast<size_t>(std::ceil(0.03 * static_cast<double>(N))));
  if (N < S || bins.empty()) return std::nullopt;

  std::vector<cv::Vec3f> band;
  std::vector<float> xs, zs, ys;
  for (auto it = bins.rbegin(); it != bins.rend(); ++it) {
    band = it->second;
    auto below = bins.find(it->first - 1);
    if (below != bins.end()) band.insert(band.end(), below->second.begin(), below->second.end());
    const size_t n = band.size();
    if (n < S) continue;
    xs.clear();
    zs.clear();
    for (const auto& q : band) {
      xs.push_back(q[0]);
      zs.push_back(q[2]);
    }
    std::sort(xs.begin(), xs.end());
    std::sort(zs.begin(), zs.end());
    const size_t lo = n / 10, hi = n - 1 - n / 10;
    const float x0 = xs[lo], x1 = xs[hi], z0 = zs[lo], z1 = zs[hi];
    const float dx = x1 - x0, dz = z1 - z0;
    if (dx < 300.0f || dz < 150.0f) continue;
    int cells[3][3] = {};
    for (const auto& q : band) {
      if (q[0] < x0 || q[0] > x1 || q[2] < z0 || q[2] > z1) continue;
      const int col = std::min(static_cast<int>(3.0f * (q[0] - x0) / dx), 2);
      const int row = std::min(static_cast<int>(3.0f * (q[2] - z0) / dz), 2);
      ++cells[row][col];
    }
    const int Q = n > 399 ? static_cast<int>(n / 100) : 3;
    int covered = 0;
    for (auto& row : cells)
      for (int v : row) covered += v >= Q ? 1 : 0;
    if (covered <= 5) continue;
    ys.clear();
    for (const auto& q : band) ys.push_back(q[1]);
    std::nth_element(ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(n / 2), ys.end());
    return ys[n / 2];
  }
  return std::nullopt;
}

}  // namespace algPlatform_QH
