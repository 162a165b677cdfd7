/*
 * Converts the 0x8005 block between raw bytes and structs, both directions sharing one layout:
 * result, header, point count, points, box count, boxes, trailer. The parser hands out pointers
 * into the caller's bytes, which must outlive the view, while the builder copies into a new
 * vector. A non-zero result makes both stop after the first word.
 */
#include "algor_wire.h"

#include <cstring>

namespace ovwire {
namespace algor {

namespace {
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

uint64_t AvoidanceLength(uint64_t number_3d, uint64_t number_box) {
  return kAvoidanceFixedBytes + kPointBytes * number_3d + kBoxBytes * number_box;
}

ParseResult ParseAvoidance(const uint8_t* d, size_t n, AvoidanceView& v) {
  v = AvoidanceView();
  if (!d || n < 4) return ParseResult::Truncated;
  v.result = le32(d);
  if (v.result != 0) return ParseResult::Ok;
  const uint64_t len = n;
  if (len < 24) return ParseResult::Truncated;
  const uint32_t points = le32(d + 20);
  // Everything up to and including the box count.
  uint64_t at = 24 + kPointBytes * uint64_t(points);
  if (at + 4 > len) return ParseResult::Truncated;
  const uint32_t boxes = le32(d + at);
  // The 64-bit sum cannot wrap for 32-bit counts. One point and one box need 4124 + 16 + 1688 =
  // 5828 bytes; surplus input is accepted.
  if (AvoidanceLength(points, boxes) > len) return ParseResult::Truncated;
  v.header = d + 4;
  v.number_3d = points;
  v.points = points ? d + 24 : nullptr;
  v.number_box = boxes;
  v.boxes = boxes ? d + at + 4 : nullptr;
  v.trailer = d + at + 4 + kBoxBytes * uint64_t(boxes);
  return ParseResult::Ok;
}

std::vector<uint8_t> BuildAvoidance(const Avoidance& a) {
  std::vector<uint8_t> out;
  putLe32(out, a.result);
  if (a.result != 0) return out;
  out.insert(out.end(), a.header.begin(), a.header.end());
  // Cuts or zero-fills the header so the point count lands at offset 20, where ParseAvoidance
  // reads it.
  out.resize(4 + kHeaderBytes);
  // Count and copy both round down to whole records: 40 point bytes give a count of 2 and 32
  // copied bytes.
  putLe32(out, static_cast<uint32_t>(a.points.size() / kPointBytes));
  out.insert(out.end(), a.points.begin(), a.points.begin() + a.points.size() / kPointBytes * kPointBytes);
  putLe32(out, static_cast<uint32_t>(a.boxes.size() / kBoxBytes));
  out.insert(out.end(), a.boxes.begin(), a.boxes.begin() + a.boxes.size() / kBoxBytes * kBoxBytes);
  size_t t = out.size();
  out.insert(out.end(), a.trailer.begin(), a.trailer.end());
  out.resize(t + kTrailerBytes);
  return out;
}

}  // namespace algor
}  // namespace ovwire
