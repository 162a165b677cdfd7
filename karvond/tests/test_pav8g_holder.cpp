// SVM images without an OpenCL context: an empty request is an empty header,
// anything else the OpenCV error of an image without pixels.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "ov_pav8g_cl.h"

TEST(Pav8gHolder, SvmImagesWithoutADevice) {
  const cv::Mat empty = createSVMMat(0, 640, CV_16UC1);
  EXPECT_EQ(nullptr, empty.data);
  EXPECT_EQ(0u, empty.total());
  try {
    createSVMMat(4, 4, CV_16UC1);
    FAIL() << "no error";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(cv::Error::StsAssert, e.code);
    EXPECT_EQ("total() == 0 || data != NULL", e.err);
    EXPECT_EQ("Mat", e.func);
  }
  // A holder without a device builds nothing and frees nothing.
  Pav8G_CL holder;
  EXPECT_EQ(-1, holder.Allocate(64, 48, 128, 96, CV_8UC2, 10, 10));
  cv::Mat none;
  holder.MAPCPU(none);
  EXPECT_TRUE(holder.mapped[nullptr]);
}
