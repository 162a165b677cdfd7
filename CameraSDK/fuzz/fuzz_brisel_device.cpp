// What a Brisel camera answers on its command channel, read by the device
// interface as a host drives it: the greeting and InitParams (version text,
// the two capability descriptions, the integer and switch reads, the image
// sizes, the filter JSON, the date exchange), then the pulls of the image
// information, intrinsics, extrinsics and the JPEG colour image (its size
// word, then the image), each through GetPtrValue; the heartbeat's probe
// reads whatever the camera sends meanwhile. A fresh interface and a fresh
// connection per input, to a camera on a loopback address of its own (so
// the heartbeat's reconnection, which goes to the standard port, finds no
// one).
// Input: one byte choosing the pulls after opening (bit 0 image
// information, 1 depth intrinsics, 2 extrinsics, 3 colour image, 4 colour
// intrinsics), then the camera's turns, each after its 2-byte little-endian
// length: the greeting, then one turn answering each command the host sends
// (a date block gets none). After the last turn, or when the host sends
// nothing for 200 ms, the camera closes its side.
// Checks: the version text, the filter JSON, the image information and the
// calibration values handed out are bytes the camera sent, in one piece (the
// doubles as floats), never more than their blocks. (The heartbeat's probe
// may take a turn meant for a request, so which turn answered which request
// is not checked.)
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <mutex>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "brisel_image_wire.h"
#include "brisel_wire.h"
#include "feature_ids.h"
#include "fuzz_quiet.h"
#include "fuzz_tcp_camera.h"
#include "interface_brisel.h"
#include "ov_wait_by.h"

namespace {

namespace bw = ovwire::brisel;
using namespace ZTAPI::feature;

class BriselCamera {
 public:
  explicit BriselCamera(fuzzcam::Listener& listener) : listener_(listener) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) __builtin_trap();
  }
  ~BriselCamera() {
    for (int p : stop_) ::close(p);
  }
  void Start(std::vector<std::string> turns) {
    turns_ = std::move(turns);
    sent_.clear();
    done_ = false;
    fuzzcam::PeerThread::Run([this] { run(); });
  }
  // The host has closed: the camera stops.
  void Finish() {
    done_ = true;
    if (::write(stop_[1], "x", 1) != 1) __builtin_trap();
    fuzzcam::PeerThread::Wait();
    char c;
    if (::read(stop_[0], &c, 1) != 1) __builtin_trap();
  }
  // Every byte sent to the host so far.
  std::string Sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }

 private:
  // Sleeps until `fd` is readable, `ms` passed (-1: no limit) or Finish;
  // false on Finish or time-out.
  bool wait(int fd, int ms = -1) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    const int n = ov_test::PollWithin(p, 2, ms);
    return n > 0 && !(p[1].revents & POLLIN);
  }
  void send(int fd, const std::string& t) {
    {
      // Recorded first: the host may have taken it before send returns.
      std::lock_guard<std::mutex> g(mu_);
      sent_ += t;
    }
    for (size_t at = 0; at < t.size() && !done_;) {
      const ssize_t n = ::send(fd, t.data() + at, t.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      pollfd p[2] = {{fd, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
    }
  }
  void run() {
    if (!wait(listener_.fd)) return;
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    size_t next = 0;
    bool shut = false;
    auto answer = [&] {
      if (next < turns_.size()) send(fd, turns_[next++]);
      if (next == turns_.size() && !shut) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
    };
    answer();  // the greeting
    char buf[4096];
    for (;;) {
      // A host that sends nothing for a while waits for bytes no turn gave
      // it (a turn shorter than its read): the camera closes its side, so
      // that the read fails now rather than at its time limit.
      if (!wait(fd, shut ? -1 : 200)) {
        if (done_ || shut) break;
        ::shutdown(fd, SHUT_WR);
        shut = true;
        continue;
      }
      const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0) continue;
      // The date block alone gets no answer.
      if (static_cast<size_t>(n) != bw::kDateBlock) answer();
    }
    // Closed by a reset: no TIME_WAIT entry per input holds a port.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(fd);
  }

  fuzzcam::Listener& listener_;
  int stop_[2] = {-1, -1};
  std::atomic<bool> done_{false};
  std::vector<std::string> turns_;
  std::mutex mu_;
  std::string sent_;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Whether `count` floats are doubles the camera sent, one after another.
bool DoublesIn(const std::string& sent, const float* values, size_t count) {
  for (size_t at = 0; at + 8 * count <= sent.size(); ++at) {
    size_t i = 0;
    for (; i < count; ++i) {
      double d;
      std::memcpy(&d, sent.data() + at + 8 * i, 8);
      // Beyond the float range a value is taken as the largest float.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) d = std::copysign(double(FLT_MAX), d);
      const float f = static_cast<float>(d);
      if (!(f == values[i] || (std::isnan(f) && std::isnan(values[i])))) break;
    }
    if (i == count) return true;
  }
  return false;
}

// The camera's address: a loopback address no other program uses.
uint32_t OwnAddress() {
  return (127u << 24) | (86u << 16) | ((static_cast<uint32_t>(getpid()) % 250u) << 8) | 9u;
}

void Pulls(ZTAPI::InterfaceBrisel& dev, uint8_t choice, BriselCamera& camera) {
  struct Pull {
    int bit, id;
  } const pulls[] = {{0, OV_PTR_DEPTH_IMAGE_INFO},
                     {1, OV_PTR_3D_INTRIC_PARAM},
                     {2, OV_PTR_3D_EXTRIC_PARAM},
                     {3, OV_PTR_2D_IMAGE_DATA},
                     {4, OV_PTR_2D_INTRIC_PARAM}};
  for (const Pull& p : pulls) {
    if (!(choice & (1 << p.bit))) continue;
    void* out = nullptr;
    const int rc = dev.GetPtrValue(p.id, &out);
    if (rc != OV_SUCCESS) {
      if (out != nullptr) Fail("failed pull hands out data");
      return;  // the link may be gone: the heartbeat takes over
    }
    if (out == nullptr) Fail("pull succeeded without data");
    const std::string sent = camera.Sent();
    if (p.id == OV_PTR_DEPTH_IMAGE_INFO) {
      const std::string info(static_cast<const char*>(out), bw::kImageInfoSize);
      if (sent.find(info) == std::string::npos) Fail("image information the camera never sent");
    } else if (p.id != OV_PTR_2D_IMAGE_DATA) {
      const size_t count = p.id == OV_PTR_3D_EXTRIC_PARAM ? bw::kExtrinsicsCount : bw::kIntrinsicsCount;
      if (!DoublesIn(sent, static_cast<const float*>(out), count)) Fail("calibration the camera never sent");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 1) return 0;
  static fuzzcam::Listener* listener = new fuzzcam::Listener(OwnAddress());  // lives for the run
  static BriselCamera* camera = new BriselCamera(*listener);
  camera->Start(fuzzcam::Turns(data + 1, size - 1));
  {
    ZTAPI::InterfaceBrisel dev;
    char address[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &listener->addr.sin_addr, address, sizeof(address));
    std::string ip = address, local = "127.0.0.1";
    int port = ntohs(listener->addr.sin_port);
    ZTAPI::OV_DEVICE_TYPE type = 5001;
    const int rc = dev.OpenDevice(ip, port, type, local, true, 0);
    if (dev.IsOpened()) {
      const std::string sent = camera->Sent();
      ZTAPI::DeviceInfo info;
      dev.GetDeviceInfo(info);
      std::string version = info.firmware_ver;
      if (!info.algor_version.empty()) version += "#" + info.algor_version;
      if (version.size() > bw::kReplyMax || sent.find(version) == std::string::npos)
        Fail("version text the camera never sent");
      const std::string filter = dev.FilterJson();
      if (filter.size() > bw::kCapabilityBlock || sent.find(filter) == std::string::npos)
        Fail("filter text the camera never sent");
      if (rc == OV_SUCCESS || rc == OV_E_DEVICE_INIT_FAILED) Pulls(dev, data[0], *camera);
      dev.Close();
    } else if (rc == OV_SUCCESS) {
      Fail("opened without a connection");
    }
  }
  camera->Finish();
  return 0;
}
