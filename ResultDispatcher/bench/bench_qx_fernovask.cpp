// The warehouse publisher's slot decision for a 64-slot stock-state result,
// HTTP replaced by a recorder, beside a bare nlohmann parse of the same
// text: in change mode with a steady result (decision only, nothing sent)
// and in continuous mode (decision plus 64 report bodies).
#include <benchmark/benchmark.h>

#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "publishers/QxFernoVaskPublisher.h"

using namespace result_dispatcher;
using nlohmann::json;

namespace {

std::string Result64() {
  json r = json::object();
  for (int i = 1; i <= 64; ++i) {
    const std::string k = "A" + std::to_string(i);
    if (i % 4 == 0) {
      r[k] = (i % 8) == 0;
    } else {
      r[k] = {{"status", i % 3 == 0 ? 0 : 1},
              {"quality", 2 + i % 3},
              {"coverage_percent", 40.5 + i},
              {"detail__info", {{0, 0, 0, 300 + i, 200, 400 + 10 * i}, {0, 0, 0, 100, 100, 100 + i}}}};
    }
  }
  r["ret_code"] = 0;
  r["error_str"] = "";
  return r.dump();
}

void Publish(benchmark::State& state, const char* mode) {
  spdlog::set_level(spdlog::level::off);
  PublisherConfig config;
  config.options = {{"alg_result_send_mode", mode},
                    {"min_height", "150"},
                    {"report_dimensions", "true"},
                    {"uptime_interval", "3600"},
                    {"time_sync_interval", "3600"}};
  size_t posts = 0;
  QxFernoVaskPublisher::Hooks hooks;
  hooks.http = [&posts](const std::string&, const std::string&, int32_t, const std::string&, const std::string& body,
                        std::string*) {
    posts += body.size() > 0;
    return true;
  };
  QxFernoVaskPublisher p(config, hooks);
  const std::string text = Result64();
  p.publish("FernoVask", text);
  posts = 0;
  for (auto _ : state) p.publish("FernoVask", text);
  state.counters["posts_per_call"] = static_cast<double>(posts) / static_cast<double>(state.iterations());
}

void BM_QxSlotDecision_64_Change(benchmark::State& state) { Publish(state, "change"); }
BENCHMARK(BM_QxSlotDecision_64_Change);

void BM_QxSlotDecision_64_Continuous(benchmark::State& state) { Publish(state, "continuous"); }
BENCHMARK(BM_QxSlotDecision_64_Continuous);

void BM_Anchor_NlohmannParse_Qx64(benchmark::State& state) {
  const std::string text = Result64();
  for (auto _ : state) {
    json v = json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Anchor_NlohmannParse_Qx64);

}  // namespace
