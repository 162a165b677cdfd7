// Counting the bound function objects of the run-time loaders.
#pragma once
#include <set>
#include <string>

#include "lib_loader.h"

namespace camtest {

inline std::set<std::string> BoundKarvondNames() {
  std::set<std::string> out;
#define OV_TEST_BOUND(name, sig) \
  if (ZTAPI::qv_##name) out.insert(#name);
  OV_KARVOND_FUNCTIONS(OV_TEST_BOUND)
#undef OV_TEST_BOUND
  return out;
}

inline std::set<std::string> BoundMppNames() {
  std::set<std::string> out;
#define OV_TEST_MPP(name) \
  if (ZTAPI::name##_) out.insert(#name);
  OV_MPP_FUNCTIONS(OV_TEST_MPP)
#undef OV_TEST_MPP
  return out;
}

}  // namespace camtest
