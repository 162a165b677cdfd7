// Helpers of the front's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ov_capture.h"

namespace fronttest {

using ovtest::StderrOf;

// A directory holding the given (empty) entries; names ending in "/" are folders.
inline std::string dirWith(const std::string& dir, std::initializer_list<std::string> entries) {
  std::filesystem::create_directories(dir);
  for (const auto& e : entries) {
    if (!e.empty() && e.back() == '/')
      std::filesystem::create_directories(dir + "/" + e);
    else
      std::ofstream(dir + "/" + e) << "";
  }
  return dir;
}

}  // namespace fronttest
