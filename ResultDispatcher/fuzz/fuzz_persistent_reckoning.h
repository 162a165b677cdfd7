// The framing reckoning the persistent TCP trigger's fuzz targets check
// their peers against.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace fuzzrd {

// The messages the handler must get and the replies ('+' served, '!'
// refused), sorted, for the whole input.
struct Expected {
  std::vector<std::string> messages;
  std::string replies;
};

inline Expected Split(const std::string& input, const std::string& delim, size_t limit) {
  Expected e;
  size_t from = 0;
  for (size_t at; (at = input.find(delim, from)) != std::string::npos; from = at + delim.size()) {
    std::string m = input.substr(from, at - from);
    if (m.size() > limit) {
      e.replies += '!';
      continue;
    }
    if (!m.empty() && m.back() == '\r') m.pop_back();
    if (m.empty()) continue;
    e.messages.push_back(m);
    e.replies += '+';
  }
  // The last delimiter-size-less-one bytes of the rest may begin a delimiter.
  const size_t rest = input.size() - from;
  if (rest >= delim.size() && rest - (delim.size() - 1) > limit) e.replies += '!';
  std::sort(e.messages.begin(), e.messages.end());
  std::sort(e.replies.begin(), e.replies.end());
  return e;
}

}  // namespace fuzzrd
