/*
 * Edits filter settings held as JSON text. OperateFilterStringValue cleans up the filter list, can
 * complete it with standard entries and can give a second text with the list emptied. The Get and
 * Set functions handle one number, whose key decides whether it sits in "filter_simple", in
 * "filter_module" or at the top level. Their text overloads parse, call the json overloads and
 * turn exceptions into OV_E_FILE_INVALID, while the json overloads let them through. Caller texts
 * are replaced only after the work on the document has succeeded.
 */
#include "filter_string.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

using nlohmann::json;

// Compared exactly, case included: "Binning" is dropped while "binning" stays.
const char* const kRemovedFilters[] = {"global", "depth_calib", "merge", "Binning", "mode", "scale", "edgePreserve"};

// Entries without a string "func_name", even ones that are not objects, count as not removed and
// stay in the list.
bool removedFilter(const json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("func_name");
  if (it == entry.end() || !it->is_string()) return false;
  const std::string& name = it->get_ref<const std::string&>();
  for (const char* r : kRemovedFilters)
    if (name == r) return true;
  return false;
}

// Built once, on first use. A braced list whose elements are all pairs starting with a string
// becomes a JSON object, so {{"r", 2}} means {"r": 2}. These entries carry no "is_enable"; the
// merge adds it as false.
const json& standardFilters() {
  static const json filters = json::array({
      {{"func_name", "median"}, {"func_param", {{"r", 2}}}},
      {{"func_name", "floodfill"}, {"func_param", {{"distance_k", 0.02}, {"distance_b", 10.0}, {"threshold", 20.0}}}},
      {{"func_name", "rmFlyPix"}, {"func_param", {{"k0", 20.0}, {"k1", 0.04}, {"r", 2}}}},
      {{"func_name", "bilateral"}, {"func_param", {{"sigma_a", 1.0}, {"sigma_d", 1.0}}}},
      {{"func_name", "kalman"}, {"func_param", {{"rest_diff", 0.01}}}},
      {{"func_name", "overexposurefilter"}, {"func_param", {{"overexposure_r", 10}, {"overexposure_thr", 1800}}}},
      {{"func_name", "L1Smooth"}, {"func_param", nullptr}},
  });
  return filters;
}

void dropAreas(json& doc) {
  doc.erase("det_area");
  doc.erase("rm_area");
}

}  // namespace

// With add_defaults a missing or null list is filled; without it a missing list is an error and a
// null one stays null. second_text is written only when split is set.
int OperateFilterStringValue(std::string& filter_text, const std::string& key, std::string& second_text, bool split,
                             bool add_defaults) {
  json doc;
  try {
    doc = json::parse(filter_text);
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "OperateFilterStringValue filter json parse failed: " << e.what();
    return OV_E_FILE_INVALID;
  }
  // Any other key only checks that the text parses, and leaves it unchanged.
  if (key != "filter_func") return OV_SUCCESS;
  if (!doc.is_object()) {
    if (!add_defaults)
      OV_LOG_RAW(LOG_WARN) << " not exist filter_func in filterjson";
    else
      OV_LOG_RAW(LOG_ERROR) << "OperateFilterStringValue filter json is not an object";
    return OV_E_FILE_INVALID;
  }
  auto list = doc.find("filter_func");
  if (list == doc.end() && !add_defaults) {
    OV_LOG_RAW(LOG_WARN) << " not exist filter_func in filterjson";
    return OV_E_FILE_INVALID;
  }
  if (list != doc.end() && !list->is_array() && !list->is_null()) {
    OV_LOG_RAW(LOG_ERROR) << "OperateFilterStringValue filter_func is neither a list nor null";
    return OV_E_FILE_INVALID;
  }
  dropAreas(doc);
  // Creates a null member when the list is missing, which the checks above let through only with
  // add_defaults.
  json& filters = doc["filter_func"];
  if (filters.is_array()) {
    json kept = json::array();
    for (auto& entry : filters)
      if (!removedFilter(entry)) kept.push_back(std::move(entry));
    filters = std::move(kept);
  }
  if (add_defaults) {
    if (!doc.contains("motion_blur_tolerance")) doc["motion_blur_tolerance"] = 1000;
    if (filters.is_null()) filters = json::array();
    // Matches by name and takes the first hit, so a later duplicate is not completed. New entries
    // go to the end in table order.
    for (const json& standard : standardFilters()) {
      const std::string& name = standard["func_name"].get_ref<const std::string&>();
      json* found = nullptr;
      for (auto& entry : filters) {
        if (!entry.is_object()) continue;
        auto n = entry.find("func_name");
        if (n != entry.end() && n->is_string() && n->get_ref<const std::string&>() == name) {
          found = &entry;
          break;
        }
      }
      if (found) {
        // Only absent members are added; values already there win, even a null "func_param".
        // {"func_name": "median"} gains {"r": 2} and a false "is_enable", while an "r" of 5 stays.
        if (!found->contains("func_param")) (*found)["func_param"] = standard["func_param"];
        if (!found->contains("is_enable")) (*found)["is_enable"] = false;
      } else {
        json added = standard;
        added["is_enable"] = false;
        filters.push_back(std::move(added));
      }
    }
  }
  std::string first = doc.dump();
  if (split) {
    json copy = doc;
    dropAreas(copy);
    json& f = copy["filter_func"];
    // An array becomes [] and keeps its key; a null list stays null.
    if (f.is_array()) f.clear();
    second_text = copy.dump();
  }
  filter_text = std::move(first);
  return OV_SUCCESS;
}

namespace {

enum class Place { Simple, Module, Top };

// Unknown keys count as top-level, so a new level inside a container has to be listed here or it
// is looked up in the wrong place.
Place placeOf(const std::string& key) {
  if (key == "filter_level") return Place::Simple;
  if (key == "smooth_level" || key == "noise_level" || key == "time_level" || key == "fill_level") return Place::Module;
  return Place::Top;
}

// Any JSON number; integers saturate instead of overflowing.
void readNumber(const json& v, float& out) {
  if (!v.is_number()) throw std::runtime_error("filter value is not a number");
  out = v.get<float>();
}
void readNumber(const json& v, int& out) {
  if (!v.is_number()) throw std::runtime_error("filter value is not a number");
  // Each integer kind is read in its own type first, so a large unsigned value does not turn
  // negative. The limits come before the cast, which is undefined outside the int range: 1e12
  // gives 2147483647, and 3.9 is cut to 3.
  double d = v.is_number_unsigned()  ? static_cast<double>(v.get<uint64_t>())
             : v.is_number_integer() ? static_cast<double>(v.get<int64_t>())
                                     : v.get<double>();
  if (!(d > -2147483648.0)) d = -2147483648.0;  // NaN cannot reach here: JSON has none
  if (d > 2147483647.0) d = 2147483647.0;
  out = static_cast<int>(d);
}

json numberOf(int v) { return v; }
// Widening keeps the float's exact value, so 0.1f is written as 0.10000000149011612.
json numberOf(float v) { return static_cast<double>(v); }

}  // namespace

// The final false lets parsing stop after the first value, so {"a":1} followed by other text still
// gives the object, where json::parse would throw. Malformed input throws here too. The parser
// class comes from the library's detail namespace, so a library update may break this call.
json ParseFirstJsonValue(const std::string& text) {
  json doc;
  nlohmann::detail::json_sax_dom_parser<json> sax(doc, true);
  json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, false);
  return doc;
}

template <typename T>
int GetFilterJsonValue(const json& doc, const std::string& key, T& value) {
  const json* holder = &doc;
  Place place = placeOf(key);
  if (place != Place::Top) {
    const char* container = place == Place::Simple ? "filter_simple" : "filter_module";
    auto c = doc.is_object() ? doc.find(container) : doc.end();
    if (!doc.is_object() || c == doc.end()) {
      OV_LOG_RAW(LOG_WARN) << " not exist " << container << " in filterjson";
      return OV_E_FILE_INVALID;
    }
    holder = &*c;
    if (!holder->is_object() || !holder->contains(key)) {
      OV_LOG_RAW(LOG_WARN) << " not exist in " << container << " " << key;
      return OV_E_FILE_INVALID;
    }
  } else if (!doc.is_object() || !doc.contains(key)) {
    OV_LOG_RAW(LOG_WARN) << " not exist " << key << " in filterjson";
    return OV_E_FILE_INVALID;
  }
  // Read into a temporary, so value keeps its old content when the member is not a number and
  // readNumber throws.
  T v{};
  readNumber(holder->at(key), v);
  value = v;
  return OV_SUCCESS;
}

// insert_if_absent adds a missing value and leaves an existing one alone; without it the call
// overwrites and needs something to be there already. A null document is accepted and becomes an
// object on the first insert: "smooth_level" 2 gives {"filter_module":{"smooth_level":2}}.
template <typename T>
int SetFilterJsonValue(json& doc, const std::string& key, T value, bool insert_if_absent) {
  if (!doc.is_object() && !doc.is_null()) throw std::runtime_error("filter json is not an object");
  Place place = placeOf(key);
  if (place != Place::Top) {
    const char* container = place == Place::Simple ? "filter_simple" : "filter_module";
    bool has = doc.is_object() && doc.contains(container);
    if (insert_if_absent) {
      // For "filter_simple" the container alone decides, so an existing one is left as it is; for
      // "filter_module" the key itself has to be there to skip. A skip still returns OV_SUCCESS.
      bool skip = place == Place::Simple ? has : has && doc[container].is_object() && doc[container].contains(key);
      if (!skip) {
        // A missing container appears here as null, which the assignment below turns into an
        // object.
        json& c = doc[container];
        if (!c.is_object() && !c.is_null()) throw std::runtime_error("container is not an object");
        c[key] = numberOf(value);
      }
    } else {
      if (!has) {
        OV_LOG_RAW(LOG_WARN) << " not exist " << container << " in filterjson";
        return OV_E_FILE_INVALID;
      }
      json& c = doc[container];
      if (!c.is_object()) throw std::runtime_error("container is not an object");
      // Only the container has to exist: an empty "filter_module" gains the key. A top-level key,
      // by contrast, must be present to be updated.
      c[key] = numberOf(value);
    }
  } else {
    bool has = doc.is_object() && doc.contains(key);
    if (insert_if_absent) {
      if (!has) doc[key] = numberOf(value);
    } else {
      if (!has) {
        OV_LOG_RAW(LOG_WARN) << " not exist " << key << " in filterjson";
        return OV_E_FILE_INVALID;
      }
      doc[key] = numberOf(value);
    }
  }
  return OV_SUCCESS;
}

template <typename T>
int GetFilterJsonValue(std::string& text, std::string& key, T& value) {
  try {
    json doc = ParseFirstJsonValue(text);
    return GetFilterJsonValue(static_cast<const json&>(doc), key, value);
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_INFO) << "ocured std::exception ," << e.what() << " : parse input_json failed, input_key:" << key;
  } catch (...) {
    OV_LOG_RAW(LOG_WARN) << "ocured exception parse jsonfile failed, jsonfile:" << text;
  }
  return OV_E_FILE_INVALID;
}

template <typename T>
int SetFilterJsonValue(std::string& text, std::string& key, T& value, bool insert_if_absent) {
  try {
    json doc = ParseFirstJsonValue(text);
    int r = SetFilterJsonValue(doc, key, value, insert_if_absent);
    if (r != OV_SUCCESS) return r;
    // Even a skipped insert rewrites the text in compact form, and anything after the first JSON
    // value is lost. On failure the text stays as it was.
    text = doc.dump();
    return OV_SUCCESS;
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_WARN) << "ocured std::exception ," << e.what() << " : parse input_json failed, input_json:" << text;
  } catch (...) {
    OV_LOG_RAW(LOG_WARN) << "ocured exception parse jsonfile failed, jsonfile:" << text;
  }
  return OV_E_FILE_INVALID;
}

// The templates are defined in this source file, so other sources can link only these int and
// float forms. Another type needs lines here plus its own readNumber and numberOf.
template int GetFilterJsonValue<int>(const json&, const std::string&, int&);
template int GetFilterJsonValue<float>(const json&, const std::string&, float&);
template int SetFilterJsonValue<int>(json&, const std::string&, int, bool);
template int SetFilterJsonValue<float>(json&, const std::string&, float, bool);
template int GetFilterJsonValue<int>(std::string&, std::string&, int&);
template int GetFilterJsonValue<float>(std::string&, std::string&, float&);
template int SetFilterJsonValue<int>(std::string&, std::string&, int&, bool);
template int SetFilterJsonValue<float>(std::string&, std::string&, float&, bool);

}  // namespace ZTAPI
