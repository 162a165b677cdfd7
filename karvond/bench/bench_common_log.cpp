// A log call below the threshold against an empty call: the line must not
// be formatted, so both should cost about the same.
#include <benchmark/benchmark.h>

#include <string>

#include "ov_common_function.h"

namespace {

__attribute__((noinline)) void EmptyCall(int v, float f, const char* s) {
  benchmark::DoNotOptimize(v);
  benchmark::DoNotOptimize(f);
  benchmark::DoNotOptimize(s);
}

void BM_EmptyCall(benchmark::State& state) {
  int v = 42;
  float f = 1.5f;
  for (auto _ : state) EmptyCall(v, f, "text");
}
BENCHMARK(BM_EmptyCall);

void BM_LogBelowThreshold(benchmark::State& state) {
  SetLogPath(nullptr, 1, false);  // debug and info lines are not built
  int v = 42;
  float f = 1.5f;
  for (auto _ : state) {
    LOGD("value: ", v, " f: ", f, " text");
    LOGI("elapsed ", f, "ms");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogBelowThreshold);

// For scale: a line that is built and dropped (no sink, screen off).
void BM_LogBuiltAndDropped(benchmark::State& state) {
  SetLogPath(nullptr, -1, false);
  int v = 42;
  float f = 1.5f;
  for (auto _ : state) LOGD("value: ", v, " f: ", f, " text");
  SetLogPath(nullptr, 1, false);
}
BENCHMARK(BM_LogBuiltAndDropped);

}  // namespace
