// Nesting limit for JSON the dispatcher reads from outside (rule files, the
// configuration, trigger requests). Copying, comparing and writing a JSON
// value recurse once per level, so a deeply nested text could exhaust the
// stack long after it was parsed; such text is refused up front.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace result_dispatcher {

constexpr size_t kMaxJsonDepth = 256;

// True when arrays and objects in the text nest no deeper than limit (text
// inside strings does not count; malformed text is left to the parser).
bool JsonTextDepthWithin(const std::string& text, size_t limit = kMaxJsonDepth);

// The same for a parsed value, without recursion.
bool JsonDepthWithin(const nlohmann::json& value, size_t limit = kMaxJsonDepth);

// How every reader of requests from outside takes a JSON text:
// - UTF-8 byte order marks and JSON blanks that lead the text are no part of
//   it, however many (.NET's UTF-8 writers add a mark, and a text passed
//   through two of them has two): the length of that lead. A reader decides
//   by the first byte after it whether a request is JSON, and parses from
//   there; plain text keeps its bytes as they came.
size_t JsonLeadLength(std::string_view text);
// Bytes of text that may still become a byte order mark ("", "\xEF",
// "\xEF\xBB"): too few to tell yet.
bool MayBecomeUtf8Bom(std::string_view text);
// - A NUL byte after a whole JSON text ends it (a C peer sends its string's
//   terminator; the JSON parser stops at a NUL too): the offset of the first
//   NUL of text when the bytes before it, blanks aside, are one whole JSON
//   text, else npos. A reader of a stream goes on after the NUL; no JSON
//   text holds one, so a NUL anywhere else leaves no JSON.
size_t JsonTextBeforeNul(std::string_view text);

}  // namespace result_dispatcher
