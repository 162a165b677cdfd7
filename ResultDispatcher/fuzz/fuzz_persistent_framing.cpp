// The persistent TCP trigger's message framing across reads: the input goes
// to a freshly started trigger over loopback in pieces cut where the first
// bytes choose, then the client half-closes. The messages the handler gets
// must be exactly those a plain split of the whole input at the delimiter
// gives (one CR before it dropped, empty ones skipped, the unterminated rest
// never), each answered before the connection closes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "triggers/PersistentTcpTrigger.h"
#include "wire/TcpMessageCodec.h"

using namespace result_dispatcher;

namespace {

std::vector<std::string> Split(const std::string& input, const std::string& delim) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = input.find(delim, from)) != std::string::npos; from = at + delim.size()) {
    std::string m = input.substr(from, at - from);
    if (!m.empty() && m.back() == '\r') m.pop_back();
    if (!m.empty()) out.push_back(m);
  }
  return out;
}

void RegisterCodec() {
  static const bool once = [] {
    TcpMessageCodec c;
    c.parse = [](const std::string& payload, const TriggerConfig&, uint64_t seq) {
      TcpTriggerRequest r;
      r.request_id = std::to_string(seq);
      r.param = payload;
      return r;
    };
    c.buildReply = [](const TcpTriggerRequest&, const TriggerResponse&, const TriggerConfig&) {
      return std::string("+");
    };
    c.buildErrorReply = [](const TcpTriggerRequest&, const std::string&, const TriggerConfig&) {
      return std::string("!");
    };
    TcpMessageCodecRegistry::registerCodec("fuzz_mark", c);
    return true;
  }();
  (void)once;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 8192) return 0;
  RegisterCodec();
  const char* delims[] = {"\n", "\r\n", "##", "\x03"};
  const std::string delim = delims[data[0] % 4];
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  std::vector<std::string> want = Split(input, delim);
  if (want.size() > 32) return 0;  // more would meet the executor's queue limit

  TriggerConfig config;
  config.name = "fuzz";
  config.type = "persistent_tcp";
  config.listen_host = "127.0.0.1";
  config.listen_port = rdfuzz::FreePort();
  config.options = {{"codec_type", "fuzz_mark"}, {"request_delimiter", delim}};
  std::mutex m;
  std::vector<std::string> got;
  PersistentTcpTrigger trigger;  // fresh per input
  if (!trigger.start(config, [&](const TriggerRequest& r) {
        std::lock_guard<std::mutex> l(m);
        got.push_back(r.param);
        return TriggerResponse{};
      }))
    return 0;  // the port was taken meanwhile
  bool closed = false, reached = false;
  const std::string replies =
      rdfuzz::Exchange(config.listen_port, input, rdfuzz::Cuts(1 + (data[0] >> 2) % 8, data[1] | (data[2] << 8), input.size()),
                       &closed, 5000, &reached);
  trigger.stop();
  if (!reached) return 0;  // a busy machine refused the connection
  if (!closed || replies != std::string(want.size(), '+')) __builtin_trap();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());  // workers may finish in any order
  if (got != want) __builtin_trap();
  return 0;
}
