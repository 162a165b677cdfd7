// Small frames with hand-worked ROI/binning results, shared by the CPU and
// the OpenCL tests. Binning keeps the top-left pixel of every bin x bin block
// of the raw frame; the ROI is then cut out of the binned frame.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace geomcase {

// Raw 12 x 8 frame: pixel (row r, column c) holds 0x10 * r + c, so a
// hexadecimal value reads as its raw row and column (0x46: row 4, column 6).
constexpr int kRawCols = 12, kRawRows = 8;

inline cv::Mat RawMono() {
  cv::Mat m(kRawRows, kRawCols, CV_16UC1);
  for (int r = 0; r < kRawRows; ++r)
    for (int c = 0; c < kRawCols; ++c) m.at<uint16_t>(r, c) = static_cast<uint16_t>(0x10 * r + c);
  return m;
}

// The same frame in three bytes: v, v + 128, 255 - v.
inline cv::Vec3b Colour(int v) {
  return cv::Vec3b(static_cast<uint8_t>(v), static_cast<uint8_t>(v + 128), static_cast<uint8_t>(255 - v));
}

inline cv::Mat RawColour() {
  cv::Mat m(kRawRows, kRawCols, CV_8UC3);
  for (int r = 0; r < kRawRows; ++r)
    for (int c = 0; c < kRawCols; ++c) m.at<cv::Vec3b>(r, c) = Colour(0x10 * r + c);
  return m;
}

struct Binning {
  const char* what;
  float scale;
  int ltx, lty, brx, bry;
  int rows, cols;
  std::vector<int> want;  // row by row
};

inline std::vector<Binning> BinningCases() {
  return {
      // Binned frame 6 x 4; ROI columns 1..3, rows 1..2 -> raw columns 2, 4, 6, rows 2, 4.
      {"half, roi", 0.5f, 1, 1, 4, 3, 2, 3, {0x22, 0x24, 0x26, 0x42, 0x44, 0x46}},
      // Reversed corners: the whole binned frame.
      {"half, whole frame", 0.5f, 4, 3, 1, 1, 4, 6, {0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x20, 0x22,
                                                     0x24, 0x26, 0x28, 0x2A, 0x40, 0x42, 0x44, 0x46,
                                                     0x48, 0x4A, 0x60, 0x62, 0x64, 0x66, 0x68, 0x6A}},
      // Binned frame 3 x 2; ROI columns 1..2 -> raw columns 4, 8, rows 0, 4.
      {"quarter, roi", 0.25f, 1, 0, 3, 2, 2, 2, {0x04, 0x08, 0x44, 0x48}},
      // 1 / 0.3 truncates to 3: raw columns 0, 3, 6, rows 0, 3.
      {"0.3, whole frame", 0.3f, 0, 0, 3, 2, 2, 3, {0x00, 0x03, 0x06, 0x30, 0x33, 0x36}},
      // No binning: a plain crop.
      {"full scale, roi", 1.0f, 1, 1, 4, 3, 2, 3, {0x11, 0x12, 0x13, 0x21, 0x22, 0x23}},
  };
}

// Planar 4:2:0 frame of 8 x 16 luma pixels (rows 0..15) and four chroma
// blocks of 4 x 4 (rows 16..23, left and right halves); pixel (row r,
// column c) holds 10 * r + c.
constexpr int kPlanarCols = 8, kPlanarLumaRows = 16;

inline cv::Mat RawPlanar() {
  cv::Mat m(kPlanarLumaRows * 3 / 2, kPlanarCols, CV_8UC1);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) m.at<uint8_t>(r, c) = static_cast<uint8_t>(10 * r + c);
  return m;
}

// ROI (2, 4)..(4, 8) of the scaled luma: 2 x 4 luma pixels, then rows 4 and 5
// hold one chroma pixel of each block: (row 4, column 0) from the upper left
// block, (4, 1) upper right, (5, 0) lower left, (5, 1) lower right.
inline std::vector<Binning> PlanarCases() {
  return {
      // Luma raw rows 8, 10, 12, 14, columns 4, 6; chroma block pixel (2, 2).
      {"half", 0.5f, 2, 4, 4, 8, 6, 2, {84, 86, 104, 106, 124, 126, 144, 146, 182, 186, 222, 226}},
      // Luma raw rows 4..7, columns 2, 3; chroma block pixel (1, 1).
      {"full scale", 1.0f, 2, 4, 4, 8, 6, 2, {42, 43, 52, 53, 62, 63, 72, 73, 171, 175, 211, 215}},
  };
}

}  // namespace geomcase
