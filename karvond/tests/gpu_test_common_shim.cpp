// The GPU-presenting OpenCL shim the GPU tests run on: it guards the end of
// every buffer, counts live objects and numbers the calls, and the other GPU
// tests rely on each of these.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gpu_test_common_util.h"

namespace {

const char* kSource = R"(
__kernel void copy_shifted(__global const float* src, __global float* dst, int n, int shift) {
  const int i = get_global_id(0);
  if (i < n) dst[i] = src[i + shift];
}
__kernel void store_at(__global float* dst, int at) { dst[at] = 1.0f; }
)";

// The library's context and queue with the two kernels above.
class Device {
 public:
  Device() {
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    c_ = ctx->context();
    q_ = ctx->cmdque();
    cl_device_id d = ctx->device();
    p_ = clCreateProgramWithSource(c_, 1, &kSource, nullptr, nullptr);
    if (p_ != nullptr && clBuildProgram(p_, 1, &d, "", nullptr, nullptr) != CL_SUCCESS) {
      clReleaseProgram(p_);
      p_ = nullptr;
    }
  }
  ~Device() {
    if (p_) clReleaseProgram(p_);
  }
  bool ok() const { return p_ != nullptr; }
  cl_context context() const { return c_; }

  // dst[i] = src[i + shift] for i < n, over two buffers of n floats; the
  // values read back.
  std::vector<float> CopyShifted(int n, int shift) {
    std::vector<float> in(n), out(n, -1.f);
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i);
    cl_mem src = clCreateBuffer(c_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, n * sizeof(float), in.data(), nullptr);
    cl_mem dst = clCreateBuffer(c_, CL_MEM_READ_WRITE, n * sizeof(float), nullptr, nullptr);
    cl_kernel k = clCreateKernel(p_, "copy_shifted", nullptr);
    clSetKernelArg(k, 0, sizeof(cl_mem), &src);
    clSetKernelArg(k, 1, sizeof(cl_mem), &dst);
    clSetKernelArg(k, 2, sizeof(int), &n);
    clSetKernelArg(k, 3, sizeof(int), &shift);
    Run(k, n);
    // The library binds no read of a buffer: the shim's own.
    auto read = ovgpu::ShimFunction<cl_int(CL_API_CALL*)(cl_command_queue, cl_mem, cl_bool, size_t, size_t, void*,
                                                         cl_uint, const cl_event*, cl_event*)>("clEnqueueReadBuffer");
    if (read) read(q_, dst, CL_TRUE, 0, n * sizeof(float), out.data(), 0, nullptr, nullptr);
    for (cl_mem m : {src, dst}) clReleaseMemObject(m);
    clReleaseKernel(k);
    return out;
  }
  // Stores 1 at index `at` of a buffer of n floats.
  void StoreAt(int n, int at) {
    cl_mem dst = clCreateBuffer(c_, CL_MEM_READ_WRITE, n * sizeof(float), nullptr, nullptr);
    cl_kernel k = clCreateKernel(p_, "store_at", nullptr);
    clSetKernelArg(k, 0, sizeof(cl_mem), &dst);
    clSetKernelArg(k, 1, sizeof(int), &at);
    Run(k, 1);
    clReleaseMemObject(dst);
    clReleaseKernel(k);
  }

 private:
  void Run(cl_kernel k, size_t items) {
    clEnqueueNDRangeKernel(q_, k, 1, nullptr, &items, nullptr, 0, nullptr, nullptr);
    clFinish(q_);
  }
  cl_context c_ = nullptr;
  cl_command_queue q_ = nullptr;
  cl_program p_ = nullptr;
};

}  // namespace

TEST(GpuShim, CountsAccessesPastTheEndOfABuffer) {
  ASSERT_TRUE(ovgpu::EnableGpu());
  setenv("OV_SHIM_GUARD", "count", 1);
  Device dev;
  ASSERT_TRUE(dev.ok());
  struct Case {
    const char* what;
    int n, shift, store_at;  // store_at < 0: the copy
    long overruns;
  };
  const Case cases[] = {{"copy inside", 1000, 0, -1, 0},  {"read one past", 1000, 1, -1, 1},
                        {"read one past", 333, 1, -1, 1}, {"store at the last", 64, 0, 63, 0},
                        {"store one past", 64, 0, 64, 1}, {"read of a page size", 1024, 1, -1, 1}};
  for (const Case& c : cases) {
    const long before = ovgpu::ShimOverruns();
    if (c.store_at < 0) {
      std::vector<float> out = dev.CopyShifted(c.n, c.shift);
      EXPECT_EQ(out[c.n - 2], static_cast<float>(c.n - 2 + c.shift)) << c.what << " " << c.n;
    } else {
      dev.StoreAt(c.n, c.store_at);
    }
    size_t size = 0;
    EXPECT_EQ(ovgpu::ShimOverruns(&size), before + c.overruns) << c.what << " " << c.n;
    if (c.overruns) {
      EXPECT_EQ(size, c.n * sizeof(float)) << c.what << " " << c.n;
    }
  }
  unsetenv("OV_SHIM_GUARD");
}

TEST(GpuShimDeathTest, AnAccessPastTheEndAbortsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        unsetenv("OV_SHIM_GUARD");
        ovgpu::EnableGpu();
        Device dev;
        dev.CopyShifted(250, 1);
      },
      "gpu shim: access past the end of a buffer of 1000 bytes");
}

TEST(GpuShim, CountsLiveObjectsAndNumbersCalls) {
  ASSERT_TRUE(ovgpu::EnableGpu());
  Device dev;
  ASSERT_TRUE(dev.ok());
  const char* const kinds[] = {"mem", "kernel", "svm", "event"};
  long before[4];
  for (int i = 0; i < 4; ++i) before[i] = ovgpu::ShimLive(kinds[i]);
  EXPECT_GE(ovgpu::ShimLive("context"), 1);
  EXPECT_GE(ovgpu::ShimLive("command_queue"), 1);
  EXPECT_GE(ovgpu::ShimLive("program"), 1);
  EXPECT_EQ(ovgpu::ShimLive("no such kind"), -1);

  cl_mem m = clCreateBuffer(dev.context(), CL_MEM_READ_WRITE, 256, nullptr, nullptr);
  void* block = clSVMAlloc(dev.context(), CL_MEM_READ_WRITE, 256, 0);
  cl_event e = nullptr;
  const float zero = 0.f;
  clEnqueueFillBuffer(CL_CONTEXT::GetInstance()->cmdque(), m, &zero, sizeof(zero), 0, 256, 0, nullptr, &e);
  clWaitForEvents(1, &e);
  const long one_more[4] = {1, 0, 1, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ovgpu::ShimLive(kinds[i]), before[i] + one_more[i]) << kinds[i];
  clReleaseEvent(e);
  clSVMFree(dev.context(), block);
  clReleaseMemObject(m);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ovgpu::ShimLive(kinds[i]), before[i]) << kinds[i];
  // Calls are numbered in the order they came.
  EXPECT_LT(ovgpu::ShimLastCall("clSVMAlloc"), ovgpu::ShimLastCall("clEnqueueFillBuffer"));
  EXPECT_LT(ovgpu::ShimLastCall("clReleaseEvent"), ovgpu::ShimLastCall("clSVMFree"));
  EXPECT_LT(ovgpu::ShimLastCall("clSVMFree"), ovgpu::ShimLastCall("clReleaseMemObject"));
  EXPECT_EQ(ovgpu::ShimLastCall("clNoSuchEntryPoint"), 0);
}
