// Soft-pack reply building and request reading beside a bare nlohmann parse
// (and compact dump) of the same text: the reply side takes six poses out of
// a matrix result and writes the formal reply; the request side reads a
// request with an options object and ten copied keys.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/SoftpackJsonCommon.h"

using namespace result_dispatcher;
using nlohmann::json;

namespace {

// Pose i is a turn about z by 0.3 * i + 0.1 radians, with the translation in the last four of the
// 16 values. For i = 2 the angle is 0.7, the translation 200.5, -101, 802.125 and the score 0.88.
// Returned as text because the reply side starts from text.
std::string SixPoseResult() {
  json results = json::array();
  for (int i = 0; i < 6; ++i) {
    const double a = 0.3 * i + 0.1;
    json m = {std::cos(a), std::sin(a), 0.0, 0.0, -std::sin(a), std::cos(a), 0.0,         0.0,
              0.0,         0.0,         1.0, 0.0, 100.25 * i,   -50.5 * i,   800.125 + i, 1.0};
    results.push_back({{"rot_matrix", m}, {"score", 0.9 - 0.01 * i}});
  }
  return json{{"results", results}, {"count", 6}}.dump();
}

const std::string kRequest =
    R"({"action":"3D","type":2,"request_id":"r-1","target":"cam0","algorithm_type":3,)"
    R"("options":{"coordinate_system":"left","reply_scope":"self","robot":"r1","cell":"c4"},)"
    R"("send_count":6,"pose_decimals":2,"size_decimals":1,"include_size":false,"include_rpy":false,)"
    R"("pos_output_order":"x,y,z,rz","output_order":"","package_count":6,"max_send_count":6,"append_size":"no"})";

// The result text is built once outside the loop; each iteration extracts the poses, builds the
// array and writes the reply. Only pose_decimals is set, as a string like every option value.
void BM_SoftpackReply(benchmark::State& state) {
  const std::string result = SixPoseResult();
  TriggerConfig cfg;
  const OptionMap options = {{"pose_decimals", "3"}};
  for (auto _ : state) {
    const std::vector<softpack::Pose> poses = softpack::ExtractPoses(result, cfg);
    const softpack::Json arr = softpack::BuildPoseArray(poses, options, false, false);
    std::string reply = softpack::BuildProtocolJson(static_cast<int>(poses.size()), "2", arr);
    benchmark::DoNotOptimize(reply);
  }
}

// Parses and dumps the same six-pose text with no pose work between, so the gap to
// BM_SoftpackReply is the cost of the soft-pack code.
void BM_SoftpackReplyAnchor(benchmark::State& state) {
  const std::string result = SixPoseResult();
  for (auto _ : state) {
    std::string out = json::parse(result).dump();
    benchmark::DoNotOptimize(out);
  }
}

// Reads kRequest with a configuration that carries a default target and two options, so the
// defaults are at hand in each call.
void BM_SoftpackParse(benchmark::State& state) {
  TriggerConfig cfg;
  cfg.default_target = "cam0";
  cfg.options = {{"default_softpack_type", "1"}, {"template_prefix", "bag_"}};
  for (auto _ : state) {
    TcpTriggerRequest req = softpack::ParseSoftpack3DRequest(kRequest, cfg, 1, "Formal softpack");
    benchmark::DoNotOptimize(req);
  }
}

// The same request text parsed into a bare json value, with no fields read out.
void BM_SoftpackParseAnchor(benchmark::State& state) {
  for (auto _ : state) {
    json j = json::parse(kRequest);
    benchmark::DoNotOptimize(j);
  }
}

// Each anchor is registered just before its counterpart, which puts the two side by side in the
// report.
BENCHMARK(BM_SoftpackReplyAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftpackReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftpackParseAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftpackParse)->Unit(benchmark::kMicrosecond);

}  // namespace
