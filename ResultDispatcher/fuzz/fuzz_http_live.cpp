// A rule "http_server" trigger as an HTTP client meets it: the input goes
// over loopback to a freshly started trigger (its body limit chosen by the
// first byte), in pieces cut where the first bytes choose, and the client
// half-closes. What is read until the trigger closes must be whole HTTP/1.1
// responses one after the other, each framed by its Content-Length, nothing
// after one that says "Connection: close", and the connection must close.
// This reaches the read guard on a live connection (GuardHttpEvent,
// ScreenHttpRead) after the kit's own parsing, as served requests do.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "rules/RuleParser.h"
#include "rules/RuleTrigger.h"

using namespace result_dispatcher;

namespace {

rule::ProtocolRule HttpRule(unsigned limit) {
  const std::string text = R"({"schema_version":1,"id":"fuzz_http","trigger":{"transport":"http_server",)"
                           R"("max_http_body_bytes":)" +
                           std::to_string(limit) +
                           R"(,"commands":[{"name":"q","when":"${req.json.q} == none","action":"ack",)"
                           R"("reply":{"type":"none"}},{"name":"c","when":{"op":"always"},"action":"ack",)"
                           R"("reply":"${req.len}"}]}})";
  return rule::ParseProtocolRuleText(text, "fuzz_http.json").rule;
}

// Whether the bytes are whole responses one after the other.
bool WholeResponses(const std::string& got) {
  size_t at = 0;
  bool closing = false;
  while (at < got.size()) {
    if (closing) return false;  // bytes after a response that closes
    mg_http_message hm;
    const int n = mg_http_parse(got.data() + at, got.size() - at, &hm);
    if (n <= 0 || hm.proto.len != 8 || std::memcmp(hm.proto.buf, "HTTP/1.1", 8) != 0) return false;
    if (mg_http_status(&hm) == 100) {  // the go-ahead for a body: a head alone
      at += static_cast<size_t>(n);
      continue;
    }
    mg_str* length = mg_http_get_header(&hm, "Content-Length");
    if (length == nullptr || hm.message.len > got.size() - at) return false;
    mg_str* connection = mg_http_get_header(&hm, "Connection");
    closing = connection != nullptr && connection->len == 5 && std::memcmp(connection->buf, "close", 5) == 0;
    at += hm.message.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + 8192) return 0;
  const unsigned limit = 16u << (data[0] % 9);  // 16 .. 4096
  const unsigned pieces = 1 + (data[1] & 7);
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  rule::RuleTrigger trigger(HttpRule(limit));  // fresh per input
  TriggerConfig config;
  config.name = "fuzz";
  config.listen_host = "127.0.0.1";
  const ovtest::PortReservation port;
  config.listen_port = port.port();
  if (!trigger.start(config, nullptr)) return 0;
  bool closed = false, reached = false;
  const std::string got =
      rdfuzz::Exchange(config.listen_port, input, rdfuzz::Cuts(pieces, data[2], input.size()), &closed, 5000, &reached);
  trigger.stop();
  if (!reached) return 0;
  if (!closed) __builtin_trap();  // a client's half-close ends its connection once it is answered
  if (!WholeResponses(got)) {
    std::fprintf(stderr, "not whole responses:\n%s\n", got.c_str());
    __builtin_trap();
  }
  return 0;
}
