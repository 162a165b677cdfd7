// A byte-by-byte reading of one JSON document's bracket balance, for
// checking the framing's block-skipping scan: brackets count outside
// strings only, a backslash in a string takes the next byte with it.
#pragma once

#include <string>
#include <string_view>

#include "wire/ByteFraming.h"

namespace result_dispatcher {
namespace rule {

inline JsonScan PlainJsonScan(std::string_view s, size_t start, size_t* end) {
  std::string open;
  bool in_string = false;
  for (size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return JsonScan::kBroken;
      open.pop_back();
      if (open.empty()) {
        *end = i + 1;
        return JsonScan::kClosed;
      }
    }
  }
  return JsonScan::kOpen;
}

}  // namespace rule
}  // namespace result_dispatcher
