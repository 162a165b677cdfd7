/*
 * Builds one Thrift connection as a stack of socket, buffered transport, protocol and client, and
 * reuses byte storage between calls. The constructor opens the stack, request() packs an image
 * into the member request_, and recycle() returns mask buffers to the pool that was passed to
 * makeProtocol. The reference from request() points at that member, so the next request()
 * overwrites what it shows.
 */
#include "sam3_client.h"

#include <cstring>
#include <iostream>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TSocket.h>

using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TSocket;

SAM3ThriftClient::SAM3ThriftClient(const std::string& h, int p, int t, int connect_timeout_ms)
    : host(h), port(p), timeout_ms(t) {
  try {
    socket = std::make_shared<TSocket>(host, port);
    socket->setRecvTimeout(timeout_ms);
    socket->setSendTimeout(timeout_ms);
    if (connect_timeout_ms > 0) socket->setConnTimeout(connect_timeout_ms);
    transport = std::make_shared<sorbanet::MessageBufferedTransport>(socket, 512, 512);
    protocol = sorbanet::makeProtocol(transport, pool);
    client = std::make_unique<SAM3ServiceClient>(protocol);
    // Opened last, so a throw here leaves client already set and the failure shows up at the first
    // remote call.
    transport->open();
    std::cout << "Connected to server " << host << ":" << port << std::endl;
  } catch (const TException& e) {
    std::cerr << "Connection failed: " << e.what() << std::endl;
  }
}

const ImageData& SAM3ThriftClient::request(const unsigned char* data, int width, int height, int channels,
                                           size_t step) {
  request_.width = width;
  request_.height = height;
  request_.channels = channels;
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(channels);
  request_.data.resize(row * static_cast<size_t>(height));
  // Rows are copied singly because step may be longer than row: 100 pixels of 3 channels are 300
  // bytes, even at a step of 320.
  for (int r = 0; r < height; ++r)
    std::memcpy(&request_.data[row * static_cast<size_t>(r)], data + step * static_cast<size_t>(r), row);
  return request_;
}

void SAM3ThriftClient::recycle(std::vector<SAM3Result>& results) {
  for (auto& r : results) pool->give(r.mask.data);
  results.clear();
}

SAM3ThriftClient::~SAM3ThriftClient() {
  try {
    if (transport && transport->isOpen()) {
      transport->close();
      std::cout << "Connection closed" << std::endl;
    }
  } catch (const TException& e) {
    std::cerr << "Connection close failed: " << e.what() << std::endl;
  }
  client.reset();
  protocol.reset();
  transport.reset();
  socket.reset();
}
