// Point-spread glare prediction: tile grouping and windows against brute
// force, and a bright patch whose glare is removed while true surfaces stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <tuple>

#include "dtof_test_util.h"
#include "handle_test_util.h"
#include "rin30_module.h"

namespace {

// Clusters of values joined by chains of gaps below 101, by closure over all
// pairs: (members) per cluster.
std::vector<std::vector<int>> Clusters(const std::vector<int>& d) {
  // Each element starts as its own label and takes over a smaller one from any element less than
  // 101 away, until a pass changes nothing. Labels only fall, so the loop ends with the lowest
  // index of the chain as its label. For {0, 200, 100} the ends are 200 apart, yet both join
  // through 100 and all three finish with label 0.
  std::vector<int> id(d.size());
  std::iota(id.begin(), id.end(), 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < d.size(); ++i)
      for (size_t j = 0; j < d.size(); ++j)
        if (std::abs(d[i] - d[j]) < 101 && id[j] < id[i]) id[i] = id[j], changed = true;
  }
  std::vector<std::vector<int>> out;
  // An element that kept its own index as label stands for its cluster, so clusters come out by
  // lowest index and not by distance. Callers that need distance order have to sort.
  for (size_t i = 0; i < d.size(); ++i) {
    if (id[i] != static_cast<int>(i)) continue;
    out.emplace_back();
    for (size_t j = 0; j < d.size(); ++j)
      if (id[j] == static_cast<int>(i)) out.back().push_back(static_cast<int>(j));
  }
  return out;
}

// The matrices are headers on shared pixel data. List() copies headers, so a routine that works in
// place on the list changes these planes too, and a snapshot needs clone().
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
  // Three further ways to be refused: an empty first plane, three planes instead of four, and a
  // fourth plane one column narrower than the rest.
  std::vector<cv::Mat> first_empty{cv::Mat(), p.d1, p.a2, p.d2};
  EXPECT_EQ(remove_glare_psf_rin30_impl(first_empty, 800.0f, 100, 200, 1), 1);
  std::vector<cv::Mat> three{p.a1, p.d1, p.a2};
  EXPECT_EQ(remove_glare_psf_rin30_impl(three, 800.0f, 100, 200, 1), 1);
  std::vector<cv::Mat> mixed{p.a1, p.d1, p.a2, cv::Mat::zeros(80, 99, CV_16UC1)};
  EXPECT_EQ(remove_glare_psf_rin30_impl(mixed, 800.0f, 100, 200, 1), 1);
  EXPECT_EQ(cv::norm(d2, p.d2, cv::NORM_INF), 0.0);
}

// The expected depths come from the clusters of the drawn distances: the mean of the largest one,
// then the mean of the largest among those at least 500 away from it.
TEST(Rin30GlarePsf, TileDepthsFollowTheLargestDistanceGroup) {
  std::mt19937 rng(11);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::pair<int, int>> pairs;
    const int n = 1 + rng() % 20;
    for (int i = 0; i < n; ++i) pairs.push_back({static_cast<int>(rng() % 100), 1 + static_cast<int>(rng() % 3000)});
    std::vector<int> d;
    // The distance is the second value of a pair here. The copy is made before the call, so the
    // cluster indices keep referring to the drawn order.
    for (auto& p : pairs) d.push_back(p.second);
    auto clusters = Clusters(d);
    // The mean is truncated to a whole number: 100 and 101 give 100.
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
    // Rounds with a tie for the largest cluster were skipped above, so a size other than top
    // excludes exactly the main cluster. A cluster whose mean is 499 away from the main one does
    // not qualify, one at 500 does.
    size_t second_count = 0;
    std::vector<int> second_means;
    for (auto& c : clusters)
      if (c.size() != top && std::abs(mean(c) - main_want) >= 500) second_count = std::max(second_count, c.size());
    // Several qualifying clusters can share the second largest size. Their order is not fixed, so
    // the mean of any of them is accepted below.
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
  // Guards against a test that passes because ties made it skip nearly all of its 400 rounds.
  EXPECT_GT(checked, 100);
  std::vector<std::pair<int, int>> none;
  // Non-zero start values show that the call on an empty list resets both outputs as well as
  // returning false.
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
    // Keeps levels and distances in the drawn order, which is what the indices from Clusters refer
    // to, whatever order the call leaves pairs in.
    const auto levels = pairs;
    std::vector<glare_window> got;
    dtof_glare::BuildWindows(pairs, 500, &got);
    std::vector<std::tuple<int, int, int>> want;
    for (auto& c : Clusters(d)) {
      int lo = 1 << 30, hi = -1, level = 0;
      for (int i : c) lo = std::min(lo, d[i]), hi = std::max(hi, d[i]), level = std::max(level, levels[i].first);
      // Distances 900 and 1000 with levels 20 and 70 form one chain and give the window 400 to
      // 1500 at level 70. Near distance 0 the lower bound goes negative, so it must stay signed.
      want.emplace_back(lo - 500, hi + 500, level);
    }
    // Separate clusters lie at least 101 apart, so their lower bounds differ and the sorted order
    // is unique. The windows under test must arrive in that ascending order.
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::make_tuple(got[i].lower, got[i].upper, static_cast<int>(got[i].level)), want[i]);
  }
}

TEST(Rin30GlarePsf, RemovalNeedsAnOpenWindowWithAHigherLevel) {
  // The two windows overlap between 1500 and 2000 with different levels, so a return there has to
  // be tried against both.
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
  // The call writes through its pointers, so it gets copies. The cap of 65536 lies above every
  // 16-bit amplitude and therefore has no effect in these cases.
  for (const auto& c : cases) {
    uint16_t a = c.amp, d = c.dist;
    EXPECT_EQ(dtof_glare::RemoveInWindows(w, &a, &d, 65536), c.removed) << c.amp << "@" << c.dist;
    EXPECT_EQ(a == 0 && d == 0, c.removed);
  }
  uint16_t a = 10, d = 1200;
  // Amplitude 10 at distance 1200 would fall to the first window, but an amplitude equal to the
  // cap is kept.
  EXPECT_FALSE(dtof_glare::RemoveInWindows(w, &a, &d, 10));  // the amplitude cap
  // Levels are cut to the 16-bit range and truncated, not rounded.
  EXPECT_EQ(dtof_glare::GlareLevel(70000.0f), 65535);
  EXPECT_EQ(dtof_glare::GlareLevel(12.9f), 12);
  EXPECT_EQ(dtof_glare::GlareLevel(-1.0f), 0);
}

TEST(Rin30GlarePsf, GlareNearABrightPatchGoesAndTrueSurfacesStay) {
  for (const cv::Size size : {cv::Size(100, 80), cv::Size(105, 83)}) {  // whole and partial blocks
    Planes p = Scene(size.height, size.width);
    // Deep copies, because the removal works in place on the pixels that p refers to.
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
        // The weak returns in the top left 8 x 8 corner are the ones expected to survive; those
        // elsewhere must go.
        const bool far = y < 8 && x < 8;
        if (far && p.a2.at<uint16_t>(y, x) == 0) ++far_removed;
        // A near return counts as left over even if just one of its amplitude and distance was
        // cleared.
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
    // By the formula in PsfRef, a block of 500s at scale 800 has the energy 100 x 0.390625 / 40 x
    // 0.3, about 0.29, far below the floor of 20.
    if (variant == 0) p.a1.setTo(500);
    if (variant == 1) p.d1.setTo(cv::Scalar(5000), p.a1 == 60000);
    const cv::Mat a2 = p.a2.clone();
    auto list = p.List();
    ASSERT_EQ(remove_glare_psf_rin30_impl(list, 800.0f, 100, 200, 1), 0);
    EXPECT_EQ(cv::norm(a2, p.a2, cv::NORM_INF), 0.0) << variant;
  }
}

namespace {

// The method transcribed step by step (selector 1), for scenes whose glare
// stays below the 16-bit level and whose tiles have no groups of equal count.
struct PsfRef {
  // A 10 x 10 block as a source of glare: the distance of its brightest return, its energy, and
  // its centre weighted by amplitude.
  struct Block {
    int depth;
    float energy, cx, cy;
  };
  // An 8 x 8 tile as a receiver of glare. A depth or level of 0 means there is none, and such
  // pairs are left out when windows are built.
  struct Tile {
    int main_depth = 0, main_glare = 0, second_depth = 0, second_glare = 0;
  };

  // The distance is approximated from the larger and smaller offset without a square root. The
  // ring terms depend on dx alone: at dx 90, dy 0 the falloff gives about 0.012 and the rings lift
  // the weight to about 0.32. At offset 0 it exceeds 5, which is why the caller caps it at 0.5.
  static float Weight(int dx, int dy) {
    const float r = static_cast<float>(0.9604 * std::max(dx, dy) + 0.3978 * std::min(dx, dy));
    const float w = 1.0f / (r + 1.0f) + 4.0f / (r * r + 1.0f);
    return static_cast<float>(w + 0.1 / (std::abs(dx - 70) + 1) + 0.1 / (std::abs(dx - 120) + 1) +
                              0.3 / (std::abs(dx - 90) + 1));
  }

  // Computes block energies, then tile depths and their glare levels, then clears returns inside
  // the windows. The block loops do not clip at the border, so rows and cols must be multiples of
  // 10.
  static void Run(Planes& p, float hs, int dep_thr1, int dep_thr2) {
    const int rows = p.a1.rows, cols = p.a1.cols;
    // The lower bound is negative whatever the sign of dep_thr1. With 100 and 300 a block acts on
    // depths from less than 100 in front of it to less than 300 behind it.
    const int dep_low = dep_thr1 > 0 ? -dep_thr1 : dep_thr1;
    auto at = [](cv::Mat& m, int y, int x) -> uint16_t& { return m.at<uint16_t>(y, x); };
    std::vector<Block> blocks;
    float best = 0.0f;
    int br = 0, bc = 0;
    for (int y0 = 0; y0 < rows; y0 += 10)
      for (int x0 = 0; x0 < cols; x0 += 10) {
        float psf = 0.0f, as = 0.0f, xs = 0.0f, ys = 0.0f;
        best = 0.0f, br = 0, bc = 0;
        for (int y = y0; y < y0 + 10; ++y)
          for (int x = x0; x < x0 + 10; ++x) {
            // The stronger of the two returns represents the pixel.
            const float a = std::max(at(p.a1, y, x), at(p.a2, y, x));
            psf += (a / hs) * (a / hs);
            as += a;
            xs += static_cast<float>(static_cast<int>(a) * x);
            ys += static_cast<float>(static_cast<int>(a) * y);
            // The strict comparison keeps the first of equally bright pixels in row order, which
            // decides the depth of the block.
            if (a > best) best = a, br = y, bc = x;
          }
        // When both returns of the brightest pixel are equally strong, the first one supplies the
        // depth.
        const int depth = at(p.a1, br, bc) == best ? at(p.d1, br, bc) : at(p.d2, br, bc);
        // A block of 32000s at scale 800 gives 100 x 1600 / 40 x 0.3 = 1200. The division by the
        // amplitude sum needs at least one non-zero amplitude in the block.
        blocks.push_back({depth, static_cast<float>(psf / 40 * 1.2 * 0.25), xs / as, ys / as});
      }
    const int tiles_x = static_cast<int>(std::ceil(cols * 0.125f)),
              tiles_y = static_cast<int>(std::ceil(rows * 0.125f));
    auto glare = [&](int t, int x0, int y0) {
      // Sources come from the block rows B - 1 to B + 1, clipped to the frame, and from the full
      // width. For y0 = 32 in a frame of 40 rows B is 3, so rows 2 and 3 take part.
      const int B = (y0 + 1) / 10;
      float sum = 0.0f;
      for (int bi = std::max(B - 1, 0); bi <= std::min(B + 2, rows / 10) - 1; ++bi)
        for (int bj = 0; bj < cols / 10; ++bj) {
          const Block& b = blocks[static_cast<size_t>(bi * (cols / 10) + bj)];
          if (!(dep_low < t - b.depth && t - b.depth < dep_thr2 && b.energy > 20.0f)) continue;
          const int dx = static_cast<int>(std::fabs(b.cx - (x0 + 4))),
                    dy = static_cast<int>(std::fabs(b.cy - (y0 + 4)));
          // The order of summation and the single rounding of fma matter: the sum is truncated to
          // an integer level, so a tiny difference can move it by one.
          sum = std::fma(b.energy, std::min(Weight(dx, dy), 0.5f), sum);
        }
      EXPECT_LT(sum, 65535.0f);
      return static_cast<int>(sum);
    };
    std::vector<Tile> tiles(static_cast<size_t>(tiles_x * tiles_y));
    for (int ty = 0; ty < tiles_y; ++ty)
      for (int tx = 0; tx < tiles_x; ++tx) {
        const int y0 = 8 * ty, x0 = 8 * tx;
        std::vector<int> d;
        for (int y = y0; y < std::min(y0 + 8, rows); ++y)
          for (int x = x0; x < std::min(x0 + 8, cols); ++x)
            for (int k = 0; k < 2; ++k)
              if (at(k ? p.d2 : p.d1, y, x)) d.push_back(at(k ? p.d2 : p.d1, y, x));
        if (d.empty()) continue;
        std::sort(d.begin(), d.end());
        std::vector<std::pair<long, int>> groups;  // (sum, count)
        for (size_t i = 0; i < d.size(); ++i) {
          // In sorted order a chain breaks exactly where neighbours are 101 or more apart, which
          // gives the same groups as Clusters without comparing all pairs.
          if (i == 0 || d[i] - d[i - 1] >= 101) groups.push_back({0, 0});
          groups.back().first += d[i], groups.back().second += 1;
        }
        std::sort(groups.begin(), groups.end(), [](auto& a, auto& b) { return a.second > b.second; });
        // The sort does not fix the order of equal counts, so a tie for first place would leave
        // the main depth undefined and the comparison meaningless.
        if (groups.size() > 1) EXPECT_NE(groups[0].second, groups[1].second) << "tie in tile " << tx << "," << ty;
        Tile& t = tiles[static_cast<size_t>(ty * tiles_x + tx)];
        t.main_depth = static_cast<int>(groups[0].first / groups[0].second);
        // Groups come by falling count, so the first one at least 500 from the main depth is the
        // largest that qualifies.
        for (size_t g = 1; g < groups.size(); ++g)
          if (std::abs(static_cast<int>(groups[g].first / groups[g].second) - t.main_depth) >= 500) {
            t.second_depth = static_cast<int>(groups[g].first / groups[g].second);
            break;
          }
        t.main_glare = glare(t.main_depth, x0, y0);
        if (t.second_depth) t.second_glare = glare(t.second_depth, x0, y0);
      }
    // Decisions read p and clearing goes to this copy, so no tile sees the result of another.
    Planes out{p.a1.clone(), p.d1.clone(), p.a2.clone(), p.d2.clone()};
    const int n = tiles_x * tiles_y;
    for (int i = 0; i < n; ++i) {
      std::vector<std::pair<int, int>> pairs;  // (distance, level)
      // The tile itself and its left, right, upper and lower neighbours, by linear index. Only the
      // ends of the whole array are clipped: with 20 tiles per row, tile 19 also takes tile 20,
      // the start of the next row.
      for (int o : {-1, 0, 1, -tiles_x, tiles_x}) {
        if (i + o < 0 || i + o >= n) continue;
        const Tile& t = tiles[static_cast<size_t>(i + o)];
        if (t.main_glare && t.main_depth) pairs.push_back({t.main_depth, t.main_glare});
        if (t.second_glare && t.second_depth) pairs.push_back({t.second_depth, t.second_glare});
      }
      if (pairs.empty()) continue;
      std::sort(pairs.begin(), pairs.end());
      std::vector<std::tuple<int, int, int>> win;
      for (size_t k = 0; k < pairs.size(); ++k) {
        const int d = pairs[k].first, level = pairs[k].second;
        // A chained depth moves the upper bound and keeps the lower one: 2000 and 2050 give 1500
        // to 2550 with the larger level.
        if (k > 0 && d < pairs[k - 1].first + 101)
          win.back() = {std::get<0>(win.back()), d + 500, std::max(std::get<2>(win.back()), level)};
        else
          win.push_back({d - 500, d + 500, level});
      }
      const int y0 = 8 * (i / tiles_x), x0 = 8 * (i % tiles_x);
      for (int y = y0; y < std::min(y0 + 8, rows); ++y)
        for (int x = x0; x < std::min(x0 + 8, cols); ++x)
          for (int k = 0; k < 2; ++k) {
            cv::Mat& a = k ? out.a2 : out.a1;
            cv::Mat& dd = k ? out.d2 : out.d1;
            const int dist = at(k ? p.d2 : p.d1, y, x), amp = at(k ? p.a2 : p.a1, y, x);
            for (const auto& w : win)
              if (std::get<0>(w) < dist && dist < std::get<1>(w) && amp < std::get<2>(w)) {
                at(a, y, x) = at(dd, y, x) = 0;
                break;
              }
          }
    }
    p = out;
  }
};

}  // namespace

TEST(Rin30GlarePsf, AgreesWithATranscriptionOnScenesBelowSaturation) {
  // A wall at 1000 (peak 1), bright reflectors at the left edge at 2000, and
  // weak second returns near 2000 across the frame: the far ones lie at the
  // ring distances of the weight (70, 90, 120 columns), where only the ring
  // terms lift the level above them; tiles without second returns of their
  // own see their neighbours' windows.
  cv::RNG rng(77);
  int removed = 0, kept = 0;
  for (int round = 0; round < 6; ++round) {
    const int rows = 40, cols = 160;
    Planes p{cv::Mat(rows, cols, CV_16UC1, cv::Scalar(300)), cv::Mat(rows, cols, CV_16UC1, cv::Scalar(1000)),
             cv::Mat::zeros(rows, cols, CV_16UC1), cv::Mat::zeros(rows, cols, CV_16UC1)};
    // The wall spreads over less than 101, so its distances form one group in a tile.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) p.d1.at<uint16_t>(y, x) = static_cast<uint16_t>(1000 + rng.uniform(0, 60));
    // Reflector rows and widths that leave no tile with two groups of equal size.
    const int top = round % 3 == 0 ? 0 : 30;
    for (int y = top; y < top + 10; ++y)
      for (int x = 0; x < 10 + 20 * (round % 2); ++x) {
        p.a1.at<uint16_t>(y, x) = static_cast<uint16_t>(rng.uniform(20000, 40000));
        p.d1.at<uint16_t>(y, x) = static_cast<uint16_t>(2000 + rng.uniform(0, 40));
      }
    for (int ty = 0; ty < rows / 8; ++ty)
      for (int tx = 0; tx < cols / 8; ++tx) {
        if (rng.uniform(0, 3) == 0) continue;  // no second surface here
        // At most 20 weak returns within a span of 50, at least 840 behind the wall: a group of
        // their own that qualifies as second depth beside the wall.
        const int base = 1900 + rng.uniform(0, 300), count = rng.uniform(1, 21);
        for (int k = 0; k < count; ++k) {
          const int y = 8 * ty + rng.uniform(0, 8), x = 8 * tx + rng.uniform(0, 8);
          // Reflector pixels get no second return.
          if (p.a1.at<uint16_t>(y, x) > 10000) continue;
          p.a2.at<uint16_t>(y, x) = static_cast<uint16_t>(rng.uniform(1, 1200));
          p.d2.at<uint16_t>(y, x) = static_cast<uint16_t>(base + rng.uniform(0, 50));
        }
      }
    // The reference gets deep copies, since the routine under test changes p in place.
    Planes want{p.a1.clone(), p.d1.clone(), p.a2.clone(), p.d2.clone()};
    const int second_returns = cv::countNonZero(p.d2);
    PsfRef::Run(want, 800.0f, 100, 300);
    auto list = p.List();
    ASSERT_EQ(remove_glare_psf_rin30_impl(list, 800.0f, 100, 300, 1), 0);
    EXPECT_EQ(cv::norm(p.a1, want.a1, cv::NORM_INF), 0.0) << round;
    EXPECT_EQ(cv::norm(p.d1, want.d1, cv::NORM_INF), 0.0) << round;
    EXPECT_EQ(cv::norm(p.a2, want.a2, cv::NORM_INF), 0.0) << round;
    EXPECT_EQ(cv::norm(p.d2, want.d2, cv::NORM_INF), 0.0) << round;
    removed += second_returns - cv::countNonZero(want.d2);
    kept += cv::countNonZero(want.d2);
  }
  // Both outcomes must occur, or agreement would also hold for a method that clears everything or
  // nothing.
  EXPECT_GT(removed, 0);
  EXPECT_GT(kept, 0);
}
