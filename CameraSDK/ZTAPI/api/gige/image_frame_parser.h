// Receiver of the one-shot capture channel: a private UDP protocol in which
// the camera sends a leader and then the pieces of numbered sub-frames of a
// single frame. The reassembly works on one datagram at a time so that it
// can be driven without a socket.
#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace priprotocal {

class ImageFrameParser {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs a program with an argument vector (no shell); replaceable so that
  // tests never touch the machine's settings.
  using CommandRunner = std::function<void(const std::vector<std::string>& argv)>;

  static constexpr int TIMEOUT_MS = 6000;
  static constexpr int kReceiveTimeoutS = 5;
  static constexpr int kReceiveBuffer = 8388608;
  static constexpr uint64_t kMaxFrameBytes = 256ull << 20;

  struct UdpSocket {
    int fd = -1;
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();
    bool init(uint16_t& port);
  };

  ImageFrameParser() = default;
  ImageFrameParser(const ImageFrameParser&) = delete;
  ImageFrameParser& operator=(const ImageFrameParser&) = delete;

  // 0 with a complete frame in `out`, -1 on time-out or receive error.
  int captureFrame(std::vector<uint8_t>& out);

  enum class Step { Continue, Complete };
  // One datagram from `from` at `now`; Complete when `out` holds the frame.
  Step onDatagram(const uint8_t* d, size_t n, const sockaddr_in& from, Clock::time_point now,
                  std::vector<uint8_t>& out);
  void resetFrame(Clock::time_point now);
  // Only datagrams from this IPv4 address (network order) count; 0 = any.
  void setSource(uint32_t address_be) { m_source = address_be; }

  static void SetCommandRunner(CommandRunner runner);
  static void RunCommand(const std::vector<std::string>& argv);

  UdpSocket socket;
  std::map<uint32_t, std::vector<uint8_t>> m_subFrames;
  uint32_t m_totalSubFrames = 0;
  struct {
    uint64_t receivedSize = 0;
  } m_currentFrame;
  Clock::time_point m_lastPacket = Clock::now();
  uint32_t m_frameId = 0;
  uint16_t m_port = 0;
  bool m_hasFrameInfo = false;
  uint64_t m_currentFrameSize = 0;
  bool m_socketReady = false;
  // The limit of a capture without progress (TIMEOUT_MS; tests shorten it).
  int m_timeoutMs = TIMEOUT_MS;

 private:
  uint32_t m_source = 0;
};

}  // namespace priprotocal
