// Numbers of the calibration files read without undefined conversions: a
// value outside the target type is a type error of the file (the caller's
// export then rejects the calibration).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "ov_common_function.h"

namespace qv {

template <typename I>
I JsonInt(const nlohmann::json& j) {
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!(d > static_cast<double>(std::numeric_limits<I>::min()) - 1.0 &&
          d < static_cast<double>(std::numeric_limits<I>::max()) + 1.0))
      throw nlohmann::json::type_error::create(302, "number out of range", &j);
    return static_cast<I>(d);
  }
  return j.get<I>();
}

inline float JsonFloat(const nlohmann::json& j) {
  const double d = j.get<double>();
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// A double as int32, saturated (NaN gives 0).
inline int32_t SaturateInt32(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// The calibration object of a calibration export: the whole text when
// `from_text`, else member `key` of the file's top-level object. Anything
// absent, and a syntax error (logged with `what`), gives null.
inline nlohmann::json ReadCalibrationJson(const char* source, bool from_text, const char* key, const char* what) {
  try {
    if (from_text) return source != nullptr ? nlohmann::json::parse(source, nullptr, true, false) : nlohmann::json();
    const nlohmann::json doc = load_json_safe(source);
    // A document that is not an object holds no calibration.
    if (doc.is_object() && doc.contains(key)) return doc[key];
  } catch (const nlohmann::json::parse_error& e) {
    LOGE("parse ", what, " json failed ", e.what());
  }
  return nlohmann::json();
}

}  // namespace qv
