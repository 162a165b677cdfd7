// Transcription of the Rin30 maximum-likelihood peak kernels, written out on
// the CPU from their rules, for the CPU-vs-OpenCL tests. The fractional steps
// (3x3 division, pile-up correction, template fit) run on a type F: float, as
// a device without cl_khr_fp16 computes them, or Half, as the board does.
#pragma once

#include <opencv2/core/cvdef.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace mle_ref {

// A half-precision value: every operation is done in float and rounded
// through cv::float16_t. Float carries more than twice half's precision plus
// two bits, so the double rounding equals half's own correctly rounded
// result for + - * / and sqrt.
struct Half {
  // The value is held as a float already rounded to half. Both conversions are explicit, so a
  // kernel written on F cannot mix the two precisions unnoticed.
  float v = 0.0f;
  Half() = default;
  explicit Half(float f) : v(static_cast<float>(cv::float16_t(f))) {}
  explicit operator float() const { return v; }
};
inline Half operator+(Half a, Half b) { return Half(a.v + b.v); }
inline Half operator-(Half a, Half b) { return Half(a.v - b.v); }
inline Half operator*(Half a, Half b) { return Half(a.v * b.v); }
inline Half operator/(Half a, Half b) { return Half(a.v / b.v); }
inline Half& operator+=(Half& a, Half b) { return a = a + b; }
inline bool operator<(Half a, Half b) { return a.v < b.v; }
inline bool operator<=(Half a, Half b) { return a.v <= b.v; }
inline bool operator==(Half a, Half b) { return a.v == b.v; }
inline Half Fmax(Half a, Half b) { return Half(std::fmax(a.v, b.v)); }
inline Half Fmin(Half a, Half b) { return Half(std::fmin(a.v, b.v)); }
inline Half Sqrt(Half a) { return Half(std::sqrt(a.v)); }
// These float overloads let the same template bodies compile for either F. fmax and fmin return
// the other operand when one is NaN.
inline float Fmax(float a, float b) { return std::fmax(a, b); }
inline float Fmin(float a, float b) { return std::fmin(a, b); }
inline float Sqrt(float a) { return std::sqrt(a); }
// An integer into F (the values stay below 2^24 or overflow half anyway).
template <class F>
F Frac(int i) {
  // For Half the value is rounded a second time: 4097 becomes 4096, and 70000 becomes infinity.
  return F(static_cast<float>(i));
}

constexpr int kWords = 68;

// The NaN test must come first, because converting NaN to an integer is undefined. Rounding is
// toward zero: 2.9 gives 2, -2.9 gives -2, and infinity gives 32767.
inline int16_t SatS16(float v) {
  if (!(v == v)) return 0;
  v = std::trunc(v);
  return static_cast<int16_t>(std::min(32767.0f, std::max(-32768.0f, v)));
}
inline uint16_t SatU16(float v) {
  if (!(v == v)) return 0;
  v = std::trunc(v);
  return static_cast<uint16_t>(std::min(65535.0f, std::max(0.0f, v)));
}

// binning1x3 then binning3x1 over a frame of h rows of w records, in place
// (words 64..67 keep their values).
template <class F = float>
void Binning3x3(std::vector<int16_t>& raw, int h, int w) {
  // The horizontal sums go to a separate buffer because each raw record is read for up to three
  // output pixels. The vertical pass then reads just mid, so it can overwrite raw.
  std::vector<int16_t> mid(raw.size(), 0);
  for (int y = 0; y < h; ++y) {
    // Output row y takes its data from raw row y ^ 1, which undoes the pairwise row exchange. With
    // h = 5, row 4 has no partner and reads itself.
    const int sy = (y ^ 1) < h ? (y ^ 1) : y;
    for (int x = 0; x < w; ++x) {
      // At the frame edge the neighbour index is clamped, so the edge pixel counts twice and the
      // sum still has three terms.
      const int xl = std::max(x - 1, 0), xr = std::min(x + 1, w - 1);
      for (int b = 0; b < 64; ++b) {
        const int s =
            raw[(sy * w + xl) * kWords + b] + raw[(sy * w + x) * kWords + b] + raw[(sy * w + xr) * kWords + b];
        mid[(y * w + x) * kWords + b] = static_cast<int16_t>(std::min(32767, std::max(-32768, s)));
      }
    }
  }
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const int yu = std::max(y - 1, 0), yd = std::min(y + 1, h - 1);
      for (int b = 0; b < 64; ++b) {
        const int s = mid[(yu * w + x) * kWords + b] + mid[(y * w + x) * kWords + b] + mid[(yd * w + x) * kWords + b];
        // The factor is 0.111, not 1/9, and the result is truncated: a sum of 900 gives 99. In
        // Half a sum of 65520 or more becomes infinity and is stored as 32767.
        raw[(y * w + x) * kWords + b] = SatS16(static_cast<float>(Frac<F>(s) * F(0.111f)));
      }
    }
}

struct ParseArgs {
  int deadtimebin = 0;
  int max_count = 1;
  int min_peak_width = 4;
  float peak2_ratio = 0.5f;
  int row_swap = 0;
  // Compared, times the base level, with the smoothed curve, whose weights add up to 17. A level
  // of 20 therefore asks for about 1.18 times the base.
  int amb_noise_level = 20;
};

// Undoes dead-time losses in one peak window, subtracts the equally corrected base level, and
// writes a 16-word record: eight counts, seven weights, then the index n of the last sample to
// fit. S must be the running sum that ParseRaw3 builds.
template <class F>
void PileupWindow(const int16_t* bins, const int* S, int start, int end, int dtb, int mc, int base, int mpw,
                  bool saturated, int16_t* rec) {
  // n = 10 marks a record without a usable peak: MatchPeak2 skips it and Postprocess zeroes its
  // amplitude. An empty window keeps this value.
  int n = 10;
  int16_t Pi[8] = {}, Wi[8] = {};
  if (end > start) {
    F P[8], W[8];
    const int span = end - start;
    for (int j = 0; j < 8; ++j) {
      const int k = start + j;
      // Samples past the window keep D = mc and r = 0. With mc of at least 1 that gives them a
      // weight of 0, and bins and S are not read beyond end.
      int D = mc, r = 0;
      if (j <= span) {
        const int kd = k - dtb;
        // D is the count in the dtb bins before k. Bins before bin 0 are taken at the base level:
        // with dtb = 10 and k = 4, S[4] - 4 * base leaves six base bins plus bins 0 to 3.
        D = S[k] - (kd >= 0 ? S[kd] : (kd + dtb) * base);
        r = bins[k];
      }
      // With mc = 2000, D = 500 and r = 150, P is 2000 / 1500 * 150 = 200 and W is 0.75. Dividing
      // before multiplying keeps the intermediate value within half's range, and D >= mc would
      // make the divisor zero or negative.
      P[j] = D >= mc ? Frac<F>(mc) : Frac<F>(mc) / Frac<F>(mc - D) * Frac<F>(r);
      W[j] = P[j] < F(1.0f) ? F(1.0f) : Frac<F>(r) / P[j];
    }
    const int den = mc - base * dtb;
    // The base level gets the same correction, in float for either F: base = 20, mc = 2000 and dtb
    // = 10 give 40000 / 1800, truncated to 22.
    const int b1 =
        den > 0 ? static_cast<int>(static_cast<float>(base) * static_cast<float>(mc) / static_cast<float>(den)) : mc;
    for (int j = 0; j < 8; ++j) P[j] = Fmax(P[j] - Frac<F>(b1), F(0.0f));
    // The window is cut before the first weight at or below w0. With W = 0.9, 0.8, 0.78, 0.70, w0
    // is 0.72, so sample 3 ends the search and n becomes 2, given a span above 3.
    const F w0 = P[0] + P[1] < F(30.0f) ? F(0.5f) * W[2] : F(0.9f) * Fmin(W[0], W[1]);
    n = span;
    for (int i = 2; i < span; ++i)
      if (W[i] <= w0) {
        n = i - 1;
        break;
      }
    for (int j = 0; j < 8; ++j) {
      Pi[j] = SatS16(static_cast<float>(P[j]));
      // Weights are stored with 14 fraction bits, so 1.0 is 16384; MatchPeak2 scales them back.
      Wi[j] = SatS16(static_cast<float>(W[j] * F(16384.0f)));
    }
    // A zero weight next to a large count comes from the D >= mc fallback, not from recorded
    // counts, so it must be cleared before the sum below.
    if (Wi[0] == 0) Pi[0] = 0;
    if (Wi[1] == 0) Pi[1] = 0;
    int sum = 0;
    for (int j = 0; j <= n; ++j) sum += Pi[j];
    if (sum < 200 && span < mpw) n = 10;
  }
  if (saturated) n = 10;
  for (int j = 0; j < 8; ++j) rec[j] = Pi[j];
  // Word 15 is needed for n, so the eighth weight is not stored; MatchPeak2 uses word 14 a second
  // time for it.
  for (int j = 0; j < 7; ++j) rec[8 + j] = Wi[j];
  rec[15] = static_cast<int16_t>(n);
}

// parse_raw3 for every pixel of a frame of count records.
template <class Fr = float>
void ParseRaw3(const std::vector<int16_t>& raw, int count, const ParseArgs& a, std::vector<int16_t>& peaks,
               std::vector<uint16_t>& results) {
  peaks.assign(static_cast<size_t>(count) * 32, 0);
  results.assign(static_cast<size_t>(count) * 8, 0);
  for (int g = 0; g < count; ++g) {
    int src = g;
    if (a.row_swap != 1) {
      // Records are 180 to a row, so g = 185 reads record 5 and g = 5 reads record 185. Binning3x3
      // already makes this exchange, so its output needs row_swap = 1 to stay in order.
      const int partner = ((g / 180) ^ 1) * 180 + g % 180;
      if (partner < count) src = partner;
    }
    const int16_t* bins = &raw[static_cast<size_t>(src) * kWords];
    const int dtb = std::max(a.deadtimebin, 0);
    // x[k] stands for bin k - 2. Bin 0 is replaced by bin 1, and bin 63 is repeated past the end
    // so that the five-tap filter has input there.
    int x[74];
    for (int k = 0; k < 3; ++k) x[k] = bins[1];
    for (int k = 1; k < 64; ++k) x[k + 2] = bins[k];
    for (int k = 64; k < 72; ++k) x[k + 2] = bins[63];
    int base = (bins[1] + bins[2]) >> 1;
    // A strong bin 2 must not raise the base level: bins of 10 and 60 average 35, which is above
    // 20, so the base becomes 10.
    if (base > 2 * bins[1]) base = bins[1];
    // Smoothed curve at bins -2..65 (index + 2).
    int G[68];
    for (int i = 0; i <= 65; ++i) G[i + 2] = 2 * x[i] + 4 * x[i + 1] + 5 * x[i + 2] + 4 * x[i + 3] + 2 * x[i + 4];
    // The marks test at bin 0 reads the curve down to bin -2, so these two entries must be filled.
    G[0] = G[2];
    G[1] = G[3];
    auto Gb = [&](int b) { return G[b + 2]; };
    // D is the second difference of the curve. R keeps it on rising flanks and F on falling ones,
    // so their local maxima mark where a peak begins and ends.
    auto D = [&](int i) { return Gb(i - 1) + Gb(i + 1) - 2 * Gb(i); };
    auto R = [&](int i) { return Gb(i + 1) > Gb(i - 1) ? D(i) : 0; };
    auto F = [&](int i) { return Gb(i + 1) <= Gb(i - 1) ? D(i) : 0; };
    bool marked[64];
    for (int b = 0; b < 64; ++b)
      marked[b] =
          (R(b) >= R(b - 1) && R(b) > R(b + 1) && R(b) > 0) || (F(b) >= F(b - 1) && F(b) > F(b + 1) && F(b) > 0);
    // Marking both end bins gives the searches below a stop on either side of an inner peak.
    marked[0] = marked[63] = true;
    // Top three maxima (value, bin), one candidate per pair of bins.
    std::pair<int, int> top[3] = {{0, 0}, {0, 0}, {0, 0}};
    // Two neighbouring bins cannot both pass the test, so a pair yields at most one candidate. On
    // a plateau the last bin is taken.
    for (int b = 0; b < 64; b += 2) {
      int cand = -1;
      for (int q = b; q <= b + 1; ++q)
        if (Gb(q) >= Gb(q - 1) && Gb(q) > Gb(q + 1) && Gb(q) > 0) cand = q;
      // A candidate must beat the third entry, then moves up by swaps. Comparisons are strict, so
      // among equal maxima the earlier bin stays ahead.
      if (cand < 0 || Gb(cand) <= top[2].first) continue;
      top[2] = {Gb(cand), cand};
      if (top[2].first > top[1].first) {
        std::swap(top[1], top[2]);
        if (top[1].first > top[0].first) std::swap(top[0], top[1]);
      }
    }
    auto left = [&](int p) {
      int l = -1;
      for (int b = 0; b < p; ++b)
        if (marked[b]) l = b;
      return static_cast<uint8_t>(l);
    };
    auto right = [&](int p) {
      for (int b = p; b < 64; ++b)
        if (marked[b]) return static_cast<uint8_t>(b);
      return static_cast<uint8_t>(63);
    };
    uint8_t s1 = 0, e1 = 0, s2 = 0, e2 = 0;
    const int floor_level = base * a.amb_noise_level;
    // The third maximum serves as the noise reference for both peaks; it is 0 when fewer than
    // three maxima exist.
    const float third = 1.2f * static_cast<float>(top[2].first);
    if (static_cast<float>(top[0].first) > third && top[0].first > floor_level) {
      s1 = left(top[0].second);
      e1 = std::min({uint8_t{63}, static_cast<uint8_t>(s1 + 7), right(top[0].second)});
    }
    const int gap = top[1].second - top[0].second;
    // A second peak that follows the first within the dead time has lost counts to it, so a much
    // lower ratio is enough.
    const float s = gap > 0 && gap < dtb ? 0.02f : a.peak2_ratio;
    if (static_cast<float>(top[1].first) > third &&
        static_cast<float>(top[1].first) > s * static_cast<float>(top[0].first) && top[1].first > floor_level) {
      s2 = static_cast<uint8_t>(left(top[1].second) + 1);
      e2 = std::min({uint8_t{63}, static_cast<uint8_t>(s2 + 7), right(top[1].second)});
    }
    // Windows are ordered by start bin, not by strength. A missing peak is the window 0 to 0, so a
    // lone peak that starts later ends up in the second record.
    if (s1 > s2) std::swap(s1, s2), std::swap(e1, e2);
    // S[k] excludes bin k itself and starts with dtb bins of base level, which PileupWindow relies
    // on.
    int S[64], run = base * dtb, total = 0;
    for (int k = 0; k < 64; ++k) {
      S[k] = run;
      run += bins[k];
      total += bins[k];
    }
    const int shots = bins[64] + bins[65] * 4096;
    const int mc = a.max_count * shots;
    const bool sat = static_cast<float>(total) > 1.9f * static_cast<float>(mc);
    int16_t* rec = &peaks[static_cast<size_t>(g) * 32];
    PileupWindow<Fr>(bins, S, s1, e1, dtb, mc, base, a.min_peak_width, sat, rec);
    PileupWindow<Fr>(bins, S, s2, e2, dtb, mc, base, a.min_peak_width, sat, rec + 16);
    uint16_t* res = &results[static_cast<size_t>(g) * 8];
    // Postprocess reads n and the start bins from here and later overwrites them with amplitudes
    // and distances.
    res[0] = static_cast<uint16_t>(rec[15]);
    res[1] = static_cast<uint16_t>(e1 - s1);
    res[2] = s1;
    res[3] = static_cast<uint16_t>(rec[31]);
    res[4] = static_cast<uint16_t>(e2 - s2);
    res[5] = s2;
    res[6] = static_cast<uint16_t>(total);
    res[7] = static_cast<uint16_t>(shots);
  }
}

// Compares the window with the template shifted by t samples, taking every fifth sample because
// the template has five per bin. Samples outside the 64 entries count as 0, so a negative t is
// allowed.
template <class F>
F FitError(const uint8_t* tmpl, int t, const F* p, const F* v, unsigned n, F sp, uint16_t* amp) {
  F T[8], st(0.0f);
  for (int k = 0; k < 8; ++k) {
    const int i = t + 5 * k;
    T[k] = Frac<F>(i >= 0 && i < 64 ? tmpl[i] : 0) * F(0.001f);
  }
  for (int k = 0; k < 8; ++k)
    if (static_cast<unsigned>(k) <= n) st += T[k];
  // In Half this value is infinity, as is the caller's starting best, so such a shift never wins.
  // amp is left untouched here, hence the callers initialise it.
  if (st == F(0.0f)) return F(1e5f);
  // The amplitude is the ratio of the sums over samples 0 to n: sp = 600 and st = 2.4 give 50.
  const float a = static_cast<float>(sp) / static_cast<float>(st) * 0.2f;
  *amp = !(a == a) ? 2000 : SatU16(std::fmin(a, 2000.0f));
  F e(0.01f);
  for (int k = 0; k < 8; ++k) {
    const F tk = T[k] / st, d = tk - p[k];
    // The divisor has a floor of 0.001, so samples where both shapes are zero do not divide by
    // zero.
    e += d * d * v[k] / Fmax(Fmax(tk, p[k]), F(0.001f));
  }
  return e;
}

// match_peak2 over records rows x w (w records a row).
template <class F = float>
void MatchPeak2(std::vector<int16_t>& peaks, const uint8_t* tmpl, int w, int use_weight, int rows) {
  for (int row = 0; row < rows; ++row)
    for (int r = 0; r < w; ++r) {
      int16_t* rec = &peaks[(static_cast<size_t>(row) * w + r) * 16];
      const unsigned n = static_cast<uint16_t>(rec[15]);
      if (n > 8) continue;
      F p[8], v[8];
      for (int k = 0; k < 8; ++k) p[k] = Frac<F>(rec[k]);
      for (int k = 0; k < 7; ++k) v[k] = Frac<F>(rec[8 + k]);
      v[7] = Frac<F>(rec[14]);
      for (int k = 0; k < 8; ++k) {
        v[k] = v[k] * F(6.1035e-5f);
        // A stored 12288 is about 0.75, which becomes 0.56 when squared or 0.87 as a root.
        v[k] = use_weight ? v[k] * v[k] : Sqrt(v[k]);
      }
      F sp(0.0f);
      for (int k = 0; k < 8; ++k)
        if (static_cast<unsigned>(k) <= n) sp += p[k];
      // If sp is 0 the shares are NaN, no shift beats best, and the record ends with amplitude and
      // offset 0.
      for (int k = 0; k < 8; ++k) p[k] = p[k] / sp;
      F best(1e5f);
      int bt = 0;
      uint16_t amp = 0;
      auto visit = [&](int t) {
        uint16_t a = 0;
        const F e = FitError(tmpl, t, p, v, n, sp, &a);
        if (e < best) best = e, bt = t, amp = a;
      };
      // The search narrows from whole bins of five samples to single samples. o1 and o2 freeze
      // each stage's centre, because visit moves bt while the next shifts are tried.
      for (int t : {0, 5, 10, 15}) visit(t);
      const int o1 = bt;
      for (int t : {o1 - 4, o1 - 2, o1 + 2, o1 + 4}) visit(t);
      const int o2 = bt;
      for (int t : {o2 - 2, o2 + 2, o2 - 1, o2 + 1}) visit(t);
      // A best shift two samples from o2 lies at the edge of the last stage, so the minimum is not
      // enclosed and the peak is dropped.
      if (bt - o2 == 2 || bt - o2 == -2) {
        rec[0] = rec[1] = 0;
        continue;
      }
      uint16_t unused = 0;
      const F m = FitError(tmpl, bt, p, v, n, sp, &unused);
      const F e1 = FitError(tmpl, bt - 1, p, v, n, sp, &unused);
      const F e2 = FitError(tmpl, bt + 1, p, v, n, sp, &unused);
      // The vertex of a parabola through three errors refines the shift. Errors 0.05, 0.02 and
      // 0.03 give a = 0.04 and b = -0.01, so the offset is bt + 0.25.
      const float a = static_cast<float>(e1 + e2 - F(2.0f) * m), b = static_cast<float>((e2 - e1) / F(2.0f));
      const float offset = static_cast<float>(bt) - b / a;
      rec[0] = static_cast<int16_t>(std::min<uint16_t>(amp, 2000));
      // The offset has 11 fraction bits. Shifts of 16 or more exceed the signed range, so the word
      // holds unsigned bits, and Postprocess reads it that way.
      rec[1] = static_cast<int16_t>(SatU16(std::fmax(0.0f, offset * 2048.0f)));
    }
}

// Turns start bins and fitted shifts into distances of 64 units per bin, and scales amplitudes to
// 2000 shots. It replaces its own inputs in results, so it must run once, after ParseRaw3 and
// MatchPeak2.
inline void Postprocess(const std::vector<int16_t>& peaks, std::vector<uint16_t>& results, int count) {
  const float k = -1.0f / 2048.0f / 5.0f * 64.0f;
  for (int g = 0; g < count; ++g) {
    uint16_t* R = &results[static_cast<size_t>(g) * 8];
    const uint16_t* M = reinterpret_cast<const uint16_t*>(&peaks[static_cast<size_t>(g) * 32]);
    const uint16_t a1 = R[0] > 7 ? 0 : M[0];
    // Five bins are added for the template centre at sample 25, and a larger shift means an
    // earlier pulse. Start bin 18 with shift 10 (M[1] = 20480) gives 23 * 64 - 128 = 1344.
    R[2] = a1 != 0 ? SatU16(static_cast<float>((R[2] + 5) * 64) + static_cast<float>(M[1]) * k) : 0;
    uint16_t a2 = R[3] > 7 ? 0 : M[16];
    if (a2 < 10) a2 = 0;
    R[5] = a2 != 0 ? SatU16(static_cast<float>((R[5] + 5) * 64) + static_cast<float>(M[17]) * k) : 0;
    if (R[7] == 0) {
      R[0] = R[3] = 0;
      continue;
    }
    // A fitted amplitude of 50 from 4000 shots becomes 25.
    const float f = 2000.0f / static_cast<float>(R[7]);
    R[0] = SatU16(static_cast<float>(a1) * f);
    R[3] = SatU16(static_cast<float>(a2) * f);
  }
}

}  // namespace mle_ref
