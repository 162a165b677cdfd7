/*
 * Serves time to cameras as a PTP master, over UDP sockets shared per local address.
 * PtpManager::addPtp creates a Ptp, whose start first joins a socket pair and then launches a work
 * thread that sends Announce, Sync and Follow_Up in cycles. Delay requests take the other way: the
 * receive thread of the pair finds the master by sender address, and the master stamps the arrival
 * and queues the request. The work thread empties that queue at the end of its next cycle.
 * Shutdown runs in the order work thread, subscription, sockets, because each step still uses the
 * next.
 */
#include "ptp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <vector>

#include "common.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace wire = ovwire::ptp;

// ---------------------------------------------------------------------------
// Socket pair of one local address, shared by the masters serving cameras
// through that address. Its receive thread hands each datagram to the master
// of the camera that sent it; datagrams from anyone else are dropped.
class PtpSocketPair {
 public:
  // Takes over both descriptors; the destructor closes them.
  PtpSocketPair(std::string local, int general, int event)
      : local_ip(std::move(local)), general_sock(general), event_sock(event) {}
  // The order matters: the flag and the shutdown calls get the receive thread out of poll, which
  // could otherwise wait its full 5000 ms, and only after the join are the descriptors closed.
  // Closed earlier, their numbers could be reused while the thread still polls them.
  ~PtpSocketPair() {
    stop = true;
    shutdown(general_sock, SHUT_RDWR);
    shutdown(event_sock, SHUT_RDWR);
    // join can throw std::system_error, and an exception leaving a destructor would end the
    // process.
    try {
      if (thread.joinable()) thread.join();
    } catch (const std::exception&) {}
    close(general_sock);
    close(event_sock);
  }
  // One master per camera address; a later subscription replaces the earlier one. The key must be
  // spelled as inet_ntop prints it, or dispatch will not find it.
  void subscribe(const std::string& dest, PtpMutlicastUdp* m) {
    std::lock_guard<std::mutex> g(mu);
    peers[dest] = m;
  }
  // After this returns no callback of `m` runs any more.
  void unsubscribe(const std::string& dest, PtpMutlicastUdp* m) {
    std::lock_guard<std::mutex> g(mu);
    auto it = peers.find(dest);
    // The pointer comparison keeps a master that stops late from removing its successor for the
    // same camera.
    if (it != peers.end() && it->second == m) peers.erase(it);
  }
  void dispatch(bool general, const sockaddr_in& from, const unsigned char* data, int len) {
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    // Held during the callback as well, which is what lets unsubscribe wait for a running
    // delivery. A callback must therefore not subscribe or unsubscribe on this pair, as the mutex
    // is not recursive.
    std::lock_guard<std::mutex> g(mu);
    auto it = peers.find(ip);
    if (it == peers.end()) return;
    it->second->deliver(general, ip, data, len);
  }

  const std::string local_ip;
  const int general_sock;
  const int event_sock;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mu;
  // Plain pointers without ownership; each master removes its own entry in stop, which its
  // destructor also calls.
  std::unordered_map<std::string, PtpMutlicastUdp*> peers;
};

namespace {

// Covers lookup and creation together, so two masters starting at once for one address do not each
// open a pair.
std::mutex g_pairs_mu;
// Weak entries, so the map itself never keeps sockets open; the masters own the pair.
std::map<std::string, std::weak_ptr<PtpSocketPair>> g_pairs;

// Receive buffer size in bytes; recvfrom cuts off the rest of a longer datagram.
constexpr int kRecvSize = 1472;

}  // namespace

// ---------------------------------------------------------------------------
PtpMutlicastUdp::PtpMutlicastUdp(const std::string& local_ip, const std::string& dest_ip)
    : local_ip_(local_ip), dest_ip_(dest_ip) {}

PtpMutlicastUdp::~PtpMutlicastUdp() { stop(); }

// Both callbacks must be set before start, which refuses to run without them. The receive thread
// reads them without a lock of their own.
void PtpMutlicastUdp::setGeneralMsgcb(PtpMsgCallback cb) { general_cb_ = std::move(cb); }
void PtpMutlicastUdp::setEventMsgcb(PtpMsgCallback cb) { event_cb_ = std::move(cb); }

int PtpMutlicastUdp::setupSocket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_E << "create datagram socket error, error " << strerror(errno);
    return -1;
  }
  // Has to be set before bind to have an effect on it.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    LOG_E << "set datagram socket SO_REUSEADDR errno=" << errno;
    close(fd);
    return -2;
  }
  in_addr local{};
  inet_pton(AF_INET, local_ip_.c_str(), &local);
  ip_mreq mreq{};
  inet_pton(AF_INET, wire::kMulticastGroup, &mreq.imr_multiaddr);
  // Joins the group on the interface that holds the local address instead of the one the routing
  // table would pick.
  mreq.imr_interface = local;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
    LOG_E << "add multicast group error, mutlicast_addr_:" << wire::kMulticastGroup << " local_addr_:" << local_ip_
          << " errno = " << errno;
    close(fd);
    return -4;
  }
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0) {
    LOG_E << " set local interface error";
    close(fd);
    return -5;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Binding to the one address instead of the wildcard lets every local address have its own pair
  // on the same port numbers.
  a.sin_addr = local;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    LOG_E << "bind datagram socket errno=" << errno;
    close(fd);
    return -3;
  }
  LOG_I << "bind ptp " << local_ip_ << "," << port;
  return fd;
}

int PtpMutlicastUdp::start(void* user, int) {
  if (!general_cb_ || !event_cb_) {
    LOG_E << " start failed, msgcb is NULL";
    return 0;
  }
  // Makes a restart possible: the old subscription goes first, and if this was the last master of
  // the pair, its ports are free again before the bind below.
  stop();
  std::shared_ptr<PtpSocketPair> pair;
  {
    std::lock_guard<std::mutex> g(g_pairs_mu);
    // Drops entries whose last master is gone, so the map does not grow with addresses no longer
    // used.
    for (auto it = g_pairs.begin(); it != g_pairs.end();) it = it->second.expired() ? g_pairs.erase(it) : ++it;
    auto it = g_pairs.find(local_ip_);
    // lock can still give null when the last owner lets go right after the sweep; a new pair is
    // then made.
    if (it != g_pairs.end()) pair = it->second.lock();
    if (!pair) {
      int general = setupSocket(wire::kGeneralPort);
      int event = general < 0 ? -1 : setupSocket(wire::kEventPort);
      if (general < 0 || event < 0) {
        LOG_E << " setup socket failed";
        // setupSocket closes its own descriptor on failure, so only a general socket that
        // succeeded is left to close.
        if (general >= 0) close(general);
        return 0;
      }
      pair = std::make_shared<PtpSocketPair>(local_ip_, general, event);
      // The thread gets a plain pointer. A shared_ptr in the lambda would keep the pair alive, and
      // the destructor that ends the thread would never run.
      PtpSocketPair* raw = pair.get();
      pair->thread = std::thread([raw] { runContained("ptp receive thread", [raw] { work_recv(raw); }); });
      setThreadName(pair->thread, "api_ptp_mc_recv_" + local_ip_);
      g_pairs[local_ip_] = pair;
    }
  }
  user_ = user;
  general_sock_ = pair->general_sock;
  event_sock_ = pair->event_sock;
  stop_ = false;
  pair_ = pair;
  // Comes last because the receive thread may call deliver from here on, and deliver reads user_.
  pair_->subscribe(dest_ip_, this);
  return 1;
}

// Runs on the receive thread with the mutex of the pair held. len is a local copy, so a callback
// that changes it affects nothing outside.
void PtpMutlicastUdp::deliver(bool general, const char* from, const unsigned char* data, int len) {
  const PtpMsgCallback& cb = general ? general_cb_ : event_cb_;
  if (cb) cb(from, data, len, user_);
}

// Returns 1 when the kernel took the whole datagram, which says nothing about its arrival. After
// stop the descriptors are -1 and a send ends at the socket check.
int PtpMutlicastUdp::sendMsg(const void* data, int len, int socket, int port) {
  if (data == nullptr || len <= 0) {
    LOG_E << " send msg fail, input param illegal";
    return 0;
  }
  if (socket < 0) {
    LOG_E << " socket has close...";
    return 0;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The target is the camera's own address, so these are unicast sends despite the class name.
  inet_pton(AF_INET, dest_ip_.c_str(), &to.sin_addr);
  ssize_t n = sendto(socket, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (n != len) {
    LOG_I << "send datagram message error";
    return 0;
  }
  return 1;
}

int PtpMutlicastUdp::sendGeneralMsg(const void* data, int len) {
  return sendMsg(data, len, general_sock_, wire::kGeneralPort);
}

int PtpMutlicastUdp::sendEventMsg(const void* data, int len) {
  return sendMsg(data, len, event_sock_, wire::kEventPort);
}

void PtpMutlicastUdp::stop() {
  // stop_ starts out true, so a stop without a start, or a second one, does nothing.
  if (stop_.exchange(true)) return;
  // Must come before the pair is released: another master may keep the pair and its receive thread
  // running, which would then call into this object.
  if (pair_) pair_->unsubscribe(dest_ip_, this);
  general_sock_ = -1;
  event_sock_ = -1;
  // The last master of the local address closes the sockets and joins the
  // receive thread.
  pair_.reset();
}

void PtpMutlicastUdp::work_recv(PtpSocketPair* pair) {
  LOG_I << " ptp recv thread start...";
  std::vector<unsigned char> buf(kRecvSize);
  while (!pair->stop) {
    // Inside the loop, so an exception from one callback costs one datagram and not the reception
    // for all cameras on this address.
    try {
      pollfd p[2] = {{pair->general_sock, POLLIN, 0}, {pair->event_sock, POLLIN, 0}};
      int r = poll(p, 2, 5000);
      if (r <= 0 || pair->stop) continue;
      // One datagram is read per round. If both sockets are ready the general one goes first, and
      // the event socket still reports readable at the next poll.
      bool general = (p[0].revents & POLLIN) != 0;
      if (!general && (p[1].revents & POLLIN) == 0) {
        // Hang-up or error without data: nothing to read, do not spin.
        if ((p[0].revents | p[1].revents) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Clears what a longer earlier datagram left behind the end of this one.
      std::fill(buf.begin(), buf.end(), 0);
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      // MSG_DONTWAIT because poll can report a datagram that the kernel then discards, for
      // instance for a bad checksum; a blocking read would hang here and miss the stop flag.
      ssize_t n = recvfrom(general ? pair->general_sock : pair->event_sock, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      pair->dispatch(general, from, buf.data(), static_cast<int>(n));
    } catch (const std::exception& e) {
      LOG_E << "work_recv exception:" << e.what();
    }
  }
  LOG_I << "ptp recv thread exit...";
}

// ---------------------------------------------------------------------------
Ptp::Ptp(const std::string& local_ip, const std::string& device_ip, char interval)
    : local_ip_(local_ip), device_ip_(device_ip) {
  // Seconds, at least 2: a 5 stays 5, a 0 becomes 2.
  interval_ = static_cast<uint8_t>(interval < 2 ? 2 : interval);
  LOG_D << " this pc is small endian";
  if (local_ip_.empty()) {
    std::vector<std::string> ips;
    getLocalIpList(ips);
    for (const auto& ip : ips) {
      if (ip.find("192.168.100") != std::string::npos) {
        local_ip_ = ip;
        break;
      }
    }
    // Without a preferred address the last one listed is taken. If there is none either, local_ip_
    // stays empty and start refuses.
    if (local_ip_.empty() && !ips.empty()) local_ip_ = ips.back();
  }
  size_t dot = local_ip_.rfind('.');
  // The last part of the address: one ending in .37 gives 37. Without a dot it is 28.
  host_number_ = dot == std::string::npos ? 28 : std::atoi(local_ip_.c_str() + dot + 1);

  // Stands in when no interface lists local_ip_, so that the clock identity is never empty.
  std::string mac = "30:9C:23:0C:79:4E";
  std::map<std::string, std::vector<std::string>> mac_ips;
  std::map<std::string, std::string> ip_masks;
  getLocalMacIpList(mac_ips, ip_masks);
  for (const auto& m : mac_ips) {
    bool holds = false;
    for (const auto& ip : m.second) holds = holds || ip == local_ip_;
    if (holds) {
      mac = m.first;
      break;
    }
  }
  std::string hex;
  for (char c : mac)
    if (c != ':') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Widens the 48-bit hardware address to the 64-bit clock identity: AABBCCDDEEFF becomes
  // AABBCCFFFEDDEEFF.
  if (hex.size() == 12) hex.insert(6, "FFFE");
  clock_identity_ = hex;
  clock_id_value_ = std::strtoull(hex.c_str(), nullptr, 16);
}

Ptp::~Ptp() {
  stop();
  std::lock_guard<std::mutex> g(pending_mu_);
  pending_.clear();
}

wire::MasterIdentity Ptp::identity() const {
  wire::MasterIdentity id;
  id.clock_identity = clock_id_value_;
  id.domain = static_cast<uint8_t>(domain_);
  id.host_number = static_cast<uint8_t>(host_number_);
  id.interval = interval_;
  return id;
}

int Ptp::start() {
  if (local_ip_.empty()) {
    LOG_W << " local_ip_.empty()";
    return 0;
  }
  if (udp_) udp_->stop();
  udp_ = std::make_unique<PtpMutlicastUdp>(local_ip_, device_ip_);
  udp_->setGeneralMsgcb(
      [this](const char* from, const unsigned char* d, int& l, void* u) { return receive_general_msg(from, d, l, u); });
  udp_->setEventMsgcb(
      [this](const char* from, const unsigned char* d, int& l, void* u) { return receive_event_msg(from, d, l, u); });
  if (udp_->start(nullptr, 0) != 1) {
    LOG_E << " start mutlicast udp failed";
    udp_.reset();
    return 0;
  }
  // Assigning to a std::thread that is still joinable calls std::terminate, so an earlier worker
  // is ended first.
  if (work_.joinable()) {
    stop_ = true;
    work_.join();
  }
  stop_ = false;
  work_ = std::thread([this] { runContained("ptp work thread", [this] { work_thread(); }); });
  setThreadName(work_, "api_ptp_work_" + local_ip_);
  // Announces the master at once; the first cycle of the worker comes only 500 ms later.
  send_announce();
  return 1;
}

void Ptp::stop() {
  stop_ = true;
  // The worker sends through udp_, so it has to be gone before udp_ is stopped and destroyed.
  if (work_.joinable()) work_.join();
  if (udp_) {
    udp_->stop();
    udp_.reset();
  }
}

// The wait before each cycle grows by 500 ms up to the interval: with 5 seconds it runs 500, 1000,
// 1500 and so on to 5000 ms, then stays there.
void Ptp::work_thread() {
  LOG_I << " ptp thread start...";
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  int cycle_ms = 500;
  for (;;) {
    bool leave = false;
    for (;;) {
      if (stop_) {
        leave = true;
        break;
      }
      // exchange consumes the request, so it triggers one immediate cycle. That cycle already
      // lengthens the wait again, so the next one follows after 1000 ms.
      if (reinit_.exchange(false)) {
        LOG_I << "reconnect trigged ptp sync";
        cycle_ms = 500;
        break;
      }
      if (clock::now() - last >= std::chrono::milliseconds(cycle_ms)) break;
      // Short naps instead of one long sleep keep the reaction to stop and reinit at about 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (leave) break;
    // Taken before the sends, so the time they need counts towards the next wait.
    last = clock::now();
    send_announce();
    send_sync_follow();
    send_resp_delay();
    if (cycle_ms < interval_ * 1000) cycle_ms += 500;
  }
  LOG_I << "ptp thread exit...";
}

void Ptp::send_announce() {
  uint8_t buf[wire::kAnnounceSize];
  create_announce(buf, static_cast<uint16_t>(host_number_), announce_seq_id_);
  if (udp_ && udp_->sendGeneralMsg(buf, sizeof(buf)) == 1)
    LOG_D << "send PTP_ANNOUNCE success, ip address = " << device_ip_ << " send port = " << wire::kGeneralPort;
  // Advances even after a failed send, and wraps from 65535 to 0.
  announce_seq_id_++;
}

void Ptp::send_sync_follow() {
  if (!udp_) return;
  // Sync and Follow_Up must carry the same number, because the camera pairs them by it.
  const uint16_t seq = sync_seq_id_;
  uint8_t sync[wire::kSyncSize];
  create_sync(sync, static_cast<uint16_t>(host_number_), seq);
  bool sent = udp_->sendEventMsg(sync, sizeof(sync)) == 1;
  // Read right after the send call returns, since this is the t1 that Follow_Up reports; the time
  // inside the Sync was taken earlier, while building it.
  Nanosecond t1 = get_cur_nanosecond();
  if (!sent) return;
  uint8_t follow[wire::kFollowUpSize];
  create_follow_up(follow, static_cast<uint16_t>(host_number_), seq, t1);
  if (udp_->sendGeneralMsg(follow, sizeof(follow)) != 1) return;
  LOG_I << "send PTP_SYNC success, t1 time,s=" << t1.seconds << " ,ns=" << t1.na_seconds
        << " send PTP_FOLLOW_UP success, sync_seq_id_=" << seq;
  if (seq % 30 == 0) LOG_W << "PTP_SYNC seconds: " << t1.seconds << " na_seconds: " << t1.na_seconds;
  // Reached only when both messages went out. After a failure the next cycle uses the same number
  // again.
  sync_seq_id_ = static_cast<uint16_t>(seq + 1);
}

void Ptp::send_resp_delay() {
  // Held over all the sends; a Delay_Req arriving meanwhile waits in parse_event_buffer, already
  // stamped with its arrival time.
  std::lock_guard<std::mutex> g(pending_mu_);
  for (const PendingReq& r : pending_) {
    uint8_t buf[wire::kDelayRespSize];
    create_delay_resp(buf, static_cast<uint16_t>(host_number_), r.sequence_id, r.port_number, r.clock_identity,
                      r.arrival);
    if (udp_ && udp_->sendEventMsg(buf, sizeof(buf)) == 1)
      LOG_D << " send PTP_DELAY_RESP req_id=" << r.port_number << " resp.sync_seq_id=" << r.sequence_id
            << " send t4 time,s =" << r.arrival.seconds << ",ns=" << r.arrival.na_seconds;
  }
  // Also drops requests whose answer could not be sent; there is no retry.
  pending_.clear();
}

size_t Ptp::pendingCount() {
  std::lock_guard<std::mutex> g(pending_mu_);
  return pending_.size();
}

bool Ptp::receive_general_msg(const char*, const unsigned char* data, int& len, void*) {
  parse_general_buffer(data, len);
  return true;
}

bool Ptp::receive_event_msg(const char*, const unsigned char* data, int& len, void*) {
  parse_event_buffer(data, len);
  return true;
}

void Ptp::parse_general_buffer(const unsigned char* data, int len) {
  // Announce, Follow_Up and Delay_Resp would matter only to a slave, and this
  // object is always master.
  (void)data;
  (void)len;
}

void Ptp::parse_event_buffer(const unsigned char* data, int len) {
  wire::Header h;
  if (data == nullptr || len <= 0 || !wire::parseHeader(data, static_cast<size_t>(len), h)) return;
  if (h.domain != domain_) return;
  if (h.message_type != wire::kDelayReq) return;  // a master takes no Sync
  // Stamped before the remaining parsing, the logging and the lock, whose duration would otherwise
  // be counted as network delay.
  Nanosecond t4 = get_cur_nanosecond();
  wire::DelayReq req;
  if (!wire::parseDelayReq(data, static_cast<size_t>(len), req)) return;  // shorter than a Delay_Req
  // 16 hex digits and the terminating zero.
  char id[17];
  std::snprintf(id, sizeof(id), "%016llX", static_cast<unsigned long long>(req.clock_identity));
  LOG_D << "receive PTP_DELAY_REQ req device id=" << req.port_number << " req device identify=" << id
        << " t4 seconds = " << t4.seconds << " t4.na_seconds" << t4.na_seconds;
  std::lock_guard<std::mutex> g(pending_mu_);
  // When 64 requests wait, the new one is dropped and the older ones are kept; the next cycle
  // empties the list.
  if (pending_.size() >= kMaxPending) {
    LOG_D << " too many pending PTP_DELAY_REQ, dropped seq=" << req.sequence_id;
    return;
  }
  pending_.push_back({req.sequence_id, req.port_number, req.clock_identity, t4});
}

void Ptp::create_announce(uint8_t* buf, uint16_t port, uint16_t seq) {
  wire::create_announce(buf, identity(), port, seq, get_cur_nanosecond());
}

void Ptp::create_sync(uint8_t* buf, uint16_t port, uint16_t seq) {
  wire::create_sync(buf, identity(), port, seq, get_cur_nanosecond());
}

// t is the send time of the Sync with the same number, not the current time.
void Ptp::create_follow_up(uint8_t* buf, uint16_t port, uint16_t seq, const Nanosecond& t) {
  wire::create_follow_up(buf, identity(), port, seq, t);
}

// req_port and req_clock come from the request, so the camera can recognise the answer as its own;
// the sender identity is that of this master.
void Ptp::create_delay_resp(uint8_t* buf, uint16_t port, uint16_t seq, uint16_t req_port, uint64_t req_clock,
                            const Nanosecond& t) {
  wire::create_delay_resp(buf, identity(), port, seq, req_port, req_clock, t);
}

Nanosecond Ptp::get_cur_nanosecond() {
  if (PtpManager::ptpClockSeted) {
    // Copied once, so a reset by another thread between the check and the call cannot turn the
    // pointer into null.
    PtpClockFunc f = PtpManager::ptpClockCallBack.load();
    if (f != nullptr) {
      long long s = 0;
      long ns = 0;
      // Called from the work threads and the receive threads, possibly at the same time, so the
      // user's function has to cope with that.
      f(&s, &ns);
      Nanosecond t;
      t.seconds = s;
      t.na_seconds = ns;
      return t;
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Nanosecond t;
  t.seconds = ts.tv_sec;
  t.na_seconds = ts.tv_nsec;
  return t;
}

void Ptp::write_data_test(uint8_t* buf, int value) {
  bits_buffer_t b;
  if (bits_initwrite(&b, 4, buf) != 0) return;
  bits_write(&b, 32, static_cast<uint32_t>(value));
}

// ---------------------------------------------------------------------------
std::atomic<PtpClockFunc> PtpManager::ptpClockCallBack{nullptr};
// True while a user clock is installed; readers look here before they load the pointer.
std::atomic<bool> PtpManager::ptpClockSeted{false};
std::mutex PtpManager::ptp_callback_lock;

PtpManager* PtpManager::instance() {
  // The logger is made first so that it outlives the manager at exit.
  static PtpManager* manager = [] {
    LOG_D << "ptp manager created";
    static PtpManager m;
    return &m;
  }();
  return manager;
}

PtpManager::~PtpManager() {
  OV_RWGuard g(lock_, OV_RWMode::Write);
  for (auto& p : ptps_) p.second->stop();
  ptps_.clear();
}

// Every path returns 0, so the outcome shows only in the log and through find.
int PtpManager::addPtp(const std::string& local_ip, const std::string& device_ip) {
  if (!enable_) {
    LOG_E << "ptp server not enable";
    return 0;
  }
  // Loopback addresses get no master.
  if (local_ip.find("127.0.0.1") != std::string::npos || device_ip.find("127.0.0.1") != std::string::npos) return 0;
  OV_RWGuard g(lock_, OV_RWMode::Write);
  // A camera that already has a master keeps it unchanged, even if local_ip differs this time.
  if (ptps_.find(device_ip) == ptps_.end()) {
    auto ptp = std::make_shared<Ptp>(local_ip, device_ip, 5);
    ptps_[device_ip] = ptp;
    if (ptp->start() != 1) {
      LOG_E << " start ptp server failed";
      ptps_.erase(device_ip);
      return 0;
    }
  }
  LOG_W << "start ptp server:" << device_ip;
  return 0;
}

void PtpManager::closePtp(const std::string& device_ip) {
  if (!enable_) return;
  OV_RWGuard g(lock_, OV_RWMode::Write);
  auto it = ptps_.find(device_ip);
  if (it == ptps_.end()) return;
  // Joins the work thread while the write lock is held, so other manager calls wait until its
  // current cycle is over.
  it->second->stop();
  ptps_.erase(it);
  LOG_W << "stop ptp server:" << device_ip;
}

void PtpManager::reinit(const std::string& device_ip) {
  if (!enable_) {
    LOG_E << "ptp server not enable";
    return;
  }
  OV_RWGuard g(lock_, OV_RWMode::Write);
  auto it = ptps_.find(device_ip);
  // Only raises a flag; the work thread of that master picks it up in its waiting loop.
  if (it != ptps_.end()) it->second->requestReinit();
  LOG_W << "ptp server " << device_ip << " reinit";
}

// The returned pointer keeps the object alive after closePtp, but by then it is stopped.
std::shared_ptr<Ptp> PtpManager::find(const std::string& device_ip) {
  OV_RWGuard g(lock_, OV_RWMode::Read);
  auto it = ptps_.find(device_ip);
  return it == ptps_.end() ? nullptr : it->second;
}

// With functions A and B: setting A and then B keeps A, while A, null, B ends with B.
int PtpManager::setPtpClockCallBack(PtpClockFunc func) {
  if (func == nullptr) {
    std::lock_guard<std::mutex> g(ptp_callback_lock);
    ptpClockSeted = false;
    ptpClockCallBack = nullptr;
    LOG_W << "ptp clock callback is unset, use system clock";
    return 0;
  }
  if (!ptpClockSeted) {
    std::lock_guard<std::mutex> g(ptp_callback_lock);
    // Checked again under the lock, because two threads may both have passed the first check.
    if (!ptpClockSeted) {
      // The pointer is stored before the flag, so a reader that sees the flag set by this call
      // also finds the function.
      ptpClockCallBack = func;
      ptpClockSeted = true;
      LOG_W << "set ptp clock callback";
      return 0;
    }
  }
  LOG_W << "ptp clock callback can not be set again";
  return 0;
}

}  // namespace ZTAPI
