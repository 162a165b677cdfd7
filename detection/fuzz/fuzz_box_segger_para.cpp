// The host's JSON parameter text through the three point-prompted box detectors.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sorbanet/dwo_box_segment.h"
#include "sorbanet/general_box.h"
#include "torvan_util/xlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    torvan_util::SetLogLevel(5);
    return true;
  }();
  (void)quiet;
  // Fresh detectors per input, so what an input leaves behind shows with it.
  BoxSegger segger;
  GeneralBox general;
  DwoBoxSegment dwo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  segger.updatePara(text);
  general.updatePara(text);
  dwo.updatePara(text);
  // What was read must leave the detectors usable: a seed grid that ends,
  // matrices whose bottom row stays rigid.
  if (segger.seed_distance_ <= 0 || general.seed_distance_ <= 0 || dwo.seed_distance_ <= 0) __builtin_trap();
  if (dwo.transf_matrix_(3, 3) != 1.f || dwo.tool_matrix_(3, 3) != 1.f) __builtin_trap();
  return 0;
}
