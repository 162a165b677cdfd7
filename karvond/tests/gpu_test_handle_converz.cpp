// The "distance2z" kernel on PoCL against the CPU conversion. The kernel
// tests the range on the float value, the CPU after truncation, so the two
// differ only where z lies strictly between the maximum and the maximum + 1.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "gpu_test_common_util.h"
#include "ov_child.h"
#include "ov_common_inside.h"
#include "ov_image_process_cl.h"
#include "ov_image_process_depthz.h"

namespace {

using ovgpu::EnableGpu;

void CompareWithCpu(int w, int h, int offset, int minimum, int maximum, uint64_t seed) {
  cv::Mat src(h, w, CV_16UC1);
  cv::RNG rng(seed);
  rng.fill(src, cv::RNG::UNIFORM, 0, 9000);
  for (int i = 0; i < src.rows * src.cols; i += 7) src.at<uint16_t>(i / w, i % w) = 0;
  cv::Mat ratio(h, w, CV_32FC1);
  rng.fill(ratio, cv::RNG::UNIFORM, 0.6f, 1.0f);
  // A few exact fractional values just above the maximum.
  if (w * h > 2) {
    src.at<uint16_t>(0, 0) = static_cast<uint16_t>(2 * (maximum - offset) + 1);  // z = maximum + 0.5
    ratio.at<float>(0, 0) = 0.5f;
  }
  cv::Mat cpu = src.clone();
  ASSERT_EQ(0, qv::DepthToZCpu(cpu, ratio, offset, minimum, maximum));
  cv::Mat gpu(h, w, CV_16UC1, cv::Scalar(12345));
  ConverZ_CL conv;
  cv::Mat src_copy = src.clone();
  ASSERT_EQ(0, conv.distance2z(src_copy, gpu, ratio, minimum, maximum, offset));
  ASSERT_EQ(0, CL_CONTEXT::GetInstance()->MapToCPUMem(gpu));
  int differing = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const uint16_t a = cpu.at<uint16_t>(r, c), b = gpu.at<uint16_t>(r, c);
      if (a == b) continue;
      const float z =
          std::fmaf(static_cast<float>(src.at<uint16_t>(r, c)), ratio.at<float>(r, c), static_cast<float>(offset));
      EXPECT_TRUE(z > maximum && z < maximum + 1.0f && a == maximum && b == 0)
          << w << "x" << h << " at " << r << "," << c << " cpu " << a << " gpu " << b << " z " << z;
      ++differing;
    }
  if (w * h > 2 && minimum <= maximum) {
    EXPECT_GE(differing, 1) << "planted " << src.at<uint16_t>(0, 0) << " cpu " << cpu.at<uint16_t>(0, 0) << " gpu "
                            << gpu.at<uint16_t>(0, 0);
  }
}

TEST(HandleConverZGpu, MatchesCpuOnWholeGroupsAndTails) {
  if (!EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  struct Case {
    int w, h, offset, minimum, maximum;
  };
  const Case cases[] = {
      {640, 480, 0, 100, 6000},  // whole groups of eight
      {13, 7, 25, 50, 4000},     // 91 pixels: a tail of three
      {5, 1, -40, 0, 3000},      // fewer than eight pixels
      {33, 1, 0, 7000, 100},     // minimum above maximum clears all
  };
  uint64_t seed = 11;
  for (const auto& tc : cases) CompareWithCpu(tc.w, tc.h, tc.offset, tc.minimum, tc.maximum, seed++);
}

TEST(HandleConverZGpu, RefusesWhatItDoesNotConvert) {
  if (!EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ConverZ_CL conv;
  cv::Mat ratio(4, 4, CV_32FC1, cv::Scalar(1.0f));
  cv::Mat fsrc(4, 4, CV_32FC1, cv::Scalar(100.0f)), fdst(4, 4, CV_32FC1);
  EXPECT_EQ(-1, conv.distance2z(fsrc, fdst, ratio, 0, 1000, 0));  // float depth stays on the CPU
  cv::Mat empty, dst;
  EXPECT_EQ(-4, conv.distance2z(empty, dst, ratio, 0, 1000, 0));
  cv::Mat two(4, 4, CV_16UC2), dst2(4, 4, CV_16UC2);
  EXPECT_EQ(-4, conv.distance2z(two, dst2, ratio, 0, 1000, 0));
}

TEST(HandleConverZGpu, GpuSwitchedOffMeansNoKernel) {
  // The GPU switch holds for the whole process: a fresh one that never turns it on.
  ovtest::InFreshProcess([&] {
    ConverZ_CL conv;  // GPU use never requested in this process
    cv::Mat src(4, 4, CV_16UC1, cv::Scalar(100)), dst(4, 4, CV_16UC1), ratio(4, 4, CV_32FC1, cv::Scalar(1.0f));
    EXPECT_EQ(-1, conv.distance2z(src, dst, ratio, 0, 1000, 0));
  });
}

}  // namespace
