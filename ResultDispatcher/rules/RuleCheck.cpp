/*
 * Turns Tollervy's arguments into one run and an exit status. TollervyMain hands a mode word to
 * the dry runs, prints help, or takes the first argument as a path to check; with no argument it
 * checks the rules directory that RuleRegistry resolves. A single file is parsed here and a
 * directory is inspected by RuleRegistry, and both end in PrintReport. The dry runs come back to
 * this code for OptionValue, ReadFileOrLiteral and LoadRuleOrReport, so they read options and
 * report rule errors in the same way.
 */
#include "rules/RuleCheck.h"

#include <filesystem>
#include <system_error>

#include "rules/RuleDryRun.h"
#include "rules/RuleParser.h"

namespace fs = std::filesystem;

namespace result_dispatcher {
namespace rule {

namespace {

// Every option the dry runs read is listed here; the integrator's reference
// shows this text as it is.
void PrintUsage(std::ostream& out) {
  out << "用法:\n"
      << "  Tollervy [<规则目录>|<规则.json>]              体检\n"
      << "  Tollervy --forward <规则.json> <算法结果> [--algo N] [--source C]\n"
      << "           [--host H] [--port P] [--name 名字] [--log-root 目录]\n"
      << "  Tollervy --trigger <规则.json> <请求报文> [--result R] [--code N]\n"
      << "           [--message M] [--target T] [--port P] [--name 名字] [--log-root 目录]\n"
      << "           [--cache-result R --cache-algo A --cache-source C]\n"
      << "\n"
      << "<算法结果>/<请求报文> 既可以写文件路径，也可以直接写内容。\n"
      << "--log-root: 干跑的日志写到这个目录下（不给就写到临时目录，跑完即删）。\n";
}

// Only errors decide ok: a rule with warnings alone still passes, and CheckFile then exits with 0.
RuleFileReport MakeReport(const std::string& path, const RuleLoadResult& r) {
  RuleFileReport rep;
  rep.path = path;
  rep.id = r.rule.id;
  rep.errors = r.errors;
  rep.warnings = r.warnings;
  rep.ok = r.errors.empty();
  return rep;
}

int CheckFile(const std::string& path, std::ostream& out) {
  const std::string text = ReadWholeFile(path);
  // An unreadable file and an empty one both arrive as empty text, so one message covers the two
  // and the parser never sees empty input.
  if (text.empty()) {
    out << "读不到文件或文件为空: " << path << "\n";
    return 1;
  }
  const RuleLoadResult r = ParseProtocolRuleText(text, path);
  const RuleFileReport rep = MakeReport(path, r);
  PrintReport(rep, out);
  if (rep.ok) {
    out << "\n可用方向: ";
    if (r.rule.has_forward) out << "结果转发(publishers[].type) ";
    if (r.rule.has_trigger) out << "外部触发(triggers[].type)";
    out << "\n";
    out << "干跑试试:\n";
    if (r.rule.has_forward) out << "  Tollervy --forward " << path << " <算法结果.json>\n";
    if (r.rule.has_trigger) out << "  Tollervy --trigger " << path << " <请求报文> --result <算法结果.json>\n";
  }
  return rep.ok ? 0 : 1;
}

int CheckDirectory(const std::string& target, std::ostream& out) {
  std::string dir = target;
  if (dir.empty()) {
    std::vector<std::string> tried;
    dir = RuleRegistry::ResolveRulesDir(&tried);
    if (dir.empty()) {
      out << "没找到规则目录。找过这些位置:\n";
      for (const auto& c : tried) out << "  " << c << "\n";
      out << "新建其中任意一个目录，把规则 json 放进去即可。\n";
      return 1;
    }
  }
  const RuleRegistryStatus st = RuleRegistry::Inspect(dir);
  out << "规则目录: " << st.dir << "\n";
  out << "共 " << st.reports.size() << " 份规则文件，通过 " << st.passed << " 份，失败 " << st.failed << " 份。\n";
  for (const auto& rep : st.reports) PrintReport(rep, out);
  // One failed file is enough for status 1, whatever the number that passed; a directory without
  // failures gives 0.
  return st.failed != 0 ? 1 : 0;
}

}  // namespace

std::string OptionValue(const std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
  if (args.size() < 2) return fallback;
  // The first match wins, and the word after it is taken as it stands, even if it looks like an
  // option. The bound i + 1 keeps the value inside args: in "--forward r.json x --port" the last
  // word has no value, so the fallback is returned.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return fallback;
}

std::string ReadFileOrLiteral(const std::string& arg) {
  std::error_code ec;
  // The error_code form of status does not throw when the argument is no usable path, such as a
  // long JSON text; it then counts as a literal.
  if (fs::is_regular_file(fs::status(arg, ec))) return ReadWholeFile(arg);
  return arg;
}

bool LoadRuleOrReport(const std::string& path, ProtocolRule& rule, std::ostream& out) {
  const std::string text = ReadWholeFile(path);
  if (text.empty()) {
    out << "读不到文件或文件为空: " << path << "\n";
    return false;
  }
  RuleLoadResult r = ParseProtocolRuleText(text, path);
  const RuleFileReport rep = MakeReport(path, r);
  // Warnings are shown even though the rule is accepted. With errors the function returns before
  // the move, so the caller's rule stays untouched.
  if (!rep.errors.empty() || !rep.warnings.empty()) PrintReport(rep, out);
  if (!rep.errors.empty()) return false;
  rule = std::move(r.rule);
  return true;
}

void PrintReport(const RuleFileReport& report, std::ostream& out) {
  out << "\n--- " << report.path << " ---\n";
  if (!report.id.empty()) out << "  协议 id : " << report.id << "\n";
  for (const auto& e : report.errors) out << "  [错误] " << e << "\n";
  for (const auto& w : report.warnings) out << "  [提醒] " << w << "\n";
  out << (report.ok ? "  结果   : 通过\n" : "  结果   : 不可用（先修掉上面的错误）\n");
}

int TollervyMain(const std::vector<std::string>& args, std::ostream& out) {
  // The dry runs are called inside this try as well, so an exception they let through becomes a
  // message and status 1 and does not end the process.
  try {
    const std::string first = args.empty() ? std::string() : args[0];
    if (first == "--forward") return DryRunForward(args, out);
    if (first == "--trigger") return DryRunTrigger(args, out);
    if (first == "-h" || first == "--help") {
      PrintUsage(out);
      return 0;
    }
    if (first.empty()) return CheckDirectory(std::string(), out);

    std::error_code ec;
    const fs::file_status st = fs::status(first, ec);
    if (fs::is_regular_file(st)) return CheckFile(first, out);
    if (!fs::exists(st)) {
      // A typo must not pass a check in a deployment script.
      out << "找不到规则文件或目录: " << first << "\n";
      return 1;
    }
    return CheckDirectory(first, out);
  } catch (const std::exception& e) {
    out << "内部错误: " << e.what() << "\n";
    return 1;
  } catch (...) {
    out << "内部错误\n";
    return 1;
  }
}

}  // namespace rule
}  // namespace result_dispatcher
