// Control-channel client of one GigE-class camera: register and device-memory
// reads and writes over GVCP with retries and acknowledge checks.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device_attribute.h"
#include "device_info.h"
#include "ov_state.h"
#include "socket_udp.h"

namespace ZTAPI {

// Holds references to the attribute and device records, not copies, so both must outlive the
// client. Copying is disabled, so the control socket keeps a single owner.
class GVCP {
 public:
  // Used as the default argument of the calls below. A default argument is evaluated at each call,
  // so changing this value affects later calls that pass no timeout.
  static int request_time_out;  // 1800 ms

  GVCP(DeviceAttribute& attribute, DeviceInfo& device_info);
  ~GVCP();
  GVCP(const GVCP&) = delete;
  GVCP& operator=(const GVCP&) = delete;

  int connect(const std::string& device_ip, int device_port, const std::string& local_ip);
  void stop();
  bool connected() const { return is_connected; }

  template <typename T>
  int getreg(uint32_t address, T& value, int timeout = request_time_out);
  template <typename T>
  int setreg(uint32_t address, T value, int timeout = request_time_out);
  // A map keeps one value per address and iterates in ascending address order, so a caller who
  // needs another write order, or two writes to one register, must use separate calls.
  int setreg_list(std::map<unsigned, unsigned> regs, int timeout = request_time_out);
  template <typename T>
  int getreg_bytes(uint32_t address, T& value, int timeout = request_time_out);
  // The count is 16 bits wide, so a single call can ask for at most 65535.
  int getmem(uint32_t address, uint16_t count, uint8_t* buffer, uint16_t& received, bool exact_size,
             int timeout = request_time_out);
  int getmem(uint32_t address, uint16_t count, uint8_t* buffer, int timeout = request_time_out);
  int setmem(uint32_t address, const uint8_t* data, uint16_t len, int timeout = request_time_out);
  int checkResponse(const std::string& reply, uint32_t address, uint16_t request_id, uint16_t ack_code);

  // Next request id of the process: never 0 or 0xFFFF.
  static uint16_t genid();
  // Local port of the control socket (0 before connect).
  int localPort() const { return local_port; }

 private:
  enum class Kind { Register, Memory };
  int exchange(const std::vector<uint8_t>& datagram, uint16_t request_id, uint16_t ack_code, uint32_t log_address,
               Kind kind, int timeout, unsigned reply_size, std::string& reply);
  int readRegister(uint32_t address, uint32_t& word, int timeout);

  // Atomic, so that connected() can be read from any thread without request_mutex.
  std::atomic<bool> is_connected{false};
  SocketUdp control_socket;
  std::mutex request_mutex;
  DeviceAttribute& attribute;
  DeviceInfo& device_info;
  int local_port = 0;
  static std::atomic<uint16_t> addend;
};

}  // namespace ZTAPI
