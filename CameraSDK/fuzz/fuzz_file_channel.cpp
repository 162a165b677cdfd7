// File-channel messages and TFP2 headers as a camera (or a host, for the
// emulator) may send them. The first byte picks the parser; every parsed
// message must build back to the bytes it came from.
#include <cstdlib>
#include <cstring>

#include "file_channel_wire.h"

namespace fc = ovwire::filechan;
namespace tfp2 = ovwire::filechan::tfp2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0];
  data++;
  size--;
  // The remainder lets every selector byte reach a parser: 13 % 6 is 1, the file head. The
  // selector is already stripped, so size counts message bytes only.
  switch (which % 6) {
    case 0: {
      fc::BeginMsg m;
      if (fc::parseBegin(data, size, m)) {
        if (m.md5.size() > fc::kMd5Field) abort();
        uint8_t out[fc::kBeginSize];
        fc::buildBegin(m, out);
        // Stops at byte 24, where the MD5 text begins; that field is held only to the length limit
        // above. The read relies on parseBegin refusing shorter input.
        if (std::memcmp(out, data, 24) != 0) abort();
      }
      break;
    }
    case 1: {
      fc::FileHead h;
      if (fc::parseFileHead(data, size, h)) {
        if (h.md5.size() > fc::kHeadMaxSize - fc::kHeadMinSize) abort();
        std::vector<uint8_t> out = fc::buildFileHead(h);
        // The rebuilt head varies in length with its MD5, so only the fixed part is compared.
        if (std::memcmp(out.data(), data, fc::kHeadMinSize) != 0) abort();
      }
      break;
    }
    case 2: {
      fc::DataHead h;
      if (fc::parseDataHead(data, size, h)) {
        uint8_t out[fc::kDataHeadSize];
        fc::buildDataHead(h, out);
        if (std::memcmp(out, data, sizeof(out)) != 0) abort();
      }
      break;
    }
    case 3: {
      fc::Rsp r;
      if (fc::parseRsp(data, size, r)) {
        uint8_t out[fc::kRspSize];
        fc::buildRsp(r, out);
        // Answers have no optional part, so the whole rebuilt message must match.
        if (std::memcmp(out, data, sizeof(out)) != 0) abort();
      } else if (size >= fc::kRspSize) {
        // An answer may be refused only for being too short, never for its field values.
        abort();
      }
      break;
    }
    case 4: {
      tfp2::Request r;
      if (tfp2::parseRequest(data, size, r)) {
        uint8_t out[tfp2::kRequestSize];
        tfp2::buildRequest(r, out);
        if (std::memcmp(out, data, 18) != 0) abort();
      }
      break;
    }
    // Remainder 5. A parsed header must rebuild whether or not headerValid accepts it, so that
    // result is dropped.
    default: {
      tfp2::Header h;
      if (tfp2::parseHeader(data, size, h)) {
        uint8_t out[tfp2::kHeaderSize];
        tfp2::buildHeader(h, out);
        if (std::memcmp(out, data, sizeof(out)) != 0) abort();
        (void)tfp2::headerValid(h);
      }
      break;
    }
  }
  return 0;
}
