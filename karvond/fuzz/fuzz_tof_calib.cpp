// iToF calibration files and texts as outside input. The first byte picks
// the reader (wiggling file, temperature file or text, FPPN file or text),
// the rest is the file's or the text's content; each loaded calibration is
// then applied to a small frame on a handle that has a camera model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"
#include "ov_fuzz_tmp.h"

#include "ov_image_process.h"
#include "ov_tof_process.h"

namespace {

// A handle with a camera model and a small depth record, made anew for each
// input so that no calibration read earlier is still applied.
void* NewHandle(cv::Mat& depth) {
  void* handle = nullptr;
  double k[9] = {8, 0, 3.5, 0, 8, 1.5, 0, 0, 1}, d[5] = {0, 0, 0, 0, 0};
  double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {0, 0, 0};
  if (InitIntriAndExtri(&handle, k, d, k, d, r, t, 8, 4, 8, 4) != 0) std::abort();
  if (InitTofCalculationParam(&handle, 3, 100, 80, 0, 4, 2, 0, 4000, 1, 4) != 0) std::abort();
  depth.create(4, 8, CV_16UC1);
  for (int i = 0; i < 32; ++i)
    depth.at<uint16_t>(i / 8, i % 8) = static_cast<uint16_t>(i * 997 + (i % 3 == 0 ? 0 : 31));
  depth.at<uint16_t>(1, 1) = 32767;
  OvMat rec = CvMat2OvMat(depth, true);
  SetSrcImage(handle, rec, OvMat{}, OvMat{});
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 5;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = ov_fuzz::FreshDir("tof_calib") + "/calib.json";
  if (which != 2 && which != 4) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  cv::Mat depth;
  void* handle = NewHandle(depth);
  switch (which) {
    case 0:
      InitWigglingCalibration(&handle, path.c_str());
      ApplyTemperatureCalibration(handle, 20.0f);
      ApplyWigglingCalibration(handle);
      break;
    case 1:
    case 2:
      if (which == 1)
        InitTemperatureCalibration(&handle, path.c_str());
      else
        InitTemperatureFromString(&handle, text.c_str());
      ApplyTemperatureCalibration(handle, 31.5f);
      ApplyWigglingCalibration(handle);
      ApplyTemperatureCalibration(handle, 31.5f);
      break;
    default:
      if (which == 3)
        InitFppnCalibration(&handle, path.c_str());
      else
        InitFppnFromString(&handle, text.c_str());
      ApplyFppnCalibration(handle, (size & 1) != 0);
      break;
  }
  ReleaseHandle(&handle);
  return 0;
}
