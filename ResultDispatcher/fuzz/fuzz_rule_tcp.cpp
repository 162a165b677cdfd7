// A rule "tcp_server" trigger as several peers meet it at once: a freshly
// started trigger (its framing chosen by the first bytes, as in
// fuzz_rule_pieces) gets the input split between up to six connections,
// each sending in pieces, some reading slowly (a 4 KiB receive buffer, and
// nothing until every peer has sent), some half-closing early. The handler
// may be held until every peer has sent, so that frames pile up beyond a
// connection's share and the executor's queue, and its result may be large,
// so that a slow reader's unsent replies pass what a connection may hold.
// Each peer must get one reply per frame its bytes give, in order, or those
// of a prefix of them followed by the busy reply; then an orderly end of
// stream, never a reset, and no more bytes than it is owed. With replies to
// every client, each line must still be a whole reply and every stream end
// in order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_frame_rule.h"
#include "fuzz_peers.h"
#include "fuzz_quiet_logs.h"
#include "rules/RuleParser.h"
#include "rules/RuleTrigger.h"
#include "wire/ByteFraming.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;

namespace {

ProtocolRule TcpRule(const FrameIn& framing, bool all_clients) {
  const std::string text =
      std::string(R"({"schema_version":1,"id":"fuzz_tcp","trigger":{"transport":"tcp_server",)") +
      (all_clients ? R"("reply_scope":"all_clients",)" : "") +
      R"("framing":{"mode":"delimiter"},"request":{"encoding":"text"},)"
      R"("commands":[{"name":"c","when":{"op":"always"},"request":{"param":"${req.len}"},)"
      R"("reply":"${req.len} ${res.code} ${res.raw}"}],"reply_frame":{"suffix":"\n"}}})";
  ProtocolRule rule = ParseProtocolRuleText(text, "fuzz_tcp.json").rule;
  rule.trigger.framing = framing;
  return rule;
}

// Holds the handler until opened (at most a few seconds, so that a run that
// gave up never hangs the stop).
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(5), [this] { return open; });
  }
};

// The frames one connection's bytes give, as the trigger cuts them.
std::vector<std::string> FramesOf(const FrameIn& framing, const std::string& bytes) {
  FrameReader in(framing);
  std::vector<std::string> frames;
  FeedInbox(in, bytes.data(), bytes.size(), [&frames](std::string&& f) {
    frames.push_back(std::move(f));
    return true;
  });
  return frames;
}

std::vector<std::string> Lines(const std::string& got, std::string* rest) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = got.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(got.substr(from, at - from));
  *rest = got.substr(from);
  return lines;
}

// One peer's replies against its frames (requester replies).
void CheckOwn(size_t k, const rdfuzz::Peer& p, const std::vector<std::string>& frames, const std::string& result) {
  std::string rest;
  const std::vector<std::string> lines = Lines(p.got, &rest);
  if (!rest.empty()) rdfuzz::Fail("a partial reply", k, rest);
  if (lines.size() > frames.size()) rdfuzz::Fail("more replies than frames", k, std::to_string(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string len = std::to_string(frames[i].size());
    if (lines[i] == len + " 0 " + result) continue;
    if (i + 1 == lines.size() && lines[i] == len + " -429 ") return;  // the busy reply ends it
    rdfuzz::Fail("a reply out of place", k, lines[i]);
  }
  if (lines.size() != frames.size()) rdfuzz::Fail("replies missing", k, std::to_string(lines.size()));
}

// Lines of replies that may be copies of others' replies.
void CheckCopies(size_t k, const rdfuzz::Peer& p, const std::string& result) {
  std::string rest;
  for (const std::string& line : Lines(p.got, &rest)) {
    const size_t sp = line.find(' ');
    const std::string tail = sp == std::string::npos ? std::string() : line.substr(sp);
    if (sp == 0 || line.find_first_not_of("0123456789") != sp || (tail != " 0 " + result && tail != " -429 "))
      rdfuzz::Fail("not a whole reply", k, line);
  }
  if (!rest.empty()) rdfuzz::Fail("a partial reply", k, rest);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 6 + 16384) return 0;
  static const char* const kModes[] = {"delimiter", "fixed_length", "length_prefix", "json"};
  FrameIn framing = rdfuzz::FrameRuleFromBytes(data[0], data[1], kModes, 4);
  if (data[0] & 0x20) framing.max_bytes = 1 + data[5] % 24;  // small limits meet most frames
  const size_t count = 1 + data[2] % 6;
  const bool hold = data[2] & 0x08;
  const bool all_clients = data[2] & 0x80;
  static const size_t kResults[] = {0, 7, 65536, 1048576};
  const std::string input(reinterpret_cast<const char*>(data + 6), size - 6);

  std::vector<rdfuzz::Peer> peers = rdfuzz::SplitBetween(input, count, data[5], data[3], data[4]);
  std::vector<std::vector<std::string>> frames(count);
  size_t total = 0;
  for (size_t k = 0; k < count; ++k) {
    frames[k] = FramesOf(framing, peers[k].bytes);
    total += frames[k].size();
  }
  // At most 8 MiB of replies in all (copies included), so a run stays short.
  const size_t copies = all_clients ? count : 1;
  const std::string result(
      std::min(kResults[(data[2] >> 5) & 3], (size_t{8} << 20) / std::max<size_t>(total * copies, 1)), 'r');

  Gate gate;
  if (!hold) gate.Open();
  RuleTrigger trigger(TcpRule(framing, all_clients));  // fresh per input
  TriggerConfig config;
  config.name = "fuzz";
  config.listen_host = "127.0.0.1";
  const ovtest::PortReservation port;
  config.listen_port = port.port();
  if (!trigger.start(config, [&gate, &result](const TriggerRequest&) {
        gate.Wait();
        TriggerResponse r;
        r.result = result;
        return r;
      }))
    return 0;
  // Held: the trigger gets a while to take what it may before the handler
  // goes on, so the queue and the connections' shares fill. Large replies:
  // those to a piece pile up before the next piece arrives.
  const auto sent = [&gate, hold] {
    if (hold) rdfuzz::PauseFor(20000);
    gate.Open();
  };
  const auto stalled = [&gate] { gate.Open(); };
  const bool ran =
      rdfuzz::RunPeers(config.listen_port, peers, sent, stalled, result.size() >= 65536 ? 3000 : 200);
  gate.Open();
  trigger.stop();
  if (!ran) return 0;  // a busy machine refused a connection or a send
  for (size_t k = 0; k < count; ++k) {
    const rdfuzz::Peer& p = peers[k];
    rdfuzz::CheckEnded(k, p);
    if (all_clients) {
      CheckCopies(k, p, result);
    } else {
      CheckOwn(k, p, frames[k], result);
    }
  }
  return 0;
}
