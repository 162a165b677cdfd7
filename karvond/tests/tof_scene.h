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

}  // namespace tofscene
