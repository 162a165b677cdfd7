// PTP datagrams through the master's receive loop (work_recv of the socket
// pair that Ptp::start opens): a camera and a stranger, each on a loopback
// address of this process, send the input's datagrams to the master's event
// (31900) and general (32000) ports, then the camera sends a Delay_Req as
// the end mark. A fresh master (and so socket pair and loop) per input.
// Input: datagrams (fuzz_udp_peer.h; the second port is the general one),
// at most 60, so that the mark always finds room among the pending
// requests.
// Checks, read byte by byte from the datagrams: the master keeps (or has
// answered with a Delay_Resp to the camera's event port) exactly the
// camera's Delay_Req messages of its domain that reached the event port
// (each of at least 44 bytes), plus the mark; nothing of the stranger's nor
// of the general port.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "fuzz_quiet.h"
#include "fuzz_udp_peer.h"
#include "ptp.h"
#include "ptp_wire.h"

namespace wire = ovwire::ptp;

namespace {

bool keptRequest(const fuzzcam::Datagram& d) {
  const std::vector<uint8_t>& b = d.bytes;
  return !d.other && !d.second && b.size() >= 44 && (b[0] & 0x0F) == 1 && b[4] == 10;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  const std::vector<fuzzcam::Datagram> ds = fuzzcam::SplitDatagrams(data, size, 60);
  static const std::string master_ip = fuzzcam::OwnLoopback(1), camera_ip = fuzzcam::OwnLoopback(2),
                           stranger_ip = fuzzcam::OwnLoopback(3);
  // The camera listens where the master answers Delay_Req (its event port).
  fuzzcam::UdpPeer camera(camera_ip, wire::kEventPort), stranger(stranger_ip, 0);
  ZTAPI::Ptp master(master_ip, camera_ip, 5);
  if (master.start() != 1) __builtin_trap();

  const sockaddr_in event = fuzzcam::LoopbackAddress(master_ip, wire::kEventPort),
                    general = fuzzcam::LoopbackAddress(master_ip, wire::kGeneralPort);
  size_t expected = 1;
  for (const fuzzcam::Datagram& d : ds) {
    (d.other ? stranger : camera).SendTo(d.second ? general : event, d.bytes);
    if (keptRequest(d)) ++expected;
  }
  std::vector<uint8_t> mark(wire::kDelayReqSize);
  wire::create_delay_req(mark.data(), 0x0123456789ABCDEFull, wire::kDomain, 7, 0xFFFF, wire::Nanosecond());
  camera.SendTo(event, mark);

  // A request the loop took is pending, or answered by a cycle of the
  // master (every 500 ms): answers are counted before the pending ones, so
  // that one a cycle moves meanwhile is never counted twice.
  size_t answered = 0;
  auto answers = [&] {
    std::vector<uint8_t> d;
    sockaddr_in from{};
    while (camera.Receive(d, from, 0))
      if (d.size() >= 34 && (d[0] & 0x0F) == 9) ++answered;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    answers();
    if (answered + master.pendingCount() >= expected || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  master.stop();
  answers();
  const size_t pending = master.pendingCount();
  if (pending > ZTAPI::Ptp::kMaxPending || pending + answered != expected) __builtin_trap();
  return 0;
}
