// The NPU runner against the runtime stand-in: construction from the weight,
// the forward pass, input preparation, dynamic shapes and output conversion.
#include <gtest/gtest.h>

#include <cstring>

#include "Pramfel.h"
#include "pramfel/PramfelAPI.h"
#include "runner_test_util.h"

using namespace runnertest;

namespace {

// The tensor is created without source data and then filled, so each of its h * w * c bytes has a
// known value.
std::vector<ShadowTensor<uint8_t>> u8Batch(int h, int w, int c = 3, uint8_t fill = 0) {
  auto t = generateShadowTensorUint8(nullptr, 1, h, w, c);
  std::memset(t->data.get(), fill, size_t(h) * w * c);
  return {*t};
}

// The input is one h x w image with three channels, so the batch passed to such a model must have
// the same size, 4 x 4 by default.
ModelSpec fixedModel(std::vector<OutputSpec> outs, uint32_t h = 4, uint32_t w = 4) {
  ModelSpec m;
  m.inputs.push_back(u8Input(h, w));
  m.outputs = std::move(outs);
  return m;
}

// The stand-in's books must balance once every handle is gone.
class Runner : public ::testing::Test {
 protected:
  // This runs after the test body has returned and its local handles are gone, so a context or
  // output buffer that leaked on a failing path shows up here.
  void TearDown() override {
    EXPECT_EQ(rknn_standin_live_contexts(), 0);
    EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);
  }
};

}  // namespace

// A declared N, C, H, W is stored with the channels last and returned with them second: {1, 3, 40,
// 60} is kept as {1, 40, 60, 3} and comes back as {1, 3, 40, 60}. Two declared values are padded
// with ones. With five, the first four are reordered and the fifth stays last in the stored form
// but does not reach the tensor.
TEST_F(Runner, StoredDimensionsAndReturnedTensorShapes) {
  struct Case {
    std::vector<int> declared;
    std::vector<int> stored;
    std::vector<int> tensor;  // dim0..dim3
  };
  const Case cases[] = {
      {{1, 2}, {1, 1, 1, 2}, {1, 2, 1, 1}},
      {{1, 3, 40, 60}, {1, 40, 60, 3}, {1, 3, 40, 60}},
      {{2, 0, 5, 7}, {2, 5, 7, 0}, {2, 1, 5, 7}},  // a stored 0 becomes 1
      {{1, 2, 3, 4, 5}, {1, 3, 4, 2, 5}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storedOutputDims(c.declared), c.stored);
    // The runtime reports one flat dimension, for example 1 * 3 * 40 * 60 = 7200, so the returned
    // shape can come only from the declared one.
    std::vector<uint32_t> runtimeDims = {uint32_t(c.tensor[0] * c.tensor[1] * c.tensor[2] * c.tensor[3])};
    auto h = RKV2Init(weight(fixedModel({constantOutput(runtimeDims, 2.5f)}), json{"out"},
                             json{{"skip", false}, {"out", c.declared}}),
                      false);
    // The opaque handle points at a PramfelV2, so the tests cast it back to look at state that the
    // exported functions do not offer.
    auto* m = static_cast<PramfelV2*>(h.get());
    EXPECT_EQ(m->outputDims().at(0), c.stored);
    auto out = RKV2ForwardUInt8(h, u8Batch(4, 4));
    ASSERT_EQ(out->size(), 1u);
    const ShadowTensor<float>& t = out->at(0);
    EXPECT_EQ(std::vector<int>({t.dim0, t.dim1, t.dim2, t.dim3}), c.tensor);
    EXPECT_EQ(t.rank, 4);
    EXPECT_EQ(t.dtype, ShadowFloat32);
    EXPECT_EQ(t.name, "RKF");
    EXPECT_EQ(t.data[0], 2.5f);
    // The first and the last element together show that the copy covered the buffer from end to
    // end.
    EXPECT_EQ(t.data[t.count() - 1], 2.5f);
  }
}

// The input is interleaved, so channel c of pixel p is byte p * 3 + c, while the output holds one
// plane of 8 values after another. Byte 5, for example, is channel 2 of pixel 1 and must land at 2
// * 8 + 1 = 17.
TEST_F(Runner, EchoOutputIsTheInputInPlaneOrderAndSingleModelKeepsNamesEmpty) {
  OutputSpec echo;
  echo.dims = {1, 3, 2, 4};
  echo.kind = rknn_standin::kEcho;
  echo.echoMode = 1;
  for (bool single : {false, true}) {
    auto h = RKV2Init(weight(fixedModel({echo}, 2, 4), json{"seg"},
                             json{{"skip", false}, {"single_model", single}, {"seg", {1, 3, 2, 4}}}),
                      false);
    auto in = u8Batch(2, 4);
    for (int i = 0; i < 24; ++i) in[0].data[i] = uint8_t(i);
    auto out = RKV2ForwardUInt8(h, in);
    const auto& t = out->at(0);
    ASSERT_EQ(std::vector<int>({t.dim0, t.dim1, t.dim2, t.dim3}), std::vector<int>({1, 3, 2, 4}));
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 8; ++p) EXPECT_EQ(t.data[c * 8 + p], float(p * 3 + c));
    EXPECT_EQ(t.name, single ? "" : "RKF");
    // The result owns its elements: the runtime's buffers are already released.
    EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);
  }
}

TEST_F(Runner, ConstructionErrorTable) {
  // A model without outputs loads with an empty name list, so a failure in a row comes from the
  // one thing that row gets wrong.
  const std::string good = fixedModel({}).serialize();
  struct Case {
    std::string names;
    std::string details;
    std::string model;
    std::string what;
    std::string err;
  };
  // Errors raised by the runner itself also go to stderr, while exceptions from the JSON library
  // pass through with nothing printed. For a failed rknn_init the printed line carries the return
  // code, but the exception text stops at "ret". The last row shows that a skip module still loads
  // its model.
  const Case cases[] = {
      {"[]", R"({"dynamic_input":false})", good, "Cannot decode skip in rknn model!",
       "Cannot decode skip in rknn model!\n"},
      {"[]", R"([{"skip":false}])", good, "Cannot decode skip in rknn model!", "Cannot decode skip in rknn model!\n"},
      {"[]", R"({"skip":false,"input_type":"int8"})", good, "Invalid input_type in rknn model!",
       "Invalid input_type in rknn model!\n"},
      {"[]", R"({"skip":false,"input_type":5})", good,
       "[json.exception.type_error.302] type must be string, but is number", ""},
      {"[]", R"({"skip":1})", good, "[json.exception.type_error.302] type must be boolean, but is number", ""},
      {R"(["a"])", R"({"skip":false})", good, "[json.exception.type_error.302] type must be array, but is null", ""},
      {R"("a")", R"({"skip":false})", good, "[json.exception.type_error.302] type must be array, but is string", ""},
      {"[", R"({"skip":false})", good, "", ""},  // JSON parse error, checked by prefix below
      {"[]", R"({"skip":false})", "not a model", "rknn_init fail! ret", "rknn_init fail! ret=-6\n"},
      {"[]", R"({"skip":true})", "not a model", "rknn_init fail! ret", "rknn_init fail! ret=-6\n"},
  };
  for (const auto& c : cases) {
    // The message is filled by hand because weight() takes parsed JSON and could not carry the
    // broken name list "[".
    RKV2Weight w;
    w.set_b_model(c.model);
    w.set_out_names(c.names);
    w.set_out_details(c.details);
    std::string what;
    const std::string err = StderrOf([&] { RKV2Init(w.SerializeAsString(), false); }, &what);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not depend on the rest of the parser's message.
    if (c.what.empty())
      EXPECT_EQ(what.rfind("[json.exception.parse_error", 0), 0u) << what;
    else
      EXPECT_EQ(what, c.what) << c.details;
    EXPECT_EQ(err, c.err) << c.details;
  }
  // Only "skip" given: plain uint8 module; an empty name list needs no dimensions.
  auto h = RKV2Init(weight(fixedModel({}), json::array(), json{{"skip", false}}), false);
  auto* m = static_cast<PramfelV2*>(h.get());
  EXPECT_EQ(m->dtype(), ShadowUint8);
  EXPECT_FALSE(m->dynamicInput());
  EXPECT_FALSE(m->skip());
  auto f = RKV2Init(weight(fixedModel({}), json::array(), json{{"skip", false}, {"input_type", "float"}}), false);
  EXPECT_EQ(static_cast<PramfelV2*>(f.get())->dtype(), ShadowFloat32);
}

TEST_F(Runner, InitPrintsTheLoadLine) {
  // Capturing starts before construction, and the whole text is compared, so any further output
  // from loading would fail the test.
  testing::internal::CaptureStdout();
  auto h = RKV2Init(weight(fixedModel({}), json::array(), json{{"skip", false}}), false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RKV2 Module Loaded!\n");
}

TEST_F(Runner, InputCountAndDtypeErrors) {
  auto h = RKV2Init(weight(fixedModel({constantOutput({4}, 1)}), json{"o"}, json{{"skip", false}, {"o", {4}}}), false);
  auto two = u8Batch(4, 4);
  // The second entry copies the first, so both tensors suit the model and the count alone is
  // wrong.
  two.push_back(two[0]);
  std::string what;
  EXPECT_EQ(StderrOf([&] { RKV2ForwardUInt8(h, two); }, &what),
            "Assertion failed!RKV2 input count not match, expect 1 got 2\n");
  EXPECT_EQ(what, "Assertion failed!RKV2 input count not match, expect 1 got 2");

  auto ft = generateShadowTensorFloat32(nullptr, 1, 4, 4, 3);
  std::memset(ft->data.get(), 0, 48 * sizeof(float));
  // The printed line names both type codes, 100 for the bytes the module expects and 101 for the
  // floats it got; the exception carries only the short text.
  EXPECT_EQ(StderrOf([&] { RKV2ForwardFloat32(h, {*ft}); }, &what), "RKV2 module expect dtype: 100, got: 101\n");
  EXPECT_EQ(what, "RKV2 module dtype error");
  // The module stays usable after each failure.
  EXPECT_EQ(RKV2ForwardUInt8(h, u8Batch(4, 4))->size(), 1u);
}

TEST_F(Runner, DescriptorsAndRankRecording) {
  // The model has no outputs, so the passes below exercise input preparation alone.
  ModelSpec m;
  m.inputs.push_back(u8Input(480, 640));
  auto h = RKV2Init(weight(m, json::array(), json{{"skip", false}}), false);
  auto* mod = static_cast<PramfelV2*>(h.get());
  auto batch = u8Batch(480, 640);
  RKV2ForwardUInt8(h, batch);
  // 480 * 640 * 3 = 921600 bytes, one for each channel value.
  EXPECT_EQ(mod->inputDescriptor(0).size, 921600u);
  EXPECT_EQ(mod->inputDescriptor(0).fmt, RKNN_TENSOR_NHWC);
  EXPECT_EQ(mod->inputDescriptor(0).type, RKNN_TENSOR_UINT8);
  EXPECT_EQ(mod->inputDescriptor(0).buf, batch[0].data.get());  // no copy of the input
  EXPECT_EQ(mod->inputDetails().at(0), std::vector<int>({1, 480, 640, 3}));

  // A fixed-shape module records only its first pass: a later rank 5 runs with layout 3.
  batch[0].rank = 5;
  RKV2ForwardUInt8(h, batch);
  EXPECT_EQ(mod->inputDescriptor(0).fmt, RKNN_TENSOR_UNDEFINED);

  // A first pass with rank 5 fails with the position and the rank.
  auto h2 = RKV2Init(weight(m, json::array(), json{{"skip", false}}), false);
  // The tensor still has rank 5 from above, but h2 has recorded nothing yet, so here the rank is
  // examined and refused.
  std::string what;
  EXPECT_EQ(StderrOf([&] { RKV2ForwardUInt8(h2, batch); }, &what), "ERROR! input[0] shape is not supported! ndim=5\n");
  EXPECT_EQ(what, "ERROR! input[0] shape is not supported! ndim=5");

  // Float module: rank 2, 1 x 256 floats = 1024 bytes, layout undefined.
  ModelSpec fm;
  fm.inputs.push_back({{1, 256}, RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED, {}});
  auto hf = RKV2Init(weight(fm, json::array(), json{{"skip", false}, {"input_type", "float"}}), false);
  auto ft = generateShadowTensorFloat32(nullptr, 1, 256, 1, 1);
  // The generator takes four dimensions; lowering the rank makes the module see 1 x 256, with the
  // trailing ones left out.
  ft->rank = 2;
  RKV2ForwardFloat32(hf, {*ft});
  auto* fmod = static_cast<PramfelV2*>(hf.get());
  EXPECT_EQ(fmod->inputDescriptor(0).size, 1024u);
  EXPECT_EQ(fmod->inputDescriptor(0).fmt, RKNN_TENSOR_UNDEFINED);
  EXPECT_EQ(fmod->inputDescriptor(0).type, RKNN_TENSOR_FLOAT32);
}

namespace {

// Row i of the input shapes belongs with row i of each output's dimensions: 384 x 640 gives 48 x
// 80, an eighth of each side. The lists must stay the same length and in the same order. The flat
// output's 5, 6 and 7 differ so that a test can tell which row is active.
ModelSpec dynamicModel() {
  ModelSpec m;
  InputSpec in = u8Input(320, 320);
  in.shapes = {{1, 256, 256, 3}, {1, 384, 640, 3}, {1, 320, 320, 3}};
  m.inputs.push_back(in);
  OutputSpec o = constantOutput({1, 21, 40, 40}, 0.5f);
  o.dynamicDims = {{1, 21, 32, 32}, {1, 21, 48, 80}, {1, 21, 40, 40}};
  m.outputs.push_back(o);
  OutputSpec flat = constantOutput({7}, 1.0f);
  flat.dynamicDims = {{5}, {6}, {7}};
  m.outputs.push_back(flat);
  return m;
}

// The flag marks the tensor as dynamic. Passing false builds a batch whose size is in the table
// but which the module must still refuse.
std::vector<ShadowTensor<uint8_t>> dynBatch(int h, int w, bool flagged = true) {
  auto b = u8Batch(h, w);
  b[0].dynamic = flagged;
  return b;
}

}  // namespace

TEST_F(Runner, DynamicModelSwitchesOncePerShape) {
  auto h = RKV2Init(weight(dynamicModel(), json{"a", "b"}, json{{"skip", false}, {"dynamic_input", true}}), false);
  auto* mod = static_cast<PramfelV2*>(h.get());
  // The weight gives no dimensions for "a" and "b", so there are none to report until a pass has
  // switched the shape.
  EXPECT_TRUE(mod->outputDims().empty());
  // Later checks use the difference from this value, so switches counted earlier do not matter.
  const long s0 = rknn_standin_call_count(rknn_standin::kSetInputShapes);
  // The second pass has the same shape as the first and must reuse it, which is why the count
  // below rises by 1 and not 2.
  for (int pass = 0; pass < 2; ++pass) {
    auto out = RKV2ForwardUInt8(h, dynBatch(320, 320));
    const auto& t = out->at(0);
    EXPECT_EQ(std::vector<int>({t.dim0, t.dim1, t.dim2, t.dim3}), std::vector<int>({1, 21, 40, 40}));
    EXPECT_EQ(out->at(1).dim0, 7);  // a one-dimensional output is stored as it comes
  }
  EXPECT_EQ(rknn_standin_call_count(rknn_standin::kSetInputShapes) - s0, 1);
  // The stored form has the channels last, although the tensor returned above was 1 x 21 x 40 x
  // 40.
  EXPECT_EQ(mod->outputDims().at(0), std::vector<int>({1, 40, 40, 21}));
  EXPECT_EQ(mod->outputDims().at(1), std::vector<int>({7}));

  // A different size in the table causes a second switch, and both the outputs and the recorded
  // input shape follow it.
  auto out = RKV2ForwardUInt8(h, dynBatch(384, 640));
  EXPECT_EQ(std::vector<int>({out->at(0).dim1, out->at(0).dim2, out->at(0).dim3}), std::vector<int>({21, 48, 80}));
  EXPECT_EQ(rknn_standin_call_count(rknn_standin::kSetInputShapes) - s0, 2);
  EXPECT_EQ(mod->inputDetails().at(0), std::vector<int>({1, 384, 640, 3}));
}

// A module must record a shape only after the switch has succeeded. If it recorded the shape
// first, the next pass would take it as already active and run with the wrong dimensions.
TEST_F(Runner, FailedShapeSwitchIsNotRecordedAndIsTriedAgain) {
  auto h = RKV2Init(weight(dynamicModel(), json{"a", "b"}, json{{"skip", false}, {"dynamic_input", true}}), false);
  auto* mod = static_cast<PramfelV2*>(h.get());
  // Unflagged tensors (and shapes outside the table) match no row.
  for (auto batch : {dynBatch(320, 320, false), dynBatch(100, 100)}) {
    // The second pass must fail in the same way as the first; success here would mean that the
    // failed attempt had been remembered.
    for (int pass = 0; pass < 2; ++pass) {
      std::string what;
      EXPECT_EQ(StderrOf([&] { RKV2ForwardUInt8(h, batch); }, &what), "ERROR! Dynamic Shape not supported!!!!!!\n");
      EXPECT_EQ(what, "ERROR! Dynamic Shape not supported!!!!!!");
      EXPECT_TRUE(mod->inputDetails().empty());
    }
  }
  // The handle that refused these batches still accepts a size from the table, and dim2 = 40 shows
  // that the row for 320 x 320 is in use.
  EXPECT_EQ(RKV2ForwardUInt8(h, dynBatch(320, 320))->at(0).dim2, 40);

  // The runtime refusing the switch fails the pass instead of running stale shapes.
  ModelSpec m = dynamicModel();
  m.faults[rknn_standin::kSetInputShapes] = -5;
  auto hf = RKV2Init(weight(m, json{"a", "b"}, json{{"skip", false}, {"dynamic_input", true}}), false);
  const long runs = rknn_standin_run_count();
  for (int pass = 0; pass < 2; ++pass) {
    std::string what;
    StderrOf([&] { RKV2ForwardUInt8(hf, dynBatch(320, 320)); }, &what);
    EXPECT_EQ(what, "ERROR! rknn_set_input_shapes fail! ret=-5");
  }
  // An unchanged run count shows that both passes stopped before inference.
  EXPECT_EQ(rknn_standin_run_count(), runs);
  EXPECT_TRUE(static_cast<PramfelV2*>(hf.get())->inputDetails().empty());
}

// Each row breaks a different runtime call of the pass. The fixture's teardown then checks that
// the early exit left no context open and no outputs unreleased.
TEST_F(Runner, RuntimeFaultsFailThePassAndLeaveTheModuleUsable) {
  struct Case {
    rknn_standin::Call call;
    std::string text;
  };
  const Case cases[] = {{rknn_standin::kRun, "rknn_run fail"},
                        {rknn_standin::kInputsSet, "rknn set input fail"},
                        {rknn_standin::kOutputsGet, "rknn_outputs_get fail"}};
  for (const auto& c : cases) {
    ModelSpec m = fixedModel({constantOutput({4}, 1)});
    m.faults[c.call] = -1;
    auto h = RKV2Init(weight(m, json{"o"}, json{{"skip", false}, {"o", {4}}}), false);
    // The fault stays in place, so the second pass must reach the same call and report the same
    // text, not fail earlier because of something the first left behind.
    for (int pass = 0; pass < 2; ++pass) {
      std::string what;
      EXPECT_EQ(StderrOf([&] { RKV2ForwardUInt8(h, u8Batch(4, 4)); }, &what), c.text + "\n");
      EXPECT_EQ(what, c.text);
    }
  }
}

TEST_F(Runner, FailedCountQueryLeavesZeroCounts) {
  ModelSpec m = fixedModel({constantOutput({4}, 1)});
  m.faults[rknn_standin::kQuery] = -3;
  // The handle is declared outside the lambda so that it outlives the capture; a failed count
  // query is printed, but construction still returns a module.
  std::shared_ptr<void> h;
  EXPECT_EQ(StderrOf([&] {
              h = RKV2Init(weight(m, json{"o"}, json{{"skip", false}, {"o", {4}}}), false);
            }),
            "rknn_query fail! ret=-3\n");
  ASSERT_TRUE(h);
  auto* mod = static_cast<PramfelV2*>(h.get());
  EXPECT_EQ(mod->inputCount(), 0);
  EXPECT_EQ(mod->outputCount(), 0);
  std::string what;
  StderrOf([&] { RKV2ForwardUInt8(h, u8Batch(4, 4)); }, &what);
  // With an expected count of 0, a batch of one tensor is stopped by the count test.
  EXPECT_EQ(what, "Assertion failed!RKV2 input count not match, expect 0 got 1");
}

TEST_F(Runner, CopiesStopAtTheBytesTheRuntimeHandsOut) {
  OutputSpec shortOut = constantOutput({6}, 3.0f);
  // The value is the number of bytes held back: six floats are 24 bytes, 24 - 8 = 16 are handed
  // out, and so four floats arrive.
  shortOut.shortBytes = 8;  // the last two floats are missing
  OutputSpec nullOut = constantOutput({2}, 3.0f);
  nullOut.shortBytes = rknn_standin::kNullBuffer;
  OutputSpec declaredBigger = constantOutput({2}, 4.0f);  // declared 1 x 5, delivered 2 floats
  // The third output is declared as 1 x 5, or 20 bytes, but the runtime delivers 8. The copy must
  // take the smaller size and leave zeros behind it, and an output with a null buffer must come
  // out as zeros alone.
  auto h = RKV2Init(weight(fixedModel({shortOut, nullOut, declaredBigger}), json{"s", "n", "b"},
                           json{{"skip", false}, {"s", {6}}, {"n", {2}}, {"b", {1, 5}}}),
                    false);
  auto out = RKV2ForwardUInt8(h, u8Batch(4, 4));
  EXPECT_EQ(std::vector<float>(out->at(0).data.get(), out->at(0).data.get() + 6),
            std::vector<float>({3, 3, 3, 3, 0, 0}));
  EXPECT_EQ(std::vector<float>(out->at(1).data.get(), out->at(1).data.get() + 2), std::vector<float>({0, 0}));
  EXPECT_EQ(std::vector<float>(out->at(2).data.get(), out->at(2).data.get() + 5), std::vector<float>({4, 4, 0, 0, 0}));
}

TEST_F(Runner, SkipModulePassesFloatsThroughAndRefusesBytes) {
  auto h = RKV2Init(weight(fixedModel({}), json::array(), json{{"skip", true}}), false);
  auto a = generateShadowTensorFloat32(nullptr, 1, 2, 3, 4);
  a->name = "x";
  a->dynamic = true;
  const long runs = rknn_standin_run_count();
  auto out = RKV2ForwardFloat32(h, {*a, *a});  // no count test on a skip module
  ASSERT_EQ(out->size(), 2u);
  // The same address comes back, so a skip module shares the caller's buffer and makes no copy; a
  // change to one is seen through the other.
  EXPECT_EQ(out->at(0).data.get(), a->data.get());
  EXPECT_EQ(out->at(1).name, "x");
  EXPECT_TRUE(out->at(1).dynamic);
  // The model was loaded, but skipping means that a pass does not run it.
  EXPECT_EQ(rknn_standin_run_count(), runs);
  std::string what;
  EXPECT_EQ(StderrOf([&] { RKV2ForwardUInt8(h, u8Batch(4, 4)); }, &what),
            "Cannot skip ShadowTensor of dtype uint8 in RKV2 module\n");
  EXPECT_EQ(what, "Cannot skip ShadowTensor of dtype uint8 in RKV2 module");
}

TEST_F(Runner, DebugFlagPrintsThreeLapsInOrder) {
  auto h = RKV2Init(weight(fixedModel({constantOutput({4}, 1)}), json{"o"}, json{{"skip", false}, {"o", {4}}}), false);
  testing::internal::CaptureStdout();
  // This pass runs with the flag off, so printing must depend on the flag and not on the pass
  // itself.
  RKV2ForwardUInt8(h, u8Batch(4, 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  RKV2SetDebugFlag(h, true);
  testing::internal::CaptureStdout();
  RKV2ForwardUInt8(h, u8Batch(4, 4));
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t pos = 0;
  // Only text ended by a newline becomes a line, so a last lap printed without one would make the
  // count come out short.
  for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(out.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 3u) << out;
  const char* labels[] = {"RKV2 Prep took: ", "RKV2 Inference took: ", "RKV2 get result took: "};
  // The measured times vary, so just the fixed start and the unit at the end of each line are
  // compared.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind(labels[i], 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].size() - 3), " ms");
  }
}

// The module may reuse an output buffer only when no caller still holds it. The passes are filled
// with 1, 2 and 3, so a value read later tells which pass wrote it.
TEST_F(Runner, HeldResultsAreNeverOverwrittenByLaterPasses) {
  OutputSpec echo;
  echo.dims = {1, 3, 2, 2};
  echo.kind = rknn_standin::kEcho;
  echo.echoMode = 1;
  auto h = RKV2Init(weight(fixedModel({echo}, 2, 2), json{"o"}, json{{"skip", false}, {"o", {1, 3, 2, 2}}}), false);
  auto first = RKV2ForwardUInt8(h, u8Batch(2, 2, 3, 1));
  auto second = RKV2ForwardUInt8(h, u8Batch(2, 2, 3, 2));
  EXPECT_NE(first->at(0).data.get(), second->at(0).data.get());
  // Index 11 is the last of 1 * 3 * 2 * 2 = 12 values; it still holds the first pass's fill after
  // the second pass has run.
  EXPECT_EQ(first->at(0).data[11], 1.0f);
  // The raw pointer does not keep the buffer alive; it is kept just to compare its address with
  // that of the third result.
  const float* secondBuf = second->at(0).data.get();
  second.reset();  // released: the next pass may fill the same buffer
  auto third = RKV2ForwardUInt8(h, u8Batch(2, 2, 3, 3));
  EXPECT_EQ(third->at(0).data.get(), secondBuf);
  EXPECT_EQ(third->at(0).data[11], 3.0f);
  // Reusing the second buffer must not have touched the first, which is still held.
  EXPECT_EQ(first->at(0).data[0], 1.0f);
}
