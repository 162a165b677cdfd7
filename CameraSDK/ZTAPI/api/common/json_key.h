// One typed value out of the top-level object of a JSON text. Never throws:
// parse and type errors become one error line and the result false.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "spdlog_stream.h"

namespace ZTAPI {

template <typename T>
bool findJsonValueByKey(const char* json_text, const char* key, T* value, bool presence_only) {
  try {
    nlohmann::json j = nlohmann::json::parse(json_text ? json_text : "", nullptr, true, false);
    if (!j.is_object()) return false;
    auto it = j.find(key ? key : "");
    if (it == j.end()) return false;
    if (presence_only) return true;
    // Numbers are read only from JSON numbers (a boolean is not one).
    if constexpr (std::is_arithmetic<T>::value && !std::is_same<T, bool>::value) {
      if (!it->is_number()) throw std::runtime_error("value is not a number");
    }
    T v = it->template get<T>();
    if (value) *value = v;
    return true;
  } catch (const std::exception& e) {
    LOG_E << "json:" << (json_text ? json_text : "") << "key:" << (key ? key : "")
          << "json pasrse rec exception: " << e.what();
    return false;
  }
}

}  // namespace ZTAPI

namespace ZTAPI {
template <typename T>
bool findJsonValueByKey(const std::string& text, const std::string& key, T* value, bool check_only) {
  return findJsonValueByKey<T>(text.c_str(), key.c_str(), value, check_only);
}
}  // namespace ZTAPI
