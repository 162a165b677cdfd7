// One Modbus TCP server loop: one listening socket, one client at a time (a
// new client replaces the old), a 1 s poll, holding registers filled by
// the owner just before each read. Serves rule publishers and triggers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire/ModbusRegisters.h"

typedef struct _modbus modbus_t;
struct _modbus_mapping_t;

namespace result_dispatcher {
namespace net {

class ModbusServerLoop {
 public:
  struct Hooks {
    // Function code 3: fill the holding registers (index 0 = start address).
    std::function<void(uint16_t* registers, int count)> before_read;
    // Function codes 6 and 16 after the reply (libmodbus stores the values
    // or answers an address exception), with the write as the request
    // carried it; absent: writes are refused with exception 1 like every
    // other function code.
    std::function<void(const rule::ModbusWriteRequest& write)> on_write;
    // A client was accepted (replacing any other); a client was dropped
    // because its receive gave rc (0 or less), or turned away (-1) because
    // only descriptors beyond what libmodbus can wait on were left.
    std::function<void()> on_accept;
    std::function<void(int rc)> on_drop;
  };
  // What Open could not do.
  enum class OpenStage { kNone, kContext, kListen, kMapping };

  ModbusServerLoop() = default;
  ~ModbusServerLoop();
  ModbusServerLoop(const ModbusServerLoop&) = delete;
  ModbusServerLoop& operator=(const ModbusServerLoop&) = delete;

  // Context, listening socket and mapping; host empty or "0.0.0.0" listens
  // on every address. false with libmodbus' error text when it cannot.
  bool Open(const std::string& host, int port, int backlog, int start_address, int register_count, std::string* error,
            OpenStage* failed = nullptr);
  // Serves until running clears (checked at least once a second). Throws
  // std::system_error when the listener cannot go on (poll fails, or accept
  // runs out of descriptors or memory); the owner closes and opens again.
  void Serve(const std::atomic<bool>& running, const Hooks& hooks);
  void Close();

 private:
  modbus_t* ctx_ = nullptr;
  _modbus_mapping_t* map_ = nullptr;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int start_ = 0;
  int count_ = 0;
};

}  // namespace net
}  // namespace result_dispatcher
