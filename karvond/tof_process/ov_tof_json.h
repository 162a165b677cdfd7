// Numbers of the calibration files read without undefined conversions: a
// value outside the target type is a type error of the file (the caller's
// export then rejects the calibration).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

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

}  // namespace qv
