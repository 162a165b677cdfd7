// Input frame of a docking instance. Images are shared with the instance,
// never copied: a host must not write into a matrix it handed over until
// the next frame replaces it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cv {
class Mat;
}

namespace algPlatform {

struct ImageFrame {
  int64_t frame_value = 0;                // copied into every result
  std::shared_ptr<cv::Mat> color_image;   // CV_8UC3
  std::shared_ptr<cv::Mat> second_image;  // not read
  std::shared_ptr<cv::Mat> xyz_image;     // CV_32FC3, organised, millimetres
  std::shared_ptr<cv::Mat> fourth_image;  // not read
  std::string text;                       // not read
};

}  // namespace algPlatform
