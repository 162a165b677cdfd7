// The bounded waits of test peers: a receive ends at its deadline or with
// the datagram, and the caller's socket keeps the receive time-out it had.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ov_wait_by.h"

namespace {

// Holds a receiving socket bound to loopback and an unbound sender; `to` ends up as the receiver's
// real address, ready for sendto.
struct UdpPair {
  int rx = -1, tx = -1;
  sockaddr_in to{};
  UdpPair() {
    rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(to);
    // The port is still 0 here, so the kernel picks a free one and getsockname writes it back into
    // `to`; parallel runs cannot collide on a fixed port.
    if (bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&to), &n) != 0)
      ADD_FAILURE() << "loopback socket: " << errno;
  }
  ~UdpPair() {
    close(rx);
    close(tx);
  }
  timeval timeout() const {
    // Preset to -1 so that a failed getsockopt, which does not end the test, cannot pass for a
    // time-out of zero.
    timeval tv{-1, -1};
    socklen_t n = sizeof(tv);
    EXPECT_EQ(0, getsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, &n));
    return tv;
  }
  void setTimeout(time_t s, suseconds_t us) const {
    const timeval tv{s, us};
    ASSERT_EQ(0, setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
  }
};

}  // namespace

TEST(WaitBy, ReceiveLeavesTheSocketsTimeOutAsItWas) {
  struct Case {
    const char* name;
    time_t s;
    suseconds_t us;
    bool send;
    int ms;
  } cases[] = {
      {"no time-out, nothing comes", 0, 0, false, 30},
      {"no time-out, a datagram", 0, 0, true, 2000},
      {"own time-out, nothing comes", 7, 250000, false, 30},
      {"own time-out, a datagram", 7, 250000, true, 2000},
      {"deadline already passed", 3, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPair p;
    p.setTimeout(c.s, c.us);
    const timeval set = p.timeout();  // as the kernel keeps it (in its ticks)
    ASSERT_EQ(c.s, set.tv_sec);
    // The kernel may round the value to its ticks; 10000 us allows one tick of a 100 Hz clock.
    ASSERT_NEAR(c.us, set.tv_usec, 10000);
    if (c.send) {
      // The datagram is sent before the wait begins, so the 2000 ms are only an upper bound.
      ASSERT_EQ(3, sendto(p.tx, "abc", 3, 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof(p.to)));
    }
    char buf[8] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    errno = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const ssize_t n =
        ov_test::RecvWithin(p.rx, buf, sizeof(buf), c.ms, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (c.send) {
      ASSERT_EQ(3, n);
      EXPECT_EQ(std::string("abc"), std::string(buf, 3));
      EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
    } else {
      EXPECT_EQ(-1, n);
      EXPECT_EQ(EAGAIN, err) << "errno of the wait, not of putting the time-out back";
      // A 30 ms wait must last at least 27 ms; with a deadline of 0 the bound is 0 and holds at
      // once.
      EXPECT_GE(waited, c.ms * 0.9);
    }
    const timeval after = p.timeout();
    // Compared with what the kernel reported earlier, not with the case's numbers, which it may
    // have rounded.
    EXPECT_EQ(set.tv_sec, after.tv_sec);
    EXPECT_EQ(set.tv_usec, after.tv_usec);
  }
}
