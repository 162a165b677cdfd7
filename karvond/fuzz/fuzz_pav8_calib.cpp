// The Pav8 calibration file (outside input): its bytes become the file that
// InitPav8Params reads ("Intrs", "wiggling", "fppn_param", "tempcalib_param").
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ov_pav8_process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char dir[] = "/tmp/ov_fuzz_pav8_calib_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    std::string d = dir;
    SetConfigPath(d);
    return d + "/calib.json";
  }();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  const Pav8AlgoParam p{32, 8, 64, 48, 3, 0, 0, 0, 0, 0, 0, 100, 80, 0, 1, 4, 20, 3000, 0, 0, 0};
  InitPav8Params(path.c_str(), p);
  return 0;
}
