// The UDP socket's receive loops, started the way the product starts them:
// the select thread with batch delivery (StartRecvTaskSelect, as the stream,
// IMU and laser channels), the receive in the caller's thread
// (StartRecvBlock, as the Brisel image pull and the network set-up) and the
// blocking thread (StartRecvTask). A camera peer on 127.0.0.1 and a second
// sender on 127.0.0.2 send the input's datagrams, then an end mark from the
// camera, to the socket on a loopback address no other process holds; a
// fresh socket per input.
// Input: byte 0: bits 0-1 the loop (0 select, 1 caller's thread, 2 blocking,
// 3 select with a pause between batches), bit 2 connected to the camera (as
// the product connects), bit 3 the select thread accepts only the camera's
// address; byte 1: the receive buffer (0: the loop's own, else 16 bytes a
// step); then datagrams (fuzz_udp_peer.h).
// Checks: the callback gets exactly the datagrams the socket may pass on,
// whole and in order (a connected socket never sees the second sender,
// a filtered one counts its datagrams instead, one longer than the buffer is
// counted and dropped, an empty one is a pass without data), then the mark.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_quiet.h"
#include "fuzz_udp_peer.h"
#include "socket_udp.h"

namespace {

const std::vector<uint8_t> kMark = {0xFF, 'E', 'N', 'D'};

struct Got {
  std::vector<uint8_t> bytes;
  std::string from;
};

struct Model {
  std::vector<Got> passed;
  uint64_t truncated = 0;
  uint64_t foreign = 0;
};

// The threads name the camera as the sender; the caller's-thread loop names
// each datagram's own.
Model expect(const std::vector<fuzzcam::Datagram>& ds, bool connected, bool only_camera, unsigned buffer,
             bool own_sender) {
  Model m;
  for (const fuzzcam::Datagram& d : ds) {
    if (d.other && connected) continue;  // the system drops it
    if (d.other && only_camera) {
      ++m.foreign;
      continue;
    }
    if (d.bytes.size() > buffer) {
      ++m.truncated;
      continue;
    }
    if (!d.bytes.empty()) m.passed.push_back({d.bytes, d.other && own_sender ? "127.0.0.2" : "127.0.0.1"});
  }
  m.passed.push_back({kMark, "127.0.0.1"});
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 2) return 0;
  const int loop = data[0] & 3;
  const bool select_loop = loop == 0 || loop == 3;
  const bool connected = data[0] & 4;
  const bool only_camera = select_loop && (data[0] & 8);
  const unsigned buffer_step = data[1];
  const std::vector<fuzzcam::Datagram> ds = fuzzcam::SplitDatagrams(data + 2, size - 2, 64);

  fuzzcam::UdpPeer camera("127.0.0.1", 0), other("127.0.0.2", 0);
  // The socket under test on an address of this process's own: what other
  // programs on the machine send to a port of 127.0.0.1 they believe theirs
  // never reaches it.
  static const std::string local_ip = fuzzcam::OwnLoopback(1);
  ZTAPI::SocketUdp s;
  int local_port = 0, remote_port = camera.Port();
  if (connected) {
    if (!s.InitWithBindConn(local_ip, "127.0.0.1", local_port, remote_port, 1000)) __builtin_trap();
  } else if (!s.InitSock("127.0.0.1", remote_port, 1000) || !s.BindSock(local_ip, local_port)) {
    __builtin_trap();
  }
  if (buffer_step) s.SetRecvBufferSize(16 * buffer_step);
  if (only_camera) s.AcceptOnlyFrom(htonl(INADDR_LOOPBACK));
  if (loop == 3) s.SetBatchPause(200);
  const unsigned buffer = buffer_step ? 16 * buffer_step : select_loop ? 9000 : 1472;
  const Model m = expect(ds, connected, only_camera, buffer, loop == 1);

  fuzzcam::Taken<Got> taken;
  auto keep = [&taken](const char* from, const unsigned char* d, int& len, ZTAPI::SocketUdp*, void*) {
    if (d == nullptr) return false;
    if (len <= 0 || from == nullptr) __builtin_trap();
    taken.Add({std::vector<uint8_t>(d, d + len), from});
    return false;
  };
  auto send_all = [&] {
    const sockaddr_in to = fuzzcam::LoopbackAddress(local_ip, local_port);
    for (const fuzzcam::Datagram& d : ds) (d.other ? other : camera).SendTo(to, d.bytes);
    camera.SendTo(to, kMark);
  };
  auto all_in = [&m](const std::vector<Got>& g) { return g.size() >= m.passed.size(); };
  if (loop == 1) {
    // Runs in this thread until the callback says it is done.
    send_all();
    s.StartRecvBlock(
        5000,
        [&](const char* from, const unsigned char* d, int& len, ZTAPI::SocketUdp* u, void* v) {
          keep(from, d, len, u, v);
          return all_in(taken.Items());
        },
        nullptr);
  } else {
    if (select_loop)
      s.StartRecvTaskSelect(keep, nullptr, 50);
    else
      s.StartRecvTask(keep, nullptr, 50);
    send_all();
    taken.WaitUntil(all_in, 5000);
  }
  s.CloseSock();
  s.JoinRecvThread();

  const std::vector<Got> got = taken.Items();
  bool same = got.size() == m.passed.size();
  for (size_t i = 0; same && i < got.size(); ++i)
    same = got[i].bytes == m.passed[i].bytes && got[i].from == m.passed[i].from;
  if (!same) {
    std::fprintf(stderr, "taken %zu datagrams, expected %zu:", got.size(), m.passed.size());
    for (const Got& g : got) std::fprintf(stderr, " %zu bytes from %s;", g.bytes.size(), g.from.c_str());
    std::fprintf(stderr, "\n");
    __builtin_trap();
  }
  if (s.TruncatedCount() != m.truncated || s.ForeignCount() != m.foreign) __builtin_trap();
  return 0;
}
