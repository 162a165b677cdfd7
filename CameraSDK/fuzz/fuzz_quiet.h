// The library's log silenced for a fuzz run: a line per datagram would cost
// more than the parsing under test.
#pragma once
#include <spdlog/spdlog.h>

namespace fuzzcam {

inline void Silence() {
  static bool done = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)done;
}

}  // namespace fuzzcam
