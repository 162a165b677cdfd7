// Handle object of the lite back end: the configuration of one weight
// directory, its backbone on the NPU and its one decoding head.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FCN.h"
#include "StackedModule.h"

namespace cv {
class Mat;
}

namespace ZORVU_LITE {

using ResultMap = std::map<std::string, ResultList>;

// A constructed object has both head and module set, and the methods use them without a null test,
// so code that replaces these public members must keep them non-null.
class Inferencer {
 public:
  explicit Inferencer(const std::string& weightDir);
  virtual ~Inferencer() = default;

  bool weightPathValidation(const std::string& weightDir, nlohmann::json& config);
  std::shared_ptr<ResultMap> inference(const cv::Mat& image);
  std::shared_ptr<ShadowTensor<uint8_t>> preprocessRKV2(const cv::Mat& image);
  void saveResult(const ResultMap& results, const std::string& outputDir, const std::string& imageName);
  void semanticSaveResult(const std::string& dir, const ResultList& results, const std::string& imageName) const;
  std::string headKey() const { return head->key(); }

  // FCN for model type "SSFC", CenterPoint for "PDCN"; other types make the constructor throw.
  std::shared_ptr<VirtualHead> head;
  // Images of another size are stretched to this width and height without keeping their aspect
  // ratio.
  int32_t fixedInputW = 0;
  int32_t fixedInputH = 0;
  std::shared_ptr<StackedModule> module;
  bool debug = false;
  std::string infDevice;
  std::set<std::string> detectionCodes{"ODCN", "ODY3", "ODYX", "ODRT", "ODY8"};
  std::set<std::string> pointCodes{"PDCN", "PDCC", "PDSP"};
  std::set<std::string> instanceCodes{"ISS2", "ISS3", "ISRT", "ISY5"};
  // The types saveResult() writes out; a result of another type only produces a message on
  // standard error.
  std::set<std::string> semanticCodes{"SDL3", "SSFC"};
  std::set<std::string> rotatedCodes{"RDCN"};
  std::set<std::string> classifyCodes{"ICBR"};
  std::set<std::string> detection3Codes{"ODC3"};
  std::set<std::string> instance3Codes{"ISX3"};
};

}  // namespace ZORVU_LITE
