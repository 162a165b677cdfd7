// Records passed between preprocessing and post-processing of one inference.
#pragma once

#include <cstdint>

namespace zorvu::v3::internal {

struct ImageTransform {
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
  int32_t inputWidth = 0;
  int32_t inputHeight = 0;
  float scale = 1.0f;
  float padX = 0.0f;
  float padY = 0.0f;
  // Height ratio for packages that stretch instead of letterboxing; 0 means
  // "same as scale". Kept apart so y is not mapped with the width ratio.
  float scaleY = 0.0f;
};

struct PostprocessTimings {
  double classScanMs = 0;
  double candidateDecodeMs = 0;
  double nmsMs = 0;
  double resultBuildMs = 0;
  double maskProjectionMs = 0;
  double maskResizeMs = 0;
  double maskRegionMs = 0;
  double maskNmsMs = 0;
  uint64_t candidates = 0;
  uint64_t boxNmsSuppressed = 0;
  uint64_t maskNmsSuppressed = 0;
  float nmsThreshold = 0;
  uint64_t anchors = 0;
  uint64_t channels = 0;
  bool channelFirst = false;
  bool optimized = false;
  bool neon = false;
};

}  // namespace zorvu::v3::internal
