// Image clouds (16-bit three-channel PNG files with a save-time text in their
// first bytes) through the three readers (torVan::loadImageCloud), each input
// a fresh file. Input: one byte of switches, then the file. Switch 1 places a
// colour image of the cloud's size beside it, switch 2 places the input
// itself as the colour image. Checks against OpenCV's own decoding of the
// bytes: sizes, every point of the XYZ form, the save-time text of the
// coloured form, the float image of the image form.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ov_fuzz_tmp.h"
#include "selvatrix/cloud.h"

namespace {

// The reader's save-time text: 23 bytes starting with '2', when the image
// holds more than 23 bytes.
std::string expectedStamp(const cv::Mat& img) {
  const size_t bytes = img.total() * img.elemSize();
  if (img.empty() || bytes < 24 || img.data[0] != '2') return {};
  return std::string(reinterpret_cast<const char*>(img.data), 23);
}

bool samePoint(float x, float y, float z, const int16_t* s, bool signed_z) {
  const float ez = signed_z ? static_cast<float>(s[2]) * 0.1f : static_cast<float>(static_cast<uint16_t>(s[2])) * 0.1f;
  return x == static_cast<float>(s[0]) * 0.1f && y == static_cast<float>(s[1]) * 0.1f && z == ez;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = ov_fuzz::FreshDir("image_cloud");  // below the run's folder, empty for each input
  if (size < 1) return 0;
  // Console output of the readers is not what is tested.
  static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)quiet;
  const uint8_t switches = data[0];
  const std::vector<uint8_t> file(data + 1, data + size);
  const std::string png = dir + "/cloud.png", jpg = dir + "/cloud.jpg";
  std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  std::remove(jpg.c_str());
  cv::Mat img;
  try {
    img = file.empty() ? cv::Mat() : cv::imdecode(file, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {}
  if ((switches & 1) && !img.empty())
    cv::imwrite(jpg, cv::Mat(img.size(), CV_8UC3, cv::Scalar(10, 20, 30)));
  else if (switches & 2)
    std::ofstream(jpg, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  const bool cloud_type = !img.empty() && img.cols >= 2 && img.type() == CV_16UC3;

  pcl::PointCloud<pcl::PointXYZ> xyz;
  if (torVan::loadImageCloud(png, xyz) == 0) {
    if (!cloud_type || xyz.width != static_cast<uint32_t>(img.cols) || xyz.height != static_cast<uint32_t>(img.rows) ||
        xyz.size() != img.total())
      __builtin_trap();
    for (int r = 0; r < img.rows; ++r)
      for (int c = 0; c < img.cols; ++c) {
        const pcl::PointXYZ& p = xyz[static_cast<size_t>(r) * img.cols + c];
        if (!samePoint(p.x, p.y, p.z, img.ptr<int16_t>(r) + 3 * c, true)) __builtin_trap();
      }
  } else if (cloud_type) {
    __builtin_trap();
  }

  pcl::PointCloud<pcl::PointXYZRGB> coloured;
  coloured.header.frame_id = "before";
  if (torVan::loadImageCloud(png, coloured) == 0) {
    const std::string stamp = expectedStamp(img);
    if (!cloud_type || coloured.header.frame_id != (stamp.empty() ? "before" : stamp)) __builtin_trap();
    if (coloured.width != static_cast<uint32_t>(img.cols) || coloured.height != static_cast<uint32_t>(img.rows))
      __builtin_trap();
    if (!coloured.empty() && coloured.size() != img.total()) __builtin_trap();
    for (size_t i = 0; i < coloured.size(); ++i) {
      const pcl::PointXYZRGB& p = coloured[i];
      if (!samePoint(p.x, p.y, p.z, img.ptr<int16_t>(0) + 3 * i, false)) __builtin_trap();
    }
  }

  cv::Mat image;
  if (torVan::loadImageCloud(png, image) == 0) {
    if (img.empty() || img.cols < 2) __builtin_trap();
    if (cloud_type != !image.empty() || (!image.empty() && (image.type() != CV_32FC3 || image.size() != img.size())))
      __builtin_trap();
  }
  return 0;
}
