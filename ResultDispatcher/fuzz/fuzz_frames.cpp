// Byte framing: the first byte picks the mode; cutting every frame at a
// cursor must give the same frames, in order, and leave the same bytes as
// popping one frame at a time, and never read past the buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_frame_rule.h"
#include "wire/ByteFraming.h"

using namespace result_dispatcher::rule;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kModes[] = {"delimiter", "fixed_length", "length_prefix", "whole_packet", "json"};
  const FrameIn rule = rdfuzz::FrameRuleFromBytes(data[0], data[1], kModes, 5);
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string popped = input, frame;
  std::vector<std::string> one_by_one;
  // A caller pops again while bytes go (a skipped malformed length byte
  // returns false but may leave a frame behind it).
  for (int guard = 0; guard < 100000 && !popped.empty(); ++guard) {
    const size_t before = popped.size();
    if (PopFrameFromBuffer(popped, rule, frame))
      one_by_one.push_back(frame);
    else if (popped.size() == before)
      break;
  }
  std::string cut = input;
  std::vector<std::string> all;
  PopFrames(cut, rule, all);
  if (cut.size() > input.size()) __builtin_trap();
  // The same frames, in the same order, and the same bytes left over.
  if (all != one_by_one || cut != popped) __builtin_trap();
  for (const auto& f : all) {
    if (f.size() > input.size()) __builtin_trap();
  }
  return 0;
}
