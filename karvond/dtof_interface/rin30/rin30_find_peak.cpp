// CPU peak search of one Rin30 histogram: Gaussian smoothing, a box-mean
// baseline, runs above the baseline widened along their flanks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "rin30_module.h"

namespace {

template <typename T>
T RoundSample(double v) {
  const double r = std::round(v);  // halves away from zero
  const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::min(hi, std::max(lo, r)));
}

}  // namespace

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
  if (static_cast<int>(out.size()) < n) out.resize(static_cast<size_t>(std::max(n, 0)));
  if (n < 2) {
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = src[i];
    return;
  }
  const double c = 0.43047237, s = 0.28476378, edge = 1.3981396;
  for (int i = 1; i < n - 1; ++i)
    out[static_cast<size_t>(i)] = RoundSample<T>(c * src[i] + s * (static_cast<double>(src[i - 1]) + src[i + 1]));
  out[0] = RoundSample<T>((c * src[0] + s * src[1]) * edge);
  out[static_cast<size_t>(n - 1)] = RoundSample<T>((c * src[n - 1] + s * src[n - 2]) * edge);
}

template <typename T>
std::vector<Peak> find_peak(T* h, int n, int, bool) {
  std::vector<Peak> peaks;
  if (h == nullptr || n < 3) return peaks;
  h[0] = h[1];
  std::vector<T> G(static_cast<size_t>(n)), B;
  gaussianblur_line3(h, n, G);
  blur_line(G.data(), n, 2, B);
  Peak open;
  bool in_peak = false;
  for (int i = 0; i < n; ++i) {
    if (G[i] > B[i]) {
      if (!in_peak) {
        open = Peak();
        open.start = static_cast<float>(i);
        in_peak = true;
      }
      open.area += static_cast<int>(G[i]) - static_cast<int>(B[i]);
    } else if (in_peak) {
      open.end = i;
      peaks.push_back(std::move(open));
      in_peak = false;
    }
  }
  if (in_peak && open.start > 0) {
    open.end = n;
    peaks.push_back(std::move(open));
  }
  peaks.erase(std::remove_if(peaks.begin(), peaks.end(), [](const Peak& p) { return p.area <= 2; }), peaks.end());
  for (Peak& p : peaks) {
    const int start = static_cast<int>(p.start);
    int best = start;
    for (int i = start; i < p.end; ++i)
      if (G[i] > G[best]) best = i;
    p.argmax = best;
    const int e = static_cast<int>(G[best]) / 20;
    auto g = [&](int i) { return static_cast<int>(G[i]); };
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

template void blur_line<uint16_t>(const uint16_t*, int, int, std::vector<uint16_t>&);
template void gaussianblur_line3<uint16_t>(const uint16_t*, int, std::vector<uint16_t>&);
template std::vector<Peak> find_peak<uint16_t>(uint16_t*, int, int, bool);
