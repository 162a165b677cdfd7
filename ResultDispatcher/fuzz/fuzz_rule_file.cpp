// A protocol-rule file through Tollervy's check (parser, rule check and the
// report), as `Tollervy <file>` runs it.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rules/RuleCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream f("fuzz_rule.json", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::ostringstream out;
  result_dispatcher::rule::TollervyMain({"fuzz_rule.json"}, out);
  return 0;
}
