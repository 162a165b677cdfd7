// The handle's stages with GPU use on (PoCL through the GPU-presenting
// shim): the same results as the CPU, images mapped back for the host.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "handle_test_util.h"

namespace {

using htest::P;
using htest::Rec;

bool EnableGpu() {
  qv::G_QV_CL_CACHE_PATH = std::filesystem::current_path().string() + "/clc/";
  SetEnableGpu(true);
  return GetGpuEnable();
}

// CPU reference of the same frame, computed on a handle before GPU use.
cv::Mat CpuDepthToZ(const cv::Mat& depth, int offset, int minimum, int maximum) {
  void* h = htest::Calibrated();
  cv::Mat copy = depth.clone();
  EXPECT_EQ(0, SetSrcImage(h, Rec(copy), OvMat(), OvMat()));
  EXPECT_EQ(0, ApplyDepthToZ(h, offset, minimum, maximum));
  cv::Mat out = P(h)->cur_depth.clone();
  ReleaseHandle(&h);
  return out;
}

TEST(HandleStagesGpu, DepthToZRunsTheKernelAndMatchesTheCpu) {
  htest::CaptureLog();
  const cv::Mat depth = htest::RandomDepth(48, 64, 0, 8000, 90);
  const int offset = 12, minimum = 300, maximum = 6000;
  const cv::Mat cpu = CpuDepthToZ(depth, offset, minimum, maximum);
  if (!EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  void* h = htest::Calibrated();
  cv::Mat mine = depth.clone();
  ASSERT_EQ(0, SetSrcImage(h, Rec(mine), OvMat(), OvMat()));
  htest::ClearLog();
  ASSERT_EQ(0, ApplyDepthToZ(h, offset, minimum, maximum));
  EXPECT_EQ(1, htest::Count(" ms OPENCL ", 0));
  EXPECT_EQ(P(h)->depth_z_out.data, P(h)->cur_depth.data);
  EXPECT_EQ(0, cv::norm(mine, depth, cv::NORM_INF)) << "the kernel leaves the caller's buffer alone";
  OvMat out;
  ASSERT_EQ(0, GetDstImage(h, &out, nullptr, nullptr));
  const cv::Mat gpu = htest::View(out);
  const cv::Mat& ratio = P(h)->intr_info->ray_inv_norm;
  for (int r = 0; r < gpu.rows; ++r)
    for (int c = 0; c < gpu.cols; ++c) {
      const uint16_t a = cpu.at<uint16_t>(r, c), b = gpu.at<uint16_t>(r, c);
      if (a == b) continue;
      const float z = std::fmaf(depth.at<uint16_t>(r, c), ratio.at<float>(r, c), static_cast<float>(offset));
      EXPECT_TRUE(z > maximum && z < maximum + 1 && a == maximum && b == 0) << r << "," << c;
    }
  ReleaseHandle(&h);
}

TEST(HandleStagesGpu, ZBackToDistanceOnKernelOutput) {
  if (!EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  void* h = htest::Calibrated();
  const cv::Mat depth = htest::RandomDepth(48, 64, 300, 6000, 94);
  cv::Mat mine = depth.clone();
  ASSERT_EQ(0, SetSrcImage(h, Rec(mine), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
  ASSERT_EQ(0, ApplyZToDepth(h));  // reads the kernel's shared-memory output
  OvMat out;
  ASSERT_EQ(0, GetDstImage(h, &out, nullptr, nullptr));
  cv::Mat diff;
  cv::absdiff(htest::View(out), depth, diff);
  double worst = 0;
  cv::minMaxLoc(diff, nullptr, &worst);
  EXPECT_LE(worst, 2.0);
  ReleaseHandle(&h);
}

TEST(HandleStagesGpu, BinningHalfTakesEverySecondPixel) {
  if (!EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  void* h = htest::Calibrated();
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 0.5f, 2, 3, 12, 13));
  cv::Mat depth = htest::RandomDepth(48, 64, 1, 60000, 91);
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
  OvMat out;
  ASSERT_EQ(0, GetDstImage(h, &out, nullptr, nullptr));
  const cv::Mat got = htest::View(out);
  ASSERT_EQ(cv::Size(10, 10), got.size());
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      ASSERT_EQ(depth.at<uint16_t>(2 * (3 + y), 2 * (2 + x)), got.at<uint16_t>(y, x)) << x << "," << y;
  ReleaseHandle(&h);
}

TEST(HandleStagesGpu, FrameToCloudMatchesTheCpu) {
  const cv::Mat depth = htest::RandomDepth(48, 64, 200, 5000, 92);
  auto run = [&](cv::Mat* cloud) {
    void* h = htest::Calibrated();
    ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 1.0f, 0, 0, 0, 0));
    cv::Mat copy = depth.clone();
    ASSERT_EQ(0, SetSrcImage(h, Rec(copy), OvMat(), OvMat()));
    ASSERT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
    ASSERT_EQ(0, ApplyUndistort(h, IMAGE_TOF));
    OvMat out;
    ASSERT_EQ(0, GetPointCloud(h, &out, -1));
    *cloud = htest::View(out).clone();
    ReleaseHandle(&h);
  };
  cv::Mat cpu, gpu;
  run(&cpu);
  if (!EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  run(&gpu);
  ASSERT_EQ(cpu.size(), gpu.size());
  // The kernel and the CPU differ only at the range bounds (none here); the
  // remap may pick a neighbour where a map value sits on a pixel edge.
  cv::Mat diff;
  cv::absdiff(cpu.reshape(1), gpu.reshape(1), diff);
  EXPECT_LE(cv::countNonZero(diff > 1e-3), 15);
}

}  // namespace

namespace {

// With GPU use on, the camera model keeps its registration kernels in the
// slots of the handle that owns it.
TEST(HandleStagesGpu, RegistrationKeepsItsKernelsInTheHandle) {
  // A smooth slanted surface: both paths may pick neighbouring samples.
  cv::Mat depth(48, 64, CV_16UC1);
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c) depth.at<uint16_t>(r, c) = static_cast<uint16_t>(1500 + 3 * c + 2 * r);
  cv::Mat cpu_dense;
  {
    void* h = htest::Calibrated();
    cv::Mat copy = depth.clone();
    ASSERT_EQ(0, SetSrcImage(h, Rec(copy), OvMat(), OvMat()));
    ASSERT_EQ(0, ApplyRgbD(h));
    cpu_dense = P(h)->cur_depth.clone();
    ReleaseHandle(&h);
  }
  if (!EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  for (bool sparse : {false, true}) {
    void* h = htest::Calibrated();
    cv::Mat copy = depth.clone();
    ASSERT_EQ(0, SetSrcImage(h, Rec(copy), OvMat(), OvMat()));
    ASSERT_EQ(0, sparse ? ApplyRgbDSparse(h) : ApplyRgbD(h));
    EXPECT_TRUE(sparse ? static_cast<bool>(P(h)->rgbd_sparse_cl) : static_cast<bool>(P(h)->rgbd_cl));
    OvMat out;
    ASSERT_EQ(0, GetDstImage(h, &out, nullptr, nullptr));
    EXPECT_EQ(72, out.rows);
    EXPECT_EQ(96, out.cols);
    if (!sparse) {
      // Same kind of result as the CPU: where both have depth it nearly agrees.
      cv::Mat gpu = htest::View(out), diff;
      cv::absdiff(gpu, cpu_dense, diff);
      const cv::Mat both = (gpu > 0) & (cpu_dense > 0);
      EXPECT_GT(cv::countNonZero(both & (diff <= 10)), cv::countNonZero(both) * 9 / 10);
    }
    ReleaseHandle(&h);
  }
}

}  // namespace
