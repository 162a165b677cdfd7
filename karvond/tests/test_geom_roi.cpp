// ROI and binning on the CPU path, against cv::resize and hand-made crops.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "ov_image_process_impl.h"

namespace {

cv::Mat Ramp16(int rows, int cols) {
  cv::Mat m(rows, cols, CV_16UC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<uint16_t>(r, c) = static_cast<uint16_t>(r * 97 + c * 3 + 1);
  return m;
}

TEST(GeomRoi, Construction) {
  struct Case {
    int w, h;
    float s;
    int ltx, lty, brx, bry;
    cv::Rect roi, chroma;
    bool has;
  } cases[] = {
      {640, 480, 0.5f, 10, 20, 110, 70, {10, 20, 100, 50}, {5, 5, 50, 12}, true},
      {640, 480, 0.5f, 110, 70, 10, 20, {0, 0, 320, 240}, {0, 0, 160, 60}, true},   // reversed: whole frame
      {640, 480, 0.5f, 600, 20, 700, 70, {0, 0, 320, 240}, {0, 0, 160, 60}, true},  // outside
      {640, 480, 1.0f, 0, 0, 640, 480, {0, 0, 640, 480}, {0, 0, 320, 120}, false},
      {640, 480, 1.0f, -5, -5, 900, 900, {0, 0, 640, 480}, {0, 0, 320, 120}, false},
  };
  for (const auto& c : cases) {
    qv::RoiBinningParam p(c.w, c.h, c.s, c.ltx, c.lty, c.brx, c.bry);
    EXPECT_EQ(p.roi, c.roi) << c.ltx << "," << c.lty;
    EXPECT_EQ(p.roi_chroma, c.chroma) << c.ltx << "," << c.lty;
    EXPECT_EQ(p.has_roi_binning, c.has);
  }
}

TEST(GeomRoi, NearestBinningMatchesResize) {
  const cv::Mat raw = Ramp16(480, 640);
  for (float s : {0.5f, 0.25f, 1.0f}) {
    qv::RoiBinningParam p(640, 480, s, 10, 20, 110, 70);
    cv::Mat src = raw.clone(), dst;
    ASSERT_EQ(p.apply(src, &dst, false, 0), 0) << s;
    cv::Mat ref;
    cv::resize(raw, ref, cv::Size(), s, s, cv::INTER_NEAREST);
    ASSERT_EQ(dst.size(), cv::Size(100, 50));
    EXPECT_EQ(cv::norm(dst, ref(cv::Rect(10, 20, 100, 50)), cv::NORM_INF), 0.0) << s;
    if (s == 0.5f)  // the top-left pixel of every 2 x 2 block
      EXPECT_EQ(dst.at<uint16_t>(7, 3), raw.at<uint16_t>(2 * (20 + 7), 2 * (10 + 3)));
  }
}

TEST(GeomRoi, NotApplied) {
  qv::RoiBinningParam full(640, 480, 1.0f, 0, 0, 640, 480);
  cv::Mat src = Ramp16(480, 640), dst;
  EXPECT_EQ(full.apply(src, &dst, false, 0), 1);
  EXPECT_EQ(dst.data, src.data);
  qv::RoiBinningParam half(640, 480, 0.5f, 0, 0, 320, 240);
  cv::Mat small = Ramp16(240, 320), d2;
  EXPECT_EQ(half.apply(small, &d2, false, 0), 1);
  EXPECT_EQ(d2.data, small.data);
  // Same matrix as source and destination.
  EXPECT_EQ(half.apply(small, &small, false, 0), 1);
}

TEST(GeomRoi, DestinationReused) {
  qv::RoiBinningParam p(640, 480, 0.5f, 0, 0, 320, 240);
  cv::Mat src = Ramp16(480, 640), dst;
  ASSERT_EQ(p.apply(src, &dst, false, 0), 0);
  const uchar* first = dst.data;
  ASSERT_EQ(p.apply(src, &dst, false, 0), 0);
  EXPECT_EQ(dst.data, first);
}

TEST(GeomRoi, IntrinsicsAdjusted) {
  qv::RoiBinningParam p(640, 480, 0.5f, 10, 20, 110, 70);
  cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
  cv::Mat out = p.apply_on_intr(K);
  cv::Mat expect = (cv::Mat_<double>(3, 3) << 250, 0, 150, 0, 250, 100, 0, 0, 1);
  EXPECT_EQ(cv::norm(out, expect, cv::NORM_INF), 0.0);
  EXPECT_DOUBLE_EQ(K.at<double>(0, 0), 500.0);  // input untouched
}

TEST(GeomRoi, Planar420) {
  cv::Mat src(720, 640, CV_8UC1);
  cv::randu(src, 0, 256);
  qv::RoiBinningParam p(640, 480, 0.5f, 0, 0, 320, 240);
  cv::Mat dst;
  ASSERT_EQ(p.apply(src, &dst, true, 0), 0);
  ASSERT_EQ(dst.size(), cv::Size(320, 360));
  cv::Mat luma;
  cv::resize(src.rowRange(0, 480), luma, cv::Size(), 0.5, 0.5, cv::INTER_NEAREST);
  EXPECT_EQ(cv::norm(dst.rowRange(0, 240), luma, cv::NORM_INF), 0.0);
  // Chroma blocks of 160 x 60 at (0,240), (0,300), (160,240), (160,300).
  const cv::Point to[4] = {{0, 240}, {0, 300}, {160, 240}, {160, 300}};
  const cv::Rect from[4] = {{0, 480, 320, 120}, {0, 600, 320, 120}, {320, 480, 320, 120}, {320, 600, 320, 120}};
  for (int b = 0; b < 4; ++b) {
    cv::Mat ref;
    cv::resize(src(from[b]), ref, cv::Size(), 0.5, 0.5, cv::INTER_NEAREST);
    EXPECT_EQ(cv::norm(dst(cv::Rect(to[b].x, to[b].y, 160, 60)), ref, cv::NORM_INF), 0.0) << b;
  }
}

}  // namespace
