// Bridge to the V3 inference back end, opened at run time from the docking
// library's own location.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}
namespace ZORVU_V3 {
class VirtualResultE;
}

namespace algPlatform_QH {

using ZorvuResultMap = std::map<std::string, std::vector<std::shared_ptr<ZORVU_V3::VirtualResultE>>>;

class ZorvuInference {
 public:
  explicit ZorvuInference(const std::string& modelDirectory);
  ~ZorvuInference();
  ZorvuInference(const ZorvuInference&) = delete;
  ZorvuInference& operator=(const ZorvuInference&) = delete;

  std::pair<int, int> inputSize() const;  // width, height
  std::string description() const;
  // The map keeps the back end loaded until its last copy is released.
  std::shared_ptr<ZorvuResultMap> run(const cv::Mat& image, float threshold);

  struct Impl;

 private:
  Impl* impl;
};

// Path of libZorvuV3.so for a docking library file found in `ownDirectory`.
std::string zorvuV3LibraryPath(const std::string& ownDirectory);

// Test seam: when set, the bridge opens this file instead (never set by the library itself).
std::string& zorvuV3LibraryOverride();

}  // namespace algPlatform_QH
