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

#include "ov_image_process.h"
#include "ov_tof_process.h"

namespace {

std::string g_path;
void* g_handle = nullptr;
cv::Mat g_depth;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/ov_fuzz_tofcalib_XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  g_path = std::string(dir) + "/calib.json";
  double k[9] = {8, 0, 3.5, 0, 8, 1.5, 0, 0, 1}, d[5] = {0, 0, 0, 0, 0};
  double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {0, 0, 0};
  if (InitIntriAndExtri(&g_handle, k, d, k, d, r, t, 8, 4, 8, 4) != 0) std::abort();
  if (InitTofCalculationParam(&g_handle, 3, 100, 80, 0, 4, 2, 0, 4000, 1, 4) != 0) std::abort();
  g_depth.create(4, 8, CV_16UC1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 5;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (which != 2 && which != 4) {
    std::ofstream(g_path, std::ios::binary | std::ios::trunc) << text;
  }
  for (int i = 0; i < 32; ++i)
    g_depth.at<uint16_t>(i / 8, i % 8) = static_cast<uint16_t>(i * 997 + (i % 3 == 0 ? 0 : 31));
  g_depth.at<uint16_t>(1, 1) = 32767;
  OvMat rec = CvMat2OvMat(g_depth, true);
  SetSrcImage(g_handle, rec, OvMat{}, OvMat{});
  switch (which) {
    case 0:
      InitWigglingCalibration(&g_handle, g_path.c_str());
      ApplyTemperatureCalibration(g_handle, 20.0f);
      ApplyWigglingCalibration(g_handle);
      break;
    case 1:
    case 2:
      if (which == 1)
        InitTemperatureCalibration(&g_handle, g_path.c_str());
      else
        InitTemperatureFromString(&g_handle, text.c_str());
      ApplyTemperatureCalibration(g_handle, 31.5f);
      ApplyWigglingCalibration(g_handle);
      ApplyTemperatureCalibration(g_handle, 31.5f);
      break;
    default:
      if (which == 3)
        InitFppnCalibration(&g_handle, g_path.c_str());
      else
        InitFppnFromString(&g_handle, text.c_str());
      ApplyFppnCalibration(g_handle, (size & 1) != 0);
      break;
  }
  return 0;
}
