// The AI inputs on a fixed canvas of their own size, in one of four orientations.
#pragma once

#include <opencv2/core/mat.hpp>

namespace algPlatform_QH::pallet_inference {

// q = orientation & 3: 0 shares the pixels, 2 turns by 180 degrees, 1 and 3
// turn a landscape image a quarter (clockwise / counter-clockwise) and centre
// the middle square of the turned image on the canvas, `fill` beside it.
cv::Mat orientImageOnFixedCanvas(const cv::Mat& image, int orientation, cv::Scalar fill);

// An own copy of the XYZ image on the canvas, X and Y turned with it.
cv::Mat orientXYZOnFixedCanvas(const cv::Mat& xyz, int orientation);

}  // namespace algPlatform_QH::pallet_inference
