// The Pav8 calibration file (outside input): its bytes become the file that
// InitPav8Params reads ("Intrs", "wiggling", "fppn_param", "tempcalib_param").
// Every input starts from the module's state at load time; a file that is
// accepted gives the same camera model when it is read a second time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "ov_fuzz_tmp.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace {

const Pav8AlgoParam kParams{32, 8, 64, 48, 3, 0, 0, 0, 0, 0, 0, 100, 80, 0, 1, 4, 20, 3000, 0, 0, 0};

// InitPav8Params on a fresh module; the ToF model when accepted.
bool ReadModel(const std::string& path, double (&model)[9]) {
  qv::pav8::ResetModuleState();
  std::string dir = path.substr(0, path.rfind('/'));
  SetConfigPath(dir);
  if (InitPav8Params(path.c_str(), kParams) != 0) return false;
  VariableParam vp;
  std::memset(&vp, 0, sizeof(vp));
  return GetIntrinParam(model, 0, vp) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = ov_fuzz::FreshDir("pav8_calib") + "/calib.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  double first[9], second[9];
  if (!ReadModel(path, first)) return 0;
  if (!ReadModel(path, second) || std::memcmp(first, second, sizeof(first)) != 0) __builtin_trap();
  return 0;
}
