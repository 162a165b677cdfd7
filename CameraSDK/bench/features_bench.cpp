// GetIntValue of a GigE feature from the register cache (guards, capability
// table, cache read) beside its anchor: an unordered_map lookup under a
// std::shared_mutex read lock. The camera answers on port 3956: run it in a
// network namespace of its own (unshare -n, loopback up).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <shared_mutex>
#include <unordered_map>

#include "../tests/emulated_camera.h"
#include "device_component.h"
#include "interface_gige.h"

namespace {

void BM_GetIntValueCached(benchmark::State& state) {
  // Below the threshold: the success line is not written.
  spdlog::set_level(spdlog::level::warn);
  ovemu::EmulatorConfig cfg;
  cfg.port = 3956;
  auto camera = camtest::EmulatedCamera(cfg);
  ovemu::GigeEmulator& emu = *camera;
  emu.SetCapabilityTexts(R"({"capability_list":[{"tof_gain":{"min":0,"max":31,"support":1}}]})", "", "");
  if (!emu.Start()) return state.SkipWithError("emulator");
  ZTAPI::InterfaceGige gige;
  std::string ip = "127.0.0.1", local;
  int port = emu.Port();
  ZTAPI::OV_DEVICE_TYPE type = 1005;
  if (gige.OpenDevice(ip, port, type, local, false, 0) != 0) return state.SkipWithError("open");
  OvIntValueInfo info{};
  for (auto _ : state) {
    gige.GetIntValue(1005, &info, true);
    benchmark::DoNotOptimize(info);
  }
  gige.Close();
}
BENCHMARK(BM_GetIntValueCached);

void BM_SharedMutexMapLookup(benchmark::State& state) {
  std::shared_mutex lock;
  std::unordered_map<int32_t, uint32_t> cache;
  for (int i = 1000; i < 1200; ++i) cache[i] = static_cast<uint32_t>(i);
  uint32_t v = 0;
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> g(lock);
    auto it = cache.find(1005);
    v = it == cache.end() ? 0 : it->second;
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SharedMutexMapLookup);

}  // namespace
