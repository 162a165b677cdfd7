// The generic forwarder in serve mode as its clients meet it: a freshly
// started publisher holding a few results answers the input over loopback.
// First byte: bits 0-1 the transport (TCP with "\n", TCP with "\r\n", UDP,
// HTTP), bit 2 a command option of its own ("GET"), bits 3-5 the pieces;
// the next two bytes choose the cut points.
// - TCP: the pieces on one connection, then a probe command of its own
//   after a delimiter; every line before the probe's answer is a JSON
//   object, and the probe is answered (the connection stays usable).
// - UDP: each piece a datagram; each is answered once with a JSON object,
//   and the same datagram asked again gets the same answer (time aside).
// - HTTP: the input as a POST body, sent in pieces: 413 beyond the body
//   limit, else 200 with a JSON object of exactly Content-Length bytes, the
//   same when asked again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResultDispatcher.h"
#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "ov_wait_by.h"
#include "publishers/GenericForwardPublisher.h"

using namespace result_dispatcher;

namespace {

constexpr int kWaitMs = 10000;       // a loaded machine may hold the serve thread back for seconds
constexpr size_t kBodyLimit = 1024;  // the HTTP body limit of the publisher under test
const char kProbe[] = R"({"command":"RESULT_UPDATE","algo":"fuzz_probe"})";
const char kProbeResult[] = "probe-answer-7f3a";

// A reply as JSON with its "time" member dropped; traps when it is no JSON
// object.
std::string Timeless(const std::string& reply) {
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) __builtin_trap();
  j.erase("time");
  return j.dump();
}

std::unique_ptr<GenericForwardPublisher> Start(const char* type, const std::string& delimiter, bool own_command,
                                               int port) {
  PublisherConfig c;
  c.name = "fuzz";
  c.type = type;
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout_ms = 0;
  c.line_delimiter = delimiter;
  c.options["mode"] = "serve";
  c.options["max_http_body_bytes"] = std::to_string(kBodyLimit);
  if (own_command) c.options["command"] = "GET";
  std::unique_ptr<GenericForwardPublisher> p;
  try {
    p = std::make_unique<GenericForwardPublisher>(c);
  } catch (const std::runtime_error&) {
    return nullptr;  // the port was taken meanwhile
  }
  p->publish("A", R"({"v":1})", "left");
  p->publish("A", "x\xff y", "right");
  p->publish("B", "plain text", "");
  p->publish("fuzz_probe", kProbeResult, "p");
  return p;
}

void RunTcp(int port, const std::string& input, const std::vector<size_t>& cuts, const std::string& delimiter) {
  const int fd = rdfuzz::Connect(port);
  if (fd < 0) return;  // a busy machine may refuse it
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut > from && send(fd, input.data() + from, cut - from, MSG_NOSIGNAL) < 0) break;
    from = cut;
    rdfuzz::Pause();
  }
  const std::string probe = delimiter + kProbe + delimiter;
  if (send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(probe.size())) __builtin_trap();
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  bool answered = false;
  while (!answered) {
    char b[8192];
    const ssize_t n = ov_test::RecvBy(fd, b, sizeof(b), end);
    if (n <= 0) __builtin_trap();  // closed or silent: the probe is answered on a usable connection
    got.append(b, static_cast<size_t>(n));
    for (size_t at; (at = got.find(delimiter)) != std::string::npos;) {
      const std::string line = got.substr(0, at);
      got.erase(0, at + delimiter.size());
      Timeless(line);
      if (line.find(kProbeResult) != std::string::npos) answered = true;
    }
  }
  rdfuzz::Close(fd);
}

// One datagram's answer within the wait.
std::string AskUdp(int fd, int port, const std::string& datagram) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) !=
      static_cast<ssize_t>(datagram.size()))
    __builtin_trap();
  std::vector<char> b(65536);
  const ssize_t n = ov_test::RecvWithin(fd, b.data(), b.size(), kWaitMs);
  if (n < 0) __builtin_trap();  // every datagram is answered
  return std::string(b.data(), static_cast<size_t>(n));
}

void RunUdp(int port, const std::string& input, const std::vector<size_t>& cuts) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  size_t from = 0;
  for (size_t cut : cuts) {
    const std::string datagram = input.substr(from, cut - from);
    from = cut;
    if (datagram.empty()) continue;  // an empty datagram asks nothing
    const std::string first = Timeless(AskUdp(fd, port, datagram));
    if (Timeless(AskUdp(fd, port, datagram)) != first) __builtin_trap();
  }
  close(fd);
}

// The status and the body of one HTTP answer (status 0: none, or not
// framed by its Content-Length).
std::pair<int, std::string> AskHttp(int port, const std::string& request, const std::vector<size_t>& cuts) {
  bool closed = false;
  bool reached = false;
  const std::string got = rdfuzz::Exchange(port, request, cuts, &closed, kWaitMs, &reached);
  if (!reached) return {-1, std::string()};
  const size_t head_end = got.find("\r\n\r\n");
  int status = 0;
  if (head_end == std::string::npos || sscanf(got.c_str(), "HTTP/1.1 %d ", &status) != 1) return {0, got};
  const std::string head = got.substr(0, head_end);
  const size_t cl = head.find("\r\nContent-Length: ");
  if (cl == std::string::npos) return {0, got};
  const std::string body = got.substr(head_end + 4);
  if (std::strtoul(head.c_str() + cl + 18, nullptr, 10) != body.size()) return {0, got};
  return {status, body};
}

void RunHttp(int port, const std::string& input, const std::vector<size_t>& cuts) {
  const std::string head =
      "POST /ask HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(input.size()) + "\r\n\r\n";
  const std::string request = head + input;
  std::vector<size_t> shifted;
  for (size_t c : cuts) shifted.push_back(c + head.size());
  const auto first = AskHttp(port, request, shifted);
  if (first.first < 0) return;  // a busy machine may refuse it
  if (input.size() > kBodyLimit) {
    if (first.first != 413) __builtin_trap();
    return;
  }
  if (first.first != 200) __builtin_trap();
  const auto again = AskHttp(port, request, {request.size()});
  if (again.first >= 0 && (again.first != 200 || Timeless(again.second) != Timeless(first.second))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  // TRIGGER answers from a handler whose answer follows from the request.
  ResultDispatcher::instance().registerTriggerHandler("virt_0", [](const TriggerRequest& r) {
    return TriggerResponse{r.algorithm_type % 3, r.param, r.target + "/" + std::to_string(r.work_id)};
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + 4096) return 0;
  const unsigned transport = data[0] & 3;
  const bool own_command = (data[0] & 4) != 0;
  const unsigned pieces = 1 + ((data[0] >> 3) & 7);
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::vector<size_t> cuts = rdfuzz::Cuts(pieces, data[1] | (data[2] << 8), input.size());
  const std::string delimiter = transport == 1 ? "\r\n" : "\n";
  const char* type = transport == 2 ? "udp" : transport == 3 ? "http" : "tcp_forward";
  const ovtest::PortReservation reserved(transport == 2);
  const int port = reserved.port();
  const std::unique_ptr<GenericForwardPublisher> publisher =
      Start(type, delimiter, own_command, port);  // fresh per input
  if (!publisher) return 0;
  if (transport == 2) {
    RunUdp(port, input, cuts);
  } else if (transport == 3) {
    RunHttp(port, input, cuts);
  } else {
    RunTcp(port, input, cuts, delimiter);
  }
  return 0;
}
