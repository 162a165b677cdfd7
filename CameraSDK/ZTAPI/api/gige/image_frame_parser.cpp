/*
 * Receives one frame over UDP and rebuilds it from its numbered sub-frames. captureFrame waits on
 * the socket and passes each datagram to onDatagram, which opens a frame on a leader, files the
 * later payloads by sub-frame and joins them in id order once the byte count matches. The frame
 * state lives in the object between datagrams and is valid only while m_hasFrameInfo is set.
 * UdpSocket::init must succeed before a capture. The command runner is shared by the whole process
 * and has its own lock.
 */
#include "image_frame_parser.h"

#include <arpa/inet.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <mutex>

#include "capture_wire.h"
#include "spdlog_stream.h"

extern char** environ;

namespace priprotocal {

namespace {
namespace cw = ovwire::capture;

std::mutex g_runner_lock;
// Returns a reference to the single shared runner, so callers hold g_runner_lock while they read
// or replace it. The default one blocks until the program exits.
ImageFrameParser::CommandRunner& runner() {
  static ImageFrameParser::CommandRunner r = [](const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the argument list by this null pointer. The other pointers
    // refer to the strings in argv, which outlive the call.
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return;
    int status = 0;
    // A signal can interrupt the wait. Retrying on EINTR makes sure the child is reaped and does
    // not stay behind as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  };
  return r;
}

// Rounds down to whole milliseconds, so 6000.9 ms counts as 6000 and does not yet exceed a limit
// of 6000.
int64_t msSince(ImageFrameParser::Clock::time_point t, ImageFrameParser::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
}
}  // namespace

void ImageFrameParser::SetCommandRunner(CommandRunner r) {
  std::lock_guard<std::mutex> lk(g_runner_lock);
  runner() = std::move(r);
}

// Copies the runner under the lock and calls it after release, so a slow command does not block
// SetCommandRunner, and a runner that replaces itself does not deadlock.
void ImageFrameParser::RunCommand(const std::vector<std::string>& argv) {
  CommandRunner r;
  {
    std::lock_guard<std::mutex> lk(g_runner_lock);
    r = runner();
  }
  if (r && !argv.empty()) r(argv);
}

ImageFrameParser::UdpSocket::~UdpSocket() {
  if (fd >= 0) ::close(fd);
}

// Sets port only when the bound address can be read back; true alone means just that the socket is
// bound.
bool ImageFrameParser::UdpSocket::init(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  timeval tv{kReceiveTimeoutS, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int old = 0;
  socklen_t len = sizeof(old);
  getsockopt(s, SOL_SOCKET, SO_RCVBUF, &old, &len);
  int size = kReceiveBuffer;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  RunCommand({"sysctl", "-w", "net.core.rmem_max=8388608"});
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(s);
    return false;
  }
  // The previous descriptor is closed only now that the new one is bound, so a failed init leaves
  // the old socket usable.
  if (fd >= 0) ::close(fd);
  fd = s;
  sockaddr_in bound{};
  len = sizeof(bound);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port = ntohs(bound.sin_port);
    LOG_I << "PRI UdpSocket init real_port " << port << "\n";
  }
  return true;
}

// Leaves m_frameId and m_currentFrameSize as they are, because the next accepted leader overwrites
// both before they are used.
void ImageFrameParser::resetFrame(Clock::time_point now) {
  m_hasFrameInfo = false;
  m_subFrames.clear();
  m_totalSubFrames = 0;
  m_currentFrame.receivedSize = 0;
  m_lastPacket = now;
}

ImageFrameParser::Step ImageFrameParser::onDatagram(const uint8_t* d, size_t n, const sockaddr_in& from,
                                                    Clock::time_point now, std::vector<uint8_t>& out) {
  // Another sender on the network cannot feed or stall the capture.
  if (m_source != 0 && from.sin_addr.s_addr != m_source) {
    LOG_I << "datagram from another sender ignored";
    return Step::Continue;
  }
  cw::Packet p;
  cw::ParseResult pr = cw::Parse(d, n, p);
  if (pr == cw::ParseResult::TooShort) {
    LOG_W << "recvSize < sizeof(UdpBaseHead),recvSize: " << n;
    return Step::Continue;
  }
  if (pr == cw::ParseResult::BadHeader) {
    LOG_W << "baseHead->header != PROTOCOL_HEADER";
    return Step::Continue;
  }
  // Any datagram that parses restarts the silence timer, even one that is dropped further down;
  // malformed ones do not.
  m_lastPacket = now;
  // A leader is taken only while no frame is open, so a repeated one does not discard pieces
  // already collected.
  if (p.type == cw::kLeaderType && !m_hasFrameInfo) {
    if (!p.full_head) {
      LOG_W << "recvSize < sizeof(UdpImageLeader)";
      return Step::Continue;
    }
    // The product is formed in 64 bits so that large factors cannot wrap past the limit. Four
    // sub-frames of 614400 bytes give 2457600, well below the 268435456 allowed.
    const uint64_t expected = uint64_t(p.frame_size) * p.total_sub_frames;
    if (expected == 0 || expected > kMaxFrameBytes) {
      LOG_W << "leader refused, frame size " << expected << " not within (0, " << kMaxFrameBytes << "]";
      return Step::Continue;
    }
    m_frameId = p.frame_id;
    m_totalSubFrames = p.total_sub_frames;
    m_currentFrame.receivedSize = 0;
    m_currentFrameSize = expected;
    m_subFrames.clear();
    m_hasFrameInfo = true;
    std::ostringstream info;
    info << "\n[Leader Info]\n"
         << "FrameID: " << p.frame_id << "\n"
         << "SubFrameID: " << p.sub_frame_id << "\n"
         << "TotalSubFrames: " << p.total_sub_frames << "\n"
         << "FrameSize: " << p.frame_size << "\n"
         << "Width: " << p.width << "\n"
         << "Height: " << p.height << "\n"
         << "packetid: " << p.packet_id << "\n"
         << "Format: 0x" << std::hex << p.format << std::dec << "\n";
    LOG_W << info.str();
    return Step::Continue;
  }
  if (!m_hasFrameInfo) {
    LOG_I << "!m_hasFrameInfo";
    return Step::Continue;
  }
  if (p.frame_id != m_frameId) {
    LOG_W << "Frame ID mismatch: expected " << m_frameId << ", got " << p.frame_id;
    return Step::Continue;
  }
  // Keeps the map's keys within 0 to m_totalSubFrames - 1, which the completion test below relies
  // on.
  if (p.sub_frame_id >= m_totalSubFrames) {
    LOG_W << "Invalid subframe ID: " << p.sub_frame_id;
    return Step::Continue;
  }
  if (!p.full_head) return Step::Continue;
  // A sub-frame that overshoots can never complete the frame; it is not
  // grown past the frame's size.
  std::vector<uint8_t>& sub = m_subFrames[p.sub_frame_id];
  if (m_currentFrame.receivedSize + p.payload_size <= m_currentFrameSize)
    sub.insert(sub.end(), p.payload, p.payload + p.payload_size);
  // Counts the bytes even when they were not stored. With 900 of 1000 received, a piece of 200
  // raises the count to 1100, which can never equal 1000 again, so the capture ends by time-out.
  m_currentFrame.receivedSize += p.payload_size;
  // Since the ids are in range, a map size equal to the total means that every id is present, and
  // the lookups in the joining loop create no empty entries.
  if (m_subFrames.size() == m_totalSubFrames && m_currentFrame.receivedSize == m_currentFrameSize) {
    out.clear();
    if (out.capacity() < m_currentFrameSize) out.reserve(m_currentFrameSize);
    for (uint32_t i = 0; i < m_totalSubFrames; ++i) {
      const std::vector<uint8_t>& s = m_subFrames[i];
      out.insert(out.end(), s.begin(), s.end());
    }
    LOG_W << "m_currentFrame.receivedSize " << m_currentFrame.receivedSize;
    // Clears the state before returning, so the next capture starts by waiting for a leader.
    resetFrame(now);
    return Step::Complete;
  }
  return Step::Continue;
}

int ImageFrameParser::captureFrame(std::vector<uint8_t>& out) {
  const Clock::time_point start = Clock::now();
  std::vector<uint8_t> buf(cw::kMaxDatagram);
  for (;;) {
    Clock::time_point now = Clock::now();
    if (m_hasFrameInfo && msSince(m_lastPacket, now) > m_timeoutMs) {
      LOG_W << ">  TIMEOUT_MS ";
      LOG_W << "m_currentFrame.receivedSize " << m_currentFrame.receivedSize;
      resetFrame(now);
      return -1;
    }
    // A silent camera: no leader within the limit from the capture's start.
    if (!m_hasFrameInfo && msSince(start, now) > m_timeoutMs) {
      LOG_W << ">  TIMEOUT_MS  no leader";
      return -1;
    }
    // Wait at most until the limit that applies now, so that it strikes on
    // time rather than at the next 5 s receive time-out.
    int64_t left = m_timeoutMs + 1 - msSince(m_hasFrameInfo ? m_lastPacket : start, now);
    pollfd pfd{socket.fd, POLLIN, 0};
    // The extra millisecond in left makes the wait end past the limit, not on it. With 6000 ms, a
    // silent start polls for 5000 ms, then for about 1001 ms, and the check then sees 6001 > 6000.
    // The lower bound of 1 keeps poll from getting zero or a negative value, which would mean no
    // wait or an endless one.
    int ready =
        ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(left, kReceiveTimeoutS * 1000))));
    if (ready == 0) {
      LOG_W << "recvSize < sizeof(UdpBaseHead),recvSize: " << 0;
      continue;
    }
    std::fill(buf.begin(), buf.end(), 0);
    sockaddr_in from{};
    socklen_t flen = sizeof(from);
    ssize_t r = ::recvfrom(socket.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    size_t n = 0;
    if (r < 0) {
      // A receive time-out or a signal leaves n at 0, so the length check below loops back to the
      // time limits. Other errors end the capture.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        LOG_W << "m_currentFrame.receivedSize " << m_currentFrame.receivedSize << ",m_currentFrameSize "
              << m_currentFrameSize;
        return -1;
      }
    } else {
      n = static_cast<size_t>(r);
    }
    if (n < cw::kBaseHeadBytes) {
      LOG_W << "recvSize < sizeof(UdpBaseHead),recvSize: " << n;
      continue;
    }
    if (onDatagram(buf.data(), n, from, Clock::now(), out) == Step::Complete) return 0;
  }
}

}  // namespace priprotocal
