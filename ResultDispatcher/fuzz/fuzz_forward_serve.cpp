// Serve-mode commands of the generic forwarder: TCP bytes cut into commands
// (with and without a delimiter; one cutter over the buffer and a fresh cut
// at each place agree), each parsed and its members read the way
// the serve loop reads them, and the result text wrapped into the envelope.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/JsonLimits.h"
#include "fuzz_quiet_logs.h"
#include "wire/ForwardProtocol.h"

using namespace result_dispatcher;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string delimiters[] = {"\n", "\r\n", "", "##"};
  const std::string delimiter = delimiters[data[0] % 4];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  std::string command;
  std::string again;
  // One cutter over the whole buffer cuts as a fresh cut at each place does.
  forward::ServeCommandCutter cut(input, 0, delimiter, "GET_RESULT");
  for (int guard = 0; guard < 100000 && pos < input.size(); ++guard) {
    size_t consumed = 0;
    const forward::CutResult r = forward::CutServeCommand(input, pos, delimiter, "GET_RESULT", &consumed, &command);
    const forward::CutResult r2 = cut.Next(&again);
    if (r2 != r) __builtin_trap();
    if (r == forward::CutResult::kWait) break;
    if (cut.pos() != pos + consumed || (r == forward::CutResult::kCommand && again != command)) __builtin_trap();
    if (consumed == 0 || consumed > input.size() - pos) __builtin_trap();
    // A command ended by a NUL is a whole JSON text after its lead of blanks
    // and byte order marks, the NUL not in it.
    const bool nul_ended = r == forward::CutResult::kCommand && command.size() < consumed &&
                           input[pos + command.size()] == '\0';
    if (nul_ended && (command.find('\0') != std::string::npos ||
                      !nlohmann::json::accept(command.substr(JsonLeadLength(command))))) {
      __builtin_trap();
    }
    pos += consumed;
    if (r != forward::CutResult::kCommand) continue;
    try {
      const forward::ServeCommand cmd = forward::ParseServeCommand(command);
      (void)forward::RequestString(cmd.request, "algo", "");
      (void)forward::RequestInt(cmd.request, "work_id", -1);
      (void)forward::RequestBool(cmd.request, "camera_soft_trigger", false);
      (void)forward::UnknownCommandReply(cmd.word);
    } catch (const std::invalid_argument&) {}
  }
  const std::string wrapped = forward::BuildPayload("a", input, "s", "RESULT_UPDATE", "wrapped", "t");
  if (wrapped.empty() || wrapped[0] != '{') __builtin_trap();
  return 0;
}
