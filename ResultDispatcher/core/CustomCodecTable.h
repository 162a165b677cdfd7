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

}  // namespace result_dispatcher
