// Result objects of the lite back end. They have no virtual operations: a
// head makes each with std::make_shared of the concrete class and hands it
// out as std::shared_ptr<VirtualResultE>; receivers tell the kind by the
// head key's model type ("SSFC", "PDCN") or by `type`.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

class VirtualResultE {
 public:
  std::string head_info;
  std::string ID;
  std::string prev_ID;
  std::string type;
};

class SemanticSegmentationResultE : public VirtualResultE {
 public:
  cv::Mat seg_result;  // CV_8UC1: winning class plane per pixel
  cv::Mat seg_scores;  // CV_32FC1: winning value per pixel
  int32_t width = 0;   // class map columns
  int32_t height = 0;  // class map rows
  std::string index_2_label;
};

class PointResultE : public VirtualResultE {
 public:
  float x0 = 0;
  float y0 = 0;
  int32_t raw_width = 0;
  int32_t raw_height = 0;
  float score = 0;
  std::string className;
  int32_t classIndex = 0;
};
