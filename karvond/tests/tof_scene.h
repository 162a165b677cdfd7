// Synthetic iToF frames from a known distance map. Per frequency f the phase
// is phi = 360 deg * (d mod R) / R with R = 1.5e11 / (f * 1e6) mm; four-phase
// taps are P_p = B + a cos(phi + p * 90 deg), two-phase taps P0 = a cos(phi),
// P1 = -a sin(phi). Taps are 12-bit two's-complement codes (+2048 for sensor
// 7; 0x800 marks saturation), laid out exposure-major: for each exposure, for
// each frequency, the n phase images one after the other.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tofscene {

inline double Period(int freq_mhz) { return 1.5e11 / (static_cast<double>(freq_mhz) * 1e6); }

// The ground truth of one scene.
struct Scene {
  int width = 0, height = 0;
  cv::Mat distance;   // CV_64F, mm
  cv::Mat amplitude;  // CV_64F, demodulated amplitude of the high exposure
  cv::Mat saturated;  // CV_8U, 1 where every tap of the high exposure clips
};

// A tilted plane, a step block, a region beyond one period of 100 MHz, a weak
// patch and a few saturated pixels; `far_mm` places the far region.
inline Scene MakeScene(int width, int height, double far_mm = 4200.0) {
  Scene s;
  s.width = width;
  s.height = height;
  s.distance.create(height, width, CV_64F);
  s.amplitude.create(height, width, CV_64F);
  s.saturated = cv::Mat::zeros(height, width, CV_8U);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double d = 600.0 + 7.0 * x + 3.0 * y;  // plane
      double a = 900.0;
      if (x >= width / 4 && x < width / 2 && y < height / 2) d = 1700.0 + 250.0 * ((x / 4) % 3);  // steps
      if (x >= width / 2 && y >= height / 2) d = far_mm + 2.0 * x;                                // beyond one period
      if (x < width / 8 && y >= height - height / 4) a = 6.0;                                     // weak patch
      s.distance.at<double>(y, x) = d;
      s.amplitude.at<double>(y, x) = a;
    }
  for (int k = 0; k < 5 && k < height; ++k) s.saturated.at<uint8_t>(k, (3 * k + 1) % width) = 1;
  return s;
}

// Wrapped distance of one frequency, mm.
inline double Wrapped(double d, int freq_mhz) {
  const double r = Period(freq_mhz);
  return std::fmod(d, r);
}

// 12-bit code of a signed tap value (+2048 offset for sensor 7).
inline uint16_t TapCode(double v, bool sensor7) {
  int i = static_cast<int>(std::lround(v));
  i = std::max(-2047, std::min(2047, i));
  const int code = i < 0 ? i + 4096 : i;
  return static_cast<uint16_t>(sensor7 ? code + 2048 : code);
}

struct RawOptions {
  std::vector<int> freqs{100};  // MHz, one group per frequency
  int hdr_count = 1;            // exposures; exposure e has amplitude * gain[e]
  std::vector<double> gain{1.0, 0.25};
  int phases = 4;  // 2 or 4
  bool sensor7 = false;
  double background = 120.0;  // B of the four-phase taps
  double noise = 0.0;         // sigma of seeded tap noise
  uint64_t seed = 1;
};

// One raw frame, byte length = 2 * W * H * n * hdr * freqs.
inline std::vector<uint16_t> RawFrame(const Scene& s, const RawOptions& o) {
  const int W = s.width, H = s.height, n = o.phases;
  const size_t plane = static_cast<size_t>(W) * H;
  std::vector<uint16_t> out(plane * n * o.hdr_count * o.freqs.size());
  cv::RNG rng(o.seed);
  const double pi = 3.14159265358979323846;
  for (int e = 0; e < o.hdr_count; ++e)
    for (size_t f = 0; f < o.freqs.size(); ++f) {
      uint16_t* group = out.data() + plane * n * (e * o.freqs.size() + f);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const double phi = 2.0 * pi * Wrapped(s.distance.at<double>(y, x), o.freqs[f]) / Period(o.freqs[f]);
          const double a = s.amplitude.at<double>(y, x) * o.gain[e];
          const bool clip = e == 0 && s.saturated.at<uint8_t>(y, x) != 0;
          for (int p = 0; p < n; ++p) {
            double v = n == 4 ? o.background + a * std::cos(phi + p * pi / 2.0)
                              : (p == 0 ? a * std::cos(phi) : -a * std::sin(phi));
            if (o.noise > 0) v += rng.gaussian(o.noise);
            group[p * plane + static_cast<size_t>(y) * W + x] =
                clip ? static_cast<uint16_t>(o.sensor7 ? 0x1000 : 0x800) : TapCode(v, o.sensor7);
          }
        }
    }
  return out;
}

// Packed unified image: per pixel (code, amplitude) with code = d * 16384 / R
// of the block's frequency; frequency blocks stacked, exposures side by side.
inline cv::Mat PackedUnified(const Scene& s, const std::vector<int>& freqs, int hdr_count, int channels = 2) {
  const int W = s.width, H = s.height;
  cv::Mat out(static_cast<int>(freqs.size()) * H, hdr_count * W, CV_16UC(channels));
  for (size_t f = 0; f < freqs.size(); ++f)
    for (int e = 0; e < hdr_count; ++e)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const double r = Period(freqs[f]);
          const int code = static_cast<int>(Wrapped(s.distance.at<double>(y, x), freqs[f]) * 16384.0 / r);
          uint16_t* px = out.ptr<uint16_t>(static_cast<int>(f) * H + y) + (e * W + x) * channels;
          px[0] = static_cast<uint16_t>(code);
          if (channels == 2) px[1] = static_cast<uint16_t>(std::lround(s.amplitude.at<double>(y, x)));
        }
  return out;
}

// Reference split of a packed unified image: cv::split, then each frequency
// block's codes converted with its scale (period / 16384, fraction dropped,
// 32767 kept); `scaled` false copies the codes of the first sub-frame.
inline void SplitReference(const cv::Mat& packed, const std::vector<int>& freqs, int sub_h, bool scaled, cv::Mat& depth,
                           cv::Mat& amp) {
  std::vector<cv::Mat> ch;
  cv::split(packed, ch);
  const int rows = scaled ? packed.rows : sub_h;
  depth.create(rows, packed.cols, CV_16UC1);
  amp = ch.size() > 1 ? ch[1].rowRange(0, rows).clone() : cv::Mat();
  for (int r = 0; r < rows; ++r) {
    const float scale = static_cast<float>(3e11 / (freqs[r / sub_h] * 2.0 * 1e6) / 16384.0);
    cv::Mat mm;
    ch[0].row(r).convertTo(mm, CV_32F, scale);
    for (int x = 0; x < packed.cols; ++x) {
      const uint16_t code = ch[0].at<uint16_t>(r, x);
      depth.at<uint16_t>(r, x) = (!scaled || code == 32767) ? code : static_cast<uint16_t>(mm.at<float>(0, x));
    }
  }
}

// gtof sector length of a frequency, mm (5e4 / f for the frequencies used).
inline int GtofSector(int freq_mhz) { return static_cast<int>(1.5e11 / (freq_mhz * 1e6 * 3.0)); }

// The three phase taps (x, y, z) of one gtof pixel: the smallest is `base`,
// their spread above it totals `total`; depth d sits in sector floor(d / R)
// of the 3R range at fraction t = (d mod R) / R.
inline void GtofPhases(double d, int freq_mhz, double base, double total, int out[3]) {
  const int R = GtofSector(freq_mhz);
  const double w = std::fmod(d, 3.0 * R);
  const int s = static_cast<int>(w / R);
  const double t = (w - s * R) / R;
  const int lo = static_cast<int>(std::lround(base));
  const int hi1 = lo + static_cast<int>(std::lround(t * total));
  const int hi2 = lo + static_cast<int>(std::lround((1.0 - t) * total));
  if (s == 1) {  // X smallest: N = Z - X, offset R
    out[0] = lo, out[2] = hi1, out[1] = hi2;
  } else if (s == 0) {  // Z smallest: N = Y - Z, offset 0
    out[2] = lo, out[1] = hi1, out[0] = hi2;
  } else {  // Y smallest: N = X - Y, offset 2R
    out[1] = lo, out[0] = hi1, out[2] = hi2;
  }
}

// Options of a gtof frame; taps are phase samples / 3 spread over the three
// sub-frames (a0 = b1 = c2 = X, b0 = c1 = a2 = Y, c0 = a1 = b2 = Z).
struct GtofOptions {
  int format = 0;               // 0..3
  std::vector<int> freqs{100};  // MHz, one slice per frequency
  bool both_exposures = true;   // format 3: both exposures in the frame
  bool binned = false;          // 2 x 2 raw pixels per scene pixel
  double base = 100.0;          // smallest tap
  double dim_gain = 0.25;       // second exposure's tap spread
  bool swap_exposures = false;  // the dim exposure first
  int saturate_value = 4095;    // taps of the scene's saturated pixels
};

// A gtof raw frame of int16 samples laid out by sub-frame, phase block slice,
// row and tap; the scene amplitude 900 is a tap spread of one sector length.
inline std::vector<int16_t> GtofFrame(const Scene& s, const GtofOptions& o) {
  const int scale = o.binned ? 2 : 1;
  const int RW = s.width * scale, RH = s.height * scale;
  const size_t P = static_cast<size_t>(RW) * RH;
  const int nf = (o.format == 1 || o.format == 3) ? 2 : 1;
  const int exposures = o.format == 2 ? 2 : (o.format == 3 && o.both_exposures ? 2 : 1);
  const int slices = o.format == 0 ? 1 : 2;
  const size_t exposure_len = 9 * static_cast<size_t>(slices) * P;
  std::vector<int16_t> out(o.format == 3 ? exposure_len * exposures : exposure_len);
  for (int e = 0; e < exposures; ++e) {
    const bool dim = (e == 1) != o.swap_exposures;
    const double gain = dim ? o.dim_gain : 1.0;
    const size_t start = o.format == 3 ? e * exposure_len : 0;
    for (int f = 0; f < nf; ++f) {
      const int slice = o.format == 2 ? e : f;
      for (int y = 0; y < RH; ++y)
        for (int x = 0; x < RW; ++x) {
          const int sy = y / scale, sx = x / scale;
          int ph[3];
          // the normal scene amplitude (900) spreads over one sector length
          const double spread = s.amplitude.at<double>(sy, sx) * gain * GtofSector(o.freqs[f]) / 900.0;
          GtofPhases(s.distance.at<double>(sy, sx), o.freqs[f], o.base * gain, spread, ph);
          const bool clip = !dim && s.saturated.at<uint8_t>(sy, sx) != 0;
          for (int k = 0; k < 3; ++k)
            for (int t = 0; t < 3; ++t) {
              const size_t idx = start + ((static_cast<size_t>(k) * slices + slice) * RH + y) * 3 * RW + 3 * x + t;
              // tap t of sub-frame k enters phase sample (t - k) mod 3
              out[idx] = static_cast<int16_t>(clip ? o.saturate_value : ph[(t - k + 3) % 3]);
            }
        }
    }
  }
  return out;
}

// ST frame: per 2 x 2 block z_g = A cos(alpha - g 60 deg), L_g = B + z_g / 8,
// R_g = B - z_g / 8 (group 1 halves swapped), 4 leading and 4 trailing rows.
// alpha follows from the scene distance, the column pattern and E = 15 deg;
// z_g are multiples of 8, so each block's demodulation is exact in integers.
struct StOptions {
  std::vector<int> freqs{100};
  int hdr_count = 1;
  double amp_scale = 10.0;  // A = amp_scale * scene amplitude
  double background = 1000.0;
};

inline std::vector<int16_t> StFrame(const Scene& s, const StOptions& o, std::vector<cv::Mat>* expected = nullptr) {
  const int W = s.width, H = s.height, nf = static_cast<int>(o.freqs.size()), hc = o.hdr_count;
  const size_t row = 2 * static_cast<size_t>(W);
  std::vector<int16_t> out(row * (8 + 3 * static_cast<size_t>(nf) * hc * H), 0);
  const double pi = 3.14159265358979323846;
  if (expected) expected->assign(nf, cv::Mat());
  for (int k = 0; k < nf; ++k) {
    const double m = Period(o.freqs[k]) / 360.0;
    if (expected) (*expected)[k] = cv::Mat(H, W, CV_64F);
    for (int e = 0; e < hc; ++e)
      for (int r = 0; r < H / 2; ++r)
        for (int c = 0; c < W / 2; ++c) {
          const double d = Wrapped(s.distance.at<double>(2 * r, 2 * c), o.freqs[k]);
          const double alpha = d / m - 60.0 * (c % 6) - 15.0;
          const double A = o.amp_scale * s.amplitude.at<double>(2 * r, 2 * c) * (e == 0 ? 1.0 : 0.5);
          int z[3];
          for (int g = 0; g < 3; ++g)
            z[g] = 8 * static_cast<int>(std::lround(A * std::cos((alpha - 60.0 * g) * pi / 180.0) / 8.0));
          if (expected && e == 0) {
            const double X = z[0] + 0.5 * (z[1] - z[2]), Y = 0.8660254037844386 * (z[1] + z[2]);
            double phi = std::atan2(Y, X) * 180.0 / pi;
            if (phi < 0) phi += 360.0;
            phi = std::fmod(phi + 60.0 * (c % 6) + 15.0, 360.0);
            for (int dy = 0; dy < 2; ++dy)
              for (int dx = 0; dx < 2; ++dx) (*expected)[k].at<double>(2 * r + dy, 2 * c + dx) = phi * m;
          }
          for (int g = 0; g < 3; ++g) {
            const int n = (3 * k + g) * hc + e;
            const int16_t hi = static_cast<int16_t>(o.background + z[g] / 8),
                          lo = static_cast<int16_t>(o.background - z[g] / 8);
            for (int dy = 0; dy < 2; ++dy) {
              int16_t* p = out.data() + (4 + static_cast<size_t>(n) * H + 2 * r + dy) * row;
              for (int dx = 0; dx < 2; ++dx) {
                p[2 * c + dx] = g == 1 ? lo : hi;      // L_g
                p[W + 2 * c + dx] = g == 1 ? hi : lo;  // R_g
              }
            }
          }
        }
  }
  return out;
}

}  // namespace tofscene
