// The Pav8G kernels on PoCL against independent references: the split
// kernels against a scalar transcription of their steps, the 3 x 3 filters
// against cv::medianBlur / cv::erode / cv::dilate, the projection against
// cv::projectPoints and the UYVY remap against cv::remap of its planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "gpu_test_common_util.h"
#include "ov_pav8g_cl.h"
#include "ov_pav8g_kernels.h"

namespace {

using qv::pav8g::KernelId;

// One kernel argument: an image (with its access) or a scalar.
struct Arg {
  // A null pointer here makes the argument a scalar: Launch tests mat to choose between binding an
  // image and copying bytes. The pointer borrows the caller's image, which must therefore outlive
  // the launch.
  cv::Mat* mat = nullptr;
  int access = 0;
  std::vector<uint8_t> bytes;
};
Arg In(cv::Mat& m) { return {&m, OV_CL_READ_ONLY, {}}; }
Arg Out(cv::Mat& m) { return {&m, OV_CL_WRITE_ONLY, {}}; }
// The byte count passed to the kernel is sizeof(T), and T is deduced from the value. A double
// handed in where the kernel takes a float would bind eight bytes instead of four, which is why
// callers cast entries of double matrices to float first.
template <typename T>
Arg Scalar(T v) {
  Arg a;
  a.bytes.resize(sizeof(T));
  std::memcpy(a.bytes.data(), &v, sizeof(T));
  return a;
}

// Runs one kernel from build to read-back and returns the first non-zero code, or 0. The position
// of an argument in the list is its kernel argument index, so the list must follow the kernel's
// parameter order, images and scalars mixed. Once a step fails, the loops and the launch after it
// are skipped and the output images hold no result to compare.
int Launch(KernelId id, std::vector<Arg> args, size_t lx, size_t ly, size_t gx, size_t gy) {
  const qv::pav8g::Program& p = qv::pav8g::ProgramOf(id);
  Kernel_Param k;
  int r = k.Init(*p.text, p.kernel, p.options, p.type);
  for (size_t i = 0; i < args.size() && r == 0; ++i)
    r = args[i].mat ? k.SetInputImage(*args[i].mat, static_cast<int>(i), args[i].access)
                    : k.SetKernelArg(static_cast<int>(i), args[i].bytes.size(), args[i].bytes.data());
  if (r == 0) r = k.RunKernel(lx, ly, gx, gy);
  // Inputs pass through here as well as outputs, each with the access it was bound with, so the
  // index stays the one used for binding.
  for (size_t i = 0; i < args.size() && r == 0; ++i)
    if (args[i].mat) r = k.GetOutputImage(*args[i].mat, static_cast<int>(i), args[i].access, false);
  return r;
}

class Pav8gKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    ovgpu::CaptureLog();
    // A skip raised in SetUp also keeps the test body from running, so the tests below can launch
    // kernels without checking for a device again.
    if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  }
};

// The split steps on one pixel, transcribed.
float Distance(int16_t code, float t, const std::vector<int>& lut) {
  // Turns a phase code into a table entry, with 0 meaning no distance. The code 32767, a code of
  // zero or less, and an index past the table end all give 0. With t = 1500 / 16384, code 8000
  // gives 732.4, truncated to index 732, and the test's first table holds 735 there. Code 20000
  // gives 1831, past 1500 entries, hence 0.
  const float r = static_cast<float>(code);
  float d = r > 32766.0f ? 0.0f : r * t;
  if (d >= static_cast<float>(lut.size())) d = 0.0f;
  if (d <= 0.0f) return 0.0f;
  return static_cast<float>(lut[static_cast<int>(d)]);
}

int16_t SplitToZRef(int16_t c0, int16_t c1, float t0, float t1, const std::vector<int>& lut0,
                    const std::vector<int>& lut1, float T, int temp_delta, float ratio, int z_delta, int lo, int hi) {
  const float d0 = Distance(c0, t0, lut0), d1 = Distance(c1, t1, lut1);
  // The gap between the two distances is measured in units of T and rounded to a whole count, and
  // that many T are added to the first distance. A gap whose fraction lies within 0.1 of one half
  // could round either way, so the value is dropped.
  const float nf = (d1 - d0) / T;
  float v = std::nearbyint(nf) * T + d0;
  if (std::fabs(nf - std::trunc(nf) - 0.5f) < 0.1f) v = 0.0f;
  // These fallbacks must follow the half-way test. With one distance missing, the gap is just the
  // other distance, and one near 750 would look ambiguous and be zeroed although it is usable.
  // Here it is put back.
  if (d0 == 0.0f) v = d1;
  if (d1 == 0.0f) v = d0;
  if (d0 == 0.0f && d1 == 0.0f) v = 0.0f;
  // The order decides what is scaled: temp_delta is added before the ratio and z_delta after it.
  // The range test sees the corrected value, keeps both limits themselves, and turns what lies
  // outside into 0.
  v = std::fma(v + static_cast<float>(temp_delta), ratio, static_cast<float>(z_delta));
  if (v < lo || v > hi) v = 0.0f;
  return cv::saturate_cast<int16_t>(std::trunc(v));
}

}  // namespace

TEST_F(Pav8gKernels, SplitToZAgainstItsStepsWithTheWorkedCases) {
  const int rows = 16, cols = 64;
  // t0 and t1 map 16384 code steps onto the 1500 and 1875 table entries. The tables below are
  // shifted by different amounts, +3 and -2, so reading the wrong one changes the result by more
  // than the tolerance.
  const float T = 1500.0f, t0 = 1500.0f / 16384, t1 = 1875.0f / 16384;
  std::vector<int> lut0(1500), lut1(1875);
  for (size_t i = 0; i < lut0.size(); ++i) lut0[i] = static_cast<int>(i) + 3;
  for (size_t i = 0; i < lut1.size(); ++i) lut1[i] = static_cast<int>(i) - 2;
  // The source stacks the two frequencies: row y holds the first and row rows + y the second. The
  // target starts at -7 so that a pixel left unwritten does not pass for a computed one.
  cv::Mat src(2 * rows, cols, CV_16SC2), dst(rows, cols, CV_16SC1, cv::Scalar(-7)), ratio(rows, cols, CV_32FC1);
  cv::Mat l0(1, 1500, CV_32SC1, lut0.data()), l1(1, 1875, CV_32SC1, lut1.data());
  cv::Mat lut0m = l0.clone(), lut1m = l1.clone();
  cv::RNG rng(4);
  rng.fill(ratio, cv::RNG::UNIFORM, 0.9, 1.0);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Both codes of a pixel come from one distance, so they fit together. For d = 3100 the
      // remainders are 100 and 1225, giving codes 1092 and 10704. The second channel is a constant
      // 9, which the reference ignores.
      const double d = rng.uniform(150.0, 7300.0);
      src.at<cv::Vec2s>(y, x) = cv::Vec2s(static_cast<int16_t>(std::fmod(d, 1500.0) * 16384 / 1500), 9);
      src.at<cv::Vec2s>(rows + y, x) = cv::Vec2s(static_cast<int16_t>(std::fmod(d, 1875.0) * 16384 / 1875), 9);
    }
  // Worked pixels of row 0: (f0 code, f1 code).
  const int16_t worked[][2] = {
      {32767, 8000},                              // no first value: the second, unwrapped
      {0, 8000},      {-5, 8000}, {8000, 32767},  // no second value: the first
      {32767, 32767},                             // none: z_delta + temp_delta x ratio
      {20000, 8000},                              // 1831 mm: beyond the first table
      {4000, 9796},                               // 369 / 1119 mm: half a period apart, 0
  };
  // The column of each worked pair matters, because the checks at the end address columns 0, 3, 4
  // and 6 directly. A pair inserted in the middle would shift them.
  for (int i = 0; i < 7; ++i) {
    src.at<cv::Vec2s>(0, i)[0] = worked[i][0];
    src.at<cv::Vec2s>(rows, i)[0] = worked[i][1];
  }
  // The lower limit is negative so that the offsets alone survive the range test: 5 x ratio - 3
  // lies between 1.5 and 2 and truncates to 1.
  const int temp_delta = 5, z_delta = -3, lo = -100, hi = 7000;
  ASSERT_EQ(
      0, Launch(qv::pav8g::kSplitToZ,
                {In(src), Out(dst), In(lut0m), In(lut1m), In(ratio), Scalar(rows), Scalar(cols), Scalar(t0), Scalar(t1),
                 Scalar(1500), Scalar(1875), Scalar(T), Scalar(temp_delta), Scalar(z_delta), Scalar(lo), Scalar(hi)},
                16, 16, cols / 4, rows))
      << ovgpu::Dump();
  int zeros = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const int16_t want = SplitToZRef(src.at<cv::Vec2s>(y, x)[0], src.at<cv::Vec2s>(rows + y, x)[0], t0, t1, lut0,
                                       lut1, T, temp_delta, ratio.at<float>(y, x), z_delta, lo, hi);
      // The results are truncated, so a tiny float difference next to a whole number can move one
      // of them by a full unit. The tolerance covers that.
      EXPECT_NEAR(want, dst.at<int16_t>(y, x), 1) << y << "," << x;
      zeros += want == 0;
    }
  // The worked pixels on their own.
  // No distance (4) and half a period apart (6): only the offsets remain.
  for (int x : {4, 6})
    EXPECT_EQ(static_cast<int16_t>(std::trunc(std::fma(5.0f, ratio.at<float>(0, x), -3.0f))), dst.at<int16_t>(0, x));
  // Column 0 has just the second value and column 3 just the first. Their distances, 913 and 735,
  // must come through the fallbacks instead of being dropped.
  EXPECT_NE(0, dst.at<int16_t>(0, 0));
  EXPECT_NE(0, dst.at<int16_t>(0, 3));
}

TEST_F(Pav8gKernels, SplitSingleFrequency) {
  const int rows = 8, cols = 32;
  cv::Mat src(rows, cols, CV_16SC2), dst(rows, cols, CV_16SC1), ratio(rows, cols, CV_32FC1);
  cv::RNG rng(6);
  // The codes stay below 9000, so the 32767 marker is not exercised here. With ratios from 0.8 to
  // 1.0 they still reach past both limits, 200 and 8000, so clearing is covered on either side.
  rng.fill(src, cv::RNG::UNIFORM, -100, 9000);
  rng.fill(ratio, cv::RNG::UNIFORM, 0.8, 1.0);
  const int z_delta = 12, lo = 200, hi = 8000;
  ASSERT_EQ(
      0, Launch(qv::pav8g::kSplit,
                {In(src), Out(dst), In(ratio), Scalar(rows), Scalar(cols), Scalar(z_delta), Scalar(lo), Scalar(hi)}, 16,
                16, cols / 4, rows));
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // The comparison below is exact, so this expression has to round as the kernel does.
      // Regrouping the product and the sum could move a truncated result by one.
      float v = static_cast<float>(src.at<cv::Vec2s>(y, x)[0]) * ratio.at<float>(y, x) + z_delta;
      if (v < lo || v > hi) v = 0;
      EXPECT_EQ(static_cast<int16_t>(std::trunc(v)), dst.at<int16_t>(y, x)) << y << "," << x;
    }
}

TEST_F(Pav8gKernels, MedianFlyingPixelsAndRefineAgainstMorphology) {
  const int rows = 48, cols = 64;
  cv::Mat depth(rows, cols, CV_16UC1);
  cv::RNG rng(8);
  rng.fill(depth, cv::RNG::UNIFORM, 900, 1100);
  // The holes are counted through the whole image, and 64 columns are not a multiple of 5, so they
  // move one column to the right with each row instead of forming vertical stripes.
  for (int i = 0; i < rows * cols; i += 5) depth.at<uint16_t>(i / cols, i % cols) = 0;
  depth(cv::Rect(30, 10, 6, 6)).setTo(3000);  // an edge for the flying-pixel rule
  const int step = static_cast<int>(depth.step[0]), offset = 0;

  // The target is prefilled with 1, which no right result can equal: the depths are 0, 900 to
  // 1099, or 3000. A pixel the kernel skips therefore shows up in the norm.
  cv::Mat med(rows, cols, CV_16UC1, cv::Scalar(1)), want_med;
  ASSERT_EQ(
      0, Launch(qv::pav8g::kMedian, {In(depth), Out(med), Scalar(step), Scalar(offset), Scalar(rows), Scalar(cols)}, 16,
                16, cols / 4, rows / 4));
  // OpenCV's median replicates the border pixels. A zero maximum difference thus also requires the
  // kernel to clamp its neighbours at the image edge.
  cv::medianBlur(depth, want_med, 3);
  EXPECT_EQ(0, cv::norm(want_med, med, cv::NORM_INF));

  // Flying pixels: zeros count as 65535 in the minimum and 0 in the maximum.
  const float k1 = 0.05f, k0 = 10.0f;
  cv::Mat fly(rows, cols, CV_16UC1, cv::Scalar(1)), as_far = depth.clone(), mn, mx;
  // The minimum runs on a copy with the holes raised to 65535 and the maximum on the original.
  // Otherwise a single hole would pull the minimum to 0 and stretch the span of its neighbours to
  // about 1000.
  as_far.setTo(65535, depth == 0);
  const cv::Mat box = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  cv::erode(as_far, mn, box, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  cv::dilate(depth, mx, box, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  ASSERT_EQ(
      0, Launch(qv::pav8g::kRmFlyPixel,
                {In(depth), Out(fly), Scalar(step), Scalar(offset), Scalar(rows), Scalar(cols), Scalar(k1), Scalar(k0)},
                16, 16, cols / 4, rows / 4));
  int cleared = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const uint16_t c = depth.at<uint16_t>(y, x);
      const float span = static_cast<float>(mx.at<uint16_t>(y, x)) - static_cast<float>(mn.at<uint16_t>(y, x));
      // A depth survives while the span of its window is below 5 % of it plus 10: 60 at 1000, 160
      // at 3000. Inside the raised patch the span is 0 and the depth stays, while along its rim
      // the span is about 2000 and the pixel is cleared. An empty pixel stays empty whatever
      // surrounds it.
      const uint16_t want = (c == 0 || span < std::fma(static_cast<float>(c), k1, k0)) ? c : 0;
      EXPECT_EQ(want, fly.at<uint16_t>(y, x)) << y << "," << x;
      cleared += want == 0 && c != 0;
    }
  // Guards against a frame on which the rule has nothing to do, where a plain copy would pass the
  // comparison.
  EXPECT_GT(cleared, 10);

  // Refine: sparse samples spread by the 3 x 3 minimum of the non-empty.
  cv::Mat sparse = cv::Mat::zeros(rows, cols, CV_16UC1), refined(rows, cols, CV_16UC1, cv::Scalar(1)), want;
  // Samples stand 4 rows and 3 columns apart, so a window holds at most one of them and rows 3, 7,
  // up to 47 see none. The corner value supplies the case of two candidates: the window of (1, 1)
  // holds 42 and 515 and must give 42.
  for (int y = 1; y < rows; y += 4)
    for (int x = 2; x < cols; x += 3) sparse.at<uint16_t>(y, x) = static_cast<uint16_t>(500 + 7 * x + y);
  sparse.at<uint16_t>(0, 0) = 42;  // corner: clamped neighbours
  cv::Mat far = sparse.clone();
  far.setTo(65535, sparse == 0);
  cv::erode(far, want, box, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  // A window without a sample comes out of the erosion as 65535 and has to read as empty again.
  want.setTo(0, want == 65535);
  ASSERT_EQ(0, Launch(qv::pav8g::kRefine, {In(sparse), Out(refined), Scalar(rows), Scalar(cols)}, 16, 16, cols / 4,
                      rows / 4));
  EXPECT_EQ(0, cv::norm(want, refined, cv::NORM_INF));
  EXPECT_EQ(0, refined.at<uint16_t>(rows - 1, cols - 1));
}

TEST_F(Pav8gKernels, ProjectionWritesOnlyDepthsProjectingThere) {
  const int rows = 48, cols = 64, res_h = 96, res_w = 128;
  const double K[9] = {60, 0, 31.5, 0, 61, 23.5, 0, 0, 1}, Kc[9] = {110, 0, 63.5, 0, 111, 47.5, 0, 0, 1};
  const float t[3] = {25.0f, -3.0f, 10.0f};
  cv::Mat rx(rows, cols, CV_32FC1), ry(rows, cols, CV_32FC1), rz(rows, cols, CV_32FC1, cv::Scalar(1.0f));
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // The rays are coordinates at unit depth, so ray times depth is the 3D point. Pixel (32, 24)
      // at depth 1000 becomes (8.3, 8.2, 1000), moves by t to (33.3, 5.2, 1010), and lands at
      // about (67.1, 48.1) in the target.
      rx.at<float>(y, x) = static_cast<float>((x - K[2]) / K[0]);
      ry.at<float>(y, x) = static_cast<float>((y - K[5]) / K[4]);
    }
  cv::Mat depth(rows, cols, CV_16UC1);
  cv::RNG rng(10);
  rng.fill(depth, cv::RNG::UNIFORM, 500, 3000);
  depth.at<uint16_t>(5, 5) = 0;
  depth.at<uint16_t>(6, 6) = 65530;  // never projected
  // The checks take a 0 as a place where nothing landed, so the target has to start cleared.
  cv::Mat out = cv::Mat::zeros(res_h, res_w, CV_16UC1);
  const int total = rows * cols;
  ASSERT_EQ(0, Launch(qv::pav8g::kAlign,
                      {In(depth), Out(out), In(rx), In(ry), In(rz), Scalar(static_cast<float>(Kc[0])),
                       Scalar(static_cast<float>(Kc[4])), Scalar(static_cast<float>(Kc[2])),
                       Scalar(static_cast<float>(Kc[5])), Scalar(t[0]), Scalar(t[1]), Scalar(t[2]), Scalar(res_h),
                       Scalar(res_w), Scalar(total)},
                      16, 0, (total + 7) / 8, 0));
  // Where every point lands, by cv::projectPoints.
  std::vector<cv::Point3f> pts;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const float z = depth.at<uint16_t>(y, x);
      // Empty and excluded depths are pushed too, because the index into the projected points is
      // also the pixel index. They are dropped later, where the candidates are gathered.
      pts.emplace_back(rx.at<float>(y, x) * z, ry.at<float>(y, x) * z, z);
    }
  std::vector<cv::Point2f> img;
  cv::projectPoints(pts, cv::Vec3d(0, 0, 0), cv::Vec3d(t[0], t[1], t[2]),
                    cv::Mat(3, 3, CV_64F, const_cast<double*>(Kc)), cv::noArray(), img);
  cv::Mat candidates(res_h, res_w, CV_8UC1, cv::Scalar(0));
  std::vector<std::vector<int>> values(res_h * res_w);
  for (size_t i = 0; i < pts.size(); ++i) {
    const uint16_t z = depth.at<uint16_t>(static_cast<int>(i) / cols, static_cast<int>(i) % cols);
    if (z == 0 || z >= 65530) continue;
    const int px = static_cast<int>(img[i].x), py = static_cast<int>(img[i].y);
    // A landing is accepted for its whole 3 x 3 surroundings. The test thus fixes neither the
    // exact footprint a depth is written with nor which depth wins where several meet. It does
    // catch a depth written where none projects.
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (px + dx >= 0 && py + dy >= 0 && px + dx < res_w && py + dy < res_h)
          values[(py + dy) * res_w + px + dx].push_back(static_cast<int>(pts[i].z + t[2]));
  }
  int written = 0;
  for (int y = 0; y < res_h; ++y)
    for (int x = 0; x < res_w; ++x) {
      const int v = out.at<uint16_t>(y, x);
      if (v == 0) continue;
      ++written;
      EXPECT_TRUE(x > 0 && y > 0) << "row and column 0 are never written";
      bool found = false;
      for (int c : values[y * res_w + x]) found |= std::abs(c - v) <= 1;
      EXPECT_TRUE(found) << y << "," << x << " " << v;
    }
  // An untouched target would pass the loop above, so at least a third of the 3072 source pixels'
  // number must have been written.
  EXPECT_GT(written, total / 3);
  for (int x = 0; x < res_w; ++x) EXPECT_EQ(0, out.at<uint16_t>(0, x));
  for (int y = 0; y < res_h; ++y) EXPECT_EQ(0, out.at<uint16_t>(y, 0));
}

TEST_F(Pav8gKernels, UyvyRemapAgainstTheRemappedPlanes) {
  const int rows = 48, cols = 64;
  cv::Mat uyvy(rows, cols, CV_8UC2), out(rows, cols, CV_8UC2, cv::Scalar(7, 7));
  // Smooth content: cv::remap quantises positions to 1/32 pixel.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      uchar* g = uyvy.ptr<uchar>(y) + x * 2;
      g[0] = cv::saturate_cast<uchar>((x & 1) ? 128 + 90 * std::cos(y / 9.0 + x / 13.0)    // V
                                              : 128 + 90 * std::sin(y / 7.0 + x / 11.0));  // U
      g[1] = cv::saturate_cast<uchar>(128 + 100 * std::sin(x / 6.0) * std::cos(y / 8.0));
    }
  cv::Mat mx(rows, cols, CV_32FC1), my(rows, cols, CV_32FC1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Before the two exceptions below, the map stays inside the image: the largest position is
      // about (62.2, 45.8), short of 63 and 47, and the smallest is (0.6, 0.7).
      mx.at<float>(y, x) = 0.97f * x + 0.6f + 0.01f * y;
      my.at<float>(y, x) = 0.96f * y + 0.7f;
    }
  // Group 0 of row 3: both pixels outside; pixel 3 of row 5 alone outside.
  mx.at<float>(3, 0) = mx.at<float>(3, 1) = -2.0f;
  // A position exactly on the last row counts as outside, because linear interpolation would need
  // the row below it.
  my.at<float>(5, 3) = static_cast<float>(rows - 1);
  ASSERT_EQ(0, Launch(qv::pav8g::kRemap, {In(uyvy), Out(out), In(mx), In(my), Scalar(rows), Scalar(cols)}, 16, 16,
                      cols / 2, rows));
  // Planes at full width: Y per pixel, U and V of its group.
  cv::Mat Y(rows, cols, CV_32FC1), U(rows, cols, CV_32FC1), V(rows, cols, CV_32FC1), Yr, Ur, Vr;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Two pixels share four bytes in the order U, Y0, V, Y1. Dividing x by 2 finds the group, so
      // both pixels get the same chroma and the planes can be remapped at full width.
      const uchar* g = uyvy.ptr<uchar>(y) + (x / 2) * 4;
      Y.at<float>(y, x) = g[(x & 1) ? 3 : 1];
      U.at<float>(y, x) = g[0];
      V.at<float>(y, x) = g[2];
    }
  cv::remap(Y, Yr, mx, my, cv::INTER_LINEAR);
  cv::remap(U, Ur, mx, my, cv::INTER_LINEAR);
  cv::remap(V, Vr, mx, my, cv::INTER_LINEAR);
  auto inside = [&](int y, int x) {
    const float sx = mx.at<float>(y, x), sy = my.at<float>(y, x);
    return !(sx < 0 || sx >= cols - 1 || sy < 0 || sy >= rows - 1);
  };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; x += 2) {
      const uchar* o = out.ptr<uchar>(y) + x * 2;
      const bool in0 = inside(y, x), in1 = inside(y, x + 1);
      // A group with no valid pixel must be black: zero luma with neutral chroma of 128.
      if (!in0 && !in1) {
        EXPECT_EQ(128, o[0]);
        EXPECT_EQ(0, o[1]);
        EXPECT_EQ(128, o[2]);
        EXPECT_EQ(0, o[3]);
        continue;
      }
      const float y0 = in0 ? std::nearbyint(Yr.at<float>(y, x)) : 0,
                  y1 = in1 ? std::nearbyint(Yr.at<float>(y, x + 1)) : 0;
      // Chroma of the group: the two pixels' values averaged, truncated.
      auto chroma = [&](const cv::Mat& plane) {
        // A pixel outside still takes part in the average, with neutral chroma. If the inner one
        // has 201, the group gets (201 + 128) / 2 = 164.
        const int c0 = in0 ? static_cast<int>(std::nearbyint(plane.at<float>(y, x))) : 128;
        const int c1 = in1 ? static_cast<int>(std::nearbyint(plane.at<float>(y, x + 1))) : 128;
        return static_cast<float>((c0 + c1) / 2);
      };
      const float u = chroma(Ur), v = chroma(Vr);
      EXPECT_NEAR(y0, o[1], 1) << y << "," << x;
      EXPECT_NEAR(y1, o[3], 1) << y << "," << x;
      EXPECT_NEAR(u, o[0], 1) << y << "," << x;
      EXPECT_NEAR(v, o[2], 1) << y << "," << x;
    }
  EXPECT_EQ(0, out.ptr<uchar>(5)[3 * 2 + 1]);  // Y1 of the group of pixel 3, row 5
}

TEST_F(Pav8gKernels, HolderBuildsItsKernelsAndImagesAndMapsEachImageOnce) {
  Pav8G_CL holder;
  ASSERT_EQ(0, holder.BuildKernels()) << ovgpu::Dump();
  for (cl_kernel k : {holder.split_to_z_kernel, holder.split_kernel, holder.median_kernel, holder.rmflypixel_kernel,
                      holder.align_kernel, holder.refine_kernel, holder.remap_kernel})
    EXPECT_NE(nullptr, k);
  // Compares addresses, not contents: the holder and the program table must share one source
  // string, so that the kernels launched above are the ones the holder builds.
  EXPECT_EQ(&Pav8G_CL::median_code(), qv::pav8g::ProgramOf(qv::pav8g::kMedian).text);
  ASSERT_EQ(0, holder.Allocate(64, 48, 128, 96, CV_8UC2, 1500, 1875));
  // The image is twice as high as the 48 rows asked for, in line with the two stacked frequencies
  // that the split kernel reads.
  EXPECT_EQ(cv::Size(64, 96), holder.tof_svm.size());
  EXPECT_EQ(CV_16UC2, holder.tof_svm.type());
  EXPECT_EQ(cv::Size(128, 96), holder.depth_svm.size());
  EXPECT_EQ(CV_8UC2, holder.rgb_remap_svm.type());
  EXPECT_TRUE(holder.depth_svm.isContinuous());
  EXPECT_EQ(nullptr, holder.depth_svm.u);  // no reference counter: the holder owns the pixels
  EXPECT_NE(nullptr, holder.ratio_buf);
  EXPECT_EQ(1875, holder.lut1_size);
  // The count is taken first so that maps made earlier do not matter. Two requests for the same
  // image may add just one.
  const long before = ovgpu::ShimCount("clEnqueueSVMMap");
  holder.MAPCPU(holder.depth_svm);
  holder.MAPCPU(holder.depth_svm);
  EXPECT_EQ(before + 1, ovgpu::ShimCount("clEnqueueSVMMap"));
  holder.depth_svm.setTo(7);  // host access
  EXPECT_EQ(7, holder.depth_svm.at<uint16_t>(95, 127));
  // Handing the image back to the device: only coarse-grained SVM forgets the mapping.
  holder.UNMAP(holder.depth_svm);
  // One assertion serves both kinds of device: the entry must remain on fine-grained memory and be
  // gone on coarse-grained memory.
  EXPECT_EQ(holder.fine_grained_svm, holder.mapped.count(holder.depth_svm.data) == 1);
}
