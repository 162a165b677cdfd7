// Frames handed to applications. A frame owns its images, points and side
// data; a pool of a few frames hands them out by reference count. Reception,
// partition and processing write only into a frame taken from the pool, which
// nothing else holds; once published, a frame is never written again until
// the last holder (the interface's current frame, a running callback) lets it
// go. When every frame of the pool is held, no frame is taken: the caller
// drops what it received instead of memory growing.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "OvCameraTypes.h"

namespace ZTAPI {

// Bytes of one image with its geometry.
class FrameImage {
 public:
  // Sized for width x height x channels values of T (contents undefined);
  // the allocation is kept when it is large enough.
  template <typename T>
  T* shape(int width, int height, int channels = 1) {
    width_ = width > 0 ? width : 0;
    height_ = height > 0 ? height : 0;
    channels_ = channels > 0 ? channels : 1;
    bytes_.resize(size_t(width_) * size_t(height_) * size_t(channels_) * sizeof(T));
    return data<T>();
  }
  // Holds the `n` bytes of `src`, followed by `fill` up to `at_least` bytes.
  void assign(const void* src, size_t n, int width, int height, int channels, size_t at_least = 0,
              uint8_t fill = 0);
  template <typename T>
  T* data() {
    return bytes_.empty() ? nullptr : reinterpret_cast<T*>(bytes_.data());
  }
  template <typename T>
  const T* data() const {
    return bytes_.empty() ? nullptr : reinterpret_cast<const T*>(bytes_.data());
  }
  // Values of T it holds.
  template <typename T>
  size_t count() const {
    return bytes_.size() / sizeof(T);
  }
  size_t bytes() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool contains(const void* p) const {
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return !bytes_.empty() && b >= bytes_.data() && b < bytes_.data() + bytes_.size();
  }
  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  // Geometry dropped; the allocation stays for the next frame.
  void clear() {
    bytes_.clear();
    width_ = height_ = 0;
    channels_ = 1;
  }

 private:
  std::vector<uint8_t> bytes_;
  int width_ = 0, height_ = 0, channels_ = 1;
};

// A block of the device handed out as it is (raw, dToF): a share of its
// bytes keeps them valid as long as the frame.
struct HeldBlock {
  std::shared_ptr<const void> owner;
  uint8_t* data = nullptr;
  int width = 0, height = 0;
};

struct Frame {
  // Images as received, and copies of the processing library's results.
  FrameImage depth, amp, rgb, jpeg, raw, algo_image;
  FrameImage depth_done, amp_done, rgb_done;
  // The images handed out (into the buffers above), null when absent.
  const void* depth_out = nullptr;
  const void* amp_out = nullptr;
  const void* rgb_out = nullptr;
  // Frame record and ids as delivered.
  FrameInfo info{};
  FrameIdRecord id{};
  // Algorithm output: 0x8003/0x8004 payload, avoidance record, custom block
  // (i32 length, then the block).
  std::vector<uint8_t> algor;
  std::shared_ptr<OvAvoidanceOutputN> avoidance;
  std::vector<uint8_t> custom;
  // The raw and dToF blocks that came with the frame, if any.
  HeldBlock raw_block, dtof_block;
  // Per-pixel rays of the depth image the points are made with.
  std::shared_ptr<const std::vector<float>> rays;
  uint64_t sequence = 0;  // order of publication
  bool placed = false;    // processing decided what the frame hands out
  bool depth_to_library = false;  // its depth was the processing library's source

  // Made on the first request, then kept for the frame's life; `derived`
  // serialises the making (a callback and another thread may ask at once).
  std::mutex derived;
  bool points_made = false, points_ok = false;
  FrameImage points;  // 3 floats per pixel
  bool xyzirt_made = false, xyzirt_ok = false;
  std::vector<OvPointXYZIRT> xyzirt_points;
  OvXYZIRTData xyzirt{};
  // Records a callback asked for by pointer feature, copied once.
  std::unordered_map<int, std::vector<uint8_t>> records;

  // Ready for the next frame: side data dropped, allocations kept.
  void reset();
};

using FrameRef = std::shared_ptr<Frame>;

// Frames of one camera's pool: callbacks may hold a few while the next
// frames are received.
constexpr size_t kCameraFrames = 4;
// Why a frame was dropped when every frame of a camera's pool is held.
const std::string& PoolFullText();

// Frames of one camera. The last share of a frame puts it back; frames
// outlive the pool when a holder keeps them longer.
class FramePool {
 public:
  explicit FramePool(size_t capacity);
  // A frame nothing holds, reset; null when all `capacity` are held (the
  // refusal is counted).
  FrameRef acquire();
  size_t capacity() const { return capacity_; }
  // Frames refused because all were held.
  uint64_t refused() const { return refused_.load(); }

 private:
  struct Shelf {
    std::mutex m;
    std::vector<std::unique_ptr<Frame>> free;
  };
  const size_t capacity_;
  std::shared_ptr<Shelf> shelf_;
  std::atomic<size_t> made_{0};
  std::atomic<uint64_t> refused_{0};
};

// The frame a frame callback running on the calling thread was handed by
// `owner` (null outside such a callback); CallbackFrame marks it.
Frame* FrameOfCallback(const void* owner);
class CallbackFrame {
 public:
  CallbackFrame(const void* owner, Frame* frame);
  ~CallbackFrame();
  CallbackFrame(const CallbackFrame&) = delete;
  CallbackFrame& operator=(const CallbackFrame&) = delete;

 private:
  const void* prev_owner_;
  Frame* prev_frame_;
};

}  // namespace ZTAPI
