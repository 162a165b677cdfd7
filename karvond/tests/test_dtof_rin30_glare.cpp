// Point-spread glare prediction: tile grouping and windows against brute
// force, and a bright patch whose glare is removed while true surfaces stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "dtof_test_util.h"
#include "handle_test_util.h"
#include "rin30_module.h"

namespace {

// Clusters of values joined by chains of gaps below 101, by closure over all
// pairs: (members) per cluster.
std::vector<std::vector<int>> Clusters(const std::vector<int>& d) {
  std::vector<int> id(d.size());
  std::iota(id.begin(), id.end(), 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < d.size(); ++i)
      for (size_t j = 0; j < d.size(); ++j)
        if (std::abs(d[i] - d[j]) < 101 && id[j] < id[i]) id[i] = id[j], changed = true;
  }
  std::vector<std::vector<int>> out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (id[i] != static_cast<int>(i)) continue;
    out.emplace_back();
    for (size_t j = 0; j < d.size(); ++j)
      if (id[j] == static_cast<int>(i)) out.back().push_back(static_cast<int>(j));
  }
  return out;
}

struct Planes {
  cv::Mat a1, d1, a2, d2;
  std::vector<cv::Mat> List() { return {a1, d1, a2, d2}; }
};

Planes Scene(int rows, int cols) {
  const auto v = dtest::GlareScene(rows, cols);
  return {v[0], v[1], v[2], v[3]};
}

}  // namespace

TEST(Rin30GlarePsf, EmptyInputIsRefusedAndLeavesThePlanes) {
  htest::CaptureLog();
  std::vector<cv::Mat> none;
  EXPECT_EQ(remove_glare_psf_rin30_impl(none, 800.0f, 100, 200, 1), 1);
  EXPECT_EQ(htest::Count("empty image", 2), 1);
  Planes p = Scene(80, 100);
  const cv::Mat d2 = p.d2.clone();
  std::vector<cv::Mat> first_empty{cv::Mat(), p.d1, p.a2, p.d2};
  EXPECT_EQ(remove_glare_psf_rin30_impl(first_empty, 800.0f, 100, 200, 1), 1);
  std::vector<cv::Mat> three{p.a1, p.d1, p.a2};
  EXPECT_EQ(remove_glare_psf_rin30_impl(three, 800.0f, 100, 200, 1), 1);
  std::vector<cv::Mat> mixed{p.a1, p.d1, p.a2, cv::Mat::zeros(80, 99, CV_16UC1)};
  EXPECT_EQ(remove_glare_psf_rin30_impl(mixed, 800.0f, 100, 200, 1), 1);
  EXPECT_EQ(cv::norm(d2, p.d2, cv::NORM_INF), 0.0);
}

TEST(Rin30GlarePsf, TileDepthsFollowTheLargestDistanceGroup) {
  std::mt19937 rng(11);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::pair<int, int>> pairs;
    const int n = 1 + rng() % 20;
    for (int i = 0; i < n; ++i) pairs.push_back({static_cast<int>(rng() % 100), 1 + static_cast<int>(rng() % 3000)});
    std::vector<int> d;
    for (auto& p : pairs) d.push_back(p.second);
    auto clusters = Clusters(d);
    auto mean = [&](const std::vector<int>& c) {
      long s = 0;
      for (int i : c) s += d[i];
      return static_cast<int>(s / static_cast<long>(c.size()));
    };
    size_t top = 0;
    for (auto& c : clusters) top = std::max(top, c.size());
    if (std::count_if(clusters.begin(), clusters.end(), [&](auto& c) { return c.size() == top; }) > 1)
      continue;  // ties have no defined order
    int main_want = 0;
    for (auto& c : clusters)
      if (c.size() == top) main_want = mean(c);
    size_t second_count = 0;
    std::vector<int> second_means;
    for (auto& c : clusters)
      if (c.size() != top && std::abs(mean(c) - main_want) >= 500) second_count = std::max(second_count, c.size());
    for (auto& c : clusters)
      if (c.size() != top && c.size() == second_count && std::abs(mean(c) - main_want) >= 500)
        second_means.push_back(mean(c));
    int main_d = -1, second_d = -1;
    ASSERT_TRUE(dtof_glare::TileDepths(pairs, 500, &main_d, &second_d));
    EXPECT_EQ(main_d, main_want);
    if (second_means.empty())
      EXPECT_EQ(second_d, 0);
    else
      EXPECT_NE(std::find(second_means.begin(), second_means.end(), second_d), second_means.end()) << second_d;
    ++checked;
  }
  EXPECT_GT(checked, 100);
  std::vector<std::pair<int, int>> none;
  int m = 7, s = 7;
  EXPECT_FALSE(dtof_glare::TileDepths(none, 500, &m, &s));
  EXPECT_EQ(m + s, 0);
}

TEST(Rin30GlarePsf, WindowsSpanChainsOfCloseDistancesWithTheirLargestLevel) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<int, int>> pairs;
    const int n = 1 + rng() % 10;
    std::vector<int> d;
    for (int i = 0; i < n; ++i) {
      pairs.push_back({1 + static_cast<int>(rng() % 5000), static_cast<int>(rng() % 2500)});
      d.push_back(pairs.back().second);
    }
    const auto levels = pairs;
    std::vector<glare_window> got;
    dtof_glare::BuildWindows(pairs, 500, &got);
    std::vector<std::tuple<int, int, int>> want;
    for (auto& c : Clusters(d)) {
      int lo = 1 << 30, hi = -1, level = 0;
      for (int i : c) lo = std::min(lo, d[i]), hi = std::max(hi, d[i]), level = std::max(level, levels[i].first);
      want.emplace_back(lo - 500, hi + 500, level);
    }
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::make_tuple(got[i].lower, got[i].upper, static_cast<int>(got[i].level)), want[i]);
  }
}

TEST(Rin30GlarePsf, RemovalNeedsAnOpenWindowWithAHigherLevel) {
  const std::vector<glare_window> w{{1000, 2000, 50}, {1500, 2500, 300}};
  const struct {
    uint16_t amp, dist;
    bool removed;
  } cases[] = {
      {49, 1200, true},  {50, 1200, false},  // amplitude equal to the level stays
      {200, 1800, true},                     // the first window fails, the second holds it
      {10, 1000, false}, {10, 2500, false},  // bounds are outside
      {10, 2499, true},  {299, 2400, true}, {300, 2400, false},
  };
  for (const auto& c : cases) {
    uint16_t a = c.amp, d = c.dist;
    EXPECT_EQ(dtof_glare::RemoveInWindows(w, &a, &d, 65536), c.removed) << c.amp << "@" << c.dist;
    EXPECT_EQ(a == 0 && d == 0, c.removed);
  }
  uint16_t a = 10, d = 1200;
  EXPECT_FALSE(dtof_glare::RemoveInWindows(w, &a, &d, 10));  // the amplitude cap
  EXPECT_EQ(dtof_glare::GlareLevel(70000.0f), 65535);
  EXPECT_EQ(dtof_glare::GlareLevel(12.9f), 12);
  EXPECT_EQ(dtof_glare::GlareLevel(-1.0f), 0);
}

TEST(Rin30GlarePsf, GlareNearABrightPatchGoesAndTrueSurfacesStay) {
  for (const cv::Size size : {cv::Size(100, 80), cv::Size(105, 83)}) {  // whole and partial blocks
    Planes p = Scene(size.height, size.width);
    const Planes before{p.a1.clone(), p.d1.clone(), p.a2.clone(), p.d2.clone()};
    auto list = p.List();
    ASSERT_EQ(remove_glare_psf_rin30_impl(list, 800.0f, 100, 200, 1), 0);
    int near_left = 0, far_removed = 0, true_removed = 0;
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        if (p.d1.at<uint16_t>(y, x) != before.d1.at<uint16_t>(y, x) ||
            p.a1.at<uint16_t>(y, x) != before.a1.at<uint16_t>(y, x))
          ++true_removed;  // the wall and the patch
        if (before.a2.at<uint16_t>(y, x) == 0) continue;
        const bool far = y < 8 && x < 8;
        if (far && p.a2.at<uint16_t>(y, x) == 0) ++far_removed;
        if (!far && (p.a2.at<uint16_t>(y, x) != 0 || p.d2.at<uint16_t>(y, x) != 0)) ++near_left;
      }
    EXPECT_EQ(near_left, 0) << size;
    EXPECT_EQ(far_removed, 0) << size;
    EXPECT_EQ(true_removed, 0) << size;
  }
}

TEST(Rin30GlarePsf, BlocksBelowTheEnergyFloorCastNoGlare) {
  // Without the bright patch (amplitude 500 everywhere) nothing reaches the
  // energy floor, so the weak returns stay; with a far-behind patch
  // (beyond dep_thr1) they stay as well.
  for (int variant = 0; variant < 2; ++variant) {
    Planes p = Scene(80, 100);
    if (variant == 0) p.a1.setTo(500);
    if (variant == 1) p.d1.setTo(cv::Scalar(5000), p.a1 == 60000);
    const cv::Mat a2 = p.a2.clone();
    auto list = p.List();
    ASSERT_EQ(remove_glare_psf_rin30_impl(list, 800.0f, 100, 200, 1), 0);
    EXPECT_EQ(cv::norm(a2, p.a2, cv::NORM_INF), 0.0) << variant;
  }
}
