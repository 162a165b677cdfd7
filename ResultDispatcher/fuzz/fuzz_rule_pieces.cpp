// A rule trigger's TCP inbox fed the input in pieces (cut at points the
// first bytes choose, or byte by byte) must hand over exactly the frames one
// whole buffer gives, in the same order, size limits, refused frames (and
// how many), malformed documents and lengths past the limit included; it
// never keeps or hands over more than it was given, and in json mode hands
// over only documents the JSON parser takes. A third feed has no room now and
// then (as a connection whose share or unsent bytes are used up): the frames
// held back come out on later calls with no bytes, the same in the end.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_frame_rule.h"
#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "rules/RuleTrigger.h"
#include "wire/ByteFraming.h"

using namespace result_dispatcher::rule;

namespace {

struct Fed {
  std::vector<std::string> frames;
  bool desynchronised = false;
  size_t pending = 0;
  uint64_t refused = 0;  // frames refused as too large
  bool operator!=(const Fed& o) const {
    return frames != o.frames || desynchronised != o.desynchronised || pending != o.pending || refused != o.refused;
  }
};

// room, when given, answers each ask with the next bit of its pattern;
// a feed left waiting is called again without bytes until it no longer waits.
Fed Feed(const std::string& input, const std::vector<size_t>& cuts, const FrameIn& framing, uint32_t room = 0) {
  FrameReader in(framing);  // fresh per feed
  Fed fed;
  const auto take = [&fed](std::string&& f) {
    fed.frames.push_back(std::move(f));
    return true;
  };
  unsigned asked = 0;
  const std::function<bool()> roomy = [&asked, room] { return ((room >> (asked++ % 32)) & 1) == 0; };
  size_t from = 0;
  for (size_t cut : cuts) {
    const size_t frames = fed.frames.size();
    bool waiting = FeedInbox(in, input.data() + from, cut - from, take, nullptr, room ? roomy : nullptr);
    if (waiting && in.Pending() == 0) __builtin_trap();  // waits with nothing held
    // A reader left waiting goes on at a later call without new bytes once
    // there is room (one ask in 32 finds some), so it ends in a bounded
    // number of calls.
    for (size_t round = 0; waiting; ++round) {
      if (round > 33 * (input.size() + 1)) __builtin_trap();
      waiting = FeedInbox(in, nullptr, 0, take, nullptr, roomy);
    }
    if (fed.frames.size() < frames) __builtin_trap();
    if (in.Pending() > cut) __builtin_trap();  // holds only bytes it was given
    from = cut;
  }
  fed.desynchronised = in.Desynchronised();
  fed.pending = in.Pending();
  fed.refused = in.Refused();
  if (fed.refused > 0 && in.RefusedSize() <= in.Limit()) __builtin_trap();  // a refusal is over the limit
  return fed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  // Modes whose frames do not depend on how the bytes arrive (a whole packet
  // is every read, by design).
  static const char* const kModes[] = {"delimiter", "fixed_length", "length_prefix", "json"};
  FrameIn rule = rdfuzz::FrameRuleFromBytes(data[0], data[1], kModes, 4);
  if (data[2] & 0x80) rule.max_bytes = 1 + data[2] % 24;  // small limits meet most frames
  const unsigned pieces = 1 + data[2] % 8;
  const unsigned seed = data[3];
  const std::string input(reinterpret_cast<const char*>(data + 4), size - 4);

  const Fed whole = Feed(input, {input.size()}, rule);
  size_t total = 0;
  for (const auto& f : whole.frames) {
    total += f.size();
    if (rule.kind == FrameKind::kJson && !JsonDocumentToHandOver(f)) __builtin_trap();
  }
  if (total > input.size()) __builtin_trap();  // frames come from the input
  if (Feed(input, rdfuzz::Cuts(pieces, seed, input.size()), rule) != whole) __builtin_trap();
  std::vector<size_t> bytes;
  for (size_t i = 1; i <= input.size(); ++i) bytes.push_back(i);
  if (Feed(input, bytes, rule) != whole) __builtin_trap();
  // Room refused on some asks (never on all 32 of a round).
  const uint32_t room = (data[3] * 0x01000193u) ^ (static_cast<uint32_t>(data[2]) << 9);
  if (Feed(input, rdfuzz::Cuts(pieces, seed, input.size()), rule, (room | 1u) & ~(1u << 7)) != whole) __builtin_trap();
  return 0;
}
