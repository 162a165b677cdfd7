// DetectMultiCamera: block grids and percentiles against a full sort, the
// level-1 interference scenario with its thresholds, the clearing of blocks
// at the image edge, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "ov_pav8_multicam.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace {

using qv::pav8::DetectBlockSize;
using qv::pav8::DetectGrids;

// A fresh global handle and the level-1 values of the parameter file.
void LevelOne() {
  std::string dir = std::filesystem::current_path().string();
  SetConfigPath(dir);
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  SetHandle(h);
  ASSERT_EQ(0, SetMCIlevel(1));
  ASSERT_EQ(1, qv::pav8::k_multicamdetect_level.load());
  ASSERT_EQ(20, qv::pav8::k_multicamdetect_reset_threshold.load());
}

// Rank trunc((n - 1) p) of the sorted values.
uint16_t SortedRank(std::vector<uint16_t> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>((v.size() - 1) * p)];
}

struct Scene {
  cv::Mat depth, amp;
};

// A static scene of 2000 mm and amplitude 500 on a 640 x 480 image (20-pixel
// blocks); optionally a depth of `jump` in block (10, 10) and an amplitude
// peak of 1000 over neighbours of `around` in block (11, 10).
Scene Frame(int jump, int around) {
  Scene s{cv::Mat(480, 640, CV_16UC1, cv::Scalar(2000)), cv::Mat(480, 640, CV_16UC1, cv::Scalar(500))};
  if (jump > 0) s.depth(cv::Rect(200, 200, 20, 20)).setTo(jump);
  if (around > 0) {
    s.amp(cv::Rect(200, 180, 60, 60)).setTo(around);
    s.amp(cv::Rect(220, 200, 20, 20)).setTo(1000);
  }
  return s;
}

int Detect(Scene& s) { return DetectMultiCamera(htest::Rec(s.depth), htest::Rec(s.amp)); }

}  // namespace

TEST(Pav8MultiCam, GridSizesAndPercentilesAgainstASort) {
  struct Case {
    int rows, cols, block, grid_rows, grid_cols;
  } cases[] = {{480, 640, 20, 24, 32}, {479, 640, 10, 48, 64}, {172, 224, 10, 18, 23}, {500, 30, 20, 25, 2}};
  cv::RNG rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    cv::Mat depth(c.rows, c.cols, CV_16UC1), amp(c.rows, c.cols, CV_16UC1);
    rng.fill(depth, cv::RNG::UNIFORM, 0, 6000);
    rng.fill(amp, cv::RNG::UNIFORM, 0, 4000);
    // Zeros are no depth: a third of the pixels, and one block entirely.
    for (int i = 0; i < depth.rows * depth.cols; i += 3) depth.at<uint16_t>(i / depth.cols, i % depth.cols) = 0;
    depth(cv::Rect(0, 0, std::min(c.block, c.cols), c.block)).setTo(0);
    const int b = DetectBlockSize(c.rows);
    ASSERT_EQ(c.block, b);
    cv::Mat near_grid, amp_grid;
    DetectGrids(depth, amp, b, &near_grid, &amp_grid);
    ASSERT_EQ(cv::Size(c.grid_cols, c.grid_rows), near_grid.size());
    ASSERT_EQ(near_grid.size(), amp_grid.size());
    for (int y = 0; y < c.grid_rows; ++y)
      for (int x = 0; x < c.grid_cols; ++x) {
        std::vector<uint16_t> d, a;
        for (int r = y * b; r < std::min(y * b + b, c.rows); ++r)
          for (int col = x * b; col < std::min(x * b + b, c.cols); ++col) {
            if (depth.at<uint16_t>(r, col) != 0) d.push_back(depth.at<uint16_t>(r, col));
            a.push_back(amp.at<uint16_t>(r, col));
          }
        EXPECT_EQ(d.empty() ? 0 : SortedRank(d, 0.15), near_grid.at<uint16_t>(y, x)) << y << "," << x;
        EXPECT_EQ(SortedRank(a, 0.95), amp_grid.at<uint16_t>(y, x)) << y << "," << x;
      }
  }
  // The last grid row of 172 rows covers pixel rows 170 and 171 only.
  cv::Mat depth(172, 224, CV_16UC1, cv::Scalar(0)), amp(172, 224, CV_16UC1, cv::Scalar(0)), ng, ag;
  depth.rowRange(170, 172).setTo(777);
  depth.rowRange(160, 170).setTo(5);
  DetectGrids(depth, amp, 10, &ng, &ag);
  EXPECT_EQ(777, ng.at<uint16_t>(17, 22));
  EXPECT_EQ(5, ng.at<uint16_t>(16, 0));
}

TEST(Pav8MultiCam, LevelOneScenario) {
  LevelOne();
  Scene still = Frame(0, 0);
  ASSERT_EQ(0, Detect(still));  // first call: no previous grid
  // The jump alternates so that every frame differs from the one before.
  auto interfered = [](int k) { return Frame(k % 2 == 0 ? 1849 : 2000, 929); };
  for (int k = 0; k < 5; ++k) {
    Scene s = interfered(k);
    ASSERT_EQ(0, Detect(s)) << k;
  }
  // A call without a match restarts the count (the peak is gone).
  Scene clean = Frame(2000, 0);
  EXPECT_EQ(0, Detect(clean));
  for (int k = 0; k < 19; ++k) {
    Scene s = interfered(k);
    ASSERT_EQ(0, Detect(s)) << k;
  }
  Scene s = interfered(19);
  const cv::Mat before = s.depth.clone();
  EXPECT_EQ(-1, Detect(s));
  // The jump cell's 3 x 3 neighbourhood is cleared, nothing else.
  cv::Mat zeros = s.depth == 0;
  EXPECT_EQ(60 * 60, cv::countNonZero(zeros));
  EXPECT_EQ(60 * 60, cv::countNonZero(zeros(cv::Rect(180, 180, 60, 60))));
  EXPECT_EQ(0, cv::norm(before(cv::Rect(0, 0, 640, 180)), s.depth(cv::Rect(0, 0, 640, 180)), cv::NORM_INF));
  // The counter restarted.
  Scene again = interfered(20);
  EXPECT_EQ(0, Detect(again));
  ReleasePav8();
}

TEST(Pav8MultiCam, JumpAndPeakThresholds) {
  struct Case {
    const char* what;
    int before, after, around;
    bool matched;
  } cases[] = {
      // v = 2000: a jump when no previous value lies within 2000 x 0.05 + 50 = 150.
      {"150 apart", 1850, 2000, 929, false},
      {"151 apart", 1849, 2000, 929, true},
      // peak 1000: t = 1000 x 0.05 + 20 = 70; every neighbour must be below 930.
      {"neighbours at 930", 1849, 2000, 930, false},
      {"no jump, a peak", 2000, 2000, 929, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LevelOne();
    // The whole scene moves, so no previous window holds the new depth.
    Scene first = Frame(0, 0);
    first.depth.setTo(c.before);
    ASSERT_EQ(0, Detect(first));
    Scene second = Frame(0, c.around);
    second.depth.setTo(c.after);
    ASSERT_EQ(0, Detect(second));
    // Matched: the 7 x 7 cells around the peak at (11, 10) are cleared.
    EXPECT_EQ(c.matched ? 140 * 140 : 0, cv::countNonZero(second.depth == 0));
    ReleasePav8();
  }
}

TEST(Pav8MultiCam, ClearedBlocksAreCutAtTheImageEdge) {
  LevelOne();
  // 172 x 224: 10-pixel blocks, an 18 x 23 grid whose last row and column are short.
  cv::Mat depth(172, 224, CV_16UC1, cv::Scalar(3000)), amp(172, 224, CV_16UC1, cv::Scalar(400));
  ASSERT_EQ(0, DetectMultiCamera(htest::Rec(depth), htest::Rec(amp)));
  depth.setTo(3000);
  depth(cv::Rect(220, 170, 4, 2)).setTo(1000);  // the last cell jumps
  amp(cv::Rect(210, 160, 14, 12)).setTo(300);
  amp(cv::Rect(200, 150, 10, 10)).setTo(2000);  // a peak two cells away
  ASSERT_EQ(0, DetectMultiCamera(htest::Rec(depth), htest::Rec(amp)));
  // Cells (21..22, 16..17) of the jump's neighbourhood: rows 160..171, columns 210..223.
  const cv::Mat zeros = depth == 0;
  EXPECT_EQ(12 * 14, cv::countNonZero(zeros));
  EXPECT_EQ(12 * 14, cv::countNonZero(zeros(cv::Rect(210, 160, 14, 12))));
  ReleasePav8();
}

TEST(Pav8MultiCam, OffNoHandleBadImagesAndShapeChanges) {
  htest::CaptureLog();
  Scene s = Frame(1849, 929);
  qv::pav8::k_multicamdetect_level = 0;
  EXPECT_EQ(0, Detect(s));  // off: not even the handle is looked at
  qv::pav8::k_multicamdetect_level = 1;
  EXPECT_EQ(-3, Detect(s));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! handle", 2));

  LevelOne();
  cv::Mat d8(480, 640, CV_8UC1, cv::Scalar(1)), small(479, 640, CV_16UC1, cv::Scalar(1));
  EXPECT_EQ(-4, DetectMultiCamera(htest::Rec(d8), htest::Rec(s.amp)));
  EXPECT_EQ(-4, DetectMultiCamera(htest::Rec(s.depth), htest::Rec(d8)));
  EXPECT_EQ(-4, DetectMultiCamera(htest::Rec(s.depth), htest::Rec(small)));
  EXPECT_EQ(-4, DetectMultiCamera(OvMat{}, htest::Rec(s.amp)));
  // Level 0 leaves an interfered frame alone.
  Scene first = Frame(2000, 0);
  ASSERT_EQ(0, Detect(first));
  qv::pav8::k_multicamdetect_level = 0;
  Scene off = Frame(1849, 929);
  EXPECT_EQ(0, Detect(off));
  EXPECT_EQ(0, cv::countNonZero(off.depth == 0));
  qv::pav8::k_multicamdetect_level = 1;
  // A transposed image has as many cells (24 x 32 and 32 x 24) but another
  // shape: no previous grid, no jumps.
  Scene tall{cv::Mat(640, 480, CV_16UC1, cv::Scalar(1000)), cv::Mat(640, 480, CV_16UC1, cv::Scalar(500))};
  tall.amp(cv::Rect(200, 200, 20, 20)).setTo(1000);
  EXPECT_EQ(0, Detect(tall));
  EXPECT_EQ(0, cv::countNonZero(tall.depth == 0));
  ReleasePav8();
}
