// Waits of test peers and fuzz harnesses that end at a deadline of their
// own. A signal handled meanwhile (libFuzzer's SIGALRM, a profiler's timer)
// cuts a receive on a socket with a receive time-out, and any poll, short
// with EINTR even under SA_RESTART; these go on waiting for what is left of
// the time instead.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace ov_test {

using WaitClock = std::chrono::steady_clock;

// recvfrom on fd until something arrives, the peer closes or `deadline`
// passes (-1 with EAGAIN then). from/from_len as for recvfrom (may be null).
// The socket's own receive time-out is back as it was on return.
inline ssize_t RecvBy(int fd, void* buf, size_t len, WaitClock::time_point deadline, sockaddr* from = nullptr,
                      socklen_t* from_len = nullptr) {
  const socklen_t room = from_len != nullptr ? *from_len : 0;
  timeval saved{};
  socklen_t saved_len = sizeof(saved);
  const bool have_saved = getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved, &saved_len) == 0;
  const auto done = [&](ssize_t n) {
    const int e = errno;
    if (have_saved) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &saved, sizeof(saved));
    errno = e;
    return n;
  };
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - WaitClock::now()).count();
    if (left <= 0) {
      errno = EAGAIN;
      return done(-1);
    }
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (from_len != nullptr) *from_len = room;
    const ssize_t n = recvfrom(fd, buf, len, 0, from, from_len);
    if (n >= 0 || errno != EINTR) return done(n);
  }
}

// The same, waiting at most ms from now.
inline ssize_t RecvWithin(int fd, void* buf, size_t len, int ms, sockaddr* from = nullptr,
                          socklen_t* from_len = nullptr) {
  return RecvBy(fd, buf, len, WaitClock::now() + std::chrono::milliseconds(ms), from, from_len);
}

// poll for at most ms (negative: no limit), as poll returns it, but never
// -1 with EINTR.
inline int PollWithin(pollfd* fds, nfds_t n, int ms) {
  const auto deadline = WaitClock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    int wait = -1;
    if (ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int r = poll(fds, n, wait);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace ov_test
