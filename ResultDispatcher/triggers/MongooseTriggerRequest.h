// Request policy of the short-connection trigger server: size limit, body
// parsing and the guarded handler call. None of these throws.
#pragma once

#include <cstdint>
#include <string>

#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {
namespace mongoose_trigger {

struct ParseResult {
  bool ok = false;
  TriggerRequest request;
  std::string error;
};

// Option "max_request_bytes": 65536 unless a plain positive decimal, capped
// at 16777216.
uint64_t MaxRequestBytes(const TriggerConfig& config);
ParseResult ParseRequest(const std::string& body, const TriggerConfig& config);
TriggerResponse InvokeHandler(const TriggerHandler& handler, const TriggerRequest& request);

}  // namespace mongoose_trigger
}  // namespace result_dispatcher
