// Rin31 centroid peak finder on the CPU: the 17-tap filter against
// cv::filter2D, the unpacking of raw blocks, distances, amplitudes and signal
// ratios of synthetic scenes, the choice between a pixel's own histogram and
// its 3x3 sum, border records and refusals; the peak search (general and
// 96-bin forms), the fixed-tap filters and the single-peak search against
// transcriptions of their text.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numeric>
#include <random>

#include <opencv2/imgproc.hpp>

#include "dtof_test_util.h"
#include "rin31_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

struct Finder {
  find_peak_Centroid_rin31 op;
  std::vector<PackDataHistogram> packs = std::vector<PackDataHistogram>(1);
  std::shared_ptr<dtof_operator_param_base> prm;
  int Init(const json& params = json{{"bin_time1", 208}}, InputInfo info = syn::Info()) {
    packs[0].info = info;
    const int r = op.init(params, ".", info, nullptr);
    prm = op.init_param(params);
    return r;
  }
  int Run(std::vector<uint16_t>& raw, size_t bytes = 0) {
    packs[0].hist_data = raw.data();
    packs[0].hist_bytes = bytes ? bytes : raw.size() * 2;
    return op.work(packs, dtest::Params(), prm, nullptr);
  }
  const PeakResult& At(int r, int c) const {
    return static_cast<const PeakResult*>(packs[0].peak_data)[r * syn::kCols + c];
  }
};

double Mu(double mm) { return mm / syn::kBinMm; }

class Rin31Peak : public ::testing::Test {
 protected:
  void SetUp() override {
    htest::CaptureLog();
    htest::ClearLog();
  }
};

}  // namespace

// The 17-tap correlation of 96 bins in double through cv::filter2D (zero
// outside the bins), the reference for conv_line2.
static cv::Mat CorrelationReference(const std::vector<uint16_t>& h, const std::vector<int16_t>& taps) {
  cv::Mat src(1, 96, CV_64F), kernel(1, 17, CV_64F), ref;
  for (int i = 0; i < 96; ++i) src.at<double>(0, i) = h[i];
  for (int k = 0; k < 17; ++k) kernel.at<double>(0, k) = taps[k];
  cv::filter2D(src, ref, CV_64F, kernel, cv::Point(8, 0), 0, cv::BORDER_CONSTANT);
  return ref;
}

TEST(Rin31PeakFilter, CorrelationMatchesFilter2DWithZeroBorder) {
  cv::RNG rng(3);
  std::vector<std::vector<int16_t>> tap_sets = {{-5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2}};
  for (int t = 0; t < 3; ++t) {
    std::vector<int16_t> taps(17);
    for (auto& v : taps) v = static_cast<int16_t>(rng.uniform(-30, 31));
    tap_sets.push_back(taps);
  }
  for (const auto& taps : tap_sets) {
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<uint16_t> h(96);
      for (auto& v : h) v = static_cast<uint16_t>(rng.uniform(0, trial == 4 ? 65536 : 3000));
      int32_t f[96];
      conv_line2(h.data(), taps.data(), f);
      const cv::Mat ref = CorrelationReference(h, taps);
      for (int i = 0; i < 96; ++i) ASSERT_EQ(f[i], std::max(0.0, ref.at<double>(0, i))) << i;
    }
  }
}

TEST(Rin31PeakFilter, CorrelationIsExactForTapsOverTheWhole16BitRange) {
  // Products far beyond float's 24-bit mantissa; bins kept low enough that the
  // 17 products of any taps still sum inside 32 bits.
  cv::RNG rng(11);
  const std::vector<std::vector<int16_t>> fixed = {std::vector<int16_t>(17, 32767), std::vector<int16_t>(17, -32768),
                                                   std::vector<int16_t>(17, 36), std::vector<int16_t>(17, 300)};
  for (int set = 0; set < 12; ++set) {
    std::vector<int16_t> taps(17);
    if (set < static_cast<int>(fixed.size()))
      taps = fixed[set];
    else
      for (auto& v : taps) v = static_cast<int16_t>(rng.uniform(-32768, 32768));
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<uint16_t> h(96);
      for (auto& v : h) v = static_cast<uint16_t>(trial == 0 ? 3800 - rng.uniform(0, 4) : rng.uniform(0, 3801));
      int32_t f[96];
      conv_line2(h.data(), taps.data(), f);
      const cv::Mat ref = CorrelationReference(h, taps);
      for (int i = 0; i < 96; ++i) ASSERT_EQ(f[i], std::max(0.0, ref.at<double>(0, i))) << set << " " << i;
    }
  }
}

TEST_F(Rin31Peak, UnpackRestoresRowOrderBinPairsSumsAndTotals) {
  syn::Scene s;
  s.distance = syn::Plane(1200, 2.0, 3.0);
  s.amplitude = 30000;  // sums of 96 bins wrap modulo 65536
  s.total_count = [](int r, int c) { return static_cast<uint16_t>((r * 977 + c * 31) % 65536); };
  const auto bins = syn::Bins(s);
  auto raw = syn::Pack(s, bins);
  Finder f;
  ASSERT_EQ(f.Init(), 0);
  ASSERT_EQ(f.Run(raw), 0);
  for (int i = 0; i < syn::kRows; ++i) {
    const int rr = syn::RawRow(i);
    for (int c = 0; c < syn::kCols; ++c) {
      const uint16_t* h = &bins[(static_cast<size_t>(i) * syn::kCols + c) * 96];
      ASSERT_EQ(0, std::memcmp(f.op.raw_hist.ptr<uint16_t>(rr) + c * 96, h, 96 * 2)) << i << "," << c;
      const uint32_t sum = std::accumulate(h, h + 96, 0u);
      ASSERT_EQ(f.op.raw_sum.at<uint16_t>(i, c), sum % 65536);
      ASSERT_EQ(f.op.total_count[i * syn::kCols + c], s.total_count(i, c));
    }
  }
}

TEST_F(Rin31Peak, DistancesFollowTheSyntheticPeaks) {
  // A ramp over many sub-bin positions, once through each pixel's own
  // histogram and once through the 3x3 sums.
  for (bool own : {true, false}) {
    syn::Scene s;
    s.distance = syn::Plane(900, 1.37, 0.91);
    s.noise = false;
    s.amplitude = own ? 800 : 600;
    s.total_count = [own](int, int) { return static_cast<uint16_t>(own ? 1000 : 7281); };
    auto raw = syn::Frame(s);
    Finder f;
    ASSERT_EQ(f.Init(), 0);
    ASSERT_EQ(f.Run(raw), 0);
    EXPECT_EQ(htest::Count("208ps cpu xf start", 0), own ? 1 : 2);
    EXPECT_EQ(f.op.binning_totalcount.at<uint16_t>(30, 30), own ? 1000 : 9 * 7281);
    // The filter delays the centroid by a constant part of a bin.
    double delay = 0;
    int n = 0;
    for (int r = 1; r < syn::kRows - 1; ++r)
      for (int c = 1; c < syn::kCols - 1; ++c) delay += f.At(r, c).dist1 / 64.0 - Mu(s.distance(r, c)), ++n;
    delay /= n;
    EXPECT_GT(delay, 0.5);
    EXPECT_LT(delay, 0.9);
    for (int r = 1; r < syn::kRows - 1; ++r)
      for (int c = 1; c < syn::kCols - 1; ++c) {
        const PeakResult& p = f.At(r, c);
        ASSERT_NEAR(p.dist1 / 64.0, Mu(s.distance(r, c)) + delay, 1.0 / 8) << r << "," << c << " own " << own;
        ASSERT_GT(p.amp1, 0);
        ASSERT_EQ(p.amp2, 0);
        ASSERT_EQ(p.dist2, 0);
        ASSERT_EQ(p.width1 | p.width2 | p.shots, 0);
      }
  }
}

TEST_F(Rin31Peak, AmplitudeFollowsTheNormaliserAndSignalTheRatio) {
  syn::Scene s;
  s.distance = syn::Plane(1500);
  s.noise = false;
  uint16_t total = 1500;
  s.total_count = [&](int, int) { return total; };
  auto bins = syn::Bins(s);
  auto raw = syn::Pack(s, bins);
  Finder f;
  ASSERT_EQ(f.Init(), 0);
  ASSERT_EQ(f.Run(raw), 0);
  const PeakResult a = f.At(40, 100);
  const uint32_t sum =
      std::accumulate(&bins[(40 * syn::kCols + 100) * 96], &bins[(40 * syn::kCols + 100) * 96 + 96], 0u);
  ASSERT_GT(sum, 1500u);  // own histogram at both totals below
  EXPECT_EQ(a.signal, static_cast<uint16_t>(static_cast<float>(sum) / 1500.0f * 2048.0f));
  total = 3000;
  raw = syn::Pack(s, bins);
  ASSERT_EQ(f.Run(raw), 0);
  const PeakResult b = f.At(40, 100);
  EXPECT_NEAR(a.amp1, 2.0 * b.amp1, 1.0);
  EXPECT_EQ(a.dist1, b.dist1);
  // 3x3 sums: nine times the histogram over nine times the total gives the
  // same amplitude as the own histogram over its own total.
  total = 7000;
  raw = syn::Pack(s, bins);
  ASSERT_EQ(f.Run(raw), 0);
  EXPECT_EQ(f.op.binning_totalcount.at<uint16_t>(40, 100), 63000);
  const PeakResult c = f.At(40, 100);
  EXPECT_NEAR(c.amp1 * 7000.0 / 1500.0, a.amp1, a.amp1 * 0.01 + 2);
  // Total count 0 with a positive sum: own histogram, normaliser 0.
  total = 0;
  raw = syn::Pack(s, bins);
  ASSERT_EQ(f.Run(raw), 0);
  EXPECT_EQ(f.At(40, 100).amp1, 65535);
  EXPECT_EQ(f.At(40, 100).signal, 65535);
}

TEST_F(Rin31Peak, OwnHistogramOnlyAboveHalfTheTotal) {
  // One pixel 600 mm nearer than its neighbours.
  syn::Scene s;
  s.distance = syn::Box(1800, 1200, 48, 120, 49, 121);
  s.noise = false;
  const auto bins = syn::Bins(s);
  const uint32_t sum =
      std::accumulate(&bins[(48 * syn::kCols + 120) * 96], &bins[(48 * syn::kCols + 120) * 96 + 96], 0u);
  ASSERT_LT(sum, 32768u);
  const struct {
    uint32_t total;
    bool own;
  } cases[] = {{sum, true}, {2 * sum - 1, true}, {2 * sum, false}, {4 * sum, false}};
  for (const auto& cs : cases) {
    s.total_count = [&](int r, int c) { return static_cast<uint16_t>(r == 48 && c == 120 ? cs.total : 1000); };
    auto raw = syn::Pack(s, bins);
    Finder f;
    ASSERT_EQ(f.Init(), 0);
    ASSERT_EQ(f.Run(raw), 0);
    const PeakResult& p = f.At(48, 120);
    EXPECT_NEAR(p.dist1 / 64.0, Mu(1200) + 0.7, 0.2) << cs.total;
    if (cs.own) {
      EXPECT_EQ(p.amp2 | p.dist2, 0) << cs.total;
      EXPECT_EQ(f.op.binning_totalcount.at<uint16_t>(48, 120), cs.total);
    } else {
      // The eight neighbours' return joins as the stronger, farther peak.
      EXPECT_NEAR(p.dist2 / 64.0, Mu(1800) + 0.7, 0.2) << cs.total;
      EXPECT_GT(p.amp2, 4 * p.amp1);
      EXPECT_EQ(f.op.binning_totalcount.at<uint16_t>(48, 120), (cs.total + 8000) % 65536);
    }
  }
}

TEST_F(Rin31Peak, SecondReturnNearestFirstAndBordersUntouched) {
  syn::Scene s;
  s.distance = syn::Plane(1000);
  s.second = syn::Plane(2200);
  s.amplitude = 300;
  s.second_amplitude = 900;  // the stronger return is the farther one
  s.noise = false;
  auto raw = syn::Frame(s);
  Finder f;
  ASSERT_EQ(f.Init(), 0);
  ASSERT_EQ(f.Run(raw), 0);
  for (int r = 1; r < syn::kRows - 1; r += 7)
    for (int c = 1; c < syn::kCols - 1; c += 11) {
      const PeakResult& p = f.At(r, c);
      ASSERT_NEAR(p.dist1 / 64.0, Mu(1000) + 0.7, 0.2);
      ASSERT_NEAR(p.dist2 / 64.0, Mu(2200) + 0.7, 0.2);
      ASSERT_LT(p.amp1, p.amp2);
    }
  for (int c = 0; c < syn::kCols; ++c)
    for (int r : {0, syn::kRows - 1}) ASSERT_EQ(f.At(r, c).dist1 | f.At(r, c).amp1 | f.At(r, c).signal, 0);
  for (int r = 0; r < syn::kRows; ++r)
    for (int c : {0, syn::kCols - 1}) ASSERT_EQ(f.At(r, c).dist1 | f.At(r, c).amp1 | f.At(r, c).signal, 0);
  // A flat histogram has no qualifying maximum.
  syn::Scene flat;
  flat.distance = [](int, int) { return 0.0; };
  flat.noise = false;
  raw = syn::Frame(flat);
  ASSERT_EQ(f.Run(raw), 0);
  EXPECT_EQ(f.At(10, 10).amp1 | f.At(10, 10).dist1 | f.At(10, 10).amp2 | f.At(10, 10).dist2, 0);
}

TEST_F(Rin31Peak, InitRefusals) {
  const struct {
    InputInfo info;
    const char* line;
  } cases[] = {
      {syn::Info(1), "not supported sensor ID1 _InputInfo.type1718580324"},
      {syn::Info(2, "A1", DTOF_TAG_HST1), "not supported sensor ID2 _InputInfo.type"},
      {syn::Info(2, "A2"), "workmode:A2"},
  };
  for (const auto& c : cases) {
    htest::ClearLog();
    Finder f;
    EXPECT_EQ(f.Init(json{{"bin_time1", 208}}, c.info), -4) << c.line;
    EXPECT_EQ(htest::Count(c.line, 2), 1) << c.line;
  }
  InputInfo small = syn::Info();
  small.raw_width = 120;
  htest::ClearLog();
  Finder f;
  EXPECT_EQ(f.Init(json{{"bin_time1", 208}}, small), -4);
  EXPECT_EQ(htest::Count("frame size not supported", 2), 1);
}

TEST_F(Rin31Peak, WorkRefusals) {
  Finder f;
  ASSERT_EQ(f.Init(), 0);
  std::vector<uint16_t> raw(syn::kFrameWords, 0);
  EXPECT_EQ(f.Run(raw, syn::kFrameBytes - 2), -4);
  EXPECT_EQ(htest::Count("raw frame too short", 2), 1);
  EXPECT_EQ(f.packs[0].peak_data, nullptr);
  f.packs[0].info.type = DTOF_TAG_HST1;
  EXPECT_EQ(f.Run(raw), -1);
  f.packs[0].info.type = DTOF_TAG_RAW_HIST;
  auto p416 = f.op.init_param(json{{"bin_time1", 416}});
  f.prm = p416;
  EXPECT_EQ(f.Run(raw), -4);
  EXPECT_EQ(htest::Count("peak_type:1", 2), 1);
}

TEST_F(Rin31Peak, ParameterRecord) {
  Finder f;
  ASSERT_EQ(f.Init(), 0);
  htest::ClearLog();
  auto p = std::dynamic_pointer_cast<find_peak_Centroid_rin31::custom_param>(f.op.init_param(json::object()));
  EXPECT_EQ(p->peak_type, 0);
  EXPECT_EQ(htest::Count("rin31 work mode not supported,nonlinear:0,bin_time1:0,bin_time2:0", 2), 1);
  EXPECT_EQ(
      htest::Count("find_peak_Centroid >>>> binning_enable:1,bin_time1:0,bin_time2:0,base_ratio:15,peak_type:0", 0), 1);
  const std::vector<int16_t> defaults = p->conv_coeffs;
  f.op.update_param(json{{"conv_coeffs", std::vector<int>(16, 1)}}, p);
  EXPECT_EQ(p->conv_coeffs, defaults);
  f.op.update_param(json{{"conv_coeffs", std::vector<int>(18, 1)}}, p);
  EXPECT_EQ(p->conv_coeffs, defaults);
  f.op.update_param(json{{"conv_coeffs", nullptr}, {"base_ratio", 2.9}, {"binning_enable", false}}, p);
  EXPECT_EQ(p->conv_coeffs, defaults);
  EXPECT_EQ(p->base_ratio, 2);
  EXPECT_EQ(p->binning_enable, 0);
  f.op.update_param(json{{"conv_coeffs", std::vector<int>(17, 2)}}, p);
  EXPECT_EQ(p->conv_coeffs, std::vector<int16_t>(17, 2));
  EXPECT_THROW(f.op.update_param(json{{"conv_coeffs", "x"}}, p), json::type_error);
  EXPECT_THROW(f.op.update_param(json{{"bin_time1", "208"}}, p), json::type_error);
}

// ---------------------------------------------------------------------------
// The peak search word for word: the CPU peak loop's steps 1-6 as their text
// reads, with the bin count N (96) and the filter radius R (8) as letters.
namespace {

struct RefPeak {
  int left = 0, right = 0, max_bin = 0, area = 0;
  float centroid = -1.0f;
};

struct RefSearch {
  std::vector<uint16_t> h;  // after step 1
  std::vector<int32_t> f;   // step 2
  std::vector<RefPeak> peaks;
};

RefSearch RefFindPeak2(std::vector<uint16_t> h, int N, int R, uint16_t b, const std::vector<int16_t>& taps) {
  RefSearch s;
  // 1. h[i] = max(h[i] - b, 0).
  for (auto& v : h) v = static_cast<uint16_t>(std::max(static_cast<int>(v) - b, 0));
  s.h = h;
  // 2. f[i] = max(0, sum over j from max(0, i - R) to min(N - 1, i + R) of taps[j - i + R] x h[j]).
  s.f.assign(N, 0);
  for (int i = 0; i < N; ++i) {
    int64_t sum = 0;
    for (int j = std::max(0, i - R); j <= std::min(N - 1, i + R); ++j) sum += int64_t{taps[j - i + R]} * h[j];
    s.f[i] = static_cast<int32_t>(std::max<int64_t>(0, sum));
  }
  const auto& f = s.f;
  // 3. The best and the second (value, bin) pairs start at (0, 0); bin i
  // qualifies when f[i] >= f[max(i - 1, 0)], f[i] > f[min(i + 1, N - 1)] and
  // f[i] is above the second's value; if also above the best's, the best
  // moves to second and (f[i], i) becomes best, else (f[i], i) becomes second.
  std::pair<int32_t, int> best{0, 0}, second{0, 0};
  for (int i = 0; i < N; ++i)
    if (f[i] >= f[std::max(i - 1, 0)] && f[i] > f[std::min(i + 1, N - 1)] && f[i] > second.first) {
      if (f[i] > best.first)
        second = best, best = {f[i], i};
      else
        second = {f[i], i};
    }
  // 4. For the best and then the second, each only when its value is not 0.
  for (const auto& m : {best, second}) {
    if (m.first == 0) continue;
    RefPeak pk;
    const int p = m.second;
    pk.max_bin = p;
    const int32_t thr = f[p] / 20;
    // Going left from p - 1 while f > thr: left_bin is the bin after the
    // first one at or below thr (0 if none); right likewise (N - 1 if none).
    pk.left = 0;
    for (int i = p - 1; i >= 0; --i)
      if (f[i] <= thr) {
        pk.left = i + 1;
        break;
      }
    pk.right = N - 1;
    for (int i = p + 1; i < N; ++i)
      if (f[i] <= thr) {
        pk.right = i - 1;
        break;
      }
    int64_t area = 0, moment = 0;
    for (int i = pk.left; i <= pk.right; ++i) area += f[i], moment += int64_t{f[i]} * i;
    pk.area = static_cast<int>(area);
    pk.centroid = static_cast<float>(moment) / static_cast<float>(area);
    // A centroid above 91.0 (N - 5) sets area to 0 and centroid to 0.0.
    if (pk.centroid > static_cast<float>(N - 5)) pk.area = 0, pk.centroid = 0.0f;
    s.peaks.push_back(pk);
  }
  // 5. Order by centroid, smallest first; of equal centroids the best first.
  std::stable_sort(s.peaks.begin(), s.peaks.end(),
                   [](const RefPeak& a, const RefPeak& c) { return a.centroid < c.centroid; });
  return s;
}

// Converted toward zero to an unsigned 32-bit value (saturating, NaN 0),
// low 16 bits kept.
uint16_t Low16OfU32(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= 4294967296.0f) return 0xFFFF;
  return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu);
}

// 6. The record's eight words.
std::array<uint16_t, 8> RefWords(const RefSearch& s, uint16_t n, uint16_t signal) {
  std::array<uint16_t, 8> w{};
  for (size_t k = 0; k < s.peaks.size(); ++k) {
    const float nf = static_cast<float>(n);
    w[3 * k] = Low16OfU32(static_cast<float>(s.peaks[k].area) * 512.0f / nf * 0.5f);
    w[3 * k + 2] = Low16OfU32(s.peaks[k].centroid * 64.0f);
  }
  w[6] = signal;
  return w;
}

// One histogram of N bins: a sloped baseline, noise and up to three pulses
// anywhere in the bins (also beyond N - 5), of any width.
std::vector<uint16_t> RandomCurve(std::mt19937& rng, int N, int top) {
  std::vector<double> v(N);
  const double base = rng() % 60, slope = (static_cast<int>(rng() % 21) - 10) * 0.05;
  for (int i = 0; i < N; ++i) v[i] = std::max(0.0, base + slope * i + rng() % 12);
  const int pulses = static_cast<int>(rng() % 4);
  for (int k = 0; k < pulses; ++k) {
    const double c = (rng() % (N * 16)) / 16.0, a = 10 + rng() % top, sg = 0.5 + (rng() % 40) / 10.0;
    for (int i = 0; i < N; ++i) v[i] += a * std::exp(-0.5 * (i - c) * (i - c) / (sg * sg));
  }
  std::vector<uint16_t> h(N);
  for (int i = 0; i < N; ++i) h[i] = static_cast<uint16_t>(std::min(65535.0, std::round(v[i])));
  return h;
}

}  // namespace

TEST(Rin31PeakSearch, GeneralFormMatchesTheTranscriptionForAnyBinCountAndRadius) {
  std::mt19937 rng(123);
  const struct {
    int bins, radius;
  } forms[] = {{96, 8}, {96, 3}, {48, 4}, {200, 12}, {20, 0}, {12, 9}, {96, -1}};
  for (const auto& fm : forms) {
    int peaks_seen = 0, cut = 0;
    for (int trial = 0; trial < 600; ++trial) {
      std::vector<int16_t> taps(std::max(2 * fm.radius + 1, 1));
      if (fm.bins == 96 && fm.radius == 8 && trial % 3 == 0)
        taps = {-5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2};
      else
        for (auto& t : taps) t = static_cast<int16_t>(static_cast<int>(rng() % 41) - 12);
      const auto h0 = RandomCurve(rng, fm.bins, trial % 2 ? 3000 : 300);
      const uint16_t b = static_cast<uint16_t>(rng() % 50);
      const RefSearch want = RefFindPeak2(h0, fm.bins, fm.radius, b, taps);
      std::vector<uint16_t> h = h0;
      std::vector<int32_t> f(fm.bins, -7);
      PeakRin31 got[2];
      const int count = find_peak2(h.data(), fm.bins, fm.radius, b, taps.data(), f.data(), got);
      const std::string at = std::to_string(fm.bins) + "/" + std::to_string(fm.radius) + " #" + std::to_string(trial);
      ASSERT_EQ(h, want.h) << at;
      ASSERT_EQ(f, want.f) << at;
      ASSERT_EQ(count, static_cast<int>(want.peaks.size())) << at;
      for (int k = 0; k < count; ++k) {
        const RefPeak& w = want.peaks[k];
        const PeakRin31& g = got[k];
        ASSERT_EQ(g.left_bin, w.left) << at << " peak " << k;
        ASSERT_EQ(g.right_bin, w.right) << at << " peak " << k;
        ASSERT_EQ(g.max_bin, w.max_bin) << at << " peak " << k;
        ASSERT_EQ(g.area, w.area) << at << " peak " << k;
        ASSERT_EQ(std::memcmp(&g.centroid, &w.centroid, sizeof(float)), 0) << at << " " << g.centroid << "/" << w.centroid;
        ASSERT_EQ(g.aux0 | g.aux1 | g.aux2, 0);
        ASSERT_TRUE(g.aux_values.empty());
        cut += w.area == 0 && w.centroid == 0.0f;
      }
      peaks_seen += count;
    }
    if (fm.radius >= 0) {
      EXPECT_GT(peaks_seen, 300) << fm.bins << "/" << fm.radius;  // the cases do find peaks
      EXPECT_GT(cut, 0) << fm.bins << "/" << fm.radius;           // and cut some beyond N - 5
    } else {
      EXPECT_EQ(peaks_seen, 0);  // no taps: a flat zero curve
    }
  }
}

TEST_F(Rin31Peak, EveryRecordWordMatchesTheTranscriptionOfTheCpuSearch) {
  // Random curves of every kind as each pixel's own histogram (total count =
  // its bin sum, so the raw sum is above half of it and normalises it), with
  // the default and with random taps.
  std::mt19937 rng(2024);
  syn::Scene s;
  std::vector<uint16_t> bins(static_cast<size_t>(syn::kRows) * syn::kCols * 96);
  std::vector<uint16_t> totals(static_cast<size_t>(syn::kRows) * syn::kCols);
  for (size_t px = 0; px < totals.size(); ++px) {
    std::vector<uint16_t> h;
    uint32_t sum = 0;
    do {  // a sum that is its own 16-bit total
      h = RandomCurve(rng, 96, px % 3 ? 700 : 2500);
      sum = std::accumulate(h.begin(), h.end(), 0u);
    } while (sum == 0 || sum > 65535);
    std::copy(h.begin(), h.end(), &bins[px * 96]);
    totals[px] = static_cast<uint16_t>(sum);
  }
  s.total_count = [&](int r, int c) { return totals[static_cast<size_t>(r) * syn::kCols + c]; };
  auto raw = syn::Pack(s, bins);
  std::vector<int16_t> random_taps(17);
  for (auto& t : random_taps) t = static_cast<int16_t>(static_cast<int>(rng() % 31) - 10);
  const std::vector<int16_t> default_taps = {-5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2};
  for (const auto& taps : {default_taps, random_taps}) {
    Finder f;
    ASSERT_EQ(f.Init(json{{"bin_time1", 208}, {"conv_coeffs", taps}}), 0);
    ASSERT_EQ(f.Run(raw), 0);
    int two = 0, cut = 0;
    for (int r = 1; r < syn::kRows - 1; ++r)
      for (int c = 1; c < syn::kCols - 1; ++c) {
        const size_t px = static_cast<size_t>(r) * syn::kCols + c;
        const std::vector<uint16_t> h(&bins[px * 96], &bins[px * 96] + 96);
        // The baseline: the sixth smallest of the twelve 8-bin sums, shifted by 3.
        std::vector<uint16_t> groups;
        for (int g = 0; g < 12; ++g) groups.push_back(static_cast<uint16_t>(std::accumulate(&h[8 * g], &h[8 * g + 8], 0u)));
        std::sort(groups.begin(), groups.end());
        const uint16_t b = static_cast<uint16_t>(groups[5] >> 3);
        ASSERT_EQ(f.op.base.at<uint16_t>(r, c), b) << r << "," << c;
        ASSERT_EQ(f.op.binning_totalcount.at<uint16_t>(r, c), totals[px]) << r << "," << c;
        const uint32_t sum = std::accumulate(h.begin(), h.end(), 0u);
        const uint16_t signal = Low16OfU32(static_cast<float>(sum) / static_cast<float>(totals[px]) * 2048.0f);
        const RefSearch want = RefFindPeak2(h, 96, 8, b, taps);
        const auto w = RefWords(want, totals[px], signal);
        const PeakResult& got = f.At(r, c);
        const uint16_t* g = &got.amp1;
        for (int k = 0; k < 8; ++k)
          ASSERT_EQ(g[k], w[k]) << "word " << k << " at " << r << "," << c << " peaks " << want.peaks.size();
        two += want.peaks.size() == 2;
        for (const auto& pk : want.peaks) cut += pk.area == 0;
      }
    EXPECT_GT(two, 2000);  // the scene exercises both places and the cut
    EXPECT_GT(cut, 200);
  }
}

// conv_line208 / conv_line416 and find_peak1 as their text reads: fixed taps
// (19 for 208 ps, 9 for 416 ps, centred), 32-bit results over a range of
// bins, the largest qualifying maximum, its window where the filtered curve
// falls to 1/20 of it, and every bin shifted by the offset.
namespace {

std::vector<int32_t> RefFixedConv(const std::vector<uint16_t>& h, int offset, int range, int bin_time) {
  const std::vector<int> t208 = {-5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2, -3, -3};
  const std::vector<int> t416 = {-4, -4, 1, 4, 5, 4, 3, -4, -4};
  const std::vector<int>& t = bin_time == 208 ? t208 : t416;
  const int r = static_cast<int>(t.size()) / 2, n = static_cast<int>(h.size());
  std::vector<int32_t> out;
  for (int b = std::max(offset, 0); b < std::min(offset + range, n); ++b) {
    int64_t s = 0;
    for (int k = -r; k <= r; ++k)
      if (b + k >= 0 && b + k < n) s += int64_t{t[k + r]} * h[b + k];
    out.push_back(static_cast<int32_t>(s));
  }
  return out;
}

}  // namespace

TEST(Rin31PeakSearch, FixedTapFiltersAndFindPeak1MatchTheirTranscription) {
  std::mt19937 rng(77);
  const struct {
    int bins, offset, range, bin_time;
  } cases[] = {{96, 0, 96, 208}, {96, 10, 60, 208}, {96, 30, 100, 416}, {128, 0, 128, 416},
               {96, 5, 40, 100}, {208, 40, 120, 208}, {96, -4, 30, 416}, {96, 96, 10, 208}};
  int found = 0;
  for (const auto& cs : cases) {
    for (int trial = 0; trial < 200; ++trial) {
      const auto h = RandomCurve(rng, cs.bins, 2000);
      const std::string at = std::to_string(cs.bins) + "/" + std::to_string(cs.offset) + "/" +
                             std::to_string(cs.range) + "/" + std::to_string(cs.bin_time) + " #" + std::to_string(trial);
      const auto f = RefFixedConv(h, cs.offset, cs.range, cs.bin_time);
      ASSERT_EQ((cs.bin_time == 208 ? conv_line208 : conv_line416)(h.data(), cs.bins, cs.offset, cs.range), f) << at;
      // find_peak1: the best of the two-slot scan is the largest qualifying maximum.
      const int n = static_cast<int>(f.size()), first = std::max(cs.offset, 0);
      int32_t best = 0;
      int p = -1;
      for (int i = 0; i < n; ++i)
        if (f[i] >= f[std::max(i - 1, 0)] && f[i] > f[std::min(i + 1, n - 1)] && f[i] > best) best = f[i], p = i;
      const PeakRin31 got = find_peak1(h.data(), cs.bins, cs.offset, cs.range, cs.bin_time);
      if (p < 0) {
        ASSERT_EQ(got.area, 0) << at;
        ASSERT_EQ(got.centroid, -1.0f) << at;
        continue;
      }
      ++found;
      const int32_t thr = f[p] / 20;
      int left = 0, right = n - 1;
      for (int i = p - 1; i >= 0; --i)
        if (f[i] <= thr) {
          left = i + 1;
          break;
        }
      for (int i = p + 1; i < n; ++i)
        if (f[i] <= thr) {
          right = i - 1;
          break;
        }
      int64_t area = 0, moment = 0;
      for (int i = left; i <= right; ++i) area += f[i], moment += int64_t{f[i]} * (i + first);
      const float centroid = static_cast<float>(moment) / static_cast<float>(area);
      ASSERT_EQ(got.left_bin, left + first) << at;
      ASSERT_EQ(got.right_bin, right + first) << at;
      ASSERT_EQ(got.max_bin, p + first) << at;
      ASSERT_EQ(got.area, area) << at;
      ASSERT_EQ(got.centroid, centroid) << at;
    }
  }
  EXPECT_GT(found, 1000);
}
