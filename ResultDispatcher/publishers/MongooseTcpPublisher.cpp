/*
 * Sends each result, whatever its algorithm, over a TCP connection of its own and waits for the
 * outcome. The mutex lets one send run at a time, so concurrent callers queue up behind it.
 */
#include "publishers/MongooseTcpPublisher.h"

#include <chrono>
#include <string>

#include "core/ResultDispatcher.h"
#include "net/OneShotClient.h"

namespace result_dispatcher {

MongooseTcpPublisher::MongooseTcpPublisher(PublisherConfig config)
    : config_(std::move(config)), failures_(&DispatcherLogger) {}

void MongooseTcpPublisher::publish(const std::string& algo, const std::string& result) {
  (void)algo;
  std::lock_guard<std::mutex> lock(mutex_);
  net::OneShotRequest req;
  req.url = "tcp://" + config_.host + ":" + std::to_string(config_.port);
  req.bytes = result + config_.line_delimiter;
  // Zero or a negative timeout becomes 1000 ms, so the wait always has a limit.
  req.timeout_ms = config_.timeout_ms > 0 ? config_.timeout_ms : 1000;
  // Past the deadline the payload is lost and the connection closes.
  const std::string why = net::FailureReason(req, net::RunOneShot(req));
  // An empty reason means the send succeeded. Failures only lead to a warning; nothing is retried.
  if (!why.empty()) WarnSendFailure(failures_, config_.name, config_.type, req.url, why);
}

ProtocolDescriptor MongooseTcpPublisher::descriptor() {
  ProtocolDescriptor d;
  d.type = "mongoose_tcp";
  d.aliases = {"tcp"};
  d.display_name = "短连接 TCP";
  d.description = "TCP 结果发布";
  d.category = "generic";
  return d;
}

}  // namespace result_dispatcher
