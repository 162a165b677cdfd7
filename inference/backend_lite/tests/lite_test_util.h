// Helpers of the lite back end's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zorvu_lite/ShadowTensor.h"

namespace litetest {

// Runs f; returns its standard error and puts the exception text (empty when
// none) into *what.
inline std::string stderrOf(const std::function<void()>& f, std::string* what = nullptr) {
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

inline std::string stdoutOf(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

inline ShadowTensor<float> floatTensor(int d0, int d1, int d2, int d3, const std::vector<float>& values = {}) {
  ShadowTensor<float> t(nullptr, d0, d1, d2, d3, ShadowFloat32);
  for (int64_t i = 0; i < t.count(); ++i) t.data[i] = i < int64_t(values.size()) ? values[i] : 0.0f;
  return t;
}

}  // namespace litetest
