/*
 * Makes a module's file logger and turns anything thrown on the way into nullptr, which LogLine
 * skips.
 */
#include "core/ModuleLog.h"

#include "log/OvLogger.h"

namespace result_dispatcher {

std::shared_ptr<spdlog::logger> MakeModuleLogger(const std::string& module) {
  try {
    return algPlatform::initOvLogger(module, "logs/" + module + ".log");
  } catch (...) {
    return nullptr;
  }
}

}  // namespace result_dispatcher
