/*
 * Reads Thrift binary messages while checking the type codes, counts and sizes that arrive, and
 * reuses large string buffers between replies. makeProtocol() puts a CheckedBinaryProtocol on top
 * of a transport and sets its limits and pool. The protocol then draws storage for big binary
 * fields from the BinaryPool, which is refilled through give() once the caller is done with them.
 * MessageBufferedTransport lets large reads bypass its buffer and renews the message-size
 * allowance after each message.
 */
#include "sam3_transport.h"

#include <string>

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;

namespace sorbanet {
namespace {
// Only listed codes may become a TType; 5, 7, negative bytes and those above 17 throw, so later
// switches never meet a value outside the enum.
TType checkedType(int8_t b) {
  switch (b) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: return static_cast<TType>(b);
    default: throw TProtocolException(TProtocolException::INVALID_DATA, "unknown type " + std::to_string(b));
  }
}

// The four valid values are call, reply, exception and one-way.
TMessageType checkedMessageType(int b) {
  if (b < 1 || b > 4) throw TProtocolException(TProtocolException::INVALID_DATA, "unknown message type");
  return static_cast<TMessageType>(b);
}
}  // namespace

// A negative first word carries the version in its upper half and the message type in its low
// byte: 0x80010002 is version 1, type 2, a reply. A non-negative one is the older form, where the
// word is the length of the name and the type follows as a byte.
uint32_t CheckedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& type, int32_t& seqid) {
  int32_t sz = 0;
  uint32_t r = readI32(sz);
  if (sz < 0) {
    if ((sz & VERSION_MASK) != VERSION_1)
      throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
    type = checkedMessageType(sz & 0xff);
    r += readString(name);
    r += readI32(seqid);
    return r;
  }
  if (strict_read_)
    throw TProtocolException(TProtocolException::BAD_VERSION,
                             "No version identifier... old protocol client in strict mode?");
  r += readStringBody(name, sz);
  int8_t b = 0;
  r += readByte(b);
  type = checkedMessageType(b);
  r += readI32(seqid);
  return r;
}

uint32_t CheckedBinaryProtocol::readFieldBegin(std::string&, TType& type, int16_t& id) {
  int8_t b = 0;
  uint32_t r = readByte(b);
  type = checkedType(b);
  // A stop marker has no field id on the wire; reading one would swallow bytes of whatever
  // follows.
  if (type == apache::thrift::protocol::T_STOP) {
    id = 0;
    return r;
  }
  return r + readI16(id);
}

uint32_t CheckedBinaryProtocol::readCount(int32_t& count) {
  const uint32_t r = readI32(count);
  // Must precede the callers' cast to unsigned, which would turn -1 into 4294967295. A limit of 0
  // means no limit.
  if (count < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  if (container_limit_ && count > container_limit_) throw TProtocolException(TProtocolException::SIZE_LIMIT);
  return r;
}

template <typename Sequence>
uint32_t CheckedBinaryProtocol::readSequenceBegin(TType& elem, uint32_t& size) {
  int8_t b = 0;
  int32_t n = 0;
  uint32_t r = readByte(b);
  r += readCount(n);
  elem = checkedType(b);
  size = static_cast<uint32_t>(n);
  Sequence seq(elem, n);
  // Compares the announced count with what the message can still hold, before the caller sizes a
  // container by it.
  checkReadBytesAvailable(seq);
  return r;
}

uint32_t CheckedBinaryProtocol::readListBegin(TType& elem, uint32_t& size) {
  return readSequenceBegin<apache::thrift::protocol::TList>(elem, size);
}

uint32_t CheckedBinaryProtocol::readSetBegin(TType& elem, uint32_t& size) {
  return readSequenceBegin<apache::thrift::protocol::TSet>(elem, size);
}

uint32_t CheckedBinaryProtocol::readMapBegin(TType& key, TType& value, uint32_t& size) {
  int8_t k = 0, v = 0;
  int32_t n = 0;
  uint32_t r = readByte(k);
  r += readByte(v);
  r += readCount(n);
  key = checkedType(k);
  value = checkedType(v);
  size = static_cast<uint32_t>(n);
  apache::thrift::protocol::TMap map(key, value, n);
  checkReadBytesAvailable(map);
  return r;
}

// Swaps in a kept buffer that is big enough. The first one already long enough wins; failing that,
// the first with enough capacity. Small requests and strings that already have the room are left
// alone.
void BinaryPool::take(std::string& str, size_t size) {
  if (size < kMinBytes || str.capacity() >= size) return;
  // A string already as long as needed is shortened without writing its bytes.
  size_t pick = kept_.size();
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].size() >= size) {
      pick = i;
      break;
    }
    if (pick == kept_.size() && kept_[i].capacity() >= size) pick = i;
  }
  if (pick == kept_.size()) return;
  // The capacity is subtracted before the swap, since afterwards the slot holds the caller's old
  // storage. That storage is then moved to the end and released, which avoids shifting the other
  // entries.
  bytes_ -= kept_[pick].capacity();
  str.swap(kept_[pick]);
  kept_[pick].swap(kept_.back());
  kept_.pop_back();
}

// An accepted string comes back empty. When it is too small or the pool is full, it keeps its
// bytes and stays with the caller.
void BinaryPool::give(std::string& str) {
  if (str.capacity() < kMinBytes || kept_.size() >= kMaxStrings || bytes_ + str.capacity() > kMaxBytes) return;
  bytes_ += str.capacity();
  kept_.emplace_back();
  kept_.back().swap(str);
}

uint32_t CheckedBinaryProtocol::readBinary(std::string& str) {
  int32_t size = 0;
  const uint32_t r = readI32(size);
  if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  if (string_limit_ > 0 && size > string_limit_) throw TProtocolException(TProtocolException::SIZE_LIMIT);
  // Comes after both size checks, so a negative or oversized length never reaches the pool.
  if (pool_) pool_->take(str, static_cast<size_t>(size));
  return r + readStringBody(str, size);
}

uint32_t MessageBufferedTransport::readSlow(uint8_t* buf, uint32_t len) {
  // With nothing buffered and a request at least as large as the buffer, the bytes go straight to
  // the caller's memory and one copy is saved. Buffered bytes must be delivered first, hence the
  // first condition.
  if (rBound_ == rBase_ && len >= rBufSize_) return transport_->read(buf, len);
  return TBufferedTransport::readSlow(buf, len);
}

uint32_t MessageBufferedTransport::readEnd() {
  // Without this, the sizes of successive messages on one connection would add up against the
  // limit.
  resetConsumedMessageSize();
  return TBufferedTransport::readEnd();
}

std::shared_ptr<apache::thrift::protocol::TProtocol> makeProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport, std::shared_ptr<BinaryPool> pool) {
  auto p = std::make_shared<CheckedBinaryProtocol>(std::move(transport));
  p->setPool(std::move(pool));
  p->setStringSizeLimit(kMaxStringBytes);
  p->setContainerSizeLimit(kMaxListItems);
  // Reading accepts messages without a version word, while writing always sends one.
  p->setStrict(false, true);
  return p;
}
}  // namespace sorbanet
