// GVSP reception: leaders start a block in one of three rotating slots of a
// stream's frame record, payload packets fill it, the trailer publishes it.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "algor_wire.h"
#include "device_gige.h"
#include "gvsp_wire.h"
#include "pixel_unpack.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
using namespace ovwire::gvsp;

// Per receive thread: the block being filled and the frame-rate windows.
struct RecvState {
  uint64_t device = 0;  // recv_key of the device this state belongs to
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
  // The blocks this thread's latest leaders started, newest last: a late
  // packet or trailer goes to the block of the newest leader with its id,
  // never to an older block of the same id (16-bit ids wrap) nor to a
  // block of another channel that happens to carry it. As many as the
  // records have slots: an older block's slot has been taken again.
  struct Started {
    uint64_t block_id = 0;
    TImgData* record = nullptr;
    uint64_t sequence = 0;
  };
  static constexpr int kStarted = 18;
  Started started[kStarted];
  int started_next = 0;
  void remember(uint64_t id, TImgData* rec, uint64_t seq) {
    started[started_next] = {id, rec, seq};
    started_next = (started_next + 1) % kStarted;
  }
  // The newest leader this thread saw with `id`; null when none.
  const Started* leaderOf(uint64_t id) const {
    for (int k = 1; k <= kStarted; ++k) {
      const Started& s = started[(started_next + kStarted - k) % kStarted];
      if (s.record && s.block_id == id) return &s;
    }
    return nullptr;
  }
  int64_t window_start[6] = {0, 0, 0, 0, 0, 0};
  int window_count[6] = {0, 0, 0, 0, 0, 0};
  // Repeated-failure counters of the log sites (one thread-local access per datagram).
  int len_log = 0, enc_log = 0, end_log = 0, silent_log = 0, size_log = 0;
};
thread_local RecvState t_state;
std::atomic<uint64_t> g_recv_keys{0};

// Interference reporting is process-wide.
std::mutex g_mci_mutex;
bool g_last_state = false;
int32_t g_no_mci_count = 0;
int32_t g_time_lasts = 0;

// JPEG 2000 blocks get room for twice what they announce (saturating: an
// announced size near 2^63 must not wrap to a small one).
uint64_t reservedBytes(uint16_t payload_type, uint64_t needed) {
  return payload_type == 7 ? mulSat(needed, 2) : needed;
}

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
  // The frame thread, a pull and a reconnecting start may all wait.
  e->cv.notify_all();
}

StreamEvent* DeviceGige::get_stream_event(int image_type) {
  if (image_type < 0 || image_type > 15) return nullptr;
  return &stream_events[image_type];
}

uint64_t DeviceGige::set_imgdata_buf(std::unique_ptr<TImgData>& holder, uint32_t height, uint32_t width,
                                     uint64_t size, uint64_t block_id, uint16_t payload_type, uint32_t pixel_format,
                                     int32_t packet_size, size_t header_length, const Data::LeaderValues& leader) {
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
  uint64_t sequence = 0;
  for (const Data& d : r.slots) sequence = std::max(sequence, d.sequence);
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
  s.leader = leader;
  s.sequence = sequence + 1;
  s.complete = false;
  uint64_t needed = blockBytes(pixel_format, width, height, size);
  // A buffer still held by a consumer keeps its image: the slot takes a new one.
  bool shared = s.buffer && s.buffer.use_count() > 1;
  if (s.capacity < needed || shared) {
    uint64_t cap = reservedBytes(payload_type, needed);
    s.buffer.reset(new uint8_t[cap > 0 ? cap : 1]);
    s.capacity = static_cast<uint32_t>(cap);
    LOG_D << "new memory " << s.capacity;
  }
  uint64_t per_packet = packet_size > static_cast<int32_t>(header_length) ? packet_size - header_length : 0;
  uint64_t count = expectedPackets(needed, per_packet);
  if (count < 2) count = 2;
  s.packets.assign(count, 0);
  s.packets[0] = 1;
  return s.sequence;
}

int DeviceGige::HandleTolerantPacketLoss(Data& d, int image_type, int32_t bytes_per_packet, int32_t tolerated) {
  static thread_local int save_log = 0;
  if (std::find(d.packets.begin(), d.packets.end(), 0) == d.packets.end()) {
    OV_REPEAT_OK(save_log, "fill lost package " << 0);
    return 0;
  }
  // Counted, not listed: a block of tiny packets has millions of ids.
  const uint64_t lost = static_cast<uint64_t>(std::count(d.packets.begin(), d.packets.end(), 0));
  OV_REPEAT_FAIL_LVL(save_log, LOG_WARN, "fill lost package " << lost);
  if ((image_type != IMG_DEPTH && image_type != IMG_AMP) || lost > static_cast<uint64_t>(tolerated) ||
      bytes_per_packet <= 0)
    return -1;
  const uint64_t cap = d.capacity, bytes = static_cast<uint64_t>(bytes_per_packet);
  for (uint64_t k = 1; k < d.packets.size(); ++k) {
    if (d.packets[k] != 0) continue;
    uint64_t off = (k - 1) * bytes;
    if (off <= cap && bytes <= cap && off <= cap - bytes) {
      std::memset(d.buffer.get() + off, 0, bytes);
      d.data_len = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(d.data_len) + bytes, cap));
    }
  }
  return 0;
}

// The steps of deal_gvsp_data. Their lines carry the callback's name, as
// the callback's own lines always did.
struct GvspSteps {
  static constexpr const char* kSite = "deal_gvsp_data";

  // The record, sizes and format a leader announces.
  struct Shape {
    int type = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    uint64_t size = 0;
    uint32_t pixel_format = 0;
  };

  // Empty call: a stream that stays empty while running is reported.
  static void watchSilence(DeviceGige& dev, RecvState& st) {
    int32_t n = ++dev.sock_err_cnt;
    if (static_cast<uint32_t>(n) <= 3 * dev.stall_error_limit || dev.stream_state() != DeviceGige::StreamState::streaming) return;
    uint32_t trigger_mode = dev.cached(1069, 0);
    if (dev.streaming() && (dev.enable_depth || dev.enable_amp || dev.enable_rgb || dev.enable_raw ||
                             dev.enable_algor || dev.enable_dtof)) {
      if (trigger_mode == 0) {
        OV_REPEAT_FAIL_LVL_AS(st.silent_log, LOG_WARN, kSite,
                          "data empty... maybe all stream disenabled or need reconnect, socket error count:" << n);
      } else {
        OV_REPEAT_OK_AS(st.silent_log, kSite,
                        "data empty... maybe all stream disenabled or need reconnect, socket error count:" << n);
      }
    }
    dev.sock_err_cnt = 0;
    if (trigger_mode == 0) OV_LOG_RAW(LOG_INFO) << "deal_gvsp_data trigger heart beat check";
  }

  // Length and header checks; false drops the datagram.
  static bool readHeader(DeviceGige& dev, RecvState& st, const unsigned char* data, int length, Header& h) {
    const uint32_t real = dev.gvsp_real_data_size_;
    if (length < 8 || static_cast<uint32_t>(length) > real) {
      OV_REPEAT_FAIL_LVL_AS(st.len_log, LOG_ERROR, kSite, " pdata len error, len:" << length);
      return false;
    }
    OV_REPEAT_OK_AS(st.len_log, kSite, " pdata len error, len:" << length);
    if (!parseHeader(data, static_cast<size_t>(length), h)) return false;
    if (h.status == kStatusResent) {
      OV_LOG_AS(LOG_INFO, kSite) << dev.id() << " recv resend packet, block_id:" << h.block_id
                                 << " cur_packet_id:" << h.packet_id;
      OV_LOG_AS(LOG_ERROR, kSite) << dev.id() << " recv resend packet, but need_resend_imgdata is nullptr";
      return false;
    }
    return true;
  }

  // What an image leader's type sends where; false for types no record takes.
  static bool imageShape(const Leader& l, Shape& s) {
    const uint64_t w = l.width, hgt = l.height;
    switch (l.image_type) {
      case IMG_DEPTH:
      case IMG_AMP:
      case IMG_RAW:
      case IMG_DTOF: s = {l.image_type, l.height, l.width, mulSat(w * hgt, 2), l.pixel_format}; return true;
      case IMG_RGB: {
        // Two bytes a pixel, or more for colour formats (PFNC bits 16-23).
        const uint64_t bytes = std::max<uint64_t>(2, (((l.pixel_format >> 16) & 0xFF) + 7) / 8);
        s = {l.image_type, l.height, l.width, mulSat(w * hgt, bytes), l.pixel_format};
        return true;
      }
      case IMG_RGB420:
        // 12 bits a pixel: of an odd height, half of the last chroma row.
        s = {IMG_RGB420, static_cast<uint32_t>(ovwire::pixel::PlanarRows(hgt)), l.width,
             ovwire::pixel::PlanarBlockBytes(w, hgt), l.pixel_format};
        return true;
      default: return false;
    }
  }

  // Pixels of the current image of a stream as the camera reported them.
  static uint64_t reportedPixels(DeviceGige& dev, int type) {
    int32_t w = 1021, h = 1022;
    switch (type) {
      case IMG_RAW: w = 1512, h = 1513; break;
      case IMG_RGB:
      case IMG_RGB420: w = 1041, h = 1042; break;
      case IMG_DTOF: w = 1080, h = 1081; break;
      default: break;
    }
    uint64_t pixels = uint64_t(dev.cached(w, 0)) * dev.cached(h, 0);
    // Before the camera reported a size: a full-HD image, as the colour path assumes.
    return pixels != 0 ? pixels : 1920ull * 1080ull;
  }

  // Most a leader of this stream may reserve: two bytes a pixel (the widest
  // the leaders size) with a margin of two; algorithm output, a 16-byte point
  // for every depth pixel and up to 1024 boxes.
  static uint64_t blockLimit(DeviceGige& dev, int type) {
    // Reported sizes are the camera's word too: bounded before they are multiplied.
    const uint64_t pixels = std::min(reportedPixels(dev, type), kMaxBlockBytes);
    const uint64_t limit =
        type == IMG_ALGOR ? ovwire::algor::AvoidanceLength(pixels, 1024) : pixels * 4;
    return std::min(limit, kMaxBlockBytes);
  }

  // Starts the block in the next slot of the stream's record, unless it
  // would reserve more than the stream carries.
  static void startBlock(DeviceGige& dev, RecvState& st, const Header& h, uint16_t payload_type, const Shape& s) {
    const uint64_t reserve = reservedBytes(payload_type, blockBytes(s.pixel_format, s.width, s.height, s.size));
    const uint64_t limit = blockLimit(dev, s.type);
    if (reserve > limit) {
      OV_REPEAT_FAIL_LVL_AS(st.size_log, LOG_WARN, kSite,
                        dev.id() << " leader announces more than this stream carries, refused, bytes:" << reserve
                                 << " limit:" << limit << " img_type:" << s.type);
      st.imgdata = nullptr;
      return;
    }
    OV_REPEAT_OK_AS(st.size_log, kSite, dev.id() << " leader announces more than this stream carries");
    std::unique_ptr<TImgData>& hold = dev.holder(s.type);
    const Data::LeaderValues own = {st.sensor_time, st.frameid, st.multi_machine,
                                    static_cast<uint32_t>(st.error_code), s.type};
    uint64_t sequence = 0;
    try {
      sequence = dev.set_imgdata_buf(hold, s.height, s.width, s.size, h.block_id, payload_type, s.pixel_format,
                                     static_cast<int32_t>(dev.gvsp_real_data_size_.load()), h.length(), own);
    } catch (const std::exception& e) {
      // Memory for a block that fits the bound can still run out: the block is dropped.
      OV_LOG_AS(LOG_ERROR, kSite) << dev.id() << " block dropped, no room for bytes:" << reserve
                                  << " img_type:" << s.type << " error:" << e.what();
      st.imgdata = nullptr;
      return;
    }
    st.imgdata = hold.get();
    st.img_type = s.type;
    st.remember(h.block_id, st.imgdata, sequence);
  }

  static bool leader(DeviceGige& dev, RecvState& st, const Header& h, const uint8_t* p, size_t pn) {
    Leader l;
    // A leader too short for its layout carries no usable block.
    if (!parseLeader(p, pn, l)) {
      st.imgdata = nullptr;
      return false;
    }
    st.last_packet_id = h.packet_id;
    st.block_id = h.block_id;
    st.payload_type = l.payload_type;
    Shape s;
    switch (layoutOf(l.payload_type)) {
      case LeaderLayout::Jpeg:
        if (dev.info_value(&DeviceInfo::rgb_encode_type) != 4) {
          OV_REPEAT_FAIL_LVL_AS(st.enc_log, LOG_ERROR, kSite, " payload_type not match rgb_enc_type");
          st.imgdata = nullptr;
          return false;
        }
        OV_REPEAT_OK_AS(st.enc_log, kSite, " payload_type not match rgb_enc_type");
        st.sensor_time = l.timeUs();
        st.frameid = l.frame_id;
        s = {IMG_RGB, 0, 0, l.data_size, 0};
        break;
      case LeaderLayout::Stream: s = {IMG_RGB, static_cast<uint32_t>(l.data_size), 1, l.data_size, 0}; break;
      case LeaderLayout::Algorithm:
        st.sensor_time = l.timeUs();
        s = {IMG_ALGOR, static_cast<uint32_t>(l.data_size), 1, l.data_size, 0};
        break;
      case LeaderLayout::Image:
        st.sensor_time = l.timeUs();
        st.img_type = l.image_type;
        st.pixel_format = l.pixel_format;
        st.frameid = l.frame_id;
        if (!imageShape(l, s)) {
          st.imgdata = nullptr;
          return false;
        }
        break;
    }
    // Before the block starts: it keeps the interference and status it is stamped with.
    if (layoutOf(l.payload_type) == LeaderLayout::Image && l.image_type == IMG_DEPTH) {
      st.error_code = (h.status & 0xFEFF) != 0 ? h.status : 0;
      st.multi_machine = l.interference;
      interferenceMonitor(st.multi_machine);
    }
    startBlock(dev, st, h, l.payload_type, s);
    return true;
  }

  // Where a payload packet or trailer goes: the thread's current block, or an
  // earlier block this thread started, still unfinished (a late packet or
  // trailer, after later leaders or after a later block completed).
  struct Target {
    TImgData* rec = nullptr;
    int slot = -1;
    bool own = false;  // the thread's current block
  };

  // The record and slot holding this block, locked; not owning a lock when none does.
  static std::unique_lock<std::mutex> lockSlot(RecvState& st, uint64_t block_id, Target& t) {
    if (st.imgdata && block_id == st.block_id) {
      std::unique_lock<std::mutex> g(st.imgdata->mutex);
      const int w = st.imgdata->write_index;
      // A stop clears the slots meanwhile: the block is gone.
      if (w < 0 || st.imgdata->slots[w].sequence == 0) return std::unique_lock<std::mutex>();
      t = {st.imgdata, w, true};
      return g;
    }
    // The block of the newest leader with this id, in the record that
    // leader named, while its slot still holds it.
    const RecvState::Started* own = st.leaderOf(block_id);
    if (!own) return std::unique_lock<std::mutex>();
    std::unique_lock<std::mutex> g(own->record->mutex);
    for (int i = 0; i < 3; ++i) {
      const Data& d = own->record->slots[i];
      // A completed block is never written again.
      if (d.sequence == own->sequence && d.block_id == block_id && !d.complete && d.buffer) {
        t = {own->record, i, false};
        return g;
      }
    }
    return std::unique_lock<std::mutex>();
  }

  // A trailer of no block this thread is filling.
  static void noLeader(RecvState& st, const Header& h) {
    OV_REPEAT_FAIL_LVL_AS(st.end_log, LOG_ERROR, kSite,
                          " not recv image header when recv PACK_END, cur_block_id:" << h.block_id
                                                                                     << " packet_id:" << h.packet_id);
  }

  // A trailer must carry its own block's payload type.
  static bool trailerMatches(DeviceGige& dev, RecvState& st, const Header& h, const Target& t, const uint8_t* p,
                             size_t pn, std::unique_lock<std::mutex>& g) {
    const Data& d = t.rec->slots[t.slot];
    uint16_t end_type = 0;
    parseTrailer(p, pn, end_type);
    if (end_type == d.payload_type) {
      OV_REPEAT_OK_AS(st.end_log, kSite, dev.id() << " end packet error...when recv PACK_END");
      return true;
    }
    const int type = d.leader.img_type;
    const uint16_t own_type = d.payload_type;
    g.unlock();
    ++dev.frame_loss_count[type & 15];
    OV_REPEAT_FAIL_LVL_AS(st.end_log, LOG_ERROR, kSite,
                          dev.id() << " end packet error...when recv PACK_END, block_id:" << st.block_id
                                   << " cur_block_id:" << h.block_id << " payload_type:" << own_type
                                   << " end_payload_type:" << end_type);
    return false;
  }

  // Copies a payload packet to its place in the slot.
  static bool payload(DeviceGige& dev, RecvState& st, const Header& h, const Target& t, const uint8_t* p, size_t pn) {
    Data& d = t.rec->slots[t.slot];
    const uint32_t real = dev.gvsp_real_data_size_;
    uint64_t bytes = real - h.length();
    uint64_t len = pn;
    const uint8_t* src = p;
    if (hasPayloadPrefix(d.payload_type)) {
      if (bytes < 8 || len < 8) return false;
      bytes -= 8;
      len -= 8;
      src += 8;
      uint64_t time = 0;
      if (parsePayloadPrefixTime(p, pn, time)) {
        d.leader.sensor_time = time;
        if (t.own) st.sensor_time = time;
      }
    }
    if (h.packet_id == 0) return false;
    const uint64_t off = bytes * (uint64_t(h.packet_id) - 1);
    const uint64_t cap = d.capacity;
    if (uint64_t(d.data_len) + len > cap) return false;
    // Ids past the block's expected count carry nothing of it.
    if (h.packet_id >= d.packets.size()) return false;
    // The packet counter follows the current block only; an earlier block's
    // late packet is refused only when it came already.
    if (t.own ? h.packet_id <= st.last_packet_id : d.packets[h.packet_id] != 0) return false;
    if (len > cap || off > cap || off > cap - len) {
      OV_LOG_AS(LOG_INFO, kSite) << " drop packet due to buffer overflow risk...last_packet_id:" << st.last_packet_id
                                 << " cur_packet_id:" << h.packet_id << " pbufindex:" << off << " recv_len:" << len
                                 << " buf_size:" << cap << " gvsp_real_data_size_:" << real
                                 << " payload_type:" << d.payload_type;
      return false;
    }
    // An empty packet of an empty block: no buffer to copy to.
    if (len != 0) std::memcpy(d.buffer.get() + off, src, len);
    if (t.own) ++st.last_packet_id;
    d.data_len += static_cast<uint32_t>(len);
    d.packets[h.packet_id] = 1;
    return true;
  }

  // Frames completed per second, per stream kind, over one-second windows.
  static void countFrame(DeviceGige& dev, RecvState& st, TImgData* rec) {
    int kind = -1;
    for (int i = 0; i < 6; ++i)
      if (dev.img_ptr[i].load(std::memory_order_relaxed) == rec) kind = i;
    if (kind < 0) return;
    int64_t now_ms = wallMs();
    if (now_ms - st.window_start[kind] > 999) {
      rec->fps = static_cast<float>(st.window_count[kind]);
      st.window_start[kind] = now_ms;
      st.window_count[kind] = 0;
    }
    ++st.window_count[kind];
  }

  // Whether a later block of the record completed already: an earlier one
  // completing after it must not replace it. (The writer reuses a later
  // block's slot only after the earlier blocks' slots.)
  static bool superseded(const TImgData& r, const Data& d) {
    for (const Data& o : r.slots)
      if (o.complete && o.sequence > d.sequence) return true;
    return false;
  }

  // Trailer: lost-packet rule, stamps from the block's own leader,
  // publication unless a later block of the record completed first, wake-up
  // of the stream the leader named.
  static bool publish(DeviceGige& dev, RecvState& st, const Header& h, const Target& t,
                      std::unique_lock<std::mutex>& g) {
    Data& d = t.rec->slots[t.slot];
    const int type = d.leader.img_type;
    if (!d.packets.empty()) d.packets.back() = 1;
    if (DeviceGige::HandleTolerantPacketLoss(d, type, static_cast<int32_t>(dev.gvsp_real_data_size_ - h.length()),
                                             static_cast<int32_t>(dev.max_tolerant_lost_packets)) != 0)
      return false;
    d.sensor_time = d.leader.sensor_time;
    d.recv_time = wallUs();
    d.frame_id = d.leader.frame_id;
    d.multi_machine = d.leader.multi_machine;
    d.error_code = d.leader.error_code;
    d.complete = true;
    const bool newest = !superseded(*t.rec, d);
    if (newest) {
      countFrame(dev, st, t.rec);
      t.rec->avail_index = t.slot;
    }
    const uint32_t fid = d.frame_id;
    const uint64_t sensor = d.sensor_time, recv = d.recv_time;
    g.unlock();
    // The current block done leaves the thread idle until the next leader;
    // an earlier block done leaves the current one going on.
    if (t.own) {
      st.imgdata = nullptr;
      st.last_packet_id = 0xFFFFFFFF;
    }
    if (!newest) {
      OV_LOG_AS(LOG_DEBUG, kSite) << dev.id() << " block completed after a later one, not published, img_type:"
                                  << type << " frame_id:" << fid << " index:" << t.slot;
      return false;
    }
    if (LogEnabled(LOG_INFO))
      OV_LOG_AS(LOG_INFO, kSite) << dev.id() << " recv new frame, img_type:" << type << " frame_id:" << fid
                                 << " sensor_time:" << sensor << " recv_time:" << recv
                                 << " delay_time:" << static_cast<int64_t>(recv - sensor) << " index:" << t.slot;
    dev.notify_stream_event(type);
    return true;
  }
};

uint64_t DeviceGige::next_recv_key() { return ++g_recv_keys; }

bool DeviceGige::deal_gvsp_data(const char* /*from*/, const unsigned char* data, int& length, SocketUdp* /*socket*/,
                                void* /*context*/) {
  RecvState& st = t_state;
  if (st.device != recv_key) {
    st = RecvState();
    st.device = recv_key;
  }
  if (data == nullptr || length <= 0) {
    GvspSteps::watchSilence(*this, st);
    return true;
  }
  if (sock_err_cnt.load(std::memory_order_relaxed) != 0) sock_err_cnt = 0;
  Header h;
  if (!GvspSteps::readHeader(*this, st, data, length, h)) return false;
  const uint8_t* p = data + h.length();
  const size_t pn = static_cast<size_t>(length) - h.length();
  if (h.format == LEADER) return GvspSteps::leader(*this, st, h, p, pn);
  if (h.format != PAYLOAD && h.format != TRAILER) return false;
  GvspSteps::Target t;
  std::unique_lock<std::mutex> g = GvspSteps::lockSlot(st, h.block_id, t);
  if (!g.owns_lock()) {
    if (h.format == TRAILER && !st.imgdata) GvspSteps::noLeader(st, h);
    return false;
  }
  if (h.format == PAYLOAD) return GvspSteps::payload(*this, st, h, t, p, pn);
  if (!GvspSteps::trailerMatches(*this, st, h, t, p, pn, g)) return false;
  return GvspSteps::publish(*this, st, h, t, g);
}

}  // namespace ZTAPI
