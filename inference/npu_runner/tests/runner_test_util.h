// Weights for the runner built from stand-in model blobs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ov_capture.h"
#include "rknn_standin.h"
#include "rkv2.pb.h"

namespace runnertest {

using nlohmann::json;
using rknn_standin::InputSpec;
using rknn_standin::ModelSpec;
using rknn_standin::OutputSpec;

// The model goes in as raw bytes, while names and details become JSON text. A braced json{"o"} is
// an array with one string, and a list of key and value pairs becomes an object, so tests can
// write both inline.
inline std::string weight(const std::string& model, const json& names, const json& details) {
  RKV2Weight w;
  w.set_b_model(model);
  w.set_out_names(names.dump());
  w.set_out_details(details.dump());
  return w.SerializeAsString();
}

inline std::string weight(const ModelSpec& m, const json& names, const json& details) {
  return weight(m.serialize(), names, details);
}

inline InputSpec u8Input(uint32_t h, uint32_t w, uint32_t c = 3) {
  return {{1, h, w, c}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}};
}

// Fields not set here keep their defaults; a test that needs a short buffer or dynamic dimensions
// changes them on the returned value.
inline OutputSpec constantOutput(std::vector<uint32_t> dims, float fill) {
  OutputSpec o;
  o.dims = std::move(dims);
  o.fill = fill;
  return o;
}

using ovtest::StderrOf;

}  // namespace runnertest
