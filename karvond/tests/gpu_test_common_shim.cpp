// The GPU-presenting OpenCL shim the GPU tests run on: it guards the end of
// every buffer, counts live objects and numbers the calls, and the other GPU
// tests rely on each of these.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu_test_common_util.h"

namespace {

// The copy checks n for the write but not for the read, so with shift 1 the last item reads
// src[n], one element past the end. The store checks nothing. The tests choose n, shift and at to
// land just inside or just outside a buffer.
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
  // The context and queue are borrowed from the library's singleton and never released here; the
  // program alone is owned. If the build fails the program is dropped and ok() turns false, so
  // callers check it before running a kernel.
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
    // A blocking read, so the values have arrived before the buffers are released below.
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
  // Leaves the group size to the runtime and waits for the queue to drain, so no kernel is still
  // using the buffers when the callers release them.
  void Run(cl_kernel k, size_t items) {
    clEnqueueNDRangeKernel(q_, k, 1, nullptr, &items, nullptr, 0, nullptr, nullptr);
    clFinish(q_);
  }
  cl_context c_ = nullptr;
  cl_command_queue q_ = nullptr;
  cl_program p_ = nullptr;
};

using CreateBufferFn = cl_mem(CL_API_CALL*)(cl_context, cl_mem_flags, size_t, void*, cl_int*);

// clCreateBuffer of the system's OpenCL library the shim forwards to (the
// one loaded from outside the shim's folder), or null.
CreateBufferFn DriverCreateBuffer() {
  const char* shim_dir = std::getenv("OV_GPU_SHIM_DIR");
  std::string found;
  // The callback is a C function pointer and cannot capture, so input and result travel together
  // through its data argument.
  std::pair<const char*, std::string*> want(shim_dir, &found);
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& pair = *static_cast<std::pair<const char*, std::string*>*>(data);
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("libOpenCL.so") != std::string::npos &&
            (pair.first == nullptr || name.compare(0, std::strlen(pair.first), pair.first) != 0))
          *pair.second = name;
        // Zero continues the walk, so if several libraries match, the last one is used.
        return 0;
      },
      &want);
  if (found.empty()) return nullptr;
  // RTLD_NOLOAD gives a handle just for a library that is already loaded. This avoids bringing in
  // a second copy.
  void* h = dlopen(found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto f = reinterpret_cast<CreateBufferFn>(dlsym(h, "clCreateBuffer"));
  dlclose(h);  // stays loaded: the shim holds it
  return f;
}

}  // namespace

TEST(GpuShim, CountsAccessesPastTheEndOfABuffer) {
  ASSERT_TRUE(ovgpu::EnableGpu());
  // In this mode overruns are tallied and the process goes on, which lets one test run through
  // several of them.
  setenv("OV_SHIM_GUARD", "count", 1);
  Device dev;
  ASSERT_TRUE(dev.ok());
  struct Case {
    const char* what;
    int n, shift, store_at;  // store_at < 0: the copy
    long overruns;
  };
  // Valid accesses up to the last element must not count, and one element beyond must count once.
  // The size 333 gives 1332 bytes, an end that is not on a round boundary, while 1024 floats give
  // 4096 bytes, where the end meets a common page size.
  const Case cases[] = {{"copy inside", 1000, 0, -1, 0},  {"read one past", 1000, 1, -1, 1},
                        {"read one past", 333, 1, -1, 1}, {"store at the last", 64, 0, 63, 0},
                        {"store one past", 64, 0, 64, 1}, {"read of a page size", 1024, 1, -1, 1}};
  for (const Case& c : cases) {
    // The counter runs on from case to case, so each case is judged by its increase.
    const long before = ovgpu::ShimOverruns();
    if (c.store_at < 0) {
      std::vector<float> out = dev.CopyShifted(c.n, c.shift);
      // The last element that is valid for both shifts. For n = 1000 and shift 1, out[998] must be
      // 999, while out[999] was read from outside.
      EXPECT_EQ(out[c.n - 2], static_cast<float>(c.n - 2 + c.shift)) << c.what << " " << c.n;
    } else {
      dev.StoreAt(c.n, c.store_at);
    }
    size_t size = 0;
    EXPECT_EQ(ovgpu::ShimOverruns(&size), before + c.overruns) << c.what << " " << c.n;
    if (c.overruns) {
      // The reported size is the one requested, 1332 bytes for 333 floats, without any rounding
      // for the guard.
      EXPECT_EQ(size, c.n * sizeof(float)) << c.what << " " << c.n;
    }
  }
  // Back to the default mode, so that later tests in this process are not affected.
  unsetenv("OV_SHIM_GUARD");
}

TEST(GpuShimDeathTest, AnAccessPastTheEndAbortsByDefault) {
  // In this style the child runs the test binary anew instead of continuing from a fork, which
  // matters once a driver has started threads. The statement therefore enables the GPU itself. 250
  // floats make the 1000 bytes named in the message.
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
  // The library may already hold objects of these kinds, so the checks below compare against a
  // baseline and not against zero.
  for (int i = 0; i < 4; ++i) before[i] = ovgpu::ShimLive(kinds[i]);
  EXPECT_GE(ovgpu::ShimLive("context"), 1);
  EXPECT_GE(ovgpu::ShimLive("command_queue"), 1);
  EXPECT_GE(ovgpu::ShimLive("program"), 1);
  // An unknown kind gives -1, which cannot be mistaken for a known kind with no live objects.
  EXPECT_EQ(ovgpu::ShimLive("no such kind"), -1);

  cl_mem m = clCreateBuffer(dev.context(), CL_MEM_READ_WRITE, 256, nullptr, nullptr);
  void* block = clSVMAlloc(dev.context(), CL_MEM_READ_WRITE, 256, 0);
  cl_event e = nullptr;
  const float zero = 0.f;
  clEnqueueFillBuffer(CL_CONTEXT::GetInstance()->cmdque(), m, &zero, sizeof(zero), 0, 256, 0, nullptr, &e);
  // The fill must be finished before its buffer is released below.
  clWaitForEvents(1, &e);
  // In the order of kinds: one buffer, no kernel, one SVM block and one event. Building the
  // program in Device creates no kernel object.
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

// A guarded buffer is made only from a request the driver takes: what the
// driver refuses, the shim refuses with the driver's code, in either guard
// mode.
TEST(GpuShim, BufferRequestsTheDriverRefusesAreRefused) {
  ASSERT_TRUE(ovgpu::EnableGpu());
  Device dev;
  ASSERT_TRUE(dev.ok());
  // Both versions get the same requests, so the shim is measured against the installed driver as
  // well as against the table.
  const CreateBufferFn driver = DriverCreateBuffer();
  ASSERT_NE(driver, nullptr) << "the system's OpenCL library is not loaded";
  std::vector<float> host(64, 3.f);
  struct Case {
    const char* what;
    cl_mem_flags flags;
    bool pointer;
    size_t size;
    cl_int code;  // what the driver answers
  };
  const Case cases[] = {
      {"copy without a pointer", CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, false, 256, CL_INVALID_HOST_PTR},
      {"pointer without copy", CL_MEM_READ_WRITE, true, 256, CL_INVALID_HOST_PTR},
      {"pointer, no flags", 0, true, 256, CL_INVALID_HOST_PTR},
      {"read-only and write-only", CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, false, 256, CL_INVALID_VALUE},
      {"copy and use", CL_MEM_COPY_HOST_PTR | CL_MEM_USE_HOST_PTR, true, 256, CL_INVALID_VALUE},
      {"size 0", CL_MEM_READ_WRITE, false, 0, CL_INVALID_BUFFER_SIZE},
      {"copy", CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, true, 256, CL_SUCCESS},
      {"copy and alloc", CL_MEM_COPY_HOST_PTR | CL_MEM_ALLOC_HOST_PTR, true, 256, CL_SUCCESS},
      {"plain", CL_MEM_READ_WRITE, false, 256, CL_SUCCESS},
  };
  // The guard mode decides what happens on an overrun. It must not change which requests are
  // accepted.
  for (const char* mode : {"abort", "count"}) {
    setenv("OV_SHIM_GUARD", mode, 1);
    for (const Case& c : cases) {
      void* h = c.pointer ? host.data() : nullptr;
      // OpenCL codes are zero or negative, so a 1 that remains shows that a call did not write its
      // code.
      cl_int real_code = 1, shim_code = 1;
      cl_mem real_mem = driver(dev.context(), c.flags, c.size, h, &real_code);
      cl_mem shim_mem = clCreateBuffer(dev.context(), c.flags, c.size, h, &shim_code);
      // Checked apart from the shim's answer, so a driver that disagrees with the table is told
      // apart from a shim that disagrees with the driver.
      EXPECT_EQ(real_code, c.code) << c.what;
      EXPECT_EQ(shim_code, c.code) << c.what << " " << mode;
      EXPECT_EQ(shim_mem != nullptr, c.code == CL_SUCCESS) << c.what << " " << mode;
      // Refused requests give null and are skipped. The driver's buffer was made without the shim
      // but is released through the same call as the other one.
      for (cl_mem m : {real_mem, shim_mem})
        if (m) clReleaseMemObject(m);
    }
  }
  unsetenv("OV_SHIM_GUARD");
}
