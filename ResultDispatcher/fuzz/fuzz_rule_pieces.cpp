// A rule trigger's TCP inbox fed the input in pieces (cut at points the
// first bytes choose) must hand over exactly the frames one whole buffer
// gives, in the same order, unless malformed bytes make it drop what is
// buffered; it never keeps or hands over more than it was given.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_quiet_logs.h"
#include "fuzz_frame_rule.h"
#include "fuzz_loopback.h"
#include "rules/RuleTrigger.h"
#include "wire/ByteFraming.h"

using namespace result_dispatcher::rule;

namespace {

std::vector<std::string> Feed(const std::string& input, const std::vector<size_t>& cuts, const FrameIn& framing) {
  FrameReader in(framing);  // fresh per feed
  std::vector<std::string> frames;
  size_t from = 0;
  for (size_t cut : cuts) {
    FeedInbox(in, input.data() + from, cut - from, [&frames](std::string&& f) {
      frames.push_back(std::move(f));
      return true;
    });
    if (in.Pending() > cut) __builtin_trap();  // holds only bytes it was given
    from = cut;
  }
  return frames;
}

// Whether cutting the whole input throws buffered bytes away (a malformed
// document or length): what such a drop takes depends on what has arrived by
// then, so pieces and the whole may then differ by design.
bool Drops(const std::string& input, const FrameIn& rule) {
  size_t pos = 0;
  std::string frame;
  while (pos < input.size()) {
    const size_t before = pos;
    if (CutFrame(input, pos, rule, frame)) continue;
    if (pos == before) return false;          // waits for more
    if (pos == input.size()) return true;     // the rest was dropped
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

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
  for (const auto* frames : {&whole, &split}) {
    size_t total = 0;
    for (const auto& f : *frames) total += f.size();
    if (total > input.size()) __builtin_trap();  // frames come from the input
  }
  if (!Drops(input, rule) && whole != split) __builtin_trap();
  return 0;
}
