// A protocol-rule file through Tollervy's check (parser, rule check and the
// report), as `Tollervy <file>` runs it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rules/RuleCheck.h"

namespace {
// The rule file lives in a folder of its own, never in the working directory
// (the fuzz script runs from the source tree).
struct RuleFile {
  std::string dir, path;
  RuleFile() {
    char tmpl[] = "/tmp/ov_fuzz_rule.XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : ".";
    path = dir + "/fuzz_rule.json";
  }
  ~RuleFile() {
    std::remove(path.c_str());
    if (dir != ".") rmdir(dir.c_str());
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RuleFile file;
  {
    std::ofstream f(file.path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::ostringstream out;
  result_dispatcher::rule::TollervyMain({file.path}, out);
  return 0;
}
