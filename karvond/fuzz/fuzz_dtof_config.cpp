// The dToF configuration folder as outside input: the input is split at
// lines "--8<--" into algorithm_cfg.json, algorithm_cfg_custom.json,
// calib.json, offset_value.json and zero_offset.png, which are written to a
// private folder before InitDtofHandle reads them (with the real registry).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ov_dtof_process.h"
#include "ov_fuzz_tmp.h"
#include "ov_image_process.h"

namespace {

std::string g_dir;
const char* const kFiles[] = {"algorithm_cfg.json", "algorithm_cfg_custom.json", "calib.json", "offset_value.json",
                              "zero_offset.png"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_dir = ov_fuzz::FreshDir("dtofcfg");  // below the run's folder, empty for each input
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string sep = "\n--8<--\n";
  size_t pos = 0;
  bool more = true;
  for (const char* name : kFiles) {
    const std::string path = g_dir + "/" + name;
    if (!more) {  // fewer parts than files: the rest are absent
      std::remove(path.c_str());
      continue;
    }
    const size_t end = text.find(sep, pos);
    more = end != std::string::npos;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(pos, more ? end - pos : std::string::npos);
    if (more) pos = end + sep.size();
  }
  InputInfo info;
  std::memset(&info, 0, sizeof(info));
  info.sensor_id = 2;
  info.raw_height = 96;
  info.raw_width = 240;
  std::memcpy(&info.type, "dtof", 4);
  std::strcpy(info.workmode, "A1");
  info.pixelsize = 512;
  void* h = nullptr;
  double k[9] = {200, 0, 119.5, 0, 200, 47.5, 0, 0, 1};
  double d[5] = {0, 0, 0, 0, 0};
  InitTofIntri(&h, k, d, 240, 96);
  InitDtofHandle(&h, g_dir.c_str(), &info);
  // The same folder for a Rin30-family camera (its calibration reader).
  info.sensor_id = 1;
  info.raw_height = 180;
  info.raw_width = 240;
  std::strcpy(info.workmode, "A2B1");
  InitDtofHandle(&h, g_dir.c_str(), &info);
  ReleaseHandle(&h);
  return 0;
}
