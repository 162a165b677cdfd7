/*
 * Turns a numeric id into a constant name for callers across the C interface. Ids 0 to 44 index a
 * command string table, and ids from 65 up are bisected in a compile-time list; anything else is
 * logged and gets a fixed fallback text.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "OvFeatureIds.h"
#include "ZtApi.h"
#include "cmd_strings.h"
#include "spdlog_stream.h"

namespace {

struct FeatureName {
  int32_t id;
  const char* name;
};

// The named feature and command ids of the camera interface, ascending.
#define OV_FEATURE_NAME(name, id) {id, #name},
constexpr FeatureName kFeatureNames[] = {OV_FEATURE_ID_LIST(OV_FEATURE_NAME)};
#undef OV_FEATURE_NAME

constexpr bool Ascending() {
  for (size_t i = 1; i < std::size(kFeatureNames); ++i)
    if (kFeatureNames[i - 1].id >= kFeatureNames[i].id) return false;
  return true;
}
static_assert(Ascending(), "the lookup below bisects the id list");

}  // namespace

extern "C" ZT_EXPORT const char* GetFeatureString(int32_t id) {
  try {
    if (id < 65) {
      if (id >= 0 && id <= 44) return ZTAPI::EnumCmdStrings[id];
    } else {
      // Ids above 10000 are an offset form of the same list, so 10070 is looked up as 70.
      if (id > 10000) id -= 10000;
      auto it = std::lower_bound(std::begin(kFeatureNames), std::end(kFeatureNames), id,
                                 [](const FeatureName& f, int32_t v) { return f.id < v; });
      // lower_bound may stop at the next larger id, hence the equality test.
      if (it != std::end(kFeatureNames) && it->id == id) return it->name;
    }
    LOG_I << "Not found this cmd:" << id;
  } catch (...) {}
  return "unknow cmd";
}
