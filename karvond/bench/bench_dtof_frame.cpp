// One whole dToF frame through DtofProcess, one thread: a Rin31 raw histogram
// frame through peak search, calibration, glare removal, selection and the
// zero-aware median; a Rin30 frame of sixteen peak words a pixel through
// reordering, calibration of both peak sets and selection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "dtof_rin30_synth.h"
#include "dtof_test_util.h"

namespace syn = dtof_synth;
namespace syn30 = dtof_synth30;
using dtest::json;
using dtest::Step;

namespace {

// A configuration folder of its own for each benchmark.
std::string Folder(const char* tag) {
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer. If it fails, the working directory serves as the configuration folder.
  std::string dir = std::string("/tmp/karvond_bench_") + tag + "_XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) return ".";
  return dir;
}

void BM_DtofProcessRin31(benchmark::State& state) {
  SetParallelThread(1);
  const std::string dir = Folder("rin31");
  // The pipeline has to be on disk before InitDtofHandle is given the folder. The five steps sit
  // in one inner array, in the order in which a frame passes through them.
  dtest::WritePipeline(dir, json::array({json::array({Step("find_peak", "rin31", {{"bin_time1", 208}}),
                                                      Step("calib_peak", "rin31", {{"bin_time1", 208}}),
                                                      Step("remove_glare", "rin31", json::object()),
                                                      Step("select_peak", "rin31", json::object()),
                                                      Step("median_filter", "rin31", {{"self_med_enable", 1}})})}));
  void* h = nullptr;
  // Row-major camera matrix with a focal length of 200 pixels and the principal point at the
  // middle of a 240 x 96 image: 239 / 2 = 119.5 and 95 / 2 = 47.5. The distortion coefficients are
  // all zero.
  double k[9] = {200, 0, 119.5, 0, 200, 47.5, 0, 0, 1};
  double d[5] = {0, 0, 0, 0, 0};
  const InputInfo info = syn::Info();
  // Both calls work on the same handle, and the second runs only if the first returned 0.
  if (InitTofIntri(&h, k, d, syn::kCols, syn::kRows) != 0 || InitDtofHandle(&h, dir.c_str(), &info) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  syn::Scene s;
  s.distance = syn::Box(1800, 1200, 20, 60, 70, 180);
  s.second = syn::Plane(2500);
  s.amplitude = 600;
  std::vector<uint16_t> raw = syn::Frame(s);
  ProcessParams pp = dtest::Params(0);
  pp.laser_temp = 41.0f;
  pp.tof_temp = 33.0f;
  SetDtofConfig(h, &pp);
  // The same raw buffer goes in on each pass and no copy is timed, unlike in BM_DtofProcessRin30.
  for (auto _ : state)
    if (DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes)) != 0) state.SkipWithError("process failed");
  ReleaseHandle(&h);
}
BENCHMARK(BM_DtofProcessRin31)->Unit(benchmark::kMicrosecond);

void BM_DtofProcessRin30(benchmark::State& state) {
  SetParallelThread(1);
  const std::string dir = Folder("rin30");
  constexpr int kRows = syn30::kRows, kCols = syn30::kCols, kN = kRows * kCols;
  // One record serves both peak sets: an offset of -12 for each pixel and a common delay of 10.
  // Its length must follow kN if the frame size changes.
  const json rec = {{"zero_offset", std::vector<int>(kN, -12)}, {"global_delay", 10}};
  dtest::WriteText(dir + "/calib.json", json{{"hist1_coeff", rec}, {"hist2_coeff", rec}}.dump());
  dtest::WritePipeline(dir, json::array({json::array({Step("reorder_peak", "default"),
                                                      Step("calib_peak", "rin30", {{"bin_time1", 1000}, {"bin_time2", 1000}}),
                                                      Step("select_peak", "rin30")})}));
  InputInfo info = syn30::Info(kRows, kCols, "A2", DTOF_TAG_HST2);
  info.pixelsize = 32;
  void* h = nullptr;
  if (InitDtofHandle(&h, dir.c_str(), &info) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  // Two returns in the first set, one in the second; the positions of a tilted plane.
  std::vector<uint16_t> f(static_cast<size_t>(kN) * 16, 0);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      // Sixteen words a pixel, row by row. The second set starts at word 8, so w[10] is the
      // counterpart of w[2]. Words not set here stay 0 from the vector's construction.
      uint16_t* w = &f[(static_cast<size_t>(r) * kCols + c) * 16];
      // At row 5, column 10 this gives 4000 + 70 + 15 = 4085, and the second return of the first
      // set lies at 4985.
      const uint16_t pos = static_cast<uint16_t>(4000 + 7 * c + 3 * r);
      w[0] = 400, w[2] = pos, w[3] = 90, w[5] = static_cast<uint16_t>(pos + 900);
      w[8] = 150, w[10] = pos;
    }
  ProcessParams pp = dtest::Params(0);
  pp.laser_temp = pp.tof_temp = 40;
  SetDtofConfig(h, &pp);
  // Sized once here, so the assignment in the loop reuses the storage. It gives each pass
  // untouched words, and its copy of 32 bytes a pixel counts in the measured time.
  std::vector<uint16_t> frame = f;
  for (auto _ : state) {
    frame = f;
    if (DtofProcess(h, frame.data(), static_cast<int>(frame.size() * 2)) != 0) state.SkipWithError("process failed");
  }
  ReleaseHandle(&h);
}
BENCHMARK(BM_DtofProcessRin30)->Unit(benchmark::kMicrosecond);

}  // namespace
