/*
 * Keeps an image of holding registers in memory and serves it to Modbus TCP clients from a worker
 * thread. The constructor opens the listener before starting the worker, so a port that cannot be
 * bound shows up as an exception and not as a silent background failure. Publishing calls replace
 * the image under registers_mutex_, and the worker copies it into the server's mapping through the
 * before_read hook, so the two sides meet only in that vector. When serving ends while the
 * publisher is still running, the worker closes the loop and tries to open it again after a pause.
 */
#include "publishers/LegacyModbusServerPublisher.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/ModuleLog.h"
#include "core/ProtocolFactory.h"
#include "net/ModbusServerLoop.h"
#include "wire/FernoVaskRegisters.h"

namespace result_dispatcher {

namespace {

const ModuleLogger Log("ResultDispatcherLegacyModbus");

int32_t OptionInt(const PublisherConfig& config, const std::string& key, int32_t fallback) {
  return FactoryOptionInt(config.options, key, fallback);
}

}  // namespace

// Port 9001 in the configuration acts as a placeholder: only then does modbus_port count, with 502
// as its default. A configured port of 1502, for example, is used as it stands.
LegacyModbusServerPublisher::LegacyModbusServerPublisher(PublisherConfig config) : loop_(new net::ModbusServerLoop()) {
  port_ = config.port == 9001 ? OptionInt(config, "modbus_port", 502) : config.port;
  // The inner call is the fallback of the outer one, so start_address wins over start_register,
  // and 256 applies when neither is given. The register count below follows the same pattern with
  // max_registers.
  start_address_ = OptionInt(config, "start_address", OptionInt(config, "start_register", 256));
  register_count_ = std::max<int32_t>(1, OptionInt(config, "register_count", OptionInt(config, "max_registers", 16)));
  max_connections_ = std::max<int32_t>(1, OptionInt(config, "max_connections", 1));
  // Until the first result arrives, clients read kInvalidValue in every register. With the
  // defaults these are the 16 addresses 256 to 271.
  registers_.assign(static_cast<size_t>(register_count_), kInvalidValue);
  Log(spdlog::level::info, "LegacyModbusServerPublisher starting port={} start_address={} count={} max_connections={}",
      port_, start_address_, register_count_, max_connections_);
  std::string error;
  int stage = 0;
  if (!open(&error, &stage)) {
    if (stage == static_cast<int>(net::ModbusServerLoop::OpenStage::kMapping))
      throw std::runtime_error("Failed to create modbus mapping");
    throw std::runtime_error("LegacyModbusServerPublisher failed to bind port " + std::to_string(port_));
  }
  // Started last, because the worker reads the port, the register range and the open loop without
  // a lock.
  worker_ = std::thread([this] { worker(); });
}

LegacyModbusServerPublisher::~LegacyModbusServerPublisher() {
  {
    // The flag changes under stop_mutex_ so that it cannot slip in between the worker's check of
    // it and its wait, where the notification would be missed.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    running_ = false;
  }
  stop_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // Only after the join, since the worker uses loop_ until it returns.
  loop_->Close();
}

ProtocolDescriptor LegacyModbusServerPublisher::descriptor() {
  ProtocolDescriptor d;
  d.type = "legacy_modbus";
  d.aliases = {"legacy_modbus_server", "ferno_vask_modbus"};
  d.display_name = "旧版 Modbus";
  d.description = "兼容旧版 Modbus server 发布";
  d.algorithms = {"FernoVask"};
  d.category = "plc";
  return d;
}

// Context, listening socket (every address) and mapping, with the log line
// of what failed.
bool LegacyModbusServerPublisher::open(std::string* error, int* stage) {
  net::ModbusServerLoop::OpenStage failed = net::ModbusServerLoop::OpenStage::kNone;
  if (loop_->Open(std::string(), port_, max_connections_, start_address_, register_count_, error, &failed)) {
    Log(spdlog::level::info, "LegacyModbusServerPublisher listening port={}", port_);
    // Stage is written only on failure; callers set it to 0 beforehand.
    return true;
  }
  *stage = static_cast<int>(failed);
  switch (failed) {
    case net::ModbusServerLoop::OpenStage::kMapping:
      Log(spdlog::level::err, "LegacyModbusServerPublisher mapping create failed start_address={} count={}",
          start_address_, register_count_);
      break;
    case net::ModbusServerLoop::OpenStage::kContext:
      Log(spdlog::level::err, "LegacyModbusServerPublisher create tcp context failed port={}", port_);
      break;
    default: Log(spdlog::level::err, "LegacyModbusServerPublisher listen failed port={} error={}", port_, *error);
  }
  return false;
}

void LegacyModbusServerPublisher::worker() {
  net::ModbusServerLoop::Hooks hooks;
  // Copies under the lock, so a read sees either the old image or the new one, not a mix. The
  // smaller of the two sizes bounds the copy, which keeps it inside both buffers.
  hooks.before_read = [this](uint16_t* regs, int count) {
    std::lock_guard<std::mutex> lock(registers_mutex_);
    const size_t n = std::min(registers_.size(), static_cast<size_t>(count));
    std::copy(registers_.begin(), registers_.begin() + static_cast<std::ptrdiff_t>(n), regs);
  };
  hooks.on_accept = [] { Log(spdlog::level::info, "LegacyModbusServerPublisher client accepted"); };
  hooks.on_drop = [](int rc) {
    Log(spdlog::level::warn, "LegacyModbusServerPublisher client closed or receive failed rc={}", rc);
  };
  hooks.on_turn_away = [](const std::string& why) {
    Log(spdlog::level::warn, "LegacyModbusServerPublisher client turned away: {}", why);
  };
  // no on_write: every write is answered with exception 1
  bool listening = true;
  // Each pass serves only if the last open worked. Otherwise it goes straight to the pause and
  // tries again, so a port that stays busy costs one attempt a second.
  while (running_) {
    if (listening) {
      try {
        loop_->Serve(running_, hooks);
      } catch (const std::exception& e) {
        Log(spdlog::level::err, "LegacyModbusServerPublisher worker failed, reopening in 1 s: {}", e.what());
      } catch (...) {
        Log(spdlog::level::err, "LegacyModbusServerPublisher worker failed, reopening in 1 s: unknown exception");
      }
      // Releases the listening socket before the reopen, whether Serve returned or threw.
      loop_->Close();
      listening = false;
    }
    // a PLC must be able to read again: reopen after a pause while running
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // Returns true as soon as running_ is cleared, so shutdown does not wait out the second.
    if (stop_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return !running_.load(); })) break;
    lock.unlock();
    std::string error;
    int stage = 0;
    listening = open(&error, &stage);
  }
}

// Builds the new image outside the lock and swaps it in whole. Missing values become kInvalidValue
// and surplus ones are cut: 3 values with 16 registers fill the first 3 and reset the other 13, so
// nothing of an earlier, longer result remains.
void LegacyModbusServerPublisher::updateRegistersFromVector(const std::vector<uint16_t>& values) {
  std::vector<uint16_t> next(static_cast<size_t>(register_count_), kInvalidValue);
  const size_t n = std::min(next.size(), values.size());
  std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), next.begin());
  std::lock_guard<std::mutex> lock(registers_mutex_);
  registers_.swap(next);
  Log(spdlog::level::info, "LegacyModbusServerPublisher registers updated count={} capacity={}", n, register_count_);
}

void LegacyModbusServerPublisher::publish(const std::string& algo, const std::string& result) {
  if (algo != "FernoVask") return;
  const std::vector<uint16_t> values = ExtractFernoVaskRegisters(result);
  // A result that yields no registers leaves the served image as it was.
  if (values.empty()) return;
  Log(spdlog::level::info, "LegacyModbusServerPublisher extract FernoVask registers count={}", values.size());
  updateRegistersFromVector(values);
}

// Takes values already computed. Unlike publish(), an empty vector is not skipped here: it resets
// every register to kInvalidValue.
void LegacyModbusServerPublisher::publishRegisters(const std::string& algo, const std::vector<uint16_t>& registers) {
  if (algo != "FernoVask") return;
  updateRegistersFromVector(registers);
}

}  // namespace result_dispatcher
