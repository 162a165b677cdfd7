// Transport of the SAM3 service connections (client and test server).
#pragma once
#include <memory>
#include <string>
#include <vector>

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

// Storage of large binaries (masks) kept from one message to the next, so
// that decoding the next result list writes into memory already mapped
// instead of fresh pages. Bounded in count and bytes; small strings are
// not kept.
class BinaryPool {
 public:
  static constexpr size_t kMinBytes = 64 * 1024;
  static constexpr size_t kMaxStrings = 64;
  static constexpr size_t kMaxBytes = 256u * 1024 * 1024;

  // Swaps into `str` a kept string of at least `size` bytes, when there is one.
  void take(std::string& str, size_t size);
  // Keeps the string's storage (leaves `str` empty) while the bounds allow.
  void give(std::string& str);
  size_t size() const { return kept_.size(); }

 private:
  std::vector<std::string> kept_;
  size_t bytes_ = 0;
};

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
  // Large binaries are decoded into the pool's storage when one is set.
  uint32_t readBinary(std::string& str);
  void setPool(std::shared_ptr<BinaryPool> pool) { pool_ = std::move(pool); }

 private:
  std::shared_ptr<BinaryPool> pool_;
  uint32_t readCount(int32_t& count);
  template <typename Sequence>
  uint32_t readSequenceBegin(apache::thrift::protocol::TType& elem, uint32_t& size);
};

// Checked binary protocol (strict writing, either form read) with those limits,
// decoding large binaries into `pool` when one is given.
std::shared_ptr<apache::thrift::protocol::TProtocol> makeProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport, std::shared_ptr<BinaryPool> pool = nullptr);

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
