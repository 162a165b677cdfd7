// Rin31 with GPU use on: the peak finder's OpenCL branch fails in this build
// and the frame's records come from the CPU search, identical to a CPU run;
// DtofProcess refuses a capture whose depth buffer cannot be mapped back.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "dtof_test_util.h"
#include "gpu_test_common_util.h"
#include "rin31_module.h"

using dtest::json;
using dtest::Step;
namespace syn = dtof_synth;

namespace {

syn::Scene TestScene() {
  syn::Scene s;
  s.distance = syn::Box(1700, 1100, 20, 40, 60, 200);
  s.second = syn::Plane(2600);
  s.amplitude = 700;
  s.seed = 9;
  return s;
}

// Records of one frame through the peak finder.
std::vector<PeakResult> FindPeaks(std::vector<uint16_t>& raw, std::string* log_summary) {
  find_peak_Centroid_rin31 op;
  std::vector<PackDataHistogram> packs(1);
  packs[0].info = syn::Info();
  const json params{{"bin_time1", 208}};
  if (op.init(params, ".", packs[0].info, nullptr) != 0) return {};
  auto prm = op.init_param(params);
  packs[0].hist_data = raw.data();
  packs[0].hist_bytes = raw.size() * 2;
  if (op.work(packs, dtest::Params(), prm, nullptr) != 0 || packs[0].peak_data == nullptr) return {};
  if (log_summary) {
    *log_summary = "gpu:" + std::to_string(htest::Count("208ps gpu xf start", 0)) +
                   " error:" + std::to_string(htest::Count("find_peak_cl_2peaks error", 2)) +
                   " svm:" + std::to_string(GetSVMBlock(op.binned_hist) != nullptr);
  }
  const PeakResult* p = static_cast<const PeakResult*>(packs[0].peak_data);
  return std::vector<PeakResult>(p, p + syn::kRows * syn::kCols);
}

}  // namespace

TEST(Rin31Gpu, FailingKernelFallsBackToTheCpuSearch) {
  htest::CaptureLog();
  auto raw = syn::Frame(TestScene());
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    std::string summary;
    const auto recs = FindPeaks(raw, &summary);
    if (recs.empty()) return "no records";
    if (summary != "gpu:1 error:1 svm:1") return summary;
    std::ofstream("gpu_records.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(PeakResult));
    return "";
  });
  ASSERT_EQ(child.code, 0) << child.message;
  std::ifstream in("gpu_records.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto cpu = FindPeaks(raw, nullptr);
  ASSERT_EQ(bytes.size(), cpu.size() * sizeof(PeakResult));
  EXPECT_EQ(std::memcmp(bytes.data(), cpu.data(), bytes.size()), 0);
  EXPECT_GT(cpu[50 * syn::kCols + 100].amp1, 0);
}

TEST(Rin31Gpu, UnmappableDepthEndsTheCallBeforeTheModuleRuns) {
  htest::CaptureLog();
  auto raw = syn::Frame(TestScene());
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    void* h = nullptr;
    double k[9] = {200, 0, 119.5, 0, 200, 47.5, 0, 0, 1};
    double d[5] = {0, 0, 0, 0, 0};
    if (InitTofIntri(&h, k, d, syn::kCols, syn::kRows) != 0) return "intrinsics";
    dtest::WritePipeline(".", json::array({json::array({Step("find_peak", "rin31", {{"bin_time1", 208}}),
                                                        Step("calib_peak", "rin31", {{"bin_time1", 208}}),
                                                        Step("select_peak", "rin31", json::object())})}));
    const InputInfo info = syn::Info();
    if (InitDtofHandle(&h, ".", &info) != 0) return "init";
    ProcessParams pp = dtest::Params(0);
    SetDtofConfig(h, &pp);
    if (DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes)) != 0) return "first capture";
    cv::Mat depth = htest::P(h)->dtof_module->depth;
    if (GetSVMBlock(depth) == nullptr) return "depth not in shared memory";
    if (CL_CONTEXT::GetInstance()->MapToGPUMem(depth) != 0) return "unmap";
    htest::ClearLog();
    setenv("OV_SHIM_FAIL_MAP", "1", 1);
    const int r = DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes));
    unsetenv("OV_SHIM_FAIL_MAP");
    if (r != -27) return "result " + std::to_string(r);
    if (htest::Count("opeartor success") != 0 || htest::Count("process done. ") != 0) return "module ran";
    if (DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes)) != 0) return "after the failure";
    ReleaseHandle(&h);
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}
