// Cloud files and the obstacle test, checked against PCL's PCD reader,
// OpenCV's PNG reader and plain per-pixel references.
#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"

namespace {

// getline adds no empty entry for a final newline, so line counts in the tests are exact. A file
// that can't be opened gives an empty list.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The non-const reference rules out temporaries, so the matrix is a named object that outlives the
// record.
OvMat Rec(cv::Mat& m) { return CvMat2OvMat(m, true); }

// 4 x 3 cloud: row 1 has two points without depth (z 0 and z below 1e-5).
cv::Mat SampleCloud() {
  // z is 500 + 100 r + c, which differs at each pixel, so a dropped or reordered point shows. The
  // two points without depth leave 10 of the 12.
  cv::Mat cloud(3, 4, CV_32FC3);
  for (int r = 0; r < cloud.rows; ++r)
    for (int c = 0; c < cloud.cols; ++c)
      cloud.at<cv::Vec3f>(r, c) = cv::Vec3f(c * 10.25f - 15.0f, r * -7.5f + 1.0f, 500.0f + r * 100 + c);
  cloud.at<cv::Vec3f>(1, 1) = cv::Vec3f(1, 2, 0);
  cloud.at<cv::Vec3f>(1, 2) = cv::Vec3f(1, 2, 0.000009f);
  return cloud;
}

TEST(HandleCloudFile, PcdLoadsWithPclAndCarriesPackedColour) {
  cv::Mat cloud = SampleCloud();
  cv::Mat bgr(3, 4, CV_8UC3);
  // The three channels get different values at each pixel, so swapped channels can't pass.
  for (int i = 0; i < 12; ++i) bgr.at<cv::Vec3b>(i / 4, i % 4) = cv::Vec3b(i * 20, 255 - i, i + 3);
  ASSERT_EQ(0, SavePointCloud2(Rec(cloud), Rec(bgr), "cloud.pcd"));

  pcl::PointCloud<pcl::PointXYZRGB> pc;
  ASSERT_EQ(0, pcl::io::loadPCDFile("cloud.pcd", pc));
  ASSERT_EQ(10u, pc.size());
  size_t k = 0;
  for (int i = 0; i < 12; ++i) {
    const cv::Vec3f p = cloud.at<cv::Vec3f>(i / 4, i % 4);
    // k moves on only for points that were written, so it falls behind i: pixel 7 is point 5, as
    // pixels 5 and 6 are skipped. The limit has to match the one the writer applies.
    if (p[2] < 0.00001f) continue;
    const auto& q = pc[k++];
    // The coordinates went through ASCII text, so they are compared with a tolerance.
    EXPECT_NEAR(p[0], q.x, 1e-3);
    EXPECT_NEAR(p[1], q.y, 1e-3);
    EXPECT_NEAR(p[2], q.z, 1e-3);
    // Packed bytes from the top: 1, colour byte 0, 1, 2 (PCL reads them as a, r, g, b).
    const cv::Vec3b c = bgr.at<cv::Vec3b>(i / 4, i % 4);
    EXPECT_EQ(1u, static_cast<unsigned>(q.a));
    EXPECT_EQ(c[0], q.r);
    EXPECT_EQ(c[1], q.g);
    EXPECT_EQ(c[2], q.b);
  }
  const auto lines = ReadLines("cloud.pcd");
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ("# .PCD v.5 - Point Cloud Data file format", lines[0]);
  EXPECT_EQ("WIDTH 10", lines[6]);
  EXPECT_EQ("POINTS 10", lines[8]);
  EXPECT_EQ("DATA ascii", lines[9]);
}

TEST(HandleCloudFile, PcdColourFromGreyAndAmplitude) {
  cv::Mat cloud = SampleCloud();
  struct Case {
    cv::Mat colour;
    uint32_t first;  // packed value of pixel 0
  };
  cv::Mat grey(3, 4, CV_8UC1, cv::Scalar(7));
  cv::Mat amp(3, 4, CV_16UC1, cv::Scalar(2000));  // * 0.25 saturates at 255
  amp.at<uint16_t>(0, 0) = 402;                   // * 0.25 = 100.5, rounds to even 100
  // A single-channel value is repeated in all three colour bytes below the leading 1. Without
  // colour the result is 33554431 = 2^25 - 1, the leading 1 followed by three bytes of 255, which
  // is white.
  const std::vector<Case> cases = {{grey, (1u << 24) | (7u << 16) | (7u << 8) | 7u},
                                   {amp, (1u << 24) | (100u << 16) | (100u << 8) | 100u},
                                   {cv::Mat(), 33554431u}};
  for (const auto& tc : cases) {
    // Copying a cv::Mat shares its pixels, so clones are needed for the later check that saving
    // left the caller's image as it was.
    cv::Mat colour = tc.colour.clone();
    const cv::Mat before = colour.clone();
    OvMat rec = colour.empty() ? OvMat() : Rec(colour);
    ASSERT_EQ(0, SavePointCloud2(Rec(cloud), rec, "c.pcd"));
    const auto lines = ReadLines("c.pcd");
    // Ten header lines and ten valid points.
    ASSERT_EQ(20u, lines.size());
    std::istringstream first(lines[10]);
    double x, y, z;
    uint64_t packed;
    first >> x >> y >> z >> packed;
    EXPECT_EQ(tc.first, packed);
    if (!colour.empty()) {
      EXPECT_EQ(0, cv::norm(colour, before, cv::NORM_INF)) << "caller's colour changed";
    }
  }
}

// A cloud without a valid point is not an error: the save returns 0 and the file is a complete
// header with no data lines.
TEST(HandleCloudFile, NoValidPointGivesEmptyPcd) {
  cv::Mat cloud(2, 2, CV_32FC3, cv::Scalar(1, 1, 0.000001));
  ASSERT_EQ(0, SavePointCloud(Rec(cloud), "empty.pcd"));
  const auto lines = ReadLines("empty.pcd");
  ASSERT_EQ(10u, lines.size());
  EXPECT_EQ("WIDTH 0", lines[6]);
  EXPECT_EQ("POINTS 0", lines[8]);
}

// The image keeps the cloud's grid, so a pixel with z = 0 is stored like the others and not
// dropped as in the text formats.
TEST(HandleCloudFile, PngRoundTripsThroughImread) {
  cv::Mat cloud(2, 3, CV_32FC3);
  // The values cover rounding, both signs and both limits: -2.26 becomes -22.6 and then -23, 4000
  // is cut from 40000 to 32767, and -4000 to -32768. None lands on a half, so the rule for ties
  // does not matter.
  const float values[6][3] = {{1.04f, -2.26f, 300.0f}, {-0.3f, 0.0f, 0.0f},   {4000.0f, -4000.0f, 1.0f},
                              {12.34f, 56.78f, 9.87f}, {-12.34f, 1.1f, 2.2f}, {0.0f, 0.0f, 3276.7f}};
  for (int i = 0; i < 6; ++i) cloud.at<cv::Vec3f>(i / 3, i % 3) = cv::Vec3f(values[i][0], values[i][1], values[i][2]);
  ASSERT_EQ(0, SavePointCloud(Rec(cloud), "cloud.png"));
  // Without IMREAD_UNCHANGED, imread would reduce the image to 8 bits.
  cv::Mat back = cv::imread("cloud.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(CV_16UC3, back.type());
  ASSERT_EQ(cloud.size(), back.size());
  for (int i = 0; i < 6; ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      // x10, rounded, saturated to 16-bit signed, stored as its unsigned bit pattern.
      long v = std::lround(static_cast<double>(values[i][ch]) * 10.0);
      v = std::max(-32768L, std::min(32767L, v));
      // The step through int16_t gives the bit pattern a reader must undo: -23 is stored as 65513.
      const uint16_t want = static_cast<uint16_t>(static_cast<int16_t>(v));
      EXPECT_EQ(want, back.at<cv::Vec3w>(i / 3, i % 3)[ch]) << "pixel " << i << " channel " << ch;
    }
  }
}

TEST(HandleCloudFile, XyzListsValidPoints) {
  cv::Mat cloud = SampleCloud();
  ASSERT_EQ(0, SavePointCloud(Rec(cloud), "pts.xyz"));
  const auto lines = ReadLines("pts.xyz");
  ASSERT_EQ(10u, lines.size());
  EXPECT_EQ("-15 1 500 ", lines[0]);
  EXPECT_EQ("15.75 1 503 ", lines[3]);
  EXPECT_EQ("-15 -6.5 600 ", lines[4]);
}

TEST(HandleCloudFile, FileNamesAndErrors) {
  cv::Mat cloud = SampleCloud();
  {
    // The inner scope closes the stream, so the text is on disk before the refused save.
    std::ofstream keep("keep.txt");
    keep << "precious";
  }
  // A name without a known extension is refused before anything is created.
  EXPECT_EQ(-1, SavePointCloud(Rec(cloud), "keep.txt"));
  EXPECT_EQ("precious", ReadLines("keep.txt").at(0));
  // Checked beforehand as well, so that a file left by something else can't be taken for one made
  // by the save.
  EXPECT_FALSE(std::filesystem::exists("nothing.bin"));
  EXPECT_EQ(-1, SavePointCloud(Rec(cloud), "nothing.bin"));
  EXPECT_FALSE(std::filesystem::exists("nothing.bin"));
  // ".pcd" is tested first.
  ASSERT_EQ(0, SavePointCloud(Rec(cloud), "both.png.pcd"));
  EXPECT_EQ("VERSION .5", ReadLines("both.png.pcd").at(1));
  // Cannot open, cannot write, bad arguments.
  EXPECT_EQ(-4, SavePointCloud(Rec(cloud), "no_such_dir/c.pcd"));
  // Opening /dev/full works but writing to it fails with "no space left", so this reaches the
  // write error and not the open error. The link gives it a name with a known extension.
  ASSERT_EQ(0, symlink("/dev/full", "full.xyz"));
  EXPECT_EQ(-4, SavePointCloud(Rec(cloud), "full.xyz"));
  EXPECT_EQ(-4, SavePointCloud(Rec(cloud), nullptr));
  // A colour image must have the cloud's size; 2 x 2 against 3 x 4 is refused.
  cv::Mat small(2, 2, CV_8UC3, cv::Scalar::all(1));
  EXPECT_EQ(-4, SavePointCloud2(Rec(cloud), Rec(small), "small.pcd"));
  cv::Mat wrong(3, 4, CV_32FC1, cv::Scalar(1));
  EXPECT_EQ(-4, SavePointCloud(Rec(wrong), "wrong.pcd"));
}

// The result is 1 when the number of pixels inside is greater than the threshold, not equal to it:
// three pixels inside give 1 for threshold 2 and 0 for threshold 3.
TEST(HandleObstacle, CountsStrictlyBetweenBounds) {
  struct Case {
    std::vector<uint16_t> depth, upper, lower;
    int threshold;
    int expected;
  };
  const std::vector<Case> cases = {
      {{500}, {600}, {400}, 0, 1},                 // one inside, threshold 0
      {{400, 600}, {600, 600}, {400, 400}, 0, 0},  // on either bound: outside
      {{0}, {600}, {0}, 0, 0},                     // no depth never counts
      {{500, 501, 502}, {600, 600, 600}, {1, 1, 1}, 2, 1},
      {{500, 501, 502}, {600, 600, 600}, {1, 1, 1}, 3, 0},
      {{500}, {600}, {400}, -1, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A copy, so that data() gives non-const pointers although the table is const.
    auto tc = cases[i];
    EXPECT_EQ(tc.expected, DetectObstacleUsingMask(tc.depth.data(), tc.upper.data(), tc.lower.data(),
                                                   static_cast<int>(tc.depth.size()), 1, tc.threshold))
        << "case " << i;
  }
}

TEST(HandleObstacle, LargeImageMatchesReferenceAndNullsGive1000) {
  cv::RNG rng(7);
  const int w = 640, h = 480;
  std::vector<uint16_t> depth(w * h), upper(w * h), lower(w * h);
  int inside = 0;
  // The upper end of uniform is exclusive, so lower stays below 1500 and upper starts at 1500: the
  // bounds can't cross. The fixed seed makes the counts repeatable.
  for (int i = 0; i < w * h; ++i) {
    depth[i] = static_cast<uint16_t>(rng.uniform(0, 3000));
    lower[i] = static_cast<uint16_t>(rng.uniform(0, 1500));
    upper[i] = static_cast<uint16_t>(rng.uniform(1500, 3000));
    if (depth[i] != 0 && depth[i] > lower[i] && depth[i] < upper[i]) ++inside;
  }
  // Together the two thresholds pin the exact count: one pixel too few fails the first check, one
  // too many fails the second.
  EXPECT_EQ(1, DetectObstacleUsingMask(depth.data(), upper.data(), lower.data(), w, h, inside - 1));
  EXPECT_EQ(0, DetectObstacleUsingMask(depth.data(), upper.data(), lower.data(), w, h, inside));
  // 1000 lies apart from the normal results 0 and 1, so callers must not treat any non-zero result
  // as an obstacle.
  EXPECT_EQ(1000, DetectObstacleUsingMask(depth.data(), nullptr, lower.data(), w, h, 0));
  EXPECT_EQ(1000, DetectObstacleUsingMask(depth.data(), upper.data(), nullptr, w, h, 0));
  EXPECT_EQ(1000, DetectObstacleUsingMask(nullptr, upper.data(), lower.data(), w, h, 0));
}

}  // namespace
