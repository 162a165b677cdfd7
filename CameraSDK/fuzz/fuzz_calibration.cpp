// The calibration text a camera keeps in memory (0x1007D800), read by the
// host processing set-up (InterfaceGige::update_image_process_info with
// init) from an emulated camera on loopback, with the real depth-processing
// library. A fresh interface, device and processing handle (released as the
// interface closes) per input.
// Input: one byte of switches (bit 0: the camera asks for the 2-D intrinsics
// to be halved), then the text. Checks against nlohmann's reading of the
// same text: a set-up that succeeds with a depth matrix of nine numbers
// keeps its focal lengths and centre; a text that is not JSON fails.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_camera.h"
#include "interface_gige.h"

namespace {

constexpr uint32_t kCalibrationText = 0x1007D800;
constexpr uint32_t kHalfRgbSwitch = 0x10000050;  // reads back as custom register 0x100010D0

// The nine numbers of Intrs.Intr_TOF as the set-up reads them (array or
// object values in order), or false.
bool depthMatrix(const nlohmann::json& doc, float out[9]) {
  if (!doc.is_object() || !doc.contains("Intrs") || !doc["Intrs"].is_object()) return false;
  const auto& intrs = doc["Intrs"];
  auto it = intrs.find("Intr_TOF");
  if (it == intrs.end() || !(it->is_array() || it->is_object()) || it->size() != 9) return false;
  int i = 0;
  for (const auto& v : *it) {
    if (!v.is_number()) return false;
    out[i++] = v.get<float>();
  }
  return true;
}

bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Quiet();
  if (size < 1) return 0;
  ovemu::GigeEmulator& emu = fuzzcam::FreshCamera();
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text = text.substr(0, std::min(text.find('\0'), size_t(3071)));  // what the camera's text holds
  emu.SetMemoryText(kCalibrationText, text);
  emu.SetRegister(kHalfRgbSwitch, data[0] & 1);

  ZTAPI::InterfaceGige gige;
  int32_t type = 1005;
  gige.m_device.reset(new ZTAPI::DeviceGige(type, 0));
  if (gige.m_device->control()->connect("127.0.0.1", emu.Port(), "") != OV_SUCCESS) __builtin_trap();
  const int r = gige.update_image_process_info(true, 0);
  gige.m_device->control()->stop();

  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!text.empty() && doc.is_discarded() && r == OV_SUCCESS) __builtin_trap();
  float k[9];
  if (r == OV_SUCCESS && depthMatrix(doc, k)) {
    const float* raw = gige.m_image_process_info.tof_raw_array;
    if (!same(raw[0], k[0]) || !same(raw[1], k[4]) || !same(raw[2], k[2]) || !same(raw[3], k[5])) __builtin_trap();
  }
  return 0;
}
