// The persistent TCP trigger's message framing across reads: the input goes
// to a freshly started trigger over loopback in pieces cut where the first
// bytes choose, then the client half-closes. Whatever the cut, the messages
// the handler gets and the replies must be those the whole input gives: a
// plain split at the delimiter (one CR before it dropped, empty ones
// skipped), each message answered, each one whose payload exceeds the size
// limit (the delimiter not counted) refused with one error reply and never
// handed over, the unterminated rest refused too once it must exceed the
// limit, all before the connection closes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_persistent_reckoning.h"
#include "fuzz_quiet_logs.h"
#include "triggers/PersistentTcpTrigger.h"
#include "wire/TcpMessageCodec.h"

using namespace result_dispatcher;

namespace {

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
  if (size < 4 || size > 8192) return 0;
  RegisterCodec();
  const char* delims[] = {"\n", "\r\n", "##", "\x03"};
  const std::string delim = delims[data[0] % 4];
  // Mostly a small limit, so that refusals happen; else the default 1 MiB.
  const size_t limit = data[3] < 0xC0 ? 1 + data[3] % 64 : 1048576;
  const std::string input(reinterpret_cast<const char*>(data + 4), size - 4);
  fuzzrd::Expected want = fuzzrd::Split(input, delim, limit);
  if (want.messages.size() > 32) return 0;  // more would meet the executor's queue limit

  TriggerConfig config;
  config.name = "fuzz";
  config.type = "persistent_tcp";
  config.listen_host = "127.0.0.1";
  config.listen_port = rdfuzz::FreePort();
  config.options = {{"codec_type", "fuzz_mark"}, {"request_delimiter", delim}};
  if (limit != 1048576) config.options["max_request_bytes"] = std::to_string(limit);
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
  std::string replies =
      rdfuzz::Exchange(config.listen_port, input, rdfuzz::Cuts(1 + (data[0] >> 2) % 8, data[1] | (data[2] << 8), input.size()),
                       &closed, 5000, &reached);
  trigger.stop();
  if (!reached) return 0;  // a busy machine refused the connection
  // Served and refused replies may pass each other: compare them sorted.
  std::sort(replies.begin(), replies.end());
  if (!closed || replies != want.replies) __builtin_trap();
  std::sort(got.begin(), got.end());  // workers may finish in any order
  if (got != want.messages) __builtin_trap();
  return 0;
}
