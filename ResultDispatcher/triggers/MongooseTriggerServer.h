// Trigger endpoint "mongoose_tcp": a short-connection TCP server. One request
// per connection, answered by one compact JSON line, then closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/ProtocolDescriptor.h"
#include "core/ResultDispatcher.h"
#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcherTypes.h"
#include "net/EventLoopRunner.h"
#include "triggers/MongooseTriggerRequest.h"

namespace result_dispatcher {

class MongooseTriggerServer : public ITriggerProtocol {
 public:
  MongooseTriggerServer() = default;
  ~MongooseTriggerServer() override;

  bool start(const TriggerConfig& config, TriggerHandler handler) override;
  void stop() override;

  static ProtocolDescriptor descriptor();

  // The reply line for a response: {"code":..,"message":..,"result":..}\n.
  // Throws on text that is not valid UTF-8.
  static std::string BuildReplyLine(const TriggerResponse& response);
  // Sent when the reply line cannot be built.
  static constexpr char kFallbackReply[] = "{\"code\":-500,\"message\":\"trigger response failed\",\"result\":\"\"}\n";

  // A request without JSON framing is whole once its sender pauses this long.
  static constexpr int kRawPauseMs = 20;

 private:
  void OnEvent(mg_connection* c, int ev, void* ev_data);
  // over_limit: the request has more bytes than the limit, or is a JSON
  // document still open at the limit (it cannot end within it).
  void Answer(mg_connection* c, bool over_limit);

  TriggerConfig config_;
  uint64_t limit_ = 0;  // the request size limit of config_
  RateLimitedWarner refusals_{&DispatcherLogger};
  RateLimitedWarner held_back_{&DispatcherLogger};  // a request cut short by a close or the stop
  std::atomic<bool> stopping_{false};
  TriggerHandler handler_;
  // Loop thread: how far each connection's request has been read.
  std::unordered_map<uint64_t, mongoose_trigger::RequestScan> scans_;
  net::EventLoopRunner runner_;
};

}  // namespace result_dispatcher
