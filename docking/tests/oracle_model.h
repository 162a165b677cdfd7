// Model directories for the V3 test double.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace qhtest {

// OV_BINARY_DIR is a macro the build has to define as a string.
inline std::string oracleLibrary() { return std::string(OV_BINARY_DIR) + "/oracle/libZorvuV3.so"; }

// config.json with the given extra members; labels 1 and 2 in a 40x20 label image.
inline void oracleModel(const std::filesystem::path& dir, const std::string& extra = "",
                        const std::string& revision = "") {
  std::filesystem::create_directories(dir);
  // cv::Mat takes rows first, so this is 40 wide and 20 high. Label 1 covers 10 x 8 = 80 pixels,
  // label 2 covers 120.
  cv::Mat labels(20, 40, CV_8UC1, cv::Scalar(0));
  cv::rectangle(labels, cv::Rect(2, 3, 10, 8), cv::Scalar(1), cv::FILLED);
  cv::rectangle(labels, cv::Rect(20, 5, 12, 10), cv::Scalar(2), cv::FILLED);
  cv::imwrite((dir / "labels.png").string(), labels);
  std::ofstream(dir / "scores.json") << R"({"1": {"score": 0.9, "class": 0}, "2": {"score": 0.3, "class": 1}})";
  // The text in extra is spliced in after a comma, so it must be bare JSON members without braces.
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(dir / "config.json") << R"({"resolution": [64, 48], "class_names": ["pallet", "box"],
      "labels": "labels.png", "scores": "scores.json")" +
                                            (extra.empty() ? "" : ", " + extra) + "}";
  if (!revision.empty()) std::ofstream(dir / ".qz5-model-revision") << revision;
}

}  // namespace qhtest
