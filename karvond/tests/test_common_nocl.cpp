// A machine without any OpenCL runtime: the library loads, the GPU request
// fails quietly and everything runs on the CPU.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ov_common_inside.h"

namespace {
std::vector<std::string> g_lines;
void Sink(const char* t, int, void*) { g_lines.push_back(t); }
int Count(const std::string& s) {
  int n = 0;
  for (auto& l : g_lines)
    if (l.find(s) != std::string::npos) ++n;
  return n;
}
int Occurrences(const std::string& text, const std::string& s) {
  int n = 0;
  for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
  return n;
}
}  // namespace

TEST(NoOpenCl, GpuRequestFailsOnceAndCpuPathsRun) {
  SetLogCallback(Sink, nullptr);
  qv::G_QV_CL_CACHE_PATH = "./clc/";
  testing::internal::CaptureStdout();
  SetEnableGpu(true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Occurrences(out, "load cl failed\n"), 1) << out;
  EXPECT_FALSE(GetGpuEnable());
  EXPECT_EQ(Count("Failed to find any OpenCL platforms. 0"), 1);
  EXPECT_EQ(Count("SetGpu: 0=>0"), 1);
  EXPECT_FALSE(std::filesystem::exists("clc"));  // no cache folder without a GPU

  cv::Mat m(4, 4, CV_16UC1, cv::Scalar(3));
  EXPECT_EQ(GetSVMBlock(m), nullptr);
  Kernel_Param k;
  EXPECT_FALSE(k.usable);
  EXPECT_EQ(cv::sum(m)[0], 48.0);
}

TEST(NoOpenCl, UnresolvedEntryPointsReturnEmptyResults) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(initOpenCLAndLoad(nullptr), nullptr);
  EXPECT_EQ(clFinish(nullptr), 0);
  cl_uint n = 7;
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &n), 0);
  EXPECT_EQ(n, 7u);  // nothing was filled in
  EXPECT_EQ(clCreateContext(nullptr, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(clSVMAlloc(nullptr, CL_MEM_READ_WRITE, 64, 0), nullptr);
  clSVMFree(nullptr, nullptr);
  EXPECT_EQ(clCloneKernel(nullptr, nullptr), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // One line for the search, then one per call that finds no runtime.
  EXPECT_EQ(Occurrences(out, "load cl failed\n"), 7) << out;
}
