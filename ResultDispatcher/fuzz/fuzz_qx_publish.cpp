// Stock-state results through the warehouse publisher's slot decision (HTTP
// replaced by a recorder that checks every body is JSON naming a slot of
// the text), and the same bytes as a time reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_quiet_logs.h"
#include "publishers/QxFernoVaskPublisher.h"
#include "wire/QxReports.h"

using namespace result_dispatcher;

namespace {

QxFernoVaskPublisher& Publisher() {
  static QxFernoVaskPublisher* p = [] {
    PublisherConfig config;
    config.options = {{"alg_result_send_mode", "continuous"},
                      {"min_height", "100"},
                      {"report_dimensions", "true"},
                      {"uptime_interval", "3600"},
                      {"time_sync_interval", "3600"}};
    QxFernoVaskPublisher::Hooks hooks;
    hooks.http = [](const std::string&, const std::string&, int32_t, const std::string&, const std::string& body,
                    std::string*) {
      const nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
      if (v.is_discarded() || !v.is_object() || !v.contains("slotName")) __builtin_trap();
      return true;
    };
    return new QxFernoVaskPublisher(config, hooks);  // kept: its threads outlive every input
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Publisher().publish("FernoVask", text);
  qx::ClockSetting clock;
  if (qx::ReadTimeReply(text, &clock) && (clock.microseconds < 0 || clock.microseconds >= 1000000)) __builtin_trap();
  return 0;
}
