// A received frame through a rule trigger's processing: JSON parsing, field
// splitting, conditions, filters (binary ones included) and reply framing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "fuzz_quiet_logs.h"
#include "rules/RuleParser.h"
#include "rules/RuleTrigger.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;

namespace {

// Parsed once, on the first call; later inputs share the same const object, so no input can alter
// the rule the next one meets.
const ProtocolRule& Rule() {
  static const ProtocolRule rule = [] {
    // Command a wants a cmd of lowercase letters only ("go" matches, "Go" and "" do not); b wants
    // exactly three fields.
    const char* text = R"({"schema_version":1,"id":"fz","trigger":{
          "request":{"encoding":"json","split":","},
          "commands":[
            {"name":"a","when":{"expr":"${req.json.cmd}","op":"regex","value":"^[a-z]+$"},"action":"ack",
             "reply":{"code":"${req.json.n | int}","v":"${req.raw | read_int:0:2:big}","f":"${req.field.1 | upper}",
                      "r":{"$repeat":"req.json.items","$min":"${req.json.min}","$item":"${item | str | substr:0:8}"}}},
            {"name":"b","when":"${req.fields | count} == 3","action":"ack",
             "reply":"${req.hex | left:8}|${req.json | json}|${req.raw | pack_int:2:little:unsigned}"}],
          "reply_frame":{"length_bytes":2}}})";
    return ParseProtocolRuleText(text, "fz.json").rule;
  }();
  return rule;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string frame(reinterpret_cast<const char*>(data), size);
  // Fresh for each input, so nothing left in vars by one frame reaches the next.
  TriggerConfig config;
  std::map<std::string, std::string> vars;
  // These two exceptions count as a refused frame; any other type escapes and ends the run.
  try {
    FrameOutcome out = ProcessFrame(Rule(), config, vars, nullptr, frame, 1);
    // reply_frame asks for two length bytes, so even an empty reply text gives at least 2 bytes.
    if (out.has_reply && out.bytes.size() < 2) __builtin_trap();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {}
  return 0;
}
