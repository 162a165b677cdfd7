// The NDC trigger's command listener as a commanding controller meets it:
// the input goes over loopback to a freshly started trigger (binary or JSON
// commands, the first byte chooses), once whole, once in pieces cut where the
// first bytes choose and, for short inputs, byte by byte; then the controller
// half-closes. No vehicle controller is connected, so every command is
// answered at once: a trigger command with "no pose", anything else with
// "busy or failed". The answers are one per command the stream holds (8-byte
// commands, or JSON documents as a connection's reader cuts them), in order,
// up to a document too large to take, the same for every delivery, and the
// connection closes after them. Inputs go well past the 4096 bytes the
// trigger buffers: a burst is answered in full.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "triggers/NdcTrigger.h"
#include "wire/ByteFraming.h"
#include "wire/NdcProtocol.h"

using namespace result_dispatcher;

namespace {

rule::FrameIn JsonCommands() {
  rule::FrameIn f;
  rule::SetFrameMode(f, "json");
  f.delimiter = "\n";
  f.length_bytes = 4;
  f.length_endian = "big";
  f.max_bytes = 4096;
  f.strip_cr = true;
  return f;
}

std::string Reference(int mode, const std::string& input) {
  std::string want;
  if (mode == 1) {
    for (size_t at = 0; at + ndc::kBinaryCommandBytes <= input.size(); at += ndc::kBinaryCommandBytes) {
      const std::string frame = input.substr(at, ndc::kBinaryCommandBytes);
      want += ndc::ControllerReply(1, ndc::IsTriggerCommand(1, frame) ? ndc::kReplyNoPose : ndc::kReplyBusyOrFailed);
    }
    return want;
  }
  rule::FrameReader reader(JsonCommands());
  reader.Append(input.data(), input.size());
  std::string frame;
  for (int guard = 0; guard < 100000 && reader.Pop(frame) && reader.Refused() == 0; ++guard)
    want += ndc::ControllerReply(2, ndc::IsTriggerCommand(2, frame) ? ndc::kReplyNoPose : ndc::kReplyBusyOrFailed);
  return want;
}

// One delivery to a trigger of its own; false when none could be started.
bool Deliver(int mode, const std::string& input, const std::vector<size_t>& cuts, std::string* answers) {
  // A reserved port nobody listens on: the trigger's connection to its
  // vehicle controller is refused at once.
  const ovtest::PortReservation vehicle;
  if (vehicle.port() == 0) return false;
  TriggerConfig config;
  config.name = "fuzz";
  config.type = "ndc";
  config.listen_host = "127.0.0.1";
  const ovtest::PortReservation port;
  config.listen_port = port.port();
  config.timeout_ms = 3000;
  config.default_target = "cam";
  config.options = {{"ndc_host", "127.0.0.1"},
                    {"ndc_port", std::to_string(vehicle.port())},
                    {"ndc_control", std::to_string(mode)},
                    {"reconnect_ms", "60000"}};
  NdcTrigger trigger;  // fresh per delivery
  if (!trigger.start(config, [](const TriggerRequest&) {
        __builtin_trap();  // nothing may run a recognition without a vehicle pose
        return TriggerResponse{};
      }))
    return false;
  bool closed = false, reached = false;
  *answers = rdfuzz::Exchange(config.listen_port, input, cuts, &closed, 5000, &reached);
  trigger.stop();
  if (!reached) return false;
  if (!closed) __builtin_trap();  // a controller's half-close ends its connection
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + 20000) return 0;
  const int mode = 1 + (data[0] & 1);
  const unsigned pieces = 1 + ((data[0] >> 1) & 7);
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string want = Reference(mode, input);
  std::string got;
  if (Deliver(mode, input, {input.size()}, &got) && got != want) __builtin_trap();
  if (Deliver(mode, input, rdfuzz::Cuts(pieces, data[1] | (data[2] << 8), input.size()), &got) && got != want)
    __builtin_trap();
  if (input.size() > 64) return 0;  // byte by byte costs a pause a byte
  std::vector<size_t> bytes;
  for (size_t i = 1; i <= input.size(); ++i) bytes.push_back(i);
  if (Deliver(mode, input, bytes, &got) && got != want) __builtin_trap();
  return 0;
}
