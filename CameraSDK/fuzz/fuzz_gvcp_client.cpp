// The GVCP client's side of an exchange (exchange, checkResponse, the
// request-specific reading of replies) against a camera on loopback that
// answers each request with what the input says. Input: a request byte, a
// flag byte (bit 0: the retry switch, bit 1: time-out below the retry
// slice), a u32 address and a u16 count (big-endian), then replies, each
// [u16 big-endian length][mode][bytes]: mode bit 0 writes the request's id
// into the reply, bit 1 the expected acknowledge code, so replies get past
// those checks. A request past the last reply gets an empty datagram (read
// as no reply, without a wait). A new client and camera per input.
// Checks against a transcription of the acknowledge rules: the result, the
// number of attempts, the value or bytes delivered, nothing written past
// the caller's buffer, and every attempt of a request the same datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_peer_thread.h"
#include "fuzz_quiet.h"
#include "gvcp.h"
#include "gvcp_wire.h"
#include "ov_wait_by.h"

namespace {

using namespace ovwire::gvcp;
using Bytes = std::vector<uint8_t>;

uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// The camera: answers each request with the next reply (patched as its mode
// says) or an empty datagram, and keeps what it received and what it sent.
struct Camera {
  int fd = -1;
  int stop[2] = {-1, -1};
  uint16_t port = 0;
  std::vector<std::pair<uint8_t, Bytes>> replies;
  std::vector<Bytes> requests, sent;

  Camera() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stop) != 0)
      __builtin_trap();
    port = ntohs(a.sin_port);
  }
  ~Camera() {
    ::close(fd);
    ::close(stop[0]);
    ::close(stop[1]);
  }
  void run() {
    uint8_t buf[2048];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (ov_test::PollWithin(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      requests.emplace_back(buf, buf + n);
      Bytes out;
      const size_t k = requests.size() - 1;
      if (k < replies.size()) {
        out = replies[k].second;
        const Bytes& req = requests.back();
        if ((replies[k].first & 1) && out.size() >= 8 && req.size() >= 8) std::memcpy(&out[6], &req[6], 2);
        if ((replies[k].first & 2) && out.size() >= 4 && req.size() >= 4) {
          const uint16_t ack = static_cast<uint16_t>(be16(req, 2) + 1);
          out[2] = uint8_t(ack >> 8);
          out[3] = uint8_t(ack);
        }
      }
      sent.push_back(out);
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
};

// The acknowledge rules, transcribed: no reply, too short, another
// acknowledge code, another request id, a failing status.
int expectedCheck(const Bytes& r, uint16_t id, uint16_t ack) {
  if (r.empty()) return -18;
  if (r.size() < 8) return -35;
  if (be16(r, 2) != ack) return -36;
  if (be16(r, 6) != id) return -32;
  const uint16_t status = be16(r, 0);
  if (status != 0 && status != 0x8001) return -static_cast<int>(status);
  return 0;
}

enum Op { GetReg, SetReg, SetRegList, GetRegBytes, GetMem, GetMemShort, SetMem, kOps };

bool exactAddress(uint32_t a) {
  for (uint32_t x : {0x10008128u, 0x10008D28u, 0x10009928u, 0x1000A528u, 0x1000B178u, 0x1002B178u, 0x1002B1B8u,
                     0x1002BDF0u, 0x1005C000u, 0x1007D800u})
    if (a == x) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 8) return 0;
  const Op op = static_cast<Op>(data[0] % kOps);
  const bool retry = data[1] & 1;
  const int timeout = (data[1] & 2) ? 200 : 1800;  // never waited for: the camera always answers
  const uint32_t address = (uint32_t(data[2]) << 24) | (uint32_t(data[3]) << 16) | (uint32_t(data[4]) << 8) | data[5];
  const uint16_t count = static_cast<uint16_t>((data[6] << 8) | data[7]);

  Camera cam;
  for (size_t i = 8; i + 3 <= size;) {
    size_t n = (size_t(data[i]) << 8) | data[i + 1];
    const uint8_t mode = data[i + 2];
    i += 3;
    n = std::min({n, size - i, size_t(4096)});
    cam.replies.emplace_back(mode, Bytes(data + i, data + i + n));
    i += n;
  }
  ZTAPI::DeviceAttribute attribute;
  attribute.support_gvcp_retry = retry;
  ZTAPI::DeviceInfo info;
  ZTAPI::GVCP client(attribute, info);
  if (client.connect("127.0.0.1", cam.port, "127.0.0.1") != 0) __builtin_trap();
  fuzzcam::PeerThread::Run([&cam] { cam.run(); });

  // What the client is given back: a value, or bytes with a guard after them.
  uint32_t value = 0xA5A5A5A5u;
  uint16_t bytes_value = 0xA5A5;
  Bytes buffer(size_t(count) + 16, 0xA5);
  uint16_t received = 0x5A5A;
  const Bytes payload(std::min<size_t>(count, 64), 0x3C);
  int r = 0;
  const auto began = std::chrono::steady_clock::now();
  switch (op) {
    case GetReg: r = client.getreg<unsigned int>(address, value, timeout); break;
    case SetReg: r = client.setreg<unsigned int>(address, 0x01020304u, timeout); break;
    case SetRegList: r = client.setreg_list({{address, 1u}, {address + 4, 2u}}, timeout); break;
    case GetRegBytes: r = client.getreg_bytes<unsigned short>(address, bytes_value, timeout); break;
    case GetMem: r = client.getmem(address, count, buffer.data(), received, false, timeout); break;
    case GetMemShort: r = client.getmem(address, count, buffer.data(), timeout); break;
    case SetMem:
      r = client.setmem(address, payload.empty() ? nullptr : payload.data(), static_cast<uint16_t>(payload.size()),
                        timeout);
      break;
    default: break;
  }
  if (::write(cam.stop[1], "x", 1) != 1) __builtin_trap();
  fuzzcam::PeerThread::Wait();
  client.stop();
  // The camera answers every request at once, so no attempt waits out its
  // time-out (200 ms at least) unless the camera thread was starved on a
  // loaded machine; then which reply met which attempt cannot be told.
  if (std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(150)) return 0;

  // Every attempt of one request resends its datagram; getreg_bytes sends one per byte.
  const std::vector<Bytes>& req = cam.requests;
  if (op != GetRegBytes)
    for (const Bytes& q : req)
      if (q != req[0]) __builtin_trap();
  const bool input_refused = (op == GetMem || op == GetMemShort) ? count == 0 : op == SetMem && payload.empty();
  if (input_refused) {
    if (r != -4 || !req.empty()) __builtin_trap();
    return 0;
  }
  if (req.empty() || req[0].size() < 8) __builtin_trap();
  const uint16_t id = be16(req[0], 6);
  const uint16_t ack = static_cast<uint16_t>(be16(req[0], 2) + 1);

  if (op == GetRegBytes) {
    // One attempt per byte, the first failure ends it; the value only on success.
    uint16_t want = 0;
    int expect = 0;
    size_t made = 0;
    for (size_t i = 0; i < 2 && expect == 0; ++i, ++made) {
      if (i >= req.size()) __builtin_trap();
      Bytes got(cam.sent[i].begin(), cam.sent[i].begin() + std::min<size_t>(cam.sent[i].size(), 1472));
      expect = expectedCheck(got, be16(req[i], 6), READREG_ACK);
      if (expect == 0 && got.size() < 12) expect = -1;
      if (expect == 0) want |= uint16_t(got[11]) << (8 * i);
    }
    if (req.size() != made || r != expect || (r == 0 ? bytes_value != want : bytes_value != 0xA5A5)) __builtin_trap();
    return 0;
  }

  // The schedule: one attempt, or with the retry switch six for memory
  // (time-out of 300 or more) and time-out / 300 for registers.
  const bool memory = op == GetMem || op == GetMemShort || op == SetMem;
  size_t attempts = 1;
  if (retry && memory && timeout >= 300) attempts = 6;
  if (retry && !memory && timeout > 300) attempts = static_cast<size_t>(timeout / 300);
  const size_t reply_size = memory && (op != SetMem) && exactAddress(address) ? count + 12u : 1472u;
  int expect = -18;
  size_t used = 0;
  Bytes last;
  while (used < attempts) {
    if (used >= cam.sent.size()) __builtin_trap();  // fewer attempts than the schedule
    const Bytes& s = cam.sent.at(used);
    last.assign(s.begin(), s.begin() + std::min(s.size(), reply_size));
    ++used;
    expect = expectedCheck(last, id, ack);
    if (expect == 0) break;
  }
  if (req.size() != used) __builtin_trap();

  switch (op) {
    case GetReg: {
      const uint16_t len = expect == 0 ? be16(last, 4) : 0;
      if (expect == 0 && (len == 0 || len % 4 != 0 || last.size() < 8u + len)) expect = -1;
      const uint32_t want = expect == 0 ? (uint32_t(last[8]) << 24) | (uint32_t(last[9]) << 16) |
                                              (uint32_t(last[10]) << 8) | last[11]
                                        : 0xA5A5A5A5u;
      if (r != expect || value != want) __builtin_trap();
      break;
    }
    case GetMem:
    case GetMemShort: {
      size_t came = 0;
      if (expect == 0 && last.size() >= 12) came = std::min<size_t>(be16(last, 4) >= 4 ? be16(last, 4) - 4 : 0, last.size() - 12);
      if (op == GetMemShort && expect == 0 && came > count) expect = -1;
      if (r != expect) __builtin_trap();
      const size_t copied = r == 0 || (op == GetMemShort && expect == -1) ? std::min<size_t>(came, count) : 0;
      for (size_t i = 0; i < buffer.size(); ++i)
        if (buffer[i] != (i < copied ? last[12 + i] : 0xA5)) __builtin_trap();
      if (op == GetMem && received != (r == 0 ? came : 0x5A5A)) __builtin_trap();
      break;
    }
    case SetMem:
      if (last.size() >= 12 && be16(last, 10) > payload.size()) expect = -1;
      if (r != expect) __builtin_trap();
      break;
    default:
      if (r != expect) __builtin_trap();
      break;
  }
  return 0;
}
