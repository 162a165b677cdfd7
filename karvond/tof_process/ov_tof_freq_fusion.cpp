// Unwrapping of one pixel measured at two frequencies (remainder theorem or,
// for a low second frequency, whole periods of the first) or at three
// frequencies (projection of the phase vector onto a table of segments).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ov_tof_calc.h"

namespace qv {

namespace {

// Turns distances that repeat with their frequency into one longer-range distance per pixel. init2
// or init3 prepares the constants and has to succeed before work2 or work3 is used; the two
// set-ups share the periods and the cached frequencies, so changing from one to the other rebuilds
// the state. work2 finds how many whole first periods are missing, by rounding or by modular
// arithmetic on the difference of the samples. work3 projects three phases onto a plane where a
// stretch without wraps shrinks to a point, picks the nearest stored point and adds its wrap
// counts.
int64_t Gcd(int64_t a, int64_t b) {
  a = std::llabs(a);
  b = std::llabs(b);
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Nearest integer, halves away from zero.
inline float RoundAway(float x) { return std::round(x); }

}  // namespace

bool FreqFusion::init2(float f1, float f2, float r1, float r2) {
  if (f1 == 0.0f || f2 == 0.0f) return false;
  // The key ends in a zero third slot. init3 stores its frequencies after checking that the third
  // is nonzero, so its tables are not mistaken for these.
  if (f1 == cached_freqs[0] && f2 == cached_freqs[1] && cached_freqs[2] == 0.0f) return true;
  cached_freqs[0] = f1;
  cached_freqs[1] = f2;
  cached_freqs[2] = 0.0f;
  period1 = r1;
  period2 = r2;
  period3 = 0.0f;
  const double s1 = static_cast<double>(f1 * 3.0f) * 1e6;
  const double s2 = static_cast<double>(f2 * 3.0f) * 1e6;
  const int64_t g = std::max<int64_t>(1, Gcd(static_cast<int64_t>(s1), static_cast<int64_t>(s2)));
  const double gd = static_cast<double>(static_cast<float>(g));
  const int64_t n1 = static_cast<int64_t>(s1 / gd);
  const int64_t n2 = static_cast<int64_t>(s2 / gd);
  crt_inverse = 1;
  if (n1 > 1 && n2 % n1 != 1) {
    // Searches the inverse of n2 modulo n1 by trial. Frequencies 100 and 80 reduce to 5 and 4; the
    // products 8, 12 and 16 leave 3, 2 and 1, so k = 4 is stored. If n1 is 1 or n2 already leaves
    // 1, the preset 1 stands.
    for (int64_t k = 2; k < n1; ++k) {
      if ((k * n2) % n1 == 1) {
        crt_inverse = static_cast<int32_t>(k);
        break;
      }
    }
  }
  crt_modulus = static_cast<int32_t>(n1);
  const double r1n = 1.5e11 / (static_cast<double>(f1) * 1e6);
  const double r2n = 1.5e11 / (static_cast<double>(f2) * 1e6);
  crt_scale2 = static_cast<float>(static_cast<double>(n1) / r2n);
  crt_scale1 = static_cast<float>(static_cast<double>(n2) / r1n);
  // A change to a higher second frequency leaves the period method again.
  low_second_freq = f2 <= 20.0f;
  return true;
}

float FreqFusion::work2(float d1, float d2) const {
  if (fix_period && low_second_freq) {
    // The second sample acts as a coarse distance here. With period1 = 1500, d1 = 1000 and d2 =
    // 4030, q is 2.02, which rounds to two periods and gives 4000.
    const float q = std::fabs(d2 - d1) / period1;
    const float phi = q - std::floor(q);
    // A fraction near one half could round either way, so below 5000 the pixel is dropped: with
    // sigma 0.1 and q = 1.45 the gap to 0.5 is 0.05 and the result is 0.
    if (static_cast<double>(sigma) > std::fabs(static_cast<double>(phi) - 0.5) && d2 < 5000.0f) return 0.0f;
    return period1 * RoundAway(q) + d1;
  }
  if (crt_modulus <= 0) return d1;
  // For 100 and 80 both scales are 1/375. Samples 1000 and 250 then differ by -2 steps; times the
  // inverse 4 this is -8, or 2 modulo 5, and 2 x 1500 + 1000 gives 4000.
  const float x = RoundAway(crt_scale2 * d2 - crt_scale1 * d1);
  const int32_t r = (x >= 2147483648.0f || x < -2147483648.0f) ? 0 : static_cast<int32_t>(x);
  // Truncated remainder of the 32-bit product.
  const int32_t prod = static_cast<int32_t>(static_cast<uint32_t>(r) * static_cast<uint32_t>(crt_inverse));
  int32_t k = prod % crt_modulus;
  // The C++ remainder takes the sign of the dividend, so -8 % 5 is -3; adding the modulus brings k
  // into 0..crt_modulus - 1.
  if (k < 0) k += crt_modulus;
  return static_cast<float>(k) * period1 + d1;
}

bool FreqFusion::init3(float f1, float f2, float f3, float r1, float r2, float r3) {
  if (f1 == cached_freqs[0] && f2 == cached_freqs[1] && f3 == cached_freqs[2]) return true;
  // An outer frequency more than twice the other becomes the sole source of work3's result;
  // otherwise the existing choice stays.
  if (f1 > 2.0f * f3) distance_source = 0;
  if (f3 > 2.0f * f1) distance_source = 2;
  period1 = r1;
  period2 = r2;
  period3 = r3;
  const int64_t i1 = static_cast<int64_t>(f1), i2 = static_cast<int64_t>(f2), i3 = static_cast<int64_t>(f3);
  const int64_t g = Gcd(Gcd(i1, i2), i3);
  if (g == 0) return false;
  const int64_t n[3] = {static_cast<int64_t>(f1 / static_cast<float>(g)),
                        static_cast<int64_t>(f2 / static_cast<float>(g)),
                        static_cast<int64_t>(f3 / static_cast<float>(g))};
  if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0) return false;
  // Pairwise coprime factors ensure that no two frequencies wrap together inside the combined
  // period. 100, 80 and 60 reduce to 5, 4, 3 and pass; 100, 80 and 40 reduce to 5, 4, 2 and are
  // refused.
  if (Gcd(n[0], n[1]) != 1 || Gcd(n[0], n[2]) != 1 || Gcd(n[1], n[2]) != 1) return false;

  // Rotation turning v = (N1, N2, N3) onto the z axis (Rodrigues).
  const float v[3] = {static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])};
  const double vlen =
      std::sqrt(static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1] + static_cast<double>(v[2]) * v[2]);
  const float theta = static_cast<float>(std::acos(static_cast<double>(v[2]) / vlen));
  const float alen = std::sqrt(v[1] * v[1] + v[0] * v[0]);
  // The phases move along v as the distance grows, so seen along v a stretch without wraps is one
  // point. alen cannot be zero, as the factors were checked to be positive.
  const float a[3] = {v[1] / alen, -v[0] / alen, 0.0f};
  const float c = std::cos(theta), s = std::sin(theta), t = 1.0f - c;
  float rot[3][3] = {{c + t * a[0] * a[0], t * a[0] * a[1] - s * a[2], t * a[0] * a[2] + s * a[1]},
                     {t * a[1] * a[0] + s * a[2], c + t * a[1] * a[1], t * a[1] * a[2] - s * a[0]},
                     {t * a[2] * a[0] - s * a[1], t * a[2] * a[1] + s * a[0], c + t * a[2] * a[2]}};

  // Segments of the combined period: one entry at the start and one after
  // every wrap of a single frequency.
  const int64_t q[3] = {n[1] * n[2], n[0] * n[2], n[0] * n[1]};
  // For 5, 4, 3 the periods last 12, 15 and 20 steps of a 60-step cycle. Four, three and two wraps
  // fall inside it, which with the start makes 10 entries, so the loop ends before step 60.
  const int64_t entries = n[0] + n[1] + n[2] - 2;
  std::vector<std::array<float, 3>> wraps, phases;
  std::array<float, 3> k = {0, 0, 0};
  wraps.push_back(k);
  phases.push_back({0, 0, 0});
  for (int64_t step = 1; static_cast<int64_t>(wraps.size()) < entries; ++step) {
    bool wrapped = false;
    for (int j = 0; j < 3; ++j)
      if (step % q[j] == 0) {
        k[j] += 1.0f;
        wrapped = true;
      }
    if (!wrapped) continue;
    wraps.push_back(k);
    std::array<float, 3> p;
    for (int j = 0; j < 3; ++j) p[j] = static_cast<float>(step % q[j]) / static_cast<float>(q[j]);
    phases.push_back(p);
  }

  auto project = [](const float r0[3], const float r1[3], const std::array<float, 3>& p, float* x, float* y) {
    *x = r0[0] * p[0] + r0[1] * p[1] + r0[2] * p[2];
    *y = r1[0] * p[0] + r1[1] * p[1] + r1[2] * p[2];
  };
  // Turn the shortest projection (not the origin) onto the positive x axis.
  float best = 1e10f, bx = 1.0f, by = 0.0f;
  for (const auto& p : phases) {
    float x, y;
    project(rot[0], rot[1], p, &x, &y);
    const float l2 = x * x + y * y;
    if (l2 >= 0.001f && l2 < best) {
      best = l2;
      bx = x;
      by = y;
    }
  }
  const float len = std::sqrt(bx * bx + by * by);
  const float cx = bx / len, cy = by / len;
  for (int j = 0; j < 3; ++j) {
    proj_x[j] = cx * rot[0][j] + cy * rot[1][j];
    proj_y[j] = -cy * rot[0][j] + cx * rot[1][j];
  }
  std::vector<float> xs(phases.size()), ys(phases.size());
  for (size_t i = 0; i < phases.size(); ++i) project(proj_x, proj_y, phases[i], &xs[i], &ys[i]);
  float d2min = 1e10f;
  for (size_t i = 0; i < phases.size(); ++i)
    for (size_t j = i + 1; j < phases.size(); ++j) {
      const float dx = xs[i] - xs[j], dy = ys[i] - ys[j];
      d2min = std::min(d2min, dx * dx + dy * dy);
    }
  // Half the smallest spacing, in thousandths, so a point nearer than this to one entry is farther
  // from the others. For 5, 4, 3 the smallest squared spacing is 0.12 and the radius about 173.
  match_radius = 1000.0f * 0.5f * std::sqrt(d2min);
  segment_map.clear();
  for (size_t i = 0; i < phases.size(); ++i) {
    const int ky = static_cast<int>(1000.0f * ys[i]);
    const int kx = static_cast<int>(1000.0f * xs[i]);
    segment_map[ky].push_back({kx, wraps[i]});
  }
  cached_freqs[0] = f1;
  cached_freqs[1] = f2;
  cached_freqs[2] = f3;
  return true;
}

float FreqFusion::work3(float d1, float d2, float d3) const {
  if (period1 == 0.0f || period2 == 0.0f || period3 == 0.0f) return 0.0f;
  const float p[3] = {d1 / period1, d2 / period2, d3 / period3};
  for (float v : p)
    if (!(v >= 0.0f && v < 1.0f)) return 0.0f;
  const int y = static_cast<int>(1000.0f * (proj_y[0] * p[0] + proj_y[1] * p[1] + proj_y[2] * p[2]));
  const int x = static_cast<int>(1000.0f * (proj_x[0] * p[0] + proj_x[1] * p[1] + proj_x[2] * p[2]));
  const float tau = k_threefreqfusion_threshold_scale * match_radius;
  float best = tau;
  const std::vector<std::pair<int, std::array<float, 3>>>* list = nullptr;
  for (const auto& e : segment_map) {
    // The row nearest in y is chosen first, and its entries are then compared in x; both distances
    // must stay below tau.
    const float dist = std::fabs(static_cast<float>(e.first - y));
    if (dist < best) {
      best = dist;
      list = &e.second;
    }
  }
  if (list == nullptr || list->empty()) return 0.0f;
  best = tau;
  const std::array<float, 3>* k = nullptr;
  for (const auto& e : *list) {
    const float dist = std::fabs(static_cast<float>(e.first - x));
    if (dist < best) {
      best = dist;
      k = &e.second;
    }
  }
  if (k == nullptr) return 0.0f;
  // With periods 1500, 1875 and 2500 a target at 4000 reads 1000, 250 and 1500. The matching entry
  // has the wraps (2, 2, 1), and the three unwrapped values agree at 4000.
  const float u1 = period1 * (p[0] + (*k)[0]);
  const float u2 = period2 * (p[1] + (*k)[1]);
  const float u3 = period3 * (p[2] + (*k)[2]);
  switch (distance_source) {
    case 0: return u1;
    case 1: return u2;
    case 2: return u3;
    default: return (u1 + u2 + u3) / 3.0f;
  }
}

}  // namespace qv
