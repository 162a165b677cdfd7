// LabelMe 5.2.0 annotation writing for V3 results (internal helpers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zorvu_v3/ZorvuV3Result.h"

namespace zorvu::v3::internal {

struct LabelMeShape {
  std::string label;
  int32_t classId = 0;
  float score = 0;
  std::string id;
  std::string shapeType;
  std::vector<cv::Point2f> points;
  int32_t groupId = -1;
};

std::vector<LabelMeShape> makeLabelMeShapes(const std::vector<std::shared_ptr<ZORVU_V3::VirtualResultE>>& results,
                                            int width, int height);
std::vector<std::vector<cv::Point2f>> maskPolygons(const cv::Mat& mask, int width, int height);
std::string escapeJson(const std::string& text);
std::filesystem::path locateSourceImage(const std::filesystem::path& outputDir, const std::string& name);
// True when the head name may serve as a directory name under the output folder.
bool safeHeadName(const std::string& head);

}  // namespace zorvu::v3::internal
