// The Pav8 settings texts (outside input). Input: one selector byte, then the
// text: bit 0 clear: a filter text for SetFilterString; set: the content of
// algo_param_conf.json, loaded and completed. Every input starts from the
// module's state at load time in an empty configuration folder.
//
// An accepted filter text must read back, be accepted again as read back,
// and come back the same from the file the library saved it to.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_pav8.h"
#include "ov_fuzz_tmp.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace {

using pav8fuzz::HeldFilterText;

void StartFresh(std::string& dir) {
  qv::pav8::ResetModuleState();
  dir = ov_fuzz::FreshDir("pav8_settings");
  SetConfigPath(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string dir;
  StartFresh(dir);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) {
    std::ofstream(qv::G_QV_DEFAULT_PATH + "algo_param_conf.json", std::ios::binary) << text;
    qv::pav8::LoadParamConfig();
    return 0;
  }
  if (SetFilterString(text.c_str()) != 0 || text.empty() || text.find('\0') != std::string::npos) return 0;
  const std::string held = HeldFilterText();
  if (SetFilterString(held.c_str()) != 0 || HeldFilterText() != held) __builtin_trap();
  // A new process finds the text in the folder it was saved to.
  qv::pav8::ResetModuleState();
  SetConfigPath(dir);
  if (SetFilterString(nullptr) != 0 || HeldFilterText() != held) __builtin_trap();
  return 0;
}
