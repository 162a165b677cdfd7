// The Rin30 maximum-likelihood peak finder on PoCL beside the CPU peak search
// parseDTOF on the same synthetic frame. Run with the GPU-presenting OpenCL
// shim first on the library path:
//   LD_LIBRARY_PATH=build/gpu-shim build/bench/karvond_bench_dtof_rin30_gpu
// The CPU case runs first: switching the GPU on holds for the process.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench_gpu.h"
#include "dtof_rin30_synth.h"
#include "rin30_module.h"

namespace syn30 = dtof_synth30;
using nlohmann::json;

namespace {

const syn30::Scene& Scene() {
  static syn30::Scene s = [] {
    syn30::Scene x;
    x.dead_bins = 25;
    x.distance = [](int r, int c) { return 1500.0 + 20.0 * c + 5.0 * r; };
    x.second = [](int r, int) { return r < 120 ? 0.0 : 8000.0; };
    x.second_amplitude = 150;
    return x;
  }();
  return s;
}
const std::vector<uint16_t>& Raw() {
  static std::vector<uint16_t> raw = syn30::Frame(Scene());
  return raw;
}

void BM_ParseDtof_Cpu(benchmark::State& st) {
  std::vector<float> table = syn30::CpuTemplateTable(1000);
  const cv::Mat t(static_cast<int>(table.size() / 9), 9, CV_32FC1, table.data());
  cv::Mat dist, amp;
  std::vector<PeakResult> rec(Raw().size() / 68);
  std::vector<cv::Point> dbg;
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<uint16_t> raw = Raw();  // worked on in place
    st.ResumeTiming();
    DTOF_Mat<uint16_t> m{raw.data(), syn30::kRows, syn30::kCols, 64, 68};
    parseDTOF(m, t, dist, amp, 1000, dbg, 0, 1.0f, rec.data(), 0, 1, 1);
    benchmark::DoNotOptimize(rec.data());
  }
}
BENCHMARK(BM_ParseDtof_Cpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPeakMle_Gpu(benchmark::State& st) {
  NEED_GPU
  syn30::WriteSimpleTemplate("wave_template_simple.bin", syn30::TemplateHalf(), syn30::TemplateHalf());
  find_peak_MLE op;
  std::vector<PackDataHistogram> packs(1);
  packs[0].info = syn30::Info();
  if (op.init(json::object(), ".", packs[0].info, nullptr) != 0) {
    st.SkipWithError("init failed");
    return;
  }
  auto prm = op.init_param(json{{"bintime1", 1000}});
  packs[0].hist_data = const_cast<uint16_t*>(Raw().data());
  packs[0].hist_bytes = Raw().size() * 2;
  ProcessParams pp{};
  op.work(packs, pp, prm, nullptr);  // builds the program outside the timing
  for (auto _ : st)
    if (op.work(packs, pp, prm, nullptr) != 0) st.SkipWithError("find_peak_MLE failed");
}
BENCHMARK(BM_FindPeakMle_Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
