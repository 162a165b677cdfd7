// What a call writes to the standard streams, and the text of what it throws.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace ovtest {

// Runs f and returns its standard error; the text of the exception it threw
// (empty when none) goes to *what.
inline std::string StderrOf(const std::function<void()>& f, std::string* what = nullptr) {
  testing::internal::CaptureStderr();
  std::string text;
  try {
    f();
  } catch (const std::exception& e) {
    text = e.what();
  }
  if (what) *what = text;
  return testing::internal::GetCapturedStderr();
}

inline std::string StdoutOf(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

}  // namespace ovtest
