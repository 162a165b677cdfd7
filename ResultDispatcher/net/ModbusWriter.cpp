#include "net/ModbusWriter.h"

#include <algorithm>
#include <cerrno>

#include <modbus.h>

namespace result_dispatcher {
namespace net {

ModbusWriteResult WriteHoldingRegisters(const std::string& host, int32_t port, int32_t unit_id, int32_t start,
                                        const std::vector<uint16_t>& registers) {
  ModbusWriteResult r;
  modbus_t* ctx = modbus_new_tcp(host.c_str(), port);
  if (ctx == nullptr) return r;
  r.context = true;
  modbus_set_slave(ctx, unit_id);
  if (modbus_connect(ctx) == -1) {
    r.error = modbus_strerror(errno);
    r.failed_start = start;
    r.failed_count = static_cast<int32_t>(registers.size());
  } else {
    r.connected = true;
    r.ok = true;
    size_t done = 0;
    while (done < registers.size()) {
      const size_t n = std::min(kModbusMaxWriteRegisters, registers.size() - done);
      const int32_t addr = start + static_cast<int32_t>(done);
      if (modbus_write_registers(ctx, addr, static_cast<int>(n), registers.data() + done) == -1) {
        r.ok = false;
        r.error = modbus_strerror(errno);
        r.failed_start = addr;
        r.failed_count = static_cast<int32_t>(n);
        break;
      }
      done += n;
    }
    modbus_close(ctx);
  }
  modbus_free(ctx);
  return r;
}

}  // namespace net
}  // namespace result_dispatcher
