// One-shot capture over the camera's private UDP channel.
#include <arpa/inet.h>
#include <netdb.h>

#include "capture_wire.h"
#include "device_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
// IPv4 of a dotted address or a host name; false when there is none.
bool hostAddress(const std::string& text, in_addr& out) {
  if (text.empty()) return false;
  // A dotted address is converted directly; only other text goes to the resolver, which may block.
  if (inet_pton(AF_INET, text.c_str(), &out) == 1) return true;
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}
}  // namespace

// Tells the camera where to send, then lets capture_parser collect the frame into out. The
// parser's -1 becomes OV_E_NOT_RECEIVE_STREAM and other failures OV_ERROR.
int DeviceGige::CaptureOnce(int image_type, std::vector<uint8_t>& out) {
  (void)image_type;
  namespace cw = ovwire::capture;
  priprotocal::ImageFrameParser& parser = capture_parser;
  // The socket is opened once and reused by later calls. After a failed init the flag stays false,
  // so the next call tries again.
  if (!parser.m_socketReady) {
    uint16_t port = 0;
    if (parser.socket.init(port)) {
      parser.m_port = port;
      parser.m_socketReady = true;
    }
  }
  in_addr local{};
  if (!hostAddress(device_info.localip, local)) {
    LOG_E << id() << " capture: no host address";
    return OV_ERROR;
  }
  if (!parser.m_socketReady) {
    LOG_E << id() << " capture: socket not ready";
    return OV_ERROR;
  }
  // Only the camera's own datagrams count.
  in_addr camera{};
  parser.setSource(inet_pton(AF_INET, device_info.ip.c_str(), &camera) == 1 ? camera.s_addr : 0);
  const std::pair<uint32_t, uint32_t> writes[] = {
      {cw::kCaptureModeReg, 2},
      {cw::kGrayDataReg, 1},
      {cw::kHostPortReg, parser.m_port},
      {cw::kHostAddressReg, ntohl(local.s_addr)},
  };
  for (const auto& w : writes) {
    if (gvcp->setreg<unsigned int>(w.first, w.second, GVCP::request_time_out) != OV_SUCCESS) {
      LOG_E << id() << " capture: register write failed, reg_addr:0x" << std::hex << w.first;
      return OV_ERROR;
    }
  }
  int r = parser.captureFrame(out);
  if (r == 0) return OV_SUCCESS;
  return r == -1 ? OV_E_NOT_RECEIVE_STREAM : OV_ERROR;
}

}  // namespace ZTAPI
