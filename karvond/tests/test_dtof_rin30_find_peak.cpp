// Rin30 CPU peak search: the smoothing routines against brute force, the
// peak runs of find_peak on synthetic 64-bin histograms, and the whole-frame
// search parseDTOF on synthetic frames of known distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "dtof_rin30_synth.h"
#include "rin30_module.h"

namespace syn30 = dtof_synth30;

namespace {

std::vector<uint16_t> Pulses(const std::vector<std::pair<double, double>>& centre_height, double ambient = 20) {
  std::vector<uint16_t> h(64);
  for (int b = 0; b < 64; ++b) {
    double v = ambient;
    for (const auto& ch : centre_height) v += ch.second * std::exp(-0.5 * std::pow((b - ch.first) / 1.2, 2));
    h[b] = static_cast<uint16_t>(std::lround(v));
  }
  return h;
}

}  // namespace

TEST(Rin30FindPeak, SmoothingAgainstBruteForce) {
  std::vector<uint16_t> src(40);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>((i * 7919) % 1000);
  for (const int r : {0, 1, 2, 3}) {
    std::vector<uint16_t> out;
    blur_line(src.data(), 40, r, out);
    ASSERT_EQ(out.size(), 40u);
    for (int o = 0; o < 40; ++o) {
      double s = 0;
      int c = 0;
      for (int i = std::max(0, o - r); i <= std::min(39, o + r); ++i) s += src[i], ++c;
      EXPECT_EQ(out[o], static_cast<uint16_t>(std::floor(s / c + 0.5))) << r << " " << o;
    }
  }
  std::vector<uint16_t> g(40);
  gaussianblur_line3(src.data(), 40, g);
  for (int i = 1; i < 39; ++i)
    EXPECT_EQ(g[i], std::lround(0.43047237 * src[i] + 0.28476378 * (src[i - 1] + src[i + 1]))) << i;
  EXPECT_EQ(g[0], std::lround((0.43047237 * src[0] + 0.28476378 * src[1]) * 1.3981396));
  EXPECT_EQ(g[39], std::lround((0.43047237 * src[39] + 0.28476378 * src[38]) * 1.3981396));
  // A flat line stays flat, edges included (renormalised taps).
  std::vector<uint16_t> flat(8, 500), f(8);
  gaussianblur_line3(flat.data(), 8, f);
  EXPECT_EQ(f, flat);
  std::vector<uint16_t> one = {7}, o1(1);
  gaussianblur_line3(one.data(), 1, o1);
  EXPECT_EQ(o1[0], 7);
}

TEST(Rin30FindPeak, PeaksOfSyntheticHistograms) {
  // Two pulses: both, in scan order, each around its centre.
  auto h = Pulses({{20, 400}, {45, 150}});
  auto peaks = find_peak(h.data(), 64, 0, false);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_NEAR(peaks[0].argmax, 20, 1);
  EXPECT_NEAR(peaks[1].argmax, 45, 1);
  EXPECT_GT(peaks[0].height, peaks[1].height);
  for (const auto& p : peaks) {
    EXPECT_LT(p.start, p.argmax);
    EXPECT_GT(p.end, p.argmax);
    EXPECT_EQ(p.position, -1.0f);
  }
  // Three pulses: the two highest remain, in scan order.
  h = Pulses({{12, 100}, {30, 500}, {50, 300}});
  peaks = find_peak(h.data(), 64, 0, true);  // the plot flag changes nothing
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_NEAR(peaks[0].argmax, 30, 1);
  EXPECT_NEAR(peaks[1].argmax, 50, 1);
  // A flat histogram has no peak; bin 0 takes bin 1's value.
  std::vector<uint16_t> flat(64, 30);
  flat[0] = 9000;
  EXPECT_TRUE(find_peak(flat.data(), 64, 0, false).empty());
  EXPECT_EQ(flat[0], 30);
  // A rise that is still open at the last bin counts only when it starts after bin 0.
  std::vector<uint16_t> ramp(64);
  for (int b = 0; b < 64; ++b) ramp[b] = static_cast<uint16_t>(b < 58 ? 20 : 20 + 100 * (b - 57));
  peaks = find_peak(ramp.data(), 64, 0, false);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0].end, 63);
  std::vector<uint16_t> tiny = {1, 2};
  EXPECT_TRUE(find_peak(tiny.data(), 2, 0, false).empty());
}

namespace {

struct RefPeak {
  int start, end, area, argmax, height;
};

// The search written out step by step from its description, with its own
// smoothing: halves round away from zero, values compare as unsigned.
std::vector<RefPeak> ReferencePeaks(std::vector<uint16_t> h, size_t* candidates = nullptr) {
  const int n = static_cast<int>(h.size());
  h[0] = h[1];
  std::vector<int> G(n), B(n);
  const auto round_half_away = [](double v) { return static_cast<int>(std::floor(v + 0.5)); };
  for (int i = 1; i + 1 < n; ++i) G[i] = round_half_away(0.43047237 * h[i] + 0.28476378 * (h[i - 1] + h[i + 1]));
  G[0] = round_half_away((0.43047237 * h[0] + 0.28476378 * h[1]) * 1.3981396);
  G[n - 1] = round_half_away((0.43047237 * h[n - 1] + 0.28476378 * h[n - 2]) * 1.3981396);
  for (int o = 0; o < n; ++o) {
    double sum = 0;
    int count = 0;
    for (int i = std::max(0, o - 2); i <= std::min(n - 1, o + 2); ++i) sum += G[i], ++count;
    B[o] = round_half_away(sum / count);
  }
  std::vector<RefPeak> peaks;
  int open = -1, area = 0;
  for (int i = 0; i < n; ++i) {
    if (G[i] > B[i]) {
      if (open < 0) open = i, area = 0;
      area += G[i] - B[i];
    } else if (open >= 0) {
      peaks.push_back({open, i, area, 0, 0});
      open = -1;
    }
  }
  if (open > 0) peaks.push_back({open, n, area, 0, 0});
  std::vector<RefPeak> kept;
  for (const auto& p : peaks)
    if (p.area > 2) kept.push_back(p);
  for (auto& p : kept) {
    int best = p.start;
    for (int i = p.start; i < p.end; ++i)
      if (G[i] > G[best]) best = i;
    p.argmax = best;
    const int e = G[best] / 20;
    if (p.start > 0 && G[p.start] > G[p.start - 1] + e) {
      int k = p.start - 1;
      while (k > 0 && G[k - 1] + e < G[k]) --k;
      p.start = k;
    }
    if (p.end < n && G[p.end - 1] > G[p.end] + e) {
      int k = p.end;
      while (k + 1 < n && G[k + 1] + e < G[k]) ++k;
      p.end = k;
    } else {
      p.end -= 1;
    }
    p.height = G[best] - B[best];
  }
  if (candidates != nullptr) *candidates = kept.size();
  if (kept.size() > 2) {
    std::stable_sort(kept.begin(), kept.end(), [](const RefPeak& a, const RefPeak& b) { return a.height > b.height; });
    kept.resize(2);
  }
  return kept;
}

}  // namespace

TEST(Rin30FindPeak, EveryFieldMatchesTheStepsOnRandomHistograms) {
  cv::RNG rng(20261215);
  size_t with_peaks = 0, cut = 0;
  for (int t = 0; t < 200000; ++t) {
    const int n = t % 7 == 0 ? rng.uniform(3, 64) : 64;
    std::vector<uint16_t> h(n);
    switch (t % 3) {
      case 0: {  // pulses on an ambient floor
        std::vector<std::pair<double, double>> pulses;
        for (int k = rng.uniform(0, 5); k > 0; --k) pulses.emplace_back(rng.uniform(-2.0, n + 2.0), rng.uniform(0.0, 3000.0));
        const double ambient = rng.uniform(0.0, 200.0), width = rng.uniform(0.4, 3.0);
        for (int b = 0; b < n; ++b) {
          double v = ambient + rng.gaussian(std::sqrt(ambient + 1.0));
          for (const auto& p : pulses) v += p.second * std::exp(-0.5 * std::pow((b - p.first) / width, 2));
          h[b] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
        }
        break;
      }
      case 1:  // small counts: ties and flat runs
        for (auto& v : h) v = static_cast<uint16_t>(rng.uniform(0, 6));
        break;
      default:  // anything, up to the largest sample
        for (auto& v : h) v = static_cast<uint16_t>(rng.uniform(0, 65536));
        break;
    }
    size_t candidates = 0;
    const std::vector<RefPeak> want = ReferencePeaks(h, &candidates);
    std::vector<uint16_t> work = h;
    const std::vector<Peak> got = find_peak(work.data(), n, 0, false);
    ASSERT_EQ(want.size(), got.size()) << "histogram " << t;
    EXPECT_EQ(h[1], work[0]);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "histogram " << t << " peak " << i);
      ASSERT_EQ(static_cast<float>(want[i].start), got[i].start);
      ASSERT_EQ(want[i].end, got[i].end);
      ASSERT_EQ(want[i].area, got[i].area);
      ASSERT_EQ(want[i].argmax, got[i].argmax);
      ASSERT_EQ(want[i].height, got[i].height);
      ASSERT_EQ(-1.0f, got[i].position);
    }
    with_peaks += !want.empty();
    cut += candidates > 2;
  }
  // The draw reaches peaks, and cuts to the two highest, often enough to mean something.
  EXPECT_GT(with_peaks, 50000u);
  EXPECT_GT(cut, 5000u);
}

namespace {

struct FrameRun {
  cv::Mat distance, amplitude;
  std::vector<PeakResult> records;
};

// parseDTOF over a synthetic frame with the table for its bin width.
FrameRun RunFrame(std::vector<uint16_t>& raw, const syn30::Scene& s, int binning = 0, int bintime = -1,
                  cv::Mat table = cv::Mat(), uint16_t prefill = 0) {
  if (bintime < 0) bintime = s.bintime;
  static std::vector<float> keep;
  if (table.empty()) {
    keep = syn30::CpuTemplateTable(bintime);
    table = cv::Mat(static_cast<int>(keep.size() / 9), 9, CV_32FC1, keep.data());
  }
  FrameRun out{cv::Mat(s.rows, s.cols, CV_16UC1, cv::Scalar(prefill)),
               cv::Mat(s.rows, s.cols, CV_16UC1, cv::Scalar(prefill)),
               std::vector<PeakResult>(static_cast<size_t>(s.rows) * s.cols)};
  std::memset(out.records.data(), 0xEE, out.records.size() * sizeof(PeakResult));
  DTOF_Mat<uint16_t> m{raw.data(), s.rows, s.cols, 64, 68};
  std::vector<cv::Point> debug = {cv::Point(1, 1)};
  parseDTOF(m, table, out.distance, out.amplitude, bintime, debug, binning, 1.0f, out.records.data(), 0, 1, 1);
  EXPECT_TRUE(debug.empty());
  return out;
}

}  // namespace

TEST(Rin30ParseDtof, DistancesOfASlopedPlaneWithPileUp) {
  // Every sub-bin phase of the pulse between 1.5 m and 7 m; the forward
  // pile-up matches the search's dead time of 23000 / bintime bins.
  for (const int bintime : {1000, 2000}) {
    syn30::Scene s;
    s.rows = 24;
    s.cols = 30;
    s.bintime = bintime;
    s.noise = false;
    s.dead_bins = 23000 / bintime;
    const double near = bintime == 1000 ? 1500 : 3000, far = bintime == 1000 ? 7000 : 14000;
    s.distance = [&](int r, int c) { return near + (far - near) * (r * s.cols + c) / (s.rows * s.cols - 1.0); };
    auto raw = syn30::Frame(s);
    const FrameRun run = RunFrame(raw, s);
    for (int r = 0; r < s.rows; ++r)
      for (int c = 0; c < s.cols; ++c) {
        const double truth = s.distance(r, c);
        ASSERT_NEAR(run.distance.at<uint16_t>(r, c), truth, 20.0) << bintime << " " << r << "," << c;
        const PeakResult& p = run.records[r * s.cols + c];
        EXPECT_EQ(p.shots, 0);
        EXPECT_EQ(p.width1 | p.width2 | p.signal, 0);
        EXPECT_NEAR(p.dist1 / 64.0 * syn30::BinMm(bintime), truth, 20.0);
        EXPECT_EQ(run.amplitude.at<uint16_t>(r, c), p.amp1);
        EXPECT_NEAR(p.amp1, s.amplitude, 0.1 * s.amplitude);
      }
  }
}

TEST(Rin30ParseDtof, NoisyFrameStaysWithinTolerance) {
  syn30::Scene s;
  s.rows = 40;
  s.cols = 36;
  s.amplitude = 600;
  s.dead_bins = 23;
  s.distance = syn30::Plane(2000, 40, 10);
  auto raw = syn30::Frame(s);
  const FrameRun run = RunFrame(raw, s);
  std::vector<double> err;
  for (int r = 0; r < s.rows; ++r)
    for (int c = 0; c < s.cols; ++c) err.push_back(std::abs(run.distance.at<uint16_t>(r, c) - s.distance(r, c)));
  std::sort(err.begin(), err.end());
  EXPECT_LT(err[err.size() / 2], 20.0);
  EXPECT_LT(err[err.size() * 95 / 100], 40.0);
}

TEST(Rin30ParseDtof, TwoReturnsFillBothSlotsInBinOrder) {
  syn30::Scene s;
  s.rows = 4;
  s.cols = 6;
  s.noise = false;
  s.distance = syn30::Plane(2000);
  s.second = syn30::Plane(5000);
  s.amplitude = 120;
  s.second_amplitude = 300;
  s.dead_bins = 23;
  auto raw = syn30::Frame(s);
  const FrameRun run = RunFrame(raw, s);
  for (const PeakResult& p : run.records) {
    EXPECT_NEAR(p.dist1 / 64.0 * syn30::BinMm(s.bintime), 2000, 20);
    EXPECT_NEAR(p.dist2 / 64.0 * syn30::BinMm(s.bintime), 5000, 20);
    EXPECT_NEAR(p.amp1, 120, 12);
    EXPECT_NEAR(p.amp2, 300, 30);
    EXPECT_EQ(p.shots, 0);
  }
  // The stronger return makes the images.
  EXPECT_NEAR(run.distance.at<uint16_t>(1, 1), 5000, 20);
  EXPECT_EQ(run.amplitude.at<uint16_t>(1, 1), run.records[7].amp2);
}

TEST(Rin30ParseDtof, UnmeasurablePixelsKeepTheirDistance) {
  syn30::Scene s;
  s.rows = 4;
  s.cols = 4;
  s.noise = false;
  s.dead_bins = 23;
  s.saturated = [](int r, int c) { return r == 1 && c == 2; };
  s.distance = [](int r, int c) { return r == 2 && c == 0 ? 0.0 : 2500.0; };  // (2, 0) has no return
  auto raw = syn30::Frame(s);
  raw[(3 * 4 + 3) * 68 + 64] = 0;  // image pixel (2, 3) at raw row 3: no shots
  const FrameRun run = RunFrame(raw, s, 0, -1, cv::Mat(), 777);
  struct Case {
    int r, c;
    uint16_t amp, dist, word7;
  } cases[] = {
      {1, 2, 0, 777, 0xFFFF},  // saturated
      {2, 3, 0, 777, 0xFFFF},  // no shots
      {2, 0, 0, 777, 0},       // no peak: whole record 0, distance kept
  };
  for (const Case& k : cases) {
    EXPECT_EQ(run.amplitude.at<uint16_t>(k.r, k.c), k.amp) << k.r << "," << k.c;
    EXPECT_EQ(run.distance.at<uint16_t>(k.r, k.c), k.dist) << k.r << "," << k.c;
    EXPECT_EQ(run.records[k.r * 4 + k.c].shots, k.word7) << k.r << "," << k.c;
  }
  EXPECT_EQ(run.records[2 * 4 + 0].amp1, 0);
  EXPECT_EQ(run.records[2 * 4 + 0].dist1, 0);
  EXPECT_NEAR(run.distance.at<uint16_t>(0, 0), 2500, 20);
}

TEST(Rin30ParseDtof, BinningAndArgumentRules) {
  syn30::Scene s;
  s.rows = 6;
  s.cols = 8;
  s.noise = true;
  s.amplitude = 400;
  s.distance = syn30::Plane(3000, 20);
  const auto frame = syn30::Frame(s);
  // Binning 2 is radius 0: the pixel's own record, divided by 1, and the frame
  // is not modified.
  auto a = frame, b = frame;
  const FrameRun plain = RunFrame(a, s, 0);
  const FrameRun own = RunFrame(b, s, 2);
  EXPECT_EQ(cv::norm(plain.distance, own.distance, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(plain.amplitude, own.amplitude, cv::NORM_INF), 0);
  EXPECT_EQ(b, frame);
  EXPECT_NE(a, frame);  // without binning the records are worked on in place
  // Binning 1 averages the 3 x 3 neighbourhood (rounded up): a pixel's
  // result is that of a frame holding the mean record.
  auto c = frame;
  const FrameRun binned = RunFrame(c, s, 1);
  std::vector<uint16_t> mean(68 * 2 * 2);
  for (int i = 0; i < 68; ++i) {
    int sum = 0;
    for (int y = 1; y <= 3; ++y)
      for (int x = 1; x <= 3; ++x) sum += frame[((y ^ 1) * s.cols + x) * 68 + i];
    mean[i] = static_cast<uint16_t>((sum + 8) / 9);
  }
  for (int k = 1; k < 4; ++k) std::copy(mean.begin(), mean.begin() + 68, mean.begin() + 68 * k);
  syn30::Scene one = s;
  one.rows = one.cols = 2;
  const FrameRun m = RunFrame(mean, one);
  EXPECT_EQ(binned.distance.at<uint16_t>(2, 2), m.distance.at<uint16_t>(0, 0));
  EXPECT_EQ(binned.amplitude.at<uint16_t>(2, 2), m.amplitude.at<uint16_t>(0, 0));

  // A block of fewer than 8 rows offers no fit: amplitude 0 everywhere.
  std::vector<float> small(7 * 9, 0.5f);
  auto d = frame;
  const FrameRun none = RunFrame(d, s, 0, -1, cv::Mat(7, 9, CV_32FC1, small.data()));
  EXPECT_EQ(cv::countNonZero(none.amplitude), 0);
  EXPECT_EQ(cv::countNonZero(none.distance), 0);

  // At most 500 ps the shot count is 1995 whatever the record says.
  syn30::Scene fast = s;
  fast.bintime = 500;
  fast.distance = syn30::Plane(1500, 10);
  auto e = syn30::Frame(fast), f = e;
  for (size_t p = 0; p < f.size() / 68; ++p) f[p * 68 + 64] = static_cast<uint16_t>(100 + p);
  const FrameRun r1 = RunFrame(e, fast), r2 = RunFrame(f, fast);
  EXPECT_EQ(cv::norm(r1.amplitude, r2.amplitude, cv::NORM_INF), 0);
  EXPECT_GT(cv::countNonZero(r1.amplitude), 0);

  // A bin width below 5 ps writes nothing.
  auto g = frame;
  auto table = syn30::CpuTemplateTable(1000);
  const FrameRun untouched = RunFrame(g, s, 0, 4, cv::Mat(128, 9, CV_32FC1, table.data()), 321);
  EXPECT_EQ(g, frame);
  EXPECT_EQ(cv::countNonZero(untouched.distance != 321), 0);
  EXPECT_EQ(untouched.records[0].shots, 0xEEEE);
}

namespace {

// The far-range rescale of one record as the rule reads: the ambient level M
// from the first 16 bins (their running sum stays under 2200 here, so M is
// the fifth smallest of them), bin 0 set to bin 1, then with box means Bb of
// radius 3 (rounded, halves up) gain[i] = max(128, M x 128 / Bb[i]), Gm[i]
// the largest gain over bins i - 3 .. i + 3, and bin i = Gm[i] x bin i / 128.
std::vector<uint16_t> FarRescaled(std::vector<uint16_t> rec, int* ambient) {
  const int n = static_cast<int>(rec.size());
  std::vector<int> first(rec.begin(), rec.begin() + 16);
  std::sort(first.begin(), first.end());
  const int64_t M = first[4];
  *ambient = static_cast<int>(M);
  rec[0] = rec[1];
  std::vector<int64_t> gain(n);
  for (int i = 0; i < n; ++i) {
    int64_t sum = 0, cnt = 0;
    for (int j = std::max(0, i - 3); j <= std::min(n - 1, i + 3); ++j) sum += rec[j], ++cnt;
    const int64_t mean = (2 * sum + cnt) / (2 * cnt);
    gain[i] = std::max<int64_t>(128, M * 128 / std::max<int64_t>(1, mean));
  }
  std::vector<uint16_t> out(n);
  for (int i = 0; i < n; ++i) {
    int64_t g = 0;
    for (int j = std::max(0, i - 3); j <= std::min(n - 1, i + 3); ++j) g = std::max(g, gain[j]);
    out[i] = static_cast<uint16_t>(g * rec[i] / 128);
  }
  return out;
}

}  // namespace

// From a bin width of 4000 ps on, bins far out, where the ambient counts have
// faded, are raised towards the ambient level; the records are worked on in
// place, so the frame after the search holds the rescaled bins. Ambient
// levels of about 40 and of about 120 counts (above the 64 bins) per pixel;
// the words after the bins and the memory after the frame stay as they were.
TEST(Rin30ParseDtof, FarBinsOfLongBinWidthsRaisedTowardsTheAmbient) {
  const int rows = 2, cols = 3, words = 68;
  std::vector<uint16_t> frame(static_cast<size_t>(rows * cols + 1) * words, 0xBEEF);  // one guard record
  std::mt19937 rng(7);
  for (int p = 0; p < rows * cols; ++p) {
    uint16_t* rec = &frame[static_cast<size_t>(p) * words];
    const double ambient = p % 2 ? 120 : 40;
    std::uniform_int_distribution<int> jitter(-8, 8);
    for (int b = 0; b < 64; ++b) {
      const double fade = b < 16 ? 1.0 : std::exp(-(b - 16) / 10.0);
      const double pulse = 300 * std::exp(-0.5 * std::pow((b - 24 - p) / 1.2, 2));
      rec[b] = static_cast<uint16_t>(std::max(1.0, ambient * fade + pulse + jitter(rng) * (b < 16 ? 1 : 0.25)));
    }
    rec[64] = 2000;  // shots
    rec[65] = 0;
  }
  for (const int bintime : {3999, 4000, 8000}) {
    SCOPED_TRACE(bintime);
    std::vector<uint16_t> raw = frame;
    DTOF_Mat<uint16_t> m{raw.data(), rows, cols, 64, words};
    cv::Mat distance, amplitude;
    std::vector<cv::Point> debug;
    parseDTOF(m, cv::Mat(), distance, amplitude, bintime, debug, 0, 1.0f, nullptr, 0, 1, 1);
    for (int p = 0; p < rows * cols; ++p) {
      const uint16_t* before = &frame[static_cast<size_t>(p) * words];
      const uint16_t* after = &raw[static_cast<size_t>(p) * words];
      std::vector<uint16_t> want(before, before + 64);
      int M = 0;
      if (bintime >= 4000) {
        want = FarRescaled(want, &M);
        EXPECT_EQ(p % 2 ? M > 64 : M < 64, true) << "pixel " << p << " ambient " << M;
        EXPECT_GT(want[63], 2 * before[63]) << "pixel " << p << ": the far bins are raised";
      } else {
        want[0] = want[1];
      }
      EXPECT_EQ(want, std::vector<uint16_t>(after, after + 64)) << "pixel " << p;
      EXPECT_EQ(std::vector<uint16_t>(before + 64, before + words), std::vector<uint16_t>(after + 64, after + words))
          << "pixel " << p;
    }
    EXPECT_EQ(std::vector<uint16_t>(frame.end() - words, frame.end()), std::vector<uint16_t>(raw.end() - words, raw.end()));
  }
}

// A frame of more than 64 bins: while bin 31 holds at least half the ambient
// level (or the level is below 31) the search takes peaks that start within
// the first 64 bins only. Columns carry one pulse each, further out column by
// column; a peak is kept (its pixel gets an amplitude) exactly when its start,
// counted from 1, is at most 64.
TEST(Rin30ParseDtof, PeaksPastBin64OfLongerFramesLeftOut) {
  const int rows = 2, cols = 14, bins = 96, words = bins + 4, bintime = 2000;
  std::vector<uint16_t> frame(static_cast<size_t>(rows * cols) * words, 0);
  std::vector<int> first_start(cols, -1);
  for (int c = 0; c < cols; ++c) {
    std::vector<uint16_t> rec(static_cast<size_t>(words), 0);
    for (int b = 0; b < bins; ++b)
      rec[b] = static_cast<uint16_t>(6 + std::lround(400 * std::exp(-0.5 * std::pow((b - 58 - c) / 1.2, 2))));
    rec[bins] = 2000;  // shots
    for (int r = 0; r < rows; ++r) std::copy(rec.begin(), rec.end(), frame.begin() + (r * cols + c) * words);
    rec[0] = rec[1];
    const std::vector<Peak> peaks = find_peak(rec.data(), bins, 0, false);
    ASSERT_EQ(1u, peaks.size()) << "column " << c;
    first_start[c] = static_cast<int>(peaks[0].start);
  }
  ASSERT_NE(first_start.end(), std::find(first_start.begin(), first_start.end(), 63)) << "a peak at the bound";
  std::vector<float> keep = syn30::CpuTemplateTable(bintime);
  const cv::Mat table(static_cast<int>(keep.size() / 9), 9, CV_32FC1, keep.data());
  DTOF_Mat<uint16_t> m{frame.data(), rows, cols, bins, words};
  cv::Mat distance(rows, cols, CV_16UC1, cv::Scalar(0)), amplitude(rows, cols, CV_16UC1, cv::Scalar(0));
  std::vector<cv::Point> debug;
  parseDTOF(m, table, distance, amplitude, bintime, debug, 0, 1.0f, nullptr, 0, 1, 1);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) {
      EXPECT_EQ(first_start[c] + 1 <= 64, amplitude.at<uint16_t>(r, c) > 0)
          << "column " << c << " start " << first_start[c] << " amplitude " << amplitude.at<uint16_t>(r, c);
      EXPECT_EQ(amplitude.at<uint16_t>(r, c) > 0, distance.at<uint16_t>(r, c) > 0) << "column " << c;
    }
}
