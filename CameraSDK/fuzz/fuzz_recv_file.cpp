// The file-channel download loop (SocketTcp::RecvFile) against a camera that
// says what the input says, over loopback TCP. Input: one byte picking the
// file type, then turns of [u16 little-endian length][bytes]; the camera
// sends the first turns each once the host has taken all it was sent (the
// host reads them by single receives), the rest at once, then closes. A
// fresh connection, folder and request id per input. Checks: a download
// reported whole is a file of the announced length whose MD5 (OpenSSL's) is
// the announced one; any other result leaves no file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_channel_wire.h"
#include "fuzz_md5.h"
#include "fuzz_quiet.h"
#include "fuzz_tcp_camera.h"
#include "ov_fuzz_tmp.h"
#include "socket_tcp.h"

namespace fc = ovwire::filechan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  static fuzzcam::Listener listener;
  if (size < 1) return 0;
  const int file_type = data[0] % 27;
  const std::vector<std::string> turns = fuzzcam::Turns(data + 1, size - 1);

  ZTAPI::SocketTcp::reqid_ = 7;  // the request id the seeds answer
  ZTAPI::SocketTcp tcp;
  fuzzcam::TurnCamera cam;
  if (!cam.Connect(tcp, listener)) return 0;
  // The answer is read by one receive, and so may be the header after it.
  cam.Start(turns, 2);
  const std::string path = ov_fuzz::FreshDir("recv") + "/download.bin";
  const int r = tcp.RecvFile(path.c_str(), file_type, 0, 1000);
  cam.Finish();
  tcp.CloseSock();

  std::ifstream in(path, std::ios::binary);
  if (r != 0) {
    if (in) __builtin_trap();  // a failed download leaves no file
    return 0;
  }
  if (!in) __builtin_trap();
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::remove(path.c_str());
  // The header is in the first turn after the 16-byte answer.
  fc::FileHead head;
  const std::string& first = turns.at(0);
  if (first.size() < fc::kRspSize || !fc::parseFileHead(reinterpret_cast<const uint8_t*>(first.data()) + fc::kRspSize,
                                                        first.size() - fc::kRspSize, head))
    return 0;  // the header came in pieces: nothing more to compare
  if (bytes.size() != head.file_length || fuzzcam::Md5Hex(bytes) != head.md5) __builtin_trap();
  return 0;
}
