/*
 * Provides the two UDP side channels of the camera emulator. One only sends: register writes seen
 * through the emulator's hook decide whether a caller's datagram goes out. The other listens on
 * its own thread, stores each datagram and its sender's port under one mutex, and replies with a
 * result that can be changed while it runs. Start has to succeed before anything is received.
 */
#include "side_data_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gige_emulator.h"
#include "laser_wire.h"

namespace ovemu {

namespace lw = ovwire::laser;

void MsopSource::Attach(GigeEmulator& emulator) {
  emulator.OnRegisterWrite([this](uint32_t address, uint32_t value) {
    if (address == 0x10007078) {
      port_ = value;
      // Port 0 also drops the enable flag, so restoring the port is not enough: the host has to
      // write 1 to 0x10007074 again.
      if (value == 0) enabled_ = false;
    } else if (address == 0x10007074) {
      enabled_ = value == 1;
    }
  });
}

bool MsopSource::Send(const std::string& camera_ip, const std::string& host_ip, const std::vector<uint8_t>& datagram) {
  if (!Enabled()) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_port = to.sin_port = htons(lw::kMsopPort);
  ::inet_pton(AF_INET, camera_ip.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, host_ip.c_str(), &to.sin_addr);
  // The bind makes the datagram leave from the camera's own address and port; a failed bind skips
  // the send and gives false.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                static_cast<ssize_t>(datagram.size());
  ::close(fd);
  return ok;
}

LaserPeer::~LaserPeer() { Stop(); }

bool LaserPeer::Start(const std::string& ip, int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int buf = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  running_ = true;
  thread_ = std::thread(&LaserPeer::loop, this);
  return true;
}

void LaserPeer::Stop() {
  running_ = false;
  // The loop leaves poll at least every 50 ms to look at running_. Closing the socket before this
  // join would pull it from under the loop.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::vector<uint8_t>> LaserPeer::Datagrams() const {
  std::lock_guard<std::mutex> g(mu_);
  return datagrams_;
}

std::vector<uint16_t> LaserPeer::SourcePorts() const {
  std::lock_guard<std::mutex> g(mu_);
  return ports_;
}

void LaserPeer::loop() {
  std::vector<uint8_t> buf(70000);
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    {
      std::lock_guard<std::mutex> g(mu_);
      datagrams_.emplace_back(buf.begin(), buf.begin() + n);
      ports_.push_back(ntohs(from.sin_port));
    }
    // The datagram is already recorded here, so an unanswered one still shows up in Datagrams().
    if (static_cast<size_t>(n) > lw::kPieceSize && !answer_whole_) continue;
    std::vector<uint8_t> reply = lw::buildReply(result_);
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace ovemu
