// The persistent TCP trigger with several peers at once: a freshly started
// trigger (its delimiter and size limit chosen by the first bytes) gets the
// input split between up to four connections, each sending in pieces, some
// reading slowly (a 4 KiB receive buffer, and nothing until every peer has
// sent), some half-closing early; replies may be large, so that a slow
// reader's unsent replies pass what a connection may hold and its next
// messages wait for room. Four connections stay within the executor's queue
// (each holds at most its share), so none is answered busy. Each peer must
// get, whatever the cut and the pace, one reply per message of its own bytes
// and one refusal per message over the limit (as fuzz_persistent_framing
// reckons them), whole, then an orderly end of stream; the handler must get
// exactly the messages of all peers.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_peers.h"
#include "fuzz_persistent_reckoning.h"
#include "fuzz_quiet_logs.h"
#include "triggers/PersistentTcpTrigger.h"
#include "wire/TcpMessageCodec.h"

using namespace result_dispatcher;

namespace {

std::atomic<size_t> g_reply_size{0};  // padding of a served reply, set per input

// Served replies are "+" and the padding, refusals "!", each on a line.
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
      return "+" + std::string(g_reply_size.load(), 'p') + "\n";
    };
    c.buildErrorReply = [](const TcpTriggerRequest&, const std::string&, const TriggerConfig&) {
      return std::string("!\n");
    };
    TcpMessageCodecRegistry::registerCodec("fuzz_mark_lines", c);
    return true;
  }();
  (void)once;
}

// The replies as one mark each ('+' or '!'), sorted; false when a line is
// not a whole reply.
bool Marks(const std::string& got, std::string* marks) {
  const std::string served = "+" + std::string(g_reply_size.load(), 'p');
  size_t from = 0;
  for (size_t at; (at = got.find('\n', from)) != std::string::npos; from = at + 1) {
    const std::string line = got.substr(from, at - from);
    if (line != served && line != "!") return false;
    *marks += line[0];
  }
  std::sort(marks->begin(), marks->end());
  return from == got.size();
}

[[noreturn]] void Fail(const char* what, size_t peer, const std::string& detail) {
  std::fprintf(stderr, "peer %zu: %s: %.200s\n", peer, what, detail.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 6 + 16384) return 0;
  RegisterCodec();
  const char* delims[] = {"\n", "\r\n", "##", "\x03"};
  const std::string delim = delims[data[0] % 4];
  const size_t limit = data[1] < 0xC0 ? 1 + data[1] % 64 : 1048576;
  const size_t count = 1 + data[2] % 4;
  static const size_t kPads[] = {0, 5, 65536, 1048576};
  const std::string input(reinterpret_cast<const char*>(data + 6), size - 6);

  std::vector<rdfuzz::Peer> peers(count);
  std::vector<fuzzrd::Expected> want(count);
  std::vector<std::string> all;
  const std::vector<size_t> split = rdfuzz::Cuts(static_cast<unsigned>(count), data[5], input.size());
  size_t from = 0, total = 0;
  for (size_t k = 0; k < count; ++k) {
    rdfuzz::Peer& p = peers[k];
    p.bytes = input.substr(from, split[k] - from);
    from = split[k];
    p.cuts = rdfuzz::Cuts(1 + (data[5] >> (k % 4)) % 6, data[5] + 31 * k, p.bytes.size());
    p.slow = (data[3] >> k) & 1;
    p.early_close = (data[4] >> k) & 1;
    want[k] = fuzzrd::Split(p.bytes, delim, limit);
    if (want[k].messages.size() > 40) return 0;  // a short run
    all.insert(all.end(), want[k].messages.begin(), want[k].messages.end());
    total += want[k].messages.size();
  }
  // At most 8 MiB of replies in all, so a run stays short.
  g_reply_size = std::min(kPads[(data[0] >> 2) & 3], (size_t{8} << 20) / std::max<size_t>(total, 1));

  TriggerConfig config;
  config.name = "fuzz";
  config.type = "persistent_tcp";
  config.listen_host = "127.0.0.1";
  config.listen_port = rdfuzz::FreePort();
  config.options = {{"codec_type", "fuzz_mark_lines"}, {"request_delimiter", delim}};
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
  const bool ran =
      rdfuzz::RunPeers(config.listen_port, peers, nullptr, nullptr, g_reply_size.load() >= 65536 ? 3000 : 200);
  trigger.stop();
  if (!ran) return 0;  // a busy machine refused a connection or a send
  for (size_t k = 0; k < count; ++k) {
    const rdfuzz::Peer& p = peers[k];
    if (!p.ended) Fail("the stream did not end", k, std::to_string(p.got.size()) + " bytes");
    if (p.error != 0) Fail("the stream ended with an error", k, std::to_string(p.error));
    std::string marks;
    if (!Marks(p.got, &marks)) Fail("not whole replies", k, p.got);
    if (marks != want[k].replies) Fail("replies", k, marks + " instead of " + want[k].replies);
  }
  std::sort(all.begin(), all.end());
  std::sort(got.begin(), got.end());  // workers may finish in any order
  if (got != all) __builtin_trap();
  return 0;
}
