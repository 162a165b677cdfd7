/*
 * Hands out one shared logger for the rule code, built on the first RuleLogger call and kept from
 * then on; a failed setup is kept too, as null.
 */
#include <spdlog/spdlog.h>

#include "log/OvLogger.h"
#include "rules/RuleText.h"

namespace result_dispatcher {
namespace rule {

namespace {

std::shared_ptr<spdlog::logger> MakeRuleLogger() {
  try {
    return algPlatform::initOvLogger("ResultDispatcherRule", "logs/ResultDispatcherRule.log");
  } catch (...) {
    return nullptr;  // log sites skip their lines
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> RuleLogger() {
  static const std::shared_ptr<spdlog::logger> logger = MakeRuleLogger();
  return logger;
}

}  // namespace rule
}  // namespace result_dispatcher
