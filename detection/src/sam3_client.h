// Connection holder of the SAM3 segmentation service: one TCP connection,
// buffered transport, binary protocol and the synchronous client.
#pragma once
#include <memory>
#include <string>
#include <vector>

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

  // The request of one detection in storage kept from call to call: the
  // image's bytes (rows of `width` x `channels`, `step` apart) copied in.
  const ImageData& request(const unsigned char* data, int width, int height, int channels, size_t step);
  // Gives the masks' storage back for the next detection's decoding and
  // empties the list.
  void recycle(std::vector<SAM3Result>& results);

  std::string host;
  int port;
  int timeout_ms;
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
  std::unique_ptr<SAM3ServiceClient> client;
  std::shared_ptr<sorbanet::BinaryPool> pool = std::make_shared<sorbanet::BinaryPool>();

 private:
  ImageData request_;
};
