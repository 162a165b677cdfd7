// Common dToF operators: the minimum-amplitude keep test against a
// brute-force transcription of its block and remainder rules, and the peak
// reordering against cv::split of the records viewed as a multi-channel image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dtof_test_util.h"
#include "handle_test_util.h"
#include "ov_dtof_operators.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

// The keep test as written: clamped 16-bit saturating rule on block columns,
// in-image int rule on the others (pixels without depth keep their entry),
// then the removal.
void Reference(int R, int W, std::vector<uint16_t>& d, std::vector<uint16_t>& a, int T, std::vector<uint8_t>& m,
               int D) {
  const int B = W / 8 * 8;
  auto at = [&](const std::vector<uint16_t>& v, int r, int c) { return v[static_cast<size_t>(r) * W + c]; };
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < W; ++c) {
      const size_t p = static_cast<size_t>(r) * W + c;
      if (c < B) {
        long s = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if (dy == 0 && dx == 0) continue;
            const int y = std::min(std::max(r + dy, 0), R - 1), x = std::min(std::max(c + dx, 0), W - 1);
            if (std::abs(int(at(d, y, x)) - int(at(d, r, c))) < uint16_t(D)) s = std::min(65535L, s + at(a, y, x));
          }
        const long score = std::max(0L, s - at(a, r, c));
        m[p] = score >= uint16_t(T) ? 255 : 0;
      } else if (d[p] != 0) {
        int e = -2 * a[p];
        for (int y = r - 1; y <= r + 1; ++y)
          for (int x = c - 1; x <= c + 1; ++x)
            if (y >= 0 && y < R && x >= 0 && x < W && std::abs(int(at(d, y, x)) - int(d[p])) < D) e += at(a, y, x);
        m[p] = e >= T ? 255 : 0;
      }
    }
  for (size_t k = 0; k < m.size(); ++k)
    if (m[k] == 0) d[k] = a[k] = 0;
}

std::vector<uint16_t> Random(size_t n, int lo, int hi, uint64_t seed, int zero_every = 0) {
  cv::RNG rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = static_cast<uint16_t>(zero_every && rng.uniform(0, zero_every) == 0 ? 0 : rng.uniform(lo, hi));
  return v;
}

}  // namespace

TEST(DtofMinAmp, MatchesTheRulesOnAnyShape) {
  // (rows, cols, depth range, amplitude range, threshold, dep_thr)
  const struct {
    int rows, cols, dlo, dhi, alo, ahi, t, dt;
  } cases[] = {
      {96, 240, 900, 1300, 0, 400, 700, 200},     // block columns only
      {13, 100, 900, 1100, 0, 3000, 4000, 150},   // blocks 0-95, remainder 96-99
      {5, 7, 900, 1100, 0, 500, 300, 200},        // remainder columns only
      {9, 17, 0, 65536, 0, 65536, 20000, 40000},  // saturating sums, wide dep_thr
      {1, 8, 1000, 1001, 0, 100, 0, 200},         // one row: every neighbour is clamped
      {8, 24, 1000, 1001, 9000, 9001, 65535, 1},  // eight equal amplitudes saturate
      {6, 9, 900, 1100, 0, 500, 300, 200},        // one remainder column beside one block
      {7, 15, 900, 1200, 0, 65536, -40, 100},     // seven remainder columns, a negative threshold
      {4, 23, 0, 65536, 0, 65536, 70000, 70000},  // dep_thr beyond 16 bits: every neighbour is close
      {5, 13, 900, 1100, 0, 500, -1, 0},          // dep_thr 0: no neighbour is close
      {3, 31, 900, 1100, 0, 500, 100, -5},        // a negative dep_thr
  };
  for (const auto& c : cases) {
    const size_t n = static_cast<size_t>(c.rows) * c.cols;
    auto d = Random(n, c.dlo, c.dhi, c.rows * 31 + c.cols, 7), a = Random(n, c.alo, c.ahi, c.cols + 5);
    // Stale entries from an earlier frame: both kinds.
    std::vector<uint8_t> m(n), ref_m(n);
    for (size_t k = 0; k < n; ++k) m[k] = ref_m[k] = k % 3 ? 255 : 0;
    auto rd = d, ra = a;
    Reference(c.rows, c.cols, rd, ra, c.t, ref_m, c.dt);
    ASSERT_EQ(minamp_process_fast(c.rows, c.cols, d.data(), a.data(), c.t, m, c.dt), 0);
    EXPECT_EQ(m, ref_m) << c.rows << "x" << c.cols;
    EXPECT_EQ(d, rd) << c.rows << "x" << c.cols;
    EXPECT_EQ(a, ra) << c.rows << "x" << c.cols;
  }
}

TEST(DtofMinAmp, BorderAndRemainderRules) {
  // A lone bright pixel far from its neighbours' depth goes.
  {
    std::vector<uint16_t> d(8 * 16, 1000), a(8 * 16, 50);
    d[3 * 16 + 5] = 3000;
    a[3 * 16 + 5] = 60000;
    std::vector<uint8_t> m(d.size(), 0);
    minamp_process_fast(8, 16, d.data(), a.data(), 1, m, 200);
    EXPECT_EQ(d[3 * 16 + 5], 0);
    EXPECT_EQ(a[3 * 16 + 5], 0);
    EXPECT_EQ(d[0], 1000);
  }
  // Top-left pixel: in a block column its own amplitude stands in for the
  // upper-left, upper and left positions; in a remainder column (7 columns
  // wide) only the three real neighbours count.
  for (const int cols : {8, 7}) {
    std::vector<uint16_t> d(3 * cols, 1000), a(3 * cols, 10);
    a[0] = 100;
    std::vector<uint8_t> m(d.size(), 0);
    const int block_score = 3 * 100 + 5 * 10 - 100;  // 250
    const int remainder_score = 3 * 10 - 100;        // -70
    const int t = cols == 8 ? block_score : remainder_score;
    minamp_process_fast(3, cols, d.data(), a.data(), t, m, 200);
    EXPECT_EQ(m[0], 255) << cols;
    std::fill(d.begin(), d.end(), 1000);
    std::fill(a.begin(), a.end(), 10);
    a[0] = 100;
    minamp_process_fast(3, cols, d.data(), a.data(), t + 1, m, 200);
    EXPECT_EQ(m[0], 0) << cols;
  }
  // A remainder pixel without depth keeps the previous frame's entry.
  for (const uint8_t stale : {uint8_t(0), uint8_t(255)}) {
    std::vector<uint16_t> d(2 * 7, 1000), a(2 * 7, 10);
    d[3] = 0;
    a[3] = 77;
    std::vector<uint8_t> m(d.size(), 0);
    m[3] = stale;
    minamp_process_fast(2, 7, d.data(), a.data(), 0, m, 200);
    EXPECT_EQ(m[3], stale);
    EXPECT_EQ(a[3], stale ? 77 : 0);
  }
}

namespace {

struct MinAmpRig {
  remove_minamp_neibor3x3 op;
  std::shared_ptr<dtof_operator_param_base> prm;
  std::vector<PackDataHistogram> packs{1};
  explicit MinAmpRig(const json& params, int rows = 8, int cols = 16) {
    InputInfo info = syn::Info(1);
    info.raw_height = rows;
    info.raw_width = cols;
    EXPECT_EQ(op.init(params, ".", info, nullptr), 0);
    prm = op.init_param(params);
  }
};

}  // namespace

TEST(DtofMinAmp, OperatorThresholdParametersAndSizes) {
  MinAmpRig rig(json{{"minamp_radio", 0.5}, {"dep_thr", 150.9}, {"nhist", 3}});
  auto p = std::dynamic_pointer_cast<remove_minamp_neibor3x3::custom_param>(rig.prm);
  EXPECT_EQ(p->dep_thr, 150);
  EXPECT_FLOAT_EQ(p->minamp_radio, 0.5f);
  // min_amp 5 x 0.5 = 2.5 goes to 3: a pixel whose neighbours sum to 3 more
  // than itself stays, 2 more goes.
  for (const int extra : {3, 2}) {
    cv::Mat d(8, 16, CV_16UC1, cv::Scalar(1000)), a(8, 16, CV_16UC1, cv::Scalar(0));
    a.at<uint16_t>(4, 4) = 10;
    a.at<uint16_t>(3, 4) = static_cast<uint16_t>(10 + extra);
    rig.packs[0].depth = d;
    rig.packs[0].amplitude = a;
    ProcessParams pp = dtest::Params(1);  // nhist of the record is not used: element 0
    pp.min_amp = 5;
    ASSERT_EQ(rig.op.work(rig.packs, pp, rig.prm, nullptr), 0);
    EXPECT_EQ(d.at<uint16_t>(4, 4) != 0, extra == 3) << extra;
  }
  // A frame of another size than init's: the mask follows the frame.
  cv::Mat d(20, 30, CV_16UC1, cv::Scalar(1000)), a(20, 30, CV_16UC1, cv::Scalar(100));
  rig.packs[0].depth = d;
  rig.packs[0].amplitude = a;
  ASSERT_EQ(rig.op.work(rig.packs, dtest::Params(), rig.prm, nullptr), 0);
  EXPECT_EQ(rig.op.mask.size(), 600u);
  EXPECT_EQ(cv::countNonZero(d), 600);
  cv::Mat bad(20, 31, CV_16UC1, cv::Scalar(1));
  rig.packs[0].amplitude = bad;
  EXPECT_EQ(rig.op.work(rig.packs, dtest::Params(), rig.prm, nullptr), -4);

  remove_minamp_neibor3x3 other;
  EXPECT_EQ(other.init(json::object(), ".", syn::Info(3), nullptr), -16);
  EXPECT_EQ(other.init(json::object(), ".", syn::Info(2), nullptr), 0);
  EXPECT_EQ(other.mask.size(), static_cast<size_t>(syn::kRows * syn::kCols));
}

// ---------------------------------------------------------------------------
// reorder_peak_default

TEST(DtofReorder, PlanesEqualSplitOfTheRecords) {
  // (work mode, nhist, words per record)
  const struct {
    const char* mode;
    int nhist, words;
  } cases[] = {{"A1B1", 0, 8}, {"A1B1", 1, 8}, {"A2B1", 0, 16}, {"A2B1", 1, 16},
               {"A2", 0, 16},  {"A2", 1, 8},   {"A1", 0, 8}};
  for (const auto& c : cases) {
    reorder_peak_default op;
    ASSERT_EQ(op.init(json::object(), ".", dtest::Rin30Info(24, 180, c.mode), nullptr), 0) << c.mode;
    std::vector<PackDataHistogram> packs(2);
    auto words = Random(static_cast<size_t>(24) * 180 * c.words, 0, 65536, c.words + c.nhist);
    packs[c.nhist].peak_data = words.data();
    packs[c.nhist].peak_bytes = words.size() * 2;
    ASSERT_EQ(op.work(packs, dtest::Params(c.nhist), nullptr, nullptr), 0);
    const cv::Mat view(24, 180, CV_16UC(c.words), words.data());
    std::vector<cv::Mat> ref;
    cv::split(view, ref);
    ASSERT_EQ(packs[c.nhist].planes.size(), static_cast<size_t>(c.words)) << c.mode << " " << c.nhist;
    for (int j = 0; j < c.words; ++j)
      EXPECT_EQ(cv::norm(packs[c.nhist].planes[j], ref[j], cv::NORM_INF), 0.0) << c.mode << " word " << j;
  }
}

TEST(DtofReorder, PlanesAreReusedAndCut) {
  reorder_peak_default op;
  ASSERT_EQ(op.init(json::object(), ".", dtest::Rin30Info(24, 180, "A2"), nullptr), 0);
  std::vector<PackDataHistogram> packs(2);
  auto words = Random(static_cast<size_t>(24) * 180 * 16, 0, 65536, 1);
  for (auto& p : packs) {
    p.peak_data = words.data();
    p.peak_bytes = words.size() * 2;
  }
  packs[1].planes.resize(16);
  for (auto& m : packs[1].planes) m.create(24, 180, CV_16UC1);
  const uint16_t* first = packs[1].planes[0].ptr<uint16_t>();
  ASSERT_EQ(op.work(packs, dtest::Params(1), nullptr, nullptr), 0);  // histogram 1 of "A2": 8 words
  EXPECT_EQ(packs[1].planes.size(), 8u);
  EXPECT_EQ(packs[1].planes[0].ptr<uint16_t>(), first);  // written in place
  EXPECT_EQ(packs[1].planes[3].at<uint16_t>(0, 1), words[8 + 3]);

  // The Rin31 "A2" mode leaves the planes empty.
  reorder_peak_default rin31;
  ASSERT_EQ(rin31.init(json::object(), ".", syn::Info(2, "A2"), nullptr), 0);
  std::vector<PackDataHistogram> one(1);
  ASSERT_EQ(rin31.work(one, dtest::Params(0), nullptr, nullptr), 0);
  ASSERT_EQ(one[0].planes.size(), 8u);
  for (const auto& m : one[0].planes) EXPECT_TRUE(m.empty());
}

TEST(DtofReorder, RefusalsAndModes) {
  htest::CaptureLog();
  reorder_peak_default op;
  ASSERT_EQ(op.init(json::object(), ".", dtest::Rin30Info(24, 180, "A1B1"), nullptr), 0);
  EXPECT_EQ(htest::Count("_InputInfo.workmode A1B1_InputInfo.sensor_id1", 0), 1);
  std::vector<PackDataHistogram> packs(1);
  EXPECT_EQ(op.work(packs, dtest::Params(0), nullptr, nullptr), -4);  // no records
  std::vector<uint16_t> short_frame(24 * 180 * 8 - 1);
  packs[0].peak_data = short_frame.data();
  packs[0].peak_bytes = short_frame.size() * 2;
  EXPECT_EQ(op.work(packs, dtest::Params(0), nullptr, nullptr), -4);
  EXPECT_TRUE(packs[0].planes.empty());
  EXPECT_EQ(op.work(packs, dtest::Params(1), nullptr, nullptr), -4);  // no element 1

  const struct {
    int sensor;
    const char* mode;
    const char* line;
  } bad[] = {{1, "A3", "unkown work mode"}, {2, "A1", "unkown work mode"}, {3, "A2", "unkown sensor_id"}};
  for (const auto& b : bad) {
    reorder_peak_default r;
    htest::ClearLog();
    EXPECT_EQ(r.init(json::object(), ".", dtest::Rin30Info(24, 180, b.mode, b.sensor), nullptr), -16) << b.mode;
    EXPECT_EQ(htest::Count(b.line, 2), 1) << b.mode;
  }
  EXPECT_NE(OperatorFactory::instance().create("reorder_peak_default"), nullptr);
  EXPECT_NE(OperatorFactory::instance().create("remove_minamp_neibor3x3"), nullptr);
}
