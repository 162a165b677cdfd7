// The Modbus TCP server of rule triggers: a write of the trigger value to
// the trigger register starts a run of the rule's commands, and the run's
// reply becomes the result registers that the PLC then reads.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/DispatcherConfig.h"
#include "core/ProtocolFactory.h"
#include "net/ModbusServerLoop.h"
#include "rules/RuleResultCache.h"
#include "rules/RuleText.h"
#include "rules/RuleTrigger.h"
#include "wire/ModbusRegisters.h"

namespace result_dispatcher {
namespace rule {

namespace {

template <typename... Args>
void Log(spdlog::level::level_enum level, const char* fmt, const Args&... args) {
  try {
    if (auto log = RuleLogger()) log->log(level, fmt::runtime(fmt), args...);
  } catch (...) {}
}

// Only the first call counts: later ones return at startup_done, so the outcome a waiter sees
// cannot change. The notify comes after the block has released the mutex, so a woken thread can
// take it at once.
void ReportStartup(RuleTrigger::State& s, bool ok) {
  {
    std::lock_guard<std::mutex> lock(s.startup_mutex);
    if (s.startup_done) return;
    s.startup_done = true;
    s.startup_ok = ok;
  }
  s.startup_cv.notify_all();
}

// Runs as an executor task and shares the result registers with the server through data->mutex.
// The rule's commands finish before the lock is taken, so a slow run does not hold up register
// reads. A run without a reply, or whose reply yields no registers, leaves the previous result in
// place.
void RunModbusTask(const std::shared_ptr<RuleTrigger::State>& state, const std::string& frame, uint64_t seq,
                   const std::shared_ptr<ModbusServerData>& data) {
  const FrameOutcome out = SafeProcessFrame(state, frame, seq);
  if (!out.has_reply || out.bytes.empty()) return;
  const std::vector<uint16_t> regs = ModbusReplyToRegisters(out.bytes);
  if (regs.empty()) return;
  std::lock_guard<std::mutex> lock(data->mutex);
  std::vector<uint16_t>& r = data->result_registers;
  // The vector grows for a longer reply and never shrinks: with 32 registers held, a reply of 40
  // makes it 40, and a reply of 3 rewrites only the first 3.
  if (r.size() < regs.size()) r.resize(regs.size(), 0);
  std::copy(regs.begin(), regs.end(), r.begin());
}

// The offset must lie inside w.values, because values[offset] is unchecked; on_write tests this
// first. For a write of 7 and 1 at address 100 with the trigger at 101, offset is 1,
// register_value is 1 and register_values is [7,1].
std::string WriteFrame(const ModbusWriteRequest& w, size_t offset) {
  nlohmann::json j = nlohmann::json::object();
  j["register_address"] = w.address;
  // Function 6 is the Modbus write of a single register, so its count is fixed at 1.
  j["register_count"] = w.function == 6 ? 1 : w.quantity;
  j["register_value"] = w.values[offset];
  j["register_values"] = w.values;
  return j.dump();
}

}  // namespace

int32_t ModbusServerOptionInt(const RuleTrigger::State& state, const std::string& key, int32_t fallback) {
  return FactoryOptionInt(state.config.options, key, fallback);
}

void RunModbusServer(const std::shared_ptr<RuleTrigger::State>& state) {
  RuleTrigger::State& s = *state;
  // The inner lookup is the fallback of the outer one: the first key wins, then the second, then
  // def.
  auto opt = [&s](const char* first, const char* second, int32_t def) {
    return ModbusServerOptionInt(s, first, ModbusServerOptionInt(s, second, def));
  };
  const int32_t start = opt("start_address", "start_register", 0);
  const int32_t count = std::max<int32_t>(1, opt("register_count", "max_registers", 32));
  const int32_t resultAddress = opt("result_address", "reply_address", start);
  const int32_t resultCount = std::max<int32_t>(1, opt("result_count", "reply_register_count", count));
  const int32_t triggerAddress = opt("trigger_address", "command_address", start);
  const int32_t triggerValue = ModbusServerOptionInt(s, "trigger_value", ModbusServerOptionInt(s, "command_value", 1));
  const int32_t backlog = std::max<int32_t>(1, ModbusServerOptionInt(s, "max_connections", 1));
  const int32_t port = ModbusTriggerPort(s.config.listen_port);

  // Shared ownership, because a task on the executor may still store its reply after this function
  // has returned.
  auto data = std::make_shared<ModbusServerData>();
  data->result_registers.assign(static_cast<size_t>(resultCount), 0);
  data->result_address = resultAddress;
  data->register_count = count;

  // one address when the configuration names one, else every address
  net::ModbusServerLoop loop;
  std::string error;
  net::ModbusServerLoop::OpenStage failed = net::ModbusServerLoop::OpenStage::kNone;
  const std::string host = config::NormalizeListenHost(s.config.listen_host);
  if (!loop.Open(host, port, backlog, start, count, &error, &failed)) {
    if (failed == net::ModbusServerLoop::OpenStage::kListen) {
      Log(spdlog::level::err, "RuleTrigger modbus listen failed, rule={}, port={}, error={}", s.rule.id, port, error);
    }
    ReportStartup(s, false);
    return;
  }
  try {
    EnsureRuleResultCachePublisher();
  } catch (...) {
    Log(spdlog::level::err, "RuleTrigger cache publisher setup failed, rule={}", s.rule.id);
    // The port is already open here, so it has to be closed before the failure is reported.
    loop.Close();
    ReportStartup(s, false);
    return;
  }
  Log(spdlog::level::info,
      "RuleTrigger modbus server listening, rule={}, port={}, start={}, count={}, trigger={}, result={}", s.rule.id,
      port, start, count, triggerAddress, resultAddress);
  ReportStartup(s, true);

  net::ModbusServerLoop::Hooks hooks;
  hooks.before_read = [&data, start](uint16_t* regs, int n) {
    std::lock_guard<std::mutex> lock(data->mutex);
    const std::vector<uint16_t>& r = data->result_registers;
    for (size_t i = 0; i < r.size(); ++i) {
      // Turns a register address into an index of the served block, in 64 bits so the sum cannot
      // overflow. With start 100 and result_address 110, i = 2 gives index 12; an index outside
      // 0..n-1 is skipped.
      const int64_t index = static_cast<int64_t>(data->result_address) + static_cast<int64_t>(i) - start;
      if (index >= 0 && index < n) regs[index] = r[i];
    }
  };
  hooks.on_write = [&state, &data, triggerAddress, triggerValue](const ModbusWriteRequest& w) {
    // One write may cover several registers with the trigger among them: 10 values written at 100
    // with the trigger at 105 give offset 5.
    const int64_t offset = static_cast<int64_t>(triggerAddress) - w.address;
    if (offset < 0 || offset >= static_cast<int64_t>(w.values.size())) return;
    const uint16_t value = w.values[static_cast<size_t>(offset)];
    // A trigger_value of 0 lets any written value start a run. The register has 16 bits, so a
    // configured value below 0 or above 65535 matches nothing.
    if (triggerValue != 0 && value != triggerValue) return;
    const std::string frame = WriteFrame(w, static_cast<size_t>(offset));
    const uint64_t seq = ++state->request_seq;
    // The task gets its own shared pointers; the hook itself only refers to variables of the
    // enclosing function, which the task may outlive.
    const std::shared_ptr<RuleTrigger::State> st = state;
    const std::shared_ptr<ModbusServerData> d = data;
    const bool accepted =
        state->executor && state->executor->TrySubmit([st, frame, seq, d] { RunModbusTask(st, frame, seq, d); });
    if (accepted) {
      Log(spdlog::level::info, "RuleTrigger modbus trigger submitted, rule={}, address={}, value={}", state->rule.id,
          triggerAddress, value);
    } else {
      Log(spdlog::level::warn, "RuleTrigger modbus trigger rejected(executor busy), rule={}, address={}, value={}",
          state->rule.id, triggerAddress, value);
    }
  };
  hooks.on_turn_away = [&s](const std::string& why) {
    Log(spdlog::level::warn, "RuleTrigger modbus client turned away, rule={}, reason={}", s.rule.id, why);
  };
  // A listener that cannot go on (no descriptors left, say) is closed and
  // opened again after a second while the trigger runs.
  loop.ServeReopening(s.running, hooks, [&s](const std::string& error) {
    Log(spdlog::level::err, "RuleTrigger modbus server failed, reopening in 1 s, rule={}, error={}", s.rule.id, error);
  });
  Log(spdlog::level::info, "RuleTrigger modbus server stopped, rule={}", s.rule.id);
}

}  // namespace rule
}  // namespace result_dispatcher
