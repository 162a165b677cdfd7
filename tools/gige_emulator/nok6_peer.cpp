/*
 * Plays the receiving end of the Nok6 block transfer on a UDP socket. The loop thread sorts each
 * datagram into a phase, gathers the pieces in current_, copies it to last_ when the end request
 * arrives, and replies as SetAnswer chose for that phase. mu_ guards the answers and the records
 * shared with callers.
 */
#include "nok6_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovemu {

namespace nk = ovwire::nok6;

Nok6Peer::Nok6Peer(std::string bind_ip, uint16_t port) : ip_(std::move(bind_ip)), port_(port) {}

Nok6Peer::~Nok6Peer() { Stop(); }

bool Nok6Peer::Start() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  // With port 0 the system picks one; reading it back lets Port() report the real number.
  socklen_t len = sizeof(a);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void Nok6Peer::Stop() {
  running_ = false;
  // The loop still uses fd_, so the thread is joined before the socket is closed. The 50 ms poll
  // time-out bounds how long an idle loop takes to notice.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Nok6Peer::SetAnswer(Phase phase, uint16_t code, bool silent, int piece_index) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[phase] = {code, silent, piece_index};
}

Nok6Peer::Transfer Nok6Peer::Last() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

size_t Nok6Peer::Datagrams() const {
  std::lock_guard<std::mutex> g(mu_);
  return datagrams_;
}

void Nok6Peer::loop() {
  std::vector<uint8_t> buf(2048);
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof(from);
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    const uint8_t* d = buf.data();
    size_t len = static_cast<size_t>(n);
    // Held through the reply, so a client that has its end answer finds the finished transfer in
    // Last().
    std::lock_guard<std::mutex> g(mu_);
    ++datagrams_;
    nk::Start start;
    uint8_t end_code = 0;
    Phase phase;
    int index = -1;
    if (nk::parseStart(d, len, start)) {
      current_ = Transfer();
      current_.start = start;
      phase = kStart;
    } else if (nk::parseEnd(d, len, end_code)) {
      current_.end_code = end_code;
      // Pieces are appended as they arrive, without sorting or removing repeats, so a piece sent
      // twice makes the size differ and the check fail.
      current_.checksum_ok = current_.data.size() == current_.start.size &&
                             nk::checksum(current_.data.data(), current_.data.size()) == current_.start.checksum;
      last_ = current_;
      phase = kEnd;
    } else {
      uint16_t i = 0;
      const uint8_t* payload = nullptr;
      size_t plen = 0;
      // A datagram of no known kind is counted but gets no reply.
      if (!nk::parsePiece(d, len, i, payload, plen)) continue;
      current_.piece_indexes.push_back(i);
      current_.piece_sizes.push_back(plen);
      current_.data.insert(current_.data.end(), payload, payload + plen);
      index = i;
      // Indexes count from 0: a file of two and a half pieces has its last at index 2. That piece
      // follows the kLast answer, not the kPiece one.
      phase = i == current_.start.size / nk::kPieceData ? kLast : kPiece;
    }
    const Answer& a = answers_[phase];
    // index stays -1 for start and end requests, so an answer limited to one piece never applies
    // to them; they get code 0.
    bool applies = a.piece_index < 0 || a.piece_index == index;
    if (applies && a.silent) continue;
    std::vector<uint8_t> reply = nk::buildReply(applies ? a.code : 0);
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace ovemu
