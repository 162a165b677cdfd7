// The host's JSON parameter text through both soft-pack detectors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sorbanet/lvm_softpack.h"
#include "sorbanet/sam3_softpack.h"
#include "torvan_util/xlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    torvan_util::SetLogLevel(5);
    return true;
  }();
  (void)quiet;
  // Fresh detectors per input, so what an input leaves behind shows with it
  // (the SAM3 one waits up to a second for its connection thread to stop).
  Sam3Softpack sam3;
  LvmSoftPack lvm;
  const std::string text(reinterpret_cast<const char*>(data), size);
  sam3.updatePara(text);
  lvm.updatePara(text);
  // What was read must leave the detectors usable.
  if (lvm.seed_distance_ <= 0) __builtin_trap();
  sam3.processRobots();
  return 0;
}
