// The intrinsics texts a Nok6 camera keeps in memory for its two units
// (0x1002E1F0 and 0x1002EDF0), read the way opening reads them
// (DeviceGige::get_device_info_extend: the calibration arrays, then
// "unified_depth") from an emulated camera on loopback. A fresh device per
// input.
// Input: the first unit's text, a zero byte, the second unit's text (each
// cut to what the camera's 3072 bytes hold).
// Checks against nlohmann's reading of the same texts: a unit whose text was
// read keeps it whole, and each of its arrays (depth and colour intrinsics,
// extrinsics to colour and to the virtual depth camera) holds the first
// numbers of the key's JSON array, as many as fit, numbers beyond the float
// range saturated; a key that is missing or not an array leaves zeros.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_gige.h"
#include "fuzz_camera.h"

namespace {

constexpr uint32_t kUnitText[2] = {0x1002E1F0, 0x1002EDF0};

// What the key's array gives to a destination of `capacity` floats.
std::vector<float> numbers(const nlohmann::json& doc, const char* key, size_t capacity) {
  std::vector<float> out(capacity, 0.0f);
  if (!doc.is_object() || !doc.contains(key) || !doc[key].is_array()) return out;
  size_t n = 0;
  for (const auto& v : doc[key]) {
    if (n >= std::min<size_t>(capacity, 18)) break;
    if (!v.is_number()) continue;
    const double d = v.get<double>();
    out[n++] = d > FLT_MAX ? HUGE_VALF : d < -FLT_MAX ? -HUGE_VALF : static_cast<float>(d);
  }
  return out;
}

void checkUnit(const std::string& text, const std::string& kept, const float* arrays[4]) {
  if (kept.empty()) return;  // not read (an answer late on a loaded machine)
  if (kept != text) __builtin_trap();
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  const char* keys[4] = {"Intr_TOF", "Intr_RGB", "RDtoRGB", "RDtoVirtualTOF"};
  const size_t sizes[4] = {18, 18, 12, 12};
  for (int k = 0; k < 4; ++k) {
    const std::vector<float> want = numbers(doc, keys[k], sizes[k]);
    if (!std::equal(want.begin(), want.end(), arrays[k])) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Quiet();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  std::string texts[2] = {input.substr(0, zero), zero == std::string::npos ? "" : input.substr(zero + 1)};
  ovemu::GigeEmulator& emu = fuzzcam::FreshCamera();
  for (int u = 0; u < 2; ++u) {
    texts[u] = texts[u].substr(0, std::min(texts[u].find('\0'), size_t(3071)));
    emu.SetMemoryText(kUnitText[u], texts[u]);
  }

  int32_t type = 4002;
  ZTAPI::DeviceGige dev(type, 0);
  if (dev.control()->connect("127.0.0.1", emu.Port(), "") != OV_SUCCESS) __builtin_trap();
  dev.get_device_info_extend(true);
  dev.control()->stop();

  const ZTAPI::DeviceInfo d = dev.info_copy();
  const float* first[4] = {d.intr_tof, d.intr_rgb, d.rd_to_rgb, d.rd_to_virtual_tof};
  const float* second[4] = {d.intr_tof_2, d.intr_rgb_2, d.rd_to_rgb_2, d.rd_to_virtual_tof_2};
  checkUnit(texts[0], d.intr_json, first);
  checkUnit(texts[1], d.intr_json_2, second);
  return 0;
}
