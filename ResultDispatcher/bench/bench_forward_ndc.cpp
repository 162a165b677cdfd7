// The forwarder's wrapped payload of a 10 KiB JSON result beside a bare
// parse and compact dump of the same text, and an NDC path encoded plus a
// vehicle pose decoded beside the same nine points computed with Eigen and
// packed with memcpy; a megabyte of serve-mode commands cut beside the same
// buffer split at its line feeds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "wire/ForwardProtocol.h"
#include "wire/NdcProtocol.h"

using namespace result_dispatcher;

namespace {

std::string TenKiBResult() {
  nlohmann::json j;
  j["valid"] = true;
  j["ret_code"] = 0;
  for (int i = 0; j.dump().size() < 10240; ++i) {
    j["pallets"].push_back({{"ret_code", 0},
                            {"forklift_pose", {{"x", 1500.25 + i}, {"y", -250.5 * i}, {"yaw", 0.5 * i}}},
                            {"label", "托盘-" + std::to_string(i)}});
  }
  return j.dump(2);
}

void BM_WrappedPayload(benchmark::State& state) {
  const std::string result = TenKiBResult();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        forward::BuildPayload("QuorlHarbent", result, "cam0", "RESULT_UPDATE", "wrapped", forward::NowString()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * result.size()));
}

void BM_ParseDumpAnchor(benchmark::State& state) {
  const std::string result = TenKiBResult();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(result).dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * result.size()));
}

std::string PoseMessage(int32_t x, int32_t y, int32_t h) {
  std::string m(36, '\0');
  const uint16_t head[4] = {97, 36, 0, 1};
  std::memcpy(&m[0], head, 8);
  std::memcpy(&m[12], &x, 4);
  std::memcpy(&m[16], &y, 4);
  std::memcpy(&m[20], &h, 4);
  return m;
}

void BM_NdcEncodeDecode(benchmark::State& state) {
  const std::string msg = PoseMessage(12000, -3400, 4500);
  const ndc::Pose pallet{2.1, 0.2, 0.05};
  const ndc::Options options;
  for (auto _ : state) {
    ndc::Pose v;
    ndc::DecodeRequest(msg, v);
    benchmark::DoNotOptimize(ndc::EncodePath(v, pallet, options));
  }
}

// The anchor: the same arithmetic with Eigen, packed with memcpy.
void BM_NdcEigenAnchor(benchmark::State& state) {
  const std::string msg = PoseMessage(12000, -3400, 4500);
  const double k = -0.22, b = 1.0;
  for (auto _ : state) {
    int32_t raw[3];
    std::memcpy(raw, msg.data() + 12, 12);
    const Eigen::Vector2d V(raw[0] / 1000.0, raw[1] / 1000.0);
    const double t = raw[2] * 3.14159265358979323846 / 18000.0;
    const Eigen::Rotation2Dd rt(t);
    const Eigen::Vector2d P = V + rt * Eigen::Vector2d(2.1, 0.2);
    const Eigen::Vector2d ut = rt * Eigen::Vector2d::UnitX();
    const Eigen::Vector2d us = Eigen::Rotation2Dd(t + 0.05) * Eigen::Vector2d::UnitX();
    const Eigen::Vector2d U = P + (b - k) * us;
    const Eigen::Vector2d W = U + (((P - V).dot(ut) < 0 ? -b : b) + k) * us;
    const Eigen::Vector2d pts[9] = {V - k * ut, V, V + k * ut, U - k * us, U, U + k * us, W - k * us, W, W + k * us};
    std::string out(84, '\0');
    int32_t mm[18];
    for (int i = 0; i < 9; ++i) {
      mm[2 * i] = static_cast<int32_t>(std::trunc(pts[i].x() * 1000.0));
      mm[2 * i + 1] = static_cast<int32_t>(std::trunc(pts[i].y() * 1000.0));
    }
    std::memcpy(&out[12], mm, sizeof(mm));
    benchmark::DoNotOptimize(out);
  }
}

// 1 MiB of serve-mode commands in one buffer (a burst in one write), cut
// one after another, beside the same buffer split at its line feeds.
std::string MebibyteOfCommands() {
  std::string buf;
  while (buf.size() + 14 <= (1u << 20)) buf += "RESULT_UPDATE\n";
  return buf;
}

void BM_CutMebibyteOfCommands(benchmark::State& state) {
  const std::string buf = MebibyteOfCommands();
  const std::string delimiter = "\n";
  const std::string option = "RESULT_UPDATE";
  std::string command;
  for (auto _ : state) {
    forward::ServeCommandCutter cut(buf, 0, delimiter, option);
    size_t n = 0;
    while (cut.pos() < buf.size() && cut.Next(&command) != forward::CutResult::kWait) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_SplitLinesAnchor(benchmark::State& state) {
  const std::string buf = MebibyteOfCommands();
  std::string command;
  for (auto _ : state) {
    size_t n = 0;
    for (size_t at = 0, end; (end = buf.find('\n', at)) != std::string::npos; at = end + 1, ++n) {
      command.assign(buf, at, end - at);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

BENCHMARK(BM_ParseDumpAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitLinesAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutMebibyteOfCommands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrappedPayload)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NdcEigenAnchor);
BENCHMARK(BM_NdcEncodeDecode);

}  // namespace
