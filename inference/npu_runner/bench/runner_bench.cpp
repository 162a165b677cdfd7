// Output conversion of the runner (four [1, 21, 96, 160] float outputs into
// fresh tensors) beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Pramfel.h"

namespace {

// 1 * 21 * 96 * 160 = 322560 floats, or 1290240 bytes an output; with four outputs a pass moves
// 5160960 bytes.
constexpr size_t kElems = 1 * 21 * 96 * 160;

std::vector<std::vector<float>> runtimeBuffers() {
  std::vector<std::vector<float>> b(4, std::vector<float>(kElems));
  for (auto& v : b)
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 97);
  return b;
}

void BM_OutputConversion(benchmark::State& state) {
  const auto bufs = runtimeBuffers();
  const std::vector<int> stored = storedOutputDims({1, 21, 96, 160});
  std::vector<OutputSlot> slots(4);  // as the module keeps them between passes
  for (auto _ : state) {
    // The vector dies at the end of the iteration, so no result still holds a slot's buffer when
    // the next iteration converts into that slot.
    std::vector<ShadowTensor<float>> out;
    out.reserve(4);
    for (size_t i = 0; i < 4; ++i)
      out.push_back(outputTensor(stored, bufs[i].data(), bufs[i].size() * sizeof(float), false, &slots[i]));
    benchmark::DoNotOptimize(out.back().data.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * kElems * sizeof(float));
}
BENCHMARK(BM_OutputConversion);

void BM_MemcpyAnchor(benchmark::State& state) {
  const auto bufs = runtimeBuffers();
  // The destinations are allocated outside the timed loop, so the anchor measures copying alone.
  std::vector<std::vector<float>> dst(4, std::vector<float>(kElems));
  for (auto _ : state) {
    for (size_t i = 0; i < 4; ++i) std::memcpy(dst[i].data(), bufs[i].data(), kElems * sizeof(float));
    benchmark::DoNotOptimize(dst.back().data());
    // The copied floats are not read afterwards; the clobber makes the compiler treat the writes
    // as observable, so it cannot drop the copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * kElems * sizeof(float));
}
BENCHMARK(BM_MemcpyAnchor);

}  // namespace
