/*
 * Lays out and reads the messages of the TCP file channel, with no state between calls. Each build
 * function writes fixed offsets that its parse partner reads back, so an offset has to change in
 * both. Parsers check the pointer and length before touching a byte and leave the output alone
 * when they return false. They don't judge message types or error codes; that falls to the caller,
 * with helpers such as rspMatches and tfp2::headerValid.
 */
#include "file_channel_wire.h"

#include <algorithm>
#include <cstring>

namespace ovwire {
namespace filechan {

namespace {

// Text of a zero-terminated field of at most `max` bytes.
std::string cText(const uint8_t* p, size_t max) {
  // Without a zero byte in the field memchr gives null, and the whole `max` bytes are the text.
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(p, 0, max));
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : max);
}

}  // namespace

void buildBegin(const BeginMsg& m, uint8_t out[kBeginSize]) {
  std::memset(out, 0, kBeginSize);
  putLe32(out, m.reqid);
  putLe32(out + 4, m.type);
  putLe32(out + 8, m.index);
  putLe32(out + 12, m.file_type);
  putLe64(out + 16, m.file_length);
  // A text of 64 characters or more fills the field and leaves no terminator, which is why cText
  // bounds its search.
  std::memcpy(out + 24, m.md5.data(), std::min(m.md5.size(), kMd5Field));
}

bool parseBegin(const uint8_t* data, size_t len, BeginMsg& m) {
  if (data == nullptr || len < kBeginSize) return false;
  m.reqid = le32(data);
  m.type = le32(data + 4);
  m.index = le32(data + 8);
  m.file_type = le32(data + 12);
  m.file_length = le64(data + 16);
  m.md5 = cText(data + 24, kMd5Field);
  return true;
}

void buildDataHead(const DataHead& h, uint8_t out[kDataHeadSize]) {
  putLe32(out, h.reqid);
  putLe32(out + 4, h.type);
  putLe32(out + 8, h.index);
  putLe32(out + 12, h.length);
}

// Leaves h.length as it was, since those four bytes may not have been received yet.
bool parseDataId(const uint8_t* data, size_t len, DataHead& h) {
  if (data == nullptr || len < kDataIdSize) return false;
  h.reqid = le32(data);
  h.type = le32(data + 4);
  h.index = le32(data + 8);
  return true;
}

bool parseDataHead(const uint8_t* data, size_t len, DataHead& h) {
  // The length test comes first, so a 12-byte input fails before h is changed; the null test is
  // left to parseDataId.
  if (len < kDataHeadSize || !parseDataId(data, len, h)) return false;
  h.length = le32(data + 12);
  return true;
}

void buildEnd(uint32_t reqid, uint8_t out[kEndSize]) {
  putLe32(out, reqid);
  putLe32(out + 4, kMsgEnd);
  putLe32(out + 8, 0);
}

void buildRsp(const Rsp& r, uint8_t out[kRspSize]) {
  putLe32(out, r.reqid);
  putLe32(out + 4, r.type);
  putLe32(out + 8, r.word8);
  putLe32(out + 12, r.errcode);
}

bool parseRsp(const uint8_t* data, size_t len, Rsp& r) {
  if (data == nullptr || len < kRspSize) return false;
  r.reqid = le32(data);
  r.type = le32(data + 4);
  r.word8 = le32(data + 8);
  r.errcode = le32(data + 12);
  return true;
}

std::vector<uint8_t> buildFileHead(const FileHead& h) {
  // The extra byte keeps a zero after the text. 32 characters need 57 bytes and are padded to 88;
  // 64 characters give 89.
  std::vector<uint8_t> out(std::max(kBeginSize, kHeadMinSize + h.md5.size() + 1), 0);
  putLe32(&out[0], h.reqid);
  putLe32(&out[4], h.type);
  putLe32(&out[8], h.index);
  putLe32(&out[12], h.file_type);
  // High word first, unlike putLe64: a length of 0x100000002 is stored as the word 1, then the
  // word 2.
  putLe32(&out[16], static_cast<uint32_t>(h.file_length >> 32));
  putLe32(&out[20], static_cast<uint32_t>(h.file_length));
  std::memcpy(&out[kHeadMinSize], h.md5.data(), h.md5.size());
  return out;
}

bool parseFileHead(const uint8_t* data, size_t len, FileHead& h) {
  if (data == nullptr || len < kHeadMinSize) return false;
  // The cap is above kHeadMinSize, so the subtraction for the text length below can't wrap; 24
  // bytes exactly give an empty text.
  len = std::min(len, kHeadMaxSize);
  h.reqid = le32(data);
  h.type = le32(data + 4);
  h.index = le32(data + 8);
  h.file_type = le32(data + 12);
  h.file_length = (uint64_t(le32(data + 16)) << 32) | le32(data + 20);
  h.md5 = cText(data + kHeadMinSize, len - kHeadMinSize);
  return true;
}

namespace tfp2 {

void buildRequest(const Request& r, uint8_t out[kRequestSize]) {
  // The fields end at byte 18; this zeroes the six bytes after them.
  std::memset(out, 0, kRequestSize);
  std::memcpy(out, "TFP2", 4);
  putLe16(out + 4, r.version);
  putLe16(out + 6, r.kind);
  putLe16(out + 8, r.command);
  // Offset 10 isn't a multiple of four, which is fine because putLe32 stores single bytes.
  putLe32(out + 10, r.req_id);
  putLe32(out + 14, r.arg);
}

bool parseRequest(const uint8_t* data, size_t len, Request& r) {
  if (data == nullptr || len < kRequestSize || std::memcmp(data, "TFP2", 4) != 0) return false;
  r.version = le16(data + 4);
  r.kind = le16(data + 6);
  r.command = le16(data + 8);
  r.req_id = le32(data + 10);
  r.arg = le32(data + 14);
  return true;
}

// Needs no memset as buildRequest does: the fields cover the 28 bytes without a gap.
void buildHeader(const Header& h, uint8_t out[kHeaderSize]) {
  putLe32(out, h.magic);
  putLe16(out + 4, h.version);
  putLe16(out + 6, h.kind);
  putLe16(out + 8, h.status);
  out[10] = h.flags;
  out[11] = h.reserved;
  putLe32(out + 12, h.rsp_req_id);
  putLe64(out + 16, h.total_size);
  putLe32(out + 24, h.chunk_size);
}

// A wrong magic, version or kind still returns true; headerValid is the test for those.
bool parseHeader(const uint8_t* data, size_t len, Header& h) {
  if (data == nullptr || len < kHeaderSize) return false;
  h.magic = le32(data);
  h.version = le16(data + 4);
  h.kind = le16(data + 6);
  h.status = le16(data + 8);
  h.flags = data[10];
  h.reserved = data[11];
  h.rsp_req_id = le32(data + 12);
  h.total_size = le64(data + 16);
  h.chunk_size = le32(data + 24);
  return true;
}

}  // namespace tfp2
}  // namespace filechan
}  // namespace ovwire
