// The HTTP request guard: head parsing, the framing verdict and query
// decoding on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_quiet_logs.h"
#include "net/HttpLimits.h"
#include "rules/RuleTrigger.h"

using namespace result_dispatcher;

// Feeds each input to the query decoder twice, as the query of a parsed request head and whole, so
// bytes that form no request still reach it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* s = reinterpret_cast<const char*>(data);
  mg_http_message hm;
  const int n = mg_http_parse(s, size, &hm);
  // Zero means an incomplete head and a negative value a malformed one, so hm is read only past
  // this check.
  if (n > 0) {
    const http_limits::RequestDecision d = http_limits::InspectHeaders(hm, 65536);
    if (d.status != 0 && d.status != 400 && d.status != 411 && d.status != 413) __builtin_trap();
    if (hm.query.buf != nullptr) (void)rule::QueryToJsonFrame(std::string(hm.query.buf, hm.query.len));
  }
  (void)rule::QueryToJsonFrame(std::string(s, size));
  return 0;
}
