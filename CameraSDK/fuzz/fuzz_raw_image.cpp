// The chunked raw-image download (SocketTcp::RecvRawImageV21) against a
// camera that says what the input says, over loopback TCP. Input: turns of
// [u16 little-endian length][bytes], sent at once, then the camera closes.
// A fresh connection, folder and request id per input. The host reads only
// whole headers and whole chunks, so the turns read as one stream (sent at
// once, as they may be); a transcription of the download's steps
// over that stream gives the result and the file, and the host must agree:
// the same result, on success a file of exactly the chunks, otherwise none.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_quiet.h"
#include "fuzz_tcp_camera.h"
#include "ov_fuzz_tmp.h"
#include "socket_tcp.h"

namespace {

uint64_t le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The steps: 28-byte headers ("TFP2", version 1, answer kind 0x1001, status
// 0, the request's id, the same total after a chunk), each chunk no larger
// than 16 MiB nor than what the total leaves, a zero chunk only on the last
// header, and the last header closing on a received count equal to the
// total. A stream that ends early is a failed receive (-3).
int expectedDownload(const std::string& s, uint32_t req_id, std::string& file) {
  size_t at = 0;
  uint64_t received = 0, old_total = 0;
  bool have_total = false;
  for (;;) {
    if (s.size() - at < 28) return -3;
    const std::string h = s.substr(at, 28);
    at += 28;
    if (h.compare(0, 4, "TFP2") != 0 || le(h, 4, 2) != 1 || le(h, 6, 2) != 0x1001) return -4;
    if (le(h, 8, 2) != 0 || le(h, 12, 4) != req_id) return -4;
    const bool last = (static_cast<uint8_t>(h[10]) & 1) != 0;
    const uint64_t total = le(h, 16, 8), chunk = le(h, 24, 4);
    if (have_total && total != old_total) return -4;
    if (chunk > (16u << 20) || received > total || chunk > total - received) return -4;
    if (chunk > 0) {
      if (s.size() - at < chunk) return -3;
      file += s.substr(at, chunk);
      at += chunk;
      received += chunk;
      if (!last) {
        old_total = total;
        have_total = true;
        continue;
      }
    } else if (!last) {
      return -4;
    }
    return received == total ? 0 : -4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  static fuzzcam::Listener listener;
  const std::vector<std::string> turns = fuzzcam::Turns(data, size);

  ZTAPI::SocketTcp::reqid_ = 7;  // the request id the seeds answer
  ZTAPI::SocketTcp tcp;
  fuzzcam::TurnCamera cam;
  if (!cam.Connect(tcp, listener)) return 0;
  cam.Start(turns, 0);  // read by exact counts only
  const std::string path = ov_fuzz::FreshDir("raw") + "/raw_image.bin";
  const int r = tcp.RecvRawImageV21(path.c_str(), 0, 1000);
  cam.Finish();
  tcp.CloseSock();

  std::string stream;
  for (const std::string& t : turns) stream += t;
  std::string want;
  const int expect = expectedDownload(stream, 7, want);
  std::ifstream in(path, std::ios::binary);
  if (r != expect) __builtin_trap();
  if (r != 0) {
    if (in) __builtin_trap();  // a failed download leaves no file
    return 0;
  }
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got != want) __builtin_trap();
  // The request asked for this download: 24 bytes, "TFP2" and the id.
  const std::string& req = cam.Received();
  if (req.size() < 24 || req.compare(0, 4, "TFP2") != 0 || le(req, 10, 4) != 7) __builtin_trap();
  return 0;
}
