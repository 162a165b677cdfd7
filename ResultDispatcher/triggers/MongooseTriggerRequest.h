// Request policy of the short-connection trigger server: size limit, body
// parsing and the guarded handler call. None of these throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ResultDispatcherTypes.h"
#include "wire/ByteFraming.h"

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

// A request is JSON when its first byte after its lead (blanks and byte
// order marks, JsonLeadLength) is '{' or '['.

// Whether a JSON request (first non-blank byte '{' or '[') already holds,
// within its first limit bytes, a byte that no valid JSON text can hold
// there. False for any other request.
bool JsonBrokenWithin(std::string_view received, uint64_t limit);

// Whether the request on one connection has arrived whole, judged on its
// receive buffer as it grows. A JSON request (first non-blank byte '{' or
// '[') is whole once its brackets balance, or once what is there can no
// longer become valid JSON; any other request once its sender pauses. Each
// byte is looked at once however the request arrives.
class RequestScan {
 public:
  enum class Whole { kYes, kNo, kAfterPause };

  // received: every byte of the request so far; earlier calls saw a prefix
  // of it.
  Whole Check(std::string_view received);
  // The last answer of Check (kNo before the first).
  Whole Last() const { return last_; }

 private:
  Whole Judge(std::string_view received);

  rule::FrameScan scan_;
  enum class Kind { kUnknown, kJson, kRaw };  // by the first non-blank byte
  Kind kind_ = Kind::kUnknown;
  size_t blanks_ = 0;  // the lead (blanks and byte order marks) passed so far
  Whole last_ = Whole::kNo;
};

}  // namespace mongoose_trigger
}  // namespace result_dispatcher
