// Trigger endpoint "persistent_tcp": a TCP server on which robot controllers
// and PLCs keep their connection open and send any number of requests. The
// loop thread cuts messages (at a delimiter, or one per read) and hands each
// to a bounded executor; a worker lets the configured codec parse it, calls
// the handler, lets the codec build the reply and queues it for the
// requesting connection or for every client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/ProtocolDescriptor.h"
#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcherTypes.h"
#include "core/TriggerTaskExecutor.h"
#include "net/EventLoopRunner.h"
#include "wire/ByteFraming.h"

namespace result_dispatcher {

// The module logger of the persistent TCP trigger, "ResultDispatcherTcp".
std::shared_ptr<spdlog::logger> DispatcherTcpLogger();

class PersistentTcpTrigger : public ITriggerProtocol {
 public:
  // Run-time record of one start, shared by the trigger and every task.
  // The runner owns the loop thread, the open connections and their reply
  // queues.
  struct State : std::enable_shared_from_this<State> {
    TriggerConfig config;
    TriggerHandler handler;
    std::atomic<bool> running{false};
    std::atomic<uint64_t> next_request_index{0};
    std::unique_ptr<trigger_runtime::TriggerTaskExecutor> executor;
    // Framing, fixed for the run.
    bool read_buffer_framing = false;
    std::string delimiter;
    size_t max_request_bytes = 1048576;
    rule::FrameIn framing;   // the delimiter and the limit, as a frame reader takes them
    std::string codec_name;  // as the options name it, for logs
    RateLimitedWarner refusals{&DispatcherTcpLogger};
    RateLimitedWarner held_back{&DispatcherTcpLogger};  // bytes of a connection not yet cut at its close
    RateLimitedWarner busy{&DispatcherTcpLogger};         // requests refused for a full queue
    RateLimitedWarner failed{&DispatcherTcpLogger, spdlog::level::err};  // requests that do not parse or fail
    // Loop thread only: each connection's bytes not yet cut into requests.
    std::unordered_map<uint64_t, rule::FrameReader> inbox;
    net::EventLoopRunner runner;
  };

  PersistentTcpTrigger() = default;
  ~PersistentTcpTrigger() override;

  bool start(const TriggerConfig& config, TriggerHandler handler) override;
  void stop() override;

  static ProtocolDescriptor descriptor();

  // The framing a configuration selects: one message per read event instead
  // of messages cut at a delimiter.
  static bool UseReadBufferFraming(const TriggerConfig& config);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace result_dispatcher
