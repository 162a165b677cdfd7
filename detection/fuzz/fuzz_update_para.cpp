// The host's JSON parameter text through the pipeline base and the box detector.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sorbanet/box_detector.h"
#include "torvan_util/xlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    torvan_util::SetLogLevel(5);
    return true;
  }();
  (void)quiet;
  // A fresh detector per input, so what an input leaves behind shows with it.
  BoxDetector d("", "");
  d.updatePara(std::string(reinterpret_cast<const char*>(data), size));
  // What was read must leave the detector usable.
  d.xyz_image_ = cv::Mat(4, 4, CV_32FC3, cv::Scalar(1, 2, 3));
  d.runPipeline();
  return 0;
}
