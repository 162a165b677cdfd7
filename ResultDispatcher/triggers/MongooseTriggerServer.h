// Trigger endpoint "mongoose_tcp": a short-connection TCP server. One request
// per connection, answered by one compact JSON line, then closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/ProtocolDescriptor.h"
#include "core/ResultDispatcherTypes.h"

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
  static constexpr char kFallbackReply[] =
      "{\"code\":-500,\"message\":\"trigger response failed\",\"result\":\"\"}\n";

 private:
  void run();

  TriggerConfig config_;
  TriggerHandler handler_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool listen_ok_ = false;
};

}  // namespace result_dispatcher
