// The framing rule a framing fuzz target reads from two input bytes: the
// mode (one of the given ones) and the shape of delimiters and length fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/ByteFraming.h"

namespace rdfuzz {

inline result_dispatcher::rule::FrameIn FrameRuleFromBytes(uint8_t mode, uint8_t shape, const char* const* modes,
                                                           size_t mode_count) {
  result_dispatcher::rule::FrameIn rule;
  SetFrameMode(rule, modes[mode % mode_count]);
  rule.delimiter = (shape & 1) ? "hex:0D0A" : ((mode & 0x80) ? "##" : "\n");
  rule.length = 1 + shape % 16;
  rule.length_bytes = 1 + (shape >> 4) % 8;
  rule.length_offset = (shape >> 2) % 3;
  rule.length_includes_header = shape & 0x40;
  rule.include_header = shape & 0x80;
  rule.length_endian = (shape & 2) ? "little" : "big";
  rule.strip_cr = mode & 0x40;
  rule.max_bytes = 64 + shape;
  return rule;
}

}  // namespace rdfuzz
