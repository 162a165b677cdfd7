// Search for cameras of both device families on every local IPv4 address:
// GVCP DISCOVERY to port 3956 and the Brisel request to port 8088.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>

#include "device_info.h"

namespace ZTAPI {

class DeviceDiscovery {
 public:
  struct DiscoverySocket {
    int fd = -1;
    bool connected = false;
  };

  DeviceDiscovery();
  ~DeviceDiscovery();
  DeviceDiscovery(const DeviceDiscovery&) = delete;
  DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

  // selector: 0 both families, 3956 GigE only, 8088 Brisel only.
  std::map<uint64_t, DeviceInfo> discovery(const std::map<std::string, std::string>& local_masks, int timeout_ms,
                                           const std::string& target, int selector);
  bool initSocket();
  int sendDiscovery();
  int processDiscovery(long fd);
  int connect(DiscoverySocket& s, int port);
  int dealGigeSearchResult(const uint8_t* data, int length);
  int dealBsSearchResult(const std::string& reply);
  int setSock(int fd, int timeout_ms, bool non_blocking);

 private:
  void store(DeviceInfo& info, bool reachable);

  int epoll_fd = -1;
  sockaddr_in send_addr{};
  std::map<std::string, DiscoverySocket> sockets;
  std::map<std::string, std::string> masks;
  uint8_t recv_buffer[4096];
  char local_ip[23] = {0};
  std::string target_ip;
  int selector = 0;
  std::map<uint64_t, DeviceInfo> results;
  int reply_wait_ms = 2000;
};

// Pav-series information record (its first 256 bytes are half-word swapped in
// place). Records shorter than the fixed part give an empty record; the
// parameter table is read only when the length holds all of it.
DeviceInfo parsePavCameraInfo(uint8_t* record, size_t length);
DeviceInfo parseRinCameraInfo(const std::string& json_text);

}  // namespace ZTAPI
