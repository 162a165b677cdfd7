// GPU switch, context set-up and its failure paths, SVM matrices and their
// host/device hand-over (through the GPU-presenting OpenCL shim).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpu_test_common_util.h"
#include "ov_child.h"

using ovgpu::Count;

TEST(GpuSwitch, EnableGivesContextQueueAndSvmDefaultAllocator) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    cv::Mat before(4, 4, CV_8UC1, cv::Scalar(1));
    ASSERT_TRUE(ovgpu::EnableGpu()) << ovgpu::Dump();
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    EXPECT_NE(ctx->context(), nullptr);
    EXPECT_NE(ctx->device(), nullptr);
    EXPECT_NE(ctx->cmdque(), nullptr);
    EXPECT_EQ(IsGpuEnable(), 1);
    EXPECT_EQ(Count("opencl init done", 0), 1);
    EXPECT_EQ(Count("SetGpu: 0=>1", 1), 1) << ovgpu::Dump();
    EXPECT_EQ(Count("select gpu name:", -1), 1);
    EXPECT_EQ(Count("CL_DEVICE_SVM_FINE_GRAIN_BUFFER", -1), 1);  // PoCL offers more than coarse SVM
    struct stat st;
    EXPECT_EQ(stat(ovgpu::CacheDir().c_str(), &st), 0);
    EXPECT_EQ(qv::G_QV_CL_CACHE_PATH, ovgpu::CacheDir());

    EXPECT_EQ(GetSVMBlock(before), nullptr);  // allocated before the switch
    cv::Mat after(4, 4, CV_8UC1, cv::Scalar(2));
    ASSERT_NE(GetSVMBlock(after), nullptr);

    SetEnableGpu(false);  // later calls change nothing
    EXPECT_EQ(Count("gpu has been initilizd: 1", 0), 1);
    EXPECT_TRUE(GetGpuEnable());
    ctx->SetEnable(true);
    EXPECT_EQ(IsGpuEnable(), 1);
    ctx->SetEnable(false);
    EXPECT_EQ(IsGpuEnable(), 0);
  });
}

TEST(GpuSwitch, FirstCallWithFalseKeepsCpuForGood) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    SetEnableGpu(false);
    EXPECT_EQ(Count("0=>0", 0), 1);
    SetEnableGpu(true);
    EXPECT_EQ(Count("gpu has been initilizd: 0", 0), 1);
    EXPECT_FALSE(GetGpuEnable());
    EXPECT_EQ(ovgpu::ShimCount("clGetPlatformIDs"), 0);  // no OpenCL call at all
    cv::Mat m(3, 3, CV_32F);
    EXPECT_EQ(GetSVMBlock(m), nullptr);
  });
}

TEST(GpuSwitch, UnusableCacheFolderFallsBackToWorkingDirectory) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    qv::G_QV_CL_CACHE_PATH = std::filesystem::current_path().string() + "/no/such/parent/";
    SetEnableGpu(true);
    ASSERT_TRUE(GetGpuEnable());
    EXPECT_EQ(qv::G_QV_CL_CACHE_PATH, "./cl_cache/");
    EXPECT_TRUE(std::filesystem::is_directory("cl_cache"));
    EXPECT_EQ(Count("mkdir ", 0), 2);
  });
}

namespace {
struct FailCase {
  const char* name;
  const char* env;
  const char* value;
  std::vector<std::pair<std::string, int>> lines;  // expected text, level
  bool gpu;
};
}  // namespace

TEST(GpuSwitch, EachInjectedFailureTakesItsPathAndStaysOnCpu) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    std::string empty_vendors = std::filesystem::current_path().string() + "/vendors";
    std::filesystem::create_directories(empty_vendors);
    const FailCase cases[] = {
        {"version 1.2", "OV_SHIM_DEVICE_VERSION", "OpenCL 1.2 shim", {{"cl version:1.2", 2}, {"0=>0", 1}}, false},
        {"major not a number", "OV_SHIM_DEVICE_VERSION", "OpenCL x 2.0", {{"cl version:0.0", 2}}, false},
        {"foreign version text", "OV_SHIM_DEVICE_VERSION", "Vendor 1.0", {{"opencl init done", 0}}, true},
        {"no coarse svm", "OV_SHIM_NO_COARSE_SVM", "1", {{"not support svm", 0}, {"0=>0", 1}}, false},
        {"no gpu",
         "OV_SHIM_NO_GPU",
         "1",
         {{"clGetDeviceIDs Failed. -1", 2}, {"No valid OpenCL GPU device selected", 2}},
         false},
        {"context", "OV_SHIM_FAIL_CONTEXT", "1", {{"Failed to create an context. -6", 2}}, false},
        {"queue", "OV_SHIM_FAIL_QUEUE", "1", {{"Failed to create commandQueue for device. -5", 2}}, false},
        {"no platform",
         "OCL_ICD_VENDORS",
         empty_vendors.c_str(),
         {{"Failed to find any OpenCL platforms. ", 2}, {"0=>0", 1}},
         false},
    };
    for (const auto& c : cases) {
      auto r = ovgpu::InChild([&]() -> std::string {
        setenv(c.env, c.value, 1);
        ovgpu::CaptureLog();
        bool on = ovgpu::EnableGpu();
        std::string err;
        if (on != c.gpu) err += "gpu state " + std::to_string(on) + "; ";
        for (auto& l : c.lines)
          if (Count(l.first, l.second) != 1) err += "missing '" + l.first + "'; ";
        cv::Mat m(8, 8, CV_16UC1, cv::Scalar(7));
        if ((GetSVMBlock(m) != nullptr) != c.gpu) err += "allocator; ";
        if (cv::sum(m)[0] != 7 * 64) err += "cpu matrix; ";
        if (std::string(c.env) == "OV_SHIM_FAIL_QUEUE" && ovgpu::ShimCount("clReleaseContext") != 1)
          err += "abandoned context not released; ";
        if (!err.empty()) err += "\n" + ovgpu::Dump();
        return err;
      });
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.message;
    }
  });
}

TEST(SvmMatrix, SmallMatrixGetsMappedSixtyFourByteBlock) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    ASSERT_TRUE(ovgpu::EnableGpu());
    cv::Mat m(3, 5, CV_16UC1);
    SVMBlock* b = GetSVMBlock(m);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 64u);
    EXPECT_EQ(m.u->size, 64u);
    EXPECT_EQ(b->kind, 0);
    EXPECT_EQ(b->device_owned, 0);
    EXPECT_EQ(b->pointer, m.data);
    m.setTo(cv::Scalar(1234));
    EXPECT_EQ(cv::sum(m)[0], 1234.0 * 15);
    EXPECT_EQ(Count("new mat:64 state:0", -1), 1);
  });
}

TEST(SvmMatrix, HandOverBetweenHostAndDeviceIsIdempotent) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ASSERT_TRUE(ovgpu::EnableGpu());
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    cv::Mat m(10, 10, CV_32FC1, cv::Scalar(2.5));
    SVMBlock* b = GetSVMBlock(m);
    ASSERT_NE(b, nullptr);
    const long unmaps = ovgpu::ShimCount("clEnqueueSVMUnmap");
    const long maps = ovgpu::ShimCount("clEnqueueSVMMap");
    EXPECT_EQ(ctx->MapToGPUMem(m), 0);
    EXPECT_EQ(b->device_owned, 1);
    EXPECT_EQ(ctx->MapToGPUMem(m), 0);
    EXPECT_EQ(ovgpu::ShimCount("clEnqueueSVMUnmap"), unmaps + 1);
    EXPECT_EQ(ctx->MapToCPUMem(m), 0);
    EXPECT_EQ(b->device_owned, 0);
    EXPECT_EQ(ctx->MapToCPUMem(m), 0);
    EXPECT_EQ(ovgpu::ShimCount("clEnqueueSVMMap"), maps + 1);
    EXPECT_EQ(cv::sum(m)[0], 250.0);

    // Caller memory: nothing to map, and it cannot go to the device as is.
    std::vector<float> host(16, 1.f);
    cv::Mat wrapped(4, 4, CV_32F, host.data());
    EXPECT_EQ(ctx->MapToCPUMem(wrapped), 0);
    EXPECT_EQ(ctx->MapToGPUMem(wrapped), -1);

    // A foreign handle is refused.
    cv::Mat other(2, 2, CV_8U);
    void* saved = other.u->handle;
    uint32_t junk[8] = {0x12345678};
    other.u->handle = junk;
    EXPECT_EQ(ctx->MapToCPUMem(other), -1);
    EXPECT_EQ(ctx->MapToGPUMem(other), -1);
    other.u->handle = saved;
  });
}

TEST(SvmMatrix, MatrixOverCallerMemoryThroughAllocatorOwnsNothing) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ASSERT_TRUE(ovgpu::EnableGpu());
    std::vector<uint8_t> mem(256);
    SVMMatAllocator alloc;
    int sizes[2] = {4, 8};
    size_t steps[2] = {cv::Mat::AUTO_STEP, cv::Mat::AUTO_STEP};
    cv::UMatData* u = alloc.allocate(2, sizes, CV_8UC1, mem.data(), steps, cv::ACCESS_RW, cv::USAGE_DEFAULT);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->handle, nullptr);
    EXPECT_EQ(u->data, mem.data());
    EXPECT_TRUE(u->flags & cv::UMatData::USER_ALLOCATED);
    EXPECT_EQ(steps[0], 8u);
    alloc.deallocate(u);  // must not free the caller's memory
    mem[0] = 1;

    size_t bad[2] = {4, 1};  // row step smaller than a row
    EXPECT_THROW(alloc.allocate(2, sizes, CV_8UC1, mem.data(), bad, cv::ACCESS_RW, cv::USAGE_DEFAULT), cv::Exception);
  });
}

TEST(SvmMatrix, AllocationFailureFallsBackToHostHeap) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    ASSERT_TRUE(ovgpu::EnableGpu());
    setenv("OV_SHIM_SVM_ALLOC_NULL", "1", 1);
    const long allocs = ovgpu::ShimCount("clSVMAlloc");
    {
      cv::Mat m(3, 5, CV_16UC1, cv::Scalar(9));
      SVMBlock* b = GetSVMBlock(m);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->kind, 2);
      EXPECT_EQ(b->device_owned, 0);
      EXPECT_EQ(ovgpu::ShimCount("clSVMAlloc"), allocs + 2);  // two attempts
      EXPECT_EQ(Count("new mat, cpu memory:64", 1), 1);
      EXPECT_EQ(CL_CONTEXT::GetInstance()->MapToGPUMem(m), -1);
      EXPECT_EQ(cv::sum(m)[0], 9.0 * 15);
    }
    unsetenv("OV_SHIM_SVM_ALLOC_NULL");
    EXPECT_EQ(ovgpu::ShimCount("clSVMFree"), 0);
    EXPECT_EQ(ovgpu::ShimCount("clFinish"), 0);
  });
}

TEST(SvmMatrix, MapFailureAfterAllocationLeavesMatrixDeviceSide) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    ASSERT_TRUE(ovgpu::EnableGpu());
    setenv("OV_SHIM_FAIL_MAP", "1", 1);
    cv::Mat m(2, 2, CV_32FC1);
    SVMBlock* b = GetSVMBlock(m);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->device_owned, 1);
    EXPECT_EQ(Count("clEnqueueSVMMap Failed:-12 total:64", 2), 1) << ovgpu::Dump();
    EXPECT_EQ(CL_CONTEXT::GetInstance()->MapToCPUMem(m), -27);
    unsetenv("OV_SHIM_FAIL_MAP");
    EXPECT_EQ(CL_CONTEXT::GetInstance()->MapToCPUMem(m), 0);
    EXPECT_EQ(b->device_owned, 0);

    setenv("OV_SHIM_FAIL_UNMAP", "1", 1);
    EXPECT_EQ(CL_CONTEXT::GetInstance()->MapToGPUMem(m), -27);
    EXPECT_EQ(b->device_owned, 0);
    unsetenv("OV_SHIM_FAIL_UNMAP");
  });
}

TEST(SvmMatrix, ReleaseUnmapsWaitsForQueueAndFrees) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ASSERT_TRUE(ovgpu::EnableGpu());
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    const long blocks = ovgpu::ShimLive("svm"), mapped = ovgpu::ShimLive("svm_map");
    // A block on the host side is unmapped, the queue drained, then the block
    // freed, in this order; a block the device holds needs no unmap.
    for (bool on_device : {false, true}) {
      const long finish = ovgpu::ShimCount("clFinish");
      const long frees = ovgpu::ShimCount("clSVMFree");
      long unmaps = 0;
      {
        cv::Mat m(64, 64, CV_8UC1, cv::Scalar(1));
        EXPECT_EQ(ovgpu::ShimLive("svm"), blocks + 1);
        EXPECT_EQ(ovgpu::ShimLive("svm_map"), mapped + 1);
        if (on_device) {
          ASSERT_EQ(ctx->MapToGPUMem(m), 0);
        }
        unmaps = ovgpu::ShimCount("clEnqueueSVMUnmap");
      }
      EXPECT_EQ(ovgpu::ShimCount("clEnqueueSVMUnmap"), unmaps + (on_device ? 0 : 1)) << on_device;
      EXPECT_EQ(ovgpu::ShimCount("clFinish"), finish + 1) << on_device;
      EXPECT_EQ(ovgpu::ShimCount("clSVMFree"), frees + 1) << on_device;
      EXPECT_EQ(ovgpu::ShimLive("svm"), blocks) << on_device;
      EXPECT_EQ(ovgpu::ShimLive("svm_map"), mapped) << on_device;
      EXPECT_LT(ovgpu::ShimLastCall("clFinish"), ovgpu::ShimLastCall("clSVMFree")) << on_device;
      if (!on_device) {
        EXPECT_LT(ovgpu::ShimLastCall("clEnqueueSVMUnmap"), ovgpu::ShimLastCall("clFinish"));
      }
    }
  });
}

TEST(SvmMatrix, OvMatRoundTripSharesTheBufferReference) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ASSERT_TRUE(ovgpu::EnableGpu());
    cv::Mat m(6, 7, CV_16UC1, cv::Scalar(5));
    ASSERT_NE(GetSVMBlock(m), nullptr);
    OvMat r = CvMat2OvMat(m, true);
    EXPECT_EQ(r.buffer, static_cast<void*>(m.u));
    const int before = m.u->refcount;
    {
      cv::Mat back = OvMat2CvMat(r);
      EXPECT_EQ(back.u, m.u);
      EXPECT_EQ(m.u->refcount, before + 1);
      EXPECT_EQ(back.data, m.data);
    }
    EXPECT_EQ(m.u->refcount, before);

    // The record can outlive the original header: the copy keeps the block.
    cv::Mat keep = OvMat2CvMat(r);
    const long frees = ovgpu::ShimCount("clSVMFree");
    m.release();
    EXPECT_EQ(ovgpu::ShimCount("clSVMFree"), frees);
    EXPECT_EQ(cv::sum(keep)[0], 5.0 * 42);
    keep.release();
    EXPECT_EQ(ovgpu::ShimCount("clSVMFree"), frees + 1);
  });
}

TEST(SvmBuffer, CreateCopyAndRelease) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    ASSERT_TRUE(ovgpu::EnableGpu());
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    CL_ImageBuffer buf;
    ASSERT_EQ(ctx->CreateBuffer(&buf, 32, 4), 0);
    EXPECT_EQ(buf.size, 32u);
    ASSERT_NE(buf.svm_ptr, nullptr);
    int src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ctx->CopyBuffer(src, buf, 4), 0);
    EXPECT_EQ(memcmp(buf.svm_ptr, src, sizeof(src)), 0);  // PoCL keeps SVM host-visible

    setenv("OV_SHIM_FAIL_MAP", "1", 1);
    EXPECT_EQ(ctx->CopyBuffer(src, buf, 4), -1);
    EXPECT_EQ(Count("copy buffer failed", 2), 1);
    unsetenv("OV_SHIM_FAIL_MAP");

    setenv("OV_SHIM_SVM_ALLOC_NULL", "1", 1);
    EXPECT_EQ(ctx->CreateBuffer(&buf, 64, 4), -1);
    EXPECT_EQ(buf.size, 0u);
    EXPECT_EQ(buf.svm_ptr, nullptr);
    EXPECT_EQ(Count("create buffer failed", 2), 1);
    unsetenv("OV_SHIM_SVM_ALLOC_NULL");

    ASSERT_EQ(ctx->CreateBuffer(&buf, 16, 4), 0);
    ctx->ReleaseBuffer(buf);
    EXPECT_EQ(buf.size, 0u);
    EXPECT_EQ(buf.svm_ptr, nullptr);
  });
}

TEST(GpuSwitch, DeviceWalkStopsAtFirstHalfPrecisionGpu) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    // The shim lists PoCL's platform twice; the switches decide which visit
    // of the walk sees half precision or no GPU.
    struct Case {
      const char* name;
      std::vector<std::pair<const char*, const char*>> env;
      int names_seen;  // devices looked at ("gpu name:")
      int no_gpu_lines;
    };
    const Case cases[] = {
        {"neither has half: last one kept", {}, 2, 0},
        {"first has half: walk stops", {{"OV_SHIM_HALF_ON", "1"}}, 1, 0},
        {"second has half", {{"OV_SHIM_HALF_ON", "2"}}, 2, 0},
        {"second lists cl_khr_fp16", {{"OV_SHIM_FP16_EXT_ON", "2"}}, 2, 0},
        {"first lists cl_khr_fp16", {{"OV_SHIM_FP16_EXT_ON", "1"}}, 1, 0},
        {"no gpu on the first platform", {{"OV_SHIM_NO_GPU_ON", "1"}}, 1, 1},
        {"no gpu on the second platform", {{"OV_SHIM_NO_GPU_ON", "2"}}, 1, 1},
    };
    for (const auto& c : cases) {
      auto r = ovgpu::InChild([&]() -> std::string {
        setenv("OV_SHIM_PLATFORMS", "2", 1);
        for (auto& e : c.env) setenv(e.first, e.second, 1);
        ovgpu::CaptureLog();
        std::string err;
        if (!ovgpu::EnableGpu()) err += "no gpu; ";
        if (Count(": gpu name:", -1) != c.names_seen) err += "devices looked at; ";
        if (Count("clGetDeviceIDs Failed. -1", 2) != c.no_gpu_lines) err += "no-gpu lines; ";
        if (Count("select gpu name:", -1) != 1) err += "no selection; ";
        if (!err.empty()) err += "\n" + ovgpu::Dump();
        return err;
      });
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.message;
    }
  });
}

namespace {

// State of a host whose log sink outlives nothing: exit destroys it before the
// library's exit-time OpenCL shutdown runs.
std::atomic<bool> g_host_state_gone{false};
struct HostLogState {
  ~HostLogState() { g_host_state_gone.store(true); }
};
HostLogState& HostState() {
  static HostLogState s;
  return s;
}
void HostSink(const char*, int, void*) {
  HostState();
  if (g_host_state_gone.load()) _exit(42);  // called after the host's state is gone
}

}  // namespace

TEST(GpuSwitch, NoHostLogCallbackRunsDuringExit) {
  // The GPU switch holds for the whole process: a fresh one.
  ovtest::InFreshProcess([&] {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!ovgpu::EnableGpu()) _exit(77);
      CL_CONTEXT::GetInstance();
      HostState();  // the host's state comes after the library's exit handler
      SetLogCallback(HostSink, nullptr);
      SetLogPath(nullptr, -1, false);
      SetParallelThread(1);
      std::exit(0);  // normal exit: static destructors and exit handlers run
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no OpenCL GPU device";
    EXPECT_EQ(0, WEXITSTATUS(status));
  });
}
