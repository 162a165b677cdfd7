/*
 * Recycles a bounded set of camera frames: acquire takes one off the shelf, or makes one while
 * fewer than the capacity exist, and wraps it in a shared pointer whose deleter shelves it again.
 * A per-thread pair of owner and frame, set and restored by CallbackFrame, lets code inside a
 * callback find its frame.
 */
#include "frame_pool.h"

#include <algorithm>
#include <cstring>

namespace ZTAPI {

void FrameImage::assign(const void* src, size_t n, int width, int height, int channels, size_t at_least,
                        uint8_t fill) {
  width_ = width, height_ = height, channels_ = channels;
  // With n = 5 and at_least = 8, five bytes are copied and three set to fill; with n the larger,
  // nothing is filled.
  bytes_.resize(std::max(n, at_least));
  if (n) std::memcpy(bytes_.data(), src, n);
  std::fill(bytes_.begin() + n, bytes_.end(), fill);
}

void Frame::reset() {
  for (FrameImage* i : {&depth, &amp, &rgb, &jpeg, &raw, &algo_image, &depth_done, &amp_done, &rgb_done, &points})
    i->clear();
  depth_out = amp_out = rgb_out = nullptr;
  info = FrameInfo{};
  id = FrameIdRecord{};
  algor.clear();
  avoidance.reset();
  custom.clear();
  rays.reset();
  sequence = 0;
  placed = false;
  depth_to_library = false;
  points_made = points_ok = false;
  xyzirt_made = xyzirt_ok = false;
  xyzirt = OvXYZIRTData{};
  raw_block = HeldBlock{};
  dtof_block = HeldBlock{};
  records.clear();
}

const std::string& PoolFullText() {
  static const std::string text =
      "every frame of the pool (" + std::to_string(kCameraFrames) +
      ") is held, by the current frame and running callbacks: frame dropped";
  return text;
}

FramePool::FramePool(size_t capacity) : capacity_(capacity), shelf_(std::make_shared<Shelf>()) {}

FrameRef FramePool::acquire() {
  std::unique_ptr<Frame> frame;
  {
    std::lock_guard<std::mutex> g(shelf_->m);
    if (!shelf_->free.empty()) {
      frame = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    } else if (made_.load() < capacity_) {
      ++made_;
      frame.reset(new Frame());
    } else {
      ++refused_;
      return nullptr;
    }
  }
  frame->reset();
  // The deleter keeps its own share of the shelf, so a frame released after the pool is gone still
  // has a lock and a list to return to.
  std::shared_ptr<Shelf> shelf = shelf_;
  return FrameRef(frame.release(), [shelf](Frame* f) {
    std::lock_guard<std::mutex> g(shelf->m);
    shelf->free.emplace_back(f);
  });
}

namespace {
thread_local const void* t_owner = nullptr;
thread_local Frame* t_frame = nullptr;
}  // namespace

Frame* FrameOfCallback(const void* owner) { return owner && owner == t_owner ? t_frame : nullptr; }

// Saving the previous pair lets callbacks nest on one thread, provided markers end in reverse
// order of creation.
CallbackFrame::CallbackFrame(const void* owner, Frame* frame) : prev_owner_(t_owner), prev_frame_(t_frame) {
  t_owner = owner;
  t_frame = frame;
}

CallbackFrame::~CallbackFrame() {
  t_owner = prev_owner_;
  t_frame = prev_frame_;
}

}  // namespace ZTAPI
