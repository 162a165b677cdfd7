// CPU forms of the depth-to-Z conversion, shared by the exports and tests.
#pragma once

#include <opencv2/core.hpp>

namespace qv {

// In place: z = fma(d, ratio, offset) for every non-zero pixel, cleared
// outside [minimum, maximum]. 16-bit results are truncated toward zero and
// saturated to 0..65535 before the range test. 0, or -4 for another type.
int DepthToZCpu(cv::Mat& depth, const cv::Mat& ratio, int offset, int minimum, int maximum);

// In place: d / ratio for every non-zero pixel (16-bit saturated). 0 or -4.
int ZToDepthCpu(cv::Mat& depth, const cv::Mat& ratio);

}  // namespace qv
