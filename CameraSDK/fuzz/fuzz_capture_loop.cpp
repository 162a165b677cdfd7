// One-shot capture packets through the receive loop (DeviceGige::CaptureOnce
// and its ImageFrameParser::captureFrame) from an emulated camera on
// loopback: once the capture has written where to send (the host port and
// address registers), the camera on 127.0.0.1 and a stranger on 127.0.0.2
// send the input's datagrams to that port. A fresh device (so parser and
// socket) per input; the capture gives up 30 ms without progress.
// Input: datagrams (fuzz_udp_peer.h).
// Checks against the same datagrams handed to a fresh parser one by one
// (each cut to 1472 bytes, from its sender): a capture that succeeds holds
// the frame the parser completes first; one that fails after taking every
// datagram (none left on its socket) has none to complete. The registers
// name the capture socket's port and 127.0.0.1.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture_wire.h"
#include "device_gige.h"
#include "fuzz_camera.h"
#include "fuzz_udp_peer.h"
#include "image_frame_parser.h"

namespace cw = ovwire::capture;

namespace {

// What the camera side of one input shares with the emulator's thread; it
// outlives the input should a late register write still call the hook.
struct Sender {
  std::vector<fuzzcam::Datagram> ds;
  fuzzcam::UdpPeer camera{"127.0.0.1", 0}, stranger{"127.0.0.2", 0};
  uint32_t port = 0;
  fuzzcam::Taken<uint32_t> sent;  // the address written, once everything is sent
};

// The frame the parser completes first from these datagrams, if any.
bool firstFrame(const std::vector<fuzzcam::Datagram>& ds, std::vector<uint8_t>& frame) {
  priprotocal::ImageFrameParser parser;
  parser.setSource(htonl(INADDR_LOOPBACK));
  const auto now = priprotocal::ImageFrameParser::Clock::now();
  for (const fuzzcam::Datagram& d : ds) {
    const sockaddr_in from = fuzzcam::LoopbackAddress(d.other ? "127.0.0.2" : "127.0.0.1", 0);
    const size_t n = std::min(d.bytes.size(), cw::kMaxDatagram);
    std::vector<uint8_t> cut(d.bytes.begin(), d.bytes.begin() + n);
    if (parser.onDatagram(cut.empty() ? nullptr : cut.data(), n, from, now, frame) ==
        priprotocal::ImageFrameParser::Step::Complete)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Quiet();
  static bool no_commands = [] {
    priprotocal::ImageFrameParser::SetCommandRunner([](const std::vector<std::string>&) {});
    return true;
  }();
  (void)no_commands;
  auto sender = std::make_shared<Sender>();
  sender->ds = fuzzcam::SplitDatagrams(data, size, 64);
  ovemu::GigeEmulator& emu = fuzzcam::FreshCamera();
  for (uint32_t reg : {cw::kCaptureModeReg, cw::kGrayDataReg, cw::kHostPortReg, cw::kHostAddressReg})
    emu.SetRegister(reg, 0);  // a camera with the capture channel
  emu.OnRegisterWrite([sender](uint32_t address, uint32_t value) {
    if (address == cw::kHostPortReg) sender->port = value;
    if (address != cw::kHostAddressReg) return;
    const sockaddr_in to = fuzzcam::LoopbackAddress("127.0.0.1", static_cast<int>(sender->port));
    for (const fuzzcam::Datagram& d : sender->ds) (d.other ? sender->stranger : sender->camera).SendTo(to, d.bytes);
    sender->sent.Add(value);
  });

  int32_t type = 1005;
  std::vector<uint8_t> out;
  int r = 0;
  bool left = false;
  uint16_t port = 0;
  {
    ZTAPI::DeviceGige dev(type, 0);
    dev.info().ip = "127.0.0.1";
    dev.info().localip = "127.0.0.1";
    dev.capture_parser.m_timeoutMs = 30;
    if (dev.control()->connect("127.0.0.1", emu.Port(), "") != OV_SUCCESS) __builtin_trap();
    r = dev.CaptureOnce(0, out);
    dev.control()->stop();
    port = dev.capture_parser.m_port;
    // Without the camera told where to send, only a register write that got
    // no answer in time (OV_ERROR) explains the capture's end.
    if (!sender->sent.WaitUntil([](const std::vector<uint32_t>& s) { return !s.empty(); }, 2000)) {
      if (r != OV_ERROR) __builtin_trap();
      return 0;
    }
    pollfd p{dev.capture_parser.socket.fd, POLLIN, 0};
    left = poll(&p, 1, 0) > 0;
  }
  emu.OnRegisterWrite(nullptr);

  if (sender->port != port || sender->sent.Items()[0] != 0x7F000001u) __builtin_trap();
  std::vector<uint8_t> frame;
  const bool complete = firstFrame(sender->ds, frame);
  if (r == OV_SUCCESS && (!complete || out != frame)) __builtin_trap();
  // OV_ERROR: a register write that did not get its answer in time.
  if (r == OV_E_NOT_RECEIVE_STREAM && !left && complete) __builtin_trap();
  return 0;
}
