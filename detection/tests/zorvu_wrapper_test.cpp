// The point-prompt binding against the engine oracle, installed at the
// engine's fixed path (and a label image at the default weight folder) inside
// a private mount namespace of a child process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "sorbanet/zorvu_wrapper.h"
#include "zorvu_test_env.h"

namespace fs = std::filesystem;

namespace {

using zorvutest::Engine;
using zorvutest::runIsolated;

// Label images and fault files are written into this folder, so it is used only in bodies passed
// to runIsolated, which first binds a private folder over /root.
const std::string kWeights = std::string(kDefaultSamWeightPath);

// Label image: label k is a filled w x h rectangle; a rectangle's outer
// contour (every boundary point) has 2(w-1) + 2(h-1) points.
struct Blob {
  // 16 bits wide to match the CV_16UC1 label image; 0 is the background there, so a blob needs a
  // non-zero label.
  uint16_t label;
  cv::Rect rect;
};
// The rectangles do not touch, so each gives its own contour. Their sizes are deliberately out of
// order (50, 200, 120), which lets a test tell sorted contours from contours in label order.
const Blob kBlobs[] = {{3, {10, 10, 13, 14}},    // 50 points
                       {7, {40, 10, 51, 51}},    // 200 points
                       {9, {100, 20, 31, 31}}};  // 120 points

// ASSERT_TRUE leaves only this helper, so after a failed write the caller carries on and its own
// checks fail as well.
void writeLabels(const std::string& dir) {
  cv::Mat labels(90, 160, CV_16UC1, cv::Scalar(0));
  // labels(b.rect) is a view on the same pixels, so setTo fills the rectangle inside labels
  // itself.
  for (const auto& b : kBlobs) labels(b.rect).setTo(b.label);
  ASSERT_TRUE(cv::imwrite(dir + "/labels.png", labels));
}

// Integer division keeps the point inside the blob: the 13 x 14 one at (10, 10) gives (16, 17).
cv::Point centre(const Blob& b) { return {b.rect.x + b.rect.width / 2, b.rect.y + b.rect.height / 2}; }

// The label image has to exist before initModel, since the oracle hands out a null handle without
// it. The image set last has the label image's 90 x 160 size, so prompt coordinates equal label
// coordinates. EXPECT is used because ASSERT cannot return from a non-void function.
ZorvuWrapper readyWrapper() {
  ZorvuWrapper w;
  w.model_path_ = kWeights;
  writeLabels(kWeights);
  w.initModel();
  EXPECT_TRUE(w.initialized_);
  w.samSetImage(cv::Mat(90, 160, CV_8UC3, cv::Scalar(0)));
  return w;
}

}  // namespace

TEST(ZorvuWrapper, MissingLibraryLogsThreeLinesAndAnswersNothing) {
  runIsolated(Engine::None, [] {
    dettest::LogCapture log;
    ZorvuWrapper w;
    w.model_path_ = kWeights;
    w.initModel();
    auto lines = log.lines();
    // Fatal on purpose: the indexed reads below would run past the end of a shorter log.
    ASSERT_EQ(3u, lines.size());
    // rfind with position 0 is a prefix test; the rest of the line is left open.
    EXPECT_EQ(0u, lines[0].rfind("3|Error: Failed to load library: /usr/local/lib/libZorvu.so", 0)) << lines[0];
    EXPECT_EQ("3|Zorvu library not loaded, skipping zorvuInit.", lines[1]);
    EXPECT_EQ("2|SAM model init failed.", lines[2]);
    EXPECT_FALSE(w.initialized_);
    EXPECT_EQ(nullptr, w.loader_);
    log.clear();
    w.samSetImage(cv::Mat(4, 4, CV_8UC3));
    // Predicting without a library returns an empty list instead of throwing, and the time line is
    // still logged.
    EXPECT_TRUE(w.samPredict({{1, 1}}, {1}, cv::Mat()).empty());
    lines = log.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("2|SAM model not initialized.", lines[0]);
    EXPECT_EQ("3|Zorvu library not loaded, skipping zorvuSAMPredict.", lines[1]);
    EXPECT_EQ(0u, lines[2].rfind("1|inference time: ", 0));
  });
}

TEST(ZorvuWrapper, InitFailsWithoutWeightsRetriesAndThenStaysInitialised) {
  runIsolated(Engine::Oracle, [] {
    dettest::LogCapture log;
    ZorvuWrapper w;
    w.model_path_ = kWeights;
    w.initModel();  // the oracle has no label image yet: null handle
    EXPECT_FALSE(w.initialized_);
    EXPECT_EQ(std::vector<std::string>{"2|SAM model init failed."}, log.lines());
    // A failed init must not be final: once the label image exists, the same wrapper has to
    // succeed.
    writeLabels(kWeights);
    log.clear();
    w.initModel();
    EXPECT_TRUE(w.initialized_);
    EXPECT_EQ(std::vector<std::string>{"1|SAM model initialized."}, log.lines());
    auto loader = w.loader_;
    auto handle = w.model_handle_;
    log.clear();
    // A third call on an initialised wrapper must do nothing: no log line, same loader, same
    // handle.
    w.initModel();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(loader, w.loader_);
    EXPECT_EQ(handle, w.model_handle_);
  });
}

TEST(ZorvuWrapper, MissingEntryPointThrowsToTheCaller) {
  runIsolated(Engine::NoPredict, [] {
    // readyWrapper expects a successful init with this library too, so the absent function may
    // show up only at the first prediction.
    ZorvuWrapper w = readyWrapper();
    try {
      w.samPredict({{1, 1}}, {1}, cv::Mat());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(0, std::string(e.what()).rfind("Failed to load symbol: ", 0)) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("zorvuSAMPredict")) << e.what();
    }
  });
}

// Needs no private mounts, so it runs in the test process itself and loads the oracle straight
// from its build folder.
TEST(LibraryLoader, DestructionUnloadsTheLibrary) {
  const std::string path = std::string(ORACLE_DIR) + "/libZorvu.so";
  const auto resident = [&] {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, but that handle counts as
    // a reference. Without the dlclose the probe would keep the library resident and the last
    // check would fail.
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  };
  // If something else already held the library, destroying the loader could not unload it and the
  // test would prove nothing.
  ASSERT_FALSE(resident());
  {
    LibraryLoader loader(path);
    ASSERT_NE(nullptr, loader.handle());
    EXPECT_TRUE(resident());
  }
  EXPECT_FALSE(resident());
}

TEST(ZorvuWrapper, PromptsGiveTheUnionMinusNegativesLargestContourFirst) {
  runIsolated(Engine::Oracle, [] {
    ZorvuWrapper w = readyWrapper();
    // All three blobs: contours of 200, 120 and 50 points in that order.
    auto all = w.samPredict({centre(kBlobs[0]), centre(kBlobs[1]), centre(kBlobs[2])}, {1, 1, 1}, cv::Mat());
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(200u, all[0].size());
    EXPECT_EQ(120u, all[1].size());
    EXPECT_EQ(50u, all[2].size());
    EXPECT_EQ(kBlobs[1].rect, cv::boundingRect(all[0]));
    // A negative prompt removes its label from the union.
    auto two = w.samPredict({centre(kBlobs[0]), centre(kBlobs[2]), centre(kBlobs[2])}, {1, 1, 0}, cv::Mat());
    // Blob two is never prompted and blob three is both added and removed, which leaves the first
    // blob alone.
    ASSERT_EQ(1u, two.size());
    EXPECT_EQ(kBlobs[0].rect, cv::boundingRect(two[0]));
    // The mask follows the size of the image set last (labels resized nearest).
    w.samSetImage(cv::Mat(180, 320, CV_8UC3, cv::Scalar(0)));
    // The image is now twice as large each way, so the prompt moves from (65, 35) to (130, 70).
    cv::Mat mask = w.samPredictMask({centre(kBlobs[1]) * 2}, {1});
    ASSERT_EQ(cv::Size(320, 180), mask.size());
    EXPECT_EQ(CV_8UC1, mask.type());
    // Each label pixel becomes a 2 x 2 block: 51 * 51 * 4 = 10404 set pixels.
    EXPECT_EQ(51 * 51 * 4, cv::countNonZero(mask));
  });
}

TEST(ZorvuWrapper, OccupancyClearsOnlyWhenItMatchesTheMask) {
  runIsolated(Engine::Oracle, [] {
    ZorvuWrapper w = readyWrapper();
    const std::vector<cv::Point> pts{centre(kBlobs[0]), centre(kBlobs[1]), centre(kBlobs[2])};
    const std::vector<int> pos{1, 1, 1};
    cv::Mat blobTwo(90, 160, CV_8UC3, cv::Scalar(0));
    blobTwo(kBlobs[1].rect).setTo(cv::Scalar(0, 0, 9));  // only the third byte set
    cv::Mat oneChannel(90, 160, CV_8UC1, cv::Scalar(0));
    oneChannel(kBlobs[2].rect).setTo(1);
    // Sizes are the contours expected to survive. An occupancy image of another size or depth is
    // ignored; otherwise a pixel is taken when one of its channels is non-zero, even if the value
    // is only 1.
    struct Case {
      const char* what;
      cv::Mat occupancy;
      std::vector<size_t> sizes;
    } cases[] = {
        {"covers all", cv::Mat(90, 160, CV_8UC3, cv::Scalar(1, 0, 0)), {}},
        {"other size", cv::Mat(91, 160, CV_8UC3, cv::Scalar(255, 255, 255)), {200, 120, 50}},
        {"not 8-bit", cv::Mat(90, 160, CV_16UC1, cv::Scalar(1)), {200, 120, 50}},
        {"blob two taken", blobTwo, {120, 50}},
        {"one channel", oneChannel, {200, 50}},
    };
    for (const auto& c : cases) {
      auto contours = w.samPredict(pts, pos, c.occupancy);
      std::vector<size_t> sizes;
      for (const auto& k : contours) sizes.push_back(k.size());
      EXPECT_EQ(c.sizes, sizes) << c.what;
    }
  });
}

TEST(ZorvuWrapper, EngineFaultsGiveNoMaskOrPassTheThrow) {
  runIsolated(Engine::Oracle, [] {
    ZorvuWrapper w = readyWrapper();
    dettest::LogCapture log;
    for (const char* fault : {"null", "empty"}) {
      // The temporary stream closes at the end of this statement, so the fault is on disk before
      // the next prediction.
      std::ofstream(kWeights + "/fault") << fault;
      log.clear();
      EXPECT_TRUE(w.samPredictMask({centre(kBlobs[1])}, {1}).empty()) << fault;
      EXPECT_TRUE(w.samPredict({centre(kBlobs[1])}, {1}, cv::Mat()).empty()) << fault;
      // One line from samPredictMask and one from samPredict make two.
      EXPECT_EQ(2u, log.count("3|zorvuSAMPredict returned an empty result.")) << fault;
      EXPECT_EQ(2u, log.count("1|inference time: ")) << fault;
    }
    std::ofstream(kWeights + "/fault") << "throw";
    EXPECT_THROW(w.samPredictMask({centre(kBlobs[1])}, {1}), std::runtime_error);
  });
}
