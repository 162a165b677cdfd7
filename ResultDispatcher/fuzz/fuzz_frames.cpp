// Byte framing: the first byte picks the mode; cutting at a cursor, and
// (without a size limit, where a reader drops a refused frame to its end
// instead of dropping the buffer, and without malformed JSON, which a reader
// passes over instead of dropping the buffer) a connection's reader given the
// bytes at once, must give what popping one frame at a time gives, and never
// read past the buffer; the reader given the bytes in pieces never hands out
// more than it was given.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_quiet_logs.h"
#include "tests/json_scan_reference.h"
#include "wire/ByteFraming.h"

using namespace result_dispatcher::rule;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FrameIn rule;
  const char* modes[] = {"delimiter", "fixed_length", "length_prefix", "whole_packet", "json"};
  SetFrameMode(rule, modes[data[0] % 5]);
  rule.delimiter = (data[1] & 1) ? "hex:0D0A" : "\n";
  rule.length = 1 + data[1] % 16;
  rule.length_bytes = 1 + (data[1] >> 4) % 8;
  rule.length_offset = (data[1] >> 2) % 3;
  rule.length_includes_header = data[1] & 0x40;
  rule.include_header = data[1] & 0x80;
  rule.length_endian = (data[1] & 2) ? "little" : "big";
  rule.max_bytes = 64 + data[1];
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string popped = input, frame;
  std::vector<std::string> one_by_one;
  for (int guard = 0; guard < 100000 && PopFrameFromBuffer(popped, rule, frame); ++guard) one_by_one.push_back(frame);
  std::string cut = input;
  std::vector<std::string> all;
  PopFrames(cut, rule, all);
  if (cut.size() > input.size()) __builtin_trap();
  for (const auto& f : all) {
    if (f.size() > input.size()) __builtin_trap();
  }

  FrameIn unlimited = rule;
  unlimited.max_bytes = 0;
  std::string popped_unlimited = input;
  std::vector<std::string> one_by_one_unlimited;
  for (int guard = 0; guard < 100000 && PopFrameFromBuffer(popped_unlimited, unlimited, frame); ++guard)
    one_by_one_unlimited.push_back(frame);
  FrameReader whole(unlimited);
  whole.Append(input.data(), input.size());
  std::vector<std::string> read;
  for (int guard = 0; guard < 100000 && whole.Pop(frame); ++guard) read.push_back(frame);
  // Popping drops a buffer at a byte that cannot start a document or a
  // bracket that breaks one (a buffer of blanks goes too, the same way).
  bool malformed = false;
  if (rule.kind == FrameKind::kJson) {
    size_t pos = 0;
    while (pos < input.size()) {
      const size_t before = pos;
      if (CutFrame(input, pos, unlimited, frame)) continue;
      malformed = pos == input.size() && before < input.size();
      break;
    }
  }
  if (!malformed && (read != one_by_one_unlimited || whole.Pending() != popped_unlimited.size())) __builtin_trap();
  for (const auto& f : one_by_one) {
    if (f.size() > input.size()) __builtin_trap();
  }

  // The document scan against a byte-by-byte reading, whole and resumed
  // over growing prefixes.
  if (rule.kind == FrameKind::kJson && !input.empty() && (input[0] == '{' || input[0] == '[')) {
    size_t want_end = 0, got_end = 0;
    const JsonScan want = PlainJsonScan(input, 0, &want_end);
    FrameScan once, resumed;
    if (ScanJsonDocument(input, 0, once, &got_end) != want || (want == JsonScan::kClosed && got_end != want_end))
      __builtin_trap();
    const size_t step = 1 + data[1] % 97;
    JsonScan got = JsonScan::kOpen;
    for (size_t n = std::min(step, input.size()); got == JsonScan::kOpen; n = std::min(n + step, input.size())) {
      got = ScanJsonDocument(std::string_view(input).substr(0, n), 0, resumed, &got_end);
      if (n == input.size()) break;
    }
    if (got != want || (want == JsonScan::kClosed && got_end != want_end)) __builtin_trap();
  }

  FrameReader pieces(rule);
  const size_t piece = 1 + data[0] / 5 % 13;
  size_t handed = 0;
  for (size_t off = 0; off < input.size(); off += piece) {
    pieces.Append(input.data() + off, input.size() - off < piece ? input.size() - off : piece);
    for (int guard = 0; guard < 100000 && pieces.Pending() > 0; ++guard) {
      const size_t before = pieces.Pending();
      if (pieces.Pop(frame))
        handed += frame.size();
      else if (pieces.Pending() == before)
        break;
    }
    if (pieces.Pending() > input.size()) __builtin_trap();
  }
  if (handed > input.size()) __builtin_trap();
  return 0;
}
