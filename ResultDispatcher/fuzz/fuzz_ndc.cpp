// NDC messages from the vehicle controller and commanding controllers, cut
// the way the trigger cuts them, and docking results: decoding must never
// read past a frame, and every decoded pose either encodes into an 84-byte
// path or is refused with one of the two documented exceptions.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_quiet_logs.h"
#include "wire/ByteFraming.h"
#include "wire/NdcProtocol.h"

using namespace result_dispatcher;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 3;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  ndc::Options options;
  if (which == 0) {
    // Vehicle poses, 36 bytes each, and the path for each.
    rule::FrameIn f;
    rule::SetFrameMode(f, "fixed_length");
    f.length = 36;
    f.max_bytes = 4096;
    std::string frame;
    for (int guard = 0; guard < 1000 && rule::PopFrameFromBuffer(input, f, frame); ++guard) {
      if (frame.size() != 36) __builtin_trap();
      ndc::Pose v;
      if (!ndc::DecodeRequest(frame, v)) continue;
      try {
        const std::string path = ndc::EncodePath(v, ndc::Pose{v.y, v.x, v.heading}, options);
        if (path.size() != 84) __builtin_trap();
      } catch (const std::out_of_range&) {
      } catch (const std::invalid_argument&) {}
    }
  } else if (which == 1) {
    // Controller commands in both dual-communication modes.
    for (int mode : {1, 2}) {
      rule::FrameIn f;
      rule::SetFrameMode(f, mode == 1 ? "fixed_length" : "json");
      f.length = 8;
      f.max_bytes = 4096;
      std::string buffer = input, frame;
      for (int guard = 0; guard < 1000 && rule::PopFrameFromBuffer(buffer, f, frame); ++guard) {
        const std::string reply = ndc::ControllerReply(mode, ndc::IsTriggerCommand(mode, frame) ? 0 : 2);
        if (reply.empty()) __builtin_trap();
      }
    }
  } else {
    // A docking result, and the same text as option values.
    TriggerResponse r;
    r.result = input;
    ndc::Pose p;
    if (ndc::DecodePalletResult(r, 0, p)) {
      try {
        (void)ndc::EncodePath(ndc::Pose{}, p, options);
      } catch (const std::out_of_range&) {}
    }
    TriggerConfig c;
    c.default_target = "cam";
    for (const char* key : {"ndc_host", "ndc_port", "ndc_knot_dist", "ndc_control"}) c.options[key] = input;
    std::string error;
    (void)ndc::ParseOptions(c, options, error);
    (void)ndc::UsesControllerListener(c);
  }
  return 0;
}
