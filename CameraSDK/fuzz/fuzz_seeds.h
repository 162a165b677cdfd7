// Seed corpora the targets write themselves, from the wire code's build
// functions, and the framing the inputs give datagrams and turns.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fuzzcam {

struct Seed {
  std::string name;
  std::string bytes;
};

// A datagram or turn as an input carries it: its length (2 bytes,
// little-endian; `flags` go into a datagram head's top bits), then its bytes.
inline std::string Framed(const std::string& bytes, unsigned flags = 0) {
  const unsigned head = static_cast<unsigned>(bytes.size()) | flags;
  return std::string{static_cast<char>(head & 0xFF), static_cast<char>(head >> 8)} + bytes;
}
inline std::string Framed(const std::vector<uint8_t>& bytes, unsigned flags = 0) {
  return Framed(std::string(bytes.begin(), bytes.end()), flags);
}

// For LLVMFuzzerInitialize: with OV_FUZZ_WRITE_SEEDS=<folder> the target
// writes its seeds there and ends.
inline void WriteSeedsIfAsked(const std::function<std::vector<Seed>()>& seeds) {
  const char* dir = std::getenv("OV_FUZZ_WRITE_SEEDS");
  if (dir == nullptr) return;
  for (const Seed& s : seeds()) std::ofstream(std::string(dir) + "/" + s.name, std::ios::binary) << s.bytes;
  std::exit(0);
}

}  // namespace fuzzcam
