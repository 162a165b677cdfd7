#include "sam3_transport.h"

namespace sorbanet {
uint32_t MessageBufferedTransport::readEnd() {
  resetConsumedMessageSize();
  return TBufferedTransport::readEnd();
}
}  // namespace sorbanet
