// The dispatcher's loggers for fuzz runs: made before any input under the
// run's temporary folder (the product's own names, so its modules take these
// instead of making "logs/" in the working directory), and silenced, since
// a line per input would cost more than the input itself (OV_FUZZ_LOGS=1
// keeps them, for replaying one finding).
#pragma once

#include <cstdlib>
#include <string>

#include "log/Log.h"
#include "log/OvLogger.h"
#include "ov_fuzz_tmp.h"

namespace rdfuzz {

inline void QuietLogsInRunDir() {
  const std::string dir = ov_fuzz::RunDir() + "/logs";
  const char* keep = std::getenv("OV_FUZZ_LOGS");
  const auto level = keep && *keep == '1' ? spdlog::level::info : spdlog::level::off;
  algPlatform::Log::Init("qz5", dir, level);
  for (const char* module :
       {"ResultDispatcher", "ResultDispatcherRule", "ResultDispatcherTcp", "ResultDispatcherModbus",
        "ResultDispatcherLegacyModbus", "ResultDispatcherQX", "ResultDispatcherVrekA", "ResultDispatcherPendrelSoftpack",
        "ResultDispatcherPlainSoftpack", "ResultDispatcherFormalSoftpack", "NDC"}) {
    if (auto log = algPlatform::initOvLogger(module, dir + "/" + module + ".log")) log->set_level(level);
  }
}

}  // namespace rdfuzz
