// CPU remapping against cv::remap, and the refusals of ov_remap.
#include <gtest/gtest.h>

#include <limits>

#include <opencv2/imgproc.hpp>

#include "ov_common_inside.h"

#include "ov_image_process_impl.h"

namespace {

// Fills both coordinate maps at the size of the output, with values spread over the source and a
// little past it. For a source 45 wide, x runs from -2 up to 46 while valid columns are 0 to 44,
// so some lookups miss on each side and take the border value. The fixed seed gives the same maps
// on every run.
void Maps(cv::Size dst, cv::Size src, cv::Mat& mx, cv::Mat& my) {
  mx.create(dst, CV_32FC1);
  my.create(dst, CV_32FC1);
  cv::RNG rng(7);
  for (int r = 0; r < dst.height; ++r)
    for (int c = 0; c < dst.width; ++c) {
      mx.at<float>(r, c) = rng.uniform(-2.f, src.width + 1.f);
      my.at<float>(r, c) = rng.uniform(-2.f, src.height + 1.f);
    }
}

TEST(GeomRemap, CpuMatchesOpenCV) {
  struct Case {
    int type;
    // Handed unchanged to both remaps: 0 is cv::INTER_NEAREST, 1 is cv::INTER_LINEAR.
    int interp;
  } cases[] = {{CV_8UC1, 0},  {CV_8UC1, 1},  {CV_8UC3, 1},  {CV_8UC4, 0},
               {CV_32FC1, 1}, {CV_32FC3, 0}, {CV_16SC1, 1}, {CV_64FC1, 1}};
  for (const auto& c : cases) {
    cv::Mat src(37, 45, c.type);
    cv::randu(src, 0, 200);
    cv::Mat mx, my, dst;
    Maps(cv::Size(29, 23), src.size(), mx, my);
    ASSERT_EQ(qv::ov_remap(src, dst, mx, my, c.interp), 0);
    cv::Mat ref;
    cv::remap(src, ref, mx, my, c.interp, cv::BORDER_CONSTANT, cv::Scalar());
    ASSERT_EQ(dst.size(), cv::Size(29, 23));
    ASSERT_EQ(dst.type(), c.type);
    // The infinity norm is the largest single difference, so 0.0 demands equality in every
    // element, floating-point types included.
    EXPECT_EQ(cv::norm(dst, ref, cv::NORM_INF), 0.0) << c.type << " " << c.interp;
  }
}

TEST(GeomRemap, DepthAlwaysNearestOnCpu) {
  cv::Mat src(20, 20, CV_16UC1);
  cv::randu(src, 0, 5000);
  cv::Mat mx, my, dst;
  Maps(cv::Size(16, 16), src.size(), mx, my);
  // Linear is requested, yet the reference below is nearest: blending 1000 and 3000 across an edge
  // would give 2000, a depth nobody measured.
  ASSERT_EQ(qv::ov_remap(src, dst, mx, my, 1), 0);
  cv::Mat ref;
  cv::remap(src, ref, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
  EXPECT_EQ(cv::norm(dst, ref, cv::NORM_INF), 0.0);
}

// The kept source indices of 16-bit depth against cv::remap nearest: maps
// at and between half pixels, outside on every side, far outside (beyond the
// 16-bit range), NaN and infinities; one and four threads; the table is made
// once and reused, and a non-16-bit source takes ov_remap.
TEST(GeomRemap, KeptOffsetsEqualOpenCvNearest) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The values around 40 straddle the last column of the 41-wide image. The draws below use 17,
  // the number of entries, as their exclusive bound, so the two must change together.
  const float specials[] = {-0.5f, -0.51f, -0.49f, 0.5f,     1.5f,      2.5f, 38.5f, 39.5f, 40.49f,
                            40.5f, -1e6f,  1e6f,   32767.6f, -32768.7f, nan,  inf,   -inf};
  cv::RNG rng(3);
  for (const int threads : {1, 4}) {
    SetParallelThread(threads);
    // The 5 x 1 image has fewer rows than the four threads.
    for (const cv::Size size : {cv::Size(41, 33), cv::Size(640, 480), cv::Size(5, 1)}) {
      cv::Mat src(size, CV_16UC1);
      rng.fill(src, cv::RNG::UNIFORM, 0, 65536);
      cv::Mat mx(size, CV_32FC1), my(size, CV_32FC1);
      for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
          // 0 puts a special value in x, 1 puts one in y, and 2 or 3 leave both within three
          // pixels of the identity. A pixel thus never has two special coordinates, and a bad one
          // must be rejected on its own.
          const int pick = rng.uniform(0, 4);
          mx.at<float>(r, c) =
              pick == 0 ? specials[rng.uniform(0, 17)] : c + static_cast<float>(rng.uniform(-3.0, 3.0));
          my.at<float>(r, c) =
              pick == 1 ? specials[rng.uniform(0, 17)] : r + static_cast<float>(rng.uniform(-3.0, 3.0));
        }
      cv::Mat ref, dst, offsets;
      cv::remap(src, ref, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
      // The offsets start empty, so this call has to build them. Passing 1 here and 0 below must
      // both give nearest for 16-bit depth.
      ASSERT_EQ(qv::ov_remap_kept(src, dst, mx, my, offsets, 1), 0);
      EXPECT_EQ(cv::norm(dst, ref, cv::NORM_INF), 0.0) << size << " threads " << threads;
      ASSERT_EQ(offsets.size(), size);
      const int* table = offsets.ptr<int>();
      // The offsets depend on the maps and not on pixel values, so they stay valid for other
      // contents of the same size.
      rng.fill(src, cv::RNG::UNIFORM, 0, 65536);  // a new frame through the same table
      cv::remap(src, ref, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
      ASSERT_EQ(qv::ov_remap_kept(src, dst, mx, my, offsets, 0), 0);
      EXPECT_EQ(cv::norm(dst, ref, cv::NORM_INF), 0.0) << size << " threads " << threads;
      EXPECT_EQ(table, offsets.ptr<int>());
      cv::Mat fsrc;
      src.convertTo(fsrc, CV_32F);
      cv::Mat fdst, fref;
      // The filled table is passed along, but the result must equal linear interpolation, which
      // stored nearest indices could not produce.
      ASSERT_EQ(qv::ov_remap_kept(fsrc, fdst, mx, my, offsets, 1), 0);
      cv::remap(fsrc, fref, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
      EXPECT_EQ(cv::norm(fdst, fref, cv::NORM_INF), 0.0) << size;
    }
  }
  // The thread count outlives this test, so later ones would otherwise inherit four.
  SetParallelThread(1);
}

TEST(GeomRemap, DestinationHandling) {
  cv::Mat src(20, 20, CV_8UC1, cv::Scalar(9));
  cv::Mat mx, my;
  Maps(cv::Size(16, 12), src.size(), mx, my);
  cv::Mat dst(12, 16, CV_8UC1);
  const uchar* buf = dst.data;
  ASSERT_EQ(qv::ov_remap(src, dst, mx, my, 0), 0);
  EXPECT_EQ(dst.data, buf);  // right size and type: buffer kept
  // Differs from the expected result in both size and type, so the call must reallocate it.
  cv::Mat wrong(3, 3, CV_16UC1);
  ASSERT_EQ(qv::ov_remap(src, wrong, mx, my, 0), 0);
  EXPECT_EQ(wrong.size(), cv::Size(16, 12));
  EXPECT_EQ(wrong.type(), CV_8UC1);
}

TEST(GeomRemap, Refusals) {
  cv::Mat uyvy(8, 8, CV_8UC2, cv::Scalar(1, 2));
  cv::Mat mx, my;
  Maps(cv::Size(8, 8), uyvy.size(), mx, my);
  // Starts with another size and type so that the replacement shows: a caller can't count on its
  // old contents after this refusal.
  cv::Mat dst(1, 1, CV_8UC1);
  EXPECT_EQ(qv::ov_remap(uyvy, dst, mx, my, 0), -4);
  EXPECT_EQ(dst.size(), cv::Size(8, 8));  // already replaced
  EXPECT_EQ(dst.type(), CV_8UC2);
  // Maps of unequal sizes: OpenCV's own check, reported as an OpenCV error.
  cv::Mat src(8, 8, CV_8UC1, cv::Scalar(1));
  cv::Mat my_small(4, 8, CV_32FC1, cv::Scalar(0));
  cv::Mat out;
  // The mismatch has to come back as a return code; an escaping cv::Exception would fail the test.
  EXPECT_EQ(qv::ov_remap(src, out, mx, my_small, 0), -26);
}

}  // namespace
