// The tests' way into a GigE device's private state (the one friend the
// device grants): streams switched on without sockets, so a test feeds the
// stream callback itself, and the counters and limits it checks.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "device_gige.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  // The stream state set as if a start's check (or a stop) had ended.
  static void stream_state(DeviceGige& d, bool on) {
    std::lock_guard<std::mutex> g(d.state_mutex);
    d.cur_state = on ? DeviceGige::StreamState::streaming : DeviceGige::StreamState::stopped;
    d.state_now.store(d.cur_state);
    d.epoch_now.store(++d.cur_epoch);
  }
  // Opened and streaming, data already seen (or closed again).
  static void streaming(DeviceGige& d, bool on) {
    d.is_opened = on;
    stream_state(d, on);
  }
  // Opened and streaming the 2-D stream (synchronised frames: no waiting).
  static void streaming2D(DeviceGige& d, bool on) {
    d.is_opened = on;
    stream_state(d, on);
    d.enable_rgb = on;
    d.sync_frame = true;
  }
  // Opened and streaming the streams of `on` (bits: depth, amplitude, 2-D,
  // algorithm output) with synchronised frames, or closed with none.
  static void streams(DeviceGige& d, bool streaming, unsigned on) {
    d.is_opened = streaming;
    stream_state(d, streaming);
    d.enable_depth = on & 1;
    d.enable_amp = (on >> 1) & 1;
    d.enable_rgb = (on >> 2) & 1;
    d.enable_algor = (on >> 3) & 1;
    d.sync_frame = true;
  }
  static void enable(DeviceGige& d, bool depth, bool rgb, bool amp = false) {
    d.enable_depth = depth;
    d.enable_rgb = rgb;
    d.enable_amp = amp;
  }
  static std::atomic<uint32_t>& real(DeviceGige& d) { return d.gvsp_real_data_size_; }
  static std::atomic<int32_t>& errors(DeviceGige& d) { return d.sock_err_cnt; }
  static std::atomic<bool>& reconnecting(DeviceGige& d) { return d.is_reconnecting; }
  static bool& opened(DeviceGige& d) { return d.is_opened; }
  static uint32_t& stall_limit(DeviceGige& d) { return d.stall_error_limit; }
  static uint32_t& frame_waits(DeviceGige& d) { return d.start_frame_wait_count; }
  static void cache(DeviceGige& d, int32_t feature, uint32_t value) { d.param_cache[feature] = value; }
  // Installs the stream probe (null: none); `user` must outlive the device.
  static void probe(DeviceGige& d, DeviceGige::StreamProbe f, void* user) {
    d.stream_probe_user.store(user);
    d.stream_probe.store(f);
  }
  // Every camera state the transitions report is also handed to `tap`
  // first, in the same order (under the state lock).
  static void tap_reports(DeviceGige& d, std::function<void(int32_t)> tap) {
    std::lock_guard<std::mutex> g(d.state_mutex);
    auto sink = d.camera_state_sink;
    d.camera_state_sink = [sink, tap](int32_t state) {
      tap(state);
      if (sink) sink(state);
    };
  }
  // The lock a transition holds, and what it publishes for lock-free readers.
  static std::mutex& state_lock(DeviceGige& d) { return d.state_mutex; }
  static uint64_t epoch(DeviceGige& d) { return d.cur_epoch; }  // under state_lock
  static std::atomic<uint64_t>& published_epoch(DeviceGige& d) { return d.epoch_now; }
  // The lock a transition takes, after the change, to wake a pull waiting for depth.
  static std::mutex& depth_event_lock(DeviceGige& d) { return d.stream_events[IMG_DEPTH].mutex; }
};
}  // namespace ZTAPI
