// The file-channel download loop (SocketTcp::RecvFile) against a camera that
// says what the input says, over loopback TCP. Input: one byte picking the
// file type, then turns of [u16 little-endian length][bytes]; the camera
// sends a turn each time the host has sent something (the first after the
// download request), then closes. A fresh connection, file name and request
// id per input. Checks: a download reported whole is a file of the
// announced length whose MD5 (OpenSSL's) is the announced one; any other
// result leaves no file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "file_channel_wire.h"
#include "fuzz_camera.h"
#include "socket_tcp.h"

namespace fc = ovwire::filechan;

namespace {

struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      __builtin_trap();
  }
};

// The camera: a turn after each message of the host (or after a short
// silence, so a host waiting for more bytes is not left waiting), then EOF.
void camera(int fd, std::vector<std::string> turns) {
  char buf[4096];
  for (const std::string& t : turns) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) break;
    if (!t.empty() && ::send(fd, t.data(), t.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof(buf), 0) > 0) {}
  ::close(fd);
}

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Quiet();
  static Listener listener;
  static const std::string dir = [] {
    char tmpl[] = "/tmp/ov_fuzz_recv_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : ".");
  }();
  if (size < 1) return 0;
  const int file_type = data[0] % 27;
  std::vector<std::string> turns;
  for (size_t i = 1; i + 2 <= size;) {
    size_t n = fc::le16(data + i);
    i += 2;
    n = std::min(n, size - i);
    turns.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }

  ZTAPI::SocketTcp::reqid_ = 7;  // the request id the seeds answer
  ZTAPI::SocketTcp tcp;
  int port = ntohs(listener.addr.sin_port);
  tcp.InitSock("127.0.0.1", port, 1000);
  if (!tcp.Connect(listener.addr)) return 0;
  const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return 0;
  std::thread cam(camera, peer, turns);
  const std::string path = dir + "/download.bin";
  const int r = tcp.RecvFile(path.c_str(), file_type, 0, 1000);
  tcp.CloseSock();
  cam.join();

  std::ifstream in(path, std::ios::binary);
  if (r != 0) {
    if (in) __builtin_trap();  // a failed download leaves no file
    return 0;
  }
  if (!in) __builtin_trap();
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::remove(path.c_str());
  // The header is in the first turn after the 16-byte answer.
  fc::FileHead head;
  const std::string& first = turns.at(0);
  if (first.size() < fc::kRspSize || !fc::parseFileHead(reinterpret_cast<const uint8_t*>(first.data()) + fc::kRspSize,
                                                        first.size() - fc::kRspSize, head))
    return 0;  // the header came in pieces: nothing more to compare
  if (bytes.size() != head.file_length || md5Hex(bytes) != head.md5) __builtin_trap();
  return 0;
}
