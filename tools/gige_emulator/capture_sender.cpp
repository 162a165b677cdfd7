/*
 * Watches an emulator's registers and, once capture mode, host port and host address have all been
 * written, sends one frame to that host as datagrams. onWrite collects the three values and fills
 * queue_ under mu_; sender_, started at the first capture, takes one datagram from the queue per
 * callback. Datagrams builds the sequence and works in the faults that the options ask for.
 */
#include "capture_sender.h"

#include <algorithm>

#include "capture_wire.h"

namespace ovemu {

namespace cw = ovwire::capture;

CaptureSender::CaptureSender(GigeEmulator& emulator, std::vector<uint8_t> frame, CaptureOptions options)
    : emulator_(emulator), frame_(std::move(frame)), options_(std::move(options)) {
  // The camera accepts the capture registers.
  for (uint32_t reg : {cw::kCaptureModeReg, cw::kGrayDataReg, cw::kHostPortReg, cw::kHostAddressReg}) {
    uint32_t v = 0;
    // Only a register that cannot be read is created, so an existing value survives.
    if (!emulator_.GetRegister(reg, v)) emulator_.SetRegister(reg, 0);
  }
  emulator_.OnRegisterWrite([this](uint32_t a, uint32_t v) { onWrite(a, v); });
}

CaptureSender::~CaptureSender() {
  // The hook goes first, as a later write would otherwise call into a sender that is being torn
  // down.
  emulator_.OnRegisterWrite(nullptr);
  sender_.Stop();
}

std::vector<std::vector<uint8_t>> CaptureSender::Datagrams(uint32_t host_port) const {
  (void)host_port;
  // At least one, since the next line divides by it. The sub-frames are equal in size: 10 bytes in
  // 3 sub-frames give 3 each.
  const uint32_t subs = std::max<uint32_t>(1, options_.sub_frames);
  const uint32_t frame_size = static_cast<uint32_t>(frame_.size() / subs);
  std::vector<std::vector<uint8_t>> out;
  if (options_.bad_header_first) {
    std::vector<uint8_t> bad = cw::Build(cw::Packet{cw::kLeaderType, 0, options_.frame_id}, nullptr, 0);
    std::swap(bad[0], bad[1]);
    out.push_back(bad);
  }
  cw::Packet leader;
  leader.type = cw::kLeaderType;
  leader.frame_id = options_.frame_id;
  leader.total_sub_frames = subs;
  leader.frame_size = frame_size;
  leader.width = options_.width;
  leader.height = options_.height;
  leader.format = options_.format;
  out.push_back(cw::Build(leader, nullptr, 0));
  uint16_t packet_id = 1;
  std::vector<std::vector<uint8_t>> data;
  for (uint32_t s = 0; s < subs; ++s) {
    // The leader still announces the full number, so of three sub-frames the host receives 0 and 1
    // and misses 2.
    if (options_.missing_sub_frame && s == subs - 1) continue;
    for (size_t off = 0; off < frame_size; off += cw::kMaxPayload) {
      cw::Packet p;
      p.type = cw::kDataType;
      // Runs on across sub-frames instead of restarting at each one.
      p.packet_id = packet_id++;
      p.frame_id = options_.frame_id;
      p.sub_frame_id = s;
      size_t n = std::min<size_t>(cw::kMaxPayload, frame_size - off);
      data.push_back(cw::Build(p, frame_.data() + size_t(s) * frame_size + off, n));
    }
  }
  if (options_.reverse) {
    // Whole sub-frames last first; the pieces of each keep their order.
    std::stable_sort(data.begin(), data.end(), [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
      cw::Packet pa, pb;
      cw::Parse(a.data(), a.size(), pa);
      cw::Parse(b.data(), b.size(), pb);
      return pa.sub_frame_id > pb.sub_frame_id;
    });
  }
  // Done after the sorting, so it doubles whichever packet goes out first: a, b becomes a, a, b.
  if (options_.overshoot && !data.empty()) data.insert(data.begin() + 1, data.front());
  if (options_.foreign_frame && !data.empty()) {
    cw::Packet p;
    p.type = cw::kDataType;
    p.frame_id = options_.frame_id + 1;
    std::vector<uint8_t> junk(64, 0xEE);
    data.insert(data.begin() + data.size() / 2, cw::Build(p, junk.data(), junk.size()));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void CaptureSender::onWrite(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> lk(mu_);
  if (address == cw::kCaptureModeReg) {
    // Writing the mode starts over: 2 arms a capture, another value disarms it, and port and
    // address must be written afterwards.
    mode_ = value == 2;
    port_ = address_ = 0;
  } else if (address == cw::kHostPortReg) {
    port_ = value;
  } else if (address == cw::kHostAddressReg) {
    address_ = value;
  }
  // Zero counts as not yet written, so port and address may come in either order.
  if (!mode_ || !port_ || !address_) return;
  for (auto& d : Datagrams(port_)) queue_.push_back(std::move(d));
  // Each capture needs the mode written again; port_ and address_ stay, because the sender reads
  // them for every datagram.
  mode_ = false;
  captures_++;
  if (!started_) start();
}

void CaptureSender::start() {
  started_ = true;
  const std::string from = options_.other_sender.empty() ? emulator_.Config().bind_ip : options_.other_sender;
  sender_.Start(
      from, 0, 1 << 20, [] { return int64_t(50); },
      [this] {
        std::vector<uint8_t> d;
        uint32_t ip = 0, port = 0;
        {
          // Released before SendTo, so register writes do not wait for the network.
          std::lock_guard<std::mutex> lk(mu_);
          if (queue_.empty()) return;
          d = std::move(queue_.front());
          queue_.pop_front();
          ip = address_;
          port = port_;
        }
        sender_.SendTo(ip, port, d.data(), d.size());
      });
}

}  // namespace ovemu
