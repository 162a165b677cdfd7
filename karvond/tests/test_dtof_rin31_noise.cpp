// Rin31 near-noise and flying-point removal: row tails of near returns, the
// edge repair along the depth gradient, switches and refusals.
#include <gtest/gtest.h>

#include "dtof_test_util.h"
#include "handle_test_util.h"
#include "rin31_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

template <class Operator>
struct Rig {
  Operator op;
  std::shared_ptr<dtof_operator_param_base> prm;
  std::vector<PackDataHistogram> packs{1};
  explicit Rig(const json& params, int rows = syn::kRows, int cols = syn::kCols) {
    packs[0].info = syn::Info();
    packs[0].info.raw_height = rows;
    packs[0].info.raw_width = cols;
    EXPECT_EQ(op.init(params, ".", packs[0].info, nullptr), 0);
    prm = op.init_param(params);
  }
  int Run(cv::Mat& depth, cv::Mat& amplitude) {
    packs[0].depth = depth;
    packs[0].amplitude = amplitude;
    return op.work(packs, dtest::Params(), prm, nullptr);
  }
};

}  // namespace

TEST(Rin31NearNoise, RowTailsWithTooManyNearReturnsAreCleared) {
  // (start_id, near pixels: first column and count, depth, whole row cleared from column)
  const struct {
    int start_id;
    int first, count;
    uint16_t near_depth;
    int cleared_from;  // -1: nothing cleared
  } cases[] = {
      {220, 221, 11, 50, 220},  // eleven near returns in 221..231
      {220, 221, 10, 50, -1},   // ten are not enough
      {220, 220, 11, 50, -1},   // the start column itself does not count
      {220, 221, 11, 100, -1},  // 100 is not below mindis_val
      {220, 221, 11, 0, -1},    // no return is no near return
      {240, 225, 15, 50, -1},   // a start beyond the row clears nothing
      {-5, 1, 11, 50, 0},       // a negative start counts from the row start
  };
  for (const auto& c : cases) {
    Rig<remove_near_noise_rin31> rig(json{{"start_id", c.start_id}});
    cv::Mat d(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(1500)), a(d.size(), CV_16UC1, cv::Scalar(700));
    for (int x = c.first; x < c.first + c.count; ++x) d.at<uint16_t>(7, x) = c.near_depth;
    const cv::Mat d0 = d.clone(), a0 = a.clone();
    ASSERT_EQ(rig.Run(d, a), 0);
    cv::Mat want_d = d0.clone(), want_a = a0.clone();
    if (c.cleared_from >= 0) {
      want_d(cv::Rect(c.cleared_from, 7, syn::kCols - c.cleared_from, 1)).setTo(0);
      want_a(cv::Rect(c.cleared_from, 7, syn::kCols - c.cleared_from, 1)).setTo(0);
    }
    EXPECT_EQ(cv::norm(d, want_d, cv::NORM_INF), 0.0) << c.start_id << " " << c.first << " " << c.near_depth;
    EXPECT_EQ(cv::norm(a, want_a, cv::NORM_INF), 0.0) << c.start_id << " " << c.first << " " << c.near_depth;
  }
}

TEST(Rin31NearNoise, SwitchesEmptyImagesAndSensor) {
  Rig<remove_near_noise_rin31> off(json{{"enable_remove_near_noise", 0}});
  cv::Mat d(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(50)), a(d.size(), CV_16UC1, cv::Scalar(9));
  ASSERT_EQ(off.Run(d, a), 0);
  EXPECT_EQ(cv::countNonZero(d != 50), 0);

  Rig<remove_near_noise_rin31> on(json::object());
  cv::Mat empty;
  EXPECT_EQ(on.Run(empty, a), -1);
  EXPECT_EQ(on.Run(d, empty), -1);
  cv::Mat small(10, 10, CV_16UC1, cv::Scalar(50)), small_a = small.clone();
  EXPECT_EQ(on.Run(small, small_a), -4);  // not the frame size of init: refused, untouched
  EXPECT_EQ(cv::countNonZero(small != 50), 0);

  htest::CaptureLog();
  remove_near_noise_rin31 op;
  EXPECT_EQ(op.init(json::object(), ".", syn::Info(1), nullptr), -4);
  EXPECT_EQ(htest::Count("not supported sensor ID1 _InputInfo.type1718580324", 2), 1);
}

namespace {

// A 500/1500 step at column 120 with one interpolated column in between.
cv::Mat StepWithFlyingColumn(int rows, uint16_t left, uint16_t right, uint16_t flying) {
  cv::Mat d(rows, syn::kCols, CV_16UC1, cv::Scalar(left));
  d.colRange(121, syn::kCols).setTo(right);
  d.col(120).setTo(flying);
  return d;
}

}  // namespace

TEST(Rin31FlyingPoints, EdgePixelsTakeTheNeighbourAlongTheGradient) {
  // (left, right, flying column value, value it ends with)
  const struct {
    uint16_t left, right, flying, want;
  } cases[] = {
      {500, 1500, 999, 500},    // gradient 0 degrees: the left neighbour
      {1500, 500, 999, 500},    // 180 degrees (sector 4): the right neighbour
      {1500, 500, 1000, 1000},  // farther than 999: never changed
  };
  for (const auto& c : cases) {
    Rig<remove_flypts_rin31> rig(json::object());
    cv::Mat d = StepWithFlyingColumn(syn::kRows, c.left, c.right, c.flying);
    cv::Mat a(d.size(), CV_16UC1, cv::Scalar(321));
    cv::Mat want = d.clone();
    want(cv::Rect(120, 20, 1, syn::kRows - 40)).setTo(c.want);  // the 20-pixel margin is never touched
    ASSERT_EQ(rig.Run(d, a), 0);
    EXPECT_EQ(cv::norm(d, want, cv::NORM_INF), 0.0) << c.left << "/" << c.right << "/" << c.flying;
    EXPECT_EQ(cv::countNonZero(a != 321), 0);  // amplitude untouched
  }
}

TEST(Rin31FlyingPoints, NeighboursFartherThan1200AreNotTaken) {
  // A wall at 2000 with a dark column 119; at row 48 the column holds one
  // far pixel and the next column the edge pixel 999. The gradient there
  // points along +x (sector 0), so the edge pixel looks to its left.
  for (const uint16_t far : {uint16_t(1800), uint16_t(2500)}) {
    Rig<remove_flypts_rin31> rig(json::object());
    cv::Mat d(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(2000)), a(d.size(), CV_16UC1, cv::Scalar(5));
    d.col(119).setTo(0);
    d.at<uint16_t>(48, 119) = far;
    d.at<uint16_t>(48, 120) = 999;
    cv::Mat want = d.clone();
    if (far - 999 < 1200) want.at<uint16_t>(48, 120) = far;
    ASSERT_EQ(rig.Run(d, a), 0);
    EXPECT_EQ(cv::norm(d, want, cv::NORM_INF), 0.0) << far << " -> " << d.at<uint16_t>(48, 120);
  }
}

TEST(Rin31FlyingPoints, SmallFramesAndSwitches) {
  for (const int rows : {40, 41}) {
    Rig<remove_flypts_rin31> rig(json::object(), rows);
    cv::Mat d = StepWithFlyingColumn(rows, 500, 1500, 900), a(d.size(), CV_16UC1, cv::Scalar(1));
    cv::Mat want = d.clone();
    if (rows == 41) want.at<uint16_t>(20, 120) = 500;  // only row 20 is examined
    ASSERT_EQ(rig.Run(d, a), 0);
    EXPECT_EQ(cv::norm(d, want, cv::NORM_INF), 0.0) << rows;
  }
  Rig<remove_flypts_rin31> off(json{{"enable_remove_flypts", 0}, {"zero_count", 9}});
  cv::Mat d = StepWithFlyingColumn(syn::kRows, 500, 1500, 900), a = d.clone(), before = d.clone();
  ASSERT_EQ(off.Run(d, a), 0);
  EXPECT_EQ(cv::norm(d, before, cv::NORM_INF), 0.0);
  cv::Mat empty;
  EXPECT_EQ(off.Run(empty, a), -1);
}

TEST(Rin31FlyingPoints, RegisteredWithTheNearNoiseStep) {
  for (const char* key : {"remove_flypts_rin31", "remove_near_noise_rin31", "remove_mask_rin31"})
    EXPECT_NE(OperatorFactory::instance().create(key), nullptr) << key;
}
