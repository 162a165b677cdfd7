// The Pav8 settings texts (outside input). Input: one selector byte, then the
// text: bit 0 clear: a filter text for SetFilterString (then read back);
// set: the content of algo_param_conf.json, loaded and completed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    char dir[] = "/tmp/ov_fuzz_pav8_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    std::string d = dir;
    SetConfigPath(d);
    return true;
  }();
  (void)configured;
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    SetFilterString(text.c_str());
    char buf[256];
    int n = sizeof(buf);
    GetFilterString(buf, &n);
  } else {
    std::ofstream(qv::G_QV_DEFAULT_PATH + "algo_param_conf.json", std::ios::binary) << text;
    qv::pav8::LoadParamConfig();
  }
  return 0;
}
