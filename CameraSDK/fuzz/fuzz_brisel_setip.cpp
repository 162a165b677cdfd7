// The Brisel set-IP exchange (InterfaceBrisel::SetCameraInfo): the host
// broadcasts its request and reads the answers for two seconds, taking only
// those of the device at its old or its new address. It runs in a network
// namespace of its own (made at start; a broadcast route on its loopback),
// where a camera peer takes the broadcast and the input's datagrams answer
// it from the device's old address 10.78.1.6, its new one 10.78.1.50, a
// stranger 10.78.1.7 or the host's own address 10.78.1.1. A fresh interface
// per input.
// Input: byte 0: 'A' when the device adds nothing (the host then waits its
// whole two seconds), else the device ends with the refusal "end"; then
// datagrams (fuzz_udp_peer.h; bit 15 and bit 14 of the head choose the
// sender: old, new, stranger, host), at most 32.
// Checks: the camera received the request "BSSET", the id's first 11
// characters and the new address; the result and the error text are what a
// reading of the datagrams here says: the first non-empty one from the
// device's two addresses whose text (up to its first zero byte, of at most
// 1024 bytes) is not "0" is the refusal, its text the error (an empty one
// reads as the interface's no-error text); none: success.
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "brisel_wire.h"
#include "fuzz_peer_thread.h"
#include "fuzz_quiet.h"
#include "fuzz_seeds.h"
#include "fuzz_udp_peer.h"
#include "interface_brisel.h"

namespace {

const char* const kSenders[] = {"10.78.1.6", "10.78.1.50", "10.78.1.7", "10.78.1.1"};
const char kOldIp[] = "10.78.1.6";
const char kNewIp[] = "10.78.1.50";
const char kCameraId[] = "BS000000123XYZW";
const std::vector<uint8_t> kRefusal = {'e', 'n', 'd'};

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace of this process's own with the addresses above and a
// route for the broadcast; false when the system allows none.
bool ownNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  bool ok = run("ip link set lo up") && run("ip route add broadcast 255.255.255.255 dev lo table local");
  for (const char* a : {"10.78.1.1/24", "10.78.1.6/24", "10.78.1.50/24", "10.78.1.7/24"})
    ok = ok && run(std::string("ip addr add ") + a + " dev lo");
  return ok;
}

bool g_network = false;

std::vector<fuzzcam::Seed> seeds() {
  // What the device answers: its state text, "0" for taken.
  auto state = [](int sender, const std::string& text) {
    return fuzzcam::Framed(text, (sender & 2 ? 0x8000u : 0) | (sender & 1 ? 0x4000u : 0));
  };
  return {
      {"taken_then_refused", "r" + state(0, "0") + state(1, "ip in use")},
      {"stranger_refuses", "r" + state(2, "refused") + state(3, "nope") + state(1, "0")},
      {"new_address_refuses", "r" + state(1, std::string("bad\0tail", 8))},
      {"empty_and_zero_text", "r" + state(0, "") + state(0, std::string("\0x", 2))},
      {"long_text", "r" + state(0, "0") + state(1, std::string(1500, 'x'))},
      {"accepted", "A" + state(0, "0") + state(2, "refused")},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcam::WriteSeedsIfAsked(seeds);
  // Made while this is the only thread: a user namespace needs it, and the
  // threads started later live in the namespace too.
  g_network = ownNetwork();
  if (!g_network) {
    std::fprintf(stderr, "no network namespace: the set-IP exchange is not run\n");
    const char* ci = std::getenv("OV_CI_NO_SKIP");
    if (ci && *ci && std::strcmp(ci, "0") != 0) __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (!g_network || size < 1) return 0;
  const bool accept = data[0] == 'A';
  const std::vector<fuzzcam::Datagram> ds = fuzzcam::SplitDatagrams(data + 1, size - 1, 32);

  static fuzzcam::UdpPeer camera("0.0.0.0", ovwire::brisel::kPort);
  static fuzzcam::UdpPeer senders[] = {{kSenders[0], 0}, {kSenders[1], 0}, {kSenders[2], 0}, {kSenders[3], 0}};
  std::vector<uint8_t> request;
  fuzzcam::PeerThread::Run([&] {
    sockaddr_in host{};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!camera.Receive(request, host, 1000))
      if (std::chrono::steady_clock::now() > give_up) return;
    for (const fuzzcam::Datagram& d : ds) senders[(d.other ? 2 : 0) + (d.second ? 1 : 0)].SendTo(host, d.bytes);
    if (!accept) senders[0].SendTo(host, kRefusal);
  });
  ZTAPI::InterfaceBrisel dev;
  dev.SetAddress(kOldIp);
  const int r = dev.SetCameraInfo(kNewIp, "", "", "", "", kCameraId);
  fuzzcam::PeerThread::Wait();

  const std::string want_request = std::string("BSSET") + std::string(kCameraId).substr(0, 11) + kNewIp;
  if (std::string(request.begin(), request.end()) != want_request) {
    std::fprintf(stderr, "the camera received \"%.*s\"\n", static_cast<int>(request.size()),
                 reinterpret_cast<const char*>(request.data()));
    __builtin_trap();
  }
  // The reference: the first refusal of the device decides.
  int expect = OV_SUCCESS;
  std::string error;
  std::vector<fuzzcam::Datagram> all = ds;
  if (!accept) all.push_back({false, false, kRefusal});
  for (const fuzzcam::Datagram& d : all) {
    if (d.other || d.bytes.empty()) continue;  // a stranger or the host, or no text
    const std::string seen(d.bytes.begin(), d.bytes.begin() + std::min<size_t>(d.bytes.size(), 1024));
    const std::string text = seen.substr(0, seen.find('\0'));
    if (text == "0") continue;
    expect = OV_E_DEVICE_ERROR;
    // An empty last error reads as the interface's no-error text.
    error = text.empty() ? "Success, No Error Information" : text;
    break;
  }
  if (r != expect || (expect != OV_SUCCESS && dev.GetLastError() != error)) {
    std::fprintf(stderr, "set-IP gave %d (\"%s\"), the answers say %d (\"%s\")\n", r, dev.GetLastError().c_str(),
                 expect, error.c_str());
    __builtin_trap();
  }
  return 0;
}
