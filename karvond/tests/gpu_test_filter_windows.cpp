// The rectangular-window and cross-window kernels on PoCL against the CPU
// path and the kernel rule written out.
#include <gtest/gtest.h>

#include "gpu_test_common_util.h"
#include "ov_image_filter_cl.h"
#include "test_filter_util.h"
#include "test_filter_window_ref.h"

using ftest::Rec;

// The same ApplyRectFilter call runs twice, once with the GPU on and once with is_gpu_valid
// cleared, so the second result comes from the CPU path.
TEST(FilterWindowsGpu, RectKernelsMatchCpuInside) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  struct Size2 {
    int rows, cols;
  };
  uint64_t seed = 3;
  int blocks = 0;
  for (const auto& s : {Size2{32, 64}, Size2{24, 36}, Size2{23, 31}})
    for (int type : {CV_16UC1, CV_32FC1}) {
      cv::Mat d16 = ftest::Depth(s.rows, s.cols, seed++, 5), src;
      d16.convertTo(src, type);
      // The GPU output starts at 7, so pixels the filter failed to write would show up in the
      // comparison.
      cv::Mat gpu(src.size(), type, cv::Scalar(7)), cpu(src.size(), type);
      OvMat g = Rec(gpu), c = Rec(cpu);
      ASSERT_EQ(0, ApplyRectFilter(Rec(src), &g, 30.0f, 2.0f));
      is_gpu_valid.store(0);
      ASSERT_EQ(0, ApplyRectFilter(Rec(src), &c, 30.0f, 2.0f));
      // Switched back on before the next size, which otherwise would compare the CPU with itself.
      is_gpu_valid.store(1);
      // Rows 0 and rows - 1 differ by design (edge row repeated on the GPU).
      const cv::Rect inner(0, 1, s.cols, s.rows - 2);
      EXPECT_EQ(0, cv::norm(cpu(inner), gpu(inner), cv::NORM_INF)) << s.rows << "x" << s.cols << " type " << type;
      // Only sizes with both sides divisible by 4 should log a kernel run: 32x64 and 24x36 in two
      // types give 4, and 23x31 adds none.
      if (s.rows % 4 == 0 && s.cols % 4 == 0) ++blocks;
    }
  EXPECT_EQ(blocks, ovgpu::Count("ms OPENCL")) << ovgpu::Dump();
}

TEST(FilterWindowsGpu, CrossKernelsFollowTheirRule) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  struct Case {
    float level;
    bool window;
    float param;
    int min_count;
  };
  const Case cases[] = {
      {0.25f, true, 2.75f, 7}, {0.5f, false, 1.5f, 3}, {0.3f, false, 1.7f, 3}, {1.0f, false, 1.0f, 4}};
  for (const auto& c : cases) {
    cv::Mat f(32, 48, CV_32FC1);
    cv::RNG rng(static_cast<uint64_t>(c.level * 100));
    for (int i = 0; i < f.rows; ++i)
      for (int j = 0; j < f.cols; ++j)
        f.at<float>(i, j) = (j < 20 ? 20.0f : 26.0f) + static_cast<float>(rng.uniform(-0.8, 0.8));
    cv::Mat out(f.size(), CV_32FC1);
    OvMat o = Rec(out);
    ASSERT_EQ(0, ApplyCrossFilter(Rec(f), &o, c.level));
    for (int i = 0; i < f.rows; ++i)
      for (int j = 0; j < f.cols; ++j) {
        const float want = wref::CrossKernelPixel(f, i, j, c.param, c.min_count, c.window);
        const float got = out.at<float>(i, j);
        // NaN never equals itself, so a pixel that is NaN on both sides needs its own test.
        ASSERT_TRUE((std::isnan(want) && std::isnan(got)) || want == got)
            << c.level << " at " << i << "," << j << " want " << want << " got " << got;
      }
  }
  // 16-bit input takes the line kernel and writes 0 for rejected pixels.
  cv::Mat d(16, 16, CV_16UC1, cv::Scalar(1000)), out(16, 16, CV_16UC1);
  // One outlier in a flat frame: it must become 0, while (4, 4), well away from it, keeps 1000.
  d.at<uint16_t>(8, 8) = 1400;
  OvMat o = Rec(out);
  ASSERT_EQ(0, ApplyCrossFilter(Rec(d), &o, 0.25f));
  EXPECT_EQ(0, out.at<uint16_t>(8, 8));
  EXPECT_EQ(1000, out.at<uint16_t>(4, 4));
  // Four float cases plus the 16-bit one, each logging one kernel run.
  EXPECT_EQ(5, ovgpu::Count("ms OPENCL")) << ovgpu::Dump();
}
