// The classical pipeline: input, ground, one or more scan heights, the
// work-area check, publication and timing.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/QuorlHarbent.h"
#include "quorl_harbent/QuorlHarbentResult.h"

namespace algPlatform_QH {

namespace {
using Clock = std::chrono::steady_clock;

// Keeps the fraction, so 2,500,000 ns gives 2.5.
double msBetween(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

// Scan heights of a single-level frame: the base first, then the extra
// heights above and below it by level_distance, nearest to the base first.
std::vector<int32_t> scanHeights(const QuorlHarbent& o, int32_t base) {
  std::vector<int32_t> heights{base};
  const int32_t d = o.levelDist, h0 = o.groundExtraH0, h1 = o.groundExtraH1;
  if (d > 0) {
    // Smaller Y is higher up. With base 500, d = 50, h0 = -100 and h1 = 50 this loop adds 450 and
    // the next adds 550 and 600. A limit of the wrong sign adds nothing.
    for (int32_t k = 1; k * d <= h1; ++k) heights.push_back(base - k * d);
    for (int32_t k = 1; - k * d >= h0; ++k) heights.push_back(base + k * d);
  } else if (h0 != 0 || h1 != 0) {
    o.logger->warn("忽略地面补偿扫描：level_distance={}，必须大于0", d);
  }
  if (heights.size() > 1) {
    // The stable sort keeps the height above ahead of the one below at equal distance, giving 500,
    // 450, 550, 600 in that example. The differences are taken in 64 bits so they cannot overflow.
    std::stable_sort(heights.begin(), heights.end(), [base](int32_t a, int32_t b) {
      return std::llabs(static_cast<long long>(a) - base) < std::llabs(static_cast<long long>(b) - base);
    });
    std::string list;
    for (int32_t y : heights) list += std::to_string(y) + ", ";
    o.logger->debug("额外扫描高度，共{}层：{}", heights.size(), list);
  }
  return heights;
}

// One pallet level: the heights in turn until one gives a pallet.
void scanSingleLevel(QuorlHarbent& o, int32_t base) {
  // Stopping at the first success leaves p3dScanHeight, the clouds and the pose of the successful
  // height in place for the steps that follow.
  for (int32_t y : scanHeights(o, base)) {
    o.p3dScanHeight = y;
    o.frameCode = o.detect();
    if (o.frameCode == 0) break;
  }
  o.currentPose.code = o.frameCode;
}

// Four levels from the ground up; the last one holding a pallet in the work
// area wins, else the last failure stands.
void scanFourLevels(QuorlHarbent& o) {
  o.logger->debug("启用多层扫描，层高={}", o.levelHeight);
  const int32_t g = o.groundY, h = o.levelHeight;
  // From the highest level down to the ground: g = 1000 and h = 300 give 100, 400, 700, 1000.
  // Since later successes replace earlier ones, the lowest valid level wins.
  const int32_t heights[4] = {g - 3 * h, g - 2 * h, g - h, g};
  // Must start as a failure: the loop updates frameCode only while it is nonzero, so the first
  // success fixes it at 0.
  o.frameCode = PALLET_DETECTION_INCOMPLETE;
  PalletPose best;
  bool bestFlag = false;
  std::string summary;
  for (int32_t y : heights) {
    o.p3dScanHeight = y;
    int32_t code = o.detect();
    // Logging is off here because P3DPipeline() repeats the check on the chosen pose with logging
    // on.
    if (code == 0) code = o.checkWorkArea(o.currentPose, false);
    o.currentPose.code = code;
    summary += "y=" + std::to_string(y) + ", ret=" + std::to_string(code) + "\n";
    if (o.frameCode != 0) o.frameCode = code;
    // Failed levels are recorded as well, so the list gets one entry per height, in scan order.
    o.levelPoses.push_back(o.currentPose);
    if (code == 0) {
      best = o.currentPose;
      bestFlag = o.onloadFlag;
      // Once best holds a success its code is 0, and a later failure cannot replace it.
      o.logger->debug("选择托盘扫描高度={}", y);
    } else if (best.code != 0) {
      best = o.currentPose;
      o.logger->debug("暂存失败扫描高度={}，错误码={}", y, code);
    }
  }
  // Each detect() call has overwritten the pose and the flag, so those of the chosen level are put
  // back.
  o.currentPose = best;
  o.onloadFlag = bestFlag;
  o.logger->debug("多层扫描结果：\n{}", summary);
}

}  // namespace

// Returns 1 when the input is missing or cannot be prepared, and 0 otherwise, even if no pallet
// was found; the outcome of the detection is in frameCode. Each exit publishes a result first.
int QuorlHarbent::P3DPipeline() {
  const Clock::time_point start = Clock::now();
  double renderMs = 0.0;
  // Sets renderMs, so it has to run before timing(), which would otherwise log 0.
  const auto publish = [&] {
    const Clock::time_point t0 = Clock::now();
    publishP3DResult();
    renderMs = msBetween(t0, Clock::now());
  };
  const auto timing = [&](int runCode) {
    logger->info("P3D timing: run_code={}, total_ms={:.2f}, result_render_ms={:.2f}", runCode,
                 msBetween(start, Clock::now()), renderMs);
    return runCode;
  };
  // Keeps frameCode and the pose's code the same on the early exits.
  const auto fail = [&](int32_t code) {
    frameCode = code;
    currentPose.code = code;
  };

  currentPose = PalletPose();
  onloadFlag = false;
  levelPoses.clear();
  clearAIFrameLists();
  if (frameCounter % 12 == 0) logger->debug("detector to run, ground_y={}, install={}", groundY, orientation);

  if (!frame.xyz_image) {
    logger->error("P3D输入缺少XYZ图");
    fail(PALLET_NO_DATA);
    // prepareP3DInput(), which renews the display, is not reached on this path, so the image of
    // the previous frame is dropped here.
    p3dDisplay.release();
    publish();
    return timing(1);
  }
  const int prepared = prepareP3DInput(*frame.xyz_image);
  if (prepared != 0) {
    fail(prepared);
    publish();
    return timing(1);
  }
  if (reflectRectifyOn != 0) {
    if (intensityImage.empty()) {
      logger->warn("运行镜像修复失败：未提供强度图");
    } else {
      logger->debug("运行镜像修复");
      logger->debug("镜像修复结果={}", reflectRectify());
    }
  }
  p3dSliceMs = p3dAoiMs = p3dClusterMs = 0;
  levelPoses.clear();

  int32_t base = groundY;
  if (autoGround) {
    // Needs the points already turned and rotated by prepareP3DInput(), so that Y is the height
    // axis.
    const std::optional<float> e = estimateGroundHeight(p3dXYZ, minX, maxX, minZ, maxZ);
    if (!e) {
      logger->warn("P3D地面初始化失败：没有足够的地面高度及空间覆盖支持");
      fail(PALLET_NO_GROUND);
      publish();
      // A frame without ground still counts as processed; the two input failures above leave the
      // counter as it was.
      ++frameCounter;
      return timing(0);
    }
    groundEstimation.valid = true;
    groundEstimation.estimated_y_mm = *e;
    // Rounded to the nearest whole height: 812.6 becomes 813.
    base = static_cast<int32_t>(std::lround(*e));
  }
  p3dScanHeight = base;
  if (multiLevel == 0)
    scanSingleLevel(*this, base);
  else
    scanFourLevels(*this);

  if (frameCode == 0) {
    const ForkliftPose f = getPoseInForklift();
    logger->info("几何检测完成：相机坐标=({}, {}, {}, {}deg)，叉车坐标=({}, {}, {}, {}deg)", currentPose.x,
                 currentPose.y, currentPose.z, currentPose.yaw, f[0], f[1], f[2], f[3] * 57.29578f);
    // Here a found pallet can still become a failure of the frame. After a four-level scan the
    // chosen pose has already passed the same check.
    frameCode = checkWorkArea(currentPose, true);
    if (autoGround && frameCode == 0) groundEstimation.used_y_mm = static_cast<float>(p3dScanHeight);
  }
  publish();
  ++frameCounter;
  return timing(0);
}

// The limits themselves are allowed: with minZ 500, z = 500 passes and 499.9 is too close. Depth
// is tested first, so a pose that is out of range both ways reports the depth code.
int32_t QuorlHarbent::checkWorkArea(const PalletPose& p, bool log) const {
  if (p.z < static_cast<float>(minZ)) {
    if (log) logger->debug("托盘距离过近：z={}，min_z={}", p.z, minZ);
    return PALLET_TOO_CLOSE;
  }
  if (p.z > static_cast<float>(maxZ)) {
    if (log) logger->debug("托盘距离过远：z={}，max_z={}", p.z, maxZ);
    return PALLET_TOO_FAR;
  }
  if (p.x < static_cast<float>(minX) || p.x > static_cast<float>(maxX)) {
    if (log) logger->debug("托盘横向超出范围：x={}，range=[{},{}]", p.x, minX, maxX);
    return PALLET_OUTSIDE_LATERAL_RANGE;
  }
  return 0;
}

// Expects frameCode and the pose to be final. buildResult() has to yield a QuorlHarbentResult,
// because the cast pointer is used directly.
void QuorlHarbent::publishP3DResult() {
  lastResult = buildResult();
  const auto* r = dynamic_cast<const QuorlHarbentResult*>(lastResult.get());
  size_t valid = 0;
  for (const auto& e : r->pallets) valid += e.code == 0 ? 1 : 0;
  logger->info("P3D published {} pallet result(s), {} valid, ret_code={}, error={}", r->pallets.size(), valid,
               r->ret_code, r->error_str);
  // Both drawings take lastResult, so it must be assigned before them.
  resultImage = drawResultCVImage(frame, lastResult);
  resultCloud = drawResultPointCloud(frame, lastResult);
}

}  // namespace algPlatform_QH
