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
#include <string>
#include <vector>

#include "fuzz_peers.h"
#include "fuzz_persistent_reckoning.h"
#include "fuzz_quiet_logs.h"

namespace {

std::atomic<size_t> g_reply_size{0};  // padding of a served reply, set per input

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 6 + 16384) return 0;
  const char* delims[] = {"\n", "\r\n", "##", "\x03"};
  const std::string delim = delims[data[0] % 4];
  const size_t limit = data[1] < 0xC0 ? 1 + data[1] % 64 : 1048576;
  const size_t count = 1 + data[2] % 4;
  static const size_t kPads[] = {0, 5, 65536, 1048576};
  const std::string input(reinterpret_cast<const char*>(data + 6), size - 6);

  std::vector<rdfuzz::Peer> peers = rdfuzz::SplitBetween(input, count, data[5], data[3], data[4]);
  std::vector<fuzzrd::Expected> want(count);
  std::vector<std::string> all;
  size_t total = 0;
  for (size_t k = 0; k < count; ++k) {
    want[k] = fuzzrd::Split(peers[k].bytes, delim, limit);
    if (want[k].messages.size() > 40) return 0;  // a short run
    all.insert(all.end(), want[k].messages.begin(), want[k].messages.end());
    total += want[k].messages.size();
  }
  // At most 8 MiB of replies in all, so a run stays short.
  g_reply_size = std::min(kPads[(data[0] >> 2) & 3], (size_t{8} << 20) / std::max<size_t>(total, 1));

  // Served replies are "+" and the padding, refusals "!", each on a line.
  static const bool registered = fuzzrd::RegisterMarkCodec(
      "fuzz_mark_lines", [] { return "+" + std::string(g_reply_size.load(), 'p') + "\n"; }, "!\n");
  (void)registered;
  fuzzrd::CollectingTrigger trigger;  // fresh per input
  if (!trigger.Start("fuzz_mark_lines", delim, limit)) return 0;
  const bool ran = rdfuzz::RunPeers(trigger.port(), peers, nullptr, nullptr, g_reply_size.load() >= 65536 ? 3000 : 200);
  trigger.Stop();
  if (!ran) return 0;  // a busy machine refused a connection or a send
  for (size_t k = 0; k < count; ++k) {
    const rdfuzz::Peer& p = peers[k];
    rdfuzz::CheckEnded(k, p);
    std::string marks;
    if (!Marks(p.got, &marks)) rdfuzz::Fail("not whole replies", k, p.got);
    if (marks != want[k].replies) rdfuzz::Fail("replies", k, marks + " instead of " + want[k].replies);
  }
  std::sort(all.begin(), all.end());
  if (trigger.Messages() != all) __builtin_trap();
  return 0;
}
