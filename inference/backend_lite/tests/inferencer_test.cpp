// The lite handle over weight directories written by the packing tool: set-up
// errors, preprocessing, inference through the runner, result saving and the
// exported functions.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Inferencer.h"
#include "lite_pack.h"
#include "lite_test_util.h"
#include "rknn_standin.h"
#include "zorvu_lite/ZorvuLiteAPI.h"

using namespace ZORVU_LITE;
using namespace litetest;
using json = nlohmann::json;

namespace {

// Builds an Inferencer that is dropped at once and returns the text of the exception its
// constructor threw. StderrOf returns what was printed to stderr meanwhile, and that goes to err
// when the caller asks for it, so message and printout can be checked apart.
std::string initError(const std::string& dir, std::string* err = nullptr) {
  std::string what;
  const std::string e = StderrOf([&] { Inferencer inf(dir); }, &what);
  if (err) *err = e;
  return what;
}

// Channel c of the image is bright on the pixels of class c: columns 0..9
// class 0, 10..19 class 1, the rest class 2.
cv::Mat classImage(int w, int h) {
  // The dim value 10 in the other two channels leaves 200 as the largest value of each pixel, so
  // the expected class is the index of the bright channel. The image must be wider than 20 columns
  // for class 2 to appear.
  cv::Mat img(h, w, CV_8UC3, cv::Scalar::all(10));
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) img.at<cv::Vec3b>(i, j)[j < 10 ? 0 : j < 20 ? 1 : 2] = 200;
  return img;
}

}  // namespace

// Writes one broken weight directory per row and compares the exception text of the constructor.
// Two kinds of expected text are not taken literally: "parse_error" stands for a message prefix,
// and a text ending in a blank is completed with the path of the backbone file.
TEST(LiteSetup, ConfigurationErrorTable) {
  const json ssfc = {{"recipe", "SSFC"}};
  struct Case {
    json desc;
    std::string what;
  };
  // The first rows also fix the order of the checks. With both files missing the config is
  // reported, while a missing backbone is reported ahead of a config text that would not parse.
  const Case cases[] = {
      {{{"recipe", "SSFC"}, {"no_config", true}, {"no_backbone", true}}, "ERROR! Cannot load config.json!"},
      {{{"recipe", "SSFC"}, {"no_backbone", true}, {"config_text", "{"}}, "ERROR! Cannot load Backbone.zorvur2l!"},
      {{{"recipe", "SSFC"}, {"config_text", "{\"head\": 1} x"}}, "parse_error"},
      {{{"recipe", "SSFC"}, {"config_text", "[1]"}},
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {{{"recipe", "SSFC"}, {"config_text", "null"}}, "ERROR! Cannot find head in config file!"},
      {{{"recipe", "SSFC"}, {"config", {{"head", json::array()}}}}, "ERROR! Cannot find head in config file!"},
      {{{"recipe", "SSFC"}, {"config", {{"head", {{"model_type", nullptr}}}}}},
       "ERROR! Cannot find head in config file!"},
      {{{"recipe", "SSFC"}, {"config", {{"head", {{"model_type", 5}}}}}},
       "[json.exception.type_error.302] type must be string, but is number"},
      {{{"recipe", "SSFC"}, {"config", {{"inf_device", nullptr}}}}, "ERROR! Cannot find inf_device in config file!"},
      {{{"recipe", "SSFC"}, {"config", {{"inf_device", 1}}}},
       "[json.exception.type_error.302] type must be string, but is number"},
      {{{"recipe", "SSFC"}, {"config", {{"fixed_input_w", nullptr}}}},
       "ERROR! Cannot find fixed_input_w in config file!"},
      {{{"recipe", "SSFC"}, {"config", {{"fixed_input_h", nullptr}}}},
       "ERROR! Cannot find fixed_input_h in config file!"},
      {{{"recipe", "SSFC"}, {"config", {{"fixed_input_w", "640"}}}},
       "[json.exception.type_error.302] type must be number, but is string"},
      {{{"recipe", "SSFC"}, {"config", {{"inf_device", "rkv2"}}}}, "ERROR! inf device typerkv2 not supported!"},
      {{{"recipe", "SSFC"}, {"config", {{"head", {{"model_type", "PDSP"}}}}}}, "ERROR! Not implement model: PDSP"},
      {{{"recipe", "SSFC"}, {"config", {{"head", {{"model_type", "SDL3"}}}}}}, "ERROR! Not implement model: SDL3"},
      {{{"recipe", "SSFC"}, {"backbone_text", "\xff\xff"}}, "ERROR! Failed to parse zorvu weight! "},
      {{{"recipe", "SSFC"}, {"backbone_text", ""}}, "parse_error"},
      {{{"recipe", "SSFC"}, {"config", {{"head", {{"class_names", 3}}}}}},
       "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own directory, d0, d1 and so on, so files left by one row cannot hide a
    // missing file in the next.
    const std::string dir = "d" + std::to_string(n++);
    lite_pack::writeLiteDir(c.desc, dir);
    const std::string what = initError(dir);
    // A parse error goes on with position details after the prefix, so just the start is compared;
    // rfind with position 0 tests for a prefix without searching further.
    if (c.what == "parse_error")
      EXPECT_EQ(what.rfind("[json.exception.parse_error", 0), 0u) << what;
    else if (c.what.back() == ' ')
      EXPECT_EQ(what, c.what + dir + "/Backbone.zorvur2l");
    else
      EXPECT_EQ(what, c.what) << c.desc.dump();
    // Set-up may fail before or after the NPU context exists; either way none may be left alive,
    // or the counts in later rows would be off.
    EXPECT_EQ(rknn_standin_live_contexts(), 0) << c.desc.dump();
  }
  // An unsupported model type fails after the backbone was loaded (and released).
  const long inits = rknn_standin_call_count(rknn_standin::kInit);
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"config", {{"head", {{"model_type", "ODY8"}}}}}}, "late");
  std::string err;
  EXPECT_EQ(initError("late", &err), "ERROR! Not implement model: ODY8");
  EXPECT_EQ(err, "ERROR! Not implement model: ODY8\n");
  // The difference to the earlier count is used because the counter already holds the calls of
  // other set-ups. One init shows that the backbone had reached the runner before the head type
  // was refused.
  EXPECT_EQ(rknn_standin_call_count(rknn_standin::kInit) - inits, 1);
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
}

TEST(LiteSetup, InputSizeDeviceAndTrailingSlash) {
  // JSON numbers and booleans are converted rather than refused: 64.7 is cut to 64 and true
  // becomes 1. A string in the same place is an error, as the table above shows.
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"config", {{"fixed_input_w", 64.7}, {"fixed_input_h", true}}}}, "w");
  Inferencer inf("w/");
  EXPECT_EQ(inf.fixedInputW, 64);
  EXPECT_EQ(inf.fixedInputH, 1);
  EXPECT_EQ(inf.infDevice, "RKV2");
  EXPECT_FALSE(inf.debug);
  EXPECT_EQ(inf.headKey(), "Head_00-SSFC");
  // SDL3 counts as a semantic code although a configuration with that head is refused at set-up;
  // saving relies on the set as well.
  EXPECT_TRUE(inf.semanticCodes.count("SDL3"));
  // Two handles share the loaded runner but hold their own NPU contexts.
  Inferencer second("w");
  EXPECT_EQ(inf.module->api->lib, second.module->api->lib);
  EXPECT_NE(inf.module->api->handle, second.module->api->handle);
  EXPECT_EQ(rknn_standin_live_contexts(), 2);
}

// Compares the tensor bytes with what OpenCV gives for the same step, in three cases: resizing,
// grey to three channels, and an image that already fits.
TEST(LitePreprocess, ByteExactAgainstOpenCV) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"width", 640}, {"height", 384}}, "w");
  Inferencer inf("w");
  cv::Mat big(720, 1280, CV_8UC3);
  cv::randu(big, 0, 256);
  cv::Mat ref;
  cv::resize(big, ref, cv::Size(640, 384), 0, 0, cv::INTER_LINEAR);
  auto t = inf.preprocessRKV2(big);
  // The order is batch, height, width, channels, so the height 384 stands before the width 640.
  EXPECT_EQ(std::vector<int>({t->dim0, t->dim1, t->dim2, t->dim3}), std::vector<int>({1, 384, 640, 3}));
  // total() counts pixels, not bytes, hence the factor 3 for the channels: 640 * 384 * 3 = 737280
  // bytes.
  EXPECT_EQ(std::memcmp(t->data.get(), ref.data, ref.total() * 3), 0);

  cv::Mat gray(384, 640, CV_8UC1);
  cv::randu(gray, 0, 256);
  cv::cvtColor(gray, ref, cv::COLOR_GRAY2BGR);
  t = inf.preprocessRKV2(gray);
  EXPECT_EQ(t->dim3, 3);
  EXPECT_EQ(std::memcmp(t->data.get(), ref.data, ref.total() * 3), 0);

  // Already the input size: the pixels as they are, also from a view into a larger image.
  cv::Mat frame(400, 700, CV_8UC4);
  cv::randu(frame, 0, 256);
  // Rows of the view lie 700 * 4 = 2800 bytes apart but hold 640 * 4 = 2560 bytes, so copying the
  // view as one block would mix in pixels from outside it.
  cv::Mat view = frame(cv::Rect(30, 8, 640, 384));
  // Stops the test if the view were continuous, since the row-by-row case would then not be
  // exercised.
  ASSERT_FALSE(view.isContinuous());
  t = inf.preprocessRKV2(view);
  EXPECT_EQ(t->dim3, 4);
  // Wraps the tensor's buffer without copying, so t must stay alive while back is used. Four
  // channels come through unconverted.
  cv::Mat back(384, 640, CV_8UC4, t->data.get());
  EXPECT_EQ(cv::norm(back, view, cv::NORM_INF), 0);

  std::string what;
  // The size already fits, so the 16-bit depth alone is what gets this image refused.
  StderrOf([&] { inf.preprocessRKV2(cv::Mat(384, 640, CV_16UC3, cv::Scalar::all(1))); }, &what);
  EXPECT_EQ(what, "ERROR! Input image must hold 8-bit pixels");
  // An empty image ends in OpenCV's own exception type, not in one of the handle's error texts.
  EXPECT_THROW(inf.preprocessRKV2(cv::Mat()), cv::Exception);
}

// Runs the exported functions from start to end: the brightest channel of each pixel must come
// back as its class and the channel value as its score.
TEST(LiteInference, SemanticClassMapThroughTheRunner) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"width", 64}, {"height", 48}}, "w");
  auto h = zorvuInit("w");
  auto out = zorvuInference(h, classImage(64, 48));
  ASSERT_EQ(out->size(), 1u);
  const auto& list = out->at("Head_00-SSFC");
  ASSERT_EQ(list.size(), 1u);
  // Borrowed from the result list, so the pointer is good just as long as out keeps that list.
  auto* r = static_cast<SemanticSegmentationResultE*>(list[0].get());
  for (int j = 0; j < 64; ++j) {
    EXPECT_EQ(r->seg_result.at<uint8_t>(5, j), j < 10 ? 0 : j < 20 ? 1 : 2) << j;
    // The score is the winning channel value as it stands, 200, not a probability.
    EXPECT_EQ(r->seg_scores.at<float>(47, j), 200.0f);
  }
  // A different input size is stretched to the network input.
  out = zorvuInference(h, classImage(128, 96));
  // Fetched again because the old pointer led into the result map that out has just let go of.
  r = static_cast<SemanticSegmentationResultE*>(out->at("Head_00-SSFC")[0].get());
  EXPECT_EQ(r->seg_result.size(), cv::Size(64, 48));
  EXPECT_EQ(r->seg_result.at<uint8_t>(0, 2), 0);
  // Halving the width makes column 40 out of source columns 80 and 81, both class 2; column 2
  // above comes from columns 4 and 5, class 0. The result keeps the network size, not the image
  // size.
  EXPECT_EQ(r->seg_result.at<uint8_t>(0, 40), 2);

  EXPECT_EQ(*zorvuGetHeads(h), std::vector<std::string>{"Head_00-SSFC"});
  EXPECT_EQ(*zorvuGetFixedResolution(h), std::make_pair(64, 48));
  std::shared_ptr<ZORVU::ClassMap> classes;
  const std::string printed = StdoutOf([&] { classes = zorvuGetClasses(h); });
  // Asking for the classes also prints them as JSON with the class index as key, followed by a
  // separator line.
  EXPECT_EQ(printed, "{\"0\":\"background\",\"1\":\"box\",\"2\":\"bag\"}\n ---------------------- \n");
  EXPECT_EQ(classes->at("Head_00-SSFC").at(2), "bag");
}

TEST(LiteInference, CenterPointsThroughTheRunner) {
  lite_pack::writeLiteDir({{"recipe", "PDCN"}}, "p");
  auto h = zorvuInit("p");
  auto out = zorvuInference(h, cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)));
  const auto& list = out->at("Head_00-PDCN");
  // Border (0, 39) class b, (2, 5) class a, (10, 20) class b, tie at (15, 15) -> a.
  ASSERT_EQ(list.size(), 4u);
  auto* p = static_cast<PointResultE*>(list[1].get());
  // Column 5 plus an offset of 0.25, times 16 pixels per cell, gives 84; row 2 plus 0.5, times 16,
  // gives 40.
  EXPECT_FLOAT_EQ(p->x0, 84.0f);
  EXPECT_FLOAT_EQ(p->y0, 40.0f);
  EXPECT_EQ(p->className, "a");
  // The raw size is that of the image passed in, 640 by 480, not that of the output grid.
  EXPECT_EQ(p->raw_width, 640);
  EXPECT_EQ(p->raw_height, 480);
  // Points are listed by row, 0, 2, 10 and 15, so the border point comes first; class b has index
  // 1.
  EXPECT_EQ(static_cast<PointResultE*>(list[0].get())->classIndex, 1);
  EXPECT_FLOAT_EQ(static_cast<PointResultE*>(list[2].get())->x0, (20 + 0.25f) * 16);
  EXPECT_EQ(static_cast<PointResultE*>(list[3].get())->className, "a");
  // No class map for this head: an empty one under its key, nothing printed.
  std::shared_ptr<ZORVU::ClassMap> classes;
  EXPECT_EQ(StdoutOf([&] { classes = zorvuGetClasses(h); }), "");
  EXPECT_TRUE(classes->at("Head_00-PDCN").empty());
}

TEST(LiteInference, RunnerFailuresPassThroughAndTheHandleStaysUsable) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"faults", {{"run", -3}}}}, "f");
  auto h = zorvuInit("f");
  std::string what;
  // The text printed to stderr ends in a newline, while the exception carries it without one.
  EXPECT_EQ(StderrOf([&] { zorvuInference(h, classImage(64, 48)); }, &what), "rknn_run fail\n");
  EXPECT_EQ(what, "rknn_run fail");
  // A dynamic backbone needs flagged tensors, which this back end never makes.
  lite_pack::writeLiteDir({{"recipe", "dynamic"}}, "dyn");
  auto d = zorvuInit("dyn");
  StderrOf([&] { zorvuInference(d, cv::Mat(320, 320, CV_8UC3, cv::Scalar::all(0))); }, &what);
  EXPECT_EQ(what, "ERROR! Dynamic Shape not supported!!!!!!");
}

TEST(LiteInference, DebugFlagReachesTheRunner) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}}, "w");
  auto h = zorvuInit("w");
  EXPECT_EQ(StdoutOf([&] { zorvuInference(h, classImage(64, 48)); }), "");
  zorvuSetDebugFlag(h, true);
  // The handle hides its type from callers; behind it stands an Inferencer, which the cast brings
  // back to read the flag.
  EXPECT_TRUE(static_cast<Inferencer*>(h.get())->debug);
  const std::string laps = StdoutOf([&] { zorvuInference(h, classImage(64, 48)); });
  // Just the labels are looked for, since the times after them differ from run to run.
  EXPECT_NE(laps.find("RKV2 Prep took: "), std::string::npos);
  EXPECT_NE(laps.find("RKV2 get result took: "), std::string::npos);
}

TEST(LiteInterface, FixedAnswersAndTheEightNotImplemented) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}}, "w");
  auto h = zorvuInit("w");
  EXPECT_EQ(*zorvuGetVersion(), "0.0.1,20240417");
  // These two answer with a null pointer instead of throwing, so callers have to test the result.
  EXPECT_EQ(zorvuGetConf(h), nullptr);
  EXPECT_EQ(zorvuGetHeadInfoForLog(h), nullptr);
  // The pixels are left unset; their values do not matter because the calls below must throw
  // whatever they hold.
  const cv::Mat img(48, 64, CV_8UC3);
  const ZORVU::PointCloudDataF32 cloud;
  const std::vector<std::function<void()>> calls = {
      [&] { zorvuInferenceWithFlags(h, img, {true}); },
      [&] { zorvuInference3D(h, cloud); },
      [&] { zorvuInference3DWithFlags(h, cloud, {}); },
      [&] { zorvuSAMSetImage(h, img); },
      [&] {
        zorvuSAMPredict(h, {{1, 2}}, {1}, true, false);
      },
      [&] { zorvuSetMaxThread(h, 2); },
      [&] { zorvuGetWeightIDs(h); },
      [&] { zorvuSetConf(h, {}); },
  };
  for (const auto& call : calls) {
    std::string what;
    // Unlike the set-up errors, these throw without printing anything to stderr.
    EXPECT_EQ(StderrOf(call, &what), "");
    EXPECT_EQ(what, "Not implemented error");
  }
}

TEST(LiteSaving, ClassMapsAsBrightenedPngs) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}}, "w");
  auto h = zorvuInit("w");
  auto out = zorvuInference(h, classImage(64, 48));
  // Saving does not create directories, so the head's folder must exist beforehand; the "missing"
  // case below shows what happens without it.
  std::filesystem::create_directories("out/Head_00-SSFC");
  zorvuSaveResult(h, *out, "out", "frame_001");
  cv::Mat png = cv::imread("out/Head_00-SSFC/frame_001.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(png.type(), CV_8UC1);
  EXPECT_EQ(png.at<uint8_t>(0, 0), 0);
  // Classes are multiplied by 255 divided by the highest class present, in whole numbers. Here
  // that is 255 / 2 = 127, so class 1 becomes 127 and class 2 becomes 254; with class 1 as the
  // highest, as in o.png below, it becomes 255.
  EXPECT_EQ(png.at<uint8_t>(0, 15), 127);
  EXPECT_EQ(png.at<uint8_t>(0, 30), 254);

  // All background: written unchanged; only the first result of a list is saved.
  auto zero = std::make_shared<SemanticSegmentationResultE>();
  // The highest class is 0 here, which must not be used as a divisor.
  zero->seg_result = cv::Mat::zeros(4, 5, CV_8UC1);
  auto one = std::make_shared<SemanticSegmentationResultE>();
  one->seg_result = cv::Mat::ones(4, 5, CV_8UC1);
  zorvuSaveResult(h, {{"Head_00-SSFC", {zero, one}}}, "out", "z");
  png = cv::imread("out/Head_00-SSFC/z.png", cv::IMREAD_UNCHANGED);
  EXPECT_EQ(png.size(), cv::Size(5, 4));
  EXPECT_EQ(cv::countNonZero(png), 0);
  zorvuSaveResult(h, {{"x-y-SDL3", {one}}}, "out", "o");  // the directory is always the handle's own
  EXPECT_EQ(cv::imread("out/Head_00-SSFC/o.png", cv::IMREAD_UNCHANGED).at<uint8_t>(0, 0), 255);

  // A directory that does not exist: nothing written, the loss reported.
  EXPECT_EQ(StderrOf([&] { zorvuSaveResult(h, *out, "missing", "f"); }), "Failed to save missing/Head_00-SSFC/f.png\n");
  EXPECT_FALSE(std::filesystem::exists("missing"));
  // Other kinds are not saved.
  EXPECT_EQ(StderrOf([&] {
              // The type is the part of the key after the last dash, so "--" yields an empty type
              // and two blanks in a row in the message. It is reported first because '-' sorts
              // before 'H'.
              zorvuSaveResult(h, {{"Head_00-PDCN", {}}, {"--", {}}}, "out", "p");
            }),
            "Head type:  not support for saving!\nHead type: PDCN not support for saving!\n");
  // An empty list under a supported type is no error: nothing to save and nothing printed.
  EXPECT_EQ(StderrOf([&] { zorvuSaveResult(h, {{"Head_00-SSFC", {}}}, "out", "e"); }), "");
}
