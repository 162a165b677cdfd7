// One-shot capture peer of the emulator: once the host has written the
// capture mode (0x1000708C), its port (0x0E40) and its address (0x0E58), the
// frame is sent as a leader and data packets of numbered sub-frames.
// Switches make it misbehave the ways a host must survive.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gige_emulator.h"
#include "paced_sender.h"

namespace ovemu {

struct CaptureOptions {
  uint32_t frame_id = 1;
  uint32_t sub_frames = 2;  // the frame is split evenly into these
  uint32_t width = 640;
  uint32_t height = 480;
  uint32_t format = 0x01100007;
  bool reverse = false;            // send the sub-frames last first
  bool bad_header_first = false;   // a datagram with the header bytes swapped first
  bool foreign_frame = false;      // a data packet of another frame id in between
  bool missing_sub_frame = false;  // the last sub-frame is never sent
  bool overshoot = false;          // the first data packet is sent twice
  std::string other_sender;        // send everything from this address instead
};

class CaptureSender {
 public:
  // Installs the emulator's register-write hook.
  CaptureSender(GigeEmulator& emulator, std::vector<uint8_t> frame, CaptureOptions options = CaptureOptions());
  ~CaptureSender();
  CaptureSender(const CaptureSender&) = delete;
  CaptureSender& operator=(const CaptureSender&) = delete;

  int Captures() const { return captures_.load(); }
  std::vector<std::vector<uint8_t>> Datagrams(uint32_t host_port) const;

 private:
  void onWrite(uint32_t address, uint32_t value);
  void start();

  GigeEmulator& emulator_;
  std::vector<uint8_t> frame_;
  CaptureOptions options_;
  mutable std::mutex mu_;
  bool mode_ = false;
  uint32_t port_ = 0;
  uint32_t address_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  PacedSender sender_;
  bool started_ = false;
  std::atomic<int> captures_{0};
};

}  // namespace ovemu
