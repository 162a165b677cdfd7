// The service side's reading of call messages (the stub module's processor).
#include <cstddef>
#include <cstdint>

#include <thrift/transport/TBufferTransports.h>

#include "SAM3Service.h"
#include "sam3_transport.h"

namespace {
// Feeds one call message to the generated processor, which picks the Handler method by the
// message's name and writes the reply to a memory buffer that is then dropped. Handler answers
// with fixed values, so the outcome depends on the input alone.
struct Handler : SAM3ServiceIf {
  void detect(std::vector<SAM3Result>& out, const ImageData& image, const std::string&, bool) override {
    if (image.width == 7) throw SAM3Exception();
    out.resize(1);
  }
  void getStatus(std::string& s) override { s = "ok"; }
  void ping(std::string& s) override { s = "pong"; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using apache::thrift::transport::TMemoryBuffer;
  // Reused for every input; Handler has no fields that could carry state over.
  static SAM3ServiceProcessor proc(std::make_shared<Handler>());
  auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
  auto out = std::make_shared<TMemoryBuffer>();
  try {
    proc.process(sorbanet::makeProtocol(in), sorbanet::makeProtocol(out), nullptr);
  } catch (const apache::thrift::TException&) {}
  return 0;
}
