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
