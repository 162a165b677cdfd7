// What the Pav8 fuzz targets share: the filter text the module holds.
#pragma once

#include <string>

#include "ov_pav8_process.h"

namespace pav8fuzz {

// The held filter text as GetFilterString gives it (the default text when
// none is held).
inline std::string HeldFilterText() {
  static char buf[1 << 20];
  int n = sizeof(buf);
  if (GetFilterString(buf, &n) != 0) __builtin_trap();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace pav8fuzz
