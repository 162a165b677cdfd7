// Result documents read back from outside (stored results, peers).
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorl_harbent/QuorlHarbentResult.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  algPlatform_QH::QuorlHarbentResult r;
  // What was read must print (numbers beyond float range print as null).
  if (r.fromJson(std::string(reinterpret_cast<const char*>(data), size)) == 0) r.toJson();
  return 0;
}
