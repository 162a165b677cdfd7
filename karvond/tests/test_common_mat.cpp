// OvMat <-> cv::Mat converters and OpenCL type names.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"

namespace {
// Checks the conversions between OvMat and cv::Mat in both directions, the type-name table and the
// record's byte layout. Rec fills a record by hand around a caller's buffer; OvMat2CvMat wraps
// those pixels without copying, so the buffer must outlive the matrix. CvMat2OvMat goes the other
// way, and its second argument insists on continuous pixels. Input that cannot be converted shows
// up as an empty matrix or a null data pointer.
OvMat Rec(int rows, int cols, int depth, int ch, void* data, int step) {
  OvMat m;
  m.rows = rows;
  m.cols = cols;
  m.depth = depth;
  m.channels = ch;
  m.data = data;
  m.step = step;
  return m;
}
}  // namespace

TEST(OvMatConvert, UnsupportedDepthOrNullDataGivesEmptyMatrix) {
  std::vector<uint8_t> buf(64);
  // One field is wrong per record: depth 7, depth -1, null data, then zero channels.
  const OvMat cases[] = {Rec(4, 4, 7, 1, buf.data(), 0), Rec(4, 4, -1, 1, buf.data(), 0), Rec(4, 4, 0, 1, nullptr, 0),
                         Rec(4, 4, 0, 0, buf.data(), 0)};
  for (const auto& c : cases) EXPECT_TRUE(OvMat2CvMat(c).empty());
}

TEST(OvMatConvert, WrapsPixelsWithoutCopyHonouringStep) {
  std::vector<uint8_t> buf(480 * 1536);
  cv::Mat packed = OvMat2CvMat(Rec(480, 640, 2, 1, buf.data(), 0));
  EXPECT_EQ(packed.type(), CV_16UC1);
  // Step 0 means packed rows: 640 columns of 2 bytes make 1280.
  EXPECT_EQ(packed.step[0], 1280u);
  EXPECT_TRUE(packed.isContinuous());
  EXPECT_EQ(packed.data, buf.data());
  // A null u means the matrix has no reference-counted storage, so it will not free the buffer.
  EXPECT_EQ(packed.u, nullptr);

  cv::Mat padded = OvMat2CvMat(Rec(480, 640, 2, 1, buf.data(), 1536));
  // 1536 leaves 256 padding bytes after the 1280 used in a row, hence not continuous.
  EXPECT_EQ(padded.step[0], 1536u);
  EXPECT_FALSE(padded.isContinuous());
  padded.at<uint16_t>(1, 0) = 0xBEEF;
  uint16_t v;
  // Row 1 starts 1536 bytes in, so finding the value there proves both the step and the shared
  // memory.
  memcpy(&v, buf.data() + 1536, 2);
  EXPECT_EQ(v, 0xBEEF);
}

TEST(OvMatConvert, RoundTripKeepsEveryFieldForAllDepths) {
  for (int depth = 0; depth <= 6; ++depth) {
    for (int ch : {1, 2, 3, 4}) {
      cv::Mat m(7, 9, CV_MAKETYPE(depth, ch));
      // Forcing continuity succeeds because a freshly allocated matrix has no gaps between rows.
      OvMat r = CvMat2OvMat(m, true);
      EXPECT_EQ(r.rows, 7);
      EXPECT_EQ(r.cols, 9);
      EXPECT_EQ(r.depth, depth);
      EXPECT_EQ(r.channels, ch);
      EXPECT_EQ(r.data, m.data);
      EXPECT_EQ(r.step, static_cast<int>(m.step[0]));
      EXPECT_EQ(r.flag, 1);
      EXPECT_EQ(r.buffer, nullptr);  // standard allocator
      cv::Mat back = OvMat2CvMat(r);
      EXPECT_EQ(back.type(), m.type());
      EXPECT_EQ(back.data, m.data);
      EXPECT_EQ(back.size(), m.size());
    }
  }
}

TEST(OvMatConvert, EmptyInputsGiveEmptyRecord) {
  cv::Mat none;
  OvMat r = CvMat2OvMat(none, false);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.cols, 0);
  EXPECT_EQ(r.step, 0);
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(r.buffer, nullptr);
  // Having columns but no rows counts as empty too.
  cv::Mat zero(0, 5, CV_8U);
  EXPECT_EQ(CvMat2OvMat(zero, false).data, nullptr);
}

TEST(OvMatConvert, RoiViewKeepsParentStepUnlessContinuityIsForced) {
  cv::Mat parent(20, 30, CV_16UC1);
  cv::Mat roi = parent(cv::Rect(3, 2, 10, 5));
  OvMat r = CvMat2OvMat(roi, false);
  // The view keeps the parent's 30 columns x 2 bytes = 60, though its own row needs only 20.
  EXPECT_EQ(r.step, 60);
  EXPECT_EQ(r.cols, 10);
  EXPECT_EQ(r.data, roi.data);

  testing::internal::CaptureStdout();
  // The view has gaps between rows, so the forced call prints a notice and returns an empty
  // record, not a packed copy.
  OvMat f = CvMat2OvMat(roi, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " CvMat2OvMat force_continue \n");
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(f.rows, 0);

  // Whole rows of a matrix are continuous and accepted.
  cv::Mat rows = parent.rowRange(4, 9);
  EXPECT_EQ(CvMat2OvMat(rows, true).data, rows.data);
}

TEST(OvMatConvert, ThreeDimensionalMatrixGivesMinusOneRowsAndCols) {
  int sz[3] = {2, 3, 4};
  cv::Mat m(3, sz, CV_32F);
  OvMat r = CvMat2OvMat(m, false);
  // OpenCV sets rows and cols to -1 above two dimensions; the data pointer and first step, 3 x 4 x
  // 4 = 48 bytes, still pass through.
  EXPECT_EQ(r.rows, -1);
  EXPECT_EQ(r.cols, -1);
  EXPECT_EQ(r.step, static_cast<int>(m.step[0]));
  EXPECT_EQ(r.data, m.data);
}

TEST(CvTypeName, TableOfTypes) {
  // One channel has no suffix; 2, 3, 4, 8 and 16 appear as suffixes, while 5, 12, 17 and half
  // floats give "?".
  const std::pair<int, const char*> cases[] = {
      {CV_8UC1, "uchar"},    {CV_8SC1, "char"},   {CV_16UC1, "ushort"},     {CV_16SC1, "short"},
      {CV_32SC1, "int"},     {CV_32FC1, "float"}, {CV_64FC1, "double"},     {CV_32FC3, "float3"},
      {CV_16UC4, "ushort4"}, {CV_8UC2, "uchar2"}, {CV_32FC(16), "float16"}, {CV_64FC(8), "double8"},
      {CV_16FC1, "?"},       {CV_8UC(17), "?"},   {CV_32FC(5), "?"},        {CV_8UC(12), "?"}};
  for (auto& c : cases) EXPECT_EQ(GetCvTypeName(c.first), c.second) << c.first;
}

TEST(OvMatRecord, LayoutIsTheOneHostsBuild) {
  EXPECT_EQ(offsetof(OvMat, rows), 0u);
  EXPECT_EQ(offsetof(OvMat, cols), 4u);
  EXPECT_EQ(offsetof(OvMat, depth), 8u);
  EXPECT_EQ(offsetof(OvMat, channels), 12u);
  // Four 4-byte fields fill bytes 0 to 15, so the pointer follows at 16; the total of 40 assumes
  // 8-byte pointers. Reordering or inserting fields breaks callers built against this layout.
  EXPECT_EQ(offsetof(OvMat, data), 16u);
  EXPECT_EQ(offsetof(OvMat, step), 24u);
  EXPECT_EQ(offsetof(OvMat, flag), 28u);
  EXPECT_EQ(offsetof(OvMat, buffer), 32u);
  EXPECT_EQ(sizeof(OvMat), 40u);
  EXPECT_TRUE(std::is_trivially_copyable<OvMat>::value);
  OvMat empty;
  EXPECT_EQ(empty.flag, 1);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.rows + empty.cols + empty.depth + empty.channels + empty.step, 0);
}
