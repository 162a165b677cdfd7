// Kernel wrapper base on PoCL (through the GPU-presenting shim): results
// against OpenCV on the CPU, zero-copy and private-copy paths, launch
// ranges and every failure path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "gpu_test_common_util.h"
#include "ov_child.h"

using ovgpu::Count;

namespace {

const char* kSource =
    "#pragma OPENCL FP_CONTRACT OFF\n"
    "__kernel void add2d(__global const T* a, __global const T* b, __global T* out, int cols, int rows) {"
    "  int x = get_global_id(0); int y = get_global_id(1);"
    "  if (x >= cols || y >= rows) return;"
    "  int i = y * cols + x;"
    "  out[i] = ADD(a[i], b[i]);"
    "}"
    "__kernel void lut(__global const uchar* a, __global float* out, __global const float* table, int n) {"
    "  int i = get_global_id(0);"
    "  if (i >= n) return;"
    "  out[i] = table[a[i]];"
    "}"
    "__kernel void six(__global uchar* p0, __global uchar* p1, __global uchar* p2, __global uchar* p3,"
    "                  __global uchar* p4, __global uchar* p5) {}";

// A stage class as the library's OpenCL stages are written.
class AddStage : public Kernel_Param {
 public:
  // Public so that tests can pass the same text to Init with another kernel name and other
  // options.
  std::string source = kSource;
  // Builds add2d for one pixel type. Integer types use add_sat because cv::add saturates, so 200 +
  // 100 in 8 bits gives 255 and not 44. OpenCL defines add_sat for integers alone, hence the plain
  // sum for floats.
  int InitFor(int type) {
    const std::string t = GetCvTypeName(type);
    const std::string add = CV_MAT_DEPTH(type) == CV_32F ? "(x+y)" : "add_sat(x,y)";
    return Init(source, "add2d", " -D T=" + t + " -D ADD(x,y)=" + add, t);
  }
  // One full pass: bind the three matrices, pass the size, launch, then fetch every slot again.
  // The first non-zero code is returned at once, so after a failure the later steps have not run.
  // The inputs are fetched too, because binding puts a shared block in the device's hands and
  // fetching returns it to the host.
  int Run(cv::Mat& a, cv::Mat& b, cv::Mat& out) {
    int r;
    if ((r = SetInputImage(a, 0, OV_CL_READ_ONLY)) != 0) return r;
    if ((r = SetInputImage(b, 1, OV_CL_READ_ONLY)) != 0) return r;
    if ((r = SetInputImage(out, 2, OV_CL_WRITE_ONLY)) != 0) return r;
    int cols = a.cols, rows = a.rows;
    if ((r = SetKernelArg(3, sizeof(int), &cols)) != 0) return r;
    if ((r = SetKernelArg(4, sizeof(int), &rows)) != 0) return r;
    // The image size need not be a multiple of 16, as RunKernel rounds the range up and the kernel
    // skips the surplus items.
    if ((r = RunKernel(16, 16, cols, rows)) != 0) return r;
    if ((r = GetOutputImage(a, 0, OV_CL_READ_ONLY, false)) != 0) return r;
    if ((r = GetOutputImage(b, 1, OV_CL_READ_ONLY, false)) != 0) return r;
    return GetOutputImage(out, 2, OV_CL_WRITE_ONLY, false);
  }
};

// The same seed gives the same matrix, so a failure can be repeated. The upper bound is exclusive:
// 1 << 8 covers 0 to 255 and 1 << 16 covers 0 to 65535. With the full range many integer sums
// overflow, which exercises saturation.
cv::Mat Random(int rows, int cols, int type, uint64_t seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  if (CV_MAT_DEPTH(type) == CV_32F)
    rng.fill(m, cv::RNG::UNIFORM, -1000.0, 1000.0);
  else
    rng.fill(m, cv::RNG::UNIFORM, 0, 1 << (8 * CV_ELEM_SIZE1(type)));
  return m;
}

}  // namespace

TEST(KernelParam, SvmMatricesRunWithoutCopiesAndMatchCpu) {
  ovgpu::CaptureLog();
  // Must come before the matrices are created, since they are expected to be allocated in SVM.
  ASSERT_TRUE(ovgpu::EnableGpu());
  const int types[] = {CV_8UC1, CV_16UC1, CV_32FC1};
  // A size that needs rounding in both directions, one that is an exact multiple of 16, and the
  // smallest possible image.
  const cv::Size sizes[] = {{37, 23}, {64, 48}, {1, 1}};
  for (int type : types) {
    for (auto sz : sizes) {
      AddStage stage;
      ASSERT_TRUE(stage.usable);
      ASSERT_EQ(stage.InitFor(type), 0);
      cv::Mat a = Random(sz.height, sz.width, type, 1), b = Random(sz.height, sz.width, type, 2);
      cv::Mat out(sz, type, cv::Scalar(0));
      ASSERT_NE(GetSVMBlock(out), nullptr);
      // Kept from before the run, so that a result delivered by swapping the matrix's buffer would
      // show up as a changed pointer.
      uchar* out_data = out.data;
      ASSERT_EQ(stage.Run(a, b, out), 0) << ovgpu::Dump();
      EXPECT_EQ(out.data, out_data);  // written in place, no copy
      // Zero means the host may touch the pixels again, which the comparison below does.
      EXPECT_EQ(GetSVMBlock(out)->device_owned, 0);
      cv::Mat ref;
      cv::add(a, b, ref);
      EXPECT_EQ(cv::norm(out, ref, cv::NORM_INF), 0.0) << GetCvTypeName(type) << " " << sz;
    }
  }
  // Covers all nine combinations of type and size: not one private slot was allocated.
  EXPECT_EQ(Count("new memory"), 0);
}

TEST(KernelParam, HostMatricesGoThroughReusedPrivateSlots) {
  ovgpu::CaptureLog();
  ASSERT_TRUE(ovgpu::EnableGpu());
  AddStage stage;
  ASSERT_EQ(stage.InitFor(CV_16UC1), 0);
  // Matrices built over vector memory have no SVM block, so each argument has to pass through a
  // private slot of the wrapper.
  std::vector<uint16_t> abuf(30 * 20), bbuf(30 * 20), obuf(30 * 20, 0);
  cv::Mat a(20, 30, CV_16UC1, abuf.data()), b(20, 30, CV_16UC1, bbuf.data()), out(20, 30, CV_16UC1, obuf.data());
  cv::randu(a, 0, 65535);
  cv::randu(b, 0, 65535);
  ASSERT_EQ(stage.Run(a, b, out), 0) << ovgpu::Dump();
  EXPECT_EQ(out.data, reinterpret_cast<uchar*>(obuf.data()));  // the caller's buffer got the result
  cv::Mat ref;
  cv::add(a, b, ref);
  EXPECT_EQ(cv::norm(out, ref, cv::NORM_INF), 0.0);
  // Pins the exact wording of the log line: an empty slot is reported as 0 x 0, followed by != and
  // the new size as width x height. The form with a lone exclamation mark must not occur.
  EXPECT_EQ(Count("new memory 0:[0 x 0]![30 x 20]", -1), 0);
  EXPECT_EQ(Count("new memory 0:[0 x 0]!=[30 x 20]", -1), 1) << ovgpu::Dump();
  // One slot for each of the two inputs and one for the output.
  EXPECT_EQ(Count("new memory", -1), 3);
  EXPECT_EQ(Count("copy image index: 0 ", -1), 1);

  // Same size again: slots are reused; the host input is never written back.
  cv::randu(a, 0, 100);
  const uint16_t a0 = abuf[0];
  ASSERT_EQ(stage.Run(a, b, out), 0);
  // Still the three from the first run. As the data in a has changed, the comparison below also
  // proves that a reused slot is filled again and does not keep its old pixels.
  EXPECT_EQ(Count("new memory", -1), 3);
  EXPECT_EQ(abuf[0], a0);
  cv::add(a, b, ref);
  EXPECT_EQ(cv::norm(out, ref, cv::NORM_INF), 0.0);

  // Another size gets new slots.
  std::vector<uint16_t> small(8 * 4, 3);
  cv::Mat s(4, 8, CV_16UC1, small.data());
  cv::Mat s2 = s.clone();
  std::vector<uint16_t> sout(8 * 4);
  cv::Mat so(4, 8, CV_16UC1, sout.data());
  // The assignment replaces the clone with a newly allocated matrix, so argument 1 now takes the
  // path without a slot.
  s2 = cv::Mat(4, 8, CV_16UC1, cv::Scalar(4));  // SVM input mixed with host ones
  ASSERT_EQ(stage.Run(s, s2, so), 0);
  // Three slots from before plus two of 8 x 4 for s and so. The SVM input s2 adds none, otherwise
  // the count would be 6.
  EXPECT_EQ(Count("new memory", -1), 5);
  // 3 + 4 in every pixel.
  EXPECT_EQ(cv::countNonZero(so != 7), 0);
}

// Binds and launches by hand instead of through Run, so that one result can be fetched several
// times: into a matrix of the wrong size, into an empty one and into the caller's own.
TEST(KernelParam, PrivateOutputDeliveryRules) {
  ovgpu::CaptureLog();
  ASSERT_TRUE(ovgpu::EnableGpu());
  AddStage stage;
  ASSERT_EQ(stage.InitFor(CV_8UC1), 0);
  cv::Mat a(5, 9, CV_8UC1, cv::Scalar(10)), b(5, 9, CV_8UC1, cv::Scalar(20));
  std::vector<uint8_t> obuf(45);
  cv::Mat out(5, 9, CV_8UC1, obuf.data());
  ASSERT_EQ(stage.SetInputImage(a, 0, 4), 0);
  ASSERT_EQ(stage.SetInputImage(b, 1, 4), 0);
  ASSERT_EQ(stage.SetInputImage(out, 2, 2), 0);
  int cols = 9, rows = 5;
  stage.SetKernelArg(3, sizeof(int), &cols);
  stage.SetKernelArg(4, sizeof(int), &rows);
  // The range 9 x 5 becomes 16 x 8 with groups of 8 x 8, and the kernel ignores the items beyond 9
  // x 5.
  ASSERT_EQ(stage.RunKernel(8, 8, 9, 5), 0);

  // One row short of the slot. The fetch is refused, yet the slot keeps its result, as the two
  // fetches that follow show.
  cv::Mat wrong(4, 9, CV_8UC1);
  EXPECT_EQ(stage.GetOutputImage(wrong, 2, 2, false), -4);
  EXPECT_EQ(Count("image size not match.[9 x 4]!=[9 x 5]", 2), 1) << ovgpu::Dump();

  cv::Mat shared;  // empty: becomes a view of the slot, no copy
  ASSERT_EQ(stage.GetOutputImage(shared, 2, 2, false), 0);
  ASSERT_NE(GetSVMBlock(shared), nullptr);
  EXPECT_EQ(cv::countNonZero(shared != 30), 0);

  ASSERT_EQ(stage.GetOutputImage(out, 2, 2, false), 0);  // copy into the caller's matrix
  EXPECT_EQ(std::count(obuf.begin(), obuf.end(), 30), 45);
  // Just the fetch into the caller's matrix copied. Neither the refused fetch nor the view logged
  // a copy.
  EXPECT_EQ(Count("copy image index:2 ", -1), 1);
}

// A host output followed by an input slot: each slot's delivery follows its
// own binding, so the caller's preallocated matrix gets the result in place.
TEST(KernelParam, HostOutputBeforeAnInputSlotIsFilled) {
  ovgpu::CaptureLog();
  ASSERT_TRUE(ovgpu::EnableGpu());
  AddStage stage;
  // The lut kernel uses neither T nor ADD, but add2d is compiled from the same source and needs
  // both.
  ASSERT_EQ(stage.Init(stage.source, "lut", " -D T=uchar -D ADD(x,y)=x", "uchar"), 0);
  // The second round finds slots of the right size already there, while the host vectors are new,
  // so delivery must go to the matrix bound in this round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> abuf(7 * 13);
    std::vector<float> obuf(7 * 13, -1.f), tbuf(256);
    cv::Mat a(7, 13, CV_8UC1, abuf.data()), out(7, 13, CV_32FC1, obuf.data()), table(1, 256, CV_32FC1, tbuf.data());
    cv::randu(a, 0, 256);
    cv::randu(table, -10.f, 10.f);
    cv::Mat ref;
    cv::LUT(a, table, ref);
    int n = static_cast<int>(a.total());
    ASSERT_EQ(stage.SetInputImage(a, 0, OV_CL_READ_ONLY), 0);
    ASSERT_EQ(stage.SetInputImage(out, 1, OV_CL_WRITE_ONLY), 0);
    ASSERT_EQ(stage.SetInputImage(table, 2, OV_CL_READ_ONLY), 0);
    ASSERT_EQ(stage.SetKernelArg(3, sizeof(int), &n), 0);
    // A local height of 0 asks for a one-dimensional launch. The 91 pixels are rounded up to 128
    // items, and the kernel drops those from 91 on.
    ASSERT_EQ(stage.RunKernel(64, 0, n, 0), 0) << ovgpu::Dump();
    ASSERT_EQ(stage.GetOutputImage(a, 0, OV_CL_READ_ONLY, false), 0);
    ASSERT_EQ(stage.GetOutputImage(out, 1, OV_CL_WRITE_ONLY, false), 0);
    ASSERT_EQ(stage.GetOutputImage(table, 2, OV_CL_READ_ONLY, false), 0);
    EXPECT_EQ(out.data, reinterpret_cast<uchar*>(obuf.data())) << "the caller's matrix, not a view of the slot";
    // Reads obuf directly and not through out. Had out been turned into a view of the slot, out
    // would hold the right values while obuf still held -1.
    EXPECT_EQ(cv::norm(cv::Mat(7, 13, CV_32FC1, obuf.data()), ref, cv::NORM_INF), 0.0);
  }
}

TEST(KernelParam, RunKernelRoundsGlobalSizeToLocalSize) {
  ASSERT_TRUE(ovgpu::EnableGpu());
  AddStage stage;
  ASSERT_EQ(stage.InitFor(CV_8UC1), 0);
  // As large as the largest rounded range below, 112 x 64.
  cv::Mat a(64, 112, CV_8UC1, cv::Scalar(1)), b = a.clone(), out(64, 112, CV_8UC1);
  stage.SetInputImage(a, 0, 4);
  stage.SetInputImage(b, 1, 4);
  stage.SetInputImage(out, 2, 2);
  int cols = 1, rows = 1;  // the kernel touches only pixel 0 whatever the range
  stage.SetKernelArg(3, sizeof(int), &cols);
  stage.SetKernelArg(4, sizeof(int), &rows);
  struct Case {
    size_t lx, ly, gx, gy;
    int result;
    size_t dims, g0, g1, l0, l1;
  };
  // Columns: local size, requested global size, return code, then the dimensions and sizes that
  // must reach OpenCL. With groups of 16, 100 becomes 112 and 50 becomes 64; with groups of 8, 30
  // becomes 32. A zero in either second-dimension value gives a one-dimensional launch, while a
  // zero in the first dimension is refused with -4.
  const Case cases[] = {
      {16, 16, 100, 50, 0, 2, 112, 64, 16, 16}, {16, 0, 100, 0, 0, 1, 112, 0, 16, 0},
      {8, 1, 30, 1, 0, 2, 32, 1, 8, 1},         {16, 16, 100, 0, 0, 1, 112, 0, 16, 0},
      {0, 16, 100, 50, -4, 0, 0, 0, 0, 0},      {16, 16, 0, 50, -4, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const long before = ovgpu::ShimCount("clEnqueueNDRangeKernel");
    EXPECT_EQ(stage.RunKernel(c.lx, c.ly, c.gx, c.gy), c.result);
    if (c.result != 0) {
      // An unchanged count shows that the bad range was turned down before anything was queued.
      EXPECT_EQ(ovgpu::ShimCount("clEnqueueNDRangeKernel"), before);
      continue;
    }
    size_t dims = 0, g[3], l[3];
    ASSERT_TRUE(ovgpu::ShimLastRange(&dims, g, l));
    EXPECT_EQ(dims, c.dims);
    EXPECT_EQ(g[0], c.g0);
    // For one-dimensional launches the expected value is 0, so the shim has to fill in the unused
    // entries as well.
    EXPECT_EQ(g[1], c.g1);
    EXPECT_EQ(l[0], c.l0);
    EXPECT_EQ(l[1], c.l1);
  }
  ASSERT_EQ(stage.GetOutputImage(out, 2, 2, false), 0);
  // 1 + 1. Every launch writes the same value, so the number of launches does not matter.
  EXPECT_EQ(out.at<uchar>(0, 0), 2);
}

TEST(KernelParam, InputChecksAndSlotIndices) {
  ovgpu::CaptureLog();
  ASSERT_TRUE(ovgpu::EnableGpu());
  AddStage stage;
  ASSERT_EQ(stage.Init(stage.source, "six", " -D T=uchar -D ADD(x,y)=x", "uchar"), 0);
  cv::Mat m(6, 6, CV_8UC1, cv::Scalar(1));
  // Binding index 5 first makes the slot table six long and leaves a gap. Index 2 then lies inside
  // the table but was never bound, and fetching it must fail just like the indices 6 and -1
  // outside it.
  ASSERT_EQ(stage.SetInputImage(m, 5, 4), 0);
  cv::Mat out;
  EXPECT_EQ(stage.GetOutputImage(out, 2, 4, false), -4);
  EXPECT_EQ(Count("input argc not correct. size=6, argc=2", 2), 1);
  EXPECT_EQ(stage.GetOutputImage(out, 6, 4, false), -4);
  EXPECT_EQ(stage.GetOutputImage(out, -1, 4, false), -4);

  cv::Mat empty;
  EXPECT_EQ(stage.SetInputImage(empty, 0, 4), -4);
  EXPECT_EQ(Count("OpenCL image input empty.0", 2), 1);

  cv::Mat wide(10, 20, CV_8UC1, cv::Scalar(3));
  // Takes 5 of 20 columns, so 15 foreign bytes lie between one row and the next and the matrix is
  // not continuous.
  cv::Mat cols = wide(cv::Rect(2, 0, 5, 10));
  EXPECT_EQ(stage.SetInputImage(cols, 1, 4), -4);
  EXPECT_EQ(Count("OpenCL image input must be continuous.1", 2), 1);
  // Full-width rows stay continuous. The data starts 40 bytes into the block, so a pointer into
  // the middle of shared memory must be accepted.
  cv::Mat rows = wide.rowRange(2, 5);
  EXPECT_EQ(stage.SetInputImage(rows, 1, 4), 0);

  // Read-write binding works only for shared memory.
  EXPECT_EQ(stage.SetInputImage(wide, 2, 1), 0);
  std::vector<uint8_t> host(36);
  cv::Mat h(6, 6, CV_8UC1, host.data());
  EXPECT_EQ(stage.SetInputImage(h, 3, 1), -4);
  EXPECT_EQ(Count("not support read write cpu memory", 0), 1);
  stage.GetOutputImage(wide, 2, 1, false);
}

TEST(KernelParam, InitReplacesCloneAndFailedInitDisablesForGood) {
  // Counts builds and cached kernels, which live as long as the process: a fresh one.
  ovtest::InFreshProcess([&] {
    ovgpu::CaptureLog();
    ASSERT_TRUE(ovgpu::EnableGpu());
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    // Taken as a baseline, and compared again once the inner scope has destroyed the stage.
    const int live = ctx->wrapper_count.load();
    {
      AddStage stage;
      EXPECT_EQ(ctx->wrapper_count.load(), live + 1);
      ASSERT_EQ(stage.InitFor(CV_8UC1), 0);
      const long releases = ovgpu::ShimCount("clReleaseKernel");
      const size_t cached = ctx->kernel_cache.size();
      // Another pixel type means other build options, hence a second cache entry. The wrapper
      // holds its own clone of the cached kernel and must release the old one when it takes the
      // new one.
      ASSERT_EQ(stage.InitFor(CV_16UC1), 0);
      EXPECT_EQ(ovgpu::ShimCount("clReleaseKernel"), releases + 1);  // previous clone
      EXPECT_EQ(ctx->kernel_cache.size(), cached + 1);
      ASSERT_EQ(stage.InitFor(CV_8UC1), 0);  // cached: no new build
      EXPECT_EQ(ctx->kernel_cache.size(), cached + 1);

      // The source builds but holds no kernel of this name, so creation fails with -46,
      // CL_INVALID_KERNEL_NAME.
      EXPECT_EQ(stage.Init(stage.source, "nosuch", " -D T=uchar -D ADD(x,y)=x", "uchar"), -1);
      EXPECT_FALSE(stage.usable);
      EXPECT_EQ(Count("add kernel failed", 2), 1);
      EXPECT_EQ(Count("create kernel failed nosuch[-46]", 2), 1) << ovgpu::Dump();
      // These options are already in the cache and would succeed on a fresh stage. The flag must
      // stay false all the same.
      stage.InitFor(CV_8UC1);
      EXPECT_FALSE(stage.usable);
    }
    EXPECT_EQ(ctx->wrapper_count.load(), live);
  });
}

TEST(KernelParam, InjectedOpenClFailuresReturnTheirCodes) {
  ovgpu::CaptureLog();
  ASSERT_TRUE(ovgpu::EnableGpu());
  AddStage stage;
  // The shim's failures are switched on and off through the environment between calls. Each one is
  // cleared before the step that has to succeed again.
  setenv("OV_SHIM_NO_CLONE", "1", 1);
  EXPECT_EQ(stage.InitFor(CV_8UC1), -27);
  EXPECT_EQ(Count("clCloneKernel failed: 0", 2), 1);
  unsetenv("OV_SHIM_NO_CLONE");
  // Unlike a failed kernel creation, a failed clone leaves the stage able to initialise again.
  ASSERT_EQ(stage.InitFor(CV_8UC1), 0);

  cv::Mat a(8, 8, CV_8UC1, cv::Scalar(1)), b = a.clone(), out(8, 8, CV_8UC1);
  ASSERT_EQ(stage.SetInputImage(a, 0, 4), 0);
  EXPECT_EQ(GetSVMBlock(a)->device_owned, 1);
  setenv("OV_SHIM_FAIL_SETARG", "1", 1);
  int cols = 8;
  EXPECT_EQ(stage.SetKernelArg(3, sizeof(int), &cols), -1);
  EXPECT_EQ(Count("func add2d set 3 arg failed. errnum-49", 2), 1) << ovgpu::Dump();
  // The failed argument call belongs to slot 3, yet the matrix bound at slot 0 is returned too.
  // Otherwise the caller would be left with a block the device still owns.
  EXPECT_EQ(GetSVMBlock(a)->device_owned, 0);  // slots handed back to the host
  EXPECT_EQ(stage.SetInputImage(b, 1, 4), -1);
  EXPECT_EQ(Count("clSetKernelArgSVMPointer -49", 2), 1);
  float table[4] = {0};
  EXPECT_EQ(stage.SetKernelPtr(5, sizeof(table), table, 4), -1);
  unsetenv("OV_SHIM_FAIL_SETARG");

  // The same stage recovers once the failure is gone, because Run binds every argument anew.
  ASSERT_EQ(stage.Run(a, b, out), 0);
  setenv("OV_SHIM_FAIL_ENQUEUE", "1", 1);
  EXPECT_EQ(stage.RunKernel(8, 8, 8, 8), -1);
  EXPECT_EQ(Count("func add2d queuing kernel for execution.-5", 2), 1);
  unsetenv("OV_SHIM_FAIL_ENQUEUE");

  setenv("OV_SHIM_SVM_ALLOC_NULL", "1", 1);
  // An index not used before, so there is no earlier buffer to reuse and an allocation has to be
  // attempted.
  EXPECT_EQ(stage.SetKernelPtr(6, 64, table, 4), -1);
  EXPECT_EQ(Count("create buffer failed", 2), 1);
  unsetenv("OV_SHIM_SVM_ALLOC_NULL");

  setenv("OV_SHIM_FAIL_MAP", "1", 1);
  EXPECT_EQ(stage.SetInputImage(a, 0, 4), 0);  // already device side: no map needed
  cv::Mat got;
  // Fetching needs the block mapped for the host, so here the failure does show. The slot survives
  // it: the same call succeeds below.
  EXPECT_EQ(stage.GetOutputImage(got, 0, 4, false), -27);
  unsetenv("OV_SHIM_FAIL_MAP");
  EXPECT_EQ(stage.GetOutputImage(got, 0, 4, false), 0);
}

TEST(KernelParam, PointerArgumentsMatchLookupTableOnCpu) {
  ASSERT_TRUE(ovgpu::EnableGpu());
  AddStage stage;
  ASSERT_EQ(stage.Init(stage.source, "lut", " -D T=uchar -D ADD(x,y)=x", "uchar"), 0);
  cv::Mat a(31, 17, CV_8UC1);
  cv::randu(a, 0, 256);
  cv::Mat out(a.size(), CV_32FC1);
  cv::Mat tables[2] = {cv::Mat(1, 256, CV_32FC1), cv::Mat()};
  cv::randu(tables[0], -10.f, 10.f);
  // Twice the first table, so a second round that still used the old contents would give wrong
  // results.
  tables[1] = tables[0] * 2;
  cv::Mat refs[2];
  cv::LUT(a, tables[0], refs[0]);
  cv::LUT(a, tables[1], refs[1]);
  // Counted after the matrices exist, because their own memory may come from the same call.
  const long allocs = ovgpu::ShimCount("clSVMAlloc");
  for (int round = 0; round < 2; ++round) {
    int n = static_cast<int>(a.total());
    ASSERT_EQ(stage.SetInputImage(a, 0, 4), 0);
    ASSERT_EQ(stage.SetInputImage(out, 1, 2), 0);
    ASSERT_EQ(stage.SetKernelPtr(2, 256 * sizeof(float), tables[round].ptr<float>(), 4), 0);
    ASSERT_EQ(stage.SetKernelArg(3, sizeof(int), &n), 0);
    // The 527 pixels are rounded up to 576 items, nine groups of 64.
    ASSERT_EQ(stage.RunKernel(64, 0, n, 0), 0);
    ASSERT_EQ(stage.GetOutputImage(a, 0, 4, false), 0);
    ASSERT_EQ(stage.GetOutputImage(out, 1, 2, false), 0);
    EXPECT_EQ(cv::norm(out, refs[round], cv::NORM_INF), 0.0);
  }
  EXPECT_EQ(ovgpu::ShimCount("clSVMAlloc"), allocs + 1);  // buffer kept while the size holds
}

TEST(KernelParam, WrappersOnSeveralThreadsBuildOnceAndStayCorrect) {
  // Counts builds and cached kernels, which live as long as the process: a fresh one.
  ovtest::InFreshProcess([&] {
    ASSERT_TRUE(ovgpu::EnableGpu());
    SetParallelThread(1);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value, since the loop changes it while threads run.
      // Errors go into an atomic counter that the main thread checks after joining.
      threads.emplace_back([t, &failures] {
        AddStage stage;
        for (int round = 0; round < 10; ++round) {
          if (stage.InitFor(CV_16UC1) != 0) {
            ++failures;
            return;
          }
          // Every thread has its own height and values, so mixed-up buffers would be noticed. Up
          // to round 5 the sum fits, at most 503 + 65000 = 65503; from round 6 on it saturates at
          // 65535.
          cv::Mat a(24 + t, 40, CV_16UC1, cv::Scalar(round * 100 + t));
          cv::Mat b(24 + t, 40, CV_16UC1, cv::Scalar(65000));
          cv::Mat out(a.size(), CV_16UC1);
          if (stage.Run(a, b, out) != 0) {
            ++failures;
            return;
          }
          cv::Mat ref;
          cv::add(a, b, ref);
          if (cv::norm(out, ref, cv::NORM_INF) != 0) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Forty InitFor calls with equal options lead to a single build. The absolute count holds
    // because the process is fresh.
    EXPECT_EQ(ovgpu::ShimCount("clCreateProgramWithSource"), 1);  // one build for all threads
    EXPECT_EQ(CL_CONTEXT::GetInstance()->kernel_cache.size(), 1u);
  });
}
