// Network settings and camera id changes: through the open interface, by
// the GigE Vision FORCEIP broadcast, or by the Brisel set-address broadcast.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "ZtApi.h"
#include "common.h"
#include "device_manager.h"
#include "gvcp.h"
#include "gvcp_wire.h"
#include "interface_brisel.h"
#include "interface_gige.h"
#include "socket_udp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// Reads at most 32 characters, so a field filled to the end without a terminator is taken whole
// and not read beyond.
std::string field(const char* text) { return std::string(text, strnlen(text, 32)); }

// "aa:bb-cc" becomes "aabbcc".
std::string withoutSeparators(std::string mac) {
  mac.erase(std::remove_if(mac.begin(), mac.end(), [](char c) { return c == ':' || c == '-'; }), mac.end());
  return mac;
}

// Clears the running flag on every way out of a broadcast.
struct RunningFlag {
  // The release store pairs with the acquire load in ForceIpRunning.
  explicit RunningFlag(std::atomic<bool>& f) : flag(f) { flag.store(true, std::memory_order_release); }
  ~RunningFlag() { flag.store(false, std::memory_order_release); }
  std::atomic<bool>& flag;
};

}  // namespace

// Checks and completes the texts first, then chooses the way: the broadcast when the handle is not
// open, otherwise the interface, under its mutex. The two unnamed parameters have no effect.
int DeviceManager::SetCameraProp(const uint64_t& handle, const OvDeviceInfo& in, std::string, bool) {
  std::string camera_id = field(in.id), ip = field(in.ip), serial = field(in.sn), mac = field(in.mac);
  std::string mask = field(in.netmask), gateway = field(in.gateway);
  size_t colon = ip.find(':');
  if (colon != std::string::npos) ip = ip.substr(0, colon);
  if (!mask.empty() && !IsValidNetMask(mask)) {
    LOG_E << "netmask not valid, input netmask:" << mask << " ov_ret:" << ZtGetErrorStateString(OV_E_INPUT_ILLEGAL);
    return OV_E_INPUT_ILLEGAL;
  }
  // Defaults are filled in only when a new address is given. Without one, mask and gateway go on
  // as the caller left them, so a change of the camera id alone brings no invented network values.
  if (!ip.empty()) {
    if (ip.find('.') == std::string::npos) return OV_E_INPUT_ILLEGAL;
    if (mask.empty()) mask = "255.255.0.0";
    // The last part of the address is replaced by 1: "a.b.c.7" gives "a.b.c.1".
    if (gateway.empty()) gateway = ip.substr(0, ip.rfind('.')) + ".1";
  }
  std::shared_ptr<InterfaceBase> dev = IsInDevMap(handle);
  // Only address, mask and gateway travel by broadcast; a camera id or serial number given with
  // them is not sent.
  if (!dev) return BroadCastForceIp(handle, ip, mask, gateway);
  std::lock_guard<ApiMutex> m(dev->InterfaceMutex());
  OV_DEVICE_TYPE type = dev->GetDeviceType();
  // Handled before the length check below, so the rule of 16 characters does not apply to this
  // type. The static_cast relies on OpenDev making an InterfaceBrisel for exactly this type; an
  // interface entered through AddInterface must keep to that.
  if (type == OV_DEVICE_GUD7)
    return static_cast<InterfaceBrisel*>(dev.get())->SetCameraInfo(ip, mask, gateway, withoutSeparators(mac), serial,
                                                                   camera_id);
  if (type == OV_DEVICE_PAV6 || type == OV_DEVICE_PAV7 || type == OV_DEVICE_JEL5 || type == OV_DEVICE_JEL6 ||
      type == OV_DEVICE_NOK5)
    return OV_ERROR;
  // An empty id passes the check; any other must have exactly 16 characters, so 15 are refused.
  if (!camera_id.empty() && camera_id.size() != 16) {
    LOG_E << "cameraid length illegal " << camera_id.size() << "!=" << 16
          << " ov_ret:" << ZtGetErrorStateString(OV_E_INPUT_ILLEGAL);
    return OV_E_INPUT_ILLEGAL;
  }
  auto* gige = dynamic_cast<InterfaceGige*>(dev.get());
  if (gige == nullptr) return OV_ERROR;
  return gige->SetCameraInfo(ip, mask, gateway, withoutSeparators(mac), serial, camera_id);
}

// Sends one request from each local address that can be bound and succeeds if any of them is
// acknowledged. The camera is taken from the device list, as it has no open interface.
int DeviceManager::BroadCastForceIp(const uint64_t& handle, std::string ip, std::string mask, std::string gateway) {
  DeviceInfo record;
  {
    std::lock_guard<std::mutex> g(m_listMutex);
    auto it = m_deviceMap.find(handle);
    // A handle the last search did not find is not guessed at.
    if (it == m_deviceMap.end()) {
      LOG_E << "BroadCastForceIp no device of handle " << handle << " in the device list";
      return OV_E_DEVICE_NOT_FOUND;
    }
    if (it->second.internal_id.empty()) getDevIntenalId(it->second.ip, it->second.type, it->second.internal_id);
    // A copy, so the list mutex is free during the network traffic; the receive path needs it to
    // record an acknowledgement.
    record = it->second;
  }
  uint32_t ip_n = 0, mask_n = 0, gateway_n = 0;
  const struct {
    const std::string& text;
    uint32_t& out;
    const char* error;
  } args[] = {{ip, ip_n, " BroadCastForceIp failed, ip param illegal"},
              {mask, mask_n, " BroadCastForceIp failed, mask param illegal"},
              {gateway, gateway_n, " BroadCastForceIp failed, getway param illegal"}};
  // The references in the table write each converted number into ip_n, mask_n or gateway_n. The
  // first text that does not convert ends the call before anything is sent.
  for (const auto& a : args) {
    if (!get_ip_by_name(a.text, a.out)) {
      LOG_E << record.internal_id << a.error;
      return OV_E_INPUT_ILLEGAL;
    }
  }
  // This type needs no search for local addresses here: a temporary interface is given the listed
  // address and sends the texts itself.
  if (record.type == OV_DEVICE_GUD7) {
    InterfaceBrisel brisel;
    brisel.SetAddress(record.ip);
    return brisel.SetCameraInfo(ip, mask, gateway, record.mac, record.serial_number, record.cameraid);
  }

  std::vector<std::string> locals;
  getLocalIpList(locals);
  RunningFlag running(m_forceIpRunning);
  // This broadcast's requests: only their acknowledgements count for it,
  // not those of an earlier move or of one made at once on another thread.
  ForceIpPending pending{record.ip, ip, false};
  // The table holds pointers to the local variable above, so they must be gone before it is. Being
  // declared after it, this object is destroyed first, on every return, and removes the entries of
  // all requests made by this call.
  struct Withdraw {
    DeviceManager& m;
    ForceIpPending& p;
    ~Withdraw() {
      std::lock_guard<std::mutex> g(m.m_listMutex);
      for (auto it = m.m_forceIpPending.begin(); it != m.m_forceIpPending.end();)
        it = it->second == &p ? m.m_forceIpPending.erase(it) : std::next(it);
    }
  } withdraw{*this, pending};
  const int local_port = m_forceIpBasePort + 1;
  for (const std::string& local : locals) {
    if (local == ip) {
      LOG_E << record.internal_id << " BroadCastForceIp error, modify dst ip:" << ip
            << " is same as local host ip:" << local;
      return OV_E_INPUT_ILLEGAL;
    }
    SocketUdp socket;
    int remote_port = ovwire::gvcp::kPort;
    if (!socket.InitSock("", remote_port, 1000)) {
      LOG_E << "udp_client InitSock error, remoteip:"
            << "255.255.255.255"
            << " remoteport:" << remote_port;
      continue;
    }
    int bind_port = local_port;
    if (!socket.BindSock(local, bind_port)) {
      LOG_E << "udp_client BindSock error, localip:" << local << " mLocalPort:" << local_port;
      continue;
    }
    uint16_t req_id = GVCP::genid();
    std::vector<uint8_t> cmd =
        ovwire::gvcp::buildForceIpCmd(req_id, record.mac_high, record.mac_low, ip_n, mask_n, gateway_n);
    {
      // Entered before the send, so even an immediate acknowledgement finds its request. The
      // device is looked up again because a search may have changed the list since the copy was
      // made.
      std::lock_guard<std::mutex> g(m_listMutex);
      m_forceIpPending[req_id] = &pending;
      auto it = m_deviceMap.find(handle);
      if (it != m_deviceMap.end()) {
        it->second.forceip_req_id = req_id;
        it->second.forceip_new_ip = ip;
      }
    }
    if (!socket.Send(cmd.data(), static_cast<unsigned>(cmd.size()))) {
      LOG_E << "udp_client Send cmd error, localip:" << local;
      continue;
    }
    LOG_D << " wait update";
    // onRecvMessage reads the number after '@' and goes on only if it is 0. The text is passed by
    // pointer and must live until the receive has ended.
    std::string context = local + "#" + "255.255.0.0" + "@" + "0";
    socket.StartRecvBlock(
        1000,
        [this](const char* from, const unsigned char* data, int& length, SocketUdp* s, void* user) {
          return onRecvMessage(from, reinterpret_cast<const char*>(data), length, s, user);
        },
        &context);
  }
  // The mark stays set once made, so an acknowledgement through one local address is enough even
  // if the others brought none. With no usable local address it stays false and the call ends in
  // OV_E_NETWORK_ERROR.
  bool acked = false;
  {
    std::lock_guard<std::mutex> g(m_listMutex);
    acked = pending.acked;
  }
  if (acked) {
    LOG_W << "BroadCastForceIp success. " << record.ip << " => " << ip << " mask:" << mask << " getway:" << gateway;
    return OV_SUCCESS;
  }
  LOG_W << " send all broadcast forceip failed, local_ips size:" << locals.size() << " src_ip:" << record.ip
        << " dst_ip:" << ip << " dst_mask:" << mask << " dst_getway:" << gateway;
  return OV_E_NETWORK_ERROR;
}

// The context must point to a std::string of the form built in BroadCastForceIp; it is cast
// without a check of its type.
bool DeviceManager::onRecvMessage(const char* from, const char* data, int& length, SocketUdp*, void* context) {
  if (from == nullptr || data == nullptr || context == nullptr) return false;
  const std::string& text = *static_cast<const std::string*>(context);
  size_t hash = text.find('#'), at = text.find('@');
  if (hash == std::string::npos || at == std::string::npos) return false;
  if (std::atoi(text.c_str() + at + 1) != 0) return false;
  return deal_dev_forceip_result_gige(from, data, length);
}

bool DeviceManager::deal_dev_forceip_result_gige(const char* from, const char* data, int length) {
  LOG_D << "deal_dev_forceip_result_gige";
  uint16_t ack_id = 0;
  if (length < 0 ||
      !ovwire::gvcp::parseForceIpAck(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length), ack_id))
    return false;
  std::string sender = from ? from : "";
  std::lock_guard<std::mutex> g(m_listMutex);
  // The request id leads to the broadcast that sent it. An acknowledgement that comes after its
  // broadcast has ended finds no entry and is dropped. The mutex is held until the mark is set, so
  // the pointer cannot be withdrawn meanwhile.
  auto it = m_forceIpPending.find(ack_id);
  if (it == m_forceIpPending.end()) return false;
  ForceIpPending& p = *it->second;
  // Only the device itself answers: from its old or its new address.
  if (sender != p.old_ip && sender != p.new_ip) {
    LOG_W << "forceip acknowledgement from " << sender << " ignored, device at " << p.old_ip;
    return false;
  }
  p.acked = true;
  return true;
}

}  // namespace ZTAPI
