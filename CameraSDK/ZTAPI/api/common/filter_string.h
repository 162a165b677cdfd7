// Operations on a camera's filter JSON text: the filter list clean-up with
// the host's standard filters, and reading or writing one numeric filter
// value. All work on texts only and take no locks; callers own the texts.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "ov_state.h"

namespace ZTAPI {

// Cleans the filter list of `filter_text` (key "filter_func"): drops
// "det_area", "rm_area" and the filters the host must not touch, optionally
// adds the standard filters with their defaults, and with `split` writes the
// document without filters into `second_text`. -16 (texts unchanged) for a
// text that is not a JSON object, a "filter_func" that is neither a list nor
// null, or a missing list when no defaults are asked for.
int OperateFilterStringValue(std::string& filter_text, const std::string& key, std::string& second_text, bool split,
                             bool add_defaults);

// One numeric value of a filter JSON text: "filter_level" lives in
// "filter_simple", the four levels in "filter_module", other keys at the top.
// 0 or -16 (value and text untouched).
template <typename T>
int GetFilterJsonValue(std::string& text, std::string& key, T& value);
// Writes the value (insert_if_absent: only where missing; else only where its
// container or key exists) and re-serialises the text compactly with sorted
// keys. 0 or -16 (text untouched).
template <typename T>
int SetFilterJsonValue(std::string& text, std::string& key, T& value, bool insert_if_absent);

// The same on a parsed document (one parse for several values); the text
// forms above are these plus parse and compact dump.
template <typename T>
int GetFilterJsonValue(const nlohmann::json& doc, const std::string& key, T& value);
template <typename T>
int SetFilterJsonValue(nlohmann::json& doc, const std::string& key, T value, bool insert_if_absent);
// The first complete JSON value of a text; what follows it is ignored.
// Throws nlohmann's parse error.
nlohmann::json ParseFirstJsonValue(const std::string& text);

}  // namespace ZTAPI
