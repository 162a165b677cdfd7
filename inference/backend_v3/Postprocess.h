// YOLO26 output decoding, suppression and instance masks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "Backend.h"
#include "InferenceRecords.h"
#include "ModelPackage.h"
#include "zorvu_v3/ZorvuV3Result.h"

namespace zorvu::v3::internal {

struct Candidate {
  float cx = 0, cy = 0, width = 0, height = 0;
  float angle = 0;
  float score = 0;
  int32_t classIndex = 0;
  uint64_t anchor = 0;
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float area = 0;
  std::vector<float> coefficients;
};

struct Tensor4DView {
  const Tensor* tensor = nullptr;
  bool channelFirst = true;
  uint64_t channels = 0, height = 0, width = 0;
  float at(uint64_t c, uint64_t y, uint64_t x) const;
};

bool viewWithChannels(const Tensor& t, uint64_t channels, Tensor4DView& view);

struct RawSegmentOutputs {
  Tensor4DView boxes[3];
  Tensor4DView scores[3];
  Tensor4DView coefficients[3];
  Tensor4DView prototypes;
  uint64_t anchorCount = 0;
};

struct MaskDecodeTimings {
  double projectionMs = 0;
  double resizeMs = 0;
  double regionMs = 0;
};

struct AcceptedMask {
  cv::Mat mask;
  cv::Rect box;
  int32_t area = 0;
  int32_t classIndex = 0;
};

using ResultList = std::vector<std::shared_ptr<ZORVU_V3::VirtualResultE>>;

ResultList postprocess(const std::vector<Tensor>& outputs, const ModelPackage& package, const ImageTransform& transform,
                       float confidence, float iou, PostprocessTimings* timings);

Candidate restore(Candidate c, const ImageTransform& transform);
std::vector<Candidate> nms(std::vector<Candidate> candidates, float threshold, uint64_t maxCount, bool rotated,
                           bool suppress);
float boxIou(const Candidate& a, const Candidate& b, bool rotated);
std::vector<Candidate> decodeRawSegmentCandidates(const RawSegmentOutputs& raw, const ImageTransform& transform,
                                                  float confidence, uint64_t classCount);

// Box: each map computed only over its candidate's prototype rectangle.
// Matrix: one product of all coefficients with the whole prototype planes.
enum class MaskPath { Automatic, Box, Matrix };

// Whether the box way is estimated no dearer than the matrix way, from the
// summed rectangle area of `count` maps against one product over whole planes;
// the box rows are spread over `threads` threads, the product is not.
bool boxPathCheaper(uint64_t rectArea, uint64_t count, uint64_t plane, uint64_t channels, bool channelFirst,
                    int threads);
// The prototype positions the decoding of candidate `c` can read, plus a
// margin of one; empty when its region is empty.
cv::Rect prototypeRect(const Candidate& c, const ImageTransform& transform, bool rotated, int rows, int cols);
std::vector<cv::Mat> projectMasks(const Tensor& prototypes, const std::vector<Candidate>& kept,
                                  const ImageTransform& transform, bool rotated, MaskPath path = MaskPath::Automatic);
cv::Rect candidateOutputRoi(const Candidate& c, const ImageTransform& transform, bool rotated);
cv::Mat decodeProjectedMask(const cv::Mat& projected, const Candidate& c, const ImageTransform& transform, bool rotated,
                            MaskDecodeTimings* timings, cv::Rect* region);
// Appends the mask to `accepted` and returns true, or returns false when an
// accepted mask of the same class overlaps it by more than the threshold.
bool acceptMask(const cv::Mat& mask, const cv::Rect& region, int32_t classIndex, float threshold,
                std::vector<AcceptedMask>& accepted);

// Vertical resize factor: packages that stretch keep their own height ratio.
inline float verticalScale(const ImageTransform& t) { return t.scaleY > 0.0f ? t.scaleY : t.scale; }

}  // namespace zorvu::v3::internal
