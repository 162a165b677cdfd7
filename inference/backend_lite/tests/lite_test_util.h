// Helpers of the lite back end's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov_capture.h"
#include "zorvu_lite/ShadowTensor.h"

namespace litetest {

using ovtest::StderrOf;
using ovtest::StdoutOf;

// Missing values are filled with 0 and surplus ones ignored, so callers can give just the leading
// elements. The null source leaves the filling to the loop below.
inline ShadowTensor<float> floatTensor(int d0, int d1, int d2, int d3, const std::vector<float>& values = {}) {
  ShadowTensor<float> t(nullptr, d0, d1, d2, d3, ShadowFloat32);
  for (int64_t i = 0; i < t.count(); ++i) t.data[i] = i < int64_t(values.size()) ? values[i] : 0.0f;
  return t;
}

}  // namespace litetest
