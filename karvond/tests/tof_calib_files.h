// Calibration files of the iToF calibrations made from known error models.
// Wiggling: per frequency the table d -> d + A sin(4 pi d / R) over one
// period of N = R whole millimetres.
#pragma once

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tofcalib {

inline std::vector<int> SineTable(int n, double amplitude) {
  std::vector<int> t(n);
  for (int d = 0; d < n; ++d) t[d] = static_cast<int>(std::lround(d + amplitude * std::sin(4.0 * M_PI * d / n)));
  return t;
}

// One frequency entry of the table form.
inline nlohmann::json WigglingEntry(const std::vector<int>& table, double real_t, int freq) {
  return nlohmann::json{{"lut", table}, {"real_T", real_t}, {"freq", freq}};
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline void WriteJson(const std::string& path, const nlohmann::json& js) { WriteFile(path, js.dump()); }

}  // namespace tofcalib

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace tofcalib {

inline std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = bytes[i] << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A 16-bit PNG as the knee form carries it.
inline std::string PngBase64(const cv::Mat& img) {
  std::vector<uint8_t> bytes;
  cv::imencode(".png", img, bytes);
  return Base64(bytes);
}

// Synthetic FPPN sensor: at true Z distance D pixel i reads
// r_i(D) = D (1 + eps_i) + delta_i, with eps_i = m_i / 64 (|m_i| <= 3) and
// integer delta_i, so readings at multiples of 64 mm are whole numbers.
struct FppnSensor {
  int width, height;
  std::vector<int> m, delta;
  FppnSensor(int w, int h, uint64_t seed) : width(w), height(h), m(w * h), delta(w * h) {
    cv::RNG rng(seed);
    for (int i = 0; i < w * h; ++i) {
      m[i] = rng.uniform(-3, 4);
      delta[i] = rng.uniform(-40, 41);
    }
  }
  double Eps(int i) const { return m[i] / 64.0; }
  int Raw(int i, int d) const { return static_cast<int>(std::lround(d * (1.0 + Eps(i)) + delta[i])); }
  // True Z of reading v at pixel i.
  double Truth(int i, int v) const { return (v - delta[i]) / (1.0 + Eps(i)); }
};

inline const std::vector<int>& FppnDistances() {
  static const std::vector<int> d = {512, 1024, 1536, 2048, 2560};
  return d;
}

// Raw form (samples per distance; 0 = missing where missing(i, j)).
template <typename Missing>
nlohmann::json FppnRaw(const FppnSensor& s, bool interp, Missing&& missing) {
  nlohmann::json images = nlohmann::json::array();
  for (size_t j = 0; j < FppnDistances().size(); ++j) {
    std::vector<int> a(s.width * s.height);
    for (int i = 0; i < s.width * s.height; ++i)
      a[i] = missing(i, static_cast<int>(j)) ? 0 : s.Raw(i, FppnDistances()[j]);
    images.push_back(a);
  }
  return {{"isRaw", 1}, {"is_interp", interp ? 1 : 0}, {"distances", FppnDistances()}, {"images", images}};
}

// Knee form: readings at the first and last distance and at the knee
// (1536), reference 1536, 0 where uncalibrated(i).
template <typename Uncal>
nlohmann::json FppnKnee(const FppnSensor& s, Uncal&& uncalibrated) {
  cv::Mat r0(s.height, s.width, CV_16UC1), r1 = r0.clone(), r2 = r0.clone(), t = r0.clone();
  for (int i = 0; i < s.width * s.height; ++i) {
    const int y = i / s.width, x = i % s.width;
    r0.at<uint16_t>(y, x) = static_cast<uint16_t>(s.Raw(i, 512));
    r1.at<uint16_t>(y, x) = static_cast<uint16_t>(s.Raw(i, 2560));
    r2.at<uint16_t>(y, x) = static_cast<uint16_t>(s.Raw(i, 1536));
    t.at<uint16_t>(y, x) = uncalibrated(i) ? 0 : 1536;
  }
  return {{"distances", FppnDistances()}, {"images", {PngBase64(r0), PngBase64(r1), PngBase64(r2), PngBase64(t)}}};
}

}  // namespace tofcalib
