// The dispatcher's table of customer TCP dialects, read by the configuration
// (trigger aliases, codec names) and the codec registry (codec names). Its
// rows are defined by the composition root (core/Builtins.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace result_dispatcher {

struct CustomCodecRule {
  std::function<bool(const std::string&)> isAlias;  // trigger type or name
  std::function<bool(const std::string&)> isCodec;  // option "codec_type"
  std::string canonicalCodec;                       // the registered codec
  bool rewritePort = false;                         // default port 9000 becomes 5501
};

// Row order matters: the first row is the VREK-A dialect.
const std::vector<CustomCodecRule>& CustomCodecTable();

// A trigger type that configuration folds into one of these dialects.
inline bool IsCustomCodecTriggerAlias(const std::string& type) {
  for (const auto& row : CustomCodecTable()) {
    if (row.isAlias(type)) return true;
  }
  return false;
}

}  // namespace result_dispatcher
