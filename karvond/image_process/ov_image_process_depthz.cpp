// Depth to Z and back: radial distances along each pixel's ray become
// distances along the optical axis (factor 1 / sqrt(x^2 + y^2 + 1)).
#include "ov_image_process_depthz.h"

#include <cmath>
#include <functional>

#include "ov_image_process_util.h"

namespace qv {
namespace {

// Truncates toward zero and saturates into the 16-bit range.
inline int TruncSat16(float z) {
  if (!(z > 0.0f)) return 0;  // negatives and NaN
  if (z >= 65535.0f) return 65535;
  return static_cast<int>(z);
}

// Calls fn(row, col) for every linear pixel index, split over the pool.
void ForEachIndex(const cv::Mat& img, const std::function<void(int, int)>& fn) {
  const int cols = img.cols;
  const int count = img.rows * img.cols;
  if (count <= 0) return;
  cv::parallel_for_(cv::Range(0, count), LambdaParallelLoopBody([&](cv::Range range) {
                      int r = range.start / cols;
                      int c = range.start % cols;
                      for (int i = range.start; i < range.end; ++i) {
                        fn(r, c);
                        if (++c == cols) {
                          c = 0;
                          ++r;
                        }
                      }
                    }),
                    static_cast<double>(g_qv_thread_num));
}

}  // namespace

int DepthToZCpu(cv::Mat& depth, const cv::Mat& ratio, int offset, int minimum, int maximum) {
  if (depth.channels() != 1 || ratio.type() != CV_32FC1 || depth.size() != ratio.size()) return -4;
  const float off = static_cast<float>(offset);
  if (depth.depth() == CV_16U) {
    ForEachIndex(depth, [&](int r, int c) {
      uint16_t& d = depth.at<uint16_t>(r, c);
      if (d == 0) return;
      const int z = TruncSat16(std::fmaf(static_cast<float>(d), ratio.at<float>(r, c), off));
      d = (z < minimum || z > maximum) ? 0 : static_cast<uint16_t>(z);
    });
    return 0;
  }
  if (depth.depth() == CV_32F) {
    const float fmin = static_cast<float>(minimum);
    const float fmax = static_cast<float>(maximum);
    ForEachIndex(depth, [&](int r, int c) {
      float& v = depth.at<float>(r, c);
      if (!(v >= 1.0f)) return;  // below 1, zero, negative or NaN: no depth
      const float z = std::fmaf(v, ratio.at<float>(r, c), off);
      v = (z < fmin || z > fmax) ? 0.0f : z;
    });
    return 0;
  }
  return -4;
}

int ZToDepthCpu(cv::Mat& depth, const cv::Mat& ratio) {
  if (depth.channels() != 1 || ratio.type() != CV_32FC1 || depth.size() != ratio.size()) return -4;
  if (depth.depth() == CV_16U) {
    ForEachIndex(depth, [&](int r, int c) {
      uint16_t& d = depth.at<uint16_t>(r, c);
      if (d == 0) return;
      d = static_cast<uint16_t>(TruncSat16(static_cast<float>(d) / ratio.at<float>(r, c)));
    });
    return 0;
  }
  if (depth.depth() == CV_32F) {
    ForEachIndex(depth, [&](int r, int c) {
      float& v = depth.at<float>(r, c);
      if (!(v >= 1.0f)) return;
      v = v / ratio.at<float>(r, c);
    });
    return 0;
  }
  return -4;
}

}  // namespace qv
