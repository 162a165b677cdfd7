// ROI and binning on the CPU path, against hand-worked pixels and crops.
#include <gtest/gtest.h>

#include "geom_binning_cases.h"
#include "ov_image_process_impl.h"

namespace {

// A one-pixel slip shows in the values: one column changes a pixel by 3, one row by 97. The
// largest frame used here, 480 x 640, ends at 479 * 97 + 639 * 3 + 1 = 48381, so nothing wraps in
// 16 bits.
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
    // The flag stays true for a rejected ROI at scale 0.5, since binning still has to run; it is
    // false when the scale is 1 and the ROI is the whole frame.
    EXPECT_EQ(p.has_roi_binning, c.has);
  }
}

// Hand-worked pixels of small frames, mono and colour.
TEST(GeomRoi, NearestBinningKeepsTopLeftOfEachBlock) {
  for (const auto& k : geomcase::BinningCases()) {
    for (const cv::Mat& raw : {geomcase::RawMono(), geomcase::RawColour()}) {
      qv::RoiBinningParam p(geomcase::kRawCols, geomcase::kRawRows, k.scale, k.ltx, k.lty, k.brx, k.bry);
      cv::Mat src = raw.clone(), dst;
      ASSERT_EQ(p.apply(src, &dst, false, 0), 0) << k.what;
      // The size and type checks must stop the test on failure, because the loop below indexes dst
      // with the expected dimensions and element type.
      ASSERT_EQ(dst.size(), cv::Size(k.cols, k.rows)) << k.what;
      ASSERT_EQ(dst.type(), raw.type()) << k.what;
      for (int i = 0; i < k.rows * k.cols; ++i) {
        // k.want is a flat list in row-major order.
        const int r = i / k.cols, c = i % k.cols;
        if (raw.type() == CV_16UC1)
          EXPECT_EQ(dst.at<uint16_t>(r, c), k.want[i]) << k.what << " at " << r << "," << c;
        else
          EXPECT_EQ(dst.at<cv::Vec3b>(r, c), geomcase::Colour(k.want[i])) << k.what << " at " << r << "," << c;
      }
    }
  }
  // A camera-sized frame: output (x, y) is raw column 2 (10 + x), row 2 (20 + y).
  const cv::Mat raw = Ramp16(480, 640);
  // Output (0, 0) is raw column 20, row 40, with the value 40 * 97 + 20 * 3 + 1 = 3941.
  qv::RoiBinningParam p(640, 480, 0.5f, 10, 20, 110, 70);
  cv::Mat src = raw.clone(), dst;
  ASSERT_EQ(p.apply(src, &dst, false, 0), 0);
  ASSERT_EQ(dst.size(), cv::Size(100, 50));
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x)
      ASSERT_EQ(dst.at<uint16_t>(y, x), raw.at<uint16_t>(2 * (20 + y), 2 * (10 + x))) << x << "," << y;
}

// A result of 1 means that no pixels were processed; dst then shares the source's buffer, so a
// caller can go on with dst either way.
TEST(GeomRoi, NotApplied) {
  qv::RoiBinningParam full(640, 480, 1.0f, 0, 0, 640, 480);
  cv::Mat src = Ramp16(480, 640), dst;
  EXPECT_EQ(full.apply(src, &dst, false, 0), 1);
  EXPECT_EQ(dst.data, src.data);
  // The parameters expect a 640 x 480 raw frame, so a 320 x 240 one, such as an already binned
  // image, is passed through.
  qv::RoiBinningParam half(640, 480, 0.5f, 0, 0, 320, 240);
  cv::Mat small = Ramp16(240, 320), d2;
  EXPECT_EQ(half.apply(small, &d2, false, 0), 1);
  EXPECT_EQ(d2.data, small.data);
  // Same matrix as source and destination.
  EXPECT_EQ(half.apply(small, &small, false, 0), 1);
}

// A destination that already has the right size and type must be written in place, so its data
// pointer survives the second call.
TEST(GeomRoi, DestinationReused) {
  qv::RoiBinningParam p(640, 480, 0.5f, 0, 0, 320, 240);
  cv::Mat src = Ramp16(480, 640), dst;
  ASSERT_EQ(p.apply(src, &dst, false, 0), 0);
  const uchar* first = dst.data;
  ASSERT_EQ(p.apply(src, &dst, false, 0), 0);
  EXPECT_EQ(dst.data, first);
}

// Binning scales the focal lengths and the centre, then the ROI corner is subtracted: 500 * 0.5 =
// 250, 320 * 0.5 - 10 = 150, 240 * 0.5 - 20 = 100. These values are exact in double, which allows
// a comparison with 0.0.
TEST(GeomRoi, IntrinsicsAdjusted) {
  qv::RoiBinningParam p(640, 480, 0.5f, 10, 20, 110, 70);
  cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
  cv::Mat out = p.apply_on_intr(K);
  cv::Mat expect = (cv::Mat_<double>(3, 3) << 250, 0, 150, 0, 250, 100, 0, 0, 1);
  EXPECT_EQ(cv::norm(out, expect, cv::NORM_INF), 0.0);
  EXPECT_DOUBLE_EQ(K.at<double>(0, 0), 500.0);  // input untouched
}

TEST(GeomRoi, Planar420) {
  for (const auto& k : geomcase::PlanarCases()) {
    qv::RoiBinningParam p(geomcase::kPlanarCols, geomcase::kPlanarLumaRows, k.scale, k.ltx, k.lty, k.brx, k.bry);
    cv::Mat src = geomcase::RawPlanar(), dst;
    ASSERT_EQ(p.apply(src, &dst, true, 0), 0) << k.what;
    // The expected row count covers the chroma rows as well as the luma rows, as the whole 4:2:0
    // frame is one single-channel matrix.
    ASSERT_EQ(dst.size(), cv::Size(k.cols, k.rows)) << k.what;
    for (int i = 0; i < k.rows * k.cols; ++i)
      EXPECT_EQ(dst.at<uint8_t>(i / k.cols, i % k.cols), k.want[i])
          << k.what << " at " << i / k.cols << "," << i % k.cols;
  }
  // A frame of the raw size but not 1.5 times its height is no 4:2:0 frame.
  qv::RoiBinningParam p(geomcase::kPlanarCols, geomcase::kPlanarLumaRows, 0.5f, 2, 4, 4, 8);
  cv::Mat luma_only = geomcase::RawPlanar().rowRange(0, geomcase::kPlanarLumaRows), dst;
  EXPECT_EQ(p.apply(luma_only, &dst, true, 0), 1);
}

}  // namespace
