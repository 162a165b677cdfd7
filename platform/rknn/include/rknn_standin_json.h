// A stand-in model described in JSON, for the tools that write model
// directories:
//   {"refuse_all_cores": false, "faults": {"run": -2, ...},
//    "inputs": [{"dims": [1, 320, 320, 3], "type": "uint8" | "float",
//                "shapes": [[1, 320, 320, 3], [1, 384, 640, 3]]}],
//    "outputs": [{"dims": [1, 38, 8400], "kind": "constant", "fill": 0,
//                 "sparse": [[index, value], ...], "short_bytes": 0},
//                {"dims": [...], "kind": "blob", "values": [...]},
//                {"dims": [...], "kind": "echo", "mode": 1,
//                 "dynamic_dims": [[...], [...]]}]}
// "inputs" may be left out; the caller's default input is used then.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "rknn_standin.h"

namespace rknn_standin {

inline ModelSpec modelFromJson(const nlohmann::json& npu, const InputSpec& defaultInput) {
  ModelSpec m;
  if (npu.contains("inputs")) {
    for (const auto& in : npu["inputs"]) {
      InputSpec spec;
      spec.dims = in.at("dims").get<std::vector<uint32_t>>();
      const bool isFloat = in.value("type", std::string("uint8")) == "float";
      spec.type = isFloat ? RKNN_TENSOR_FLOAT32 : RKNN_TENSOR_UINT8;
      spec.fmt = spec.dims.size() == 4 ? RKNN_TENSOR_NHWC : RKNN_TENSOR_UNDEFINED;
      if (in.contains("shapes")) spec.shapes = in["shapes"].get<std::vector<std::vector<uint32_t>>>();
      m.inputs.push_back(std::move(spec));
    }
  } else {
    m.inputs.push_back(defaultInput);
  }
  if (npu.value("refuse_all_cores", false)) m.flags |= kFlagRefuseAllCores;
  static const char* calls[] = {"init", "query",       "set_core_mask",   "set_input_shapes", "inputs_set",
                                "run",  "outputs_get", "outputs_release", "destroy"};
  if (npu.contains("faults"))
    for (int c = 0; c < kCallCount; ++c) m.faults[c] = npu["faults"].value(calls[c], 0);
  for (const auto& o : npu.at("outputs")) {
    OutputSpec spec;
    spec.dims = o.at("dims").get<std::vector<uint32_t>>();
    spec.shortBytes = o.value("short_bytes", 0u);
    const std::string kind = o.value("kind", "constant");
    if (kind == "constant") {
      spec.kind = kConstant;
      spec.fill = o.value("fill", 0.0f);
      if (o.contains("sparse"))
        for (const auto& e : o["sparse"]) spec.sparse.emplace_back(e.at(0).get<uint32_t>(), e.at(1).get<float>());
    } else if (kind == "blob") {
      spec.kind = kFloatBlob;
      spec.blob = o.at("values").get<std::vector<float>>();
    } else if (kind == "echo") {
      spec.kind = kEcho;
      spec.echoMode = o.value("mode", 0u);
    } else {
      throw std::runtime_error("unknown output kind: " + kind);
    }
    if (o.contains("dynamic_dims")) spec.dynamicDims = o["dynamic_dims"].get<std::vector<std::vector<uint32_t>>>();
    m.outputs.push_back(std::move(spec));
  }
  return m;
}

}  // namespace rknn_standin
