/*
 * Computes a 16-byte MD5 digest of input fed in pieces of any size. The update forms all end in
 * the pointer-and-length one, which counts bits, runs transform on each full 64-byte block and
 * keeps the remainder in the buffer. digest and toString call finish, which pads, stores the
 * result and then restores the running state, so more input may follow and a later digest covers
 * everything since reset.
 */
#include "md5.h"

#include <cstdio>
#include <cstring>

namespace ZTAPI {

namespace {

const uint32_t K[64] = {0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
                        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
                        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
                        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
                        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
                        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
                        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
                        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Valid for c from 1 to 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

MD5::MD5() { reset(); }
MD5::MD5(const void* input, size_t length) {
  reset();
  update(input, length);
}
MD5::MD5(const std::string& text) {
  reset();
  update(text);
}
MD5::MD5(std::ifstream& in) {
  reset();
  update(in);
}
MD5::MD5(const char* path) {
  reset();
  update(path);
}

void MD5::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = count_[1] = 0;
  std::memset(buffer_, 0, sizeof(buffer_));
  std::memset(digest_, 0, sizeof(digest_));
  finished_ = false;
  byte_count = 0;
  is_zip = false;
}

// The four stages written out step by step (as RFC 1321 gives them): the
// compiler keeps the state in registers and the constants inline.
#define OV_MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define OV_MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define OV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define OV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define OV_MD5_STEP(f, a, b, c, d, x, s, ac) \
  do {                                       \
    (a) += f((b), (c), (d)) + (x) + (ac);    \
    (a) = rotl((a), (s));                    \
    (a) += (b);                              \
  } while (0)

void MD5::transform(const uint8_t block[64]) {
  uint32_t m[16];
  // Words are built byte by byte, low byte first, so neither host byte order nor block alignment
  // matters: 01 02 03 04 gives 0x04030201.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
           (uint32_t(block[i * 4 + 3]) << 24);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // The variables swap roles instead of values; after four steps each is back in its own, hence
  // the stride of 4.
  for (int i = 0; i < 16; i += 4) {
    OV_MD5_STEP(OV_MD5_F, a, b, c, d, m[i], 7, K[i]);
    OV_MD5_STEP(OV_MD5_F, d, a, b, c, m[i + 1], 12, K[i + 1]);
    OV_MD5_STEP(OV_MD5_F, c, d, a, b, m[i + 2], 17, K[i + 2]);
    OV_MD5_STEP(OV_MD5_F, b, c, d, a, m[i + 3], 22, K[i + 3]);
  }
  for (int i = 16; i < 32; i += 4) {
    // The & 15 is a modulo 16: i = 16 to 19 picks words 1, 6, 11 and 0.
    OV_MD5_STEP(OV_MD5_G, a, b, c, d, m[(5 * i + 1) & 15], 5, K[i]);
    OV_MD5_STEP(OV_MD5_G, d, a, b, c, m[(5 * (i + 1) + 1) & 15], 9, K[i + 1]);
    OV_MD5_STEP(OV_MD5_G, c, d, a, b, m[(5 * (i + 2) + 1) & 15], 14, K[i + 2]);
    OV_MD5_STEP(OV_MD5_G, b, c, d, a, m[(5 * (i + 3) + 1) & 15], 20, K[i + 3]);
  }
  for (int i = 32; i < 48; i += 4) {
    OV_MD5_STEP(OV_MD5_H, a, b, c, d, m[(3 * i + 5) & 15], 4, K[i]);
    OV_MD5_STEP(OV_MD5_H, d, a, b, c, m[(3 * (i + 1) + 5) & 15], 11, K[i + 1]);
    OV_MD5_STEP(OV_MD5_H, c, d, a, b, m[(3 * (i + 2) + 5) & 15], 16, K[i + 2]);
    OV_MD5_STEP(OV_MD5_H, b, c, d, a, m[(3 * (i + 3) + 5) & 15], 23, K[i + 3]);
  }
  for (int i = 48; i < 64; i += 4) {
    OV_MD5_STEP(OV_MD5_I, a, b, c, d, m[(7 * i) & 15], 6, K[i]);
    OV_MD5_STEP(OV_MD5_I, d, a, b, c, m[(7 * (i + 1)) & 15], 10, K[i + 1]);
    OV_MD5_STEP(OV_MD5_I, c, d, a, b, m[(7 * (i + 2)) & 15], 15, K[i + 2]);
    OV_MD5_STEP(OV_MD5_I, b, c, d, a, m[(7 * (i + 3)) & 15], 21, K[i + 3]);
  }
  // Adding to the old state chains the blocks, so they must be processed in input order; sums wrap
  // modulo 2^32.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void MD5::update(const void* input, size_t length) {
  // New input makes a stored digest stale, so the next finish must compute again.
  finished_ = false;
  const uint8_t* in = static_cast<const uint8_t*>(input);
  // The count is in bits; divided by 8 and taken modulo 64 it gives the bytes already waiting in
  // the buffer.
  size_t index = (count_[0] >> 3) & 0x3F;
  // The sum is made in 64 bits so that a carry out of the low word reaches the high one.
  uint64_t bits = (uint64_t(count_[1]) << 32 | count_[0]) + (uint64_t(length) << 3);
  count_[0] = uint32_t(bits);
  count_[1] = uint32_t(bits >> 32);
  size_t part = 64 - index;
  size_t i = 0;
  // With 60 bytes waiting and 100 arriving, 4 complete the buffer, the next 64 are transformed in
  // place and the last 32 are buffered.
  if (length >= part) {
    std::memcpy(buffer_ + index, in, part);
    transform(buffer_);
    for (i = part; i + 63 < length; i += 64) transform(in + i);
    index = 0;
  }
  if (length > i) std::memcpy(buffer_ + index, in + i, length - i);
}

void MD5::update(const std::string& text) { update(text.data(), text.size()); }

void MD5::update(std::ifstream& in) {
  if (in.fail() || in.bad()) return;
  char buf[1024];
  while (in) {
    in.read(buf, sizeof(buf));
    // The last, short read sets the fail state but still delivers bytes, so the count decides, not
    // the stream state.
    std::streamsize n = in.gcount();
    if (n > 0) update(buf, static_cast<size_t>(n));
  }
  in.close();
}

void MD5::update(const char* path) {
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "rb");
  // A null or unopenable path adds nothing and reports nothing.
  if (!f) return;
  uint8_t buf[1024];
  bool first = true;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
    // Only the start of the file is tested; once set, the flag stays until reset.
    if (first && n >= 4 && buf[0] == 0x50 && buf[1] == 0x4B && buf[2] == 0x03 && buf[3] == 0x04) is_zip = true;
    first = false;
    update(buf, n);
    byte_count += n;
  }
  std::fclose(f);
}

void MD5::finish() {
  if (finished_) return;
  // Finish on a copy of the running state so more input can follow.
  uint32_t saved_state[4];
  uint32_t saved_count[2];
  uint8_t saved_buffer[64];
  std::memcpy(saved_state, state_, sizeof(state_));
  std::memcpy(saved_count, count_, sizeof(count_));
  std::memcpy(saved_buffer, buffer_, sizeof(buffer_));

  // The length is captured before padding, because the updates below advance count_ too.
  uint8_t bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = uint8_t(count_[0] >> (8 * i));
    bits[i + 4] = uint8_t(count_[1] >> (8 * i));
  }
  static const uint8_t padding[64] = {0x80};
  size_t index = (count_[0] >> 3) & 0x3f;
  // Padding takes 1 to 64 bytes and leaves room for the 8 length bytes: index 3 gives 53, ending
  // at 64; index 60 gives 60, ending at 128.
  size_t pad_len = index < 56 ? 56 - index : 120 - index;
  update(padding, pad_len);
  update(bits, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest_[i * 4 + j] = uint8_t(state_[i] >> (8 * j));

  std::memcpy(state_, saved_state, sizeof(state_));
  std::memcpy(count_, saved_count, sizeof(count_));
  std::memcpy(buffer_, saved_buffer, sizeof(buffer_));
  // Set last, because the updates above cleared it.
  finished_ = true;
}

// The pointer refers to the object's own array, which reset or a later finish overwrites.
const uint8_t* MD5::digest() {
  finish();
  return digest_;
}

std::string MD5::toString() {
  finish();
  static const char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[i * 2] = hex[digest_[i] >> 4];
    out[i * 2 + 1] = hex[digest_[i] & 0xF];
  }
  return out;
}

}  // namespace ZTAPI
