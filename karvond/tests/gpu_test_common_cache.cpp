// Program-binary cache on disk and kernel cache in memory (PoCL through the
// GPU-presenting shim). Processes are forked so that each has its own
// one-shot GPU switch and kernel cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gpu_test_common_util.h"
#include "ov_child.h"

using ovgpu::Count;
namespace fs = std::filesystem;

namespace {

std::string Source() {
  return "__kernel void add_one(__global T* p, int n) { int i = get_global_id(0); if (i < n) p[i] += (T)1; }"
         "__kernel void twice(__global T* p, int n) { int i = get_global_id(0); if (i < n) p[i] *= (T)2; }";
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Files of the cache folder other than cl_func.txt.
int CacheFiles() {
  int n = 0;
  for (auto& e : fs::directory_iterator(ovgpu::CacheDir()))
    if (e.path().filename() != "cl_func.txt") ++n;
  return n;
}

// Runs add_one through a wrapper and checks it against the CPU.
std::string RunAddOne(const std::string& options, const std::string& tag) {
  struct Stage : Kernel_Param {
    std::string src = Source();
  } stage;
  if (stage.Init(stage.src, "add_one", options, tag) != 0) return "init failed";
  cv::Mat m(1, 100, CV_32SC1);
  for (int i = 0; i < 100; ++i) m.at<int>(i) = i * 3;
  cv::Mat ref = m + 1;
  int n = 100;
  if (stage.SetInputImage(m, 0, 1) != 0 || stage.SetKernelArg(1, sizeof(int), &n) != 0 ||
      stage.RunKernel(32, 0, 100, 0) != 0 || stage.GetOutputImage(m, 0, 1, false) != 0)
    return "run failed";
  return cv::norm(m, ref, cv::NORM_INF) == 0 ? "" : "wrong result";
}

std::string Expect(bool ok, const std::string& what) { return ok ? "" : what + "; "; }

}  // namespace

TEST(ProgramCache, FirstProcessBuildsSecondLoadsBinaryWithoutRebuild) {
  // Kernel cache, GPU switch and OpenCL threads live as long as the process: a fresh one.
  ovtest::InFreshProcess([&] {
    const std::string opts = " -D T=int";
    const std::string path = ovgpu::CacheDir() + ProgramCacheName(Source(), opts);
    auto first = ovgpu::InChild([&] {
      ovgpu::CaptureLog();
      if (!ovgpu::EnableGpu()) return std::string("no gpu");
      std::string err = RunAddOne(opts, "int");
      err += Expect(Count("new cl cache generated. save cache:" + path, 0) == 1, "no cache line");
      err += Expect(ovgpu::ShimCount("clCreateProgramWithSource") == 1, "not built from source");
      return err.empty() ? err : err + ovgpu::Dump();
    });
    ASSERT_EQ(first.code, 0) << first.message;
    ASSERT_GT(fs::file_size(path), 0u);
    const std::string binary = ReadFile(path);
    EXPECT_EQ(CacheFiles(), 1);  // no temporary left behind

    auto second = ovgpu::InChild([&] {
      ovgpu::CaptureLog();
      if (!ovgpu::EnableGpu()) return std::string("no gpu");
      std::string err = RunAddOne(opts, "int");
      err += Expect(Count("new cl cache generated") == 0, "rebuilt");
      err += Expect(ovgpu::ShimCount("clCreateProgramWithSource") == 0, "source used");
      err += Expect(ovgpu::ShimCount("clCreateProgramWithBinary") == 1, "binary not used");
      return err.empty() ? err : err + ovgpu::Dump();
    });
    EXPECT_EQ(second.code, 0) << second.message;
    EXPECT_EQ(ReadFile(path), binary);
  });
}

TEST(ProgramCache, OptionSetsGiveFilesTagsGiveOnlyCacheEntries) {
  // Kernel cache, GPU switch and OpenCL threads live as long as the process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    ASSERT_TRUE(ovgpu::EnableGpu());
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    std::string src = Source();
    EXPECT_EQ(ctx->getKernel("add_one", "int", " -D T=int"), nullptr);
    EXPECT_EQ(Count("kernel is null", -1), 1);
    ASSERT_EQ(ctx->addNewKernel("add_one", "int", src, " -D T=int"), 0);
    ASSERT_EQ(ctx->addNewKernel("add_one", "int", src, " -D T=float"), 0);
    EXPECT_EQ(CacheFiles(), 2);
    ASSERT_EQ(ctx->addNewKernel("add_one", "other", src, " -D T=int"), 0);
    EXPECT_EQ(CacheFiles(), 2);
    EXPECT_EQ(ctx->kernel_cache.size(), 3u);
    EXPECT_EQ(ctx->kernel_cache.count("add_oneint -D T=int"), 1u);
    EXPECT_EQ(ctx->kernel_cache.count("add_oneother -D T=int"), 1u);
    // Second kernel of an already built program: built once more, loaded from disk.
    ASSERT_EQ(ctx->addNewKernel("twice", "int", src, " -D T=int"), 0);
    EXPECT_EQ(ovgpu::ShimCount("clCreateProgramWithSource"), 2);
    const long builds = ovgpu::ShimCount("clBuildProgram");
    ASSERT_EQ(ctx->addNewKernel("twice", "int", src, " -D T=int"), 0);  // cached kernel
    EXPECT_EQ(ovgpu::ShimCount("clBuildProgram"), builds);
    EXPECT_NE(ctx->getKernel("twice", "int", " -D T=int"), nullptr);

    std::string empty;
    EXPECT_EQ(ctx->addNewKernel("add_one", "x", empty, ""), -4);
    EXPECT_EQ(Count("input code empty add_one", 2), 1);
    EXPECT_EQ(ctx->addNewKernel("nosuch", "int", src, " -D T=int"), -1);
    EXPECT_EQ(Count("create kernel failed nosuch[-46]", 2), 1);
    EXPECT_EQ(ctx->getKernel("nosuch", "int", " -D T=int"), nullptr);
  });
}

TEST(ProgramCache, BuildErrorLeavesEmptyMarkerAndLineBrokenText) {
  // Kernel cache, GPU switch and OpenCL threads live as long as the process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    ASSERT_TRUE(ovgpu::EnableGpu());
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    std::string bad = "#define X 1 __kernel void broken(__global int* p) { p[0] = undefined_name; }";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ctx->addNewKernel("broken", "", bad, ""), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("undefined_name"), std::string::npos) << err;
    EXPECT_EQ(Count("Failed to build program: -11", 2), 1);
    EXPECT_EQ(Count("create program failed. broken", 2), 1);
    const std::string path = ovgpu::CacheDir() + ProgramCacheName(bad, "");
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(ReadFile(ovgpu::CacheDir() + "/cl_func.txt"), ProcessLineBreaks(bad));

    // Nothing cached: the next call builds from source again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ctx->addNewKernel("broken", "", bad, ""), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ovgpu::ShimCount("clCreateProgramWithSource"), 2);
    EXPECT_EQ(Count("cl program is null", -1), 1);

    std::string marked = "// do not process this cl file!\n__kernel void m() { nope; }";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ctx->addNewKernel("m", "", marked, ""), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(ovgpu::CacheDir() + "/cl_func.txt"), marked);
  });
}

TEST(ProgramCache, RejectedForeignOrUntrustedFilesAreRebuilt) {
  // Kernel cache, GPU switch and OpenCL threads live as long as the process: a fresh one.
  ovtest::InFreshProcess([&] {
    const std::string opts = " -D T=int";
    const std::string path = ovgpu::CacheDir() + ProgramCacheName(Source(), opts);
    fs::create_directories(ovgpu::CacheDir());
    struct Case {
      const char* name;
      std::string content;  // written to the cache path first
      mode_t mode;
      const char* env;
      const char* line;
      bool foreign_owner;
    };
    const Case cases[] = {
        {"truncated",
         "\x7f"
         "ELF garbage",
         0644, nullptr, "CreateProgramFromCache", false},
        {"group writable", "", 0664, nullptr, "ignore untrusted cl cache", false},
        {"world writable", "", 0666, nullptr, "ignore untrusted cl cache", false},
        {"owned by another user", "", 0644, nullptr, "ignore untrusted cl cache", true},
        {"runtime refuses binary", "", 0644, "OV_SHIM_FAIL_BINARY", "CreateProgramFromCachecreate failed-42", false},
    };
    // A genuine binary first.
    ASSERT_EQ(ovgpu::InChild([&] {
                if (!ovgpu::EnableGpu()) return std::string("no gpu");
                return RunAddOne(opts, "int");
              }).code,
              0);
    const std::string good = ReadFile(path);
    ASSERT_FALSE(good.empty());
    for (const auto& c : cases) {
      {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << (c.content.empty() ? good : c.content);
      }
      chmod(path.c_str(), c.mode);
      if (c.foreign_owner) {
        if (geteuid() != 0) continue;  // only root can hand a file to someone else
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
      auto r = ovgpu::InChild([&] {
        if (c.env) setenv(c.env, "1", 1);
        ovgpu::CaptureLog();
        if (!ovgpu::EnableGpu()) return std::string("no gpu");
        std::string err = RunAddOne(opts, "int");
        err += Expect(Count(c.line) >= 1, std::string("missing ") + c.line);
        err += Expect(ovgpu::ShimCount("clCreateProgramWithSource") == 1, "not rebuilt");
        err += Expect(Count("new cl cache generated. save cache:" + path, 0) == 1, "not saved");
        return err.empty() ? err : err + ovgpu::Dump();
      });
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.message;
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << c.name;
      const std::string now = ReadFile(path);  // PoCL binaries vary in size between builds
      EXPECT_FALSE(now.empty()) << c.name;
      if (!c.content.empty()) {
        EXPECT_NE(now, c.content) << c.name;
      }
    }
  });
}

TEST(ProgramCache, InjectedBuildFailureWritesMarker) {
  // Kernel cache, GPU switch and OpenCL threads live as long as the process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    ASSERT_TRUE(ovgpu::EnableGpu());
    setenv("OV_SHIM_FAIL_BUILD", "1", 1);
    std::string src = Source();
    testing::internal::CaptureStderr();
    EXPECT_EQ(CL_CONTEXT::GetInstance()->addNewKernel("add_one", "int", src, " -D T=int"), -1);
    testing::internal::GetCapturedStderr();
    unsetenv("OV_SHIM_FAIL_BUILD");
    EXPECT_EQ(fs::file_size(ovgpu::CacheDir() + ProgramCacheName(src, " -D T=int")), 0u);
    EXPECT_EQ(RunAddOne(" -D T=int", "int"), "");  // next attempt builds again
  });
}
