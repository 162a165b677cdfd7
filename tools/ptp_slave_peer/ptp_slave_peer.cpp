/*
 * Plays the slave end of a PTP exchange over two UDP sockets, one for event and one for general
 * messages. A single thread polls both, turns each datagram into a record, appends it to a
 * mutex-guarded list, then runs the callback and, if configured, sends a Delay_Req. Tests read
 * copies of that list or wait on it by polling. Start binds both sockets before the thread runs,
 * and SendDelayReq uses the event socket, so Start comes first.
 */
#include "ptp_slave_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ovemu {

namespace wire = ovwire::ptp;

PtpSlavePeer::PtpSlavePeer(PtpSlaveConfig config) : cfg_(std::move(config)) {}

PtpSlavePeer::~PtpSlavePeer() { Stop(); }

int PtpSlavePeer::bindPort(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, cfg_.ip.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PtpSlavePeer::Start() {
  // Makes a second Start a clean restart. Records from the earlier run are kept until Clear is
  // called.
  Stop();
  event_fd_ = bindPort(cfg_.event_port);
  general_fd_ = bindPort(cfg_.general_port);
  if (event_fd_ < 0 || general_fd_ < 0) {
    // One of the two sockets may have been bound; Stop closes it and resets both descriptors.
    Stop();
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void PtpSlavePeer::Stop() {
  running_ = false;
  // Waits for the current poll, at most 50 ms, plus any callback in progress. Stop must therefore
  // not be called from the record callback, since the thread cannot join itself.
  if (thread_.joinable()) thread_.join();
  if (event_fd_ >= 0) close(event_fd_);
  if (general_fd_ >= 0) close(general_fd_);
  event_fd_ = general_fd_ = -1;
}

bool PtpSlavePeer::SendDelayReq(uint16_t seq, uint8_t domain, size_t length) {
  // The buffer holds at least a full Delay_Req for create_delay_req to fill, even when a shorter
  // length is asked for. The resize below then cuts the message to length; a longer request keeps
  // its zero bytes at the end.
  std::vector<uint8_t> buf(std::max(length, wire::kDelayReqSize), 0);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  wire::Nanosecond t;
  t.seconds = ts.tv_sec;
  t.na_seconds = ts.tv_nsec;
  wire::create_delay_req(buf.data(), cfg_.clock_identity, domain, cfg_.port_number, seq, t);
  buf.resize(length);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(cfg_.master_event_port);
  inet_pton(AF_INET, cfg_.master_ip.c_str(), &to.sin_addr);
  return sendto(event_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(buf.size());
}

void PtpSlavePeer::loop() {
  std::vector<uint8_t> buf(2048);
  while (running_) {
    pollfd p[2] = {{event_fd_, POLLIN, 0}, {general_fd_, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if ((p[k].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(p[k].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      PtpRecord r;
      r.at = std::chrono::steady_clock::now();
      r.bytes.assign(buf.begin(), buf.begin() + n);
      wire::parseHeader(r.bytes.data(), r.bytes.size(), r.header);
      char ip[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      r.from = ip;
      r.port = k == 0 ? cfg_.event_port : cfg_.general_port;
      // The callback is copied under the lock and called outside it, so it may itself use Records,
      // Clear or OnRecord without a deadlock.
      std::function<void(const PtpRecord&)> cb;
      {
        std::lock_guard<std::mutex> g(mu_);
        records_.push_back(r);
        cb = on_record_;
      }
      if (cb) cb(r);
      // These requests number themselves from 0 and wrap after 65535, independently of the
      // Follow_Up's sequence id.
      if (cfg_.delay_req_after_follow_up && r.header.message_type == wire::kFollowUp) SendDelayReq(auto_seq_++);
    }
  }
}

std::vector<PtpRecord> PtpSlavePeer::Records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

std::vector<PtpRecord> PtpSlavePeer::Records(uint8_t message_type) const {
  std::vector<PtpRecord> out;
  for (const auto& r : Records())
    if (r.header.message_type == message_type) out.push_back(r);
  return out;
}

bool PtpSlavePeer::WaitFor(const std::function<bool(const std::vector<PtpRecord>&)>& pred, int timeout_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    // The predicate works on a copy, so the receive thread can go on recording. The check after
    // the loop covers a late arrival and a timeout of 0.
    if (pred(Records())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred(Records());
}

bool PtpSlavePeer::WaitForType(uint8_t type, size_t count, int timeout_ms, int seq) const {
  return WaitFor(
      [&](const std::vector<PtpRecord>& records) {
        size_t n = 0;
        // Each match adds 1, as the condition converts to 0 or 1. With type kSync and seq 7 only
        // Sync messages numbered 7 count; a negative seq accepts any number.
        for (const auto& r : records) n += r.header.message_type == type && (seq < 0 || r.header.sequence_id == seq);
        return n >= count;
      },
      timeout_ms);
}

void PtpSlavePeer::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

void PtpSlavePeer::OnRecord(std::function<void(const PtpRecord&)> cb) {
  std::lock_guard<std::mutex> g(mu_);
  on_record_ = std::move(cb);
}

std::string PtpSlavePeer::Describe(const PtpRecord& r) {
  const char* name = "other";
  switch (r.header.message_type) {
    case wire::kSync: name = "sync"; break;
    case wire::kFollowUp: name = "follow_up"; break;
    case wire::kDelayResp: name = "delay_resp"; break;
    case wire::kAnnounce: name = "announce"; break;
    default: break;
  }
  char line[160];
  std::snprintf(line, sizeof(line), "%s seq=%u len=%zu port=%u from=%s", name, r.header.sequence_id, r.bytes.size(),
                r.port, r.from.c_str());
  return line;
}

}  // namespace ovemu
