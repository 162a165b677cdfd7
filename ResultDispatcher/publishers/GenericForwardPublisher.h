// Publishers "tcp_forward", "udp" and "http": push each result to one
// endpoint (raw or in a JSON envelope), or, in serve mode, keep the latest
// result of every algorithm and source and answer clients that ask for them
// (RESULT_UPDATE, LIST) or for a trigger (TRIGGER).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/ProtocolDescriptor.h"
#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcherTypes.h"
#include "net/EventLoopRunner.h"

namespace result_dispatcher {

class GenericForwardPublisher : public IProtocolPublisher, public IReconfigurablePublisher {
 public:
  enum class Transport : int32_t { Http = 0, Udp = 1, Tcp = 2 };

  // Immutable once built; replaced as a whole through OptionsUpdate.
  struct RuntimeOptions {
    std::string command = "RESULT_UPDATE";
    std::string wrap_mode = "wrapped";
    std::string endpoint = "/result";
    uint64_t max_http_body_bytes = 65536;
    std::string line_delimiter = "\n";
    std::string default_target = "virt_0";
    int32_t timeout_ms = 1000;
  };

  class OptionsUpdate : public IReconfigurablePublisher::PreparedUpdate {
   public:
    OptionsUpdate(GenericForwardPublisher* target, std::shared_ptr<const RuntimeOptions> options)
        : target_(target), options_(std::move(options)) {}
    void commit() override;

   private:
    GenericForwardPublisher* target_;
    std::shared_ptr<const RuntimeOptions> options_;
  };

  // Throws std::invalid_argument (bad max_http_body_bytes, serve port below
  // 1) or std::runtime_error (serve mode cannot listen).
  explicit GenericForwardPublisher(PublisherConfig config);
  ~GenericForwardPublisher() override;
  GenericForwardPublisher(const GenericForwardPublisher&) = delete;
  GenericForwardPublisher& operator=(const GenericForwardPublisher&) = delete;

  void publish(const std::string& algo, const std::string& result) override;
  void publish(const std::string& algo, const std::string& result, const std::string& source) override;
  std::unique_ptr<PreparedUpdate> prepareUpdate(const PublisherConfig& config) override;

  static ProtocolDescriptor descriptorTcp();
  static ProtocolDescriptor descriptorUdp();
  static ProtocolDescriptor descriptorHttp();

  Transport transport() const { return transport_; }
  const std::string& mode() const { return mode_; }

 private:
  static std::shared_ptr<const RuntimeOptions> prepareRuntimeOptions(const PublisherConfig& config,
                                                                     Transport transport);
  std::string buildPayload(const std::string& algo, const std::string& result, const std::string& source,
                           const RuntimeOptions& options) const;
  void sendConnected(const std::string& url, const std::string& payload);
  void sendHttp(const std::string& payload, const RuntimeOptions& options);
  std::shared_ptr<const RuntimeOptions> snapshot() const { return std::atomic_load(&options_); }

  // Serve mode.
  void onServeEvent(mg_connection* c, int ev, void* ev_data);
  void replyTo(mg_connection* c, const std::string& command, const RuntimeOptions& options);
  // One turn of c: a bounded share of the commands it sent; the next turn
  // is queued behind the other connections' when more wait.
  void serveTcpRead(mg_connection* c, const RuntimeOptions& options);
  void queueTurn(mg_connection* c);
  std::string handleCommand(const std::string& text, const RuntimeOptions& options);

  PublisherConfig config_;
  const std::string serve_label_;  // names the endpoint in refusal warnings
  RateLimitedWarner warner_;  // failed pushes, or requests refused in serve mode
  Transport transport_ = Transport::Tcp;
  std::string mode_ = "push";
  std::shared_ptr<const RuntimeOptions> options_;

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> latest_results_;
  std::map<std::string, std::map<std::string, std::string>> result_times_;
  std::map<std::string, std::string> latest_source_;
  std::string latest_algo_;

  // The serve thread with its listener (serve mode only).
  net::EventLoopRunner runner_;
};

}  // namespace result_dispatcher
