// Rin31 centroid peak finder on the CPU: the 17-tap filter against
// cv::filter2D, the unpacking of raw blocks, distances, amplitudes and signal
// ratios of synthetic scenes, the choice between a pixel's own histogram and
// its 3x3 sum, border records and refusals.
#include <gtest/gtest.h>

#include <numeric>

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
