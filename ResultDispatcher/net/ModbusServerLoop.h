// One Modbus TCP server loop: one listening socket, one client at a time (a
// new client replaces the old), a 1 s poll, holding registers filled by
// the owner just before each read. Serves rule publishers and triggers.
// The loop waits with poll and cuts requests itself (by the MBAP length), so
// clients are served at any descriptor number; libmodbus only answers.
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
    // A client was accepted; a client left: rc 0 when it closed, -1 when its
    // connection failed; a client was turned away by the server, with the
    // reason (a newer client replaced it, a request that cannot be framed).
    std::function<void()> on_accept;
    std::function<void(int rc)> on_drop;
    std::function<void(const std::string& why)> on_turn_away;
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
  // Serve, and when the listener cannot go on: report why, close, and open
  // again with the same settings a second later while running, so clients
  // can come back. Closes before it returns.
  void ServeReopening(const std::atomic<bool>& running, const Hooks& hooks,
                      const std::function<void(const std::string& error)>& on_failure);
  void Close();

 private:
  void AcceptClient(const Hooks& hooks);
  // Reads what the client sent and answers every whole request in it.
  void ReadClient(const Hooks& hooks);
  void Answer(const uint8_t* adu, size_t len, const Hooks& hooks);
  void DropClient();

  modbus_t* ctx_ = nullptr;
  _modbus_mapping_t* map_ = nullptr;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int start_ = 0;
  int count_ = 0;
  std::string host_;  // the settings of the last Open, for reopening
  int port_ = 0;
  int backlog_ = 1;
  std::vector<uint8_t> pending_;  // bytes of the client not yet cut into requests
};

}  // namespace net
}  // namespace result_dispatcher
