// Nesting limit for JSON the dispatcher reads from outside (rule files, the
// configuration, trigger requests). Copying, comparing and writing a JSON
// value recurse once per level, so a deeply nested text could exhaust the
// stack long after it was parsed; such text is refused up front.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace result_dispatcher {

constexpr size_t kMaxJsonDepth = 256;

// True when arrays and objects in the text nest no deeper than limit (text
// inside strings does not count; malformed text is left to the parser).
bool JsonTextDepthWithin(const std::string& text, size_t limit = kMaxJsonDepth);

// The same for a parsed value, without recursion.
bool JsonDepthWithin(const nlohmann::json& value, size_t limit = kMaxJsonDepth);

}  // namespace result_dispatcher
