/*
 * Writes results to a remote Modbus server, either as text packed into registers or as ready
 * register values. Both publishing methods take the mutex, make sure of a connection, cut the data
 * to max_registers and write from start_address on. The mutex covers the settings and the client
 * together and stays held during network traffic, so new settings wait for a running write to end.
 * Methods ending in Locked rely on the caller holding it.
 */
#include "publishers/ModbusPublisher.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/ModuleLog.h"
#include "core/ProtocolFactory.h"
#include "wire/ModbusRegisters.h"

namespace result_dispatcher {

namespace {

const ModuleLogger Log("ResultDispatcherModbus");

}  // namespace

ModbusPublisher::ModbusPublisher(Config config)
    : config_(std::move(config)), failures_([] { return Log.logger(); }) {}

ModbusPublisher::~ModbusPublisher() {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnectLocked();
}

ModbusPublisher::Config ModbusPublisher::ConfigFrom(const PublisherConfig& config) {
  const ModbusClientSettings s = ModbusClientSettingsFromConfig(config);
  Config c;
  c.name = config.name;
  c.host = s.host;
  c.port = s.port;
  c.unit_id = s.unit_id;
  c.start_address = s.start_register;
  c.max_registers = static_cast<uint64_t>(s.max_registers);
  return c;
}

ProtocolDescriptor ModbusPublisher::descriptor() {
  ProtocolDescriptor d;
  d.type = "modbus";
  d.aliases = {"modbus_tcp", "modbus_client"};
  d.display_name = "Modbus TCP";
  d.description = "Modbus TCP client 写寄存器";
  d.category = "plc";
  d.fields = {{"modbus_port", "Modbus 端口", "int", "502", false, "占位端口(9001)时启用"},
              {"slave_id", "从站ID(unit_id)", "int", "1", false, ""},
              {"start_address", "起始寄存器地址", "int", "0", false, ""},
              {"max_registers", "最大寄存器数", "int", "64", false, ""}};
  return d;
}

// Dropping the connection is what makes the new host, port or unit take effect, because
// connectLocked() keeps using a connection that is still open.
void ModbusPublisher::updateConfig(Config config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(config);
  disconnectLocked();
}

// Returns at once when connected. A failed attempt is reported here, so callers just return on
// false and must not warn again.
bool ModbusPublisher::connectLocked() {
  if (client_.connected()) return true;
  const net::ModbusWriteResult r = client_.Connect(config_.host, config_.port, config_.unit_id);
  if (!r.connected) {
    warnFailure(r);
    return false;
  }
  Log(spdlog::level::info, "ModbusPublisher connected host={} port={} slave_id={}", config_.host, config_.port,
      config_.unit_id);
  return true;
}

void ModbusPublisher::disconnectLocked() { client_.Disconnect(); }

void ModbusPublisher::warnFailure(const net::ModbusWriteResult& result) {
  WarnSendFailure(failures_, config_.name, "modbus",
                  config_.host + ":" + std::to_string(config_.port) + " unit " + std::to_string(config_.unit_id),
                  net::FailureReason(result));
}

// Leaves the warning to the caller, unlike connectLocked(). The result is passed out for that
// purpose.
bool ModbusPublisher::writeLocked(const std::vector<uint16_t>& registers, net::ModbusWriteResult& result) {
  // more than one request carries go out as consecutive writes; the first
  // failure ends the sequence and drops the connection
  result = client_.Write(config_.start_address, registers);
  if (!result.ok) disconnectLocked();
  return result.ok;
}

void ModbusPublisher::publish(const std::string& algo, const std::string& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // This algorithm's results arrive through publishRegisters() instead; writing the text as well
  // would overwrite the same registers, since both start at start_address.
  if (algo == "FernoVask") {
    Log(spdlog::level::info, "ModbusPublisher string write skipped for FernoVask; register export is used instead");
    return;
  }
  if (!connectLocked()) return;
  // One register goes to the byte count ahead of the text, so a limit of 1 leaves no room for any
  // text.
  if (config_.max_registers <= 1) return;
  // Two bytes fit in a register: with 64 registers, 63 carry text, which makes 126 bytes. Longer
  // results are cut there.
  const uint64_t budget = 2 * (config_.max_registers - 1);
  const std::vector<uint16_t> regs =
      rule::PackTextRegisters(result, budget < result.size() ? static_cast<size_t>(budget) : result.size());
  net::ModbusWriteResult r;
  if (!writeLocked(regs, r)) {
    warnFailure(r);
    return;
  }
  // The first register holds the number of text bytes, hence its use in the log line.
  Log(spdlog::level::info, "ModbusPublisher string write ok algo={} start_address={} count={} bytes={}", algo,
      config_.start_address, regs.size(), regs[0]);
}

void ModbusPublisher::publishRegisters(const std::string& algo, const std::vector<uint16_t>& registers) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (registers.empty()) {
    Log(spdlog::level::warn, "ModbusPublisher register write skipped algo={} reason=empty", algo);
    return;
  }
  if (!connectLocked()) return;
  // Keeps the leading values: of 100 registers with a limit of 64, the first 64 are written and
  // the last 36 dropped. The comparison is done in 64 bits before the limit is narrowed to size_t.
  const size_t count =
      config_.max_registers < registers.size() ? static_cast<size_t>(config_.max_registers) : registers.size();
  net::ModbusWriteResult r;
  if (!writeLocked(std::vector<uint16_t>(registers.begin(), registers.begin() + count), r)) {
    warnFailure(r);
    return;
  }
  Log(spdlog::level::info, "ModbusPublisher register write ok algo={} start_address={} count={}", algo,
      config_.start_address, count);
}

}  // namespace result_dispatcher
