// A protocol-rule file through Tollervy's check (parser, rule check and the
// report), as `Tollervy <file>` runs it. The report is well formed (the
// header naming the file, a verdict that agrees with the exit status and
// with the errors listed, the usable directions of a rule that passes) and
// deterministic: checked again, or under another file name, it says the same.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_quiet_logs.h"
#include "ov_fuzz_tmp.h"
#include "rules/RuleCheck.h"

namespace {

const std::string kPassed = "  结果   : 通过\n";
const std::string kFailed = "  结果   : 不可用（先修掉上面的错误）\n";
const std::string kError = "\n  [错误] ";

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

int Check(const std::string& path, std::string* out) {
  std::ostringstream s;
  const int rc = result_dispatcher::rule::TollervyMain({path}, s);
  *out = s.str();
  return rc;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void CheckWellFormed(const std::string& path, size_t size, int rc, const std::string& out) {
  if (size == 0) {
    if (rc != 1 || out != "读不到文件或文件为空: " + path + "\n") __builtin_trap();
    return;
  }
  if (out.compare(0, path.size() + 10, "\n--- " + path + " ---\n") != 0) __builtin_trap();
  if (rc == 1) {
    if (!EndsWith(out, kFailed) || out.find(kError) == std::string::npos) __builtin_trap();
    return;
  }
  if (rc != 0) __builtin_trap();
  const size_t verdict = out.find(kPassed + "\n可用方向: ");
  if (verdict == std::string::npos || out.find(kPassed, verdict + 1) != std::string::npos) __builtin_trap();
  if (out.substr(0, verdict).find(kError) != std::string::npos) __builtin_trap();
  const std::string tail = out.substr(verdict);
  const bool forward = tail.find("结果转发(publishers[].type)") != std::string::npos;
  const bool trigger = tail.find("外部触发(triggers[].type)") != std::string::npos;
  if (!forward && !trigger) __builtin_trap();  // a usable rule is usable somewhere
  if (forward != (tail.find("  Tollervy --forward " + path + " ") != std::string::npos)) __builtin_trap();
  if (trigger != (tail.find("  Tollervy --trigger " + path + " ") != std::string::npos)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fresh files per input, never in the working directory.
  const std::string dir = ov_fuzz::FreshDir("rule_file");
  const std::string a = dir + "/fuzz_rule.json", b = dir + "/other_name.json";
  Write(a, data, size);
  Write(b, data, size);
  std::string first, again, other;
  const int rc = Check(a, &first);
  CheckWellFormed(a, size, rc, first);
  if (Check(a, &again) != rc || again != first) __builtin_trap();
  if (Check(b, &other) != rc || ReplaceAll(other, b, a) != first) __builtin_trap();
  return 0;
}
