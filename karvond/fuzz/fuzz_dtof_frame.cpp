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
#include "ov_image_process.h"

namespace {

constexpr size_t kFrameBytes = 96 * 240 * 256 * 2;
void* g_handle = nullptr;
std::vector<uint8_t> g_frame(kFrameBytes);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/ov_fuzz_dtof_XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  std::ofstream(std::string(dir) + "/algorithm_cfg.json")
      << R"({"algorithm_pipeline":{"modules":[[{"operator":"find_peak","method":"rin31","params":{"bin_time1":208}},)"
      << R"({"operator":"calib_peak","method":"rin31","params":{"bin_time1":208}},)"
      << R"({"operator":"remove_glare","method":"rin31","params":{}},)"
      << R"({"operator":"select_peak","method":"rin31","params":{}},)"
      << R"({"operator":"remove_near_noise","method":"rin31","params":{}},)"
      << R"({"operator":"remove_flypts","method":"rin31","params":{}},)"
      << R"({"operator":"median_filter","method":"rin31","params":{"flood_fill_enable":1}},)"
      << R"({"operator":"remove_mask","method":"rin31","params":{}}]]}})";
  cv::Mat zero_offset(96, 240, CV_16UC1, cv::Scalar(30));
  zero_offset(cv::Rect(0, 0, 240, 1)).setTo(0);
  if (!cv::imwrite(std::string(dir) + "/zero_offset.png", zero_offset)) std::abort();
  std::ofstream(std::string(dir) + "/calib.json")
      << R"({"temp_param":{"spad_coeff":[30,0.5,1,100,0.8,-8],"laser_coeff":[50,0.2,0]},)"
      << R"("reference_laser_temp":40,"reference_spad_temp":25})";
  double k[9] = {200, 0, 119.5, 0, 200, 47.5, 0, 0, 1};
  double d[5] = {0, 0, 0, 0, 0};
  if (InitTofIntri(&g_handle, k, d, 240, 96) != 0) std::abort();
  InputInfo info;
  std::memset(&info, 0, sizeof(info));
  info.sensor_id = 2;
  info.raw_height = 96;
  info.raw_width = 240;
  std::memcpy(&info.type, "dtof", 4);
  std::strcpy(info.workmode, "A1");
  info.pixelsize = 0;  // the operators' own size checks are what is fuzzed
  if (InitDtofHandle(&g_handle, dir, &info) != 0) std::abort();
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
  if (n > 0)
    for (size_t i = 0; i < kFrameBytes; i += n) std::memcpy(&g_frame[i], body, std::min(n, kFrameBytes - i));
  SetDtofConfig(g_handle, &pp);
  DtofProcess(g_handle, g_frame.data(), raw_size);
  return 0;
}
