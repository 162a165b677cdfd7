// A camera's filter.json through ApplyFilter on a small depth image: every
// text either runs the filters it names or is refused, never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "ov_algo_params.h"
#include "ov_image_filter.h"
#include "ov_image_process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::ALGO_PARAMS* handle = new qv::ALGO_PARAMS();
  static const cv::Mat depth = [] {
    cv::Mat d(16, 16, CV_16UC1);
    cv::randu(d, 500, 1500);
    return d;
  }();
  handle->cur_depth = depth.clone();
  handle->cur_ampt = cv::Mat(16, 16, CV_16UC1, cv::Scalar(300));
  const std::string text(reinterpret_cast<const char*>(data), size);
  ApplyFilter(handle, text.c_str(), false);
  return 0;
}
