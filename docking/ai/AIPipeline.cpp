// The AI frame: input checks, fixed-canvas orientation, installation
// rotation, inference, 3-D evaluation, preview, publication, result cloud
// and one timing line per frame.
#include <chrono>
#include <cmath>
#include <string>

#include <spdlog/fmt/fmt.h>
#include <opencv2/core.hpp>

#include "ai/AIOrientation.h"
#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {

namespace pallet_inference {

cv::Mat orientImageOnFixedCanvas(const cv::Mat& image, int orientation, cv::Scalar fill) {
  if (!image.data || image.total() == 0) throw std::invalid_argument("cannot orient an empty image");
  // Keeping the low two bits wraps any integer into 0 to 3: 5 acts as 1 and -1 as 3.
  const int q = orientation & 3;
  if (q == 0) return image;
  cv::Mat turned;
  if (q == 2) {
    cv::rotate(image, turned, cv::ROTATE_180);
    return turned;
  }
  if (image.cols < image.rows) throw std::invalid_argument("quarter-turn orientation requires a landscape input");
  // For a 640x480 input d is 80. The turned image is 480 wide and 640 high; its rows 80 to 559 go
  // to canvas columns 80 to 559, leaving a band of 80 columns on each side. The 80 columns at
  // either end of the original are lost. With an odd difference the right band is one column
  // wider.
  const int W = image.cols, H = image.rows, d = (W - H) / 2;
  cv::rotate(image, turned, q == 1 ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::Mat canvas(H, W, image.type(), fill);
  turned(cv::Rect(0, d, H, H)).copyTo(canvas(cv::Rect(d, 0, H, H)));
  return canvas;
}

// Moves the pixels first and then rewrites each stored X and Y, so that a point's coordinates
// still agree with its new place in the image. Z is unchanged by a turn about the viewing axis.
cv::Mat orientXYZOnFixedCanvas(const cv::Mat& xyz, int orientation) {
  if (!xyz.data || xyz.total() == 0 || xyz.type() != CV_32FC3)
    throw std::invalid_argument("AI orientation expects a non-empty CV_32FC3 XYZ image");
  const int q = orientation & 3;
  // The zero fill marks the side bands as having no depth; applyInstallationRotationToXYZ skips
  // them because their Z is not above 0.5.
  cv::Mat out = orientImageOnFixedCanvas(xyz, q, cv::Scalar(0, 0, 0, 0));
  // Here out still shares the caller's pixels, so a clone is needed: AIPipeline rotates the
  // returned image in place and would otherwise change the input frame.
  if (q == 0) return xyz.clone();
  for (int r = 0; r < out.rows; ++r) {
    auto* p = out.ptr<cv::Vec3f>(r);
    for (int c = 0; c < out.cols; ++c) {
      // Both values are read before either is overwritten. A point (100, 20) becomes (-20, 100)
      // for q = 1, (-100, -20) for q = 2 and (20, -100) for q = 3.
      const float X = p[c][0], Y = p[c][1];
      if (q == 1) {
        p[c][0] = -Y;
        p[c][1] = X;
      } else if (q == 2) {
        p[c][0] = -X;
        p[c][1] = -Y;
      } else {
        p[c][0] = Y;
        p[c][1] = -X;
      }
    }
  }
  return out;
}

}  // namespace pallet_inference

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point from) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count()) / 1e6;
}

// A negative time marks a stage the frame did not reach.
std::string stageText(double ms) { return ms < 0.0 ? std::string("n/a") : fmt::format("{:.2f}", ms); }

bool presentImage(const std::shared_ptr<cv::Mat>& m) { return m && !m->empty(); }

}  // namespace

// Multiplies each usable point by the installation matrix in place, so the caller must pass an
// image it owns.
void QuorlHarbent::applyInstallationRotationToXYZ(cv::Mat& xyz) const {
  if (!xyz.data || xyz.total() == 0 || xyz.type() != CV_32FC3)
    throw std::invalid_argument("installation rotation expects a non-empty CV_32FC3 XYZ image");
  const Eigen::Matrix3f R = getInstallationRotationMatrix();
  bool identity = true;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const float r = R(i, j);
      // A matrix within 1e-5 of identity leaves the image untouched. A NaN element fails its
      // comparison, so such a matrix does not count as identity.
      identity =
          identity && (i == j ? std::fabs(r - 1.0f) <= 1e-5f * std::min(std::fabs(r), 1.0f) : std::fabs(r) <= 1e-5f);
    }
  if (identity) return;
  for (int r = 0; r < xyz.rows; ++r) {
    auto* p = xyz.ptr<cv::Vec3f>(r);
    for (int c = 0; c < xyz.cols; ++c) {
      const float X = p[c][0], Y = p[c][1], Z = p[c][2];
      // The negated comparison also refuses a NaN depth. Skipped points keep their old values, for
      // example one with Z = 0.4.
      if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(Z) || !(Z > 0.5f)) continue;
      p[c][0] = R(0, 0) * X + R(0, 1) * Y + R(0, 2) * Z;
      p[c][1] = R(1, 0) * X + R(1, 1) * Y + R(1, 2) * Z;
      p[c][2] = R(2, 0) * X + R(2, 1) * Y + R(2, 2) * Z;
    }
  }
}

void QuorlHarbent::clearAIFrameLists() {
  aiOrientedRgb.reset();
  aiOrientedXyz.reset();
  aiDetections.clear();
  aiGeometries.clear();
  aiValidInstances.clear();
  aiResults.clear();
}

// Drops everything the previous frame left behind, so an early exit cannot show old results. The
// frame code starts as incomplete until a failure or a publication replaces it.
void QuorlHarbent::resetAIFrameState() {
  clearAIFrameLists();
  levelPoses.clear();
  frameCode = PALLET_DETECTION_INCOMPLETE;
  currentPose = PalletPose();
  currentPose.code = frameCode;
  currentPose.leg_count = 0;
  onloadFlag = false;
  p3dDisplay.release();
  lastResult.reset();
  resultImage.reset();
  resultCloud.reset();
}

// Publishes a result without a pose and hands runCode back for the caller to return. The code is
// set after the pose is replaced, since the new PalletPose would wipe it, and buildResult comes
// after both. Failed frames advance the counter too.
int QuorlHarbent::finishAIFatalFailure(int32_t frameCodeValue, int runCode) {
  frameCode = frameCodeValue;
  currentPose = PalletPose();
  onloadFlag = false;
  currentPose.code = frameCodeValue;
  currentPose.leg_count = 0;
  lastResult = buildResult();
  ++frameCounter;
  return runCode;
}

// Runs the stages in a fixed order and returns 0 on success, 1 for unusable input, 2 for failed
// preprocessing or another detection error, 5 for failed inference and 6 when the image or cloud
// is absent at the end. The frame code is a separate value kept in the members.
int QuorlHarbent::AIPipeline() {
  const Clock::time_point start = Clock::now();
  double inferenceMs = -1.0, processingMs = -1.0, renderMs = -1.0;
  resetAIFrameState();
  // Wraps the return values so that each exit writes the timing line once and passes its code
  // through.
  const auto timing = [&](int runCode) {
    logger->info(
        "AI timing: run_code={}, total_ms={:.2f}, inference_stage_ms={} (preprocess+inference+postprocess), "
        "processing_3d_ms={}, result_render_ms={}",
        runCode, msSince(start), stageText(inferenceMs), stageText(processingMs), stageText(renderMs));
    return runCode;
  };

  const auto& rgb = frame.color_image;
  const auto& xyz = frame.xyz_image;
  if (!rgb || rgb->empty()) {
    logger->error("QuorlHarbent AI input is missing RGB");
    return timing(finishAIFatalFailure(PALLET_NO_DATA, 1));
  }
  if (!xyz || xyz->empty()) {
    logger->error("QuorlHarbent AI input is missing XYZ");
    return timing(finishAIFatalFailure(PALLET_NO_DATA, 1));
  }
  if (rgb->type() != CV_8UC3) {
    logger->error("QuorlHarbent AI expects CV_8UC3 color input, got type {}", rgb->flags & 0xFFF);
    return timing(finishAIFatalFailure(PALLET_NO_DATA, 1));
  }
  if (xyz->type() != CV_32FC3) {
    logger->error("QuorlHarbent AI expects CV_32FC3 XYZ input, got type {}", xyz->flags & 0xFFF);
    return timing(finishAIFatalFailure(PALLET_NO_DATA, 1));
  }
  // Both images go through the same turn and crop, so equal sizes keep each colour pixel on its
  // own XYZ point.
  if (rgb->rows != xyz->rows || rgb->cols != xyz->cols) {
    logger->error("QuorlHarbent AI requires aligned RGB/XYZ sizes, got RGB {}x{} and XYZ {}x{}", rgb->cols, rgb->rows,
                  xyz->cols, xyz->rows);
    return timing(finishAIFatalFailure(PALLET_NO_DATA, 1));
  }

  try {
    // A quarter turn of a portrait image throws in here and ends the frame with run code 2.
    aiOrientedRgb = std::make_shared<cv::Mat>(
        pallet_inference::orientImageOnFixedCanvas(*rgb, orientation, cv::Scalar(0, 0, 0, 0)));
    aiOrientedXyz = std::make_shared<cv::Mat>(pallet_inference::orientXYZOnFixedCanvas(*xyz, orientation));
    applyInstallationRotationToXYZ(*aiOrientedXyz);
  } catch (const std::exception& e) {
    logger->error("QuorlHarbent AI spatial preprocessing failed: {}", e.what());
    return timing(finishAIFatalFailure(PALLET_AI_PREPROCESSING_FAILED, 2));
  }

  std::vector<DetectionResult> detections;
  Clock::time_point t = Clock::now();
  const int inferred = inferAIDetections(*aiOrientedRgb, detections);
  inferenceMs = msSince(t);
  if (inferred != 0) return timing(finishAIFatalFailure(inferred, inferred == PALLET_AI_INFERENCE_FAILED ? 5 : 2));

  t = Clock::now();
  // Evaluation must come before the preview and the publication, which both read aiGeometries and
  // the detection codes.
  evaluateAIDetections(*aiOrientedXyz, detections);
  processingMs = msSince(t);

  t = Clock::now();
  cv::Mat preview = drawAIPreview(*aiOrientedRgb, detections);
  // Publication sets lastResult and resultImage; the cloud drawn next takes lastResult as input,
  // so the order matters.
  publishAIResults(detections, std::move(preview));
  resultCloud = drawResultPointCloud(frame, lastResult);
  renderMs = msSince(t);

  const bool image = presentImage(resultImage);
  const size_t points = resultCloud ? resultCloud->size() : 0;
  // By now the results are published and the frame is counted. Run code 6 reports only the absent
  // image or cloud and leaves the frame code as it is.
  if (image && points > 0) return timing(0);
  logger->error("QuorlHarbent AI completed without result artifacts: image={}, cloud_points={}", image, points);
  return timing(6);
}

}  // namespace algPlatform_QH
