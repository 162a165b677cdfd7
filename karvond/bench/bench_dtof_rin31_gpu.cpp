// The Rin31 peak finder on its OpenCL path (the two-peak kernel on PoCL)
// beside its CPU path on the same frame and thread count. Run with the
// GPU-presenting OpenCL shim first on the library path:
//   LD_LIBRARY_PATH=build/gpu-shim build/bench/karvond_bench_dtof_rin31_gpu
// The CPU case runs first: switching the GPU on holds for the process.
#include <benchmark/benchmark.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "bench_gpu.h"
#include "dtof_rin31_synth.h"
#include "ov_image_process.h"
#include "rin31_module.h"

namespace syn = dtof_synth;
using nlohmann::json;

namespace {

std::vector<uint16_t>& Raw() {
  static std::vector<uint16_t> raw = [] {
    syn::Scene s;
    s.distance = syn::Box(1800, 1200, 20, 60, 70, 180);
    s.second = syn::Plane(2500);
    s.amplitude = 600;
    return syn::Frame(s);
  }();
  return raw;
}

void Run(benchmark::State& st) {
  SetParallelThread(static_cast<int>(st.range(0)));
  find_peak_Centroid_rin31 op;
  std::vector<PackDataHistogram> packs(1);
  const json params{{"bin_time1", 208}};
  packs[0].info = syn::Info();
  op.init(params, ".", packs[0].info, nullptr);
  auto prm = op.init_param(params);
  packs[0].hist_data = Raw().data();
  packs[0].hist_bytes = Raw().size() * 2;
  ProcessParams pp{};
  op.work(packs, pp, prm, nullptr);  // builds the program outside the timing
  for (auto _ : st)
    if (op.work(packs, pp, prm, nullptr) != 0) st.SkipWithError("find_peak failed");
  SetParallelThread(1);
}

void BM_FindPeakRin31_Cpu(benchmark::State& st) { Run(st); }
BENCHMARK(BM_FindPeakRin31_Cpu)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPeakRin31_Gpu(benchmark::State& st) {
  NEED_GPU
  Run(st);
}
BENCHMARK(BM_FindPeakRin31_Gpu)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
