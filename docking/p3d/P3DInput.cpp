// Working input of the leg detection: 240 x 320 XYZ, oriented and rotated by
// the installation, its depth display, and the ground-height estimate.
#include <algorithm>
#include <cmath>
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

// The input brought to the working size: 240 x 320 as it is, twice that by
// picking samples, larger ones resized, smaller ones centred on zeros.
cv::Mat workingInput(const cv::Mat& xyz, cv::Mat& store) {
  if (xyz.rows == kRows && xyz.cols == kCols) return xyz;
  cv::Mat out;
  if (xyz.rows == 2 * kRows && xyz.cols == 2 * kCols) {
    // Pick samples instead of interpolating: a hole must not blend with its neighbours.
    out = reuse(store, kRows, kCols, CV_32FC3);
    for (int r = 0; r < kRows; ++r) {
      const cv::Vec3f* even = xyz.ptr<cv::Vec3f>(2 * r);
      const cv::Vec3f* odd = xyz.ptr<cv::Vec3f>(2 * r + 1);
      cv::Vec3f* o = out.ptr<cv::Vec3f>(r);
      for (int c = 0; c < kCols; ++c) o[c] = even[2 * c][2] > 0.1f ? even[2 * c] : odd[2 * c];
    }
  } else if (xyz.cols > kCols || xyz.rows > kRows) {
    cv::resize(xyz, out, cv::Size(kCols, kRows), 0, 0, cv::INTER_LINEAR);
  } else {
    out = cv::Mat::zeros(kRows, kCols, CV_32FC3);
    xyz.copyTo(out(cv::Rect((kCols - xyz.cols) / 2, (kRows - xyz.rows) / 2, xyz.cols, xyz.rows)));
  }
  return out;
}

// The working image turned by the orientation into `store`. Unturned and
// rotated, only the two-pixel border is copied: the interior comes from the
// rotation pass.
void orient(const cv::Mat& input, int o, bool rotate, cv::Mat& store) {
  if (o == 0) {
    if (rotate) {
      input.rowRange(0, 2).copyTo(store.rowRange(0, 2));
      input.rowRange(kRows - 2, kRows).copyTo(store.rowRange(kRows - 2, kRows));
      input.colRange(0, 2).copyTo(store.colRange(0, 2));
      input.colRange(kCols - 2, kCols).copyTo(store.colRange(kCols - 2, kCols));
    } else {
      input.copyTo(store);
    }
  } else if (o == 2) {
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
inline void paintVector(const cv::v_float32 (&z)[4], cv::Vec3b* d) {
  const cv::v_float32 half = cv::vx_setall_f32(0.5f), z0 = cv::vx_setall_f32(500.0f), step = cv::vx_setall_f32(12.0f),
                      lo = cv::vx_setzero_f32(), hi = cv::vx_setall_f32(255.0f);
  cv::v_int32 n[4], m[4];
  for (int k = 0; k < 4; ++k) {
    // Rounded like cvRound: to the nearest, ties to even.
    n[k] = cv::v_round(cv::v_min(cv::v_max((z[k] - z0) / step, lo), hi));
    m[k] = cv::v_reinterpret_as_s32(z[k] > half);
  }
  const cv::v_uint8 nb = cv::v_pack_u(cv::v_pack(n[0], n[1]), cv::v_pack(n[2], n[3]));
  const cv::v_uint8 mb = cv::v_reinterpret_as_u8(cv::v_pack(cv::v_pack(m[0], m[1]), cv::v_pack(m[2], m[3])));
  const cv::v_uint8 bg = cv::vx_setall_u8(10), zero = cv::vx_setzero_u8();
  const cv::v_uint8 green = cv::v_select(nb == zero, zero, cv::vx_setall_u8(255) - nb);
  cv::v_store_interleave(&d[0][0], cv::v_select(mb, nb, bg), cv::v_select(mb, green, bg),
                         cv::v_select(mb, cv::vx_setall_u8(32), bg));
}
#endif

#if CV_SIMD
// The z lanes of W points; x and y go unused.
inline cv::v_float32 loadZ(const cv::Vec3f* p) {
  cv::v_float32 x, y, z;
  cv::v_load_deinterleave(&p[0][0], x, y, z);
  return z;
}
#endif

// One row of the interior. Where the source has depth, `out` takes the
// rotated point; points too near to be measurements keep their values.
// `rotated` may be `out` itself (rotated straight into it) and `source` may
// be `out` (a turned copy rotated elsewhere); without `rotated` every point
// stays. Every display pixel of the row is written: its depth colour or the
// background.
void finishRow(const cv::Vec3f* source, const cv::Vec3f* rotated, cv::Vec3f* out, cv::Vec3b* d, int width) {
  int c = 0;
#if CV_SIMD
  constexpr int W = cv::v_float32::nlanes;
  const cv::v_float32 half = cv::vx_setall_f32(0.5f);
  for (; c + 4 * W <= width; c += 4 * W) {
    cv::v_float32 zs[4];
    for (int k = 0; k < 4; ++k) {
      const int at = c + k * W;
      zs[k] = loadZ(source + at);
      if (!rotated) continue;
      // Whole vectors measured or not are copied as they are; z is read
      // before any point of the group is written.
      const cv::v_float32 measured = zs[k] > half;
      if (cv::v_check_all(measured)) {
        zs[k] = loadZ(rotated + at);
        if (out != rotated) std::copy(rotated + at, rotated + at + W, out + at);
      } else if (!cv::v_check_any(measured)) {
        if (out != source) std::copy(source + at, source + at + W, out + at);
      } else {
        zs[k] = cv::v_select(measured, loadZ(rotated + at), zs[k]);
        for (int j = at; j < at + W; ++j) out[j] = source[j][2] > 0.5f ? rotated[j] : source[j];
      }
    }
    paintVector(zs, d + c);
  }
#endif
  for (; c < width; ++c) {
    const cv::Vec3f q = rotated && source[c][2] > 0.5f ? rotated[c] : source[c];
    out[c] = q;
    d[c] = cv::Vec3b(10, 10, 10);
    paint(d[c], q[2], cvRound(std::min(std::max((q[2] - 500.0f) / 12.0f, 0.0f), 255.0f)));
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

  // p3dXYZ: an own copy of the input, turned by the orientation and rotated by the installation.
  const Eigen::Matrix3f R = getP3DRotationMatrix();
  const bool rotate = !nearIdentity(R);
  const cv::Rect interior(2, 2, kCols - 4, kRows - 4);
  cv::Mat& xyzStore = reuse(p3dXYZStore, kRows, kCols, CV_32FC3);
  const int o = orientationIndex(orientation);
  orient(p3dInput, o, rotate, xyzStore);
  p3dXYZ = xyzStore;
  const cv::Mat& source = o == 0 ? p3dInput : xyzStore;

  // The interior is rotated in one vectorised pass: unturned straight into
  // p3dXYZ (near points are put back after), turned beside it.
  cv::Mat rotated;
  if (rotate) {
    cv::Matx33f M;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M(i, j) = R(i, j);
    rotated = o == 0 ? p3dXYZ(interior) : reuse(p3dRotateStore, interior.height, interior.width, CV_32FC3);
    cv::transform(source(interior), rotated, M);
  }
  // The display's border is background; the rows below write every interior pixel.
  p3dDisplay.rowRange(0, 2).setTo(background);
  p3dDisplay.rowRange(kRows - 2, kRows).setTo(background);
  p3dDisplay.colRange(0, 2).setTo(background);
  p3dDisplay.colRange(kCols - 2, kCols).setTo(background);
  for (int r = 0; r < interior.height; ++r)
    finishRow(source.ptr<cv::Vec3f>(r + 2) + 2, rotate ? rotated.ptr<cv::Vec3f>(r) : nullptr,
              p3dXYZ.ptr<cv::Vec3f>(r + 2) + 2, p3dDisplay.ptr<cv::Vec3b>(r + 2) + 2, interior.width);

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
