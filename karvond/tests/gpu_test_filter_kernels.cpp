// The depth-filter kernels on PoCL against their CPU paths, on sizes that are
// and are not multiples of 4 and 32 (the latter must come back from the CPU
// path, with nothing stored outside the image).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "cl_params.h"
#include "gpu_test_common_util.h"
#include "kalman_filter.h"
#include "ov_image_filter_cl.h"
#include "test_filter_util.h"

using ftest::Rec;

namespace {

struct Size2 {
  int rows, cols;
};
const Size2 kSizes[] = {{64, 96}, {48, 36}, {40, 44}, {37, 53}, {30, 34}};

// Output with a guard band around it: a store past the image shows up there.
struct Guarded {
  cv::Mat whole, view;
  Guarded(int rows, int cols, int type) {
    whole = cv::Mat(rows + 8, cols, type, cv::Scalar::all(4321));
    view = whole.rowRange(4, 4 + rows);
  }
  bool GuardIntact() const {
    return cv::countNonZero(whole.rowRange(0, 4) != 4321) == 0 &&
           cv::countNonZero(whole.rowRange(whole.rows - 4, whole.rows) != 4321) == 0;
  }
};

// The GPU switch of the library is one-shot; tests flip the runtime flag.
void Gpu(bool on) { is_gpu_valid.store(on ? 1 : 0); }

}  // namespace

TEST(FilterKernelsGpu, MedianMatchesCpu) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  uint64_t seed = 1;
  for (const auto& s : kSizes)
    for (int r : {1, 2}) {
      cv::Mat src = ftest::Depth(s.rows, s.cols, seed++), ref;
      cv::medianBlur(src, ref, 2 * r + 1);
      Guarded g(s.rows, s.cols, CV_16UC1);
      OvMat in = Rec(src), out = Rec(g.view);
      ASSERT_EQ(0, ApplyMedianFilter(&in, &out, r));
      cv::Mat got = OvMat2CvMat(out);
      EXPECT_EQ(0, cv::norm(ref, got, cv::NORM_INF)) << s.rows << "x" << s.cols << " r" << r;
      EXPECT_TRUE(g.GuardIntact());
    }
  // The wrapper itself on a size of whole blocks, and the generic kernels' text.
  MedianFilter_CL k;
  cv::Mat src = ftest::Depth(32, 64, 99), dst(32, 64, CV_16UC1), ref;
  cv::medianBlur(src, ref, 5);
  ASSERT_EQ(0, k.run(src, &dst, 5));
  EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF));
  EXPECT_NE(std::string::npos, MedianProgramText().find("__kernel void medianFilter3("));
  EXPECT_NE(std::string::npos, MedianProgramText().find("__kernel void medianFilter5("));
  cv::Mat two(8, 8, CV_16UC2);
  EXPECT_EQ(-4, k.run(two, &dst, 3));
  // Three sizes of whole blocks, two radii each, ran the kernel.
  EXPECT_EQ(6, ovgpu::Count(" ms OPENCL")) << ovgpu::Dump();
  EXPECT_EQ(4, ovgpu::Count(" ms cpu"));
}

TEST(FilterKernelsGpu, GenericMedianKernelsOnFloat) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  for (int ks : {3, 5}) {
    struct Wrap : Kernel_Param {};
    Wrap w;
    cv::Mat src(21, 27, CV_32FC1), dst(21, 27, CV_32FC1), ref;
    cv::RNG(ks).fill(src, cv::RNG::UNIFORM, 0.0f, 10.0f);
    cv::medianBlur(src, ref, ks);
    ASSERT_EQ(0, w.Init(MedianProgramText(), ks == 3 ? "medianFilter3" : "medianFilter5", FilterTypeOptions("float", 1),
                        "float"));
    const int step = static_cast<int>(src.step[0]), off = 0, rows = src.rows, cols = src.cols;
    ASSERT_EQ(0, w.SetInputImage(src, 0, OV_CL_READ_ONLY));
    ASSERT_EQ(0, w.SetInputImage(dst, 1, OV_CL_WRITE_ONLY));
    w.SetKernelArg(2, 4, &step);
    w.SetKernelArg(3, 4, &off);
    w.SetKernelArg(4, 4, &rows);
    w.SetKernelArg(5, 4, &cols);
    ASSERT_EQ(0, w.RunKernel(16, 16, cols, rows));
    ASSERT_EQ(0, w.GetOutputImage(dst, 1));
    EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF)) << ks;
  }
}

namespace {

// The flying-pixel rule of one path, pixel by pixel: the window is (2w+1)^2
// (the kernel's is 5 x 5 for r = 2 and 3 x 3 otherwise), zeros count as 65535
// for the minimum; the CPU leaves values of 32767 and above out of the
// maximum, keeps a spread equal to the threshold and clears a pixel whose
// maximum is below its minimum; the kernel clears from the threshold on.
cv::Mat FlyReference(const cv::Mat& src, int r, float k1, float k0, bool kernel) {
  const int w = kernel ? (r == 2 ? 2 : 1) : r;
  cv::Mat out = src.clone();
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < src.cols; ++x) {
      const int v = src.at<uint16_t>(y, x);
      if (v == 0) continue;
      int mn = 65535, mx = 0;
      for (int yy = std::max(0, y - w); yy <= std::min(src.rows - 1, y + w); ++yy)
        for (int xx = std::max(0, x - w); xx <= std::min(src.cols - 1, x + w); ++xx) {
          const int s = src.at<uint16_t>(yy, xx);
          mn = std::min(mn, s == 0 ? 65535 : s);
          mx = std::max(mx, !kernel && s >= 32767 ? 0 : s);
        }
      const float thr = std::fmaf(static_cast<float>(v), k1, k0);
      const float spread = static_cast<float>(mx - mn);
      const bool clear = kernel ? !(spread < thr) : (mx < mn || spread > thr);
      if (clear) out.at<uint16_t>(y, x) = 0;
    }
  return out;
}

// Depth with clusters of 32767 and above (invalid and saturated codes).
cv::Mat DepthWithSaturation(int rows, int cols, uint64_t seed) {
  cv::Mat d = ftest::Depth(rows, cols, seed);
  cv::RNG rng(seed + 1000);
  static const uint16_t kHigh[] = {32767, 32768, 40000, 65535};
  for (int k = 0; k < rows * cols / 40; ++k) {
    const int y = rng.uniform(0, rows), x = rng.uniform(0, cols);
    const uint16_t v = kHigh[rng.uniform(0, 4)];
    d.at<uint16_t>(y, x) = v;
    if (x + 1 < cols) d.at<uint16_t>(y, x + 1) = v;
  }
  return d;
}

}  // namespace

TEST(FilterKernelsGpu, FlyPixelMatchesCpu) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  struct Pair {
    float k1, k0;
  };
  // The second pair makes spreads equal to the threshold common; the last
  // clears nearly everything but plain surfaces.
  const Pair pairs[] = {{0.04f, 20.0f}, {0.0f, 30.0f}, {0.001f, 0.5f}, {0.5f, 0.0f}};
  uint64_t seed = 20;
  int kernel_runs = 0, differing = 0;
  for (const auto& s : kSizes)
    for (int r : {0, 1, 2, 3})
      for (const Pair& k : pairs)
        for (bool saturated : {false, true}) {
          SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " r" + std::to_string(r) + " k1 " +
                       std::to_string(k.k1) + " k0 " + std::to_string(k.k0) + (saturated ? " saturated" : ""));
          cv::Mat src = saturated ? DepthWithSaturation(s.rows, s.cols, seed++) : ftest::Depth(s.rows, s.cols, seed++);
          cv::Mat cpu(src.size(), CV_16UC1);
          OvMat a = Rec(src), b = Rec(cpu);
          Guarded g(s.rows, s.cols, CV_16UC1);
          OvMat c = Rec(g.view);
          const int before = ovgpu::Count(" ms OPENCL");
          ASSERT_EQ(0, ApplyRmflypixelFilter(&a, &c, r, k.k1, k.k0));
          const bool on_device = ovgpu::Count(" ms OPENCL") == before + 1;
          // Images of whole 4 x 4 blocks run the kernel; others the CPU path.
          EXPECT_EQ(s.rows % 4 == 0 && s.cols % 4 == 0, on_device);
          Gpu(false);
          ASSERT_EQ(0, ApplyRmflypixelFilter(&a, &b, r, k.k1, k.k0));
          Gpu(true);
          const cv::Mat gpu = OvMat2CvMat(c);
          EXPECT_EQ(0, cv::norm(FlyReference(src, r, k.k1, k.k0, false), cpu, cv::NORM_INF)) << "cpu";
          EXPECT_EQ(0, cv::norm(FlyReference(src, r, k.k1, k.k0, on_device), gpu, cv::NORM_INF)) << "device";
          // Below 32767, with r = 1 or 2 and no spread equal to the threshold, the paths agree.
          if (!saturated && (r == 1 || r == 2) && k.k1 == 0.04f) {
            EXPECT_EQ(0, cv::norm(cpu, gpu, cv::NORM_INF));
          }
          if (on_device) ++kernel_runs;
          if (on_device && cv::norm(cpu, gpu, cv::NORM_INF) != 0) ++differing;
          EXPECT_TRUE(g.GuardIntact());
        }
  EXPECT_EQ(3 * 4 * 4 * 2, kernel_runs);
  EXPECT_GT(differing, 30) << "the cases must reach the points where the two paths differ";
}

TEST(FilterKernelsGpu, BilateralMatchesCpuInside) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  uint64_t seed = 40;
  for (const auto& s : kSizes) {
    cv::Mat dep = ftest::Depth(s.rows, s.cols, seed++), amp(s.rows, s.cols, CV_16UC1);
    cv::RNG(seed).fill(amp, cv::RNG::UNIFORM, 100, 400);
    cv::Mat cpu(dep.size(), CV_16UC1);
    OvMat o1 = Rec(cpu);
    Guarded g(s.rows, s.cols, CV_16UC1);
    OvMat o2 = Rec(g.view);
    ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &o2, 40, 40));
    Gpu(false);
    ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &o1, 40, 40));
    Gpu(true);
    cv::Mat gpu = OvMat2CvMat(o2);
    // The kernel replicates the border where the CPU leaves neighbours out.
    const bool blocks = s.rows % 4 == 0 && s.cols % 4 == 0;
    const cv::Rect inner = blocks ? cv::Rect(2, 2, s.cols - 4, s.rows - 4) : cv::Rect(0, 0, s.cols, s.rows);
    EXPECT_EQ(0, cv::norm(cpu(inner), gpu(inner), cv::NORM_INF)) << s.rows << "x" << s.cols;
    EXPECT_TRUE(g.GuardIntact());
  }
  // Sigmas whose weighted sum overflows (the quotient is infinite: it
  // saturates) or whose weights are infinite (not a number: 0) give the same
  // on both.
  for (float sigma : {3.3e16f, 1e30f}) {
    cv::Mat deep(32, 32, CV_16UC1, cv::Scalar(60000)), flat(32, 32, CV_16UC1, cv::Scalar(200));
    cv::Mat cpu(deep.size(), CV_16UC1), gpu(deep.size(), CV_16UC1);
    OvMat oc = Rec(cpu), og = Rec(gpu);
    ASSERT_EQ(0, ApplyBilateralFilter(Rec(flat), Rec(deep), &og, sigma, sigma));
    Gpu(false);
    ASSERT_EQ(0, ApplyBilateralFilter(Rec(flat), Rec(deep), &oc, sigma, sigma));
    Gpu(true);
    EXPECT_EQ(sigma < 1e20f ? 65535 : 0, cpu.at<uint16_t>(16, 16)) << sigma;
    EXPECT_EQ(0, cv::norm(cpu, gpu, cv::NORM_INF)) << sigma;
  }
  // In place the kernel still reads the unfiltered depth.
  cv::Mat dep = ftest::Depth(32, 32, 7), amp(32, 32, CV_16UC1, cv::Scalar(200)), sep(32, 32, CV_16UC1);
  OvMat o = Rec(sep), none;
  ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &o, 30, 30));
  ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &none, 30, 30));
  EXPECT_EQ(0, cv::norm(sep, dep, cv::NORM_INF));
  EXPECT_EQ(7, ovgpu::Count("ms OPENCL")) << ovgpu::Dump();
}

TEST(FilterKernelsGpu, KalmanMatchesCpuEngine) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  for (const auto& s : {Size2{24, 40}, Size2{7, 9}}) {
    ftest::Handle gpu_h, cpu_h;
    void* gh = gpu_h.h();
    void* ch = cpu_h.h();
    cv::RNG rng(3);
    int exact = 0, total = 0;
    for (int f = 0; f < 25; ++f) {
      cv::Mat z(s.rows, s.cols, CV_16UC1);
      for (int i = 0; i < s.rows * s.cols; ++i)
        z.at<uint16_t>(i / s.cols, i % s.cols) = static_cast<uint16_t>(
            i % 13 == 0 ? 0 : 800 + i * 3 + rng.uniform(-5, 6) + (f > 15 && i % 7 == 0 ? 300 : 0));
      cv::Mat a(z.size(), CV_16UC1), b(z.size(), CV_16UC1);
      OvMat in = Rec(z), oa = Rec(a), ob = Rec(b);
      Gpu(true);
      ASSERT_EQ(0, ApplyKalmanFilter(&in, &oa, &gh, 0.01f));
      Gpu(false);
      ASSERT_EQ(0, ApplyKalmanFilter(&in, &ob, &ch, 0.01f));
      // The kernel cuts the fraction off, the CPU rounds.
      EXPECT_LE(cv::norm(a, b, cv::NORM_INF), 1) << "frame " << f;
      exact += s.rows * s.cols - cv::countNonZero(a != b);
      total += s.rows * s.cols;
    }
    EXPECT_GT(exact, total / 3);
    EXPECT_FALSE(gpu_h.p->kalman_cpu);  // the GPU handle never fell back
  }
  // A saturated measurement passes through the kernel and its state is kept.
  ftest::Handle h;
  void* hp = h.h();
  Gpu(true);
  cv::Mat z(4, 8, CV_16UC1, cv::Scalar(65535)), o(4, 8, CV_16UC1);
  OvMat in = Rec(z), out = Rec(o);
  ASSERT_EQ(0, ApplyKalmanFilter(&in, &out, &hp, 0.01f));
  EXPECT_EQ(0, cv::norm(o, z, cv::NORM_INF));
  EXPECT_EQ(51, ovgpu::Count("ms OPENCL"));
}

// The five state buffers of the Kalman kernel are made again for each new
// size: the old ones go first, and the last ones go with the handle.
TEST(FilterKernelsGpu, KalmanStateBuffersFollowTheSize) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  Gpu(true);
  const long before = ovgpu::ShimLive("mem");
  {
    ftest::Handle h;
    void* hp = h.h();
    for (const auto& s : {Size2{24, 40}, Size2{7, 9}, Size2{24, 40}, Size2{30, 34}, Size2{30, 34}}) {
      cv::Mat z = ftest::Depth(s.rows, s.cols, 5), o(z.size(), CV_16UC1);
      OvMat in = Rec(z), out = Rec(o);
      ASSERT_EQ(0, ApplyKalmanFilter(&in, &out, &hp, 0.01f));
      EXPECT_EQ(before + 5, ovgpu::ShimLive("mem")) << s.rows << "x" << s.cols;
    }
    EXPECT_FALSE(h.p->kalman_cpu);
  }
  EXPECT_EQ(before, ovgpu::ShimLive("mem"));
  EXPECT_EQ(5, ovgpu::Count("ms OPENCL"));
}

// A state kernel whose arguments cannot be set: its five buffers go at
// once, and the frame is filtered on the CPU as a handle without a GPU does.
TEST(FilterKernelsGpu, KalmanSetUpFailureFreesItsBuffers) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  const long before = ovgpu::ShimLive("mem");
  {
    ftest::Handle h, cpu_h;
    void* hp = h.h();
    void* cp = cpu_h.h();
    for (int f = 0; f < 3; ++f) {
      cv::Mat z = ftest::Depth(24, 40, 11 + f), o(z.size(), CV_16UC1), want(z.size(), CV_16UC1);
      OvMat in = Rec(z), out = Rec(o), ref = Rec(want);
      Gpu(true);
      if (f == 0) setenv("OV_SHIM_FAIL_SETARG", "1", 1);
      const int r = ApplyKalmanFilter(&in, &out, &hp, 0.01f);
      unsetenv("OV_SHIM_FAIL_SETARG");
      ASSERT_EQ(0, r) << "frame " << f;
      EXPECT_EQ(before, ovgpu::ShimLive("mem")) << "frame " << f;
      Gpu(false);
      ASSERT_EQ(0, ApplyKalmanFilter(&in, &ref, &cp, 0.01f));
      EXPECT_EQ(0, cv::norm(o, want, cv::NORM_INF)) << "frame " << f;
    }
    EXPECT_TRUE(h.p->kalman_cpu);
  }
  EXPECT_EQ(before, ovgpu::ShimLive("mem"));
  EXPECT_EQ(0, ovgpu::Count("ms OPENCL"));
}
