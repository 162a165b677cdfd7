// Model blob format of the librknnrt stand-in, its test hooks and a writer.
//
// A blob is what rknn_init receives. All numbers are little-endian; u32 is
// an unsigned 32-bit integer, i32 signed, f32 an IEEE-754 single.
//
//   offset  size  field
//   0       8     magic "RKNNSTB1"
//   8       4     u32 input count I
//   12      4     u32 output count O
//   16      4     u32 flags: bit 0 = refuse RKNN_NPU_CORE_ALL in rknn_set_core_mask,
//                 bit 1 = input records carry their quantisation (see below)
//   20      4     u32 reserved (0)
//   24      36    i32 fault[9]: the code each call returns instead of working
//                 (0 = work normally), in the order of rknn_standin::Call:
//                 init, query, set_core_mask, set_input_shapes, inputs_set,
//                 run, outputs_get, outputs_release, destroy. A failing
//                 init creates no context; a failing destroy still frees it.
//   60      ...   I input records, then O output records.
//
// Input record:
//   u32 n_dims, u32 dims[16]          (as reported by RKNN_QUERY_INPUT_ATTR)
//   u32 type (rknn_tensor_type), u32 fmt (rknn_tensor_format)
//                                     the model's native input type/layout
//   [i32 zp, f32 scale]               only with flag bit 1: the native
//                                     quantisation of an 8-bit input,
//                                     real = (q - zp) * scale; else 0 and 1
//   u32 S, then S rows of u32[16]     dynamic shape table
//                                     (RKNN_QUERY_INPUT_DYNAMIC_RANGE); S = 0
//                                     for a fixed-shape input
//
// Output record:
//   u32 n_dims, u32 dims[16]          (RKNN_QUERY_OUTPUT_ATTR)
//   u32 short_bytes                   bytes cut from the end of the float
//                                     buffer rknn_outputs_get hands out;
//                                     0xFFFFFFFF hands out a null buffer
//   u32 kind, then the kind's payload:
//     0 constant/sparse: f32 fill, u32 n, n x (u32 element index, f32 value)
//     1 float blob:      u32 n, n x f32 (the first n elements; the rest 0)
//     2 echo input 0:    u32 mode; 0 = element i is input value i,
//                        1 = input NHWC [1,H,W,C] values become NCHW [1,C,H,W]
//   u32 D, then D rows of u32[16]     output dims while the input shapes are
//                                     row k of input 0's table (k < D); the
//                                     output keeps its n_dims
//
// The stand-in reads the input bytes at rknn_run (rknn_inputs_set keeps only
// the pointer and the descriptor), computes every output as float and hands
// out malloc'd copies from rknn_outputs_get until rknn_outputs_release.
//
// Input values are what the model sees after the runtime's conversion. With
// pass_through 0 the buffer is read as the descriptor's type (uint8, int8 or
// float32) and layout, moved to the native layout (NHWC <-> NCHW for 4-D
// inputs; undefined keeps the order) and quantised to the native type. With
// pass_through 1 the descriptor's type and layout are ignored: the buffer is
// read as the native type, layout and quantisation. A buffer smaller than its
// element count times element size is refused at rknn_run.
#pragma once

#include "rknn_api.h"

#ifdef __cplusplus
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#endif

// Number of contexts created by rknn_init and not yet destroyed.
RKNN_API int rknn_standin_live_contexts(void);
// Number of output buffers handed out and not yet released.
RKNN_API int rknn_standin_unreleased_outputs(void);
// Number of rknn_run calls in this process.
RKNN_API long rknn_standin_run_count(void);
// Number of calls of one kind (a rknn_standin::Call) in this process, failed
// ones included.
RKNN_API long rknn_standin_call_count(int call);

#ifdef __cplusplus
}  // extern "C"

namespace rknn_standin {

enum Call {
  kInit = 0,
  kQuery,
  kSetCoreMask,
  kSetInputShapes,
  kInputsSet,
  kRun,
  kOutputsGet,
  kOutputsRelease,
  kDestroy,
  kCallCount
};
enum Kind : uint32_t { kConstant = 0, kFloatBlob = 1, kEcho = 2 };
constexpr uint32_t kNullBuffer = 0xFFFFFFFFu;
constexpr uint32_t kFlagRefuseAllCores = 1u;
constexpr uint32_t kFlagQuantisedInputs = 2u;

struct InputSpec {
  std::vector<uint32_t> dims;
  uint32_t type = RKNN_TENSOR_UINT8;
  uint32_t fmt = RKNN_TENSOR_NHWC;
  std::vector<std::vector<uint32_t>> shapes;
  int32_t zp = 0;
  float scale = 1.0f;
};

struct OutputSpec {
  std::vector<uint32_t> dims;
  uint32_t shortBytes = 0;
  Kind kind = kConstant;
  float fill = 0.0f;
  std::vector<std::pair<uint32_t, float>> sparse;
  std::vector<float> blob;
  uint32_t echoMode = 0;
  std::vector<std::vector<uint32_t>> dynamicDims;
};

struct ModelSpec {
  std::vector<InputSpec> inputs;
  std::vector<OutputSpec> outputs;
  uint32_t flags = 0;
  std::array<int32_t, kCallCount> faults{};

  std::string serialize() const {
    std::string out("RKNNSTB1", 8);
    auto u32 = [&out](uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto f32 = [&u32](float f) {
      uint32_t v;
      std::memcpy(&v, &f, 4);
      u32(v);
    };
    auto dims16 = [&u32](const std::vector<uint32_t>& d) {
      for (size_t i = 0; i < RKNN_MAX_DIMS; ++i) u32(i < d.size() ? d[i] : 0);
    };
    bool quantised = (flags & kFlagQuantisedInputs) != 0;
    for (const auto& in : inputs) quantised = quantised || in.zp != 0 || in.scale != 1.0f;
    u32(static_cast<uint32_t>(inputs.size()));
    u32(static_cast<uint32_t>(outputs.size()));
    u32(quantised ? flags | kFlagQuantisedInputs : flags);
    u32(0);
    for (int32_t f : faults) u32(static_cast<uint32_t>(f));
    for (const auto& in : inputs) {
      u32(static_cast<uint32_t>(in.dims.size()));
      dims16(in.dims);
      u32(in.type);
      u32(in.fmt);
      if (quantised) {
        u32(static_cast<uint32_t>(in.zp));
        f32(in.scale);
      }
      u32(static_cast<uint32_t>(in.shapes.size()));
      for (const auto& s : in.shapes) dims16(s);
    }
    for (const auto& o : outputs) {
      u32(static_cast<uint32_t>(o.dims.size()));
      dims16(o.dims);
      u32(o.shortBytes);
      u32(o.kind);
      if (o.kind == kConstant) {
        f32(o.fill);
        u32(static_cast<uint32_t>(o.sparse.size()));
        for (const auto& [idx, v] : o.sparse) {
          u32(idx);
          f32(v);
        }
      } else if (o.kind == kFloatBlob) {
        u32(static_cast<uint32_t>(o.blob.size()));
        for (float v : o.blob) f32(v);
      } else {
        u32(o.echoMode);
      }
      u32(static_cast<uint32_t>(o.dynamicDims.size()));
      for (const auto& d : o.dynamicDims) dims16(d);
    }
    return out;
  }
};

}  // namespace rknn_standin
#endif
