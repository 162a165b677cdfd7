// Reading filter.json values into the filter records: numbers of any JSON
// form (a boolean as 0 or 1), integer fields cut toward zero and held inside
// their range, the "filter_func" entries and the area lists. Failures throw
// with a description the callers log.
#pragma once
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "filter_param.h"

namespace ZTAPI {
namespace filterjson {

using nlohmann::json;

[[noreturn]] inline void fail(const char* what, const char* key) {
  throw std::runtime_error(std::string(what) + (key ? std::string(" at key '") + key + "'" : std::string()));
}

inline double asDouble(const json& v, const char* key) {
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case json::value_t::number_float: return v.get<double>();
    default: fail("type must be number", key);
  }
}

template <typename T>
T number(const json& v, const char* key) {
  if constexpr (std::is_same<T, float>::value) {
    double d = asDouble(v, key);
    // Held inside the float range, so a saved record writes numbers, not null.
    return d > FLT_MAX ? FLT_MAX : d < -FLT_MAX ? -FLT_MAX : static_cast<float>(d);
  } else {
    static_assert(std::is_same<T, int32_t>::value, "int32 or float fields");
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      int64_t i = v.get<int64_t>();
      return static_cast<int32_t>(i < INT32_MIN ? INT32_MIN : i > INT32_MAX ? INT32_MAX : i);
    }
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      return static_cast<int32_t>(u > INT32_MAX ? INT32_MAX : u);
    }
    double d = std::trunc(asDouble(v, key));
    return d <= INT32_MIN ? INT32_MIN : d >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
  }
}

inline const json& required(const json& obj, const char* key) {
  if (!obj.is_object()) fail("func_param is not an object", key);
  auto it = obj.find(key);
  if (it == obj.end()) fail("key not found", key);
  return *it;
}

// Present value of obj[key], or null when obj has no such key.
inline const json* present(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

template <typename T>
void read(const json& obj, const char* key, std::atomic<T>& field) {
  field.store(number<T>(required(obj, key), key));
}

// Reads the value only when present; true when it was.
template <typename T>
bool readIfPresent(const json& obj, const char* key, std::atomic<T>& field) {
  const json* v = present(obj, key);
  if (v) field.store(number<T>(*v, key));
  return v != nullptr;
}

inline bool boolean(const json& v, const char* key) {
  if (!v.is_boolean()) fail("type must be boolean", key);
  return v.get<bool>();
}

inline bool readBoolIfPresent(const json& obj, const char* key, std::atomic<bool>& field) {
  const json* v = present(obj, key);
  if (v) field.store(boolean(*v, key));
  return v != nullptr;
}

// Visits the "filter_func" entries that are objects with a string
// "func_name": f(name, is_enable, func_param). "is_enable" counts only as a
// boolean; an absent or null list has no entries.
template <typename F>
void forEachFilter(const json& doc, F f) {
  const json* list = present(doc, "filter_func");
  if (!list || list->is_null()) return;
  if (!list->is_array()) fail("filter_func is not an array", "filter_func");
  static const json kNull;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    auto name = entry.find("func_name");
    if (name == entry.end() || !name->is_string()) continue;
    auto en = entry.find("is_enable");
    bool enable = en != entry.end() && en->is_boolean() && en->get<bool>();
    auto param = entry.find("func_param");
    f(name->get_ref<const std::string&>(), enable, param == entry.end() ? kNull : *param);
  }
}

// "rm_area" / "det_area": when present the list is replaced by its elements,
// each limited by the image size. An empty element (the saved form [[]])
// is no area.
void readAreas(const json& doc, const char* key, std::vector<Rect>& list, int32_t width, int32_t height);

// The "filter_func" entries of the Pav/Rin record. The file form requires
// every value and reads "ampfilter"; the text form reads values only where
// present, takes the median size from "r" and leaves "ampfilter" alone.
void readPavRinEntries(const json& doc, PavRin_CameraFilterParam& w, bool text_form);

}  // namespace filterjson
}  // namespace ZTAPI
