/*
 * Plays the camera's end of the file channel on one background thread. Start binds and launches
 * loop, which accepts a connection and hands it to serve; that reads enough of each request to
 * pick upload, download or rawImage. These return true to keep the connection for another request
 * and false to have it closed. Settings, served bytes and the record of what the host sent are
 * shared with the caller's threads under mu_. A transfer copies what it needs before doing socket
 * work, so the lock is not held while a host is slow.
 */
#include "emulator_file_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_channel_wire.h"

namespace ovemu {

namespace fc = ovwire::filechan;
namespace tfp2 = ovwire::filechan::tfp2;

namespace {

// The emulator digests with OpenSSL, independently of the library under test.
std::string md5Hex(const uint8_t* data, size_t n) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, d, &len, EVP_md5(), nullptr);
  std::string out;
  char h[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(h, sizeof(h), "%02x", d[i]);
    out += h;
  }
  return out;
}

constexpr int kIoWaitMs = 5000;  // a silent host ends the connection

}  // namespace

FileChannelEmulator::~FileChannelEmulator() { Stop(); }

bool FileChannelEmulator::Start(const std::string& ip, int port) {
  Stop();
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_fd_, 8) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Reads back the bound address, because port 0 leaves the choice to the system; Port() then
  // gives the real number.
  socklen_t len = sizeof(a);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Set before the thread exists, since loop ends as soon as it sees false.
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void FileChannelEmulator::Stop() {
  // The flag goes down first, then the thread is joined, then the socket is closed, so the thread
  // never polls a closed descriptor. Waits in loop and readAll last 50 ms at a time and notice the
  // flag soon. Calling this again, or without Start, does nothing.
  running_ = false;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void FileChannelEmulator::SetDownload(uint32_t file_type, std::vector<uint8_t> bytes) {
  // Hashing happens outside the lock. The bytes sit behind a shared pointer, so replacing a file
  // while it is being sent leaves that transfer with the old bytes.
  Download d;
  d.md5 = md5Hex(bytes.data(), bytes.size());
  d.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  std::lock_guard<std::mutex> g(mu_);
  downloads_[file_type] = std::move(d);
}

void FileChannelEmulator::SetRawImage(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> g(mu_);
  raw_ = std::move(bytes);
}

void FileChannelEmulator::SetFaults(const FileChannelFaults& faults) {
  std::lock_guard<std::mutex> g(mu_);
  faults_ = faults;
}

void FileChannelEmulator::OnUpload(std::function<void(const FileChannelUpload&)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  upload_hook_ = std::move(hook);
}

std::vector<FileChannelUpload> FileChannelEmulator::Uploads() const {
  std::lock_guard<std::mutex> g(mu_);
  return uploads_;
}

std::vector<FileChannelMessage> FileChannelEmulator::Messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return messages_;
}

std::vector<uint32_t> FileChannelEmulator::DownloadRequests() const {
  std::lock_guard<std::mutex> g(mu_);
  return download_requests_;
}

std::vector<uint32_t> FileChannelEmulator::RawRequests() const {
  std::lock_guard<std::mutex> g(mu_);
  return raw_requests_;
}

void FileChannelEmulator::loop() {
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    connections_++;
    serve(fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

bool FileChannelEmulator::readAll(int fd, void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    pollfd q{fd, POLLIN, 0};
    // The wait starts anew after each received part, so the limit is on silence, not on the whole
    // read.
    int waited = 0;
    while (running_ && poll(&q, 1, 50) == 0) {
      waited += 50;
      if (waited >= kIoWaitMs) return false;
    }
    if (!running_) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool FileChannelEmulator::writeAll(int fd, const void* buf, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    // A host that has hung up yields an error here; without MSG_NOSIGNAL the process would be
    // ended by SIGPIPE.
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Answers one upload message; `message_no` counts the messages of the
// transfer (0 is the begin message).
bool FileChannelEmulator::answer(int fd, uint32_t reqid, uint32_t type, uint32_t word8, int message_no) {
  FileChannelFaults f;
  {
    std::lock_guard<std::mutex> g(mu_);
    f = faults_;
  }
  // With fault_message 2 the begin message (0) and the first piece (1) are answered properly and
  // the second piece wrongly; -1 hits each message.
  bool hit = f.fault_message < 0 || f.fault_message == message_no;
  fc::Rsp r{reqid, type, word8, 0};
  if (hit && f.wrong_id) r.reqid = reqid + 1;
  if (hit && f.wrong_code) r.errcode = 3;
  uint8_t out[fc::kRspSize];
  fc::buildRsp(r, out);
  return writeAll(fd, out, sizeof(out));
}

void FileChannelEmulator::serve(int fd) {
  // Messages start with a request id (or the letters "TFP2") and a type.
  while (running_) {
    uint8_t first[fc::kBeginSize] = {0};
    if (!readAll(fd, first, 8)) return;
    if (std::memcmp(first, "TFP2", 4) == 0) {
      if (!readAll(fd, first + 8, tfp2::kRequestSize - 8) || !rawImage(fd, first)) return;
      continue;
    }
    uint32_t type = fc::le32(first + 4);
    if (type != fc::kMsgBegin && type != fc::kMsgDownload) return;
    if (!readAll(fd, first + 8, fc::kBeginSize - 8)) return;
    bool ok = type == fc::kMsgBegin ? upload(fd, first) : download(fd, first);
    if (!ok) return;
  }
}

bool FileChannelEmulator::upload(int fd, const uint8_t* begin_bytes) {
  fc::BeginMsg begin;
  fc::parseBegin(begin_bytes, fc::kBeginSize, begin);
  // The record is kept by index, as mu_ is released between messages and Uploads() may show it
  // half done, with complete still false.
  size_t slot;
  {
    std::lock_guard<std::mutex> g(mu_);
    messages_.push_back({begin.type, begin.index, 0});
    FileChannelUpload u;
    u.file_type = begin.file_type;
    u.index = begin.index;
    u.file_length = begin.file_length;
    u.md5 = begin.md5;
    uploads_.push_back(u);
    slot = uploads_.size() - 1;
  }
  if (!answer(fd, begin.reqid, fc::kMsgBegin, 0, 0)) return false;
  std::vector<uint8_t> bytes;
  for (int message_no = 1;; ++message_no) {
    uint8_t head[fc::kDataHeadSize];
    // An end message stops after 12 bytes, while a data message has 4 more with its length. Asking
    // for all 16 at once would leave an end message waiting for bytes that do not come.
    if (!readAll(fd, head, 12)) return false;
    fc::DataHead h;
    fc::parseDataId(head, 12, h);
    if (h.reqid != begin.reqid) return false;
    if (h.type == fc::kMsgEnd) {
      // An announced length of 0 is not checked; the digest still is.
      bool ok = md5Hex(bytes.data(), bytes.size()) == begin.md5 &&
                (begin.file_length == 0 || begin.file_length == bytes.size());
      std::function<void(const FileChannelUpload&)> hook;
      FileChannelUpload done;
      {
        std::lock_guard<std::mutex> g(mu_);
        messages_.push_back({h.type, h.index, 0});
        uploads_[slot].bytes = bytes;
        uploads_[slot].complete = true;
        uploads_[slot].md5_ok = ok;
        // Copied out so that it runs without mu_: a hook that calls SetDownload or Uploads would
        // otherwise deadlock.
        hook = upload_hook_;
        done = uploads_[slot];
      }
      if (ok && hook) hook(done);
      // A digest that does not match is refused in the end answer.
      if (ok) return answer(fd, begin.reqid, fc::kMsgEnd, 0, message_no);
      // Built here rather than by answer, so the fault switches do not touch a refusal.
      fc::Rsp r{begin.reqid, fc::kMsgEnd, 0, 5u};
      uint8_t out[fc::kRspSize];
      fc::buildRsp(r, out);
      return writeAll(fd, out, sizeof(out));
    }
    if (h.type != fc::kMsgData || !readAll(fd, head + 12, 4)) return false;
    fc::parseDataHead(head, sizeof(head), h);
    // Checked before the resize, so a false length cannot make the buffer grow by more than one
    // piece.
    if (h.length > fc::kUploadPiece) return false;
    size_t at = bytes.size();
    bytes.resize(at + h.length);
    if (h.length > 0 && !readAll(fd, bytes.data() + at, h.length)) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      messages_.push_back({h.type, h.index, h.length});
    }
    if (!answer(fd, begin.reqid, fc::kMsgData, h.index, message_no)) return false;
  }
}

bool FileChannelEmulator::download(int fd, const uint8_t* request) {
  fc::BeginMsg req;
  fc::parseBegin(request, fc::kBeginSize, req);
  // Copies the pointer and digest, not the file, and keeps the bytes alive after mu_ is released.
  Download file;
  bool have;
  FileChannelFaults f;
  {
    std::lock_guard<std::mutex> g(mu_);
    download_requests_.push_back(req.file_type);
    auto it = downloads_.find(req.file_type);
    have = it != downloads_.end();
    if (have) file = it->second;
    f = faults_;
  }
  static const std::vector<uint8_t> kNothing;
  const std::vector<uint8_t>& bytes = have ? *file.bytes : kNothing;
  fc::Rsp r{req.reqid, fc::kMsgDownload, 0, have ? 0u : 2u};
  if (f.wrong_id) r.reqid += 1;
  if (f.wrong_code) r.errcode = 3;
  uint8_t out[fc::kRspSize];
  fc::buildRsp(r, out);
  // An unknown file type (code 2) or a faulty answer ends the exchange here, and no header
  // follows.
  if (!writeAll(fd, out, sizeof(out)) || !have || f.wrong_id || f.wrong_code) return false;
  // The header follows at once: it may reach the host in the same receive.

  // The camera numbers its own messages.
  const uint32_t my_id = req.reqid ^ 0x5A5A0000u;
  // The host has to answer the pieces with this new id: request 1 becomes 0x5A5A0001.
  fc::FileHead head;
  head.reqid = my_id;
  head.index = req.index;
  head.file_type = req.file_type;
  head.file_length = f.zero_length ? 0 : bytes.size();
  head.md5 = file.md5;
  // Changes one digit to a different one, so the text keeps its length and form.
  if (f.wrong_md5) head.md5[0] = head.md5[0] == '0' ? '1' : '0';
  std::vector<uint8_t> hb = fc::buildFileHead(head);
  if (!writeAll(fd, hb.data(), hb.size())) return false;
  uint8_t ack[fc::kRspSize];
  if (!readAll(fd, ack, sizeof(ack))) return false;

  // A piece size of 0 would never advance the loop. With the default size, 2,500,000 bytes go as
  // 1,048,576, 1,048,576 and 402,848; an empty file sends no piece.
  const size_t piece = std::max<uint32_t>(1, f.piece_size);
  uint32_t index = 0;
  for (size_t at = 0; at < bytes.size(); at += piece, ++index) {
    // 0 closes right after the header is answered, 1 after one answered piece.
    if (f.close_after_pieces >= 0 && static_cast<int>(index) >= f.close_after_pieces) return false;
    size_t n = std::min(piece, bytes.size() - at);
    const bool extra = at + n == bytes.size() && f.extra_bytes > 0;
    uint8_t dh[fc::kDataHeadSize];
    // Four extra bytes on a last piece of 100 announce 104, and the filler is written after the
    // real bytes.
    fc::buildDataHead({my_id, fc::kMsgData, index, static_cast<uint32_t>(n + (extra ? f.extra_bytes : 0))}, dh);
    if (!writeAll(fd, dh, sizeof(dh)) || !writeAll(fd, bytes.data() + at, n)) return false;
    if (extra && !writeAll(fd, std::vector<uint8_t>(f.extra_bytes, 0xEE).data(), f.extra_bytes)) return false;
    // The host does not answer a piece it refuses; the next read then ends.
    if (!readAll(fd, ack, sizeof(ack))) return false;
    fc::Rsp a;
    fc::parseRsp(ack, sizeof(ack), a);
    if (a.reqid != my_id || a.type != fc::kMsgData || a.word8 != index) return false;
  }
  return true;
}

bool FileChannelEmulator::rawImage(int fd, const uint8_t* request) {
  tfp2::Request req;
  if (!tfp2::parseRequest(request, tfp2::kRequestSize, req)) return false;
  std::vector<uint8_t> bytes;
  FileChannelFaults f;
  {
    std::lock_guard<std::mutex> g(mu_);
    raw_requests_.push_back(req.arg);
    bytes = raw_;
    f = faults_;
  }
  tfp2::Header h;
  h.status = f.wrong_code ? 3 : 0;
  h.rsp_req_id = f.wrong_id ? req.req_id + 1 : req.req_id;
  h.total_size = bytes.size();
  // total_size keeps the full count, so with tfp2_short the host sees the last flag one byte
  // early.
  size_t send_size = f.tfp2_short && !bytes.empty() ? bytes.size() - 1 : bytes.size();
  const size_t chunk = std::max<uint32_t>(1, f.piece_size);
  size_t at = 0;
  int n_chunks = 0;
  // Runs at least once, so that an empty image still gets a header.
  do {
    if (f.close_after_pieces >= 0 && n_chunks >= f.close_after_pieces) return false;
    size_t n = std::min(chunk, send_size - at);
    bool last = at + n == send_size && !f.tfp2_empty_last;
    h.flags = last ? tfp2::kFlagLast : 0;
    h.chunk_size = static_cast<uint32_t>(n);
    tfp2::Header sent = h;
    if (f.tfp2_total_change && n_chunks == 1) sent.total_size += 1;
    uint8_t hb[tfp2::kHeaderSize];
    tfp2::buildHeader(sent, hb);
    if (!writeAll(fd, hb, sizeof(hb)) || (n > 0 && !writeAll(fd, bytes.data() + at, n))) return false;
    at += n;
    ++n_chunks;
    if (last) return true;
  } while (at < send_size);
  // Reached only with tfp2_empty_last: three chunks without the last flag are then followed by a
  // fourth header of size 0.
  h.flags = tfp2::kFlagLast;
  h.chunk_size = 0;
  uint8_t hb[tfp2::kHeaderSize];
  tfp2::buildHeader(h, hb);
  return writeAll(fd, hb, sizeof(hb));
}

}  // namespace ovemu
