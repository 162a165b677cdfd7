/*
 * Tests the ZorvuV3 handle API and the ZorvuModel behind it, with rknn_standin counting live
 * contexts, unreleased outputs and runs. A test shapes a TestPackage, usually from is26Package,
 * writes it to disk and loads it through zorvuInit, then compares results, thresholds, log text or
 * error messages. The box and mask numbers expected further down follow from the tensor values put
 * into the package. Inference changes the CPU affinity of the thread that calls it, so tests that
 * really run the network hand the call to onThread or to a std::thread.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <opencv2/imgproc.hpp>

#include "ZorvuModel.h"
#include "v3_test_util.h"
#include "zorvu_v3/ZorvuV3API.h"

using namespace v3test;
using namespace rknn_standin;
using zorvu::v3::internal::ImageTransform;
using zorvu::v3::internal::ZorvuModel;

namespace {

// IS26 model: two candidates of class 0 and 1 in a [1, 4+2+1, 3] prediction
// and constant prototypes [1, 1, 160, 160].
TestPackage is26Package(int w = 640, int h = 640) {
  // One row per anchor: cx, cy, width, height, the two class scores and one mask coefficient. The
  // all-zero third row scores below the threshold and must not become a result.
  const std::vector<std::vector<float>> rows = {
      {320, 320, 100, 60, 0.9f, 0.1f, 1.0f}, {100, 100, 40, 40, 0.2f, 0.6f, 1.0f}, {0, 0, 0, 0, 0, 0, 0}};
  std::vector<float> pred(7 * 3);
  // The tensor is channel-first, so the rows are transposed: the 0.9 of row 0, channel 4 lands at
  // 4 * 3 + 0 = 12, and the 0.6 of row 1, channel 5 at 16.
  for (size_t a = 0; a < 3; ++a)
    for (size_t c = 0; c < 7; ++c) pred[c * 3 + a] = rows[a][c];
  // Prototypes of 1 times a coefficient of 1 are positive everywhere, so a mask fills its whole
  // box and its pixel count can be predicted.
  OutputSpec proto;
  proto.dims = {1, 1, 160, 160};
  proto.fill = 1.0f;
  TestPackage p = basicPackage();
  p.add_labels("box");
  p.set_model(npuModel(w, h, {floatOutput({1, 7, 3}, pred), proto}));
  p.set_input_width(w);
  p.set_input_height(h);
  p.set_weight_id("weights-42");
  return p;
}

// Rewrites the directory "model" on each call; that relative name is also what the log checks look
// for. An exception from zorvuInit has to come back out of onThread, because
// InitFailuresAreLoggedAndLeaveNothing catches it around this call.
std::shared_ptr<void> init(const TestPackage& p, std::shared_ptr<spdlog::logger> logger = nullptr) {
  fs::path dir = modelDir("model", p);
  std::shared_ptr<void> h;
  onThread([&] { h = zorvuInit(dir.string(), logger); });
  return h;
}

// The sink keeps a reference to the stream, not a copy, so the caller must hold on to the returned
// stream for as long as the logger may write. The tests declare the pair before the handle, which
// therefore goes first.
std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<std::ostringstream>> captureLogger(
    spdlog::level::level_enum lvl) {
  auto out = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  // Puts the level name in front of the text, so a search for "error ZorvuV3 ..." checks the level
  // together with the message.
  sink->set_pattern("%l %v");
  auto logger = std::make_shared<spdlog::logger>("v3test", sink);
  logger->set_level(lvl);
  return {logger, out};
}

// Returns the message of a std::invalid_argument. Another standard exception gets the prefix
// "other: " and no exception gives an empty string, so comparing with the bare expected message
// fails in both cases.
std::string invalidArg(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

}  // namespace

TEST(V3Model, LetterboxGeometry) {
  auto h = init(is26Package());
  // The handle is a shared_ptr<void> whose pointer is the ZorvuModel itself, which lets the test
  // reach preprocess directly.
  auto* model = static_cast<ZorvuModel*>(h.get());
  struct Case {
    int w, h;
    float scale, padX, padY;
    int top, bottom;
  };
  // The scale is the smaller of 640 / w and 640 / h. For 641x480 the height becomes 479.25,
  // rounded to 479, leaving 161 rows: padY is 80.5, split into 80 above and 81 below. For 4000x1
  // the height of 0.16 is held at one row, leaving 639 rows, split 319 and 320.
  for (Case c : {Case{640, 480, 1.0f, 0, 80, 80, 80}, Case{641, 480, 640.0f / 641.0f, 0, 80.5f, 80, 81},
                 Case{4000, 1, 0.16f, 0, 319.5f, 319, 320}}) {
    SCOPED_TRACE(c.w);
    cv::Mat img(c.h, c.w, CV_8UC3, cv::Scalar(10, 20, 30));
    ImageTransform t;
    cv::Mat in = model->preprocess(img, t);
    EXPECT_EQ(t.sourceWidth, c.w);
    EXPECT_EQ(t.sourceHeight, c.h);
    EXPECT_EQ(t.inputWidth, 640);
    EXPECT_FLOAT_EQ(t.scale, c.scale);
    EXPECT_FLOAT_EQ(t.padX, c.padX);
    EXPECT_FLOAT_EQ(t.padY, c.padY);
    // Size and type must hold before the pixel reads below, since at<cv::Vec3b> relies on both.
    ASSERT_EQ(in.size(), cv::Size(640, 640));
    ASSERT_EQ(in.type(), CV_8UC3);
    // Padding rows are 114; the image rows hold the colour in RGB order.
    EXPECT_EQ(in.at<cv::Vec3b>(c.top - 1, 0), cv::Vec3b(114, 114, 114));
    EXPECT_EQ(in.at<cv::Vec3b>(c.top, 0), cv::Vec3b(30, 20, 10));
    // Last image row: for 641x480 it is 639 - 81 = 558, which equals 80 + 479 - 1. For 4000x1 it
    // is row 319, the same as the first.
    EXPECT_EQ(in.at<cv::Vec3b>(639 - c.bottom, 0), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(in.at<cv::Vec3b>(640 - c.bottom, 0), cv::Vec3b(114, 114, 114));
  }
}

TEST(V3Model, ChannelCountsAndEmptyImages) {
  auto h = init(is26Package());
  auto* model = static_cast<ZorvuModel*>(h.get());
  cv::Mat bgr(48, 64, CV_8UC3);
  // Random colours make a swapped channel visible; a uniform gray image would hide it.
  cv::randu(bgr, 0, 255);
  cv::Mat gray, bgra, grayAsBgr;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  cv::cvtColor(gray, grayAsBgr, cv::COLOR_GRAY2BGR);
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  ImageTransform t;
  // A maximum norm of 0 means the pixels are identical: alpha is dropped, and one channel acts
  // like three equal ones.
  EXPECT_EQ(cv::norm(model->preprocess(bgra, t), model->preprocess(bgr, t), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(model->preprocess(gray, t), model->preprocess(grayAsBgr, t), cv::NORM_INF), 0.0);
  EXPECT_EQ(invalidArg([&] { model->preprocess(cv::Mat(4, 4, CV_8UC2), t); }),
            "zorvuInference expects a 1, 3, or 4 channel image");
  EXPECT_EQ(invalidArg([&] { zorvuInference(h, cv::Mat()); }), "zorvuInference received an empty image");
}

TEST(V3Model, StretchedPackageMapsEachAxisWithItsOwnRatio) {
  TestPackage p = is26Package();
  // Task 1 is accepted only with the name OD26, so the two change together.
  p.set_task(1);
  p.set_name("OD26");
  // One box at network (320, 320, 64, 64), two labels, [1, 6, 1] prediction.
  p.set_model(npuModel(640, 640, {floatOutput({1, 6, 1}, {320, 320, 64, 64, 0.9f, 0.0f})}));
  // Letterboxing is on by default, so it is turned off by an explicit zero for field 12, appended
  // as raw bytes.
  std::string bytes = p.SerializeAsString() + varintField(12, 0);
  fs::create_directories("s");
  writeFile("s/m.zorvur3", bytes);
  std::shared_ptr<ZORVU_V3::ResultMap> res;
  onThread([&] {
    // The handle ends with this lambda, so the results read afterwards must not depend on the
    // model.
    auto h = zorvuInit("s/m.zorvur3", nullptr);
    res = zorvuInference(h, cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(0)));
  });
  auto* b = dynamic_cast<ZORVU_V3::BBoxResultE*>(res->at("OD26").at(0).get());
  ASSERT_NE(b, nullptr);
  // The ratios are 1280 / 640 = 2 for x and 720 / 640 = 1.125 for y.
  EXPECT_FLOAT_EQ(b->cx, 640.0f);
  EXPECT_FLOAT_EQ(b->cy, 360.0f);
  EXPECT_FLOAT_EQ(b->width, 128.0f);
  // The height tells the two modes apart: 64 * 1.125 = 72, whereas letterboxing with its single
  // scale of 0.5 would give 128. The centred box has the same centre and width either way.
  EXPECT_FLOAT_EQ(b->height, 72.0f);
}

TEST(V3Api, InferenceThroughTheStandIn) {
  std::shared_ptr<ZORVU_V3::ResultMap> res;
  {
    auto h = init(is26Package());
    EXPECT_EQ(rknn_standin_live_contexts(), 1);
    onThread([&] { res = zorvuInference(h, cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(7))); });
  }
  // The scope above dropped the handle, so its context and output buffers must be back, while the
  // results in res stay readable.
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
  EXPECT_EQ(rknn_standin_unreleased_outputs(), 0);
  ASSERT_EQ(res->size(), 1u);
  const auto& list = res->at("IS26");
  ASSERT_EQ(list.size(), 2u);
  auto* first = dynamic_cast<ZORVU_V3::InstanceSegmentationResultE*>(list[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->className, "pallet");
  EXPECT_EQ(first->raw_width, 640);
  EXPECT_EQ(first->raw_height, 480);
  // At scale 1 only the top padding is taken off: 320 - 80 = 240.
  EXPECT_FLOAT_EQ(first->cy, 240.0f);
  EXPECT_EQ(cv::countNonZero(first->segmat), 100 * 60);
  auto* second = dynamic_cast<ZORVU_V3::InstanceSegmentationResultE*>(list[1].get());
  // Scores 0.2 and 0.6 make class 1 the winner for the second candidate.
  EXPECT_EQ(second->classIndex, 1);
  EXPECT_EQ(second->className, "box");
}

TEST(V3Api, FlagsAndNullHandles) {
  auto h = init(is26Package());
  cv::Mat img(32, 32, CV_8UC3, cv::Scalar::all(0));
  const std::string flagError = "ZorvuV3 YOLO26 has one model; inference_flags must contain one value";
  // An empty flag list is reported even with a null handle, so the flag count is checked before
  // the handle. With exactly one flag, as in the list below, the null handle is reported.
  EXPECT_EQ(invalidArg([&] { zorvuInferenceWithFlags(nullptr, img, {}); }), flagError);
  EXPECT_EQ(invalidArg([&] { zorvuInferenceWithFlags(h, img, {true, false}); }), flagError);
  long runs = rknn_standin_run_count();
  // A false flag skips the network, as the unchanged run count shows, but the head keeps its entry
  // in the map with an empty list.
  auto skipped = zorvuInferenceWithFlags(h, img, {false});
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_TRUE(skipped->at("IS26").empty());
  EXPECT_EQ(rknn_standin_run_count(), runs);

  const std::shared_ptr<void> none;
  ZORVU_V3::ResultMap empty;
  std::vector<std::function<void()>> calls = {
      [&] { zorvuInference(none, img); },
      [&] { zorvuInferenceWithFlags(none, img, {true}); },
      [&] { zorvuInferenceWithFlags(none, img, {false}); },
      [&] { zorvuGetHeads(none); },
      [&] { zorvuGetClasses(none); },
      [&] { zorvuSetMaxThread(none, 2); },
      [&] { zorvuGetHeadInfoForLog(none); },
      [&] { zorvuGetWeightIDs(none); },
      [&] { zorvuSaveResult(none, empty, "out", "x"); },
      [&] { zorvuSaveResultWithImage(none, empty, "out", "x", ""); },
      [&] { zorvuGetConf(none); },
      [&] { zorvuSetConf(none, {}); },
      [&] { zorvuGetVersion(none); },
      [&] { zorvuSetDebugFlag(none, true); },
      [&] { zorvuGetFixedResolution(none); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(invalidArg(calls[i]), "ZorvuV3 handle is null") << i;
}

TEST(V3Api, QueriesAndThresholds) {
  // Unequal sides, so a swapped width and height would show in the resolution query.
  auto h = init(is26Package(512, 384));
  EXPECT_EQ(*zorvuGetHeads(h), std::vector<std::string>{"IS26"});
  EXPECT_EQ(*zorvuGetClasses(h), (ZORVU_V3::ClassMap{{"IS26", {{0, "pallet"}, {1, "box"}}}}));
  EXPECT_EQ(*zorvuGetWeightIDs(h), (ZORVU_V3::WeightIdMap{{"IS26", "weights-42"}}));
  EXPECT_EQ(*zorvuGetHeadInfoForLog(h), "IS26 backend=RKNN/RK3588 npu-cores=all");
  EXPECT_EQ(*zorvuGetVersion(h), "3.0.0-yolo26");
  EXPECT_EQ(*zorvuGetFixedResolution(h), std::make_pair(512, 384));
  EXPECT_EQ(invalidArg([&] { zorvuSetMaxThread(h, 0); }), "num_workers must be positive");
  EXPECT_NO_THROW(zorvuSetMaxThread(h, 8));

  auto conf = zorvuGetConf(h);
  EXPECT_FLOAT_EQ(conf->at("IS26").at("default"), 0.25f);
  EXPECT_FLOAT_EQ(conf->at("IS26").at("iou"), 0.7f);
  // A partial map changes just the keys it names; "default" keeps its 0.25.
  zorvuSetConf(h, {{"IS26", {{"iou", 0.5f}}}});
  conf = zorvuGetConf(h);
  EXPECT_FLOAT_EQ(conf->at("IS26").at("default"), 0.25f);
  EXPECT_FLOAT_EQ(conf->at("IS26").at("iou"), 0.5f);
  EXPECT_EQ(invalidArg([&] { zorvuSetConf(h, {{"OD26", {{"iou", 0.5f}}}}); }), "confidence map has no IS26 head");
  // Both values are checked before either is applied.
  EXPECT_EQ(invalidArg([&] {
              zorvuSetConf(h, {{"IS26", {{"default", 0.4f}, {"iou", 1.5f}}}});
            }),
            "iou must be in [0, 1]");
  conf = zorvuGetConf(h);
  EXPECT_FLOAT_EQ(conf->at("IS26").at("default"), 0.25f);
  EXPECT_FLOAT_EQ(conf->at("IS26").at("iou"), 0.5f);
  auto* model = static_cast<ZorvuModel*>(h.get());
  for (float ok : {0.0f, 1.0f}) EXPECT_NO_THROW(model->setConfidence(ok));
  // NaN compares false with everything, so a test written as "below 0 or above 1" would let it
  // through.
  for (float bad : {1.0001f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(invalidArg([&] { model->setConfidence(bad); }), "confidence must be in [0, 1]");
    EXPECT_EQ(invalidArg([&] { model->setIou(bad); }), "iou must be in [0, 1]");
  }
  // The last accepted value in the loop was 1.0, and the refused ones must have left it alone.
  EXPECT_EQ(model->confidence(), 1.0f);
}

TEST(V3Api, InferenceThreadsRunOnTheFourBigCoresOnly) {
  const cpu_set_t big = zorvu::v3::internal::bigCoreSet();
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) EXPECT_EQ(CPU_ISSET(cpu, &big) != 0, cpu >= 4 && cpu <= 7) << cpu;
  // The thread that ran an inference has what the kernel grants a thread
  // asking for cores 4-7 (a cpuset may leave some or none of them; with
  // none the pin fails and nothing changes), asked here on a thread of its
  // own. A mask set by taskset is no limit: the thread may leave it.
  cpu_set_t want;
  CPU_ZERO(&want);
  std::thread([&] {
    cpu_set_t ask;
    CPU_ZERO(&ask);
    for (int cpu = 4; cpu <= 7; ++cpu) CPU_SET(cpu, &ask);
    sched_setaffinity(0, sizeof(ask), &ask);
    sched_getaffinity(0, sizeof(want), &want);
  }).join();
  auto h = init(is26Package());
  cpu_set_t got;
  CPU_ZERO(&got);
  // Affinity belongs to a thread, so the mask has to be read on the thread that ran the inference,
  // after the call.
  onThread([&] {
    zorvuInference(h, cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)));
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(got), &got));
  });
  // With a cpuset of 0-5, for example, both masks should hold cores 4 and 5.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) EXPECT_EQ(CPU_ISSET(cpu, &got) != 0, CPU_ISSET(cpu, &want) != 0) << cpu;
}

TEST(V3Api, RefusedAllCoresReportsAuto) {
  TestPackage p = is26Package();
  ModelSpec m;
  // The spec is built by hand because the refusal flag has to be set on it. The output carries no
  // data, as this test stops after loading.
  m.inputs.push_back({{1, 640, 640, 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}});
  m.outputs.push_back(floatOutput({1, 7, 1}, {}));
  m.flags = kFlagRefuseAllCores;
  p.set_model(m.serialize());
  auto h = init(p);
  EXPECT_EQ(*zorvuGetHeadInfoForLog(h), "IS26 backend=RKNN/RK3588 npu-cores=auto");
}

TEST(V3Api, InitFailuresAreLoggedAndLeaveNothing) {
  auto [logger, out] = captureLogger(spdlog::level::info);
  TestPackage two = is26Package();
  ModelSpec m;
  // Two inputs pass the package reader; the refusal comes when the model is set up, and the
  // context must still be given back.
  m.inputs.assign(2, {{1, 640, 640, 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}});
  two.set_model(m.serialize());
  try {
    init(two, logger);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "YOLO26 RKNN package must have exactly one input");
  }
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
  EXPECT_NE(out->str().find("info ZorvuV3 initialization started: model"), std::string::npos);
  EXPECT_NE(
      out->str().find("error ZorvuV3 initialization failed for model: YOLO26 RKNN package must have exactly one input"),
      std::string::npos);
  TestPackage b2 = is26Package();
  // The .zorvu3 suffix agrees with backend 2, so the suffix check passes and the build's own
  // refusal is what gets reported.
  b2.set_backend(2);
  fs::create_directories("b2");
  writeFile("b2/m.zorvu3", b2.SerializeAsString());
  try {
    onThread([] { zorvuInit("b2/m.zorvu3", nullptr); });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "this ZorvuV3 build accepts RKNN .zorvur3 packages only");
  }
}

TEST(V3Api, LoggingAndDebugTiming) {
  cv::Mat img(480, 640, CV_8UC3, cv::Scalar::all(0));
  {
    auto [logger, out] = captureLogger(spdlog::level::debug);
    auto h = init(is26Package(), logger);
    zorvuSetDebugFlag(h, true);
    onThread([&] { zorvuInference(h, img); });
    const std::string text = out->str();
    EXPECT_NE(text.find("ZorvuV3 loaded IS26 from model (640x640, 2 classes)"), std::string::npos) << text;
    EXPECT_NE(text.find("ZorvuV3 IS26 backend initialized: RKNN/RK3588 npu-cores=all"), std::string::npos);
    EXPECT_NE(text.find("ZorvuV3 IS26 backend debug enabled"), std::string::npos);
    EXPECT_NE(text.find("debug ZorvuV3 IS26 inference begin: 640x480"), std::string::npos);
    EXPECT_NE(text.find("debug ZorvuV3 IS26 timing: preprocess="), std::string::npos);
    // The [1, 7, 3] shape reads as 7 channels by 3 anchors. The boxes span x 270-370 and 80-120,
    // so they do not overlap and neither is suppressed.
    EXPECT_NE(text.find("candidates=2, box_nms_suppressed=0, mask_nms_suppressed=0, nms_thr=0.700, layout=BCN, "
                        "anchors=3, channels=7"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("optimized=yes, neon=yes, cpu="), std::string::npos);
    EXPECT_NE(text.find(", results=2"), std::string::npos);
  }
  {
    // With a logger at info level the timing line is dropped and must not turn up on stdout
    // instead.
    auto [logger, out] = captureLogger(spdlog::level::info);
    auto h = init(is26Package(), logger);
    zorvuSetDebugFlag(h, true);
    testing::internal::CaptureStdout();
    onThread([&] { zorvuInference(h, img); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out->str().find("timing"), std::string::npos);
  }
  {
    auto h = init(is26Package());
    testing::internal::CaptureStdout();
    onThread([&] { zorvuInference(h, img); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    zorvuSetDebugFlag(h, true);
    // Reading the captured text ended the previous capture, so a new one is started for the run
    // with debugging on.
    testing::internal::CaptureStdout();
    onThread([&] { zorvuInference(h, img); });
    const std::string line = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(line.rfind("[ZorvuV3][DEBUG] IS26 timing: preprocess=", 0), 0u) << line;
    EXPECT_NE(line.find("affinity="), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

TEST(V3Api, ConcurrentCallsOnOneHandle) {
  auto h = init(is26Package());
  cv::Mat img(240, 320, CV_8UC3, cv::Scalar::all(0));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // The thresholds set by the threads run from 0.25 to 0.28, below both scores of 0.9 and
        // 0.6, so each of the 4 * 5 = 20 runs finds two results whatever the interleaving.
        if (zorvuInference(h, img)->at("IS26").size() == 2) ++ok;
        zorvuSetConf(h, {{"IS26", {{"default", 0.25f + 0.01f * i}}}});
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}
