// Head base of the lite back end and the semantic-segmentation head.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zorvu_lite/ShadowTensor.h"
#include "zorvu_lite/ZorvuLiteResult.h"

namespace ZORVU_LITE {

using ResultList = std::vector<std::shared_ptr<VirtualResultE>>;

class VirtualHead {
 public:
  virtual ~VirtualHead() = default;
  // Class index to name; the base has none (empty pointer).
  virtual std::shared_ptr<std::map<int, std::string>> getClasses();
  virtual std::shared_ptr<ResultList> process(const std::vector<ShadowTensor<float>>& outputs) = 0;

  // Reads "class_names" and "conf_thresh" of the head configuration.
  void initBaseConfig(const nlohmann::json& cfg);
  std::string key() const { return name + "-" + modelType; }

  std::string name = "Head_00";
  std::string modelType;
  std::map<std::string, int32_t> classNameToIndex;
  std::map<int32_t, std::string> classIndexToName;
  std::map<std::string, float> classConfThresh;
  int32_t resultWidth = 0;
  int32_t resultHeight = 0;
  float minConfThresh = 1.0f;
};

class FCN : public VirtualHead {
 public:
  explicit FCN(const nlohmann::json& cfg);
  std::shared_ptr<std::map<int, std::string>> getClasses() override;
  std::shared_ptr<ResultList> process(const std::vector<ShadowTensor<float>>& outputs) override;

  std::map<int32_t, std::string> classes;
  std::string classesJson;
};

// Per pixel of `classes` planes of rows x cols floats: the first plane with
// the strictly greatest value (score starts at -1.0, winner at 0).
void classArgMax(const float* planes, int classes, int rows, int cols, float* score, uint8_t* winner);

}  // namespace ZORVU_LITE
