// GVSP reception in process: blocks built by the wire module go straight
// into the stream callback (no sockets), so edge cases of leaders, trailers,
// JPEG blocks and the silent-stream watch are exact.
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "cam_test_util.h"
#include "device_gige_access.h"
#include "gvsp_wire.h"

namespace {

using namespace ovwire::gvsp;
using Access = ZTAPI::DeviceGigeTestAccess;

// A streaming device whose stream callback is fed in process.
struct Fed {
  Fed() : dev(type, 0) {
    Access::real(dev) = 1472;
    Access::streaming(dev, true);
  }
  ~Fed() { Access::streaming(dev, false); }
  void feed(const std::vector<std::vector<uint8_t>>& packets) {
    for (auto p : packets) {
      int len = static_cast<int>(p.size());
      dev.deal_gvsp_data("127.0.0.1", p.data(), len, nullptr, nullptr);
    }
  }
  int32_t type = 1005;
  ZTAPI::DeviceGige dev;
};

class GvspReception : public ::testing::Test, public Fed {
 protected:
  std::vector<std::vector<uint8_t>> jpegBlock(uint64_t block, const std::vector<uint8_t>& bytes, uint32_t frame) {
    Header h;
    h.block_id = block;
    Leader l;
    l.image_type = 4;
    l.payload_type = 6;
    l.frame_id = frame;
    l.seconds = static_cast<uint32_t>(block);
    l.data_size = bytes.size();
    return buildBlock(h, l, bytes.data(), bytes.size(), 1472 - 8);
  }
};

TEST_F(GvspReception, JpegBlocksNeedTheEncodingAndTheEndMarker) {
  Access::enable(dev, false, true);
  std::vector<uint8_t> jpeg(5000, 0x33);
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  jpeg[4998] = 0xFF;
  jpeg[4999] = 0xD9;
  camtest::LogCapture log;
  feed(jpegBlock(1, jpeg, 1));  // encoding 0: not JPEG
  EXPECT_EQ(nullptr, dev.record(4));
  EXPECT_EQ(1u, log.Count(" payload_type not match rgb_enc_type. start"));
  dev.info().rgb_encode_type = 4;
  feed(jpegBlock(2, jpeg, 2));
  ASSERT_NE(nullptr, dev.record(4));
  ASSERT_EQ(OV_SUCCESS, dev.get_one_frame(200));
  ZTAPI::H264Data* rgb = nullptr;
  ASSERT_TRUE(dev.get_rgb_data(rgb, false));
  EXPECT_EQ(jpeg.size(), rgb->data_len);
  EXPECT_EQ(0, std::memcmp(jpeg.data(), rgb->data.data(), jpeg.size()));
  EXPECT_EQ(2u, rgb->frame_id);
  // Without the end marker near the end the image is refused.
  std::vector<uint8_t> cut = jpeg;
  cut[4998] = 0;
  feed(jpegBlock(3, cut, 3));
  ASSERT_EQ(OV_SUCCESS, dev.get_one_frame(200));
  EXPECT_FALSE(dev.get_rgb_data(rgb, false));
  EXPECT_EQ(1u, log.Count("not found jpeg eof 0xFFD9,  rgbsize:5000. start"));
}

// An uncompressed 2-D block is taken up to the bytes a pixel of its format
// (three for RGB8 and the mono formats, four for RGBa8) of the configured
// 2-D size; one row more is refused (four-channel blocks already by the
// reception, which reserves at most four bytes a pixel).
TEST_F(GvspReception, RawColourBlocksUpToTheBytesAPixelOfTheConfiguredSize) {
  Access::enable(dev, false, true);
  Access::cache(dev, 1041, 64);
  Access::cache(dev, 1042, 48);
  camtest::LogCapture log;
  const struct {
    uint32_t format, bytes, height;
    bool taken;
  } cases[] = {{0x02180014, 3, 48, true},   // RGB8
               {0x02180014, 3, 49, false},
               {0x02200016, 4, 48, true},   // RGBa8
               {0x02200016, 4, 49, false},
               {0x02200017, 4, 49, false},  // BGRa8
               {0x01100007, 2, 72, true},   // Mono16: 3 x P
               {0x01100007, 2, 73, false}};
  uint64_t block = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " rows " + std::to_string(c.height));
    Header h;
    h.block_id = ++block;
    Leader l;
    l.image_type = 4;
    l.payload_type = 1;
    l.pixel_format = c.format;
    l.width = 64;
    l.height = c.height;
    l.frame_id = static_cast<uint32_t>(block);
    l.seconds = static_cast<uint32_t>(block);
    std::vector<uint8_t> bytes(64 * c.height * c.bytes, 5);
    l.data_size = bytes.size();
    feed(buildBlock(h, l, bytes.data(), bytes.size(), 1464));
    ZTAPI::H264Data* rgb = nullptr;
    const bool taken = dev.get_one_frame(200) == OV_SUCCESS && dev.get_rgb_data(rgb, false);
    EXPECT_EQ(c.taken, taken);
    if (c.taken && taken) {
      EXPECT_EQ(bytes.size(), rgb->data_len);
    }
  }
  EXPECT_NE(0u, log.Count("recv abnormal rgb size:9408 max_rgb_size:9216"));
  EXPECT_NE(0u, log.Count("recv abnormal rgb size:9344 max_rgb_size:9216"));
  EXPECT_NE(0u, log.Count("refused, bytes:12544 limit:12288"));
}

TEST_F(GvspReception, Type14FillsTheColourRecordAndSignalsItsOwnEvent) {
  Header h;
  h.block_id = 9;
  Leader l;
  l.image_type = 14;
  l.payload_type = 1;
  l.pixel_format = 0x020C0001;
  l.width = 64;
  l.height = 48;
  std::vector<uint8_t> bytes(64 * 72, 7);
  feed(buildBlock(h, l, bytes.data(), bytes.size(), 1464));
  ZTAPI::TImgData* r = dev.record(4);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(72u, r->slots[0].height) << "height x 1.5";
  EXPECT_EQ(0, r->avail_index);
  EXPECT_EQ(1u, dev.get_stream_event(14)->notify_count);
  EXPECT_EQ(0u, dev.get_stream_event(4)->notify_count);
}

TEST_F(GvspReception, RefusedInputChangesNothing) {
  camtest::LogCapture log;
  std::vector<uint8_t> tiny(7, 0), huge(1473, 0);
  feed({tiny, huge});
  EXPECT_EQ(2u, log.Count("info|deal_gvsp_data  pdata len error, len:"));
  // A leader announcing 800 MB is refused; its payload finds no block.
  Header h;
  h.block_id = 4;
  Leader l;
  l.image_type = 1;
  l.payload_type = 1;
  l.pixel_format = kMono16;
  l.width = 20000;
  l.height = 20000;
  std::vector<uint8_t> d;
  h.format = LEADER;
  appendHeader(d, h);
  appendLeader(d, l);
  feed({d});
  EXPECT_EQ(nullptr, dev.record(1));
  // A leader too short for its layout is no block either.
  d.resize(d.size() - 1);
  feed({d});
  EXPECT_EQ(nullptr, dev.record(1));
  // Trailer without leader.
  std::vector<uint8_t> t;
  h.format = TRAILER;
  appendHeader(t, h);
  appendTrailer(t, 1);
  feed({t});
  EXPECT_EQ(1u, log.Count(" not recv image header when recv PACK_END, cur_block_id:4 packet_id:0. start"));
}

// Blocks whose payload packets start with a time prefix take their sensor
// time from the prefix, not from the leader of the block before them.
TEST_F(GvspReception, PrefixedBlocksTakeTheTimeOfTheirPayload) {
  Access::enable(dev, true, true);
  dev.update_params({{1021, 8}, {1022, 4}});
  uint64_t block = 0;
  uint32_t seconds = 20;
  for (uint16_t pt : {uint16_t(8), uint16_t(0x4008), uint16_t(0x8000), uint16_t(0x8001)}) {
    SCOPED_TRACE(pt);
    // A depth block stamped 10 s.
    Header h;
    h.block_id = ++block;
    const Leader d{1, 1, 10, 0, kMono16, 8, 4};  // type, payload type, s, ns, format, width, height
    std::vector<uint8_t> depth(64, 3);
    feed(buildBlock(h, d, depth.data(), depth.size(), 1464));
    // The prefix's seconds, and its nanoseconds in the first data word of
    // every packet (250 us; every word of the data).
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); i += 4) ovwire::put32(&bytes[i], 250000);
    h.block_id = ++block;
    Leader l;
    l.image_type = 4;
    l.payload_type = pt;
    l.seconds = ++seconds;
    l.data_size = bytes.size();
    feed(buildBlock(h, l, bytes.data(), bytes.size(), 1464));
    ZTAPI::TImgData* r = dev.record(4);
    ASSERT_NE(nullptr, r);
    std::lock_guard<std::mutex> g(r->mutex);
    ASSERT_LE(0, r->avail_index);
    const ZTAPI::Data& got = r->slots[r->avail_index];
    EXPECT_EQ(h.block_id, got.block_id);
    EXPECT_EQ(pt, got.payload_type);
    EXPECT_EQ(uint64_t(seconds) * 1000000u + 250u, got.sensor_time);
  }
}

// Whether a leader started a block: some slot of its record holds the block id.
bool holdsBlock(ZTAPI::TImgData* r, uint64_t block) {
  if (!r) return false;
  std::lock_guard<std::mutex> g(r->mutex);
  for (const auto& s : r->slots)
    if (s.block_id == block && s.buffer) return true;
  return false;
}

TEST_F(GvspReception, LeadersReserveNoMoreThanTheStreamCarries) {
  dev.info().rgb_encode_type = 4;
  // The camera reported a 640 x 480 depth image and a 1280 x 720 colour image; raw and dToF sizes are unknown.
  dev.update_params({{1021, 640}, {1022, 480}, {1041, 1280}, {1042, 720}});
  struct Case {
    const char* what;
    uint16_t image_type, payload_type;
    uint32_t pixel_format, width, height;
    uint64_t data_size;
    int record;
    bool accepted;
  } cases[] = {
      {"depth of the reported size", 1, 1, kMono16, 640, 480, 0, 1, true},
      {"depth of twice the reported pixels", 1, 1, kMono16, 640, 480 * 2 + 2, 0, 1, false},
      {"amplitude 8000 x 8000 (128 MB)", 2, 1, kMono16, 8000, 8000, 0, 2, false},
      {"dToF of a full-HD image", 7, 1, kMono16, 1920, 1080, 0, 7, true},
      {"raw 4096 x 3000", 3, 1, kMono16, 4096, 3000, 0, 3, false},
      {"colour 4:2:0 of the reported size", 14, 1, 0x020C0001, 1280, 720, 0, 4, true},
      {"JPEG of 2 MiB", 4, 6, 0, 0, 0, 2u << 20, 4, true},
      {"JPEG of 200 MiB", 4, 6, 0, 0, 0, 200u << 20, 4, false},
      {"JPEG 2000 of 2 MiB (twice that reserved)", 4, 7, 0, 0, 0, 2u << 20, 4, false},
      {"H.264 of 1 GiB", 4, 8, 0, 0, 0, 1ull << 30, 4, false},
      {"algorithm output of 400 points", 5, 0x8005, 0, 0, 0, 4124 + 400 * 16, 5, true},
      {"algorithm output of 4 GiB", 5, 0x8005, 0, 0, 0, 0xFFFFFFFFu, 5, false},
      // At each bound, and sizes whose products wrap in 64 bits to a few KiB.
      {"depth of exactly the bound", 1, 1, kMono16, 640, 960, 0, 1, true},
      {"depth of one pixel more", 1, 1, kMono16, 1, 614401, 0, 1, false},
      {"depth whose doubled pixels wrap to 64 KiB", 1, 1, kMono16, 2147516416u, 4294901761u, 0, 1, false},
      {"12-bit packed depth of exactly the bound", 1, 1, kMono12Packed, 1280, 640, 0, 1, true},
      {"12-bit packed depth whose bytes wrap to 20 KiB", 1, 1, kMono12Packed, 4294853786u, 1431693603u, 0, 1, false},
      {"JPEG of exactly the bound", 4, 6, 0, 0, 0, 1280 * 720 * 4, 4, true},
      {"JPEG of one byte more", 4, 6, 0, 0, 0, 1280 * 720 * 4 + 1, 4, false},
      {"JPEG of 2^64 - 1", 4, 6, 0, 0, 0, ~0ull, 4, false},
      {"JPEG 2000 of half the bound", 4, 7, 0, 0, 0, 1280 * 720 * 2, 4, true},
      {"JPEG 2000 of one byte more", 4, 7, 0, 0, 0, 1280 * 720 * 2 + 1, 4, false},
      {"JPEG 2000 of 2^63 (doubled: 0)", 4, 7, 0, 0, 0, 1ull << 63, 4, false},
      {"JPEG 2000 of 2^63 + 64 KiB (doubled: 128 KiB)", 4, 7, 0, 0, 0, (1ull << 63) + (64u << 10), 4, false},
      {"H.264 of 2^64 - 1", 4, 8, 0, 0, 0, ~0ull, 4, false},
      {"algorithm output of exactly the bound", 5, 0x8005, 0, 0, 0, 4124 + 640 * 480 * 16 + 1024 * 1688, 5, true},
      {"algorithm output of one byte more", 5, 0x8005, 0, 0, 0, 4124 + 640 * 480 * 16 + 1024 * 1688 + 1, 5, false},
  };
  camtest::LogCapture log;
  size_t refused = 0;
  uint64_t block = 100;
  for (const Case& c : cases) {
    Header h;
    h.block_id = ++block;
    h.format = LEADER;
    Leader l;
    l.image_type = c.image_type;
    l.payload_type = c.payload_type;
    l.pixel_format = c.pixel_format;
    l.width = c.width;
    l.height = c.height;
    l.data_size = c.data_size;
    std::vector<uint8_t> d;
    appendHeader(d, h);
    appendLeader(d, l);
    feed({d});
    EXPECT_EQ(c.accepted, holdsBlock(dev.record(c.record), block)) << c.what;
    if (!c.accepted) ++refused;
    size_t lines = 0;  // one info line per refused leader
    for (const std::string& line : log.Lines())
      if (line.rfind("info|deal_gvsp_data", 0) == 0 && line.find(" leader announces more than this stream carries, refused, bytes:") != std::string::npos)
        ++lines;
    EXPECT_EQ(refused, lines) << c.what;
  }
  // No slot anywhere reserved more than a few MiB.
  for (int type : {1, 2, 3, 4, 5, 7}) {
    ZTAPI::TImgData* r = dev.record(type);
    if (!r) continue;
    for (const auto& s : r->slots) EXPECT_LE(s.capacity, 16u << 20) << "record " << type;
  }

  // The 34 bytes as a camera sent them: header of block 0x0777, leader of a
  // JPEG 2000 image announcing 2^63 + 64 KiB, two bytes of padding.
  const std::vector<uint8_t> hostile = {0x00, 0x00, 0x07, 0x77, 0x01, 0x00, 0x00, 0x00,  // header
                                        0x00, 0x04, 0x00, 0x07,                          // image type, payload type
                                        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // seconds, nanoseconds
                                        0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // data size
                                        0x00, 0x00, 0x00, 0x09, 0xAB, 0xCD};             // frame id, padding
  ASSERT_EQ(34u, hostile.size());
  log.Clear();
  feed({hostile});
  EXPECT_FALSE(holdsBlock(dev.record(4), 0x0777));
  EXPECT_EQ(1u, log.Count("leader announces more than this stream carries, refused, bytes:18446744073709551615"));

  // A camera reporting a raw image of 2^31 x 2^31 pixels: the bound is the
  // largest block, not the product wrapped to 0.
  dev.update_params({{1512, 0x80000000u}, {1513, 0x80000000u}});
  Header h;
  h.block_id = 0x0888;
  h.format = LEADER;
  Leader l;
  l.image_type = 3;
  l.payload_type = 1;
  l.pixel_format = kMono16;
  l.width = 4096;
  l.height = 3000;
  std::vector<uint8_t> d;
  appendHeader(d, h);
  appendLeader(d, l);
  feed({d});
  EXPECT_TRUE(holdsBlock(dev.record(3), 0x0888));
}

TEST_F(GvspReception, PacketIdsBeyondTheBlockAreDropped) {
  Header h;
  h.block_id = 5;
  Leader l;
  l.image_type = 1;
  l.payload_type = 1;
  l.pixel_format = kMono16;
  l.width = 8;
  l.height = 8;  // 128 bytes: leader, one payload packet, trailer
  std::vector<uint8_t> img(128, 9);
  auto packets = buildBlock(h, l, img.data(), img.size(), 1464);
  ASSERT_EQ(3u, packets.size());
  std::vector<uint8_t> stray;
  h.format = PAYLOAD;
  h.packet_id = 40;
  appendHeader(stray, h);
  stray.insert(stray.end(), 4, 1);
  feed({packets[0], stray, packets[1], packets[2]});
  ZTAPI::TImgData* r = dev.record(1);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(3u, r->slots[0].packets.size());
  EXPECT_EQ(0, r->avail_index);
  EXPECT_EQ(128u, r->slots[0].data_len);
}

// Blocks as a camera interleaving its streams on one channel sends them:
// 50 x 50 Mono16 images of 5,000 bytes (leader, four payload packets,
// trailer), named by a letter.
struct OutOfOrder : Fed {
  struct Block {
    uint64_t id;
    int record;  // frame record that takes it
    int event;   // stream event its completion wakes
    uint32_t frame;
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> packets;
  };
  OutOfOrder() {
    dev.info().rgb_encode_type = 4;
    image('d', 1, 1, 7, 11, 1, 0x0002);
    image('e', 2, 1, 8, 12, 0, 0);
    image('a', 3, 2, 7, 11, 0, 0);
    // Amplitude with the depth block's id, as after the 16-bit ids wrapped.
    image('w', 1, 2, 9, 13, 0, 0);
    std::vector<uint8_t> jpeg = pattern(4);
    jpeg[4998] = 0xFF;
    jpeg[4999] = 0xD9;
    add('j', 4, 4, 4, 8, jpeg, [&](Leader& l) {
      l.image_type = 4;
      l.payload_type = 6;
      l.data_size = jpeg.size();
    });
    // Algorithm output carries no frame id of its own: it keeps the last
    // image leader's, block e's 8 where it is played.
    add('g', 5, 5, 5, 8, pattern(5), [](Leader& l) {
      l.payload_type = 0x8005;
      l.data_size = 5000;
    });
    // 4:2:0 colour: 50 x 67 pixels, 1.5 bytes each.
    add('c', 6, 4, 14, 9, pattern(6), [](Leader& l) {
      l.image_type = 14;
      l.payload_type = 1;
      l.pixel_format = 0x020C0001;
      l.width = 50;
      l.height = 67;
    });
  }
  static std::vector<uint8_t> pattern(int seed) {
    std::vector<uint8_t> v(5000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * (2 * seed + 1) + seed);
    return v;
  }
  template <typename F>
  void add(char name, uint64_t id, int record, int event, uint32_t frame, const std::vector<uint8_t>& bytes,
           F leader, uint16_t status = 0) {
    Header h;
    h.block_id = id;
    h.status = status;
    Leader l;
    l.frame_id = frame;
    leader(l);
    blocks[name] = {id, record, event, frame, bytes, buildBlock(h, l, bytes.data(), bytes.size(), 1464)};
    ASSERT_EQ(6u, blocks[name].packets.size()) << name;
  }
  void image(char name, uint64_t id, uint16_t type, uint32_t frame, uint32_t seconds, uint32_t interference,
             uint16_t status) {
    add(name, id, type, type, frame, pattern(static_cast<int>(id)), [&](Leader& l) {
      l.image_type = type;
      l.payload_type = 1;
      l.pixel_format = kMono16;
      l.width = 50;
      l.height = 50;
      l.seconds = seconds;
      l.interference = interference;
    }, status);
  }
  // Feeds "d0-4 a* d5": packets 0 to 4 of block d, all of a, packet 5 of d.
  void play(const std::string& sequence) {
    std::istringstream in(sequence);
    std::string step;
    while (in >> step) {
      const Block& b = blocks.at(step[0]);
      size_t from = 0, to = b.packets.size() - 1;
      if (step.substr(1) != "*") {
        from = to = std::stoul(step.substr(1));
        size_t dash = step.find('-');
        if (dash != std::string::npos) to = std::stoul(step.substr(dash + 1));
      }
      for (size_t i = from; i <= to; ++i) feed({b.packets.at(i)});
    }
  }
  // The stream's newest complete block, copied under the record's lock.
  bool newest(int record, ZTAPI::Data& out) {
    ZTAPI::TImgData* r = dev.record(record);
    if (!r) return false;
    std::lock_guard<std::mutex> g(r->mutex);
    if (r->avail_index < 0) return false;
    out = r->slots[r->avail_index];
    return true;
  }
  uint64_t woken(int event) { return dev.get_stream_event(event)->notify_count; }
  uint64_t wokenAll() {
    uint64_t n = 0;
    for (int t = 0; t < 16; ++t) n += woken(t);
    return n;
  }
  // The newest block of the record is `name`, whole and stamped with its own frame id.
  void expectNewest(int record, char name, const std::string& what) {
    ZTAPI::Data d;
    if (name == 0) {
      EXPECT_FALSE(newest(record, d)) << what << ": record " << record;
      return;
    }
    ASSERT_TRUE(newest(record, d)) << what << ": record " << record;
    const Block& b = blocks.at(name);
    EXPECT_EQ(b.id, d.block_id) << what;
    EXPECT_EQ(b.frame, d.frame_id) << what;
    ASSERT_EQ(b.bytes.size(), d.data_len) << what;
    EXPECT_EQ(0, std::memcmp(b.bytes.data(), d.buffer.get(), b.bytes.size())) << what;
  }
  std::map<char, Block> blocks;
};

// A camera sending depth and amplitude on one channel may interleave them:
// the amplitude leader comes before the rest of the depth block. Each block
// lands in its own record whole and wakes its own stream, once.
TEST(GvspOutOfOrder, InterleavedBlocksCompleteInTheirOwnRecords) {
  OutOfOrder c;
  // The depth block's second packet comes twice: the copy is refused, not counted.
  c.play("d0-1 a0-1 d2 d2 d3-5 a2-5");
  c.expectNewest(1, 'd', "depth");
  c.expectNewest(2, 'a', "amplitude");
  EXPECT_EQ(1u, c.woken(1));
  EXPECT_EQ(1u, c.woken(2));
}

TEST(GvspOutOfOrder, BlocksFinishingOutOfOrder) {
  struct Stream {
    int record, event;
    char newest;  // 0: none
    uint64_t woken;
  };
  const struct {
    const char* what;
    const char* sequence;
    std::vector<Stream> streams;  // every other stream stays asleep
  } cases[] = {
      {"trailer after the next leader of its stream", "d0-4 e0 d5 e1-5", {{1, 1, 'e', 2}}},
      {"repeated trailer of a superseded block", "d* e* a0 d5", {{1, 1, 'e', 2}, {2, 2, 0, 0}}},
      {"older block completing after a newer one", "d0-4 e* d5", {{1, 1, 'e', 1}}},
      {"older block completing after a newer one, another block open", "d0-4 e* a0 d5",
       {{1, 1, 'e', 1}, {2, 2, 0, 0}}},
      {"repeated trailer of the newest block", "d* d5 a0 d5", {{1, 1, 'd', 1}}},
      {"repeated trailers of two published blocks", "d0-4 e0 d5 e1-5 d5 e5", {{1, 1, 'e', 2}}},
      {"trailer after the newer block completed", "d0-3 a* d4-5", {{1, 1, 'd', 1}, {2, 2, 'a', 1}}},
      {"trailer after a JPEG leader and packet", "d0-4 j0-1 d5 j2-5", {{1, 1, 'd', 1}, {4, 4, 'j', 1}}},
      {"algorithm output finishing after a depth leader", "e* g0-4 d0 g5", {{5, 5, 'g', 1}, {1, 1, 'e', 1}}},
      {"4:2:0 colour finishing after a depth leader", "c0-4 d0 c5", {{4, 14, 'c', 1}, {1, 1, 0, 0}}},
      {"late trailer of a block whose id an unfinished older block of another stream carries",
       "d0-4 w0-4 e0 w5", {{2, 2, 'w', 1}, {1, 1, 0, 0}}},
  };
  for (const auto& c : cases) {
    OutOfOrder fresh;
    fresh.play(c.sequence);
    uint64_t all = 0;
    for (const Stream& s : c.streams) {
      fresh.expectNewest(s.record, s.newest, c.what);
      EXPECT_EQ(s.woken, fresh.woken(s.event)) << c.what << ": event " << s.event;
      all += s.woken;
    }
    EXPECT_EQ(all, fresh.wokenAll()) << c.what;
    for (int t : {1, 2, 4, 5, 14}) EXPECT_EQ(0, fresh.dev.frame_loss(t)) << c.what << ": type " << t;
  }
}

// Sensor time, frame id, interference and status of a block are its own
// leader's, whatever leaders came between; the amplitude block takes the
// interference of the depth leader before it.
TEST(GvspOutOfOrder, AnEarlierBlockKeepsItsOwnLeaderValues) {
  OutOfOrder c;
  c.play("d0-4 a0-4 e0 d5 a5");
  ZTAPI::Data d;
  const struct {
    int record;
    char name;
    uint64_t sensor_time;
    uint32_t interference, status;
  } stamps[] = {{1, 'd', 11000000, 1, 2}, {2, 'a', 11000000, 1, 2}};
  for (const auto& s : stamps) {
    c.expectNewest(s.record, s.name, "earlier block");
    ASSERT_TRUE(c.newest(s.record, d));
    EXPECT_EQ(s.sensor_time, d.sensor_time) << s.name;
    EXPECT_EQ(s.interference, d.multi_machine) << s.name;
    EXPECT_EQ(s.status, d.error_code) << s.name;
  }
  c.play("e1-5");
  c.expectNewest(1, 'e', "newer block");
  ASSERT_TRUE(c.newest(1, d));
  EXPECT_EQ(12000000u, d.sensor_time);
  EXPECT_EQ(0u, d.multi_machine);
  EXPECT_EQ(0u, d.error_code);
  EXPECT_EQ(2u, c.woken(1));
  EXPECT_EQ(1u, c.woken(2));
}

// A trailer is checked against its own block's leader: the depth trailer
// carrying the JPEG leader's payload type is refused and counted as a depth
// loss; the right one then completes the block.
TEST(GvspOutOfOrder, ATrailerMatchesItsOwnLeader) {
  OutOfOrder c;
  std::vector<uint8_t> wrong;
  Header h;
  h.block_id = 1;
  h.packet_id = 5;
  h.format = TRAILER;
  appendHeader(wrong, h);
  appendTrailer(wrong, 6);
  c.play("d0-4 j0-1");
  c.feed({wrong});
  EXPECT_EQ(1, c.dev.frame_loss(1));
  EXPECT_EQ(0, c.dev.frame_loss(4));
  EXPECT_EQ(0u, c.wokenAll());
  c.play("d5");
  c.expectNewest(1, 'd', "after the right trailer");
  EXPECT_EQ(1u, c.woken(1));
}

// In multi-channel mode each stream has its receive thread and its own block
// ids: a late trailer on the amplitude channel finds the amplitude block of
// that id, never the unfinished depth block of the same id.
TEST(GvspOutOfOrder, ChannelsKeepTheirOwnBlockIds) {
  OutOfOrder c;
  c.image('A', 1, 2, 7, 11, 0, 0);  // amplitude, the depth block's id
  c.image('B', 2, 2, 8, 12, 0, 0);
  c.play("d0-4");  // depth channel: block 1 waits for its last packet
  // Amplitude channel: its block 1, its block 2's leader, then block 1's trailer.
  std::thread([&] { c.play("A0-4 B0 A5"); }).join();
  c.expectNewest(2, 'A', "amplitude");
  EXPECT_EQ(1u, c.woken(2));
  EXPECT_EQ(1u, c.wokenAll());
  c.play("d5");
  c.expectNewest(1, 'd', "depth");
  EXPECT_EQ(1u, c.woken(1));
}

// Synchronised frames look for the depth frame id among complete blocks
// only: a slot that a later leader took keeps its old frame id until its
// trailer stamps the new one.
TEST(GvspOutOfOrder, FrameIdMatchingTakesCompleteBlocksOnly) {
  OutOfOrder c;
  Access::enable(c.dev, true, false, true);
  c.dev.sync_frame = true;
  const std::string amplitude = "pqrst";  // frames 8 to 12, blocks 10 to 14
  for (int i = 0; i < 5; ++i) c.image(amplitude[i], 10 + i, 2, 8 + i, 20 + i, 0, 0);
  c.image('D', 20, 1, 8, 30, 0, 0);
  // Frame 11 takes frame 8's slot and stays unfinished; frame 12's leader moves on.
  c.play("p* q* r* s0-2 t0 D*");
  ASSERT_EQ(OV_SUCCESS, c.dev.get_one_frame(200));
  ZTAPI::Data amp;
  ASSERT_TRUE(c.dev.get_img_data_ex(2, amp));
  EXPECT_EQ(10u, amp.frame_id) << "the newest complete block, frame 8 being gone";
  EXPECT_EQ(12u, amp.block_id);
  ASSERT_EQ(5000u, amp.data_len);
  EXPECT_EQ(0, std::memcmp(c.blocks.at('r').bytes.data(), amp.buffer.get(), 5000));
}

TEST_F(GvspReception, SilentStreamWatch) {
  Access::enable(dev, true, false);
  camtest::LogCapture log;
  int len = 0;
  for (int i = 0; i < 30; ++i) dev.deal_gvsp_data(nullptr, nullptr, len, nullptr, nullptr);
  EXPECT_EQ(30, Access::errors(dev).load());
  EXPECT_EQ(0u, log.Count("deal_gvsp_data trigger heart beat check"));
  dev.deal_gvsp_data(nullptr, nullptr, len, nullptr, nullptr);
  EXPECT_EQ(0, Access::errors(dev).load());
  EXPECT_EQ(1u, log.Count("deal_gvsp_data trigger heart beat check"));
  EXPECT_EQ(1u, log.Count("data empty... maybe all stream disenabled or need reconnect, socket error count:31. start"));
  // In trigger mode silence is normal: only the count is reset.
  dev.update_params({{1069, 1}});
  for (int i = 0; i < 31; ++i) dev.deal_gvsp_data(nullptr, nullptr, len, nullptr, nullptr);
  EXPECT_EQ(0, Access::errors(dev).load());
  EXPECT_EQ(1u, log.Count("deal_gvsp_data trigger heart beat check"));
}

TEST_F(GvspReception, InterferenceMonitorLogsStartAndEnd) {
  camtest::LogCapture log;
  auto depth = [&](uint64_t block, uint32_t flag) {
    Header h;
    h.block_id = block;
    Leader l;
    l.image_type = 1;
    l.payload_type = 1;
    l.pixel_format = kMono16;
    l.width = 4;
    l.height = 4;
    l.interference = flag;
    std::vector<uint8_t> img(32, 1);
    feed(buildBlock(h, l, img.data(), img.size(), 1464));
  };
  depth(1, 1);
  EXPECT_EQ(1u, log.Count(" detect multi machine interference, data maybe not correct"));
  for (uint64_t b = 2; b < 6; ++b) depth(b, 0);
  EXPECT_EQ(0u, log.Count(" multi machine interference end"));
  depth(6, 0);
  EXPECT_EQ(1u, log.Count(" multi machine interference end, happen "));
}

}  // namespace
