// Publisher "mongoose_tcp" (alias "tcp"): one TCP connection per result,
// writes the result and the line delimiter, then closes.
#pragma once

#include <mutex>
#include <string>

#include "core/ProtocolDescriptor.h"
#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {

class MongooseTcpPublisher : public IProtocolPublisher {
 public:
  explicit MongooseTcpPublisher(PublisherConfig config);

  using IProtocolPublisher::publish;
  void publish(const std::string& algo, const std::string& result) override;

  static ProtocolDescriptor descriptor();

 private:
  PublisherConfig config_;
  std::mutex mutex_;
  RateLimitedWarner failures_;
};

}  // namespace result_dispatcher
