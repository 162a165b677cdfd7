// Reference rules of the rectangular-window and cross-window filters, written
// from their equations, for the CPU and PoCL tests.
#pragma once

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>

namespace wref {

// Rectangular-window rule at an interior pixel of a float image.
inline float RectPixel(const cv::Mat& in, int i, int j, float fill, float avg) {
  const float z = in.at<float>(i, j);
  int n = 0, D = 0;
  float S = 0, mx = -1, mn = 1e30f;
  for (int r = i - 1; r <= i + 1; ++r)
    for (int dx = -2; dx <= 2; ++dx) {
      const float v = in.at<float>(r, j + dx);
      if (v == 0) continue;
      if (z != 0) {
        if (std::fabs(v - z) < (z / 1000.0f) * (0.5f + std::abs(dx) * avg)) {
          ++n;
          S += v;
        }
      } else {
        ++n;
        S += v;
        D += dx;
        mx = std::max(mx, v);
        mn = std::min(mn, v);
      }
    }
  if (z != 0) return n >= 7 ? S / n : 0.0f;
  return (n >= 7 && std::abs(D) <= 3 && mx - mn <= fill) ? S / n : 0.0f;
}

// One pixel of the line (window = false) or window kernel rule.
inline float CrossKernelPixel(const cv::Mat& in, int y, int x, float param, int min_count, bool window) {
  const int rows = in.rows, cols = in.cols;
  auto at = [&](int r, int c) { return in.at<float>(std::min(std::max(r, 0), rows - 1), c); };
  const float c = at(y, x);
  float sum = c;
  int count = 1, tested = 0;
  auto vertical = [&]() {
    for (int d = 2; d >= 1; --d) {
      const float u = at(y - d, x), b = at(y + d, x);
      if (std::fabs(u - c) < param && std::fabs(b - c) < param) {
        sum += u + b;
        count += 2;
      }
    }
  };
  auto horizontal = [&](int row) {
    for (int d = 4; d >= 1; --d) {
      if (x - d < 0 || x + d >= cols) continue;
      const float l = at(row, x - d), r = at(row, x + d), t = d * param;
      if (std::fabs(l - c) < t && std::fabs(r - c) < t) {
        sum += l + r;
        count += 2;
      }
    }
  };
  if (window) {
    vertical();
    for (int r = -2; r <= 2; ++r) horizontal(y + r);
    tested = count;
  } else {
    horizontal(y);
    tested = count;
    vertical();
  }
  const float mean = sum / count;
  return (std::fabs(mean - c) < 1.5f && tested > min_count) ? mean : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace wref
