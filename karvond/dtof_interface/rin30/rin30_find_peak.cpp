// CPU peak search of one Rin30 histogram: Gaussian smoothing, a box-mean
// baseline, runs above the baseline widened along their flanks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "rin30_module.h"

namespace {

// Clamping before the cast matters: converting an out-of-range double to an integer type is
// undefined. For uint16_t, 2.5 gives 3 and 70000.0 gives 65535; a NaN ends up as the lowest value.
template <typename T>
T RoundSample(double v) {
  const double r = std::round(v);  // halves away from zero
  const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::min(hi, std::max(lo, r)));
}

}  // namespace

// The window is cut at both ends and the sum divided by the bins really used: with r = 2, bin 0
// averages bins 0 to 2 and divides by 3. src must not point into out, because assign overwrites it
// first.
template <typename T>
void blur_line(const T* src, int n, int r, std::vector<T>& out) {
  out.assign(static_cast<size_t>(std::max(n, 0)), T());
  for (int o = 0; o < n; ++o) {
    const int a = std::max(0, o - r), b = std::min(n - 1, o + r);
    double sum = 0.0;
    for (int i = a; i <= b; ++i) sum += static_cast<double>(src[i]);
    out[static_cast<size_t>(o)] = b >= a ? RoundSample<T>(sum / (b - a + 1)) : T();
  }
}

template <typename T>
void gaussianblur_line3(const T* src, int n, std::vector<T>& out) {
  // out only grows, so entries past n keep their old content when a longer buffer is passed in.
  if (static_cast<int>(out.size()) < n) out.resize(static_cast<size_t>(std::max(n, 0)));
  if (n < 2) {
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = src[i];
    return;
  }
  // c + 2 * s is 1, so flat input keeps its level. At the ends one neighbour is missing, and edge
  // = 1 / (c + s) restores the sum of the weights to 1.
  const double c = 0.43047237, s = 0.28476378, edge = 1.3981396;
  for (int i = 1; i < n - 1; ++i)
    out[static_cast<size_t>(i)] = RoundSample<T>(c * src[i] + s * (static_cast<double>(src[i - 1]) + src[i + 1]));
  out[0] = RoundSample<T>((c * src[0] + s * src[1]) * edge);
  out[static_cast<size_t>(n - 1)] = RoundSample<T>((c * src[n - 1] + s * src[n - 2]) * edge);
}

// Needs at least three bins and returns at most two peaks. The last two parameters are ignored. Up
// to two peaks come back in bin order; only a longer list is sorted by height.
template <typename T>
std::vector<Peak> find_peak(T* h, int n, int, bool) {
  std::vector<Peak> peaks;
  if (h == nullptr || n < 3) return peaks;
  // This writes into the caller's record, so the count bin 0 held on entry never reaches the
  // smoothing.
  h[0] = h[1];
  std::vector<T> G(static_cast<size_t>(n)), B;
  gaussianblur_line3(h, n, G);
  blur_line(G.data(), n, 2, B);
  Peak open;
  bool in_peak = false;
  for (int i = 0; i < n; ++i) {
    // The comparison is strict, so a flat stretch, where smoothed value and baseline agree, opens
    // no run.
    if (G[i] > B[i]) {
      if (!in_peak) {
        open = Peak();
        open.start = static_cast<float>(i);
        in_peak = true;
      }
      open.area += static_cast<int>(G[i]) - static_cast<int>(B[i]);
    } else if (in_peak) {
      // Here end is exclusive, one past the run. The flank step below turns it into the last bin
      // of the peak, which is what FitPeak expects.
      open.end = i;
      peaks.push_back(std::move(open));
      in_peak = false;
    }
  }
  // A run still open at the last bin is closed at n, but one that has lasted since bin 0 has no
  // rising flank and is dropped.
  if (in_peak && open.start > 0) {
    open.end = n;
    peaks.push_back(std::move(open));
  }
  // Each bin of a run adds at least 1 to the area, so this drops runs such as two bins lying 1
  // above the baseline, or a single bin lying 2 above it.
  peaks.erase(std::remove_if(peaks.begin(), peaks.end(), [](const Peak& p) { return p.area <= 2; }), peaks.end());
  for (Peak& p : peaks) {
    const int start = static_cast<int>(p.start);
    int best = start;
    for (int i = start; i < p.end; ++i)
      if (G[i] > G[best]) best = i;
    p.argmax = best;
    // A twentieth of the smoothed maximum is the least drop per bin that still counts as flank: 5
    // for a maximum of 100, and 0 below 20, where any drop counts.
    const int e = static_cast<int>(G[best]) / 20;
    auto g = [&](int i) { return static_cast<int>(G[i]); };
    // The start moves left while each further bin falls by more than e. With G = 10, 30, 60, 100,
    // a start at bin 3 and e = 5, it goes through bins 2 and 1 to bin 0.
    if (start > 0 && g(start) > g(start - 1) + e) {
      int k = start - 1;
      while (k > 0 && g(k - 1) + e < g(k)) --k;
      p.start = static_cast<float>(k);
    }
    if (p.end < n && g(p.end - 1) > g(p.end) + e) {
      int k = p.end;
      while (k + 1 < n && g(k + 1) + e < g(k)) ++k;
      p.end = k;
    } else {
      p.end = p.end - 1;
    }
    // At least 1, since best lies inside the run. FitPeak later replaces this value with the
    // fitted height.
    p.height = g(best) - static_cast<int>(B[best]);
  }
  if (peaks.size() > 2) {
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.height > b.height; });
    peaks.resize(2);
    // Positions are not fitted yet (all -1): the order by position keeps these two as they are.
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.position < b.position; });
  }
  return peaks;
}

namespace {

// Ambient level of a record from its first bins (before bin 0 is replaced).
template <typename T>
int AmbientLevel(const T* rec, int bins, int bintime, float d) {
  // Integer mean of bins 1 and 2 for short bin times, unless the record has exactly 64 bins; bin 0
  // is left out.
  if (!(bintime > 1999 || bins == 64)) return (static_cast<int>(rec[1]) + static_cast<int>(rec[2])) / 2;
  const int first = std::min(bins, 16);
  const double limit = 2200.0 * static_cast<double>(d);
  double run = 0.0;
  // k stays 16 when the running sum never passes the limit; otherwise it is the index of the bin
  // that passed it.
  int k = 16;
  for (int i = 0; i < first; ++i) {
    run += static_cast<double>(rec[i]);
    if (run > limit) {
      k = i;
      break;
    }
  }
  if (k == 0) return 0;
  // The bins up to the one that crossed the limit, zeros after; the first k sorted.
  int a[16] = {};
  for (int i = 0; i <= std::min(k, first - 1); ++i) a[i] = static_cast<int>(rec[i]);
  std::sort(a, a + std::min(k, 16));
  // For k of 5 or more this is the fifth smallest of the first k entries, so a few high bins among
  // them do not lift it. For k = 4 it is the crossing bin itself, and for smaller k it is 0.
  return a[4];
}

// Far-range gain: bins whose neighbourhood lies below the ambient level are
// raised towards it. Returns the first bin whose gain exceeds 500, or -1.
template <typename T>
int RescaleFarBins(T* rec, int bins, int M) {
  std::vector<T> Bb;
  blur_line(rec, bins, 3, Bb);
  std::vector<int64_t> gain(static_cast<size_t>(bins));
  for (int i = 0; i < bins; ++i) {
    // An empty neighbourhood counts as 1 to keep the division below defined.
    const int64_t b = Bb[static_cast<size_t>(i)] == 0 ? 1 : static_cast<int64_t>(Bb[static_cast<size_t>(i)]);
    // Gains are in units of 1/128 and never below 128, so no bin is lowered. M = 50 over a local
    // mean of 10 gives 640, a factor of 5, which also exceeds the 500 tested below.
    gain[static_cast<size_t>(i)] = std::max<int64_t>(128, static_cast<int64_t>(M) * 128 / b);
  }
  int first = -1;
  for (int i = 0; i < bins; ++i) {
    int64_t gm = 0;
    for (int j = std::max(0, i - 3); j <= std::min(bins - 1, i + 3); ++j)
      gm = std::max(gm, gain[static_cast<size_t>(j)]);
    const int64_t v = gm * static_cast<int64_t>(rec[i]) / 128;
    // All gains were computed before the first write, so rescaled bins do not influence their
    // neighbours. The product is capped at the largest value of T instead of wrapping.
    rec[i] = static_cast<T>(std::min<int64_t>(v, std::numeric_limits<T>::max()));
    if (first < 0 && gm > 500) first = i;
  }
  return first;
}

}  // namespace

namespace {

// Rows of the template block e of f; an unusable table or block has none.
struct TemplateBlock {
  // Points at the caller's matrix, which has to outlive the block. The accessor checks no bounds,
  // so callers must stay below rows.
  const cv::Mat* table = nullptr;
  int first = 0;
  int rows = 0;
  float at(int r, int c) const { return table->at<float>(first + r, c); }
};

// The table is split into f equal blocks: 480 rows with f = 3 and e = 1 give rows 160 to 319. Nine
// columns are needed because MatchTemplates reads samples from columns 0 to 7 and a scale from
// column 8. An empty block leaves no candidates, and fitted heights become 0.
TemplateBlock SelectTemplates(const cv::Mat& templates, int e, int f) {
  TemplateBlock t;
  t.table = &templates;
  if (f > 0 && e >= 0 && templates.type() == CV_32FC1 && templates.cols >= 9) {
    const int per = templates.rows / f;
    if (static_cast<int64_t>(e) * per + per <= templates.rows) {
      t.first = e * per;
      t.rows = per;
    }
  }
  return t;
}

// Per-call constants and per-pixel work buffers of the search.
template <typename T>
struct PeakSearch {
  int rows, cols, bins, bintime;
  size_t stride;
  // Template candidates per bin, 5 when bintime is a multiple of 5. A bintime below 5 would divide
  // by zero here, so parseDTOF turns it away first.
  float step;
  // Dead time in whole bins, rounded down: 46 for a bintime of 500, 11 for 2000.
  int dt;
  int limit;  // carried from pixel to pixel, as the far-range rescale leaves it
  TemplateBlock templates;
  // One element longer than the bins, because a record carries its shot count after the last bin.
  // Each NeighbourMean call overwrites it.
  std::vector<T> own;
  std::vector<float> copy, P, W, Pc;
  std::vector<int64_t> sums;

  PeakSearch(const DTOF_Mat<T>& raw, int bintime_, const TemplateBlock& t)
      : rows(raw.rows),
        cols(raw.cols),
        bins(raw.bins),
        bintime(bintime_),
        stride(static_cast<size_t>(raw.stride)),
        step(static_cast<float>(bintime_ / (bintime_ / 5))),
        dt(23000 / bintime_),
        limit(raw.bins),
        templates(t),
        own(static_cast<size_t>(raw.bins + 1)),
        copy(static_cast<size_t>(raw.bins)),
        P(static_cast<size_t>(raw.bins)),
        W(static_cast<size_t>(raw.bins)),
        Pc(static_cast<size_t>(raw.bins)),
        sums(static_cast<size_t>(raw.bins + 1)) {}

  // Rows are exchanged in pairs, 0 with 1 and 2 with 3. The last row of an odd count has no
  // partner and stands for itself.
  int Partner(int y) const { return (y ^ 1) < rows ? (y ^ 1) : y; }

  // Mean of the records within radius (rows exchanged in pairs), rounded up
  // for positive sums; the result lives in own.
  T* NeighbourMean(const DTOF_Mat<T>& raw, int x, int y, int radius) {
    const int L = bins + 1;
    std::fill(sums.begin(), sums.end(), 0);
    int64_t n = 0;
    for (int yy = y - radius; yy <= y + radius; ++yy)
      for (int xx = x - radius; xx <= x + radius; ++xx) {
        // Neighbours outside the frame are skipped and not counted in n, so a corner pixel with
        // radius 1 averages 4 records, not 9.
        if (yy < 0 || yy >= rows || (yy ^ 1) >= rows || xx < 0 || xx >= cols) continue;
        const T* q = raw.data + (static_cast<size_t>(xx) + static_cast<size_t>(cols) * (yy ^ 1)) * stride;
        for (int i = 0; i < L; ++i) sums[static_cast<size_t>(i)] += static_cast<int64_t>(q[i]);
        ++n;
      }
    if (n == 0) n = 1;
    for (int i = 0; i < L; ++i) {
      const int64_t s = sums[static_cast<size_t>(i)];
      // The shot count at index bins is averaged like the bins. Rounding up keeps sparse counts
      // alive: a sum of 1 over 9 records gives 1, not 0.
      own[static_cast<size_t>(i)] = static_cast<T>(s >= 0 ? (s + n - 1) / n : s / n);
    }
    return own.data();
  }

  // Pile-up: counts detected within the dead time before a bin hide photons
  // of that bin; bins before bin 0 count as the ambient level M. Fills P, W
  // and the baseline-free Pc.
  void PileUp(const T* rec, int M, float Cmax) {
    float D0 = 0.0f;
    for (int i = 0; i < bins; ++i) {
      const int j0 = std::max(0, i - dt);
      // Bins of the dead-time window that lie before the record count M each: with dt = 46 and i =
      // 10, 36 of them are added to the counts of bins 0 to 9.
      float D = static_cast<float>(M) * static_cast<float>(dt - (i - j0));
      for (int j = j0; j < i; ++j) D += static_cast<float>(rec[j]);
      if (i == 0) D0 = D;
      const float r = static_cast<float>(rec[i]);
      // With Cmax = 1000 and D = 500, a count of 100 becomes 200 and its weight in W 0.5. Once D
      // reaches Cmax the divisor would be zero or negative, so the cap is used.
      const float p = D < Cmax ? std::min(Cmax, r * Cmax / (Cmax - D)) : Cmax;
      P[static_cast<size_t>(i)] = p;
      W[static_cast<size_t>(i)] = p < 1.0f ? 1.0f : r / p;
    }
    // The ambient level gets the same correction as bin 0 before it is subtracted: M = 10, dt = 46
    // and Cmax = 1000 give D0 = 460 and 18 after truncation.
    const float b1 = D0 < Cmax ? std::trunc(static_cast<float>(M) * Cmax / (Cmax - D0)) : Cmax;
    for (int i = 0; i < bins; ++i) Pc[static_cast<size_t>(i)] = std::max(0.0f, P[static_cast<size_t>(i)] - b1);
  }

  // Fits one peak against the templates: its height (0 when rejected, out's
  // shot count then cleared) and its position in 1/64 bin.
  void FitPeak(Peak& pk, float norm, PeakResult* out) {
    // The fit begins one bin after the widened start. Rejected and the position below both see
    // this shifted value.
    pk.start = pk.start + 1.0f;
    const int k0 = static_cast<int>(pk.start);
    float cum[8] = {}, wt[8] = {};
    int samples = 0, nlast = -1;
    float wr = 1.0f, run = 0.0f;
    for (int l = 0; l <= 7; ++l) {
      const int k = k0 + l;
      if (k > pk.end || k >= bins || k < 0) break;
      run += Pc[static_cast<size_t>(k)];
      cum[l] = run;
      wt[l] = W[static_cast<size_t>(k)];
      // The test uses the reference from the previous step, and that reference is frozen after the
      // second sample. Weights 1, 0.8, 0.2 leave nlast at 1, because 0.2 is below 0.3 * 0.8.
      if (W[static_cast<size_t>(k)] >= 0.3f * wr) nlast = l;
      if (l <= 1) wr = std::min(W[static_cast<size_t>(k)], 1.0f);
      ++samples;
    }
    if (nlast < 0) nlast = 3;
    if (Rejected(pk, cum, wt, samples, nlast)) {
      if (out) out->shots = 0;
      pk.height = 0;
      return;
    }
    const int nn = std::min(nlast, samples - 1);
    float off = 0.0f, ratio = 0.0f;
    // MatchTemplates divides by cum[nn], so an empty sum skips it and the height becomes 0.
    if (cum[nn] > 0.0f) MatchTemplates(cum, wt, samples, nn, &off, &ratio);
    pk.height = static_cast<int>(std::max(-2147483648.0f, std::min(2147483520.0f, ratio * norm)));
    // An offset of -1.2 with a shifted start of 10 gives (10 - 1.2 + 4) * 64 = 819.2.
    pk.position = (off + pk.start + 4.0f) * 64.0f;
  }

  bool Rejected(const Peak& pk, const float* cum, const float* wt, int samples, int nlast) const {
    // This has to come first: with no samples, cum[samples - 1] below would read before the array.
    if (nlast == 0 || samples == 0) return true;
    const int min_samples = bintime > 1999 ? 4 : 7;
    bool reject = (cum[samples - 1] < 200.0f && samples < min_samples) || wt[0] < 0.01f;
    if (bintime == 500)
      reject = reject || pk.start > static_cast<float>(bins - 4);
    else
      reject = reject || pk.start <= 2.0f || pk.argmax < 3;
    return reject || pk.start > static_cast<float>(limit);
  }

  // The candidate template with the least weighted error, refined by a
  // parabola through its neighbours: offset in bins and amplitude ratio.
  void MatchTemplates(const float* cum, const float* wt, int samples, int nn, float* off, float* ratio) const {
    const int candidates = templates.rows / 8;
    auto err = [&](int u) {
      // Candidates are groups of eight rows, and nn picks the row in the group. The samples are
      // turned back into single bins and divided by cum[nn]: cum = 10, 40, 80 with nn = 2 compares
      // 0.125, 0.375, 0.5.
      const int r = nn + 8 * u;
      float sum = 0.0f;
      for (int l = 0; l < samples; ++l) {
        const float dl = (cum[l] - (l > 0 ? cum[l - 1] : 0.0f)) / cum[nn];
        const float t = templates.at(r, l), diff = t - dl;
        sum += wt[l] * diff * diff / std::max(std::max(t, dl), 0.001f);
      }
      return sum - templates.at(r, 8) / 128.0f;
    };
    float best = 1e10f;
    int best_u = -1;
    std::vector<float> errs(static_cast<size_t>(candidates));
    for (int u = 0; u < candidates; ++u) {
      errs[static_cast<size_t>(u)] = err(u);
      if (errs[static_cast<size_t>(u)] < best) {
        best = errs[static_cast<size_t>(u)];
        best_u = u;
        *off = -static_cast<float>(u) / step;
        *ratio = cum[nn] / templates.at(nn + 8 * u, 8);
      }
    }
    // The parabola needs a neighbour on both sides, so a best match at either end keeps its
    // unrefined offset.
    if (best_u > 0 && best_u < candidates - 1) {
      const float em = errs[static_cast<size_t>(best_u - 1)], e0 = errs[static_cast<size_t>(best_u)],
                  ep = errs[static_cast<size_t>(best_u + 1)];
      // Best candidate 3 with errors 0.4, 0.1, 0.2 moves to 3.25, towards the smaller neighbour,
      // and with a step of 5 gives an offset of -0.65.
      const float v = -(static_cast<float>(best_u) - (ep - em) / (2.0f * (em + ep - 2.0f * e0))) / step;
      if (v == v) *off = std::min(0.0f, std::max(-3.0f, v));
    }
    // A poor best match zeroes the ratio and so the height, which keeps the peak from being chosen
    // in WritePixel.
    if (best_u >= 0 && best > 0.5f) *ratio = 0.0f;
  }

  // Amplitude and distance of the highest fitted peak, and the pixel's record.
  void WritePixel(const std::vector<Peak>& peaks, uint16_t& amp, uint16_t& dist, PeakResult* out) const {
    const Peak* top = nullptr;
    int best_h = 0;
    for (const Peak& pk : peaks)
      if (pk.height > best_h) best_h = pk.height, top = &pk;
    amp = top ? PeakWord(static_cast<float>(top->height)) : 0;
    // A position of 640 is 10 bins; with a bintime of 500 that gives 749.5, stored through
    // PeakWord.
    if (top && amp != 0 && top->position > 0.0f)
      dist = PeakWord(static_cast<float>(top->position / 64.0 * bintime * 1e-12 * 1.4989623e11));
    else
      dist = 0;
    if (out) {
      *out = PeakResult{};
      // The record takes the peaks in list order, not by height, and keeps positions in 1/64 bin,
      // unlike dist. peaks must not be empty.
      out->amp1 = PeakWord(static_cast<float>(peaks[0].height));
      out->dist1 = PeakWord(peaks[0].position);
      if (peaks.size() > 1) {
        out->amp2 = PeakWord(static_cast<float>(peaks[1].height));
        out->dist2 = PeakWord(peaks[1].position);
      }
    }
  }
};

}  // namespace

template <typename T>
void parseDTOF(DTOF_Mat<T>& raw, const cv::Mat& templates, cv::Mat& distance, cv::Mat& amplitude, int bintime,
               std::vector<cv::Point>& debug_pixels, int binning, float d, PeakResult* results, int e, int f, int g) {
  debug_pixels.clear();
  const int rows = raw.rows, cols = raw.cols, bins = raw.bins;
  // The stride must leave room for the shot count behind the last bin, which is read as rec[bins].
  if (raw.data == nullptr || rows <= 0 || cols <= 0 || bins < 3 || raw.stride < bins + 1 || bintime < 5) return;
  if (distance.rows != rows || distance.cols != cols || distance.type() != CV_16UC1)
    distance = cv::Mat::zeros(rows, cols, CV_16UC1);
  if (amplitude.rows != rows || amplitude.cols != cols || amplitude.type() != CV_16UC1)
    amplitude = cv::Mat::zeros(rows, cols, CV_16UC1);

  // One object serves all pixels. Its buffers are reused and its limit carries over, so the loops
  // cannot run in parallel or in another order without changing results.
  PeakSearch<T> ps(raw, bintime, SelectTemplates(templates, e, f));
  const int radius = binning & 1;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      PeakResult* out =
          results ? &results[static_cast<size_t>(g) * (static_cast<size_t>(x) + static_cast<size_t>(cols) * y)]
                  : nullptr;
      // This mark survives on the two early exits, no shots and saturated; on the other paths the
      // whole record is replaced.
      if (out) out->shots = 0xFFFF;
      // Without binning rec points into raw itself, and the steps below change the caller's
      // histogram. Any other value works on a copy; an even one has radius 0 and so averages only
      // one record.
      T* rec = binning != 0
                   ? ps.NeighbourMean(raw, x, y, radius)
                   : raw.data + (static_cast<size_t>(x) + static_cast<size_t>(cols) * ps.Partner(y)) * ps.stride;

      const double count = bintime <= 500 ? 1995.0 : static_cast<double>(rec[bins]);
      auto& amp = amplitude.at<uint16_t>(y, x);
      if (count == 0.0) {  // no shots: nothing measured
        amp = 0;
        continue;
      }
      // Heights are scaled to 2000 shots: 1000 shots give a factor of 2, and the fixed 1.0025063
      // is 2000 / 1995.
      const float norm = bintime <= 500 ? 1.0025063f : static_cast<float>(2000.0 / count);
      const float Cmax = static_cast<float>(count) * d;

      const int M = AmbientLevel(rec, bins, bintime, d);
      rec[0] = rec[1];
      int64_t total = 0;
      for (int i = 1; i < bins; ++i) total += static_cast<int64_t>(rec[i]);
      // Taken before the far-range rescale changes rec, because the test on bin 31 further down
      // needs the unscaled count.
      for (int i = 0; i < bins; ++i) ps.copy[static_cast<size_t>(i)] = static_cast<float>(rec[i]);

      if (bintime > 3999) {
        const int first = RescaleFarBins(rec, bins, M);
        if (first >= 0) ps.limit = first;
      }
      ps.PileUp(rec, M, Cmax);

      amp = 0;
      if (static_cast<double>(total) > 1.9 * static_cast<double>(Cmax)) continue;  // saturated

      if ((bins > 31 && ps.copy[31] >= static_cast<float>(M / 2)) || M < 31) ps.limit = 64;
      std::vector<Peak> peaks = find_peak(rec, bins, 0, false);
      for (Peak& pk : peaks) ps.FitPeak(pk, norm, out);

      // WritePixel reads peaks[0], so an empty list has to leave here.
      if (peaks.empty()) {
        if (out) *out = PeakResult{};
        continue;
      }
      ps.WritePixel(peaks, amp, distance.at<uint16_t>(y, x), out);
    }
}

// The template bodies live in this source file, so using another sample type from elsewhere needs
// its own instantiation here, or linking fails.
template void blur_line<uint16_t>(const uint16_t*, int, int, std::vector<uint16_t>&);
template void gaussianblur_line3<uint16_t>(const uint16_t*, int, std::vector<uint16_t>&);
template std::vector<Peak> find_peak<uint16_t>(uint16_t*, int, int, bool);
template void parseDTOF<uint16_t>(DTOF_Mat<uint16_t>&, const cv::Mat&, cv::Mat&, cv::Mat&, int, std::vector<cv::Point>&,
                                  int, float, PeakResult*, int, int, int);
