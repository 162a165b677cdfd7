// Algorithm parameter and calibration texts a camera keeps: the obstacle
// zone and map name edits and the calibration array reader. Input: the
// text, a zero byte, the map names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZTAPI::Config* c = ZTAPI::Config::getInstance();
  const void* zero = std::memchr(data, 0, size);
  size_t split = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
  std::string text(reinterpret_cast<const char*>(data), split);
  std::string names =
      split < size ? std::string(reinterpret_cast<const char*>(data) + split + 1, size - split - 1) : std::string();
  std::string a = text, b = text;
  c->ModifyObstacleJsonFile(a, static_cast<int>(size % 4));
  c->ModifyLocationJsonFile(b, "map", names);
  float out[18];
  int count = 0;
  c->GetIntrJsonValue(text, "Intr_TOF", out, count);
  if (count > 18) __builtin_trap();
  return 0;
}
