// The warehouse publisher's slot file ("ferno_vask_path"), read as the
// dispatcher creates the publisher (the factory, whose throw the apply turns
// into a failed configuration). A fresh file and publisher per input. Checks
// against nlohmann's own reading of the text: the publisher is refused
// exactly when the text is not JSON or nests too deep, and otherwise its
// slots are the member names of "storage_targets" cut at the first "__".
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/JsonLimits.h"
#include "core/ProtocolFactory.h"
#include "fuzz_quiet_logs.h"
#include "ov_fuzz_tmp.h"
#include "publishers/QxFernoVaskPublisher.h"

using namespace result_dispatcher;

namespace {

// Slot names in member order, as the text's reading gives them.
std::vector<std::string> ExpectedSlots(const nlohmann::json& doc) {
  std::vector<std::string> names;
  if (!doc.is_object()) return names;
  const auto targets = doc.find("storage_targets");
  if (targets == doc.end() || !targets->is_object()) return names;
  for (auto it = targets->begin(); it != targets->end(); ++it) {
    const std::string name = it.key().substr(0, it.key().find("__"));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = ov_fuzz::FreshDir("qx_slot_file") + "/ferno_vask.json";
  std::ofstream(path, std::ios::binary) << text;

  PublisherConfig config;
  config.name = "wms";
  config.type = "qx_fernovask";
  config.options = {{"ferno_vask_path", path},
                    {"high_hysteresis", "80"},
                    {"uptime_interval", "3600"},
                    {"time_sync_interval", "3600"}};
  std::shared_ptr<IProtocolPublisher> made;
  bool refused = false;
  try {
    made = ProtocolPublisherFactory::create(config);
  } catch (const nlohmann::json::exception&) {  // a parse error, or a number out of range
    refused = true;
  } catch (const std::runtime_error&) {
    refused = true;
  }
  const bool deep = !JsonTextDepthWithin(text);
  const nlohmann::json doc = deep ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  if (refused != (deep || doc.is_discarded())) __builtin_trap();
  if (refused) return 0;
  auto* qx = dynamic_cast<QxFernoVaskPublisher*>(made.get());
  if (qx == nullptr) __builtin_trap();
  const std::vector<std::string> names = qx->slotNames();
  if (names != ExpectedSlots(doc)) __builtin_trap();
  const auto links = qx->stockLinks();
  if (links.size() != names.size()) __builtin_trap();
  for (size_t i = 0; i < links.size(); ++i) {
    const auto& l = links[i];
    if (l.slot_name != names[i]) __builtin_trap();
    if (!l.has_height && l.height_mm != 0) __builtin_trap();
    if (l.hysteresis_mm != (l.has_height ? 80 : 50)) __builtin_trap();
  }
  return 0;
}
