// V3 model directory resolution and the single-file model package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvu::v3::internal {

struct PackageLocation {
  std::filesystem::path packagePath;
  std::optional<int32_t> fixedInputWidth;
  std::optional<int32_t> fixedInputHeight;
};

// A directory is resolved through its config.json; any other path is taken
// as the package itself.
PackageLocation resolvePackage(const std::string& modelPath);

struct TensorSpec {
  std::string name;
  std::vector<int64_t> dims;
  std::string text3;
  std::string text4;
};

struct ModelPackage {
  uint32_t formatVersion = 0;
  std::string name;
  int32_t task = 0;
  int32_t backend = 0;
  std::string model;
  std::vector<std::string> labels;
  int32_t inputWidth = 640;
  int32_t inputHeight = 640;
  float confidence = 0.25f;
  float iou = 0.7f;
  int32_t maxDetections = 300;
  bool letterbox = true;
  bool endToEnd = false;
  std::string weightId;
  std::string text15;
  std::vector<TensorSpec> tensors;
  std::string text17;
  bool normalizedBoxes = false;

  static ModelPackage load(const std::string& modelPath);
  // Decodes and validates package bytes; the path supplies the suffix check.
  static ModelPackage decode(const std::string& data, const PackageLocation& where);
};

}  // namespace zorvu::v3::internal
