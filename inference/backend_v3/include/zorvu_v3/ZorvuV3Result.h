// Result objects of the V3 inference back end. The docking library reads
// these members directly after a dynamic_cast, so member order and types
// are part of the interface: never add, remove, reorder or retype one.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#define ZORVU_V3_RESULT_API __attribute__((visibility("default")))

namespace ZORVU_V3 {

class ZORVU_V3_RESULT_API VirtualResultE {
 public:
  virtual ~VirtualResultE() = default;
  std::string head_info;
  std::string ID;
  std::string prev_ID;
  std::string type;
};

class ZORVU_V3_RESULT_API BBoxResultE : public VirtualResultE {
 public:
  float cx = 0.0f;
  float cy = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  int32_t raw_width = 0;
  int32_t raw_height = 0;
  float score = 0.0f;
  std::string className;
  int32_t classIndex = 0;
};

class ZORVU_V3_RESULT_API InstanceSegmentationResultE : public BBoxResultE {
 public:
  cv::Mat segmat;
};

class ZORVU_V3_RESULT_API RBBoxResultE : public BBoxResultE {
 public:
  float angle = 0.0f;
};

class ZORVU_V3_RESULT_API RotatedInstanceSegmentationResultE : public RBBoxResultE {
 public:
  cv::Mat segmat;
};

}  // namespace ZORVU_V3
