/*
 * Sends a run of register values to a Modbus TCP device as consecutive write requests and turns a
 * failure into a short reason. Connect stores its context in ctx_ only once the connection stands,
 * so Write and Disconnect can read a non-null ctx_ as connected. WriteHoldingRegisters chains both
 * steps on a local client, whose destructor closes the connection on return.
 */
#include "net/ModbusWriter.h"

#include <algorithm>
#include <cerrno>

#include <modbus.h>

namespace result_dispatcher {
namespace net {

ModbusClient::~ModbusClient() { Disconnect(); }

ModbusWriteResult ModbusClient::Connect(const std::string& host, int32_t port, int32_t unit_id) {
  ModbusWriteResult r;
  if (ctx_ != nullptr) {
    r.context = r.connected = true;
    return r;
  }
  modbus_t* ctx = modbus_new_tcp(host.c_str(), port);
  if (ctx == nullptr) {
    r.error = modbus_strerror(errno);
    return r;
  }
  r.context = true;
  modbus_set_slave(ctx, unit_id);
  if (modbus_connect(ctx) == -1) {
    // The text is fetched before modbus_free, which could change errno.
    r.error = modbus_strerror(errno);
    modbus_free(ctx);
    return r;
  }
  r.connected = true;
  ctx_ = ctx;
  return r;
}

ModbusWriteResult ModbusClient::Write(int32_t start, const std::vector<uint16_t>& registers) {
  ModbusWriteResult r;
  r.context = r.connected = ctx_ != nullptr;
  if (ctx_ == nullptr) {
    r.failed_start = start;
    r.failed_count = static_cast<int32_t>(registers.size());
    return r;
  }
  // Stays true when registers is empty: no request goes out and the write counts as done.
  r.ok = true;
  size_t done = 0;
  while (done < registers.size()) {
    // 250 registers from address 100 go out as 123 at 100, 123 at 223 and 4 at 346. If the last
    // request fails, the first 246 registers stay written.
    const size_t n = std::min(kModbusMaxWriteRegisters, registers.size() - done);
    const int32_t addr = start + static_cast<int32_t>(done);
    if (modbus_write_registers(ctx_, addr, static_cast<int>(n), registers.data() + done) == -1) {
      r.ok = false;
      r.error = modbus_strerror(errno);
      r.failed_start = addr;
      r.failed_count = static_cast<int32_t>(n);
      break;
    }
    done += n;
  }
  return r;
}

void ModbusClient::Disconnect() {
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
}

std::string FailureReason(const ModbusWriteResult& r) {
  if (r.ok) return std::string();
  if (!r.context) return "no connection could be made: " + r.error;
  // Works on the error text, since the result carries no error code.
  const bool timeout = r.error.find("timed out") != std::string::npos;
  if (!r.connected) {
    if (r.error == "Connection refused") return "refused";
    return timeout ? std::string("timed out connecting") : "connect failed: " + r.error;
  }
  const std::string what =
      std::to_string(r.failed_count) + " registers at " + std::to_string(r.failed_start);
  return timeout ? "no reply writing " + what : "writing " + what + " failed: " + r.error;
}

ModbusWriteResult WriteHoldingRegisters(const std::string& host, int32_t port, int32_t unit_id, int32_t start,
                                        const std::vector<uint16_t>& registers) {
  ModbusClient client;
  ModbusWriteResult r = client.Connect(host, port, unit_id);
  if (!r.connected) {
    r.failed_start = start;
    r.failed_count = static_cast<int32_t>(registers.size());
    return r;
  }
  return client.Write(start, registers);
}

}  // namespace net
}  // namespace result_dispatcher
