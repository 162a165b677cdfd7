// A rule "udp_server" trigger as a datagram peer meets it: the input, cut
// into datagrams where the first bytes choose, goes over loopback to a
// freshly started trigger (requests read as JSON or as text, the first byte
// chooses), one datagram after the answer to the one before. Each non-empty
// datagram is one request, read whole by the event loop and answered to its
// sender with exactly what the rule answers that request alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "ov_wait_by.h"
#include "rules/RuleParser.h"
#include "rules/RuleTrigger.h"

using namespace result_dispatcher;

namespace {

rule::ProtocolRule UdpRule(bool json) {
  const std::string text = std::string(R"({"schema_version":1,"id":"fuzz_udp","trigger":{"transport":"udp_server",)") +
                           R"("request":{"encoding":")" + (json ? "json" : "text") +
                           R"(","split":","},"commands":[{"name":"k","when":"${req.json.k} == 1","action":"ack",)"
                           R"("reply":"k ${req.json}"},{"name":"c","when":{"op":"always"},"action":"ack",)"
                           R"("reply":"${req.len}|${req.field.0}|${req.raw}"}]}})";
  return rule::ParseProtocolRuleText(text, "fuzz_udp.json").rule;
}

// A UDP socket of 127.0.0.1 that waits up to 10 s for an answer (a loaded
// machine may hold the endpoint's thread back for seconds).
struct Peer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~Peer() { close(fd); }
  bool Send(int port, const std::string& d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(d.size());
  }
  // One answer; false when none came in time.
  bool Receive(std::string* out) const {
    std::vector<char> b(65536);
    const ssize_t n = ov_test::RecvWithin(fd, b.data(), b.size(), 10000);
    if (n < 0) return false;
    out->assign(b.data(), static_cast<size_t>(n));
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + 4096) return 0;
  const bool json = (data[0] & 1) != 0;
  const unsigned pieces = 1 + ((data[0] >> 1) & 7);
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  const rule::ProtocolRule rule = UdpRule(json);
  rule::RuleTrigger trigger(rule);  // fresh per input
  TriggerConfig config;
  config.name = "fuzz";
  config.listen_host = "127.0.0.1";
  const ovtest::PortReservation port(true);
  config.listen_port = port.port();
  if (!trigger.start(config, nullptr)) return 0;
  Peer peer;
  size_t from = 0;
  for (size_t cut : rdfuzz::Cuts(pieces, data[1] | (data[2] << 8), input.size())) {
    const std::string datagram = input.substr(from, cut - from);
    from = cut;
    if (datagram.empty()) continue;  // an empty datagram asks nothing
    if (!peer.Send(config.listen_port, datagram)) break;
    std::string got;
    if (!peer.Receive(&got)) __builtin_trap();  // every request is answered
    if (got != rule::RuleTrigger::ProcessFrameForTest(rule, config, datagram, nullptr)) __builtin_trap();
  }
  trigger.stop();
  return 0;
}
