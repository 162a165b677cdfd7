/*
 * Hands out one shared logger, created on the first RuleLogger() call and kept from then on; if
 * its creation throws, null is kept instead and creation is not retried.
 */
#include <spdlog/spdlog.h>

#include "OvLogger.h"
#include "RuleText.h"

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
