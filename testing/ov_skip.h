// When a test may skip. CI sets OV_CI_NO_SKIP=1: there every peer, namespace
// and permission a test needs is present, so a skip means a lost check and
// the shared test main turns it into a failure carrying its reason. Only
// skips for what the machine's hardware or kernel lacks stay skips; they are
// marked with OV_HARDWARE_SKIP() so the log names them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ovtest {

inline constexpr const char* kNoSkipVar = "OV_CI_NO_SKIP";
inline constexpr const char* kHardwareSkipTag = "hardware skip: ";

inline bool SkipsRefused() {
  const char* v = std::getenv(kNoSkipVar);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

inline bool IsHardwareSkip(const std::string& why) { return why.find(kHardwareSkipTag) != std::string::npos; }

}  // namespace ovtest

// GTEST_SKIP() for a missing hardware or kernel feature; stream the reason.
#define OV_HARDWARE_SKIP() GTEST_SKIP() << ::ovtest::kHardwareSkipTag
