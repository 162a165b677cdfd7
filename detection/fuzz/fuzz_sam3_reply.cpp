// The client's reading of SAM3 service replies (outside input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

#include "SAM3Service.h"
#include "sam3_transport.h"

// Reads the input as a service reply, with its first byte choosing which of three receive calls
// decodes the rest. No request is sent first; the output buffer is there because the client needs
// one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using apache::thrift::transport::TMemoryBuffer;
  if (size < 1) return 0;
  auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data + 1), static_cast<uint32_t>(size - 1));
  auto out = std::make_shared<TMemoryBuffer>();
  SAM3ServiceClient client(sorbanet::makeProtocol(in), sorbanet::makeProtocol(out));
  try {
    // A first byte of 7 gives 7 % 3 = 1, the ping reply.
    switch (data[0] % 3) {
      case 0: {
        std::vector<SAM3Result> r;
        client.recv_detect(r);
        break;
      }
      case 1: {
        std::string s;
        client.recv_ping(s);
        break;
      }
      default: {
        std::string s;
        client.recv_getStatus(s);
        break;
      }
    }
  } catch (const apache::thrift::TException&) {}
  return 0;
}
