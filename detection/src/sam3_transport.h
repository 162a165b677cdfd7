// Transport of the SAM3 service connections (client and test server).
#pragma once
#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace sorbanet {
// A buffered transport that starts the message-size budget afresh with every
// message read: the size limit applies per message, so a long-lived
// connection keeps working after it has carried more than the limit in total.
class MessageBufferedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  MessageBufferedTransport(std::shared_ptr<apache::thrift::transport::TTransport> inner, uint32_t rsz, uint32_t wsz,
                           std::shared_ptr<apache::thrift::TConfiguration> config = nullptr)
      : TBufferedTransport(std::move(inner), rsz, wsz, std::move(config)) {}
  uint32_t readEnd() override;
  // Large payloads (masks, images) are read straight into the caller's
  // memory instead of 512 bytes per system call; small fields still go
  // through the buffer. The bytes on the wire are the same.
  uint32_t readSlow(uint8_t* buf, uint32_t len) override;
};

// Largest string or binary the service may announce (the message limit) and
// largest result list: a hostile or broken peer cannot make a reader reserve
// gigabytes from a length field alone.
constexpr int32_t kMaxStringBytes = 100 * 1024 * 1024;
constexpr int32_t kMaxListItems = 1 << 21;

// Binary protocol that checks every type byte it reads before taking it as a
// type: a peer's byte outside the protocol's types is invalid data, never an
// out-of-range enumeration value inside the library.
class CheckedBinaryProtocol
    : public apache::thrift::protocol::TVirtualProtocol<CheckedBinaryProtocol,
                                                        apache::thrift::protocol::TBinaryProtocol> {
 public:
  explicit CheckedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> t)
      : TVirtualProtocol(std::move(t)) {}
  uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& type, int32_t& seqid);
  uint32_t readFieldBegin(std::string& name, apache::thrift::protocol::TType& type, int16_t& id);
  uint32_t readListBegin(apache::thrift::protocol::TType& elem, uint32_t& size);
  uint32_t readSetBegin(apache::thrift::protocol::TType& elem, uint32_t& size);
  uint32_t readMapBegin(apache::thrift::protocol::TType& key, apache::thrift::protocol::TType& value, uint32_t& size);

 private:
  uint32_t readCount(int32_t& count);
  template <typename Sequence>
  uint32_t readSequenceBegin(apache::thrift::protocol::TType& elem, uint32_t& size);
};

// Checked binary protocol (strict writing, either form read) with those limits.
std::shared_ptr<apache::thrift::protocol::TProtocol> makeProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport);

class ProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override {
    return makeProtocol(std::move(transport));
  }
};

class MessageBufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> inner) override {
    return std::make_shared<MessageBufferedTransport>(std::move(inner), 512, 512);
  }
};
}  // namespace sorbanet
