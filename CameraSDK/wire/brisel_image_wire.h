// Brisel image data: the algorithm image that the device sends in UDP pieces
// (header 0xEB90, device port 21000 to host port 21000) with its
// reassembly, and the image-part replies of the command channel (image
// information record, intrinsics and extrinsics blocks, JPEG size word).
// Pure build and parse functions, no sockets; shared by the camera library,
// the fake device, the tests, the benchmarks and the fuzz target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ovwire {
namespace brisel {

constexpr uint16_t kAlgoPort = 21000;
// Bytes 0-3 of every piece: header 0xEB90, version 1.
constexpr uint32_t kAlgoMagic = 0x0001EB90u;
constexpr size_t kAlgoHeaderSize = 24;
constexpr size_t kAlgoPayloadMax = 1448;
constexpr size_t kAlgoDatagramMax = kAlgoHeaderSize + kAlgoPayloadMax;  // 1472
constexpr uint32_t kAlgoImageMax = 0x400000;

struct AlgoPiece {
  uint32_t total_size = 0;  // meaningful in piece 0 only
  uint16_t count = 0;
  uint16_t index = 0;
  const uint8_t* payload = nullptr;
  size_t payload_size = 0;  // datagram length - 24
};

enum class AlgoParse { Ok, Short, BadHeader };
AlgoParse parseAlgoPiece(const uint8_t* data, size_t length, AlgoPiece& out);

// One piece: header fields and up to kAlgoPayloadMax payload bytes.
std::vector<uint8_t> buildAlgoPiece(uint32_t total_size, uint16_t count, uint16_t index, const uint8_t* payload,
                                    size_t payload_size);
// The pieces of a whole image, in order (at least one, even when empty).
std::vector<std::vector<uint8_t>> buildAlgoPieces(const uint8_t* image, size_t size);

// Leaves the bytes of a new vector uninitialised: an image buffer is handed
// out only once every byte of it came from a piece.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using AlgoBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Reassembles one algorithm image from its pieces. A piece 0 starts a new
// image (a new buffer, so an image handed out earlier stays as it was);
// pieces that come before any piece 0 are ignored. Every piece carries
// exactly its share (1448 bytes, the last one the rest); the image is
// complete once every piece of it has arrived, in whatever order and
// however often.
class AlgoAssembler {
 public:
  enum class Result {
    Pending,     // taken, the image is not complete yet
    Complete,    // this piece completed the image
    Ignored,     // before any piece 0, or a repeat of a piece already taken
    Short,       // shorter than the header, or than its share of the image
    BadHeader,   // not 0xEB90 version 1
    Oversize,    // piece 0 announcing more than kAlgoImageMax bytes
    BadCount,    // no pieces, or a count that cannot carry the size
    OutOfRange,  // payload beyond the announced size, or index not below count
  };

  Result Feed(const uint8_t* data, size_t length);
  bool Started() const { return static_cast<bool>(buffer_); }
  bool IsComplete() const { return buffer_ && received_ == count_; }
  // The current image buffer (null before the first piece 0).
  std::shared_ptr<AlgoBytes> Buffer() const { return buffer_; }
  uint32_t Received() const { return received_; }
  uint16_t Count() const { return count_; }
  // Forgets the current image (its buffer stays with whoever holds it).
  void Reset();

 private:
  std::shared_ptr<AlgoBytes> buffer_;
  std::vector<uint8_t> have_;
  uint32_t received_ = 0;
  uint16_t count_ = 0;
};

const char* algoResultText(AlgoAssembler::Result r);

// Image-information record (48 bytes): seconds, nanoseconds, frame id.
constexpr size_t kImageInfoSize = 48;
struct ImageInfo {
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
  uint32_t frame_id = 0;
};
bool parseImageInfo(const uint8_t* data, size_t length, ImageInfo& out);
std::vector<uint8_t> buildImageInfo(const ImageInfo& info);

// Intrinsics (9) and extrinsics (12) travel as little-endian doubles.
constexpr size_t kIntrinsicsCount = 9;
constexpr size_t kExtrinsicsCount = 12;
// Converts `count` doubles to floats; false when fewer bytes are given.
bool parseDoubleBlock(const uint8_t* data, size_t length, size_t count, float* out);
std::vector<uint8_t> buildDoubleBlock(const double* values, size_t count);

// The 4-byte signed JPEG size the device answers to the 2-D image request.
int32_t parseJpegSize(const uint8_t* data);

}  // namespace brisel
}  // namespace ovwire
