#include "sam3_transport.h"

namespace sorbanet {
uint32_t MessageBufferedTransport::readEnd() {
  resetConsumedMessageSize();
  return TBufferedTransport::readEnd();
}

std::shared_ptr<apache::thrift::protocol::TProtocol> makeProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport) {
  return std::make_shared<apache::thrift::protocol::TBinaryProtocol>(std::move(transport), kMaxStringBytes,
                                                                     kMaxListItems, false, true);
}
}  // namespace sorbanet
