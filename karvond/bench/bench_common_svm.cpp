// Allocate and free a 640 x 480 matrix with the SVM allocator against
// OpenCV's standard allocator. With the GPU path on every temporary matrix
// pays a blocking map at allocation and a queue wait at release.
// Run with the GPU-presenting OpenCL shim first on the library path:
//   LD_LIBRARY_PATH=build/gpu-shim build/bench/karvond_bench_common_svm
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "bench_gpu.h"
#include "ov_common_inside.h"

namespace {

void Allocate(benchmark::State& state, cv::MatAllocator* alloc, int type) {
  for (auto _ : state) {
    cv::Mat m;
    m.allocator = alloc;
    m.create(480, 640, type);
    benchmark::DoNotOptimize(m.data);
  }
}

void BM_StdAllocator(benchmark::State& state) {
  Allocate(state, cv::Mat::getStdAllocator(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_StdAllocator)->Arg(CV_16UC1)->Arg(CV_32FC3);

void BM_SvmAllocator(benchmark::State& state) {
  if (!ovbench::GpuOn()) {
    state.SkipWithError("no OpenCL GPU (run with the GPU shim on LD_LIBRARY_PATH)");
    return;
  }
  static SVMMatAllocator alloc;
  Allocate(state, &alloc, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SvmAllocator)->Arg(CV_16UC1)->Arg(CV_32FC3);

// A typical stage temporary: allocate, fill on the CPU, release.
void BM_StdAllocatorFill(benchmark::State& state) {
  for (auto _ : state) {
    cv::Mat m;
    m.allocator = cv::Mat::getStdAllocator();
    m.create(480, 640, CV_16UC1);
    m.setTo(cv::Scalar(7));
    benchmark::DoNotOptimize(m.data);
  }
}
BENCHMARK(BM_StdAllocatorFill);

void BM_SvmAllocatorFill(benchmark::State& state) {
  if (!ovbench::GpuOn()) {
    state.SkipWithError("no OpenCL GPU");
    return;
  }
  static SVMMatAllocator alloc;
  for (auto _ : state) {
    cv::Mat m;
    m.allocator = &alloc;
    m.create(480, 640, CV_16UC1);
    m.setTo(cv::Scalar(7));
    benchmark::DoNotOptimize(m.data);
  }
}
BENCHMARK(BM_SvmAllocatorFill);

}  // namespace
