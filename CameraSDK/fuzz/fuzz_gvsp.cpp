// GVSP reception of one device whose camera reported sizes of its own. The
// input: a flag byte (bit 0: the colour stream is JPEG-encoded), the payload
// bytes per datagram the camera answered (u16 big-endian, 0: the default),
// eight bytes of reported image sizes (width and height of the depth,
// colour, raw and dToF images, each byte times 8; 0: not reported), then
// datagrams, each preceded by its 2-byte big-endian length, fed to the
// stream callback as a receive thread would (a zero length is a wait
// without data). Every input gets a new device. After every datagram: no
// slot reserved more than its stream may carry at the reported sizes, no
// slot holds more bytes than it reserved or more received flags than a
// block of its size has packets; a stream is woken exactly when a block of
// its record is published, once, by the event its leader named; a record
// publishes its blocks in the order their leaders came (none twice, none
// after a later one), each stamped with its own leader's frame id and time
// as this target reads them from the leader datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algor_wire.h"
#include "device_gige.h"
#include "fuzz_quiet.h"
#include "gvsp_wire.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static std::atomic<uint32_t>& real(DeviceGige& d) { return d.gvsp_real_data_size_; }
};
}  // namespace ZTAPI

namespace {

constexpr size_t kSetup = 11;
// Registers of the reported width and height, per stream record.
struct Reported {
  int record;
  int32_t width, height;
  int input;  // index of the width byte in the input
};
const Reported kReported[] = {{1, 1021, 1022, 3}, {2, 1021, 1022, 3}, {5, 1021, 1022, 3},
                              {4, 1041, 1042, 5}, {3, 1512, 1513, 7}, {7, 1080, 1081, 9}};

// The most a slot of `record` may reserve, from the sizes the input reported:
// two bytes a pixel with a margin of two (algorithm output: a 16-byte point a
// pixel and 1024 boxes); a full-HD image while unreported.
uint64_t mostReserved(const uint8_t* setup, int record) {
  for (const Reported& r : kReported) {
    if (r.record != record) continue;
    uint64_t pixels = uint64_t(setup[r.input]) * 8 * setup[r.input + 1] * 8;
    if (pixels == 0) pixels = 1920ull * 1080ull;
    const uint64_t most = record == 5 ? ovwire::algor::AvoidanceLength(pixels, 1024) : pixels * 4;
    return std::min(most, ovwire::gvsp::kMaxBlockBytes);
  }
  std::abort();
}

const int kRecords[] = {1, 2, 3, 4, 5, 7};

// The stream event a block of this record wakes: the record's own, or 14
// for a 4:2:0 block of the colour record.
bool eventOfRecord(int record, int event) { return event == record || (record == 4 && event == 14); }

// What a block's leader announced, read here from the datagram.
struct Announced {
  int event = 0;
  bool has_frame = false, has_time = false;
  uint32_t frame = 0;
  uint64_t time = 0;
};

// One record seen between datagrams: the newest block started and the one published.
struct Seen {
  uint64_t started = 0;    // largest leader sequence in the slots
  uint64_t published = 0;  // sequence of the published slot, 0: none
};

Seen look(ZTAPI::DeviceGige& dev, int type) {
  Seen s;
  ZTAPI::TImgData* r = dev.record(type);
  if (!r) return s;
  std::lock_guard<std::mutex> g(r->mutex);
  for (const ZTAPI::Data& d : r->slots) s.started = std::max(s.started, d.sequence);
  if (r->avail_index >= 0) s.published = r->slots[r->avail_index].sequence;
  return s;
}

struct Tracker {
  Seen seen[8];
  uint64_t last_published[8] = {};
  std::map<std::pair<int, uint64_t>, Announced> leaders;
  uint64_t woken[16] = {};

  void before(ZTAPI::DeviceGige& dev) {
    for (int type : kRecords) seen[type] = look(dev, type);
    for (int t = 0; t < 16; ++t) woken[t] = dev.get_stream_event(t)->notify_count;
  }

  // The datagram started a block in this record: remember what its leader said.
  void started(int type, uint64_t sequence, const unsigned char* datagram, size_t n) {
    using namespace ovwire::gvsp;
    Header h;
    Leader l;
    if (!parseHeader(datagram, n, h) || h.format != LEADER || !parseLeader(datagram + h.length(), n - h.length(), l))
      std::abort();
    Announced a;
    const LeaderLayout layout = layoutOf(l.payload_type);
    a.event = layout == LeaderLayout::Image ? l.image_type : type;
    a.has_frame = layout == LeaderLayout::Image || layout == LeaderLayout::Jpeg;
    a.frame = l.frame_id;
    // Prefixed payload packets carry the time instead.
    a.has_time = layout != LeaderLayout::Stream && !hasPayloadPrefix(l.payload_type);
    a.time = l.timeUs();
    leaders[{type, sequence}] = a;
  }

  void after(ZTAPI::DeviceGige& dev, const unsigned char* datagram, size_t n) {
    uint64_t woken_now[16];
    for (int t = 0; t < 16; ++t) woken_now[t] = dev.get_stream_event(t)->notify_count;
    for (int type : kRecords) {
      const Seen now = look(dev, type);
      if (now.started != seen[type].started) started(type, now.started, datagram, n);
      const bool published = now.published != 0 && now.published != seen[type].published;
      uint64_t wakes = 0;
      int event = -1;
      for (int t = 0; t < 16; ++t) {
        if (!eventOfRecord(type, t) || woken_now[t] == woken[t]) continue;
        wakes += woken_now[t] - woken[t];
        event = t;
      }
      if (wakes != (published ? 1u : 0u)) std::abort();
      if (!published) continue;
      // In leader order: never the same block twice, never one older than the last.
      if (now.published <= last_published[type]) std::abort();
      last_published[type] = now.published;
      auto it = leaders.find({type, now.published});
      if (it == leaders.end()) std::abort();
      const Announced& a = it->second;
      if (event != a.event) std::abort();
      ZTAPI::TImgData* r = dev.record(type);
      std::lock_guard<std::mutex> g(r->mutex);
      const ZTAPI::Data& d = r->slots[r->avail_index];
      if (!d.complete || (a.has_frame && d.frame_id != a.frame) || (a.has_time && d.sensor_time != a.time))
        std::abort();
    }
    // No other stream woken.
    for (int t = 0; t < 16; ++t) {
      bool any = false;
      for (int type : kRecords) any = any || eventOfRecord(type, t);
      if (!any && woken_now[t] != woken[t]) std::abort();
    }
  }
};

void check(ZTAPI::DeviceGige& dev, const uint8_t* setup) {
  for (int type : kRecords) {
    ZTAPI::TImgData* r = dev.record(type);
    if (!r) continue;
    const uint64_t most = mostReserved(setup, type);
    std::lock_guard<std::mutex> g(r->mutex);
    for (const ZTAPI::Data& s : r->slots) {
      if (s.capacity > most || s.data_len > s.capacity) std::abort();
      // Leader, payload packets of at least one byte, trailer.
      if (s.packets.size() > uint64_t(s.capacity) + 3 && s.packets.size() > 2) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < kSetup) return 0;
  int32_t type = 1005;
  auto dev = std::unique_ptr<ZTAPI::DeviceGige>(new ZTAPI::DeviceGige(type, 0));
  if (data[0] & 1) dev->info().rgb_encode_type = 4;  // JPEG leaders accepted too
  const uint32_t real = (uint32_t(data[1]) << 8) | data[2];
  if (real != 0) ZTAPI::DeviceGigeTestAccess::real(*dev) = real;
  std::unordered_map<int32_t, uint32_t> reported;
  for (const Reported& r : kReported) {
    reported[r.width] = uint32_t(data[r.input]) * 8;
    reported[r.height] = uint32_t(data[r.input + 1]) * 8;
  }
  dev->update_params(reported);
  Tracker tracker;
  size_t off = kSetup;
  while (off + 2 <= size) {
    size_t n = (size_t(data[off]) << 8) | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    std::vector<unsigned char> datagram(data + off, data + off + n);
    tracker.before(*dev);
    int len = static_cast<int>(n);
    dev->deal_gvsp_data("127.0.0.1", n ? datagram.data() : nullptr, len, nullptr, nullptr);
    check(*dev, data);
    tracker.after(*dev, datagram.data(), n);
    off += n;
  }
  return 0;
}
