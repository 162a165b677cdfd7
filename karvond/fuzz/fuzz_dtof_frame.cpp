// Raw Rin31 frames and per-call parameters through the dToF exports and the
// full Rin31 pipeline. The input's first 24 bytes are the parameter record's five fields and a
// claimed frame size; the rest is repeated over a full-size frame buffer, so
// every histogram block sees fuzzed words. The claimed size never exceeds
// the buffer (the host owns that many bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ov_dtof_process.h"
#include "ov_fuzz_tmp.h"
#include "ov_image_process.h"

namespace {

// The Rin31 sensor's geometry, the only one its peak search takes.
constexpr int kRows = 96, kCols = 240;
constexpr size_t kFrameBytes = size_t{kRows} * kCols * 256 * 2;
void* g_handle = nullptr;
std::vector<uint8_t> g_frame(kFrameBytes);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = ov_fuzz::FreshDir("dtof");
  std::ofstream(std::string(dir) + "/algorithm_cfg.json")
      << R"({"algorithm_pipeline":{"modules":[[{"operator":"find_peak","method":"rin31","params":{"bin_time1":208}},)"
      << R"({"operator":"calib_peak","method":"rin31","params":{"bin_time1":208}},)"
      << R"({"operator":"remove_glare","method":"rin31","params":{}},)"
      << R"({"operator":"select_peak","method":"rin31","params":{}},)"
      << R"({"operator":"remove_near_noise","method":"rin31","params":{}},)"
      << R"({"operator":"remove_flypts","method":"rin31","params":{}},)"
      << R"({"operator":"median_filter","method":"rin31","params":{"flood_fill_enable":1}},)"
      << R"({"operator":"remove_mask","method":"rin31","params":{}}]]}})";
  cv::Mat zero_offset(kRows, kCols, CV_16UC1, cv::Scalar(30));
  zero_offset(cv::Rect(0, 0, kCols, 1)).setTo(0);
  if (!cv::imwrite(std::string(dir) + "/zero_offset.png", zero_offset)) std::abort();
  std::ofstream(std::string(dir) + "/calib.json")
      << R"({"temp_param":{"spad_coeff":[30,0.5,1,100,0.8,-8],"laser_coeff":[50,0.2,0]},)"
      << R"("reference_laser_temp":40,"reference_spad_temp":25})";
  double k[9] = {200, 0, (kCols - 1) / 2.0, 0, 200, (kRows - 1) / 2.0, 0, 0, 1};
  double d[5] = {0, 0, 0, 0, 0};
  if (InitTofIntri(&g_handle, k, d, kCols, kRows) != 0) std::abort();
  InputInfo info;
  std::memset(&info, 0, sizeof(info));
  info.sensor_id = 2;
  info.raw_height = kRows;
  info.raw_width = kCols;
  std::memcpy(&info.type, "dtof", 4);
  std::strcpy(info.workmode, "A1");
  info.pixelsize = 0;  // the operators' own size checks are what is fuzzed
  if (InitDtofHandle(&g_handle, dir.c_str(), &info) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  ProcessParams pp;
  std::memset(&pp, 0, sizeof(pp));
  std::memcpy(&pp, data, 20);
  pp.nhist &= 1;  // 0 runs the pipeline, 1 is refused by the module
  uint32_t claim;
  std::memcpy(&claim, data + 20, 4);
  const int raw_size = static_cast<int>(claim % (kFrameBytes + 1));
  const uint8_t* body = data + 24;
  const size_t n = size - 24;
  if (n > 0) {
    // The body repeated: one copy, then the filled part doubled.
    size_t filled = std::min(n, kFrameBytes);
    std::memcpy(g_frame.data(), body, filled);
    while (filled < kFrameBytes) {
      const size_t more = std::min(filled, kFrameBytes - filled);
      std::memcpy(&g_frame[filled], g_frame.data(), more);
      filled += more;
    }
  }
  SetDtofConfig(g_handle, &pp);
  DtofProcess(g_handle, g_frame.data(), raw_size);
  return 0;
}
