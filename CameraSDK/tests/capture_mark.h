// Marks in a running capture of the loopback, so that a test waits for the
// capture itself rather than for a while.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "cam_test_util.h"

namespace camtest {

// Sends a datagram holding `mark` to 127.0.0.1:`port`, again every 200 ms,
// until the capture file holds it (up to `ms`). Then the capture is live, and
// every packet sent before the mark is in the file.
inline bool MarkCapture(const std::string& file, const std::string& mark, uint16_t port, int ms) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::streamoff from = 0;  // bytes before it cannot hold the mark
  auto holds = [&] {
    std::ifstream f(file, std::ios::binary);
    f.seekg(from);
    const std::string tail((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (tail.find(mark) != std::string::npos) return true;
    if (tail.size() >= mark.size()) from += std::streamoff(tail.size() - mark.size() + 1);
    return false;
  };
  bool seen = false;
  for (int waited = 0; !seen && waited <= ms; waited += 200) {
    sendto(s, mark.data(), mark.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    seen = WaitFor(holds, 200);
  }
  close(s);
  return seen;
}

}  // namespace camtest
