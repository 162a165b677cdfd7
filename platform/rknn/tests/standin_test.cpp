/*
 * Builds small model descriptions, serialises them to a blob and drives the rknn_* calls on that
 * blob, checking results against values worked out by hand. The usual path is init, inputs_set,
 * run, outputs_get, outputs_release, destroy, with queries and shape changes made on the live
 * context. The live-context and unreleased-output counters take no context argument and so are
 * shared between tests: a context left open by one test would break the exact counts expected in
 * another. Faults, short buffers and refused flags are part of the model description and reach the
 * context through the blob.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rknn_standin.h"

using namespace rknn_standin;

namespace {

// The input holds 1*2*2*3 = 12 elements, and so does the echo output, so input bytes can be
// matched one to one. The sparse output has 6 elements: 0.5 everywhere except 9.0 at flat index 4.
// The tests' sizes and indices depend on these numbers.
ModelSpec twoOutputModel() {
  ModelSpec m;
  m.inputs.push_back({{1, 2, 2, 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}});
  OutputSpec sparse;
  sparse.dims = {1, 2, 3};
  sparse.fill = 0.5f;
  sparse.sparse = {{4, 9.0f}};
  OutputSpec echo;
  echo.dims = {1, 3, 2, 2};
  echo.kind = kEcho;
  echo.echoMode = 1;
  m.outputs = {sparse, echo};
  return m;
}

// The result points into the caller's vector, so the vector must stay alive and must not be
// resized until rknn_run has read it. The index stays 0 from the zero initialisation.
rknn_input u8Input(std::vector<uint8_t>& bytes) {
  rknn_input in{};
  in.buf = bytes.data();
  in.size = static_cast<uint32_t>(bytes.size());
  in.type = RKNN_TENSOR_UINT8;
  in.fmt = RKNN_TENSOR_NHWC;
  return in;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; a failed init
// therefore still returns ctx to the test. The blob is gone once this returns, so the context has
// to work without it.
rknn_context init(const ModelSpec& m) {
  std::string blob = m.serialize();
  rknn_context ctx = 0;
  EXPECT_EQ(rknn_init(&ctx, blob.data(), static_cast<uint32_t>(blob.size()), 0, nullptr), 0);
  return ctx;
}

}  // namespace

TEST(RknnStandin, QueriesRunAndReleaseBalanceCounters) {
  rknn_context ctx = init(twoOutputModel());
  ASSERT_NE(ctx, 0u);
  EXPECT_EQ(rknn_standin_live_contexts(), 1);
  rknn_input_output_num num{};
  ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)), 0);
  EXPECT_EQ(num.n_input, 1u);
  EXPECT_EQ(num.n_output, 2u);
  // Four bytes cannot hold the two 32-bit counts, so the size must be refused.
  EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, 4), RKNN_ERR_PARAM_INVALID);
  rknn_tensor_attr attr{};
  // The index is an input of the query: it selects the echo output with 4 dimensions, where 0
  // would select the sparse one with 3.
  attr.index = 1;
  ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof(attr)), 0);
  EXPECT_EQ(attr.n_dims, 4u);
  EXPECT_EQ(attr.dims[1], 3u);

  std::vector<uint8_t> pixels(12);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
  rknn_input in{};
  in.buf = pixels.data();
  in.size = 12;
  in.type = RKNN_TENSOR_UINT8;
  in.fmt = RKNN_TENSOR_NHWC;
  ASSERT_EQ(rknn_inputs_set(ctx, 1, &in), 0);
  pixels[0] = 200;  // bytes are read at run time, not when set
  ASSERT_EQ(rknn_run(ctx, nullptr), 0);
  rknn_output out[2] = {};
  out[0].want_float = out[1].want_float = 1;
  out[1].index = 1;
  ASSERT_EQ(rknn_outputs_get(ctx, 2, out, nullptr), 0);
  EXPECT_EQ(rknn_standin_unreleased_outputs(), 2);
  // 6 floats of 4 bytes each.
  ASSERT_EQ(out[0].size, 24u);
  const float* a = static_cast<const float*>(out[0].buf);
  EXPECT_EQ(a[0], 0.5f);
  EXPECT_EQ(a[4], 9.0f);
  const float* b = static_cast<const float*>(out[1].buf);
  // NHWC (y, x, c) -> NCHW: channel 0 holds input bytes 0, 3, 6, 9.
  EXPECT_EQ(b[0], 200.0f);
  // Position 1 is channel 0, y 0, x 1, which is input byte (0*2 + 1)*3 + 0 = 3. Channel 1 starts
  // at position 1*2*2 = 4 and holds byte 1 first; position 11 is channel 2, y 1, x 1, byte (1*2 +
  // 1)*3 + 2 = 11.
  EXPECT_EQ(b[1], 3.0f);
  EXPECT_EQ(b[4], 1.0f);
  EXPECT_EQ(b[11], 11.0f);
  // a and b point into the output buffers, so they are read before this call.
  rknn_outputs_release(ctx, 2, out);
  EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);
  EXPECT_EQ(rknn_destroy(ctx), 0);
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
}

// Makes one call fail per case and checks that it returns exactly the injected code while the
// other calls checked still return 0.
TEST(RknnStandin, FaultInjectionPerCall) {
  struct Case {
    Call call;
    int code;
  };
  for (Case c : {Case{kInit, -6}, Case{kQuery, -5}, Case{kSetCoreMask, -1}, Case{kInputsSet, -8}, Case{kRun, -2},
                 Case{kOutputsGet, -9}}) {
    SCOPED_TRACE(c.call);
    ModelSpec m = twoOutputModel();
    m.faults[c.call] = c.code;
    std::string blob = m.serialize();
    rknn_context ctx = 0;
    int r = rknn_init(&ctx, blob.data(), static_cast<uint32_t>(blob.size()), 0, nullptr);
    if (c.call == kInit) {
      EXPECT_EQ(r, c.code);
      EXPECT_EQ(rknn_standin_live_contexts(), 0);
      // A failed init leaves no context to use or destroy.
      continue;
    }
    ASSERT_EQ(r, 0);
    rknn_input_output_num num{};
    EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)), c.call == kQuery ? c.code : 0);
    EXPECT_EQ(rknn_set_core_mask(ctx, RKNN_NPU_CORE_ALL), c.call == kSetCoreMask ? c.code : 0);
    std::vector<uint8_t> px(12);
    rknn_input in = u8Input(px);
    EXPECT_EQ(rknn_inputs_set(ctx, 1, &in), c.call == kInputsSet ? c.code : 0);
    // With the inputs refused, the result of a run would say nothing about the injected fault.
    if (c.call != kInputsSet) {
      EXPECT_EQ(rknn_run(ctx, nullptr), c.call == kRun ? c.code : 0);
    }
    // Outputs are fetched only where the fetch is expected to fail, so there is nothing to release
    // before destroy.
    if (c.call == kOutputsGet) {
      rknn_output out[2] = {};
      out[0].want_float = out[1].want_float = 1;
      out[1].index = 1;
      EXPECT_EQ(rknn_outputs_get(ctx, 2, out, nullptr), c.code);
    }
    rknn_destroy(ctx);
    EXPECT_EQ(rknn_standin_live_contexts(), 0);
  }
}

TEST(RknnStandin, RefusedAllCoresShortAndNullBuffersAndBadBlob) {
  ModelSpec m = twoOutputModel();
  m.flags = kFlagRefuseAllCores;
  // Takes 4 bytes off the 24 of the sparse output, hence the size of 20 expected below. The second
  // output gets no buffer at all, yet rknn_outputs_get still reports success, so callers have to
  // check both size and pointer.
  m.outputs[0].shortBytes = 4;
  m.outputs[1].shortBytes = kNullBuffer;
  rknn_context ctx = init(m);
  EXPECT_NE(rknn_set_core_mask(ctx, RKNN_NPU_CORE_ALL), 0);
  EXPECT_EQ(rknn_set_core_mask(ctx, RKNN_NPU_CORE_AUTO), 0);
  std::vector<uint8_t> px(12);
  rknn_input in = u8Input(px);
  ASSERT_EQ(rknn_inputs_set(ctx, 1, &in), 0);
  ASSERT_EQ(rknn_run(ctx, nullptr), 0);
  rknn_output out[2] = {};
  out[0].want_float = out[1].want_float = 1;
  out[1].index = 1;
  ASSERT_EQ(rknn_outputs_get(ctx, 2, out, nullptr), 0);
  EXPECT_EQ(out[0].size, 20u);
  EXPECT_EQ(out[1].buf, nullptr);
  // The release covers the output with the null buffer too, and the counter must still return to
  // zero.
  rknn_outputs_release(ctx, 2, out);
  EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);
  rknn_destroy(ctx);

  std::string blob = twoOutputModel().serialize();
  // The lengths run from an empty blob to one lacking just its last byte. A refused init must not
  // create a context, which the final live count confirms, so c2 is not destroyed.
  for (size_t cut : {size_t(0), size_t(7), size_t(60), blob.size() - 1}) {
    rknn_context c2 = 0;
    EXPECT_EQ(rknn_init(&c2, blob.data(), static_cast<uint32_t>(cut), 0, nullptr), RKNN_ERR_MODEL_INVALID) << cut;
  }
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
}

// One input accepting 4 x 4 and 8 x 8 pictures, one output following it.
namespace {

ModelSpec twoShapeModel() {
  ModelSpec m;
  m.inputs.push_back({{1, 4, 4, 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {{1, 4, 4, 3}, {1, 8, 8, 3}}});
  OutputSpec o;
  o.dims = {1, 2, 4, 4};
  // Entries correspond by position to the input's shape list: choosing the second input shape, 8 x
  // 8, gives the second entry here.
  o.dynamicDims = {{1, 2, 4, 4}, {1, 2, 8, 8}};
  m.outputs.push_back(o);
  return m;
}

}  // namespace

TEST(RknnStandin, DynamicShapesSwitchOutputDims) {
  ModelSpec m = twoShapeModel();
  rknn_context ctx = init(m);
  rknn_input_range range{};
  ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_DYNAMIC_RANGE, &range, sizeof(range)), 0);
  EXPECT_EQ(range.shape_number, 2u);
  EXPECT_EQ(range.dyn_range[1][1], 8u);
  rknn_tensor_attr attr{};
  ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &attr, sizeof(attr)), 0);
  // The input is NHWC, so dimensions 1 and 2 are height and width. The rest of attr comes from the
  // query and stays as the model declared it.
  attr.dims[1] = attr.dims[2] = 8;
  ASSERT_EQ(rknn_set_input_shapes(ctx, 1, &attr), 0);
  rknn_tensor_attr cur{};
  ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_CURRENT_OUTPUT_ATTR, &cur, sizeof(cur)), 0);
  EXPECT_EQ(cur.dims[3], 8u);
  // 5 x 8 is not among the listed shapes, so it must be refused.
  attr.dims[1] = 5;
  EXPECT_NE(rknn_set_input_shapes(ctx, 1, &attr), 0);
  rknn_destroy(ctx);
}

TEST(RknnStandin, CountsCallsOfEachKindFailedOnesIncluded) {
  ModelSpec m = twoShapeModel();
  m.faults[rknn_standin::kRun] = -2;
  // Counts are compared as differences from these starting values, so calls made by earlier tests
  // in the same process do not matter.
  const long shapes0 = rknn_standin_call_count(rknn_standin::kSetInputShapes);
  const long runs0 = rknn_standin_call_count(rknn_standin::kRun);
  rknn_context ctx = init(m);
  rknn_tensor_attr attr{};
  ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &attr, sizeof(attr)), 0);
  // The queried shape is sent back unchanged; it is the model's own 4 x 4, so it is accepted. The
  // 5 x 4 below is refused but still counts, giving 2.
  EXPECT_EQ(rknn_set_input_shapes(ctx, 1, &attr), 0);
  attr.dims[1] = 5;
  EXPECT_NE(rknn_set_input_shapes(ctx, 1, &attr), 0);
  EXPECT_EQ(rknn_run(ctx, nullptr), -2);
  EXPECT_EQ(rknn_standin_call_count(rknn_standin::kSetInputShapes) - shapes0, 2);
  EXPECT_EQ(rknn_standin_call_count(rknn_standin::kRun) - runs0, 1);
  // Neither kCallCount nor -1 names a countable call, and -1 cannot be mistaken for a real count.
  EXPECT_EQ(rknn_standin_call_count(rknn_standin::kCallCount), -1);
  EXPECT_EQ(rknn_standin_call_count(-1), -1);
  rknn_destroy(ctx);
}

// What the model sees of one 4-element input [1, 1, 2, 2] (H 1, W 2, C 2),
// echoed element by element.
TEST(RknnStandin, InputsAreConvertedUnlessPassedThrough) {
  // Copies the floats' raw bytes, as the cases store every input as bytes whatever its declared
  // type.
  auto f32 = [](std::vector<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  struct Case {
    const char* what;
    uint32_t modelType, modelFmt;
    // Relates stored to real values: real = (stored - zp) * scale. With zp -128 and scale 1, byte
    // 200 is stored as 72 and seen as 200 again.
    int32_t zp;
    float scale;
    // When 1, the bytes are taken as the model's native type and layout, and type and fmt below
    // are ignored.
    uint8_t passThrough;
    rknn_tensor_type type;
    rknn_tensor_format fmt;
    std::vector<uint8_t> bytes;
    int setResult;
    // Left empty where setResult is an error, since such a case is not run.
    std::vector<float> seen;
  };
  // With zp -128 and scale 0.5, 0.26 becomes 0.52 steps, rounds to 1 and is seen as 0.5; -3 clamps
  // to stored -128, seen as 0; 1000 clamps to 127, seen as 127.5. Passed through, 0xFF is -1 and
  // gives 127 * 0.5 = 63.5. NCHW {1, 2, 3, 4} has channels {1, 2} and {3, 4}, which interleave to
  // {1, 3, 2, 4}. The float16 and packed cases supply enough bytes for 4 elements, so their
  // refusal comes from the type or layout, not the size.
  const Case cases[] = {
      {"uint8 as given",
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       0,
       1.0f,
       0,
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       {0, 100, 200, 255},
       0,
       {0, 100, 200, 255}},
      {"uint8 into int8 with zero point",
       RKNN_TENSOR_INT8,
       RKNN_TENSOR_NHWC,
       -128,
       1.0f,
       0,
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       {0, 100, 200, 255},
       0,
       {0, 100, 200, 255}},
      {"float quantised, rounded and clamped",
       RKNN_TENSOR_INT8,
       RKNN_TENSOR_NHWC,
       -128,
       0.5f,
       0,
       RKNN_TENSOR_FLOAT32,
       RKNN_TENSOR_NHWC,
       f32({0.26f, -3.0f, 1000.0f, 2.5f}),
       0,
       {0.5f, 0.0f, 127.5f, 2.5f}},
      {"NCHW moved to NHWC",
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       0,
       1.0f,
       0,
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NCHW,
       {1, 2, 3, 4},
       0,
       {1, 3, 2, 4}},
      {"undefined layout kept",
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       0,
       1.0f,
       0,
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_UNDEFINED,
       {1, 2, 3, 4},
       0,
       {1, 2, 3, 4}},
      {"passed through as native int8",
       RKNN_TENSOR_INT8,
       RKNN_TENSOR_NHWC,
       -128,
       0.5f,
       1,
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       {0x80, 0x00, 0xFF, 0x7F},
       0,
       {0.0f, 64.0f, 63.5f, 127.5f}},
      {"passed through ignores type and layout",
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       0,
       1.0f,
       1,
       RKNN_TENSOR_FLOAT32,
       RKNN_TENSOR_NCHW,
       {1, 2, 3, 4},
       0,
       {1, 2, 3, 4}},
      {"passed through too small for float32",
       RKNN_TENSOR_FLOAT32,
       RKNN_TENSOR_NHWC,
       0,
       1.0f,
       1,
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       {1, 2, 3, 4},
       RKNN_ERR_INPUT_INVALID,
       {}},
      {"too few bytes",
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       0,
       1.0f,
       0,
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       {1, 2, 3},
       RKNN_ERR_INPUT_INVALID,
       {}},
      {"float16 not converted",
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       0,
       1.0f,
       0,
       RKNN_TENSOR_FLOAT16,
       RKNN_TENSOR_NHWC,
       {1, 2, 3, 4, 5, 6, 7, 8},
       RKNN_ERR_INPUT_INVALID,
       {}},
      {"packed layout not converted",
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NHWC,
       0,
       1.0f,
       0,
       RKNN_TENSOR_UINT8,
       RKNN_TENSOR_NC1HWC2,
       {1, 2, 3, 4},
       RKNN_ERR_INPUT_INVALID,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelSpec m;
    InputSpec spec{{1, 1, 2, 2}, c.modelType, c.modelFmt, {}};
    spec.zp = c.zp;
    spec.scale = c.scale;
    m.inputs.push_back(spec);
    OutputSpec echo;
    echo.dims = {4};
    echo.kind = kEcho;
    m.outputs.push_back(echo);
    rknn_context ctx = init(m);
    rknn_tensor_attr attr{};
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &attr, sizeof(attr)), 0);
    EXPECT_EQ(attr.zp, c.zp);
    EXPECT_EQ(attr.scale, c.scale);
    // A mutable copy, because the input structure takes a non-const pointer; it outlives rknn_run,
    // which reads the bytes.
    std::vector<uint8_t> bytes = c.bytes;
    rknn_input in{0, bytes.data(), static_cast<uint32_t>(bytes.size()), c.passThrough, c.type, c.fmt};
    EXPECT_EQ(rknn_inputs_set(ctx, 1, &in), c.setResult);
    if (c.setResult == 0) {
      ASSERT_EQ(rknn_run(ctx, nullptr), 0);
      rknn_output out{};
      out.want_float = 1;
      ASSERT_EQ(rknn_outputs_get(ctx, 1, &out, nullptr), 0);
      const float* v = static_cast<const float*>(out.buf);
      // Exact comparison works because the expected values are multiples of 0.5, which floats hold
      // exactly.
      EXPECT_EQ(std::vector<float>(v, v + 4), c.seen);
      rknn_outputs_release(ctx, 1, &out);
    }
    rknn_destroy(ctx);
  }
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
}
