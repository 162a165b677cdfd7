// The request/reply trigger's test of a whole request, as requests arrive:
// the input goes to a freshly started server over loopback in pieces cut
// where the first bytes choose, then the client half-closes. However the
// pieces fall, the client reads exactly one reply line (a JSON object with
// code, message and result) and the connection closes; the handler runs at
// most once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "triggers/MongooseTriggerServer.h"

using namespace result_dispatcher;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  if (input.empty()) return 0;  // nothing asked, nothing answered
  TriggerConfig config;
  config.name = "fuzz";
  config.listen_host = "127.0.0.1";
  const ovtest::PortReservation port;
  config.listen_port = port.port();
  config.options["max_request_bytes"] = std::to_string(64 + data[0] * 16);
  std::atomic<int> calls{0};
  MongooseTriggerServer server;  // fresh per input
  if (!server.start(config, [&calls](const TriggerRequest&) {
        ++calls;
        return TriggerResponse{};
      }))
    return 0;
  bool closed = false, reached = false;
  const std::string reply =
      rdfuzz::Exchange(config.listen_port, input, rdfuzz::Cuts(1 + (data[0] >> 5), data[1] | (data[2] << 8), input.size()),
                       &closed, 5000, &reached);
  server.stop();
  if (!reached) return 0;  // a busy machine refused the connection
  if (!closed || calls.load() > 1) __builtin_trap();
  if (reply.empty() || reply.find('\n') != reply.size() - 1) __builtin_trap();
  const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object() || j.size() != 3 || !j.contains("code") || !j.contains("message") || !j.contains("result"))
    __builtin_trap();
  return 0;
}
