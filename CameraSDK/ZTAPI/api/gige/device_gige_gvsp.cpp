// GVSP reception: leaders start a block in one of three rotating slots of a
// stream's frame record, payload packets fill it, the trailer publishes it.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "device_gige.h"
#include "gvsp_wire.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
using namespace ovwire::gvsp;

// Per receive thread: the block being filled and the frame-rate windows.
struct RecvState {
  uint64_t last_packet_id = 0xFFFFFFFF;
  uint64_t block_id = 0xFFFFFFFF;
  uint16_t payload_type = 1;
  TImgData* imgdata = nullptr;
  int img_type = 0;
  uint32_t pixel_format = 0;
  uint64_t sensor_time = 0;
  uint32_t frameid = 0;
  uint32_t multi_machine = 0;
  uint64_t error_code = 0;
  int64_t window_start[6] = {0, 0, 0, 0, 0, 0};
  int window_count[6] = {0, 0, 0, 0, 0, 0};
  // Repeated-failure counters of the log sites (one thread-local access per datagram).
  int len_log = 0, enc_log = 0, end_log = 0, silent_log = 0;
};
thread_local RecvState t_state;

// Interference reporting is process-wide.
std::mutex g_mci_mutex;
bool g_last_state = false;
int32_t g_no_mci_count = 0;
int32_t g_time_lasts = 0;

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
uint64_t wallUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void interferenceMonitor(uint32_t multi_machine) {
  std::lock_guard<std::mutex> g(g_mci_mutex);
  if (multi_machine != 0) {
    if (!g_last_state) LOG_W << " detect multi machine interference, data maybe not correct";
    g_last_state = true;
    g_no_mci_count = 0;
    ++g_time_lasts;
    return;
  }
  if (g_no_mci_count <= 3) {
    ++g_no_mci_count;
    return;
  }
  g_no_mci_count = 0;
  if (g_last_state) {
    LOG_W << " multi machine interference end, happen " << g_time_lasts << " times";
    g_last_state = false;
  }
}
}  // namespace

void DeviceGige::notify_stream_event(int image_type) {
  StreamEvent* e = get_stream_event(image_type);
  if (!e) return;
  {
    std::lock_guard<std::mutex> g(e->mutex);
    ++e->notify_count;
  }
  e->cv.notify_one();
}

StreamEvent* DeviceGige::get_stream_event(int image_type) {
  if (image_type < 0 || image_type > 15) return nullptr;
  return &stream_events[image_type];
}

void DeviceGige::set_imgdata_buf(std::unique_ptr<TImgData>& holder, uint32_t height, uint32_t width, uint64_t size,
                                 uint64_t block_id, uint16_t payload_type, uint32_t pixel_format, int32_t packet_size,
                                 size_t header_length) {
  TImgData* rp;
  {
    std::lock_guard<std::mutex> g(records_mutex);
    if (!holder) {
      holder.reset(new TImgData());
      img_ptr[&holder - img_data].store(holder.get(), std::memory_order_release);
    }
    rp = holder.get();
  }
  TImgData& r = *rp;
  std::lock_guard<std::mutex> g(r.mutex);
  r.write_index = (r.write_index + 1) % 3;
  // The newest complete block is about to be overwritten: it is no longer available.
  if (r.avail_index == r.write_index) r.avail_index = -1;
  Data& s = r.slots[r.write_index];
  s.pixel_format = pixel_format;
  s.block_id = block_id;
  s.payload_type = payload_type;
  s.height = height;
  s.width = width;
  s.data_len = 0;
  uint64_t needed = blockBytes(pixel_format, width, height, size);
  // A buffer still held by a consumer keeps its image: the slot takes a new one.
  bool shared = s.buffer && s.buffer.use_count() > 1;
  if (s.capacity < needed || shared) {
    uint64_t cap = payload_type == 7 ? needed * 2 : needed;
    s.buffer.reset(new uint8_t[cap > 0 ? cap : 1]);
    s.capacity = static_cast<uint32_t>(cap);
    LOG_D << "new memory " << s.capacity;
  }
  uint64_t per_packet = packet_size > static_cast<int32_t>(header_length) ? packet_size - header_length : 0;
  uint64_t count = expectedPackets(needed, per_packet);
  if (count < 2) count = 2;
  s.packets.assign(count, 0);
  s.packets[0] = 1;
}

int DeviceGige::HandleTolerantPacketLoss(Data& d, int image_type, int32_t bytes_per_packet, int32_t tolerated) {
  static thread_local int save_log = 0;
  if (std::find(d.packets.begin(), d.packets.end(), 0) == d.packets.end()) {
    OV_REPEAT_OK(save_log, "fill lost package " << 0);
    return 0;
  }
  std::vector<uint64_t> lost;
  for (size_t k = 0; k < d.packets.size(); ++k)
    if (d.packets[k] == 0) lost.push_back(k);
  OV_REPEAT_FAIL_LVL(save_log, LOG_WARN, "fill lost package " << lost.size());
  if ((image_type != IMG_DEPTH && image_type != IMG_AMP) || lost.size() > static_cast<uint64_t>(tolerated) ||
      bytes_per_packet <= 0)
    return -1;
  const uint64_t cap = d.capacity, bytes = static_cast<uint64_t>(bytes_per_packet);
  for (uint64_t k : lost) {
    if (k == 0) continue;
    uint64_t off = (k - 1) * bytes;
    if (off <= cap && bytes <= cap && off <= cap - bytes) {
      std::memset(d.buffer.get() + off, 0, bytes);
      d.data_len = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(d.data_len) + bytes, cap));
    }
  }
  return 0;
}

bool DeviceGige::deal_gvsp_data(const char* /*from*/, const unsigned char* data, int& length, SocketUdp* /*socket*/,
                                void* /*context*/) {
  RecvState& st = t_state;
  if (data == nullptr || length <= 0) {
    // Silent-stream watch: a stream that stays empty while running is reported.
    int32_t n = ++sock_err_cnt;
    if (static_cast<uint32_t>(n) <= 3 * stall_error_limit || !stream_data_seen) return true;
    uint32_t trigger_mode = cached(1069, 0);
    if (is_streaming && (enable_depth || enable_amp || enable_rgb || enable_raw || enable_algor || enable_dtof)) {
      if (trigger_mode == 0) {
        OV_REPEAT_FAIL_LVL(st.silent_log, LOG_WARN,
                           "data empty... maybe all stream disenabled or need reconnect, socket error count:" << n);
      } else {
        OV_REPEAT_OK(st.silent_log,
                     "data empty... maybe all stream disenabled or need reconnect, socket error count:" << n);
      }
    }
    sock_err_cnt = 0;
    if (trigger_mode == 0) OV_LOG_RAW(LOG_INFO) << "deal_gvsp_data trigger heart beat check";
    return true;
  }
  int &len_log = st.len_log, &enc_log = st.enc_log, &end_log = st.end_log;
  if (sock_err_cnt.load(std::memory_order_relaxed) != 0) sock_err_cnt = 0;
  const uint32_t real = gvsp_real_data_size_;
  if (length < 8 || static_cast<uint32_t>(length) > real) {
    OV_REPEAT_FAIL(len_log, " pdata len error, len:" << length);
    return false;
  }
  OV_REPEAT_OK(len_log, " pdata len error, len:" << length);
  const size_t n = static_cast<size_t>(length);
  Header h;
  if (!parseHeader(data, n, h)) return false;
  const size_t hl = h.length();
  if (h.status == kStatusResent) {
    LOG_I << id() << " recv resend packet, block_id:" << h.block_id << " cur_packet_id:" << h.packet_id;
    LOG_E << id() << " recv resend packet, but need_resend_imgdata is nullptr";
    return false;
  }
  const uint8_t* p = data + hl;
  const size_t pn = n - hl;
  if (h.format == LEADER) {
    Leader l;
    // A leader too short for its layout carries no usable block.
    if (!parseLeader(p, pn, l)) {
      st.imgdata = nullptr;
      return false;
    }
    st.last_packet_id = h.packet_id;
    st.block_id = h.block_id;
    st.payload_type = l.payload_type;
    auto start = [&](int type, uint32_t height, uint32_t width, uint64_t size, uint32_t pixel_format) {
      uint64_t needed = blockBytes(pixel_format, width, height, size);
      if (needed > kMaxBlockBytes) {
        LOG_W << id() << " block too large, refused, bytes:" << needed;
        st.imgdata = nullptr;
        return;
      }
      std::unique_ptr<TImgData>& hold = holder(type);
      set_imgdata_buf(hold, height, width, size, h.block_id, l.payload_type, pixel_format, static_cast<int32_t>(real),
                      hl);
      st.imgdata = hold.get();
      st.img_type = type;
    };
    switch (layoutOf(l.payload_type)) {
      case LeaderLayout::Jpeg:
        if (device_info.rgb_encode_type != 4) {
          OV_REPEAT_FAIL(enc_log, " payload_type not match rgb_enc_type");
          st.imgdata = nullptr;
          return false;
        }
        OV_REPEAT_OK(enc_log, " payload_type not match rgb_enc_type");
        st.sensor_time = l.timeUs();
        st.frameid = l.frame_id;
        start(IMG_RGB, 0, 0, l.data_size, 0);
        break;
      case LeaderLayout::Stream: start(IMG_RGB, static_cast<uint32_t>(l.data_size), 1, l.data_size, 0); break;
      case LeaderLayout::Algorithm:
        st.sensor_time = l.timeUs();
        start(IMG_ALGOR, static_cast<uint32_t>(l.data_size), 1, l.data_size, 0);
        break;
      case LeaderLayout::Image: {
        st.sensor_time = l.timeUs();
        st.img_type = l.image_type;
        st.pixel_format = l.pixel_format;
        st.frameid = l.frame_id;
        const uint64_t w = l.width, hgt = l.height;
        switch (l.image_type) {
          case IMG_DEPTH:
          case IMG_AMP:
          case IMG_RAW:
          case IMG_RGB:
          case IMG_DTOF: start(l.image_type, l.height, l.width, w * hgt * 2, l.pixel_format); break;
          case IMG_RGB420: {
            uint32_t h15 = static_cast<uint32_t>(hgt * 3 / 2);
            start(IMG_RGB420, h15, l.width, w * h15, l.pixel_format);
            break;
          }
          default: st.imgdata = nullptr; return false;
        }
        if (l.image_type == IMG_DEPTH) {
          st.error_code = (h.status & 0xFEFF) != 0 ? h.status : 0;
          st.multi_machine = l.interference;
          interferenceMonitor(st.multi_machine);
        }
        break;
      }
    }
    return true;
  }

  if (h.format != PAYLOAD && h.format != TRAILER) return false;
  if (h.format == TRAILER && !st.imgdata) {
    OV_REPEAT_FAIL(end_log, " not recv image header when recv PACK_END, cur_block_id:" << h.block_id
                                                                                       << " packet_id:" << h.packet_id);
    return false;
  }
  if (!st.imgdata) return false;
  if (h.format == TRAILER) {
    uint16_t end_type = 0;
    parseTrailer(p, pn, end_type);
    if (st.img_type != 0 && end_type != st.payload_type) {
      ++frame_loss_count[st.img_type & 15];
      OV_REPEAT_FAIL(end_log, id() << " end packet error...when recv PACK_END, block_id:" << st.block_id
                                   << " cur_block_id:" << h.block_id << " payload_type:" << st.payload_type
                                   << " end_payload_type:" << end_type);
      return false;
    }
    OV_REPEAT_OK(end_log, id() << " end packet error...when recv PACK_END");
  }

  // Find the record and slot that hold this block.
  TImgData* rec = st.imgdata;
  int slot = -1;
  auto lockSlot = [&]() -> std::unique_lock<std::mutex> {
    if (h.block_id == st.block_id) {
      std::unique_lock<std::mutex> g(rec->mutex);
      slot = rec->write_index;
      return g;
    }
    for (int type : {IMG_DEPTH, IMG_AMP, IMG_RAW, IMG_RGB, IMG_DTOF}) {
      TImgData* r = record(type);
      if (!r) continue;
      std::unique_lock<std::mutex> g(r->mutex);
      for (int i = 0; i < 3; ++i) {
        const Data& d = r->slots[i];
        // A published or handed-out block is never written again.
        if (d.block_id == h.block_id && i != r->avail_index && d.buffer && d.buffer.use_count() == 1) {
          rec = r;
          slot = i;
          return g;
        }
      }
    }
    return std::unique_lock<std::mutex>();
  };
  std::unique_lock<std::mutex> g = lockSlot();
  if (!g.owns_lock() || slot < 0) return false;
  if (rec != st.imgdata) st.imgdata = rec;
  Data& d = rec->slots[slot];

  if (h.format == PAYLOAD) {
    uint64_t bytes = real - hl;
    uint64_t len = pn;
    const uint8_t* src = p;
    if (hasPayloadPrefix(d.payload_type)) {
      if (bytes < 8 || len < 8) return false;
      bytes -= 8;
      len -= 8;
      src += 8;
      parsePayloadPrefixTime(p, pn, st.sensor_time);
    }
    if (h.packet_id == 0) return false;
    const uint64_t off = bytes * (uint64_t(h.packet_id) - 1);
    const uint64_t cap = d.capacity;
    if (uint64_t(d.data_len) + len > cap || h.packet_id <= st.last_packet_id) return false;
    // Ids past the block's expected count carry nothing of it.
    if (h.packet_id >= d.packets.size()) return false;
    if (len > cap || off > cap || off > cap - len) {
      LOG_I << " drop packet due to buffer overflow risk...last_packet_id:" << st.last_packet_id
            << " cur_packet_id:" << h.packet_id << " pbufindex:" << off << " recv_len:" << len << " buf_size:" << cap
            << " gvsp_real_data_size_:" << real << " payload_type:" << d.payload_type;
      return false;
    }
    std::memcpy(d.buffer.get() + off, src, len);
    ++st.last_packet_id;
    d.data_len += static_cast<uint32_t>(len);
    d.packets[h.packet_id] = 1;
    return true;
  }

  // Trailer.
  if (!d.packets.empty()) d.packets.back() = 1;
  if (HandleTolerantPacketLoss(d, st.img_type, static_cast<int32_t>(real - hl),
                               static_cast<int32_t>(max_tolerant_lost_packets)) != 0)
    return false;
  int kind = -1;
  for (int i = 0; i < 6; ++i)
    if (img_ptr[i].load(std::memory_order_relaxed) == rec) kind = i;
  int64_t now_ms = wallMs();
  if (kind >= 0) {
    if (now_ms - st.window_start[kind] > 999) {
      rec->fps = static_cast<float>(st.window_count[kind]);
      st.window_start[kind] = now_ms;
      st.window_count[kind] = 0;
    }
    ++st.window_count[kind];
  }
  d.sensor_time = st.sensor_time;
  d.recv_time = wallUs();
  d.frame_id = st.frameid;
  d.multi_machine = st.multi_machine;
  d.error_code = static_cast<uint32_t>(st.error_code);
  rec->avail_index = slot;
  const uint32_t fid = d.frame_id;
  const uint64_t sensor = d.sensor_time, recv = d.recv_time;
  g.unlock();
  if (LogEnabled(LOG_INFO))
    LOG_I << id() << " recv new frame, img_type:" << st.img_type << " frame_id:" << fid << " sensor_time:" << sensor
          << " recv_time:" << recv << " delay_time:" << static_cast<int64_t>(recv - sensor) << " index:" << slot;
  int type = st.img_type;
  st.imgdata = nullptr;
  st.last_packet_id = 0xFFFFFFFF;
  notify_stream_event(type);
  return true;
}

}  // namespace ZTAPI
