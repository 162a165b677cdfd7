// A trigger endpoint defined by a protocol-rule file: a TCP, UDP or HTTP
// server that cuts frames by the rule's framing, answers each frame as the
// rule's commands say and sends the reply to the requester or every client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcherTypes.h"
#include "core/TriggerTaskExecutor.h"
#include "net/EventLoopRunner.h"
#include "net/HttpLimits.h"
#include "rules/RuleModel.h"
#include "rules/RuleText.h"
#include "wire/ByteFraming.h"

namespace result_dispatcher {
namespace rule {

struct FrameOutcome {
  bool has_reply = false;  // bytes are to be sent
  std::string bytes;       // the framed reply
  bool all_clients = false;
  bool failed = false;  // processing threw, or the reply could not be framed
  std::string error;    // a filter refused a value: the error answer says why
};

// One frame of a rule trigger: command, action, rendered and framed reply.
// A filter refusing a value is answered as an error (code -1, its text);
// other exceptions of the handler, the templates and the JSON library pass on.
FrameOutcome ProcessFrame(const ProtocolRule& rule, const TriggerConfig& config,
                          const std::map<std::string, std::string>& variables, const TriggerHandler& handler,
                          const std::string& frame, uint64_t seq);
// The listing of the rule result cache: {"algos":{algo:{"latest_source":..,"sources":{..}}}}.
nlohmann::json BuildListJson();

class RuleTrigger : public ITriggerProtocol {
 public:
  // Run-time record of one start, shared by the trigger, its loop thread
  // and every queued or running task.
  struct State {
    ProtocolRule rule;
    TriggerConfig config;
    TriggerHandler handler;
    std::map<std::string, std::string> vars;
    std::atomic<bool> running{false};
    std::atomic<uint64_t> request_seq{0};
    size_t max_http_body_bytes = 65536;
    RateLimitedWarner refusals{&RuleLogger};  // requests refused as too large
    RateLimitedWarner passed_over{&RuleLogger};  // json documents that are not JSON
    RateLimitedWarner held_back{&RuleLogger};    // bytes of a connection not yet cut at its close
    std::string label;                        // "trigger <name> (<rule> <transport>)", for log lines
    std::unique_ptr<trigger_runtime::TriggerTaskExecutor> executor;
    net::EventLoopRunner runner;
    // Loop thread only: bytes of each TCP connection not yet cut into frames.
    std::map<uint64_t, FrameReader> inbox;
    // Replies of each TCP connection go out in the order of its frames: a
    // reply finished early waits for those before it.
    struct ReplyOrder {
      uint64_t taken = 0;  // frames handed to the executor
      uint64_t sent = 0;   // replies settled
      std::map<uint64_t, std::string> ready;  // finished early, by frame number
    };
    std::mutex order_mutex;
    std::map<uint64_t, ReplyOrder> reply_order;  // guarded by order_mutex
    // Start-up report of a loop that is not the event-loop runner's (the
    // Modbus server): done once, ok only when it serves.
    std::mutex startup_mutex;
    std::condition_variable startup_cv;
    bool startup_done = false;
    bool startup_ok = false;
    std::thread modbus_thread;
  };

  explicit RuleTrigger(ProtocolRule rule);
  ~RuleTrigger() override;

  bool start(const TriggerConfig& config, TriggerHandler handler) override;
  void stop() override;

  // error (when given) receives the text of a filter that refused a value.
  static std::string ProcessFrameForTest(const ProtocolRule& rule, const TriggerConfig& config,
                                         const std::string& frame, const TriggerHandler& handler,
                                         std::string* error = nullptr);

 private:
  ProtocolRule rule_;
  std::shared_ptr<State> state_;
};

// ProcessFrame on a trigger's state; every exception is logged and answered
// with no reply (failed set).
FrameOutcome SafeProcessFrame(const std::shared_ptr<RuleTrigger::State>& state, const std::string& frame, uint64_t seq);

// A json-framed document that goes to the rule: JSON, or JSON but for text
// that is not UTF-8 (Latin-1, GBK ...), which is handed over byte for byte.
bool JsonDocumentToHandOver(const std::string& document);

// Documents a json-mode reader passed over: the first bytes of the last one
// and how many went since the previous call.
using PassedOverFn = std::function<void(const std::string& excerpt, uint64_t count)>;

// Appends bytes that arrived on a TCP connection to its reader and hands
// every whole frame cut from it to take, in order (empty frames are skipped,
// those a length header declared empty told to empty when given, and in json
// mode documents that are not JSON: broken ones and those that balance but
// do not parse, each told to passed when given).
// take returns false to refuse a frame, which drops everything the reader
// holds. room, when given, is asked before each frame: false leaves the rest
// in the reader for a later call (with no bytes, say), and FeedInbox
// returns true.
bool FeedInbox(FrameReader& in, const char* bytes, size_t n, const std::function<bool(std::string&&)>& take,
               const PassedOverFn& passed = nullptr, const std::function<bool()>& room = nullptr,
               const std::function<void(uint64_t count)>& empty = nullptr);

// Result registers of a Modbus rule trigger, shared by its server loop and
// every run a write starts.
struct ModbusServerData {
  std::mutex mutex;
  std::vector<uint16_t> result_registers;
  int32_t result_address = 0;
  int32_t register_count = 32;
};

// The port of a Modbus rule trigger: 502 for a port below 1 or the
// configuration's default 9000.
inline int32_t ModbusTriggerPort(int32_t listen_port) {
  return listen_port < 1 || listen_port == 9000 ? 502 : listen_port;
}
// One trigger option read as a leading decimal int32, else the default.
int32_t ModbusServerOptionInt(const RuleTrigger::State& state, const std::string& key, int32_t fallback);
// The Modbus TCP server of a "modbus_server" rule trigger, on the calling
// thread: reports start-up through the state's handshake and returns once
// the state's running flag clears.
void RunModbusServer(const std::shared_ptr<RuleTrigger::State>& state);

// Form decoding of one query part; a malformed escape leaves the part as it is.
std::string DecodeHttpQueryPart(const char* s, size_t n);
// A query string as a compact JSON object of strings ("" when it has no pair).
std::string QueryToJsonFrame(const std::string& query);

// Largest HTTP body limit a rule or an option may set.
constexpr uint64_t kMaxHttpBodyLimit = http_limits::kMaxBodyLimit;

}  // namespace rule
}  // namespace result_dispatcher
