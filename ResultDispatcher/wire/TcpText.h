// Small text helpers of the TCP codecs and reply formatters.
#pragma once

#include <cctype>
#include <string>

namespace result_dispatcher {
namespace tcp_text {

inline std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return s;
}

inline std::string TrimWs(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace tcp_text
}  // namespace result_dispatcher
