// Small text helpers of the TCP codecs and reply formatters.
#pragma once

#include <string>

#include "core/TextUtil.h"

namespace result_dispatcher {
namespace tcp_text {

inline std::string Lower(std::string s) { return text::LowerAscii(std::move(s)); }
inline std::string TrimWs(const std::string& s) { return text::TrimBlank(s); }

}  // namespace tcp_text
}  // namespace result_dispatcher
