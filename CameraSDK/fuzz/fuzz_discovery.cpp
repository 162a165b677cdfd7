// Search answers through the discovery loop (DeviceDiscovery::discovery,
// unicast to a camera address of this process's own, so nothing leaves
// the loopback): a GigE peer on port 3956 and a Brisel peer on 8088 wait for
// the search's requests, then send the input's datagrams to the port each
// request came from, and the Brisel peer (or the GigE one, when only GigE is
// searched) ends with a Brisel answer of its own as the mark. A fresh search
// per input.
// Input: byte 0: the selector (0 both families, 1 GigE, 2 Brisel); then
// datagrams (fuzz_udp_peer.h; the second port is the Brisel one).
// Checks, read from the datagrams as sent: when the mark was found (so every
// datagram before it was taken) the search holds exactly the devices of the
// valid answers: 256-byte GigE acknowledges of status 0, answer 0x0003 and
// an id of either request (by MAC), Brisel answers of another length over
// 17 bytes with "BS" in them and a readable handle; else a subset of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decive_discovery.h"
#include "fuzz_peer_thread.h"
#include "fuzz_quiet.h"
#include "fuzz_udp_peer.h"

namespace {

const std::string kMark = "BSMARK00999127.0.0.9";

bool briselHandle(const std::string& t, uint64_t& h) {
  const std::string rest = t.substr(11);
  const size_t hash = rest.find('#');
  if (hash == std::string::npos) {
    const std::string digits = t.substr(8, 3);
    for (char c : digits)
      if (c < '0' || c > '9') return false;
    h = std::stoull(digits);
    return true;
  }
  h = 0;
  for (char c : rest.substr(hash + 1, 17)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    h = (h << 4) | (hex ? std::stoull(std::string(1, c), nullptr, 16) : 0);
  }
  return true;
}

// The device a datagram names, if the search takes it.
bool device(const std::vector<uint8_t>& d, uint64_t& handle) {
  const size_t n = std::min<size_t>(d.size(), 4096);
  if (n == 256) {
    const unsigned id = (d[6] << 8) | d[7];
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 3 || (id != 0x1127 && id != 0x224E)) return false;
    handle = 0;
    for (int i = 18; i < 24; ++i) handle = (handle << 8) | d[i];
    return true;
  }
  const std::string text(d.begin(), d.begin() + n);
  return n > 17 && text.find("BS") != std::string::npos && briselHandle(text, handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 1) return 0;
  const int selector = data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? 3956 : 8088;
  const bool gige = selector != 8088, brisel = selector != 3956;
  const std::vector<fuzzcam::Datagram> ds = fuzzcam::SplitDatagrams(data + 1, size - 1, 64);
  static const std::string local_ip = fuzzcam::OwnLoopback(1), camera_ip = fuzzcam::OwnLoopback(2);
  fuzzcam::UdpPeer gige_peer(camera_ip, 3956), brisel_peer(camera_ip, 8088);

  fuzzcam::PeerThread::Run([&] {
    sockaddr_in gige_from{}, brisel_from{};
    std::vector<uint8_t> request;
    if (gige && !gige_peer.Receive(request, gige_from, 2000)) return;
    if (brisel && !brisel_peer.Receive(request, brisel_from, 2000)) return;
    if (!gige) gige_from = brisel_from;
    if (!brisel) brisel_from = gige_from;
    for (const fuzzcam::Datagram& d : ds) {
      if (d.second)
        brisel_peer.SendTo(brisel_from, d.bytes);
      else
        gige_peer.SendTo(gige_from, d.bytes);
    }
    (brisel ? brisel_peer : gige_peer)
        .SendTo(brisel ? brisel_from : gige_from, std::vector<uint8_t>(kMark.begin(), kMark.end()));
  });
  ZTAPI::DeviceDiscovery search;
  const std::map<uint64_t, ZTAPI::DeviceInfo> found =
      search.discovery({{local_ip, "255.0.0.0"}}, 40, camera_ip, selector);
  fuzzcam::PeerThread::Wait();

  std::set<uint64_t> expected;
  uint64_t handle = 0;
  for (const fuzzcam::Datagram& d : ds)
    if (device(d.bytes, handle)) expected.insert(handle);
  if (!device(std::vector<uint8_t>(kMark.begin(), kMark.end()), handle)) __builtin_trap();
  expected.insert(handle);
  std::set<uint64_t> got;
  for (const auto& f : found) got.insert(f.first);
  // The mark counts only when no datagram of the input could pass for it.
  bool marked = true;
  for (const fuzzcam::Datagram& d : ds)
    marked = marked && std::string(d.bytes.begin(), d.bytes.end()).find(kMark.substr(0, 11)) != 0;
  auto it = found.find(handle);
  marked = marked && it != found.end() && it->second.cameraid == kMark.substr(0, 11);
  for (uint64_t h : got)
    if (expected.count(h) == 0) __builtin_trap();
  if (marked && got != expected) __builtin_trap();
  return 0;
}
