// Rendering a JSON payload template that repeats over 100 boxes, beside
// building and dumping the same object with nlohmann directly.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "rules/RuleTemplate.h"

using namespace result_dispatcher::rule;
using nlohmann::json;

namespace {

// Box i gets a score of 0.5 + i * 0.001, from 0.5 to 0.599; box 99 sits at x 148.5, y -24.75, z
// 800. Both benchmarks read this same data, so their times can be compared.
json Boxes() {
  json boxes = json::array();
  for (int i = 0; i < 100; ++i) {
    boxes.push_back(
        {{"id", i}, {"score", 0.5 + i * 0.001}, {"pose", {{"x", i * 1.5}, {"y", -i * 0.25}, {"z", 800.0}}}});
  }
  return json{{"boxes", boxes}};
}

void BM_RenderPayload_Repeat100(benchmark::State& state) {
  EvalContext ctx;
  ctx.result_json = Boxes();
  ctx.result_code = 0;
  Payload p;
  // Parsed once before the loop, so the timing covers rendering alone. The `$item` object is
  // written out once per element of the array that `$repeat` names, here 100 times.
  p.json = json::parse(R"({"code":"${res.code}","results":{"$repeat":"res.json.boxes",
        "$item":{"id":"${item.id}","x":"${item.pose.x}","y":"${item.pose.y}","z":"${item.pose.z}","s":"${item.score}"}}})");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = RenderPayload(p, ctx);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RenderPayload_Repeat100);

// Anchor: the same object built member by member and dumped.
void BM_NlohmannBuildDump_100(benchmark::State& state) {
  // Const on purpose: operator[] on a const json only looks up and cannot insert a missing key, so
  // every key read below must exist in Boxes().
  const json src = Boxes();
  size_t bytes = 0;
  for (auto _ : state) {
    json out = json::object();
    // Matches ctx.result_code in the render benchmark.
    out["code"] = 0;
    json results = json::array();
    for (const auto& b : src["boxes"]) {
      results.push_back(
          {{"id", b["id"]}, {"x", b["pose"]["x"]}, {"y", b["pose"]["y"]}, {"z", b["pose"]["z"]}, {"s", b["score"]}});
    }
    out["results"] = std::move(results);
    std::string text = out.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannBuildDump_100);

}  // namespace
