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
  // A new handle per input: a filter's state (Kalman history) starts empty.
  void* handle = nullptr;
  if (CreateHandle(&handle) != 0) __builtin_trap();
  auto* p = static_cast<qv::ALGO_PARAMS*>(handle);
  static const cv::Mat depth = [] {
    cv::Mat d(16, 16, CV_16UC1);
    cv::randu(d, 500, 1500);
    return d;
  }();
  p->cur_depth = depth.clone();
  p->cur_ampt = cv::Mat(16, 16, CV_16UC1, cv::Scalar(300));
  const std::string text(reinterpret_cast<const char*>(data), size);
  ApplyFilter(p, text.c_str(), false);
  ReleaseHandle(&handle);
  return 0;
}
