// Frame assembly: the newest complete block of each enabled stream, matched
// by frame id, handed out once per stream.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "device_gige.h"
#include "pixel_unpack.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
using Clock = std::chrono::steady_clock;

// The mask drops bit 0x4000, so 0x4001 counts as an image just like 0x0001. A block without a
// width does not, and is handed out as plain bytes.
bool isImage(const Data& d) { return (d.payload_type & ~0x4000) == 1 && d.width != 0; }
// Bytes of a block: its own data length (a reused slot's buffer may be larger).
uint32_t blockBytes(const Data& d) { return std::min(d.data_len, d.capacity); }
}  // namespace

// A timeout of -1 asks for a wait derived from the frame rate: 30 fps gives 1000 / 29 + 50 = 84
// ms. Rates that truncate to 1 or less take 1000 ms, which also keeps the divisor f - 1 above
// zero.
int DeviceGige::frame_wait(int timeout, float fps) {
  if (timeout != -1) return timeout;
  int f = static_cast<int>(fps);
  return f > 1 ? 1000 / (f - 1) + 50 : 1000;
}

// Waits for a depth block that was not taken before and sets frame_id, which collect then looks
// for in the other streams. Returns false on a time-out or as soon as the epoch ends.
bool DeviceGige::wait_depth(TImgData* r, int wait_ms, int trigger_mode, uint32_t& frame_id, bool& frame_id_set,
                            uint64_t epoch) {
  StreamEvent& e = stream_events[IMG_DEPTH];
  auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    LOG_D << "wait depth";
    {
      // The counters keep a notification that came before this call from being lost: the wait is
      // skipped when notify_count is already ahead of seen_count. Several notifications count as
      // one. The event's mutex is released before the record's is taken, so the two are not held
      // together here.
      std::unique_lock<std::mutex> lk(e.mutex);
      if (e.notify_count == e.seen_count && epoch_live(epoch))
        e.cv.wait_until(lk, deadline, [&] { return e.notify_count != e.seen_count || !epoch_live(epoch); });
      e.seen_count = e.notify_count;
    }
    if (!epoch_live(epoch)) return false;
    // A notification can belong to a block an earlier call already took (the
    // block completed before its notification went out): then the wait goes
    // on for a newer one until the time-out.
    const bool time_left = std::chrono::system_clock::now() < deadline;
    std::lock_guard<std::mutex> g(r->mutex);
    if (r->avail_index == -1) {
      if (trigger_mode != 0) {
        // In trigger mode the time-out does not apply until a first block exists: the deadline
        // starts anew, and the loop goes on until a block comes or the epoch ends.
        deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(wait_ms);
        continue;
      }
      if (time_left) continue;
      LOG_W << id() << " time out. not available data index";
      return false;
    }
    Data& s = r->slots[r->avail_index];
    // Equal sensor times mean that this block has been taken already.
    if (s.sensor_time == r->last_sensor_time_stamp) {
      if (time_left) continue;
      LOG_I << "no availale depth, last_sensor_time_stamp: " << r->last_sensor_time_stamp;
      return false;
    }
    frame_id = s.frame_id;
    frame_id_set = true;
    LOG_I << "imgdata.avail_index:" << r->avail_index << " frameid:" << frame_id;
    // These fields change together under the mutex: frame is what the getters hand out,
    // is_new_data lets them do so once, and the sensor time keeps the next wait from taking the
    // same block.
    r->frame = s;
    r->last_index = r->avail_index;
    r->is_new_data = true;
    r->last_sensor_time_stamp = s.sensor_time;
    return true;
  }
}

// Polls one record for the block with the wanted frame_id. When no frame_id is set yet, it takes
// the newest block and sets the number for the streams after it. If no match comes in time,
// another block is used rather than none.
bool DeviceGige::collect(int type, TImgData* r, int timeout, uint32_t& frame_id, bool& frame_id_set,
                         uint64_t epoch) {
  int w = 50;
  // With synchronised frames the wait follows frame_wait up to 100 ms: at 30 fps it is 84 ms, at
  // 15 fps 121 ms cut to 100. Otherwise it stays at 50 ms.
  if (sync_frame) w = std::min(DeviceGige::frame_wait(timeout, r->fps), 100);
  LOG_I << id() << " data_type:" << type << " frameid:" << frame_id << " wait_time_out:" << w;
  auto start = Clock::now();
  while (epoch_live(epoch)) {
    // The pause comes before the lock is taken, so the record's mutex is free between two looks
    // and another thread can store a block.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> g(r->mutex);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    int take = -1;
    // A slot being filled (or left unfinished) holds a partial block.
    auto complete = [&](int i) { return r->slots[i].complete; };
    // A block is new when its sensor time differs from that of the last one taken; a last time of
    // 0 means that none has been taken yet.
    bool usable = r->avail_index != -1 &&
                  (r->last_sensor_time_stamp == 0 || r->slots[r->avail_index].sensor_time != r->last_sensor_time_stamp);
    if (usable) {
      if (!frame_id_set) {
        take = r->avail_index;
        frame_id = r->slots[take].frame_id;
        frame_id_set = true;
      } else if (r->slots[r->avail_index].frame_id == frame_id) {
        take = r->avail_index;
      } else {
        for (int i = 0; i < 3 && take < 0; ++i) {
          if (r->slots[i].buffer && r->slots[i].frame_id == frame_id && complete(i)) {
            LOG_I << id() << " found matched frame_id in recv buff, frameid:" << frame_id;
            take = i;
          }
        }
        // One millisecond before the wait runs out the match is given up, and the complete slot
        // with the highest frame_id is used: with 41 wanted and 39, 40 and 42 present, that is 42.
        // If no slot is complete, avail_index serves.
        if (take < 0 && elapsed >= w - 1) {
          int best = -1;
          for (int i = 0; i < 3; ++i)
            if (r->slots[i].buffer && complete(i) && (best < 0 || r->slots[i].frame_id > r->slots[best].frame_id))
              best = i;
          if (best < 0) best = r->avail_index;
          LOG_W << id() << " found no matched frame_id:" << frame_id << " use:" << r->slots[best].frame_id
                << " data_type:" << type;
          take = best;
        }
      }
    } else if (elapsed >= w) {
      // Reached only while there is no new block. With a new one present, the branch above ends
      // the loop by taking a slot.
      return false;
    }
    if (take < 0) continue;
    LOG_D << id() << " end avail_index:" << r->avail_index << " last_index:" << r->last_index;
    r->frame = r->slots[take];
    r->is_new_data = true;
    r->last_sensor_time_stamp = r->slots[take].sensor_time;
    r->last_index = take;
    return true;
  }
  return false;
}

// Gathers one set of blocks: depth first, then amp, rgb and algorithm data matched to its
// frame_id, then raw and dToF. They stay in their records, marked by is_new_data, until a getter
// takes them. An epoch of 0 stands for the current one; if that is 0 too, the call is refused.
OV_STATE DeviceGige::get_one_frame(int timeout, uint64_t epoch) {
  static thread_local int none_log = 0, all_log = 0;
  if (epoch == 0) epoch = streaming_epoch();
  // A stop, a reconnection or a close ends the epoch and every wait below.
  if (!is_opened || epoch == 0 || !epoch_live(epoch)) return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  LOG_I << id() << " is_enable_sync_frame " << (sync_frame ? 1 : 0);
  if (!enable_depth && !enable_amp && !enable_rgb) {
    // Algorithm data counts as a stream in this check only while cached value 1065 is not 1. With
    // nothing enabled the call returns at once instead of running into a time-out.
    bool algor = enable_algor && cached(1065, 0) != 1;
    if (!algor && !enable_raw && !enable_dtof) {
      LOG_W << id() << " not recv stream data, please enable any stream";
      return OV_E_NOT_RECEIVE_STREAM;
    }
  }
  const int trigger_mode = static_cast<int>(cached(1069, 0));
  auto until = Clock::now() + std::chrono::milliseconds(500);
  // An enabled stream may have no record yet. The loop below gives depth, amp and rgb up to 500 ms
  // to get one; after that the call goes on with the records that exist.
  auto ready = [&] {
    return (!enable_depth || record(IMG_DEPTH)) && (!enable_amp || record(IMG_AMP)) && (!enable_rgb || record(IMG_RGB));
  };
  while (!ready() && Clock::now() < until && epoch_live(epoch))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!epoch_live(epoch)) return OV_E_FUNCTION_CALL_LOGIC_ERROR;

  // A block an earlier pull took with its frame and did not hand out (a
  // 3-D pull leaves the 2-D block) is that frame's: never this one's.
  for (int type : {IMG_DEPTH, IMG_AMP, IMG_RGB, IMG_ALGOR}) {
    TImgData* r = record(type);
    if (!r) continue;
    std::lock_guard<std::mutex> g(r->mutex);
    r->is_new_data = false;
  }
  // Passed by reference through the waits below: the first stream that yields a block sets the
  // number, and the later ones look for it. If depth yields nothing and frames are not
  // synchronised, the next stream sets it.
  uint32_t frame_id = 0;
  bool frame_id_set = false;
  bool got[16] = {};
  TImgData* depth = record(IMG_DEPTH);
  if (depth && enable_depth) {
    int w = DeviceGige::frame_wait(timeout, depth->fps);
    LOG_I << id() << " data_type:" << 1 << " frameid:" << frame_id << " wait_time_out:" << w;
    // A timeout of 0 skips the depth wait. With synchronised frames, missing depth ends the call
    // on the next line, before the other streams are polled.
    if (w >= 1) got[IMG_DEPTH] = wait_depth(depth, w, trigger_mode, frame_id, frame_id_set, epoch);
    if (!got[IMG_DEPTH] && sync_frame) return OV_E_TIME_OUT;
  }
  const std::pair<int, bool> others[] = {{IMG_AMP, enable_amp}, {IMG_RGB, enable_rgb}, {IMG_ALGOR, enable_algor}};
  for (const auto& o : others) {
    TImgData* r = record(o.first);
    if (r && o.second) got[o.first] = collect(o.first, r, timeout, frame_id, frame_id_set, epoch);
  }
  // Raw and dToF images are not awaited and decide nothing; the newest
  // complete one, when there is a new one, goes with the frame so that the
  // image pipeline can hand it out.
  const std::pair<int, bool> side[] = {{IMG_RAW, enable_raw}, {IMG_DTOF, enable_dtof}};
  for (const auto& o : side) {
    TImgData* r = record(o.first);
    if (!r || !o.second) continue;
    std::lock_guard<std::mutex> g(r->mutex);
    // New means the same as in collect, but this is a single look without a match on frame_id, so
    // the image may carry a different number from the rest of the set.
    const int i = r->avail_index;
    if (i < 0 || !r->slots[i].buffer) continue;
    if (r->last_sensor_time_stamp != 0 && r->slots[i].sensor_time == r->last_sensor_time_stamp) continue;
    r->frame = r->slots[i];
    r->is_new_data = true;
    r->last_sensor_time_stamp = r->slots[i].sensor_time;
    r->last_index = i;
  }
  LOG_D << "deal_data done";
  bool any_record = false;
  for (const auto& r : img_ptr) any_record = any_record || r.load(std::memory_order_acquire) != nullptr;
  if (!any_record) {
    if (timeout == -1) {
      OV_REPEAT_FAIL(none_log, id() << " not recv stream data, please retry it later");
    } else {
      OV_REPEAT_OK(none_log, id() << " not recv stream data, please retry it later");
    }
    return OV_E_TIME_OUT;
  }
  // Under the record's lock: a reconnecting start waits for a frame on the
  // same records from another thread.
  bool interference = false;
  if (depth) {
    std::lock_guard<std::mutex> g(depth->mutex);
    interference = depth->frame.multi_machine != 0;
  }
  // Raw and dToF have no entry here: a call that gathered just those returns OV_E_TIME_OUT, with
  // their blocks marked as new all the same.
  const bool any = got[IMG_DEPTH] || got[IMG_AMP] || got[IMG_RGB] || got[IMG_ALGOR];
  if (!any) {
    // Nothing collected: logged while streaming (not in trigger mode with synchronised frames).
    if (epoch_live(epoch)) {
      if (!(sync_frame && trigger_mode != 0)) OV_REPEAT_FAIL(all_log, "all stream failed");
    } else {
      OV_REPEAT_OK(all_log, "all stream failed");
    }
    return OV_E_TIME_OUT;
  }
  // Without synchronised frames one stream is enough for success. A stream that gave nothing shows
  // in its record, where is_new_data is still false.
  if (!sync_frame) {
    OV_REPEAT_OK(all_log, "all stream failed");
    return interference ? OV_E_FRAME_MULTI_MACHINE : OV_SUCCESS;
  }
  OV_REPEAT_OK(all_log, "all stream failed");
  bool complete;
  if (enable_depth || enable_amp || enable_rgb)
    complete = (!enable_depth || got[IMG_DEPTH]) && (!enable_amp || got[IMG_AMP]) && (!enable_rgb || got[IMG_RGB]);
  else
    complete = got[IMG_ALGOR];
  // Code 28 is returned when something was collected but an enabled depth, amp or rgb stream is
  // missing. Algorithm data decides completeness only when those three are off.
  if (!complete) return static_cast<OV_STATE>(28);
  return interference ? static_cast<OV_STATE>(29) : OV_SUCCESS;
}

// Under the record's mutex: a stopping stream clears the record meanwhile.
bool DeviceGige::get_data_ex(TImgData& r, Data& out) {
  bool fresh;
  {
    std::lock_guard<std::mutex> g(r.mutex);
    fresh = r.is_new_data && r.frame.buffer;
    if (fresh) {
      // The copy is made and the mark cleared under one lock, so two callers of this method cannot
      // both receive the same block.
      out = r.frame;
      r.is_new_data = false;
    }
  }
  if (fresh) {
    if (!isImage(out)) {
      // A block that is no image goes out as a single row: 5000 bytes of JPEG give width 5000 and
      // height 1. get_rgb_data checks for that height.
      out.width = blockBytes(out);
      out.height = 1;
    }
    return true;
  }
  LOG_I << "is_new_data: " << fresh;
  return false;
}

bool DeviceGige::get_img_data_ex(int type, Data& out) {
  static thread_local int save_log[8] = {};
  static const char* names[8] = {"",
                                 " start success, but depth stream not correct",
                                 " start success, but amp stream not correct",
                                 " start success, but raw stream not correct",
                                 " start success, but rgb stream not correct",
                                 " start success, but algorithm data not correct",
                                 "",
                                 " start success, but dtof stream not correct"};
  // Type 6 and values outside 1 to 7 fall to slot 0, for which no record is looked up, so they
  // fail below. This also keeps the index within the two arrays of eight.
  int slot = (type >= 1 && type <= 7 && type != 6) ? type : 0;
  if (slot == 0) LOG_D << id() << "imgtype= " << type;
  TImgData* r = slot ? record(type) : nullptr;
  if (!r) {
    OV_REPEAT_FAIL(save_log[slot], id() << names[slot ? slot : 1]);
    return false;
  }
  OV_REPEAT_OK(save_log[slot], id() << names[slot]);
  if (!get_data_ex(*r, out)) {
    LOG_I << "get_img_data_ex failed. imgtype: " << type;
    return false;
  }
  return true;
}

// Hands out the block that get_one_frame placed in the record, once. The pointer leads into the
// buffer held by r->frame, not to a copy, so it is good only while something still holds that
// buffer. On failure data is null and the other outputs are unchanged.
bool DeviceGige::get_img_data(uint8_t*& data, int& width, int& height, int type, uint32_t& pixel_format,
                              uint16_t& payload_type) {
  static thread_local int open_log = 0, start_log = 0, rec_log[6] = {};
  static const char* names[6] = {"", "depth_", "amp_", "raw_", "rgb_", "algordata_"};
  data = nullptr;
  if (!is_opened) {
    OV_REPEAT_FAIL(open_log, id() << " device not open");
    return false;
  }
  OV_REPEAT_OK(open_log, id() << " device not open");
  if (!streaming()) {
    OV_REPEAT_FAIL(start_log, id() << " device not start");
    return false;
  }
  OV_REPEAT_OK(start_log, id() << " device not start");
  // This check has to come before rec_log and names are indexed, as both end at 5. Type 7 is
  // accepted by get_img_data_ex but not here.
  if (type < 1 || type > 5) return false;
  TImgData* r = record(type);
  if (!r) {
    OV_REPEAT_FAIL(rec_log[type], id() << " start success, but " << (type == 1 ? "depth" : names[type])
                                       << " stream has not recv complete, " << names[type] << " is null");
    return false;
  }
  OV_REPEAT_OK(rec_log[type], id() << " stream has not recv complete");
  if (!r->is_new_data || !r->frame.buffer) return false;
  const Data& f = r->frame;
  width = static_cast<int>(isImage(f) ? f.width : blockBytes(f));
  height = static_cast<int>(isImage(f) ? f.height : 1);
  pixel_format = f.pixel_format;
  payload_type = f.payload_type;
  data = f.buffer.get();
  r->is_new_data = false;
  return true;
}

// Takes the newest colour block, checks its size and, for compressed data, its JPEG end marker,
// and copies it into rgb_data. The caller gets a pointer to that member, so the next successful
// call overwrites the picture.
bool DeviceGige::get_rgb_data(H264Data*& out, bool /*decoded*/) {
  static thread_local int size_log = 0, zero_log = 0, eof_log = 0;
  uint32_t enc = info_value(&DeviceInfo::rgb_encode_type);
  if (enc == 1 || enc == 2 || enc == 3) {
    std::lock_guard<std::mutex> g(rgb_list_mutex);
    return false;  // no decoder fills the decoded-frame list
  }
  TImgData* r = record(IMG_RGB);
  if (!r) return false;
  Data d;
  // This clears the block's new mark, so a block refused by the checks below is not offered a
  // second time. The checks work on the local d and need no lock.
  if (!get_data_ex(*r, d)) return false;
  {
    std::lock_guard<std::mutex> g(rgb_data_mutex);
    rgb_data.sensor_time = d.sensor_time;
    rgb_data.recv_time = d.recv_time;
    rgb_data.pixel_format = d.pixel_format;
    rgb_data.frame_id = d.frame_id;
    rgb_data.width = d.width;
    rgb_data.height = d.height;
    rgb_data.payload_type = d.payload_type;
  }
  uint64_t p = uint64_t(cached(1041, 0)) * cached(1042, 0);
  // When either cached factor is 0, 2073600 pixels are assumed, which allows 6220800 bytes at
  // three a pixel and 8294400 at four.
  if (p == 0) p = 2073600;
  const uint32_t bytes = blockBytes(d);
  const bool compressed = (d.payload_type & ~0x4000) != 1;
  if (!compressed) {
    // Up to three bytes a pixel (RGB8) of the configured size, four for
    // four-channel colour (RGBa8).
    int channels = 3, value_bytes = 1;
    ovwire::pixel::TwoD(d.pixel_format, channels, value_bytes);
    const uint64_t most = (channels == 4 ? 4 : 3) * p;
    if (d.width == 0 || d.height == 0 || bytes > most) {
      OV_REPEAT_FAIL(size_log, id() << " recv abnormal rgb size:" << bytes << " max_rgb_size:" << most);
      return false;
    }
  } else {
    if (d.data_len == 0) {
      OV_REPEAT_FAIL(zero_log, id() << " recv abnormal jpeg rgb, rgb_data.data_len is 0");
      return false;
    }
    OV_REPEAT_OK(zero_log, id() << " recv abnormal jpeg rgb, rgb_data.data_len is 0");
    const uint8_t* b = d.buffer.get();
    const uint64_t len = bytes;
    // The marker FF D9 is looked for backwards from the last two bytes, so other bytes may follow
    // it. With gvsp_real_data_size_ at 1400 the search starts up to 1420 bytes further back. The
    // condition back + 2 <= len keeps i from wrapping below zero in a short block.
    uint64_t reach = uint64_t(gvsp_real_data_size_) + 20;
    bool found = false;
    for (uint64_t back = 0; back + 2 <= len && back <= reach && !found; ++back) {
      uint64_t i = len - 2 - back;
      found = b[i] == 0xFF && b[i + 1] == 0xD9;
    }
    if (!found) {
      OV_REPEAT_FAIL(eof_log, id() << "  recv abnormal jpeg rgb, not found jpeg eof 0xFFD9,  rgbsize:" << bytes);
      return false;
    }
    OV_REPEAT_OK(eof_log, id() << "  recv abnormal jpeg rgb, not found jpeg eof 0xFFD9");
    // For compressed data get_data_ex has set the width to the byte count and the height to 1, so
    // the width here is a size and not that of the picture.
    if (d.width == 0 || d.height != 1 || bytes > 3 * p) {
      OV_REPEAT_FAIL(size_log, id() << " recv abnormal rgb size:" << bytes << " max_rgb_size:" << 3 * p);
      return false;
    }
  }
  OV_REPEAT_OK(size_log, id() << " recv abnormal rgb size");
  std::lock_guard<std::mutex> g(rgb_data_mutex);
  // The buffer grows for a larger frame and is not shrunk for a smaller one, so data_len, not the
  // size of the vector, tells how many bytes belong to the current frame.
  if (rgb_data.capacity < bytes) {
    rgb_data.data.resize(bytes);
    LOG_D << "new memory " << bytes;
    rgb_data.capacity = bytes;
  }
  const uint32_t n = bytes;
  rgb_data.data_len = n;
  if (n) std::memcpy(rgb_data.data.data(), d.buffer.get(), n);
  LOG_D << "memcpy " << n;
  out = &rgb_data;
  return true;
}

}  // namespace ZTAPI
