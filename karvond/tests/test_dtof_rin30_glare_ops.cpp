// Rin30 glare operators: the Rin30Elite strip histograms and removal window,
// the Rin30Apex point-spread method through its operator and its
// reflectivity method (limits, clusters per band, removal rules), and the
// two-window non-zero mean against brute force.
#include <gtest/gtest.h>

#include "dtof_test_util.h"
#include "handle_test_util.h"
#include "rin30_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

using dtest::PlaneElement;
using dtest::Rin30Info;

template <class Op>
std::shared_ptr<dtof_operator_param_base> Prepare(Op& op, int rows, int cols, const json& params) {
  EXPECT_EQ(op.init(params, ".", Rin30Info(rows, cols), nullptr), 0);
  return op.init_param(params);
}

}  // namespace

TEST(Rin30GlareElite, KeyPairsTheSecondWins) {
  remove_glare_rin30elite op;
  auto prm = Prepare(op, 24, 180, json{{"R400", 5}, {"R418", 9}, {"R450", 100}, {"R438", 7}, {"R454", 70}});
  auto p = std::dynamic_pointer_cast<remove_glare_rin30elite::custom_param>(prm);
  EXPECT_EQ(p->amp_floor, 9);
  EXPECT_EQ(p->diff_low, -100);  // R450 is stored negated
  EXPECT_EQ(p->diff_high, 70);
  op.update_param(json{{"R434", 100}}, prm);
  EXPECT_EQ(p->diff_low, 100);
  EXPECT_EQ(p->dis_array_bin, 16);
  EXPECT_EQ(p->dis_array_shfit, 4);
}

TEST(Rin30GlareElite, StripDistancesAndTheRemovalWindow) {
  // 24 rows x 180: twelve strips of two rows. Every pixel: a wall return
  // spread over 280 mm (peak 1, amplitude 500). Strip 5 is full of weak
  // returns at 2000 (peak 2); strips 4 and 8 hold a few.
  const int rows = 24, cols = 180, n = rows * cols / 12;
  const json params{{"R418", 10},  {"R40C", 50},  {"R41C", 10},  {"R420", 100},
                    {"R450", 100}, {"R454", 100}, {"R468", 100}, {"R474", 500}};
  remove_glare_rin30elite op;
  auto prm = Prepare(op, rows, cols, params);
  std::vector<PackDataHistogram> packs{PlaneElement(rows, cols)};
  auto& P = packs[0].planes;
  for (int i = 0; i < rows * cols; ++i) {
    P[0].at<uint16_t>(i) = 500;
    P[2].at<uint16_t>(i) = static_cast<uint16_t>(1000 + 40 * (i % 8));
    const int strip = i / n, k = i % n;
    if (strip == 5 || ((strip == 4 || strip == 8) && k < 20)) {
      P[3].at<uint16_t>(i) = 50;
      P[5].at<uint16_t>(i) = 2000;
    }
  }
  const cv::Mat wall_a = P[0].clone(), wall_d = P[2].clone();
  ASSERT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), 0);
  EXPECT_EQ(cv::norm(P[0], wall_a, cv::NORM_INF) + cv::norm(P[2], wall_d, cv::NORM_INF), 0.0);  // strong: kept
  for (int strip = 0; strip < 12; ++strip) {
    int left = 0, had = 0;
    for (int i = strip * n; i < (strip + 1) * n; ++i) {
      had += strip == 5 || ((strip == 4 || strip == 8) && i % n < 20);
      left += P[5].at<uint16_t>(i) != 0;
    }
    // Strip 5's distance 16 x 125 + 16 = 2016 reaches strips 4..6.
    EXPECT_EQ(left, strip == 8 ? had : 0) << "strip " << strip;
  }
  // Defaults: a distance is found but the empty window removes nothing.
  remove_glare_rin30elite plain;
  auto def = Prepare(plain, rows, cols, json::object());
  std::vector<PackDataHistogram> again{PlaneElement(rows, cols)};
  again[0].planes[3].setTo(50);
  again[0].planes[5].setTo(2000);
  ASSERT_EQ(plain.work(again, dtest::Params(0), def, nullptr), 0);
  EXPECT_EQ(cv::countNonZero(again[0].planes[5]), rows * cols);
}

TEST(Rin30GlareElite, Refusals) {
  remove_glare_rin30elite op;
  for (const int bin : {0, 65}) {
    auto prm = Prepare(op, 24, 180, json{{"dis_array_bin", bin}});
    std::vector<PackDataHistogram> packs{PlaneElement(24, 180)};
    EXPECT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), -4) << bin;
  }
  auto prm = Prepare(op, 24, 180, json::object());
  std::vector<PackDataHistogram> five{PlaneElement(24, 180, 5)};
  EXPECT_EQ(op.work(five, dtest::Params(0), prm, nullptr), -4);
  std::vector<PackDataHistogram> small{PlaneElement(20, 180)};
  EXPECT_EQ(op.work(small, dtest::Params(0), prm, nullptr), -4);
}

TEST(Rin30GlareApex, PointSpreadMethodThroughTheOperator) {
  const int rows = 80, cols = 100;
  remove_glare_rin30apex op;
  auto prm = Prepare(op, rows, cols,
                     json{{"is_enable", 1},
                          {"highlight_scale", 800},
                          {"dep_thr1", 100},
                          {"dep_thr2", 200},
                          {"is_ultra", 1},
                          {"highlight_r", 9}});
  std::vector<PackDataHistogram> packs{PlaneElement(rows, cols)};
  const auto scene = dtest::GlareScene(rows, cols);
  const int idx[4] = {0, 2, 3, 5};
  for (int k = 0; k < 4; ++k) scene[k].copyTo(packs[0].planes[idx[k]]);
  ASSERT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), 0);
  const auto& P = packs[0].planes;
  EXPECT_EQ(cv::norm(P[2], scene[1], cv::NORM_INF), 0.0);  // the wall and the patch stay
  int near_left = 0, far_left = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      if (scene[2].at<uint16_t>(y, x) == 0) continue;
      (y < 8 && x < 8 ? far_left : near_left) += P[3].at<uint16_t>(y, x) != 0;
    }
  EXPECT_EQ(near_left, 0);
  EXPECT_EQ(far_left, 64);

  htest::CaptureLog();
  std::vector<PackDataHistogram> seven{PlaneElement(rows, cols, 7)};
  EXPECT_EQ(op.work(seven, dtest::Params(0), prm, nullptr), -1);
  EXPECT_EQ(htest::Count("empty image", 2), 1);
  remove_glare_rin30apex off;
  auto off_prm = Prepare(off, rows, cols, json::object());  // is_enable 0
  EXPECT_EQ(off.work(seven, dtest::Params(0), off_prm, nullptr), 0);
}

TEST(Rin30GlareApex, ReflectivityLimits) {
  remove_glare_rin30apex::custom_param p;
  p.scale = 4.9f;
  auto l = remove_glare_rin30apex::ReflectivityLimits(p);
  EXPECT_EQ(l.reflective, 5000 * 4);
  EXPECT_EQ(l.amplitude, 1000 * 4);
  EXPECT_EQ(l.cluster_count, 20);
  EXPECT_EQ(l.ultra_low, 50 * 4);
  EXPECT_EQ(l.near_glare, 1500 * 4);
  p.remove_glare_scale = -1;
  p.highref_thr = 7, p.highref_amp_thr = 8, p.highref_cluster_count = 9, p.ultralowref_remove_thr = 10;
  p.highref_remove_thr = 11;
  p.scale = 2.0f;
  l = remove_glare_rin30apex::ReflectivityLimits(p);
  EXPECT_EQ(l.reflective, 14);
  EXPECT_EQ(l.amplitude, 16);
  EXPECT_EQ(l.cluster_count, 9);
  EXPECT_EQ(l.ultra_low, 20);
  EXPECT_EQ(l.near_glare, 22);
}

TEST(Rin30GlareApex, ReflectiveClustersRemoveNearbyWeakReturns) {
  // 240 rows x 32: a wall at 1000 (amplitude 4000, reflectivity 4000); a
  // 6 x 6 reflector at 2000 (amplitude 8000, reflectivity 32000) in band 3;
  // second returns: weak glare at 2050 in bands 3 and 8, very weak near
  // returns (reflectivity 25) in band 8, and one pixel of equal reflectivities.
  const int rows = 240, cols = 32;
  remove_glare_rin30apex op;
  auto prm = Prepare(op, rows, cols, json{{"is_enable", 1}, {"is_psf", 0}});
  std::vector<PackDataHistogram> packs{PlaneElement(rows, cols)};
  auto& P = packs[0].planes;
  P[0].setTo(4000);
  P[2].setTo(1000);
  for (int y = 64; y < 70; ++y)
    for (int x = 10; x < 16; ++x) P[0].at<uint16_t>(y, x) = 8000, P[2].at<uint16_t>(y, x) = 2000;
  for (const int y : {62, 170}) {
    P[3].at<uint16_t>(y, 25) = 1000;
    P[5].at<uint16_t>(y, 25) = 2050;
  }
  P[3].at<uint16_t>(171, 3) = 100;
  P[5].at<uint16_t>(171, 3) = 500;
  P[3].at<uint16_t>(75, 28) = 1000;  // reflectivity 4000, like its wall return
  P[5].at<uint16_t>(75, 28) = 2000;
  ASSERT_EQ(op.work(packs, dtest::Params(3), prm, nullptr), 0);  // element 0 whatever nhist says
  EXPECT_EQ(P[2].at<uint16_t>(66, 12), 2000);                    // the reflector stays
  EXPECT_EQ(P[2].at<uint16_t>(30, 5), 1000);                     // so does the wall
  EXPECT_EQ(P[5].at<uint16_t>(62, 25), 0);                       // the weaker return of a band with a cluster goes
  EXPECT_EQ(P[3].at<uint16_t>(62, 25), 0);
  EXPECT_EQ(P[5].at<uint16_t>(170, 25), 2050);  // far from any cluster it stays
  EXPECT_EQ(P[5].at<uint16_t>(171, 3), 0);      // ultra-low reflectivity goes everywhere
  EXPECT_EQ(P[2].at<uint16_t>(75, 28), 0);      // equal reflectivities: peak 1 goes
  EXPECT_EQ(P[0].at<uint16_t>(75, 28), 0);

  std::vector<PackDataHistogram> short_frame{PlaneElement(200, cols)};
  remove_glare_rin30apex small;
  auto small_prm = Prepare(small, 200, cols, json{{"is_enable", 1}, {"is_psf", 0}});
  EXPECT_EQ(small.work(short_frame, dtest::Params(0), small_prm, nullptr), -4);  // 240 rows needed
}

TEST(Rin30GlareApex, TwoWindowMeanAgainstBruteForce) {
  const int w = 37, h = 23;
  std::vector<uint16_t> img(static_cast<size_t>(w) * h);
  cv::RNG rng(8);
  for (auto& v : img) v = static_cast<uint16_t>(rng.uniform(0, 3) == 0 ? 0 : rng.uniform(1, 60000));
  std::vector<uint16_t> wide, near;
  meanFilter(img, w, h, 10, wide, near);
  auto mean = [&](int y, int x, int r) {
    uint64_t s = 0, n = 0;
    for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
      for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
        if (img[yy * w + xx]) s += img[yy * w + xx], ++n;
    return n ? static_cast<uint16_t>(s / n) : uint16_t(0);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ASSERT_EQ(wide[y * w + x], mean(y, x, 5)) << x << "," << y;
      ASSERT_EQ(near[y * w + x], mean(y, x, 1)) << x << "," << y;
    }
  meanFilter(std::vector<uint16_t>(), w, 0, 10, wide, near);
  EXPECT_TRUE(wide.empty() && near.empty());
  for (const char* key : {"remove_glare_rin30elite", "remove_glare_rin30apex"})
    EXPECT_NE(OperatorFactory::instance().create(key), nullptr) << key;
}

TEST(Rin30GlareElite, ConfirmationCountsTheReferenceBin) {
  // Strip 5: ten strong returns at 20 (bin 1) make the first histogram's
  // peak; a hundred weak ones at 5 (bin 0, below amp_floor) fill only the
  // confirming histogram, whose reference value (4 x 100 + 2 x 10) >> 2 =
  // 105 alone reaches confirm_count_min 100. The distance 32 then removes
  // the weak returns at 40 in strips 4..6.
  const int rows = 24, cols = 180, n = rows * cols / 12;
  for (const int confirm_min : {100, 106}) {
    remove_glare_rin30elite op;
    auto prm = Prepare(
        op, rows, cols,
        json{
            {"R418", 10}, {"R41C", confirm_min}, {"R420", 20}, {"R434", 0}, {"R438", 20}, {"R468", 100}, {"R474", 10}});
    std::vector<PackDataHistogram> packs{PlaneElement(rows, cols)};
    auto& P = packs[0].planes;
    for (int k = 0; k < 110; ++k) {
      const int i = 5 * n + k;
      P[0].at<uint16_t>(i) = k < 10 ? 500 : 5;
      P[2].at<uint16_t>(i) = k < 10 ? 20 : 5;
    }
    for (const int strip : {4, 5, 6, 7})
      for (int k = 200; k < 205; ++k) P[3].at<uint16_t>(strip * n + k) = 5, P[5].at<uint16_t>(strip * n + k) = 40;
    ASSERT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), 0);
    for (const int strip : {4, 5, 6, 7}) {
      const bool gone = confirm_min == 100 && strip != 7;
      EXPECT_EQ(P[5].at<uint16_t>(strip * n + 200), gone ? 0 : 40) << confirm_min << " strip " << strip;
    }
    EXPECT_EQ(P[2].at<uint16_t>(5 * n), 20);  // outside the window below 32
  }
}

// Glare at the far end of the default 256 bins of 16 mm, and with 32 mm bins
// by a shift of 5: strip 5 is full of weak returns at `glare`; probes in
// strip 4 show where the removal window (-10, 12) around the found distance
// lies. A probe past the last bin is not counted.
TEST(Rin30GlareElite, FarBinsAndACoarserShift) {
  const int rows = 24, cols = 180, n = rows * cols / 12;
  const struct Case {
    const char* what;
    json binning;
    int glare;
    std::vector<std::pair<int, bool>> probes;  // distance, removed
  } cases[] = {
      {"last-but-one bin: 4080", json::object(), 4072, {{4060, false}, {4085, true}}},
      {"last bin, peak one lower: 4080", json::object(), 4090, {{4100, false}, {4075, true}}},
      {"shift 5: 2000", json{{"dis_array_bin", 32}, {"dis_array_shfit", 5}}, 2000, {{1995, true}, {2015, false}}},
  };
  for (const Case& c : cases) {
    json params{{"R418", 10},  {"R40C", 50}, {"R41C", 10},  {"R420", 100},
                {"R434", -10}, {"R438", 12}, {"R468", 100}, {"R474", 500}};
    params.update(c.binning);
    remove_glare_rin30elite op;
    auto prm = Prepare(op, rows, cols, params);
    std::vector<PackDataHistogram> packs{PlaneElement(rows, cols)};
    auto& P = packs[0].planes;
    for (int k = 0; k < n; ++k) P[3].at<uint16_t>(5 * n + k) = 50, P[5].at<uint16_t>(5 * n + k) = c.glare;
    for (size_t k = 0; k < c.probes.size(); ++k) {
      P[3].at<uint16_t>(4 * n + static_cast<int>(k)) = 50;
      P[5].at<uint16_t>(4 * n + static_cast<int>(k)) = c.probes[k].first;
    }
    ASSERT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), 0) << c.what;
    EXPECT_EQ(cv::countNonZero(P[5].reshape(1, 1).colRange(5 * n, 6 * n)), 0) << c.what << ": glare left";
    for (size_t k = 0; k < c.probes.size(); ++k)
      EXPECT_EQ(P[5].at<uint16_t>(4 * n + static_cast<int>(k)) == 0, c.probes[k].second)
          << c.what << ": probe at " << c.probes[k].first;
  }
}

namespace {

// A 240 x 32 frame for the reflectivity method: a wall at 1000 (amplitude
// 4000, reflectivity 4000) and reflectors at 2000 (amplitude 8000,
// reflectivity 32000) on the given pixels.
std::vector<PackDataHistogram> ReflectorFrame(const std::vector<cv::Point>& reflector) {
  std::vector<PackDataHistogram> packs{PlaneElement(240, 32)};
  auto& P = packs[0].planes;
  P[0].setTo(4000);
  P[2].setTo(1000);
  for (const auto& q : reflector) P[0].at<uint16_t>(q) = 8000, P[2].at<uint16_t>(q) = 2000;
  return packs;
}

std::vector<cv::Point> Rect(int x0, int y0, int w, int h) {
  std::vector<cv::Point> v;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) v.emplace_back(x, y);
  return v;
}

// A weak second return at 2050 (reflectivity 4202 > its wall return's).
void Glare(std::vector<PackDataHistogram>& packs, int y, int x) {
  packs[0].planes[3].at<uint16_t>(y, x) = 1000;
  packs[0].planes[5].at<uint16_t>(y, x) = 2050;
}

}  // namespace

TEST(Rin30GlareApex, BandOneDoesNotSeeBandZero) {
  // A reflector in band 0 (rows 5..10): band 0 removes glare near it, band
  // 1 (rows 20..39) has no centre of its own nor from band 2, so its
  // pixels keep both returns; band 2 sees only bands 1 and 3.
  remove_glare_rin30apex op;
  auto prm = Prepare(op, 240, 32, json{{"is_enable", 1}, {"is_psf", 0}});
  auto packs = ReflectorFrame(Rect(2, 5, 6, 6));
  for (const int y : {15, 25, 45}) Glare(packs, y, 25);
  ASSERT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), 0);
  const auto& P = packs[0].planes;
  EXPECT_EQ(P[5].at<uint16_t>(15, 25), 0);
  for (const int y : {25, 45}) {
    EXPECT_EQ(P[5].at<uint16_t>(y, 25), 2050) << y;
    EXPECT_EQ(P[2].at<uint16_t>(y, 25), 1000) << y;
  }
  EXPECT_EQ(P[2].at<uint16_t>(7, 4), 2000);
}

TEST(Rin30GlareApex, TheLastRunOfABandNeedsMoreThanTwentySteps) {
  // One reflector per frame in band 3, its distances one run: 11 values (10
  // steps) against highref_cluster_count 5, 32 values (31 steps) against
  // 40, 21 values (20 steps) against 0. Only a run of more than 20 steps
  // makes a centre, whose band then loses the glare return at 2050.
  const struct {
    std::vector<cv::Point> reflector;
    int cluster_count;
    bool centre;
  } cases[] = {
      {Rect(2, 66, 11, 1), 5, false},
      {Rect(2, 66, 16, 2), 40, true},
      {Rect(2, 66, 21, 1), 0, false},
      {Rect(2, 66, 22, 1), 30, true},
  };
  for (const auto& c : cases) {
    remove_glare_rin30apex op;
    auto prm = Prepare(
        op, 240, 32,
        json{{"is_enable", 1}, {"is_psf", 0}, {"remove_glare_scale", -1}, {"highref_cluster_count", c.cluster_count}});
    auto packs = ReflectorFrame(c.reflector);
    Glare(packs, 75, 28);
    ASSERT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), 0);
    EXPECT_EQ(packs[0].planes[5].at<uint16_t>(75, 28), c.centre ? 0 : 2050)
        << c.reflector.size() << " values, count " << c.cluster_count;
  }
}
