// Local-plane smoothing at half resolution.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "load_cv_func.h"
#include "ov_image_filter_priv.h"

using qv::filt::Empty;

namespace {

// Smooths a 16-bit depth image by fitting local planes at half resolution and writing the result
// back at full size. ApplySmoothFilter copies the input to the output and halves the ray image,
// SmoothHalf builds and refines the half-size depth, and the final loop overwrites output pixels
// only where neighbouring half-size values agree. Pixels it skips therefore keep their input
// depth. Half-size depths are input values divided by 1000, with 0 meaning no value.
constexpr float kValid = 0.00001f;
constexpr float kSupport = 0.00000001f;
constexpr float kStep = 0.01f;

void SmoothHalf(const cv::Mat& depth, const cv::Mat& rh, cv::Mat& E) {
  const int hr = depth.rows / 2, hc = depth.cols / 2;
  cv::Mat S(hr, hc, CV_32FC1);
  for (int j = 0; j < hr; ++j)
    for (int k = 0; k < hc; ++k) {
      // Zeros are left out of the mean: 1000, 1002, 0, 1004 give 3006 / 3 / 1000 = 1.002. An odd
      // last row or column is not read.
      float sum = 0.0f;
      int n = 0;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
          const float v = depth.at<uint16_t>(2 * j + a, 2 * k + b);
          if (v > kValid) {
            sum += v;
            ++n;
          }
        }
      S.at<float>(j, k) = n ? sum / n / 1000.0f : 0.0f;
    }
  cv::medianBlur(S, E, 3);
  cv::Mat W, A;
  // W becomes the share of valid pixels in each 5x5 window, so dividing the plain mean by it gives
  // the mean of valid pixels alone: 10 of 25 pixels at 2.0 give 0.8 / 0.4 = 2.0.
  cv::threshold(E, W, kValid, 1, cv::THRESH_BINARY);
  cv::boxFilter(W, W, -1, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::boxFilter(E, A, -1, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::divide(A, W, A, 1);
  cv::Mat N = cv::Mat::zeros(hr, hc, CV_32FC3), B;
  const int nb[4][2] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
  for (int it = 0; it < 5; ++it) {
    // Each pass reads this snapshot while writing E, so the result does not depend on the order in
    // which pixels are visited.
    S = E.clone();
    for (int j = 1; j <= hr - 2; ++j)
      for (int k = 1; k <= hc - 2; ++k) {
        if (S.at<float>(j, k - 1) < kSupport || S.at<float>(j, k + 1) < kSupport || S.at<float>(j - 1, k) < kSupport ||
            S.at<float>(j + 1, k) < kSupport)
          continue;
        // Scaling a pixel's ray by its depth gives its 3D point; the cross product of the
        // horizontal and vertical differences is the surface normal there.
        auto P = [&](int a, int b) { return rh.at<cv::Vec3f>(a, b) * S.at<float>(a, b); };
        const cv::Vec3f h = P(j, k + 1) - P(j, k - 1);
        const cv::Vec3f v = P(j + 1, k) - P(j - 1, k);
        const cv::Vec3f c = h.cross(v);
        const float len = static_cast<float>(cv::norm(c));
        if (len == 0.0f) continue;  // no plane through collinear points
        N.at<cv::Vec3f>(j, k) = c / len;
      }
    // Averaging also gives normals to border pixels and to pixels skipped above, as long as a
    // neighbour in the window has one.
    cv::boxFilter(N, B, -1, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    for (int j = 0; j < hr; ++j)
      for (int k = 0; k < hc; ++k) {
        const cv::Vec3f b = B.at<cv::Vec3f>(j, k);
        const float len = static_cast<float>(cv::norm(b));
        if (len > kValid) N.at<cv::Vec3f>(j, k) = b / len;
      }
    for (int j = 0; j < hr; ++j)
      for (int k = 0; k < hc; ++k) {
        const float sp = S.at<float>(j, k);
        if (sp < kValid) continue;
        const cv::Vec3f n = N.at<cv::Vec3f>(j, k);
        const float d = n.dot(rh.at<cv::Vec3f>(j, k));
        // A ray nearly parallel to the plane, or a zero normal, would make the division below blow
        // up.
        if (std::fabs(d) < kValid) continue;
        float sum = 0.0f;
        int count = 0;
        for (const auto& o : nb) {
          const int qj = j + o[0], qk = k + o[1];
          if (qj < 0 || qj >= hr || qk < 0 || qk >= hc) continue;
          // The first pass takes the neighbour's window mean, which is less noisy. That window
          // also covers the valid centre pixel, so the mean rests on at least one value.
          const float zq = it == 0 ? A.at<float>(qj, qk) : S.at<float>(qj, qk);
          if (zq < kValid) continue;
          // Depth at which this pixel's ray meets the plane through the neighbour's point. The
          // normal's sign cancels in the quotient.
          const float t = std::fabs(zq * n.dot(rh.at<cv::Vec3f>(qj, qk)) / d);
          // The clamp limits a pass to 0.01: with sp = 2.0 and t = 2.03 the candidate is 2.01.
          // Five passes thus move a pixel by about 0.05 at most.
          const float step = std::min(kStep, std::max(-kStep, t - sp));
          sum += sp + step;
          ++count;
        }
        if (count > 0) E.at<float>(j, k) = sum / count;
      }
    N.setTo(0);
  }
}

inline bool Near(float x, float y, float scale) {
  return std::fabs(static_cast<double>(x) - y) <= 0.03 * static_cast<double>(scale);
}

// Drops the fraction: 2.015625 becomes 2015.
inline uint16_t ToDepth(float m) { return static_cast<uint16_t>(static_cast<unsigned>(m * 1000.0f)); }

}  // namespace

extern "C" OV_EXPORT int ApplySmoothFilter(OvMat depth, OvMat out, OvMat rays) {
  FLOG_T("");
  OvTime timer;
  cv::Mat src = OvMat2CvMat(depth), dst = OvMat2CvMat(out), ray = OvMat2CvMat(rays);
  if (Empty(src) || src.type() != CV_16UC1 || !qv::filt::SameShape(src, dst) || dst.data == src.data || Empty(ray) ||
      ray.type() != CV_32FC3 || ray.rows != src.rows || ray.cols != src.cols) {
    FLOG_E("input illegal");
    return -4;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  cv::Mat rh;
  try {
    // dst already has the input's shape, so the copy lands in the caller's buffer instead of a new
    // allocation.
    src.copyTo(dst);
    cv_resize(ray, rh, cv::Size(src.cols / 2, src.rows / 2), 0, 0, cv::INTER_LINEAR);
  } catch (const cv::Exception& e) {
    FLOG_E(e.what());
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  } catch (...) {
    FLOG_E("unknow error");
    return OV_ERROR;
  }
  const int hr = src.rows / 2, hc = src.cols / 2;
  if (hr == 0 || hc == 0) return 0;
  cv::Mat E;
  SmoothHalf(src, rh, E);
  for (int r = 0; r < hr; ++r)
    for (int c = 0; c < hc; ++c) {
      const bool last_c = c == hc - 1, last_r = r == hr - 1;
      float a = E.at<float>(r, c), b, g, h;
      if (last_r && last_c) {
        b = g = h = a;
      } else if (last_r) {
        b = E.at<float>(r, c + 1);
        g = a;
        h = a;
      } else if (last_c) {
        g = E.at<float>(r + 1, c);
        b = a;
        h = g;
      } else {
        b = E.at<float>(r, c + 1);
        g = E.at<float>(r + 1, c);
        h = E.at<float>(r + 1, c + 1);
      }
      // Depth edges are not blended: with a = 2.0, b = 2.05 passes the 3% test (0.05 against
      // 0.0615) and 2.1 fails (0.1 against 0.063).
      if (a == 0 || b == 0 || g == 0 || h == 0 || !Near(b, a, std::max(a, b)) || !Near(g, h, std::max(g, h))) continue;
      if (Near(a, g, std::max(a, g))) {
        dst.at<uint16_t>(2 * r, 2 * c) = ToDepth(a);
        dst.at<uint16_t>(2 * r + 1, 2 * c) = ToDepth((a + g) / 2);
      }
      // The right column mixes both rows, so it compares row sums. For a = 2, b = g = 2.03125, h =
      // 2.0625 the block becomes 2000, 2015 above 2015, 2031.
      if (Near(a + b, g + h, std::max(a + b, g + h))) {
        dst.at<uint16_t>(2 * r, 2 * c + 1) = ToDepth((a + b) / 2);
        dst.at<uint16_t>(2 * r + 1, 2 * c + 1) = ToDepth((a + b + g + h) / 4);
      }
    }
  FLOG_T("");
  return 0;
}

extern "C" OV_EXPORT int ApplySmoothFilter2(void* handle) {
  OvTime timer;
  if (handle == nullptr) {
    FLOG_E("input PARAMS_HANDLE is NULL! ", "handle");
    return -3;
  }
  qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(handle);
  // The null test must precede this, since the mutex lives inside the handle's object.
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  if (Empty(p->cur_depth)) {
    FLOG_E("image empty");
    return -4;
  }
  FLOG_D(timer.GetTotalTime());
  return 0;
}
