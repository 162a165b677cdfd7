// Auto exposure: proposed exposure time and gain from the brightness of the
// latest colour or amplitude image, measured in 16 x 16 blocks.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "load_cv_func.h"
#include "ov_image_process_color.h"
#include "ov_image_process_util.h"

namespace {

// Proposes a shutter and gain by comparing one ranked block brightness with a target and moving
// the shutter by the fraction kp of the error. Both entry points go through Brightness, RankValue
// and, when the error is large enough, Decide, which applies the limits. AutoExposure measures the
// centre of the image, while AutoExposureTof measures a rectangle shared by the whole process and
// guarded by a mutex. Once the output pointers pass their check they are preset to the current
// values, so a kept exposure or an empty image changes nothing.
struct Roi {
  int x = 0, y = 0, width = 0, height = 0;
};
Roi g_ae_roi;
std::mutex g_ae_mutex;

// Leaves an eighth of the image free on each side: 640 x 480 gives a 480 x 360 region at (80, 60).
cv::Rect CentreRegion(int w, int h) {
  return cv::Rect(static_cast<int>(w * 0.25f * 0.5f), static_cast<int>(h * 0.25f * 0.5f), static_cast<int>(w * 0.75f),
                  static_cast<int>(h * 0.75f));
}

// Block value at rank k of the 256 block means of region r.
float RankValue(const cv::Mat& grey, const cv::Rect& r, int k) {
  // Integer division drops the remainder at the right and bottom: a height of 360 gives blocks of
  // 22 rows and leaves 8 rows unmeasured.
  const int bw = r.width / 16, bh = r.height / 16;
  std::vector<int> values(256, 0);
  if (bw > 0 && bh > 0) {
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) {
        cv::Mat block = grey(cv::Rect(r.x + i * bw, r.y + j * bh, bw, bh));
        // The mean is cut to a whole number, and just the first channel counts.
        values[j * 16 + i] = static_cast<int>(cv_mean(block)[0]);
      }
  }
  // Sorted upwards, so k must be 0 to 255 and a higher k follows brighter blocks. Rank 230 leaves
  // 25 places above it, which keeps a few very bright blocks from setting the exposure.
  std::sort(values.begin(), values.end());
  return static_cast<float>(values[k]);
}

cv::Mat Brightness(const cv::Mat& img, bool allow_encoded) {
  cv::Mat m = img;
  // A single row or column is taken as the bytes of an encoded picture and decoded to grey.
  if (allow_encoded && (m.rows == 1 || m.cols == 1)) m = cv_imdecode(m, 0);
  if (m.channels() == 3) {
    cv::Mat g;
    cv_cvtColor(m, g, 7);
    return g;
  }
  return m;
}

void Decide(float p, float current_shutter, float current_gain, float kp, float max_shutter, float min_shutter,
            float max_gain, float min_gain, bool tof, float* out_shutter, float* out_gain) {
  float g;
  if (p > max_shutter) {
    *out_shutter = max_shutter;
    // Exposure that the shutter cannot give moves into the gain: p 20 with a limit of 10 turns
    // gain 100 into 200, if max_gain allows it. With tof set, the gain is just held to its limit.
    g = tof ? std::min(current_gain, max_gain) : std::min(current_gain * p / max_shutter, max_gain);
  } else if (p < min_shutter) {
    *out_shutter = min_shutter;
    g = tof ? std::max(current_gain, min_gain) : std::max(current_gain * p / min_shutter, min_gain);
  } else {
    *out_shutter = p;
    g = current_gain;
  }
  // A rise is damped when its scaled step exceeds 20: from 100 towards 200 with kp 0.5 the step is
  // 50 and the result 150. Otherwise g is used as it is.
  const float s = (g - current_gain) * kp;
  *out_gain = s > 20.0f ? current_gain + s : g;
}

}  // namespace

extern "C" {

OV_EXPORT int SetAutoExposureRoi(int x, int y, int width, int height) {
  std::lock_guard<std::mutex> lk(g_ae_mutex);
  // Stored unchecked, since the image size is not known here; AutoExposureTof tests it against
  // each image.
  g_ae_roi = Roi{x, y, width, height};
  return 0;
}

OV_EXPORT int AutoExposure(OvMat image, int target_bright_level, float* out_shutter, float* out_gain, int target_level,
                           float current_shutter, float current_gain, float kp, float max_shutter, float min_shutter,
                           float max_gain, float min_gain) {
  HLOG_D("kp:", kp, " target_bright_level:", target_bright_level, " target_level:", target_level);
  OvTime timer;
  if (out_shutter == nullptr || out_gain == nullptr) return -4;
  *out_shutter = current_shutter;
  *out_gain = current_gain;
  if (image.data == nullptr) {
    HLOG_E("input image is empty");
    return -4;
  }
  return qv::ExportGuard(__FUNCTION__, [&]() -> int {
    cv::Mat grey = Brightness(OvMat2CvMat(image), true);
    if (grey.empty()) {
      HLOG_E("input image is empty");
      return -4;
    }
    int k;
    // Turns a percentage into a rank: 90 gives 90 * 256 / 100, cut to 230, the same as the default
    // for 0.
    if (target_level == 0)
      k = 230;
    else if (target_level <= 1)
      k = 2;
    else if (target_level < 100)
      k = static_cast<int>(static_cast<float>(target_level * 256) / 100.0f);
    else
      k = 255;
    float T;
    // Turns a percentage into a grey level between 2.55 and 255; 50 gives 127.5.
    if (target_bright_level <= 1)
      T = 2.55f;
    else if (target_bright_level < 100)
      T = target_bright_level / 100.0f * 255.0f;
    else
      T = 255.0f;
    const float v = RankValue(grey, CentreRegion(grey.cols, grey.rows), k);
    // With shutter 10, target 102, measured 51 and kp 0.5, the full correction would be 20 and p
    // becomes 15.
    const float p = current_shutter + kp * ((T / v) * current_shutter - current_shutter);
    // For a positive kp it cancels out of this test, so the exposure is kept while T / v is within
    // 10 percent of 1.
    if (std::fabs(static_cast<double>(p / current_shutter) - 1.0) < 0.1 * kp) {
      HLOG_D("[keep] current value ", v, " target value ", T, " current shutter ", current_shutter, " target shutter ",
             p, " ", timer.GetTotalTime(), "ms");
      return 0;
    }
    Decide(p, current_shutter, current_gain, kp, max_shutter, min_shutter, max_gain, min_gain, false, out_shutter,
           out_gain);
    HLOG_D("current value ", v, " target_bright_level ", T, " current shutter ", current_shutter, " target shutter ", p,
           " ", timer.GetTotalTime(), "ms");
    return 0;
  });
}

OV_EXPORT int AutoExposureTof(OvMat image, int target_value, float* out_shutter, float* out_gain, float current_shutter,
                              float current_gain, float kp, float max_shutter, float min_shutter, float max_gain,
                              float min_gain) {
  HLOG_T("");
  OvTime timer;
  if (out_shutter == nullptr || out_gain == nullptr) return -4;
  *out_shutter = current_shutter;
  *out_gain = current_gain;
  if (image.data == nullptr) {
    HLOG_E("input image is empty");
    return -4;
  }
  return qv::ExportGuard(__FUNCTION__, [&]() -> int {
    cv::Mat grey = Brightness(OvMat2CvMat(image), false);
    if (grey.empty()) {
      HLOG_E("input image is empty");
      return -4;
    }
    const int W = grey.cols, H = grey.rows;
    cv::Rect region;
    {
      // The lock covers both the test and the write-back; the measurement then works on a local
      // copy.
      std::lock_guard<std::mutex> lk(g_ae_mutex);
      const Roi& r = g_ae_roi;
      // A rectangle must lie inside the image (negative corners included).
      if (r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x < W && r.y < H && r.width < W - r.x &&
          r.height < H - r.y) {
        region = cv::Rect(r.x, r.y, r.width, r.height);
      } else {
        region = CentreRegion(W, H);
        // The fallback is written back, so later calls use it until it no longer fits or
        // SetAutoExposureRoi replaces it.
        g_ae_roi = Roi{region.x, region.y, region.width, region.height};
      }
    }
    // The target is a level in the image's own units here, not a percentage.
    const float T = static_cast<float>(target_value);
    const float v = RankValue(grey, region, 230);
    const float p = current_shutter + kp * ((T * current_shutter) / v - current_shutter);
    if (std::fabs(static_cast<double>(p / current_shutter) - 1.0) < 0.1 * kp) {
      HLOG_D("[keep] current value ", v, " target value ", T, " current shutter ", current_shutter, " target shutter ",
             p, " kp ", kp, " ", timer.GetTotalTime(), "ms");
      return 0;
    }
    Decide(p, current_shutter, current_gain, kp, max_shutter, min_shutter, max_gain, min_gain, true, out_shutter,
           out_gain);
    HLOG_D("current value ", v, " target value ", T, " current shutter ", current_shutter, " target shutter ",
           *out_shutter, " kp ", kp, " ", timer.GetTotalTime(), "ms");
    return 0;
  });
}

}  // extern "C"
