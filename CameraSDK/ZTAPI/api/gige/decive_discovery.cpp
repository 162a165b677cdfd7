/*
 * Finds cameras by sending UDP requests from one socket per local IPv4 address and collecting the
 * replies in a map keyed by device handle. discovery() opens the sockets, then alternates between
 * sending and waiting on epoll until the time is up. Each datagram goes through
 * processDiscovery(), which records the receiving local address and picks the binary or the text
 * parser; both end in store(), which decides whether an entry may be replaced. The two free
 * functions at the end parse device records obtained elsewhere and share no state with the search.
 */
#include "decive_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common.h"
#include "gvcp_wire.h"
#include "json_key.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// Two discovery requests per round: the first asks for a unicast answer, the
// second (0x4E22) also allows a broadcast one.
const uint16_t kFirstId = 0x1127;
const uint16_t kSecondId = 0x224E;
// The terminating zero is part of the request, so six bytes are sent.
const char kBsRequest[6] = {'B', 'S', 'G', 'E', 'T', 0};
// 26214400 bytes, or 25 MiB. The kernel limits the request to its configured maximum, so the real
// buffer can be smaller.
const int kSockBuf = 0x1900000;

using ovwire::gvcp::fieldText;

std::string dottedBytes(const uint8_t* p) {
  char buf[20];
  std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
  return buf;
}

std::string dottedWord(uint32_t w) {
  uint8_t b[4];
  ovwire::put32(b, w);
  return dottedBytes(b);
}

// Kinds without a case pass through unchanged, so 5 becomes 1003 but 7 stays 7.
int kindToType(uint32_t word) {
  switch (word) {
    case 4: return 1005;
    case 5: return 1003;
    case 6: return 1004;
    case 20: return 2001;
    case 21: return 2002;
    case 22: return 2003;
    case 23: return 2004;
    case 30: return 4002;
    case 40: return 6001;
    default: return static_cast<int>(word);
  }
}

}  // namespace

DeviceDiscovery::DeviceDiscovery() {
  epoll_fd = epoll_create1(0);
  send_addr.sin_family = AF_INET;
  send_addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  std::memset(recv_buffer, 0, sizeof(recv_buffer));
}

// The object owns its sockets and the epoll descriptor. An entry with fd -1 was already closed by
// connect().
DeviceDiscovery::~DeviceDiscovery() {
  for (auto& s : sockets) {
    if (s.second.fd >= 0) {
      shutdown(s.second.fd, SHUT_RDWR);
      close(s.second.fd);
    }
  }
  if (epoll_fd >= 0) close(epoll_fd);
}

std::map<uint64_t, DeviceInfo> DeviceDiscovery::discovery(const std::map<std::string, std::string>& local_masks,
                                                          int timeout_ms, const std::string& target, int sel) {
  masks = local_masks;
  target_ip = target;
  selector = sel;
  reply_wait_ms = timeout_ms;
  // The results live as long as the object, so a further call adds to what earlier calls found.
  if (!initSocket()) return results;
  std::vector<epoll_event> events(sockets.size() * 2 + 1);
  // One request pair at the start and again only after a pause: every reply
  // wakes the loop, and answering each wake-up with requests would make every
  // camera on the segment answer again and again.
  const auto resend = std::chrono::milliseconds(50);
  const auto start = std::chrono::steady_clock::now();
  auto last_pair = start;
  sendDiscovery();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_pair >= resend) {
      last_pair = now;
      sendDiscovery();
    }
    // Rounded up, because with 12.3 ms left a 12 ms wait would end early and the loop would then
    // spin on zero waits until the pair is due.
    auto until_pair = std::chrono::ceil<std::chrono::milliseconds>(last_pair + resend - now).count();
    int wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(until_pair, resend.count())));
    int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms);
    // An interrupted or timed-out wait gives n of -1 or 0, so nothing is processed and just the
    // time check runs.
    for (int i = 0; i < n; ++i) processDiscovery(events[i].data.fd);
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Tested after the wait, so even a timeout of 0 sends one request pair and waits once. The
    // search can overrun the timeout by up to one wait plus the sending time.
    if (elapsed > reply_wait_ms) break;
  }
  return results;
}

int DeviceDiscovery::setSock(int fd, int timeout_ms, bool non_blocking) {
  int one = 1, size = kSockBuf;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // The present flags are read first so that only O_NONBLOCK is added. On such a socket the two
  // timeouts above have no effect.
  if (non_blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  // Lets Linux send the UDP datagrams without a checksum.
  setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return 1;
}

bool DeviceDiscovery::initSocket() {
  if (!target_ip.empty()) {
    inet_pton(AF_INET, target_ip.c_str(), &send_addr.sin_addr);
  } else {
    send_addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  }
  for (const auto& m : masks) {
    const std::string& ip = m.first;
    if (ip == "127.0.0.1" || ip == "0.0.0.0") continue;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      LOG_E << "localip:" << ip << " create socket error:" << strerror(errno);
      continue;
    }
    setSock(fd, 1000, true);
    if (target_ip.empty()) {
      int one = 1;
      // Without this option the kernel refuses to send to the broadcast address.
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &local.sin_addr);
    // The port stays 0, so the system picks a free one. The bound address is what
    // processDiscovery() later reads back as the local address of a reply.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      LOG_E << "localip:" << ip << " bind socket error:" << strerror(errno);
      shutdown(fd, SHUT_RDWR);
      close(fd);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    DiscoverySocket& s = sockets[ip];
    // A second call for the same address replaces the socket. Closing the old one also takes it
    // out of the epoll set.
    if (s.fd >= 0 && s.fd != fd) close(s.fd);
    s.fd = fd;
    s.connected = false;
  }
  return !sockets.empty();
}

int DeviceDiscovery::connect(DiscoverySocket& s, int port) {
  sockaddr_in a = send_addr;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Only a reachability check, made on a socket of its own from the same
  // local address: the search socket stays unconnected (connected, it would
  // drop the answers of the other port, GigE 3956 vs Brisel 8088), and
  // undoing a connection would give up the port the system picked for it,
  // losing the answers still on their way there.
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = probe >= 0 && getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  // The address is kept but the port is cleared, since the search socket is still using its own.
  local.sin_port = 0;
  ok = ok && ::bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
       ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  // Saved before close(), which may change errno.
  const int err = errno;
  if (probe >= 0) close(probe);
  // Connecting a UDP socket sends nothing; it fails when, for example, there is no route to the
  // target. This local address then leaves the search: its map entry stays with fd -1, which
  // sendDiscovery() skips.
  if (!ok) {
    LOG_I << "socket:" << s.fd << " connect to " << target_ip << ":" << port << " error:" << strerror(err);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
    shutdown(s.fd, SHUT_RDWR);
    close(s.fd);
    s.fd = -1;
    s.connected = false;
    return 0;
  }
  s.connected = true;
  return 1;
}

int DeviceDiscovery::sendDiscovery() {
  const bool unicast = !target_ip.empty();
  for (auto& e : sockets) {
    DiscoverySocket& s = e.second;
    if (s.fd < 0) continue;
    auto sendOne = [&](const void* data, size_t len, int port) -> bool {
      sockaddr_in a = send_addr;
      a.sin_port = htons(static_cast<uint16_t>(port));
      return sendto(s.fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) > 0;
    };
    if (selector == 0 || selector == 3956) {
      if (!unicast || connect(s, 3956)) {
        using namespace ovwire::gvcp;
        std::vector<uint8_t> req = buildDiscoveryCmd(kFirstId, kFlagAck);
        if (!sendOne(req.data(), req.size(), kPort))
          LOG_E << "localip:" << e.first << " send error:" << strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        req = buildDiscoveryCmd(kSecondId, kFlagAck | kFlagBroadcastAck);
        if (!sendOne(req.data(), req.size(), kPort))
          LOG_I << "localip:" << e.first << " send error:" << strerror(errno);
      }
    }
    // The connect() above may just have closed this socket.
    if (s.fd < 0) continue;
    if (selector == 0 || selector == 8088) {
      if (!unicast || connect(s, 8088)) {
        if (!sendOne(kBsRequest, sizeof(kBsRequest), 8088))
          LOG_I << "localip:" << e.first << " send error:" << strerror(errno);
      }
    }
  }
  return 1;
}

int DeviceDiscovery::processDiscovery(long fd) {
  std::memset(recv_buffer, 0, sizeof(recv_buffer));
  // Reads one datagram per wake-up. The epoll registration is level-triggered, so further waiting
  // datagrams make the next epoll_wait return at once.
  ssize_t n = recv(static_cast<int>(fd), recv_buffer, sizeof(recv_buffer), 0);
  if (n <= 0) return 0;
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // Both parsers take the local address from this member, so it must be filled before they are
  // called.
  std::memset(local_ip, 0, sizeof(local_ip));
  if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) == 0)
    inet_ntop(AF_INET, &local.sin_addr, local_ip, sizeof(local_ip));
  ovwire::gvcp::AckHeader h;
  // The exact length selects the GVCP parser. A datagram of this size is never tried as text, even
  // when its header is rejected.
  if (n == static_cast<ssize_t>(ovwire::gvcp::kDiscoveryAckSize)) {
    if (ovwire::gvcp::parseAckHeader(recv_buffer, static_cast<size_t>(n), h) && h.status == ovwire::gvcp::SUCCESS &&
        h.answer == ovwire::gvcp::DISCOVERY_ACK)
      dealGigeSearchResult(recv_buffer, static_cast<int>(n));
    return 1;
  }
  // At least 18 bytes, so the fixed positions that dealBsSearchResult() cuts out, the last one
  // starting at 11, lie inside the reply.
  if (n > 17) {
    std::string text(reinterpret_cast<const char*>(recv_buffer), static_cast<size_t>(n));
    if (text.find("BS") != std::string::npos) dealBsSearchResult(text);
  }
  return 1;
}

// A reachable entry replaces whatever is there. An unreachable one replaces another unreachable
// one but never a reachable one, so a camera heard over several local addresses keeps the usable
// route.
void DeviceDiscovery::store(DeviceInfo& info, bool reachable) {
  if (reachable) {
    info.reachable = true;
    results[info.handle] = info;
    return;
  }
  auto it = results.find(info.handle);
  if (it != results.end() && it->second.reachable) return;
  results[info.handle] = info;
}

int DeviceDiscovery::dealGigeSearchResult(const uint8_t* d, int length) {
  ovwire::gvcp::DiscoveryAck a;
  if (length < 0 || !ovwire::gvcp::parseDiscoveryAck(d, static_cast<size_t>(length), a)) return 1;
  DeviceInfo info;
  const uint8_t* m6 = a.mac;
  info.mac_high = static_cast<uint16_t>((m6[0] << 8) | m6[1]);
  info.mac_low = ovwire::be32(m6 + 2);
  char mac[32];
  std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", m6[0], m6[1], m6[2], m6[3], m6[4], m6[5]);
  info.mac = mac;
  // The handle is the 48-bit MAC as a number: mac_high 0x0011 and mac_low 0x22334455 give
  // 0x001122334455.
  info.handle = (uint64_t(info.mac_high) << 32) | info.mac_low;
  info.type = kindToType(a.device_kind);
  info.rgb_encode_type = a.rgb_encode_type;
  info.ip = dottedWord(a.ip);
  info.netmask = dottedWord(a.netmask);
  info.gateway = dottedWord(a.gateway);
  info.firmware_ver = a.version;
  info.cameraid = String::ToUpperCase(a.manufacturer_info);
  info.serial_number = String::ToUpperCase(a.serial);
  info.localip = local_ip;
  auto m = masks.find(info.localip);
  // A local address missing from masks is tested with an empty mask string.
  bool reachable = isInSameSubnet(info.localip, m != masks.end() ? m->second : std::string(), info.ip, info.netmask);
  // Bytes 6 and 7 of the answer repeat the request id. Answers to the first request follow the
  // rules of store(), answers to the second only add handles not yet known, and other ids are
  // ignored.
  uint16_t ack_id = ovwire::be16(d + 6);
  if (ack_id == kFirstId) {
    store(info, reachable);
  } else if (ack_id == kSecondId) {
    if (results.count(info.handle) == 0) store(info, reachable);
  }
  return 1;
}

int DeviceDiscovery::dealBsSearchResult(const std::string& reply) {
  DeviceInfo info;
  // The text starts with an 11-character id, followed by the IP address and optionally '#' and a
  // 17-character MAC.
  info.cameraid = reply.substr(0, 11);
  info.type = 5001;
  info.port = 8088;
  info.localip = local_ip;
  std::string rest = reply.size() > 11 ? reply.substr(11) : std::string();
  size_t hash = rest.find('#');
  if (hash == std::string::npos) {
    info.ip = rest;
    // Without a MAC the last three characters of the id form the handle, so an id ending in 042
    // gives 42. The digit test also keeps stoull from throwing.
    std::string digits = reply.substr(8, 3);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Without a numeric id tail the reply names no device.
      LOG_I << "drop search reply without numeric id:" << info.cameraid;
      return 1;
    }
    info.handle = std::stoull(digits);
  } else {
    std::string ip = rest.substr(0, hash);
    // Cuts the address at the first zero byte, because the string was built from the datagram's
    // full length.
    info.ip = ip.substr(0, ip.find('\0'));
    info.mac = rest.substr(hash + 1, 17);
    uint64_t h = 0;
    for (char c : info.mac) {
      int v = 0;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      // Each character shifts in four bits and a separator counts as 0, so "1a:2b" contributes
      // 0x1a02b.
      h = (h << 4) | static_cast<uint64_t>(v);
    }
    info.handle = h;
  }
  // No subnet test is made for this family, so a later reply with the same handle replaces the
  // earlier entry.
  store(info, false);
  return 1;
}

DeviceInfo parsePavCameraInfo(uint8_t* r, size_t length) {
  DeviceInfo info;
  info.port = 0;
  // 512 fixed bytes plus the 4-byte marker are the least that is read below.
  if (r == nullptr || length < 516) return info;
  // Bytes 0 1 2 3 become 2 3 0 1 in each of the first 64 words. This changes the caller's buffer,
  // and parsing the same record twice would swap it back.
  for (size_t i = 0; i + 3 < 256; i += 4) {
    std::swap(r[i], r[i + 2]);
    std::swap(r[i + 1], r[i + 3]);
  }
  char mac[32];
  std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
  info.mac = mac;
  info.ip = dottedBytes(r + 6);
  info.port = (r[14] << 8) | r[15];
  info.serial_number = fieldText(r + 32, 16);
  std::memcpy(info.info_block, r + 48, sizeof(info.info_block));
  for (int i = 0; i < 16; ++i) {
    const uint8_t* w = r + 216 + 4 * i;
    info.param_list.push_back(uint32_t(w[0]) | (uint32_t(w[1]) << 8) | (uint32_t(w[2]) << 16) | (uint32_t(w[3]) << 24));
  }
  char id[17];
  // Eight bytes become 16 lower-case hex digits. Each call writes two digits and a terminator that
  // the next one overwrites, so 17 characters suffice.
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02x", r[254 + i]);
  info.cameraid = id;
  // The table's two counts follow the marker; a record ending at the marker
  // has no table.
  if (length >= 518 && std::memcmp(r + 512, "dycb", 4) == 0) {
    size_t a = r[516], b = r[517];
    // Three 16-bit values per first count, three bytes per second count and a 24-byte tail: counts
    // 2 and 4 need 518 + 12 + 12 + 24 = 566 bytes. A shorter record keeps its fixed fields and
    // gets no table.
    size_t need = 518 + 6 * a + 3 * b + 24;
    if (length >= need) {
      info.param_count = static_cast<int32_t>(a);
      info.param_bytes_count = static_cast<int32_t>(b);
      info.params.reserve(3 * a);
      for (size_t i = 0; i < 3 * a; ++i)
        info.params.push_back(static_cast<int16_t>((r[518 + 2 * i] << 8) | r[518 + 2 * i + 1]));
      const uint8_t* pb = r + 518 + 6 * a;
      info.param_bytes.assign(pb, pb + 3 * b);
      std::memcpy(info.info_tail, pb + 3 * b, 24);
    }
  }
  // The id always has 16 digits here, so the fixed positions exist and stoull gets valid hex. For
  // 00003a1201050007 the type is 1002, the fragment 3a12, the firmware 0105 and the handle 7.
  char fifth = info.cameraid[4];
  info.type = fifth == '2' ? 1001 : fifth == '3' ? 1002 : fifth == 'a' ? 4001 : 0;
  info.id_fragment = info.cameraid.substr(4, 4);
  info.firmware_ver = info.cameraid.substr(8, 4);
  info.handle = std::stoull(info.cameraid.substr(12, 4), nullptr, 16);
  return info;
}

DeviceInfo parseRinCameraInfo(const std::string& json_text) {
  std::string ip, service, code, mac;
  findJsonValueByKey<std::string>(json_text.c_str(), "IpAddr", &ip, false);
  findJsonValueByKey<std::string>(json_text.c_str(), "ServiceInfo", &service, false);
  findJsonValueByKey<std::string>(json_text.c_str(), "DevCode", &code, false);
  findJsonValueByKey<std::string>(json_text.c_str(), "MAC", &mac, false);
  DeviceInfo info;
  info.ip = unformatIp(ip);
  info.firmware_ver = service;
  info.cameraid = code;
  info.mac = mac;
  uint32_t h = 0;
  // The handle is a hash of the device code, so equal codes give equal handles: "AB" gives 65 *
  // 131 + 66 = 8581. Unsigned overflow wraps by definition, and the mask below keeps the result
  // within 31 bits.
  for (unsigned char c : code) h = h * 131 + c;
  info.handle = h & 0x7FFFFFFF;
  return info;
}

}  // namespace ZTAPI
