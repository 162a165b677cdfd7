// Rin31 near-noise and flying-point removal: row tails of near returns, the
// edge repair along the depth gradient, switches and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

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

// The sector rule as its text reads: k = truncate((a + 22.5) / 45) below
// 337.5 degrees, else 0, in single precision; then 0 left, 1 upper left, 2 up,
// 3 upper right, 4 right, 5 lower right, 6 down, 7 lower left, y downwards.
static cv::Point SectorNeighbourAsWritten(float a) {
  const int k = a < 337.5f ? static_cast<int>((a + 22.5f) / 45.0f) : 0;
  static const cv::Point named[8] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}};
  return named[k];
}

TEST(Rin31FlyingPoints, EverySectorAndEveryBoundaryTakesTheNamedNeighbour) {
  const struct {
    float degrees;
    cv::Point want;
  } table[] = {
      {0.0f, {-1, 0}},    {22.4f, {-1, 0}},   {22.5f, {-1, -1}},   {45.0f, {-1, -1}}, {67.5f, {0, -1}},
      {90.0f, {0, -1}},   {112.5f, {1, -1}},  {135.0f, {1, -1}},   {157.5f, {1, 0}},  {180.0f, {1, 0}},
      {202.5f, {1, 1}},   {225.0f, {1, 1}},   {247.5f, {0, 1}},    {270.0f, {0, 1}},  {292.5f, {-1, 1}},
      {315.0f, {-1, 1}},  {337.4f, {-1, 1}},  {337.5f, {-1, 0}},   {359.9f, {-1, 0}},
  };
  for (const auto& t : table) EXPECT_EQ(rin31::FlyingPointNeighbour(t.degrees), t.want) << t.degrees;
  // Every boundary and its neighbouring floats, and a fine sweep.
  std::vector<float> angles;
  for (int b = 0; b < 8; ++b) {
    const float edge = 22.5f + 45.0f * b;
    angles.insert(angles.end(), {std::nextafter(edge, 0.0f), edge, std::nextafter(edge, 400.0f)});
  }
  for (int i = 0; i < 36000; ++i) angles.push_back(i * 0.01f);
  angles.push_back(std::nextafter(360.0f, 0.0f));
  for (const float a : angles) ASSERT_EQ(rin31::FlyingPointNeighbour(a), SectorNeighbourAsWritten(a)) << a;
}

TEST(Rin31FlyingPoints, RingAroundANearDiscMatchesTheTranscription) {
  // A near disc (500) on a far wall (1500) behind a ring of interpolated
  // points (900), with a little noise: the gradient points outwards all
  // around, so every sector meets edge pixels; the wall behind is close
  // enough to be taken if a sector looked the wrong way.
  cv::Mat d(syn::kRows, syn::kCols, CV_16UC1);
  cv::RNG rng(6);
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x) {
      const double r = std::hypot(y - 47.3, x - 119.6);
      const int v = r < 17.0 ? 500 : r < 19.5 ? 900 : 1500;
      d.at<uint16_t>(y, x) = static_cast<uint16_t>(v + rng.uniform(-3, 4));
    }
  // The steps as their text reads, with direct OpenCV calls.
  const cv::Mat copy = d.clone();
  double mn = 0, mx = 0;
  cv::minMaxLoc(copy, &mn, &mx);
  cv::Mat u8, edges, gx, gy, dir;
  copy.convertTo(u8, CV_8U, 255.0 / (mx - mn), -255.0 * mn / (mx - mn));
  cv::Canny(u8, edges, 30.0, 60.0, 3, false);
  cv::Sobel(copy, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_DEFAULT);
  cv::Sobel(copy, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_DEFAULT);
  cv::phase(gx, gy, dir, true);
  cv::Mat want = copy.clone();
  int changed[8] = {};
  for (int y = 20; y <= d.rows - 21; ++y)
    for (int x = 20; x <= d.cols - 21; ++x) {
      if (edges.at<uint8_t>(y, x) == 0 || copy.at<uint16_t>(y, x) > 999) continue;
      const float a = dir.at<float>(y, x);
      const int k = a < 337.5f ? static_cast<int>((a + 22.5f) / 45.0f) : 0;
      const cv::Point n = SectorNeighbourAsWritten(a);
      const uint16_t m = copy.at<uint16_t>(y + n.y, x + n.x);
      if (std::fabs(static_cast<float>(copy.at<uint16_t>(y, x)) - static_cast<float>(m)) < 1200.0f) {
        changed[k] += want.at<uint16_t>(y, x) != m;
        want.at<uint16_t>(y, x) = m;
      }
    }
  for (int k = 0; k < 8; ++k) EXPECT_GT(changed[k], 0) << "sector " << k;
  Rig<remove_flypts_rin31> rig(json::object());
  cv::Mat a(d.size(), CV_16UC1, cv::Scalar(77));
  ASSERT_EQ(rig.Run(d, a), 0);
  EXPECT_EQ(cv::countNonZero(d != want), 0);
  EXPECT_EQ(cv::norm(rig.op.edge_image, edges, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(rig.op.gradient_direction, dir, cv::NORM_INF), 0.0);
}

TEST(Rin31FlyingPoints, RegisteredWithTheNearNoiseStep) {
  for (const char* key : {"remove_flypts_rin31", "remove_near_noise_rin31", "remove_mask_rin31"})
    EXPECT_NE(OperatorFactory::instance().create(key), nullptr) << key;
}
