/*
 * Plays one rule against one input and prints the bytes it yields. Both runs go through the same
 * gates: argument count, a folder for the logs, the rule file, the direction the rule needs and
 * the port; a failure at one of them prints a reason and returns 1. DryRunForward then asks a
 * RulePublisher whether it would send and for its frame. DryRunTrigger feeds the request to
 * RuleTrigger with a handler that gives a canned algorithm answer, and shows the parsed request
 * and the reply.
 */
#include "rules/RuleDryRun.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/ResultDispatcherTypes.h"
#include "log/Log.h"
#include "rules/RuleCheck.h"
#include "rules/RulePublisher.h"
#include "rules/RuleResultCache.h"
#include "rules/RuleText.h"
#include "rules/RuleTrigger.h"
#include "wire/ByteFraming.h"
#include "wire/ModbusRegisters.h"

namespace result_dispatcher {
namespace rule {

namespace {

const std::string kDashes(64, '-');

// A decimal int32 (blanks, one sign, digits, nothing after); false otherwise.
bool StrictInt32(const std::string& text, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Checking after each digit keeps v small enough that the next multiplication cannot overflow
    // int64. The limit is one above the largest int32 because the sign is not applied yet:
    // "-2147483648" must get through, while "2147483648" passes here and is refused by the check
    // after the loop.
    if (v > 2147483648LL) return false;
  }
  v = neg ? -v : v;
  if (v > 2147483647LL) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// The leading decimal number of text, 0 when none or out of range.
int32_t LeadingInt32(const std::string& text) {
  // i marks the sign or first digit, j the first digit and k the end of the digits. "12ab" hands
  // "12" to StrictInt32 and gives 12; "-x" has k == j and gives 0; "99999999999" is refused by
  // StrictInt32 and gives 0.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  size_t j = i;
  if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
  size_t k = j;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
  if (k == j) return 0;
  int32_t v = 0;
  return StrictInt32(text.substr(i, k - i), v) ? v : 0;
}

// The default goes through the same parse as a given value. On failure the message is already
// printed, so callers just return 1.
bool PortOption(const std::vector<std::string>& args, const char* def, int32_t& port, std::ostream& out) {
  const std::string text = OptionValue(args, "--port", def);
  if (StrictInt32(text, port)) return true;
  out << "--port 不是十进制整数: " << text << "\n";
  return false;
}

// Tab, line feed and carriage return count as printable. Bytes above 0x7E do not, so UTF-8 text
// outside ASCII makes PrintWire add its hex dump.
bool Printable(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string OrEmptyMark(const std::string& s) { return s.empty() ? "(空)" : s; }

// Where a dry run's module logs go: below the folder --log-root names, else
// below a temporary folder removed when the run ends, never into the
// working directory.
class DryRunLogs {
 public:
  explicit DryRunLogs(const std::vector<std::string>& args) {
    std::string root = OptionValue(args, "--log-root", "");
    if (root.empty()) {
      const char* base = std::getenv("TMPDIR");
      std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tollervy_logs_XXXXXX";
      // mkdtemp replaces the X characters in tmpl with the name it made, so the buffer must be
      // writable. Returning here leaves ok_ false and temporary_ empty, and the destructor then
      // has no folder to remove.
      if (mkdtemp(&tmpl[0]) == nullptr) return;
      // Only a folder made here is recorded in temporary_; one named by --log-root stays after the
      // run.
      temporary_ = root = tmpl;
    }
    algPlatform::SetLogRoot(root);
    ok_ = true;
  }
  // false: no folder for the logs could be made.
  bool ok() const { return ok_; }
  ~DryRunLogs() {
    // The log root is reset before the folder goes, so the setting does not keep pointing at a
    // removed directory. The error_code keeps a failed removal from throwing out of the
    // destructor.
    algPlatform::SetLogRoot(std::string());
    std::error_code ec;
    if (!temporary_.empty()) std::filesystem::remove_all(temporary_, ec);
  }
  // A copy would own the same folder, and the first of the two to be destroyed would remove it
  // under the other.
  DryRunLogs(const DryRunLogs&) = delete;
  DryRunLogs& operator=(const DryRunLogs&) = delete;

 private:
  std::string temporary_;
  bool ok_ = false;
};

bool LogsOrReport(const DryRunLogs& logs, std::ostream& out) {
  if (!logs.ok()) out << "建不了存放日志的临时目录（TMPDIR 不可写？），可用 --log-root <目录> 指定\n";
  return logs.ok();
}

}  // namespace

void PrintWire(const std::string& label, const std::string& bytes, std::ostream& out) {
  out << "\n" << label << "（" << bytes.size() << " 字节）\n" << kDashes << "\n" << bytes;
  // The line break added here is for display only; the byte count in the heading is that of the
  // bytes themselves.
  if (bytes.empty() || bytes.back() != '\n') out << "\n";
  out << kDashes << "\n";
  if (Printable(bytes)) return;
  out << "十六进制（含不可见字节，按 16 字节一行）:\n  \n  ";
  const std::string hex = BytesToHex(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Byte i takes the two hex digits at 2 * i, so byte 3 is read from positions 6 and 7. With 20
    // bytes, the break after the sixteenth gives a row of 16 and a row of 4.
    out << hex.substr(2 * i, 2) << ' ';
    if ((i + 1) % 16 == 0) out << "\n  ";
  }
  out << "\n";
}

int DryRunForward(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() < 3) {
    out << "用法: Tollervy --forward <规则.json> <算法结果> [--algo 名字] [--source 相机名]\n";
    return 1;
  }
  // Declared before the publisher so that it is destroyed after it: the log folder must outlive
  // whatever may still write to it.
  const DryRunLogs logs(args);
  if (!LogsOrReport(logs, out)) return 1;
  ProtocolRule rule;
  if (!LoadRuleOrReport(args[1], rule, out)) return 1;
  if (!rule.has_forward) {
    out << "这份规则没有 forward 节（它只能当触发协议用）。\n";
    return 1;
  }
  const std::string result = ReadFileOrLiteral(args[2]);
  const std::string algo = OptionValue(args, "--algo", "Tarnquill");
  const std::string source = OptionValue(args, "--source", "virt_0");
  PublisherConfig config;
  config.name = OptionValue(args, "--name", rule.id);
  config.type = rule.id;
  config.host = OptionValue(args, "--host", "127.0.0.1");
  if (!PortOption(args, "9001", config.port, out)) return 1;
  config.enabled = true;
  config.timeout_ms = 1000;
  config.line_delimiter = "\n";
  try {
    RulePublisher publisher(config, rule);
    out << "协议: " << rule.id << "（" << rule.display_name << "）  传输: " << rule.forward.transport << "\n";
    out << "算法: " << algo << "   相机: " << source << "\n";
    // A result that the rule filters out is a valid outcome of the dry run: no frame is built, and
    // the status is still 0.
    if (publisher.shouldSend(algo, result, source)) {
      PrintWire("实际发出的字节", publisher.buildFrame(algo, result, source), out);
    } else {
      out << "\n>>> 这条结果【不会】被转发（被 algorithms / sources / when 过滤掉了，或 send_mode 节流了）。\n";
    }
  } catch (const std::runtime_error& e) {
    // a server transport that cannot listen
    out << e.what() << "\n";
    return 1;
  }
  return 0;
}

int DryRunTrigger(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() < 3) {
    out << "用法: Tollervy --trigger <规则.json> <请求报文> [--result 算法结果] [--code N] [--message M] "
           "[--target 相机名]\n"
        << "      轮询型(action=latest_result/list)再加: [--cache-result 算法结果] [--cache-algo 算法名] "
           "[--cache-source 相机名]\n";
    return 1;
  }
  const DryRunLogs logs(args);
  if (!LogsOrReport(logs, out)) return 1;
  ProtocolRule rule;
  if (!LoadRuleOrReport(args[1], rule, out)) return 1;
  if (!rule.has_trigger) {
    out << "这份规则没有 trigger 节（它只能当转发协议用）。\n";
    return 1;
  }
  const std::string request = ReadFileOrLiteral(args[2]);
  const std::string result = ReadFileOrLiteral(OptionValue(args, "--result", ""));
  // Read leniently, unlike the port: text without a leading number counts as code 0 and does not
  // stop the run.
  const int32_t code = LeadingInt32(OptionValue(args, "--code", "0"));
  // The default message follows the code, so "--code 5" alone simulates a failure with "algorithm
  // failed", and code 0 gives "ok".
  const std::string message = OptionValue(args, "--message", code != 0 ? "algorithm failed" : "ok");
  const std::string cache = ReadFileOrLiteral(OptionValue(args, "--cache-result", ""));
  TriggerConfig config;
  config.name = OptionValue(args, "--name", rule.id);
  config.type = rule.id;
  config.listen_host = "0.0.0.0";
  if (!PortOption(args, "9000", config.listen_port, out)) return 1;
  // The cache has to be filled before the frame is processed, or a rule that answers from stored
  // results would not find this one.
  if (!cache.empty()) {
    const std::string algo = OptionValue(args, "--cache-algo", "FernoVask");
    const std::string source = OptionValue(args, "--cache-source", "virt_0");
    RuleResultCache::instance().put(algo, source, cache);
    out << "已预置缓存: 算法=" << algo << ", 相机=" << source << ", 结果长度=" << cache.size() << "\n";
  }
  config.enabled = true;
  config.timeout_ms = 5000;
  config.default_target = OptionValue(args, "--target", "virt_0");

  TriggerRequest captured;  // shows its defaults when no command calls the handler

  out << "协议: " << rule.id << "（" << rule.display_name << "）  传输: " << rule.trigger.transport << "\n";
  PrintWire("收到的请求", request, out);
  // Stands in for the algorithm: whatever the request asks, the answer is the code, message and
  // result from the options. It captures locals by reference, so it must not be called after this
  // function returns. If it is called more than once, captured keeps the last request.
  TriggerHandler handler = [&](const TriggerRequest& r) {
    captured = r;
    TriggerResponse resp;
    resp.code = code;
    resp.message = message;
    resp.result = result;
    return resp;
  };
  std::string filter_error;
  const std::string reply = RuleTrigger::ProcessFrameForTest(rule, config, request, handler, &filter_error);
  out << "\n解析出的触发请求:\n"
      << "  目标相机   : " << OrEmptyMark(captured.target) << "\n"
      << "  算法类型   : " << captured.algorithm_type << "\n"
      << "  工位 work_id: " << captured.work_id << "\n"
      << "  超时(ms)   : " << captured.timeout_ms << "\n"
      << "  相机软触发 : " << (captured.camera_soft_trigger ? "是" : "否") << "\n"
      << "  算法参数   : " << OrEmptyMark(captured.param) << "\n";
  out << "\n算法返回: code=" << code << ", message=" << message << ", result 长度=" << result.size() << "\n";
  if (!filter_error.empty()) out << "\n>>> 过滤器出错，按 error 结果回包: " << filter_error << "\n";
  if (!reply.empty()) {
    PrintWire("回给对方的字节", reply, out);
    if (rule.trigger.transport == "modbus_server") {
      // What a PLC reads back from the result registers.
      const std::vector<uint16_t> regs = ModbusReplyToRegisters(reply);
      out << "\n写入结果寄存器（" << regs.size() << " 个）:";
      for (uint16_t r : regs) out << ' ' << r;
      out << "\n";
    }
  } else {
    out << "\n>>> 规则决定【不回包】（payload type=none，或没有命令命中且没配 default_reply）。\n";
  }
  // The status tells that the dry run was carried out, not that the rule answered: a filter error
  // or an absent reply also ends in 0.
  return 0;
}

}  // namespace rule
}  // namespace result_dispatcher
