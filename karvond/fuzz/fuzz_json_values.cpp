// The small JSON readers of calibration files: LoadJsonFile (one key of a
// file as float, bool, int or text), load_json_safe (a whole file) and
// TofCalculationParam::ExposureCalibParam (the exposure text), each input
// written to a fresh file. Checks: LoadJsonFile never throws and gives the
// key's value when the file holds an object with that key of that type (an
// int only within the int range), else the default; load_json_safe gives
// what the stream reading gives, or throws only a JSON error; the exposure reader sets exactly the numbers the
// text has, leaves the others, throws only a JSON error, and its values then
// adjust a frame without writing past it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "ov_common_function.h"
#include "ov_fuzz_tmp.h"
#include "ov_tof_calc.h"

using nlohmann::json;

namespace {

// The stream reading of text: the first value, or discarded when it throws.
json Reference(const std::string& text, bool* ok) {
  json j;
  std::istringstream in(text);
  try {
    in >> j;
    *ok = true;
  } catch (const json::exception&) {
    *ok = false;
  }
  return j;
}

// The library's conversion of a value, or false where it refuses it.
template <typename T>
bool Convert(const json& v, T& out) {
  try {
    out = v.get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// An int only for a number in the int range (a fraction cut toward zero).
template <>
bool Convert<int>(const json& v, int& out) {
  if (!v.is_number()) return false;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(INT32_MAX)) return false;
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) return false;
  } else {
    const double d = v.get<double>();
    if (!(d > double(INT32_MIN) - 1.0 && d < double(INT32_MAX) + 1.0)) return false;
  }
  out = v.get<int>();
  return true;
}

template <typename T>
T Expected(const json& doc, bool ok, const char* key, T def) {
  if (!ok || !doc.is_object() || !doc.contains(key)) return def;
  T out;
  return Convert(doc.at(key), out) ? out : def;
}

bool Same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void CheckExposure(const std::string& input) {
  const std::string text = input.substr(0, input.find('\0'));  // a C string
  qv::TofCalculationParam p(0, 100, 0, 0, 4, 2, 0, 4000, 1, 4);
  p.exposurek = 0.25f;
  p.exposure0 = 7.0f;
  json doc;
  bool parsed = true;
  try {
    doc = json::parse(text);
  } catch (const json::exception&) {
    parsed = false;
  }
  try {
    p.ExposureCalibParam(text.c_str());
  } catch (const json::exception&) {
    if (parsed && doc.is_object()) {
      // Only a value of the wrong type may throw for a document that parses.
      bool typed = true;
      for (const char* k : {"exposurek", "exposure0"})
        if (doc.contains(k) && !doc[k].is_number()) typed = false;
      if (typed) __builtin_trap();
    }
    return;
  }
  if (!parsed) __builtin_trap();  // text that does not parse was taken
  const float k = doc.is_object() && doc.contains("exposurek") ? doc["exposurek"].get<float>() : 0.25f;
  const float z = doc.is_object() && doc.contains("exposure0") ? doc["exposure0"].get<float>() : 7.0f;
  if (!Same(p.exposurek, k) || !Same(p.exposure0, z)) __builtin_trap();
  // The values adjust a frame in place (narrow and wide), nothing beyond it.
  for (int cols : {3, 20}) {
    cv::Mat frame(2, cols + 1, CV_16UC1, cv::Scalar(1000));
    cv::Mat img = frame.colRange(0, cols);
    p.ExposureCalib(img, 103, 0, 95);
    if (frame.at<uint16_t>(0, cols) != 1000 || frame.at<uint16_t>(1, cols) != 1000) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = ov_fuzz::FreshDir("jsonvalues") + "/calib_params.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  bool ok = false;
  const json doc = Reference(text, &ok);
  if (!Same(LoadJsonFile(path, "f", -3.5f), Expected(doc, ok, "f", -3.5f))) __builtin_trap();
  if (LoadJsonFile(path, "b", true) != Expected(doc, ok, "b", true)) __builtin_trap();
  if (LoadJsonFile(path, "i", -17) != Expected(doc, ok, "i", -17)) __builtin_trap();
  if (LoadJsonFile(path, "s", std::string("d")) != Expected(doc, ok, "s", std::string("d"))) __builtin_trap();
  try {
    const json got = qv::load_json_safe(path.c_str());
    if (!ok || got != doc) __builtin_trap();
  } catch (const json::exception&) {
    if (ok) __builtin_trap();
  }
  CheckExposure(text);
  return 0;
}
