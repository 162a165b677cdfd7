// MD5 message digest (RFC 1321) over memory, text, streams and files, with the
// byte count and zip-signature flag the file channel needs.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>

namespace ZTAPI {

class MD5 {
 public:
  MD5();
  MD5(const void* input, size_t length);
  explicit MD5(const std::string& text);
  explicit MD5(std::ifstream& in);
  // A file name (a plain character pointer; std::string is the text form).
  explicit MD5(const char* path);

  void update(const void* input, size_t length);
  void update(const std::string& text);
  void update(std::ifstream& in);
  void update(const char* path);
  const uint8_t* digest();
  std::string toString();
  void reset();

  uint64_t byte_count = 0;
  bool is_zip = false;

 private:
  void transform(const uint8_t block[64]);
  void finish();

  uint32_t state_[4];
  uint32_t count_[2];  // bit length, low word first
  uint8_t buffer_[64];
  uint8_t digest_[16];
  bool finished_ = false;
};

}  // namespace ZTAPI
