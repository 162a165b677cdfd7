// TollervyHost: the smallest whole host of the dispatcher. It reads a
// configuration file and a rule folder, answers every request with one fixed
// result (and dispatches that result to the publishers), and serves until
// SIGTERM or SIGINT. An integrator tries endpoints and rule files with it
// before writing a host of their own.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/ProtocolFactory.h"
#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcher.h"
#include "log/Log.h"
#include "log/OvLogger.h"
#include "rules/RuleCheck.h"
#include "rules/RuleRegistry.h"

namespace {

using namespace result_dispatcher;

const char* const kUsage =
    "usage: TollervyHost <configuration.json> [<rule folder>] [options]\n"
    "  Serves the configuration's triggers and publishers until SIGTERM or SIGINT.\n"
    "  Without a rule folder the rules come from the first existing folder of\n"
    "  QZ5_PROTOCOL_RULES_DIR, ./config/protocols, ../config/protocols, ./protocols.\n"
    "  --target T      the handler's name (default measure); it answers requests naming T, and those\n"
    "                  naming none on a trigger whose default_target is T or empty; a forwarder's TRIGGER\n"
    "                  naming none goes to its own default_target (virt_0 unless set)\n"
    "  --result R      the result of every request, a file or the text itself\n"
    "                  (default {\"x\":100,\"y\":200,\"z\":300}); it is also dispatched to the publishers\n"
    "  --algo A        the algorithm the result is dispatched as (default Tarnquill)\n"
    "  --source S      the source it is dispatched from (default virt_0)\n"
    "  --log-root DIR  log files go to DIR/logs/ (default: logs/ under the working directory)\n"
    "  --log-level L   trace, debug, info, warn, err or off: lines below L are dropped (default: all)\n"
    "  --log-request-bytes on|off\n"
    "                  off: warnings about a request's bytes do not quote them (default: on)\n";

// Every option takes a value.
const std::set<std::string> kOptions = {"--target",   "--result",    "--algo",
                                        "--source",   "--log-root",  "--log-level",
                                        "--log-request-bytes"};

// The dispatcher's module loggers: made here first, so the level reaches
// those a module makes only on its first line.
const char* const kModules[] = {"ResultDispatcher",
                                "ResultDispatcherRule",
                                "ResultDispatcherTcp",
                                "NDC",
                                "ResultDispatcherVrekA",
                                "ResultDispatcherPendrelSoftpack",
                                "ResultDispatcherPlainSoftpack",
                                "ResultDispatcherFormalSoftpack",
                                "ResultDispatcherQX",
                                "ResultDispatcherLegacyModbus",
                                "ResultDispatcherModbus"};

struct Options {
  std::string config;
  std::string rules;
};

// Positional arguments and option names; false (with the reason) for a word
// that is neither.
bool ReadArguments(const std::vector<std::string>& args, Options& o) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].compare(0, 2, "--") != 0) {
      positional.push_back(args[i]);
    } else if (kOptions.count(args[i]) == 0 || i + 1 == args.size()) {
      std::cerr << "TollervyHost: unknown option or option without a value: " << args[i] << "\n";
      return false;
    } else {
      ++i;
    }
  }
  if (positional.empty() || positional.size() > 2) {
    std::cerr << kUsage;
    return false;
  }
  o.config = positional[0];
  if (positional.size() == 2) o.rules = positional[1];
  return true;
}

bool SetLogLevel(const std::string& name) {
  const spdlog::level::level_enum level = spdlog::level::from_str(name);
  // from_str answers "off" for every word it does not know
  if (level == spdlog::level::off && name != "off") {
    std::cerr << "TollervyHost: unknown log level: " << name << "\n";
    return false;
  }
  // Set before any module logger exists, so even their first line obeys it.
  algPlatform::SetModuleLogLevel(level);
  for (const char* module : kModules) {
    algPlatform::initOvLogger(module, std::string("logs/") + module + ".log")->set_level(level);
  }
  return true;
}

// The rule folder the dispatcher loads, and what it made of each file.
bool LoadRules(const std::string& folder) {
  if (!folder.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      std::cerr << "TollervyHost: not a folder: " << folder << "\n";
      return false;
    }
    setenv("QZ5_PROTOCOL_RULES_DIR", folder.c_str(), 1);
  }
  // The factories load the rule folder with their built-in types.
  TriggerProtocolFactory::descriptors();
  const rule::RuleRegistryStatus status = rule::RuleRegistry::instance().status();
  if (status.dir.empty()) {
    std::cout << "TollervyHost: no rule folder, built-in types only\n";
    return true;
  }
  std::cout << "TollervyHost: rules from " << status.dir << ": " << status.passed << " passed, " << status.failed
            << " failed\n";
  for (const auto& report : status.reports) {
    if (!report.ok) rule::PrintReport(report, std::cout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  Options o;
  if (!ReadArguments(args, o)) return 2;
  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string log_root = rule::OptionValue(args, "--log-root", "");
  if (!log_root.empty()) algPlatform::SetLogRoot(log_root);
  const std::string level = rule::OptionValue(args, "--log-level", "");
  if (!level.empty() && !SetLogLevel(level)) return 2;
  const std::string request_bytes = rule::OptionValue(args, "--log-request-bytes", "on");
  if (request_bytes != "on" && request_bytes != "off") {
    std::cerr << "TollervyHost: --log-request-bytes takes on or off: " << request_bytes << "\n";
    return 2;
  }
  SetLogRequestBytes(request_bytes == "on");

  const std::string config = rule::ReadWholeFile(o.config);
  if (config.empty()) {
    std::cerr << "TollervyHost: cannot read the configuration file or it is empty: " << o.config << "\n";
    return 1;
  }
  if (!LoadRules(o.rules)) return 1;

  const std::string target = rule::OptionValue(args, "--target", "measure");
  const std::string result = rule::ReadFileOrLiteral(rule::OptionValue(args, "--result", R"({"x":100,"y":200,"z":300})"));
  const std::string algo = rule::OptionValue(args, "--algo", "Tarnquill");
  const std::string source = rule::OptionValue(args, "--source", "virt_0");
  ResultDispatcher& dispatcher = ResultDispatcher::instance();
  dispatcher.registerTriggerHandler(target, [&](const TriggerRequest&) {
    dispatcher.dispatchResult(algo, result, source);
    TriggerResponse response;
    response.result = result;
    return response;
  });
  // The reason is told here too: at --log-level off the dispatcher's line is not written.
  std::string refusal;
  if (!dispatcher.configureFromJson(config, refusal)) {
    std::cerr << "TollervyHost: " << o.config << ": " << refusal << "\n";
    return 1;
  }
  const ResultDispatcherConfig applied = dispatcher.configuredConfiguration();
  std::cout << "TollervyHost: serving " << applied.triggers.size() << " triggers and " << applied.publishers.size()
            << " publishers; SIGTERM or SIGINT stops" << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // The empty configuration stops every endpoint and publisher.
  const bool stopped = dispatcher.configureFromJson("{}");
  std::cout << "TollervyHost: stopped (" << (signal_number == SIGTERM ? "SIGTERM" : "SIGINT") << ")" << std::endl;
  return stopped ? 0 : 1;
}
