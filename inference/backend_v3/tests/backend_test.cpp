#include <gtest/gtest.h>

#include "Backend.h"
#include "v3_test_util.h"

using namespace v3test;
using namespace rknn_standin;
using zorvu::v3::internal::createBackend;

namespace {

// Returns an empty string when creation succeeds, which then fails the comparison with the
// expected text. Only runtime_error is caught, so another exception type fails the test as well.
std::string createError(const std::string& blob) {
  try {
    createBackend(blob, 4, 4, false);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The input matches the 4 x 4 size the tests pass to createBackend, and the 1.5 fill lets a test
// recognise values that came through.
ModelSpec oneOutput(std::vector<uint32_t> dims) {
  ModelSpec m;
  m.inputs.push_back({{1, 4, 4, 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}});
  OutputSpec o;
  o.dims = std::move(dims);
  o.fill = 1.5f;
  m.outputs.push_back(o);
  return m;
}

}  // namespace

TEST(V3Rknn, CreationErrorsLeaveNoContext) {
  struct Case {
    const char* what;
    std::function<void(ModelSpec&)> change;
    std::string error;
  };
  std::vector<Case> cases = {
      {"init refused", [](ModelSpec& m) { m.faults[kInit] = -6; }, "rknn_init failed: -6"},
      {"query refused", [](ModelSpec& m) { m.faults[kQuery] = -5; }, "RKNN_QUERY_IN_OUT_NUM failed: -5"},
      {"two inputs", [](ModelSpec& m) { m.inputs.push_back(m.inputs[0]); },
       "YOLO26 RKNN package must have exactly one input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case so that one case's fault does not carry into the next.
    ModelSpec m = oneOutput({1, 300, 6});
    c.change(m);
    EXPECT_EQ(createError(m.serialize()), c.error);
    // A refused query comes after a successful init, so the context must be freed on the error
    // path too.
    EXPECT_EQ(rknn_standin_live_contexts(), 0);
  }
  EXPECT_EQ(createError("not a model"), "rknn_init failed: -6");
}

TEST(V3Rknn, CoreMaskNameAndOutputShape) {
  for (bool refuse : {false, true}) {
    ModelSpec m = oneOutput({1, 300, 6});
    if (refuse) m.flags = kFlagRefuseAllCores;
    auto backend = createBackend(m.serialize(), 4, 4, false);
    EXPECT_EQ(backend->name(), refuse ? "RKNN/RK3588 npu-cores=auto" : "RKNN/RK3588 npu-cores=all");
    backend->setThreads(3);
    backend->setDebug(true);
    cv::Mat img(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    auto out = backend->forward(img);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].shape, (std::vector<int64_t>{1, 300, 6}));
    ASSERT_EQ(out[0].values.size(), 1800u);
    // The last element, 299 * 6 + 5 = 1799 of 1800, shows that the whole buffer arrived.
    EXPECT_EQ(out[0].values(0, 299, 5), 1.5f);
    // Checked while the back end is still alive, so forward itself must have released the outputs.
    EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);
  }
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
}

TEST(V3Rknn, RunErrorsReleaseOutputsAndKeepBackendUsable) {
  ModelSpec m = oneOutput({1, 300, 6});
  m.outputs[0].shortBytes = 4;  // 7196 bytes for 1800 floats
  OutputSpec second;
  // With a second output present, failing on the first must still release both.
  second.dims = {2, 2};
  m.outputs.push_back(second);
  auto backend = createBackend(m.serialize(), 4, 4, false);
  cv::Mat img(4, 4, CV_8UC3, cv::Scalar::all(0));
  try {
    backend->forward(img);
    FAIL() << "short buffer accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RKNN output buffer is smaller than its tensor shape");
  }
  EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);

  ModelSpec nullBuf = oneOutput({2, 2});
  nullBuf.outputs[0].shortBytes = kNullBuffer;
  auto b2 = createBackend(nullBuf.serialize(), 4, 4, false);
  EXPECT_THROW(
      {
        try {
          b2->forward(img);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "RKNN did not return an aligned float output buffer");
          // The inner catch checks the text and rethrows so that EXPECT_THROW can check the type.
          throw;
        }
      },
      std::runtime_error);
  ModelSpec odd = oneOutput({2, 2});
  // Four floats need 16 bytes; 13 is both too few and not a whole number of floats.
  odd.outputs[0].shortBytes = 3;
  EXPECT_THROW(createBackend(odd.serialize(), 4, 4, false)->forward(img), std::runtime_error);
  EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);

  // A region of a larger image is not contiguous and never reaches the runtime.
  long runs = rknn_standin_run_count();
  cv::Mat big(8, 8, CV_8UC3, cv::Scalar::all(0));
  try {
    // The region has the right size, but its rows are 12 bytes long and 24 apart, so only
    // contiguity can be the complaint. It uses the back end whose earlier run failed, which must
    // still respond.
    backend->forward(big(cv::Rect(0, 0, 4, 4)));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RKNN input image is not contiguous");
  }
  EXPECT_EQ(rknn_standin_run_count(), runs);

  struct Case {
    Call call;
    std::string error;
  };
  for (const Case& c : {Case{kInputsSet, "rknn_inputs_set failed: -8"}, Case{kRun, "rknn_run failed: -2"},
                        Case{kOutputsGet, "rknn_outputs_get failed: -9"}}) {
    ModelSpec f = oneOutput({2, 2});
    // The fault code is derived from the last digit of the expected text, with -9 as the fallback;
    // a case with another code needs a new branch here.
    f.faults[c.call] = c.error.back() == '8' ? -8 : c.error.back() == '2' ? -2 : -9;
    auto b = createBackend(f.serialize(), 4, 4, false);
    try {
      b->forward(img);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);
  // These two outlive the blocks above, so they are destroyed by hand before contexts are counted.
  backend.reset();
  b2.reset();
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
}

TEST(V3Rknn, InputBytesReachTheRuntimeAsNhwc) {
  ModelSpec m;
  m.inputs.push_back({{1, 2, 3, 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}});
  OutputSpec echo;
  echo.dims = {1, 3, 2, 3};
  echo.kind = kEcho;
  echo.echoMode = 1;
  m.outputs.push_back(echo);
  // createBackend takes width before height, here 3 and 2, while the tensor dims list height
  // first.
  auto backend = createBackend(m.serialize(), 3, 2, false);
  cv::Mat img(2, 3, CV_8UC3);
  for (int i = 0; i < 18; ++i) img.data[i] = static_cast<uint8_t>(i);
  auto out = backend->forward(img);
  ASSERT_EQ(out[0].shape, (std::vector<int64_t>{1, 3, 2, 3}));
  // Channel 0, row 0, column 1 is byte (0 * 3 + 1) * 3 + 0 = 3; the next check is (1 * 3 + 2) * 3
  // + 2 = 17. A swapped axis would give other numbers.
  EXPECT_EQ(out[0].values(0, 0, 0, 1), 3.0f);
  EXPECT_EQ(out[0].values(0, 2, 1, 2), 17.0f);
}

// The runner hands over 8-bit NHWC pixels for the runtime to convert; a buffer
// taken unconverted as the model's native form reads other values or is refused.
TEST(V3Rknn, RuntimeConvertsTheImageToEachNativeInputForm) {
  struct Case {
    const char* what;
    uint32_t type, fmt;
    int32_t zp;
  };
  const Case cases[] = {
      {"int8, zero point -128", RKNN_TENSOR_INT8, RKNN_TENSOR_NHWC, -128},
      {"uint8 planes", RKNN_TENSOR_UINT8, RKNN_TENSOR_NCHW, 0},
      {"float32", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_NHWC, 0},
  };
  cv::Mat img(2, 3, CV_8UC3);
  // Values run from 7 to 7 + 13 * 17 = 228, all distinct and within 8 bits, so a misplaced or
  // wrongly converted pixel shows up.
  for (int i = 0; i < 18; ++i) img.data[i] = static_cast<uint8_t>(7 + 13 * i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool planes = c.fmt == RKNN_TENSOR_NCHW;
    ModelSpec m;
    InputSpec in{planes ? std::vector<uint32_t>{1, 3, 2, 3} : std::vector<uint32_t>{1, 2, 3, 3}, c.type, c.fmt, {}};
    in.zp = c.zp;
    m.inputs.push_back(in);
    OutputSpec echo;
    echo.dims = {1, 3, 2, 3};
    echo.kind = kEcho;
    // The echo is compared as planes, so the mode follows whether the native input is already
    // planar.
    echo.echoMode = planes ? 0 : 1;
    m.outputs.push_back(echo);
    auto backend = createBackend(m.serialize(), 3, 2, false);
    auto out = backend->forward(img);
    ASSERT_EQ(out[0].shape, (std::vector<int64_t>{1, 3, 2, 3}));
    for (int ch = 0; ch < 3; ++ch)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(out[0].values(0, ch, y, x), img.at<cv::Vec3b>(y, x)[ch]);
  }
}
