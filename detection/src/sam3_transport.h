// Transport of the SAM3 service connections (client and test server).
#pragma once
#include <memory>

#include <thrift/transport/TBufferTransports.h>

namespace sorbanet {
// A buffered transport that starts the message-size budget afresh with every
// message read: the size limit applies per message, so a long-lived
// connection keeps working after it has carried more than the limit in total.
class MessageBufferedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  MessageBufferedTransport(std::shared_ptr<apache::thrift::transport::TTransport> inner, uint32_t rsz, uint32_t wsz)
      : TBufferedTransport(std::move(inner), rsz, wsz) {}
  uint32_t readEnd() override;
};

class MessageBufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> inner) override {
    return std::make_shared<MessageBufferedTransport>(std::move(inner), 512, 512);
  }
};
}  // namespace sorbanet
