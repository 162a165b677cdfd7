// Device search over every local network and the per-thread device list.
#include <thread>

#include "common.h"
#include "decive_discovery.h"
#include "device_manager.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
// Records differ for the list when any compared field differs (the local
// address and the internal id are not compared).
bool sameRecord(const DeviceInfo& a, const DeviceInfo& b) {
  return a.handle == b.handle && a.type == b.type && a.port == b.port && a.mac == b.mac && a.ip == b.ip &&
         a.cameraid == b.cameraid && a.serial_number == b.serial_number && a.firmware_ver == b.firmware_ver &&
         a.id_fragment == b.id_fragment && a.algor_version == b.algor_version && a.netmask == b.netmask &&
         a.gateway == b.gateway;
}
}  // namespace

void DeviceManager::MultiThreadSearch(std::string& target, int kind, std::string& error, bool) {
  if (m_forceIpRunning.load(std::memory_order_acquire)) {
    LOG_W << " is force ip now";
    return;
  }
  error.clear();
  std::map<std::string, std::vector<std::string>> mac_ips;
  std::map<std::string, std::string> masks;
  getLocalMacIpList(mac_ips, masks);
  if (m_searchCount.fetch_add(1) + 1 != 1) {
    LOG_I << "device is searching wait for complate";
    std::this_thread::sleep_for(std::chrono::milliseconds(510));
    return;
  }
  std::map<uint64_t, DeviceInfo> found;
  {
    DeviceDiscovery discovery;
    found = discovery.discovery(masks, 500, std::string(target), kind);
  }
  m_searchCount = 0;

  std::lock_guard<std::mutex> g(m_listMutex);
  // Replaced under the list lock: a later search never writes it while this
  // one merges.
  m_searchResult = std::move(found);
  bool changed = m_searchResult.size() != m_deviceMap.size();
  if (!changed) {
    for (const auto& e : m_searchResult) {
      auto it = m_deviceMap.find(e.first);
      if (it == m_deviceMap.end() || !sameRecord(e.second, it->second)) {
        changed = true;
        break;
      }
    }
  }
  m_deviceMap.clear();
  for (const auto& e : m_searchResult) m_deviceMap.emplace(e.first, e.second);
  if (!changed) return;
  std::string text;
  for (auto& e : m_deviceMap) {
    DeviceInfo& r = e.second;
    if (r.internal_id.empty()) getDevIntenalId(r.ip, r.type, r.internal_id);
    text += "\n handle: " + std::to_string(e.first) + "\n cameraid: " + r.cameraid +
            "\n serial_number: " + r.serial_number + "\n firmware_ver: " + r.firmware_ver + "\n mac: " + r.mac +
            "\n netmask: " + r.netmask + "\n gateway: " + r.gateway + "\n localip: " + r.localip +
            "\n info: " + r.internal_id + "\n";
  }
  LOG_W << "Find device count " << m_deviceMap.size() << text;
}

void DeviceManager::GetDevlist(OvDeviceInfo** list, int* count) {
  // Each calling thread keeps its own array, valid until its next call.
  static thread_local std::vector<OvDeviceInfo> m_searchList;
  std::lock_guard<std::mutex> g(m_listMutex);
  if (count == nullptr) return;
  int n = static_cast<int>(m_deviceMap.size());
  if (n == 0) {
    *count = 0;
    return;
  }
  m_searchList.assign(static_cast<size_t>(n), OvDeviceInfo{});
  size_t i = 0;
  for (const auto& e : m_deviceMap) {
    DeviceInfo copy = e.second;
    ConvertDev(copy, m_searchList[i++]);
  }
  *count = n;
  if (list) *list = m_searchList.data();
}

}  // namespace ZTAPI
