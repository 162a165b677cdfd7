/*
 * Builds synthetic camera frames and sends them as GVSP blocks while the emulator's start register
 * reads 1. The paced thread (pacedStep) and a caller's thread (SendFrame) both end in sendFrame,
 * which chooses the blocks from the configuration. It passes each one to sendBlock, which looks up
 * the destination in the stream-channel registers, splits the data into packets and applies the
 * fault switches. send_mu_ admits one frame at a time and is taken before mu_, which guards
 * configuration and faults.
 */
#include "gvsp_streamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "gvsp_wire.h"

namespace ovemu {

namespace {
using namespace ovwire::gvsp;
const uint32_t kStartReg = 0x10000000;
const uint32_t kChannelsReg = 0x0904;
}  // namespace

GvspStreamer::GvspStreamer(GigeEmulator& emulator, StreamConfig config) : emu_(emulator), cfg_(std::move(config)) {}

// Joins the thread while every member it uses still exists; members declared after sender_ are
// destroyed before it.
GvspStreamer::~GvspStreamer() { Stop(); }

bool GvspStreamer::Start() {
  // Asked again before each wait, so a new fps from SetConfig takes effect without a restart. 20
  // fps gives 50000 us; the max keeps an fps of 0 from dividing by zero.
  auto period = [this] {
    std::lock_guard<std::mutex> g(mu_);
    return int64_t(1000000 / std::max(1, cfg_.fps));
  };
  return sender_.Start(emu_.Config().bind_ip, kSourcePort, 8 << 20, period, [this] { pacedStep(); });
}

void GvspStreamer::pacedStep() {
  std::lock_guard<std::mutex> s(send_mu_);
  uint32_t start = 0;
  if (!held_ && emu_.GetRegister(kStartReg, start) && start == 1) sendFrame();
}

void GvspStreamer::Hold(bool on) {
  // pacedStep holds this lock for a whole frame, so taking it here waits for that frame to finish.
  std::lock_guard<std::mutex> s(send_mu_);
  held_ = on;
}

bool GvspStreamer::SendFrame() {
  std::lock_guard<std::mutex> s(send_mu_);
  uint32_t start = 0;
  if (!emu_.GetRegister(kStartReg, start) || start != 1) return false;
  sendFrame();
  return true;
}

void GvspStreamer::Stop() { sender_.Stop(); }

void GvspStreamer::SetFaults(const StreamFaults& f) {
  std::lock_guard<std::mutex> g(mu_);
  faults_ = f;
}

void GvspStreamer::SetConfig(const StreamConfig& c) {
  std::lock_guard<std::mutex> g(mu_);
  cfg_ = c;
}

std::vector<uint8_t> GvspStreamer::DepthImage(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint16_t z = static_cast<uint16_t>(1000 + x + 2 * y);
      size_t i = (size_t(y) * w + x) * 2;
      out[i] = uint8_t(z);
      out[i + 1] = uint8_t(z >> 8);
    }
  return out;
}

std::vector<uint8_t> GvspStreamer::AmplitudeImage(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint16_t v = static_cast<uint16_t>((uint64_t(x) * y) % 4096);
      size_t i = (size_t(y) * w + x) * 2;
      out[i] = uint8_t(v);
      out[i + 1] = uint8_t(v >> 8);
    }
  return out;
}

std::vector<uint8_t> GvspStreamer::PackMono12(const std::vector<uint8_t>& mono16) {
  std::vector<uint8_t> out;
  size_t n = mono16.size() / 2;
  out.reserve(n * 3 / 2 + 2);
  // Two 12-bit pixels become three bytes: high bits of a, both low nibbles (b's on top), high bits
  // of b. 0x123 and 0x456 give 12 63 45. An odd last pixel is paired with 0.
  for (size_t i = 0; i < n; i += 2) {
    uint16_t a = uint16_t(mono16[2 * i] | (mono16[2 * i + 1] << 8)) & 0x0FFF;
    uint16_t b = i + 1 < n ? uint16_t(mono16[2 * i + 2] | (mono16[2 * i + 3] << 8)) & 0x0FFF : 0;
    out.push_back(uint8_t(a >> 4));
    out.push_back(uint8_t(((b & 0x0F) << 4) | (a & 0x0F)));
    out.push_back(uint8_t(b >> 4));
  }
  return out;
}

void GvspStreamer::sendFrame() {
  StreamConfig c;
  StreamFaults f;
  {
    std::lock_guard<std::mutex> g(mu_);
    c = cfg_;
    f = faults_;
    // f was copied first, so the frame that brings the count to 0 still has the faults and the
    // next one has none. A negative count never runs down.
    if (faults_.frames > 0 && --faults_.frames == 0) faults_ = StreamFaults();
  }
  // A silent frame uses up one of the counted frames but leaves the frame id and the sent count
  // alone.
  if (f.silent) return;
  uint32_t channels = 1;
  emu_.GetRegister(kChannelsReg, channels);
  const bool multi = channels >= 2;
  ++frame_id_;
  auto faulty = [&](int type) { return f.image_type == 0 || f.image_type == type; };
  // Held until the last block is out because sendBlock reads cfg_ and faults_send_ directly;
  // SetConfig and SetFaults wait meanwhile.
  std::lock_guard<std::mutex> g(mu_);
  faults_send_ = f;
  const auto amplitude = [&] {
    if (c.amplitude) sendBlock(0, 2, 1, c.depth_format, AmplitudeImage(c.width, c.height), faulty(2));
  };
  if (c.amplitude_first) amplitude();
  if (c.depth)
    sendBlock(multi ? 1 : 0, 1, 1, c.depth_format,
              c.depth_bytes.empty() ? DepthImage(c.width, c.height) : c.depth_bytes, faulty(1));
  if (!c.amplitude_first) amplitude();
  if (c.raw) sendBlock(0, 3, 1, kMono12Packed, PackMono12(AmplitudeImage(c.width, c.height)), faulty(3));
  if (c.jpeg && !c.jpeg_bytes.empty()) sendBlock(multi ? 2 : 0, 4, 6, 0, c.jpeg_bytes, faulty(4));
  if (c.dtof) sendBlock(0, 7, 1, kMono16, DepthImage(c.width, c.height), faulty(7));
  if (!c.twod_bytes.empty())
    sendBlock(multi ? 2 : 0, c.twod_image_type, 1, c.twod_format, c.twod_bytes, faulty(4), c.twod_width, c.twod_height);
  // frame_id_ has already been incremented, so with three blocks the first frame sends index 1,
  // then 2, then 0.
  const std::vector<uint8_t>& algorithm =
      c.algorithm_blocks.empty() ? c.algorithm_bytes : c.algorithm_blocks[frame_id_ % c.algorithm_blocks.size()];
  if (c.algorithm && !algorithm.empty()) sendBlock(multi ? 3 : 0, 5, c.algorithm_payload, 0, algorithm, faulty(5));
  ++frames_sent_;
}

void GvspStreamer::sendBlock(int channel, uint16_t image_type, uint16_t payload_type, uint32_t pixel_format,
                             const std::vector<uint8_t>& bytes, bool faulty, uint32_t width, uint32_t height) {
  // Each channel's registers lie 0x40 after the previous one's: channel 2 has its port at 0x0D80
  // and its address at 0x0D98. A channel with no address or port is skipped without using up a
  // block id.
  const uint32_t stride = 0x40 * static_cast<uint32_t>(channel);
  uint32_t ip = 0, port = 0, packet = 0;
  if (!emu_.GetRegister(0x0D18 + stride, ip) || !emu_.GetRegister(0x0D00 + stride, port) ||
      !emu_.GetRegister(0x0D04 + stride, packet) || port == 0 || ip == 0)
    return;
  Header h;
  h.extended = cfg_.extended_ids;
  // One counter serves all channels. 16-bit ids go from 0xFFFF back to 1, leaving out 0.
  if (++block_id_ > (h.extended ? ~0ull : 0xFFFFull)) block_id_ = 1;
  h.block_id = block_id_;
  // The packet size register counts the IP, UDP and GVSP headers too. A size too small for them
  // gives 0 instead of wrapping around.
  size_t per_packet = packet > kIpUdpHeaders + h.length() ? packet - kIpUdpHeaders - h.length() : 0;
  Leader l;
  l.image_type = image_type;
  l.payload_type = payload_type;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  l.seconds = static_cast<uint32_t>(us / 1000000);
  l.nanoseconds = static_cast<uint32_t>(us % 1000000) * 1000;
  l.pixel_format = pixel_format;
  l.width = width ? width : cfg_.width;
  l.height = height ? height : cfg_.height;
  l.frame_id = frame_id_;
  l.interference = image_type == 1 ? cfg_.interference : 0;
  l.data_size = bytes.size();
  std::vector<std::vector<uint8_t>> packets = buildBlock(h, l, bytes.data(), bytes.size(), per_packet);
  if (packets.size() < 2) return;
  const StreamFaults& f = faults_send_;
  if (faulty) {
    if (f.wrong_trailer) {
      std::vector<uint8_t>& t = packets.back();
      ovwire::put16(&t[h.length() + 2], static_cast<uint16_t>(payload_type + 1));
    }
    if (f.mark_resent)
      for (size_t i = 1; i + 1 < packets.size(); ++i) ovwire::put16(&packets[i][0], kStatusResent);
    // Leader and trailer keep their places: packets 0 1 2 3 4 go out as 0 3 2 1 4.
    if (f.reorder) std::reverse(packets.begin() + 1, packets.end() - 1);
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::vector<uint8_t>& p = packets[i];
    // The id is read back from the packet because, after a reorder, its position no longer tells
    // it.
    Header ph;
    parseHeader(p.data(), p.size(), ph);
    if (faulty && f.drop_ids.count(ph.packet_id)) continue;
    if (faulty && f.loss > 0) {
      // Xorshift step; the top 53 bits become a fraction from 0 up to but not including 1. The
      // state carries on across blocks, and one draw decides for both copies of a duplicated
      // packet.
      rng_ ^= rng_ << 13;
      rng_ ^= rng_ >> 7;
      rng_ ^= rng_ << 17;
      if (double(rng_ >> 11) / double(1ull << 53) < f.loss) continue;
    }
    int times = faulty && f.duplicate && ph.format == PAYLOAD ? 2 : 1;
    for (int k = 0; k < times; ++k) sender_.SendTo(ip, port, p.data(), p.size());
  }
}

}  // namespace ovemu
