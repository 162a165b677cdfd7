/*
 * Carries one image through the whole detection path: pin the thread, fit the image to the network
 * input, run the back end, decode the outputs and file the results under the package name.
 * preprocess records the geometry in an ImageTransform, which postprocess needs to map boxes and
 * masks back to the source image. One mutex covers the back end, both thresholds and the debug
 * flag, so inferences on one model run one at a time and setters wait for the running one. The
 * package is not changed after construction, which is why it is read without the lock.
 */
#include "ZorvuModel.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <opencv2/imgproc.hpp>

#include "Postprocess.h"

namespace zorvu::v3::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Pid 0 means the calling thread only. Threads that already exist keep their own affinity.
bool pinToBigCores() {
  const cpu_set_t set = bigCoreSet();
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

double ms(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

// NaN fails both comparisons and is therefore rejected too.
bool inUnitRange(float v) { return v >= 0.0f && v <= 1.0f; }

}  // namespace

static_assert(sizeof(cpu_set_t) == 128, "the affinity set is 128 bytes");

// The four Cortex-A76 cores of the RK3588.
cpu_set_t bigCoreSet() {
  cpu_set_t set;
  std::memset(&set, 0, sizeof(set));
  // Sets bits 4 to 7, a mask of 0xF0.
  for (int cpu = 4; cpu <= 7; ++cpu) CPU_SET(cpu, &set);
  return set;
}

// The package is declared first in the class, so it is loaded before the thresholds are copied
// from it. The logger parameter has been moved from by the time the body runs; use the member
// there.
ZorvuModel::ZorvuModel(const std::string& modelPath, std::shared_ptr<spdlog::logger> log)
    : package(ModelPackage::load(modelPath)),
      confidence_(package.confidence),
      iou_(package.iou),
      debug(false),
      logger(std::move(log)) {
  const bool pinned = pinToBigCores();
  // Saved at once, because logging may overwrite errno.
  const int err = errno;
  if (logger) {
    if (!pinned)
      logger->warn("ZorvuV3 could not set RK3588 CPU affinity: {}", std::strerror(err));
    else
      logger->info("ZorvuV3 RK3588 CPU affinity set to A76 cores 4-7");
    logger->info("ZorvuV3 loaded {} from {} ({}x{}, {} classes)", package.name, modelPath, package.inputWidth,
                 package.inputHeight, package.labels.size());
  }
  if (package.backend != 1) throw std::runtime_error("this ZorvuV3 build accepts RKNN .zorvur3 packages only");
  backend = createBackend(package.model, package.inputWidth, package.inputHeight, false);
  if (logger) logger->info("ZorvuV3 {} backend initialized: {}", package.name, backend->name());
}

ZorvuModel::~ZorvuModel() = default;

// Returns a newly allocated RGB image of the network's input size and fills the transform. The
// caller's image is never written to, although a 3-channel input shares its pixels with bgr.
cv::Mat ZorvuModel::preprocess(const cv::Mat& image, ImageTransform& t) const {
  if (image.empty() || image.data == nullptr || image.total() == 0)
    throw std::invalid_argument("zorvuInference received an empty image");
  const int ch = image.channels();
  if (ch != 1 && ch != 3 && ch != 4) throw std::invalid_argument("zorvuInference expects a 1, 3, or 4 channel image");
  cv::Mat bgr;
  if (ch == 1)
    cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
  else if (ch == 4)
    cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
  else
    bgr = image;
  t.sourceWidth = bgr.cols;
  t.sourceHeight = bgr.rows;
  t.inputWidth = package.inputWidth;
  t.inputHeight = package.inputHeight;
  cv::Mat resized;
  cv::Mat out;
  if (package.letterbox) {
    const float sw = static_cast<float>(t.inputWidth) / static_cast<float>(t.sourceWidth);
    const float sh = static_cast<float>(t.inputHeight) / static_cast<float>(t.sourceHeight);
    // The smaller ratio makes the whole image fit. For 1920x1080 into 640x640 the ratios are 0.333
    // and 0.593, so the image becomes 640x360 with padY 140.
    t.scale = std::min(sw, sh);
    // A very thin image could round to zero, which resize rejects: 4000x2 into 640x640 has scale
    // 0.16, and a height of 0.32 rounds to 0 and is raised to 1.
    const int scaledW = std::max(1, static_cast<int>(lrintf(t.scale * static_cast<float>(t.sourceWidth))));
    const int scaledH = std::max(1, static_cast<int>(lrintf(static_cast<float>(t.sourceHeight) * t.scale)));
    t.padX = static_cast<float>(t.inputWidth - scaledW) * 0.5f;
    t.padY = static_cast<float>(t.inputHeight - scaledH) * 0.5f;
    cv::resize(bgr, resized, cv::Size(scaledW, scaledH), 0, 0, cv::INTER_LINEAR);
    // An odd remainder puts its extra pixel at the bottom or right: 279 spare rows give padY
    // 139.5, 139 rows above and 140 below.
    const int top = static_cast<int>(std::floor(t.padY));
    const int left = static_cast<int>(std::floor(t.padX));
    cv::copyMakeBorder(resized, out, top, t.inputHeight - scaledH - top, left, t.inputWidth - scaledW - left,
                       cv::BORDER_CONSTANT, cv::Scalar(114, 114, 114, 0));
  } else {
    t.padX = t.padY = 0.0f;
    // Here scale is the horizontal ratio alone; verticalScale picks scaleY when it is positive.
    // For 1920x1080 into 640x640 they are 0.333 and 0.593.
    t.scale = static_cast<float>(t.inputWidth) / static_cast<float>(t.sourceWidth);
    // Stretching changes the two axes by different factors.
    t.scaleY = static_cast<float>(t.inputHeight) / static_cast<float>(t.sourceHeight);
    cv::resize(bgr, out, cv::Size(t.inputWidth, t.inputHeight), 0, 0, cv::INTER_LINEAR);
  }
  cv::Mat rgb;
  // The conversion also writes into a fresh, contiguous matrix, which the RKNN back end insists
  // on.
  cv::cvtColor(out, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

std::shared_ptr<ResultMap> ZorvuModel::inference(const cv::Mat& image) {
  std::lock_guard<std::mutex> lock(mutex);
  // Repeated on each call because affinity belongs to a thread, and the caller may not be the
  // thread that built the model. A failure only shows up in the debug line.
  const bool pinned = pinToBigCores();
  const int cpuBefore = sched_getcpu();
  const Clock::time_point start = Clock::now();
  if (debug && logger) logger->debug("ZorvuV3 {} inference begin: {}x{}", package.name, image.cols, image.rows);
  ImageTransform transform;
  cv::Mat input = preprocess(image, transform);
  const Clock::time_point tPre = Clock::now();
  std::vector<Tensor> outputs = backend->forward(input);
  const Clock::time_point tBackend = Clock::now();
  PostprocessTimings timings;
  // Without debug a null pointer is passed, so no timings are requested.
  auto results = postprocess(outputs, package, transform, confidence_, iou_, debug ? &timings : nullptr);
  const Clock::time_point tPost = Clock::now();
  // The package name gets an entry even when nothing was detected, so callers can look it up
  // without a presence check.
  auto map = std::make_shared<ResultMap>();
  (*map)[package.name] = std::move(results);
  if (debug) {
    // The result count is read from the map because results has already been moved into it.
    const std::string body = fmt::format(
        "timing: preprocess={:.3f} ms, backend={:.3f} ms, postprocess={:.3f} ms (class_scan={:.3f} ms, "
        "candidate_decode={:.3f} ms, nms={:.3f} ms, result_build={:.3f} ms, candidates={}, box_nms_suppressed={}, "
        "mask_nms_suppressed={}, nms_thr={:.3f}, layout={}, anchors={}, channels={}, mask_projection={:.3f} ms, "
        "mask_resize={:.3f} ms, mask_region={:.3f} ms, mask_nms={:.3f} ms, optimized={}, neon={}, cpu={}->{}, "
        "affinity={}), total={:.3f} ms, results={}",
        ms(start, tPre), ms(tPre, tBackend), ms(tBackend, tPost), timings.classScanMs, timings.candidateDecodeMs,
        timings.nmsMs, timings.resultBuildMs, timings.candidates, timings.boxNmsSuppressed, timings.maskNmsSuppressed,
        timings.nmsThreshold, timings.channelFirst ? "BCN" : "BNC", timings.anchors, timings.channels,
        timings.maskProjectionMs, timings.maskResizeMs, timings.maskRegionMs, timings.maskNmsMs,
        timings.optimized ? "yes" : "no", timings.neon ? "yes" : "no", cpuBefore, sched_getcpu(),
        pinned ? "cores-4-7" : "not-applied", ms(start, tPost), map->at(package.name).size());
    if (logger) {
      if (logger->should_log(spdlog::level::debug)) logger->debug("ZorvuV3 {} {}", package.name, body);
    } else {
      std::cout << "[ZorvuV3][DEBUG] " << package.name << " " << body << std::endl;
    }
  }
  return map;
}

// Waits for a running inference, since that holds the same mutex throughout.
float ZorvuModel::confidence() const {
  std::lock_guard<std::mutex> lock(mutex);
  return confidence_;
}

float ZorvuModel::iou() const {
  std::lock_guard<std::mutex> lock(mutex);
  return iou_;
}

std::string ZorvuModel::backendName() const {
  std::lock_guard<std::mutex> lock(mutex);
  return backend->name();
}

// Checked before locking, so a bad value fails at once and changes nothing. A valid one applies
// from the next inference to take the lock.
void ZorvuModel::setConfidence(float value) {
  if (!inUnitRange(value)) throw std::invalid_argument("confidence must be in [0, 1]");
  std::lock_guard<std::mutex> lock(mutex);
  confidence_ = value;
  if (logger) logger->info("ZorvuV3 {} confidence set to {}", package.name, value);
}

void ZorvuModel::setIou(float value) {
  if (!inUnitRange(value)) throw std::invalid_argument("iou must be in [0, 1]");
  std::lock_guard<std::mutex> lock(mutex);
  iou_ = value;
  if (logger) logger->info("ZorvuV3 {} IoU set to {}", package.name, value);
}

void ZorvuModel::setDebug(bool flag) {
  std::lock_guard<std::mutex> lock(mutex);
  debug = flag;
  backend->setDebug(flag);
  if (logger) logger->info("ZorvuV3 {} backend debug {}", package.name, flag ? "enabled" : "disabled");
}

// The back end decides what to do with the count; the RKNN one ignores it.
void ZorvuModel::setThreads(int count) {
  if (count < 1) throw std::invalid_argument("num_workers must be positive");
  std::lock_guard<std::mutex> lock(mutex);
  backend->setThreads(count);
  if (logger) logger->info("ZorvuV3 {} worker threads set to {}", package.name, count);
}

}  // namespace zorvu::v3::internal
