// A rule trigger's TCP inbox fed the input in pieces (cut at points the
// first bytes choose) must hand over exactly the frames one whole buffer
// gives, in the same order, and keep no more than it was given.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_frame_rule.h"
#include "fuzz_loopback.h"
#include "rules/RuleTrigger.h"
#include "wire/ByteFraming.h"

using namespace result_dispatcher::rule;

namespace {

std::vector<std::string> Feed(const std::string& input, const std::vector<size_t>& cuts, const FrameIn& framing) {
  RuleTrigger::State::Inbox in;  // fresh per feed
  std::vector<std::string> frames;
  size_t from = 0;
  for (size_t cut : cuts) {
    FeedInbox(in, input.data() + from, cut - from, framing, [&frames](std::string&& f) {
      frames.push_back(std::move(f));
      return true;
    });
    if (in.bytes.size() > cut) __builtin_trap();  // holds only bytes it was given
    from = cut;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Modes whose frames do not depend on how the bytes arrive, and no
  // oversize drop (that depends on what is buffered when).
  static const char* const kModes[] = {"delimiter", "fixed_length", "length_prefix", "json"};
  FrameIn rule = rdfuzz::FrameRuleFromBytes(data[0], data[1], kModes, 4);
  rule.max_bytes = 0;
  const unsigned pieces = 1 + data[2] % 8;
  const unsigned seed = data[3];
  const std::string input(reinterpret_cast<const char*>(data + 4), size - 4);

  const std::vector<size_t> cuts = rdfuzz::Cuts(pieces, seed, input.size());

  const std::vector<std::string> whole = Feed(input, {input.size()}, rule);
  const std::vector<std::string> split = Feed(input, cuts, rule);
  if (whole != split) __builtin_trap();
  size_t total = 0;
  for (const auto& f : whole) total += f.size();
  if (total > input.size()) __builtin_trap();  // frames come from the input
  return 0;
}
