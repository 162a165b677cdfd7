// Connection holder of the SAM3 segmentation service: one TCP connection,
// buffered transport, binary protocol and the synchronous client.
#pragma once
#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>

#include "SAM3Service.h"
#include "sam3_transport.h"

namespace apache::thrift::transport {
class TSocket;
}
namespace apache::thrift::protocol {
class TProtocol;
}

class SAM3ThriftClient {
 public:
  // Connects at once (output on the standard streams); a failed connection
  // leaves every object in place with the transport closed.
  // connect_timeout_ms 0 leaves the connect time-out to the system.
  explicit SAM3ThriftClient(const std::string& host, int port = 9090, int timeout_ms = 50000,
                            int connect_timeout_ms = 0);
  ~SAM3ThriftClient();
  SAM3ThriftClient(const SAM3ThriftClient&) = delete;
  SAM3ThriftClient& operator=(const SAM3ThriftClient&) = delete;

  std::string host;
  int port;
  int timeout_ms;
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
  std::unique_ptr<SAM3ServiceClient> client;
};
