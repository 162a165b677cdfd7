// OpenCL kernels of the camera model (PoCL presented as a GPU): binning
// against hand-worked pixels; remapping, dense and sparse registration
// against OpenCV and their CPU paths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "geom_binning_cases.h"
#include "ov_common_function.h"
#include "ov_common_inside.h"
#include "ov_image_process_impl.h"

namespace {

// Points at the running fixture's lines_ from SetUp to TearDown and is null otherwise, which makes
// Sink drop the message.
std::vector<std::string>* g_lines = nullptr;
// Held by both Sink and Logged, so a search cannot overlap a push_back that moves the vector's
// storage.
std::mutex g_lines_mutex;
void Sink(const char* text, int, void*) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  if (g_lines) g_lines->push_back(text);
}

// Turns the GPU on and collects log lines, because the tests tell a kernel run from a CPU fallback
// only by the text logged. Return codes and pixels could be the same on both paths.
class GeomGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnableGpu(true);
    if (!GetGpuEnable()) GTEST_SKIP() << "no OpenCL GPU device";
    // Set before the callback is registered, so lines logged from then on have somewhere to go.
    g_lines = &lines_;
    SetLogCallback(Sink, nullptr);
    SetLogPath(nullptr, -1, false);
  }
  // The callback stays registered after the test, but lines_ dies with the fixture, so the pointer
  // has to be cleared here.
  void TearDown() override { g_lines = nullptr; }
  // Searches everything gathered since the last lines_.clear(). A test that makes several calls
  // must clear first, or a line from an earlier call will satisfy the check.
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines_;
};

// A fixed seed gives the same frame on each run. The size is width first, so {150, 110} has 110
// rows, and hi itself is excluded.
cv::Mat Random(cv::Size s, int type, double lo, double hi, int seed = 3) {
  cv::Mat m(s, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

// ---------------------------------------------------------------------------
// Binning

// Hand-worked pixels of small frames, mono and colour, each through the kernel.
TEST_F(GeomGpu, BinningKeepsTopLeftOfEachBlock) {
  for (const auto& k : geomcase::BinningCases()) {
    for (const cv::Mat& raw : {geomcase::RawMono(), geomcase::RawColour()}) {
      qv::RoiBinningParam p(geomcase::kRawCols, geomcase::kRawRows, k.scale, k.ltx, k.lty, k.brx, k.bry);
      cv::Mat src = raw.clone(), gpu;
      lines_.clear();
      ASSERT_EQ(p.apply(src, &gpu, false, 0), 0) << k.what;
      EXPECT_TRUE(Logged("RoiBinning OPENCL")) << k.what;
      ASSERT_EQ(gpu.size(), cv::Size(k.cols, k.rows)) << k.what;
      for (int i = 0; i < k.rows * k.cols; ++i) {
        // The expected values are stored row by row: with 4 columns, i = 6 is row 1, column 2.
        const int r = i / k.cols, c = i % k.cols;
        // One table serves both frames: the number is the pixel itself in the mono frame, and
        // Colour turns it into the matching three-channel pixel.
        if (raw.type() == CV_16UC1)
          EXPECT_EQ(gpu.at<uint16_t>(r, c), k.want[i]) << k.what << " at " << r << "," << c;
        else
          EXPECT_EQ(gpu.at<cv::Vec3b>(r, c), geomcase::Colour(k.want[i])) << k.what << " at " << r << "," << c;
      }
    }
  }
}

// Larger random frames: output (x, y) is raw column bin (x0 + x), row bin (y0 + y).
TEST_F(GeomGpu, BinningLargerFrames) {
  struct Case {
    int type;
    float scale;
    int ltx, lty, brx, bry;
  } cases[] = {
      {CV_16UC1, 0.5f, 3, 5, 40, 28},
      {CV_16UC1, 0.25f, 0, 0, 37, 23},
      {CV_8UC3, 0.5f, 1, 2, 50, 33},
      {CV_16UC1, 1.0f, 7, 9, 100, 61},
  };
  for (const auto& c : cases) {
    cv::Mat raw = Random({150, 110}, c.type, 0, 60000);
    qv::RoiBinningParam p(150, 110, c.scale, c.ltx, c.lty, c.brx, c.bry);
    cv::Mat src = raw.clone(), gpu;
    lines_.clear();
    ASSERT_EQ(p.apply(src, &gpu, false, 0), 0);
    EXPECT_TRUE(Logged("RoiBinning OPENCL"));
    ASSERT_EQ(gpu.size(), p.roi.size());
    // Side of the square block of raw pixels behind one output pixel: scale 0.25 gives 4, 0.5
    // gives 2 and 1.0 gives 1.
    const int bin = static_cast<int>(1.0f / c.scale);
    for (int y = 0; y < gpu.rows; ++y)
      for (int x = 0; x < gpu.cols; ++x) {
        // p.roi is in binned pixels, so the offset is added before multiplying. With bin 4, roi.x
        // 0 and x 3 the source is raw column 12.
        const int sy = bin * (p.roi.y + y), sx = bin * (p.roi.x + x);
        // Comparing elemSize() bytes covers the 16-bit and the three-channel frames with one
        // check.
        ASSERT_EQ(0, std::memcmp(gpu.ptr(y, x), raw.ptr(sy, sx), raw.elemSize()))
            << c.type << " " << c.scale << " at " << x << "," << y;
      }
  }
}

// 4:2:0 frames take the CPU path with the GPU on too.
TEST_F(GeomGpu, BinningPlanar420) {
  for (const auto& k : geomcase::PlanarCases()) {
    // The height given is the luma height alone; the chroma rows of a 4:2:0 frame come on top of
    // it.
    qv::RoiBinningParam p(geomcase::kPlanarCols, geomcase::kPlanarLumaRows, k.scale, k.ltx, k.lty, k.brx, k.bry);
    cv::Mat src = geomcase::RawPlanar(), dst;
    ASSERT_EQ(p.apply(src, &dst, true, 0), 0) << k.what;
    ASSERT_EQ(dst.size(), cv::Size(k.cols, k.rows)) << k.what;
    for (int i = 0; i < k.rows * k.cols; ++i)
      EXPECT_EQ(dst.at<uint8_t>(i / k.cols, i % k.cols), k.want[i]) << k.what << " at " << i;
  }
}

// Calls Resize_CL directly, so the kernel's own return codes are visible. Two pixels share four
// bytes in this format, so the loop walks pairs, w / 2 = 19 per row, and a pair has to move as a
// unit to keep its chroma.
TEST_F(GeomGpu, BinningPacked422WholeFrame) {
  const int w = 38, h = 22, bin = 2;
  cv::Mat src = Random({w * bin, h * bin}, CV_8UC2, 0, 255);
  cv::Mat dst(h, w, CV_8UC2, cv::Scalar(0, 0));
  Resize_CL r;
  ASSERT_EQ(r.binning_roi(src, dst, bin, 0, 0, w, h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // Output pair x comes from source pair 2x + 1 and row 2y + 1, so pair 3 reads pair 7. The
      // last pair, 18, reads 37, which is exactly the upper limit, so the clamp never changes a
      // value at this size.
      int sx = std::min(std::max(2 * x + 1, 0), (w * bin) / 2 - 1);
      int sy = std::min(std::max(2 * y + 1, 0), h * bin - 1);
      const uint8_t* s = src.ptr<uint8_t>(sy) + sx * 4;
      const uint8_t* d = dst.ptr<uint8_t>(y) + x * 4;
      for (int b = 0; b < 4; ++b) ASSERT_EQ(d[b], s[b]) << x << "," << y;
    }
  // A ROI smaller than the binned frame is refused by the kernel.
  cv::Mat part(10, 10, CV_8UC2);
  // The two refusals have different codes: -1 for the partial ROI and -4 for an empty source.
  EXPECT_EQ(r.binning_roi(src, part, bin, 0, 0, 10, 10), -1);
  cv::Mat empty;
  EXPECT_EQ(r.binning_roi(empty, part, bin, 0, 0, 10, 10), -4);
}

// ---------------------------------------------------------------------------
// Remapping

void RandomMaps(cv::Size dst, cv::Size src, cv::Mat& mx, cv::Mat& my, int seed) {
  // Coordinates run from -2 to just below one past the source size, so part of the samples fall
  // outside and exercise the constant border as well as the interior.
  mx = Random(dst, CV_32FC1, -2, src.width + 1, seed);
  // Another seed, so that y does not simply follow x.
  my = Random(dst, CV_32FC1, -2, src.height + 1, seed + 1);
}

TEST_F(GeomGpu, RemapMatchesOpenCV) {
  // interp is handed unchanged to cv::remap, where 0 is nearest and 1 is bilinear. Nearest only
  // copies pixels and must match exactly; bilinear may differ by one step in integer types and by
  // 0.05 in float.
  struct Case {
    int type;
    int interp;
    double tol;
  } cases[] = {
      {CV_8UC1, 0, 0}, {CV_8UC3, 0, 0}, {CV_8UC4, 0, 0},     {CV_16UC1, 0, 0},    {CV_32FC1, 0, 0}, {CV_8UC1, 1, 1},
      {CV_8UC3, 1, 1}, {CV_8UC4, 1, 1}, {CV_32FC1, 1, 0.05}, {CV_32FC3, 1, 0.05}, {CV_16SC1, 1, 1},
  };
  for (const auto& c : cases) {
    cv::Mat src = Random({53, 41}, c.type, 0, 250);
    cv::Mat mx, my, dst;
    RandomMaps({45, 37}, src.size(), mx, my, 11);
    lines_.clear();
    ASSERT_EQ(qv::ov_remap(src, dst, mx, my, c.interp), 0);
    // Without this check a fallback to the CPU path could pass the comparison below unnoticed.
    EXPECT_TRUE(Logged("ms OPENCL")) << c.type;
    cv::Mat ref;
    cv::remap(src, ref, mx, my, c.interp, cv::BORDER_CONSTANT, cv::Scalar());
    EXPECT_LE(cv::norm(dst, ref, cv::NORM_INF), c.tol) << c.type << " " << c.interp;
  }
}

TEST_F(GeomGpu, RemapNearestTiesAndBorders) {
  cv::Mat src(1, 640, CV_8UC1);
  // Values run from 1 to 200 and are never 0, so a 0 in the output can only mean outside the
  // image.
  for (int i = 0; i < 640; ++i) src.at<uint8_t>(0, i) = static_cast<uint8_t>(i % 200 + 1);
  // Halves round to the even column: 10.5 gives 10, 11.5 gives 12 and -0.5 gives 0, still inside.
  // 639.5 gives 640, one past the last column, and -0.6 gives -1, so both read as 0.
  cv::Mat mx = (cv::Mat_<float>(1, 5) << 10.5f, 11.5f, -0.5f, 639.5f, -0.6f);
  cv::Mat my = cv::Mat::zeros(1, 5, CV_32FC1), dst;
  ASSERT_EQ(qv::ov_remap(src, dst, mx, my, 0), 0);
  EXPECT_EQ(dst.at<uint8_t>(0, 0), src.at<uint8_t>(0, 10));
  EXPECT_EQ(dst.at<uint8_t>(0, 1), src.at<uint8_t>(0, 12));
  EXPECT_EQ(dst.at<uint8_t>(0, 2), src.at<uint8_t>(0, 0));
  EXPECT_EQ(dst.at<uint8_t>(0, 3), 0);
  EXPECT_EQ(dst.at<uint8_t>(0, 4), 0);
  // Bilinear: half the weight outside the image counts as 0.
  cv::Mat one(2, 2, CV_8UC1, cv::Scalar(0));
  one.at<uint8_t>(0, 0) = 200;
  // x = -0.5 weighs column -1 and column 0 by half each: 0.5 * 0 + 0.5 * 200 = 100.
  cv::Mat bx = (cv::Mat_<float>(1, 1) << -0.5f), by = (cv::Mat_<float>(1, 1) << 0.f), bd;
  ASSERT_EQ(qv::ov_remap(one, bd, bx, by, 1), 0);
  EXPECT_EQ(bd.at<uint8_t>(0, 0), 100);
}

TEST_F(GeomGpu, RemapDepthZeroAware) {
  // Zero depth means no reading and must not be mixed in: 0 and 1000 at x = 0.5 give 1000, not
  // 500. Close readings are averaged, 1000 and 1010 to 1005, but 1000 and 3000 are not, since 2000
  // would be a surface that is not there.
  struct Case {
    uint16_t left, right;
    float x;
    uint16_t expect;
  } cases[] = {
      {1000, 3000, 0.5f, 1000},  // edge: the nearer surface
      {1000, 1010, 0.5f, 1005}, {0, 1000, 0.5f, 1000},
      {0, 0, 0.5f, 0},          {0, 500, 0.f, 0},  // the only valid neighbour has weight 0
  };
  for (const auto& c : cases) {
    cv::Mat src(2, 2, CV_16UC1);
    // Both rows are equal, so the result depends only on the horizontal neighbours.
    src.at<uint16_t>(0, 0) = src.at<uint16_t>(1, 0) = c.left;
    src.at<uint16_t>(0, 1) = src.at<uint16_t>(1, 1) = c.right;
    cv::Mat mx = (cv::Mat_<float>(1, 1) << c.x), my = (cv::Mat_<float>(1, 1) << 0.f), dst;
    ASSERT_EQ(qv::ov_remap(src, dst, mx, my, 1), 0);
    EXPECT_EQ(dst.at<uint16_t>(0, 0), c.expect) << c.left << " " << c.right;
  }
}

TEST_F(GeomGpu, RemapUyvy) {
  // Source of 4 pixels (two pairs): U Y0 V Y1.
  cv::Mat src(1, 4, CV_8UC2);
  const uint8_t bytes[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  std::memcpy(src.data, bytes, 8);
  // Only the entries at even positions, 3 and -5, should count, one for each output pair.
  cv::Mat mx = (cv::Mat_<float>(1, 4) << 3.f, 0.f, -5.f, 1.f);
  cv::Mat my = cv::Mat::zeros(1, 4, CV_32FC1), dst;
  ASSERT_EQ(qv::ov_remap(src, dst, mx, my, 0), 0);
  const uint8_t* d = dst.data;
  // First pair decided by its even pixel: source column 3 (Y1 of the second block).
  EXPECT_EQ(d[0], 50);
  EXPECT_EQ(d[1], 80);
  EXPECT_EQ(d[2], 70);
  // The odd pixel's own map entry is 0, which would give luma 20. Getting 80 shows that both lumas
  // of a pair follow the even pixel.
  EXPECT_EQ(d[3], 80);
  // Second pair: even pixel outside -> black even though the odd one is inside.
  EXPECT_EQ(d[4], 128);
  EXPECT_EQ(d[5], 0);
  EXPECT_EQ(d[6], 128);
  EXPECT_EQ(d[7], 0);
  // Bilinear on a flat image reproduces it inside; maps of another size are
  // refused by the kernel and the CPU path refuses two channels.
  cv::Mat flat(6, 8, CV_8UC2, cv::Scalar(90, 40));
  cv::Mat fx(6, 8, CV_32FC1), fy(6, 8, CV_32FC1), fd;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 8; ++c) {
      // The caps keep the four bilinear neighbours inside the 8 x 6 image: 6.5 reads columns 6 and
      // 7, and 4.5 reads rows 4 and 5. Border zeros would otherwise darken the flat result.
      fx.at<float>(r, c) = std::min(c + 0.25f, 6.5f);
      fy.at<float>(r, c) = std::min(r + 0.5f, 4.5f);
    }
  ASSERT_EQ(qv::ov_remap(flat, fd, fx, fy, 1), 0);
  EXPECT_EQ(cv::norm(fd, flat, cv::NORM_INF), 0.0);
  cv::Mat sx(3, 8, CV_32FC1, cv::Scalar(1)), sy(3, 8, CV_32FC1, cv::Scalar(1)), sd;
  EXPECT_EQ(qv::ov_remap(flat, sd, sx, sy, 1), -4);
}

TEST_F(GeomGpu, RemapRefusesUnequalMaps) {
  cv::Mat src = Random({20, 20}, CV_8UC1, 0, 255);
  cv::Mat mx(16, 16, CV_32FC1, cv::Scalar(3)), my(8, 16, CV_32FC1, cv::Scalar(3)), dst;
  REMAP_CL r;
  cv::Mat out(16, 16, CV_8UC1);
  // Calling the class directly shows the kernel's refusal, while ov_remap goes on to the CPU path
  // and reports that path's code instead.
  EXPECT_EQ(r.remap(src, &out, mx, my, 0), -4);
  EXPECT_EQ(qv::ov_remap(src, dst, mx, my, 0), -26);  // the CPU path's OpenCV check
}

// ---------------------------------------------------------------------------
// Registration

const cv::Mat kK = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);

// Two 640 x 480 cameras with no rotation between them, the colour one displaced by T in depth
// units. Both ROIs cover the full frame at scale 1, so expected pixels follow from the intrinsics
// and T alone. The tests then take the ray table from m.rays_rot.
struct Scene {
  qv::IntrInfo m;
  std::shared_ptr<qv::RoiBinningParam> tof_roi, rgb_roi;
  explicit Scene(cv::Vec3d T, cv::Mat rgbK = kK, cv::Mat rgbD = cv::Mat(), int model = 5) {
    // Leaving out rgbD means no distortion, given as five zeros.
    if (rgbD.empty()) rgbD = cv::Mat::zeros(5, 1, CV_64F);
    m.InitTof(kK, cv::Mat::zeros(5, 1, CV_64F), 640, 480, 5);
    m.InitRgb(rgbK, rgbD, cv::Mat::eye(3, 3, CV_64F), cv::Mat(T), 640, 480, model);
    tof_roi = std::make_shared<qv::RoiBinningParam>(640, 480, 1.f, 0, 0, 640, 480);
    rgb_roi = std::make_shared<qv::RoiBinningParam>(640, 480, 1.f, 0, 0, 640, 480);
    m.generateMap(IMAGE_TOF, 0.f, tof_roi.get());
    m.generateMap(IMAGE_RGB, 0.f, rgb_roi.get());
  }
};

TEST_F(GeomGpu, DenseKnownShift) {
  Scene s({50, 0, 0});
  cv::Mat depth = cv::Mat::zeros(480, 640, CV_16UC1), amp = cv::Mat::zeros(480, 640, CV_16UC1);
  // This pixel is the principal point, so its ray is straight ahead and the point becomes (50, 0,
  // 1000). It moves by 500 * 50 / 1000 = 25 columns, from 320 to 345.
  depth.at<uint16_t>(240, 320) = 1000;
  amp.at<uint16_t>(240, 320) = 77;
  cv::Mat out, aout;
  ASSERT_EQ(s.m.alignTOFtoRGB(depth, &out, amp, &aout, false, 1.f), 0);
  EXPECT_TRUE(Logged("OPENCL"));
  // Truncated placement at (345, 240), spread by the 3 x 3 refine.
  EXPECT_EQ(cv::countNonZero(out), 9);
  for (int r = 239; r <= 241; ++r)
    for (int c = 344; c <= 346; ++c) {
      EXPECT_EQ(out.at<uint16_t>(r, c), 1000);
      EXPECT_EQ(aout.at<uint16_t>(r, c), 77);
    }
  cv::Mat out2, aout2;
  // With the fifth argument true the 3 x 3 spread is left out and only the projected pixel
  // remains.
  ASSERT_EQ(s.m.alignTOFtoRGB(depth, &out2, amp, &aout2, true, 1.f), 0);
  EXPECT_EQ(out2.at<uint16_t>(240, 345), 1000);
  EXPECT_EQ(cv::countNonZero(out2), 1);
  // Sparse: one pixel, the depth along the colour axis (Z = 1000).
  cv::Mat sd, sa;
  // The dense calls above have already logged OPENCL, so the list is emptied to make the next
  // check speak for the sparse kernel.
  lines_.clear();
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(depth, &sd, amp, &sa, false, false, 1.f), 0);
  EXPECT_TRUE(Logged(" OPENCL"));
  EXPECT_EQ(sd.at<uint16_t>(240, 345), 1000);
  EXPECT_EQ(sa.at<uint16_t>(240, 345), 77);
  EXPECT_EQ(cv::countNonZero(sd), 1);
}

// Well-separated samples: the CPU block (floor, 2 x 2) lies inside the GPU
// refine (truncation, 3 x 3) with the same values.
TEST_F(GeomGpu, DenseProjectionMatchesCpu) {
  Scene s({40, -3, 12});
  cv::Mat depth = cv::Mat::zeros(480, 640, CV_16UC1);
  // Samples 11 rows and 13 columns apart keep the 3 x 3 spreads from overlapping. Depth grows by
  // 33 from one sample to the one below and by 13 to the one on its right, so a value landing on a
  // neighbour's place is noticed.
  for (int r = 15; r < 470; r += 11)
    for (int c = 15; c < 630; c += 13) depth.at<uint16_t>(r, c) = static_cast<uint16_t>(700 + 3 * r + c);
  cv::Mat none, gpu, ga;
  ASSERT_EQ(s.m.alignTOFtoRGB(depth, &gpu, none, &ga, false, 1.f), 0);
  // The CPU projection itself, called directly (the GPU switch stays on).
  cv::Mat cpu(480, 640, CV_16UC1, cv::Scalar(65535)), ca = cv::Mat::zeros(480, 640, CV_16UC1);
  float intr[4] = {500, 500, 320, 240};
  align3d_remap<unsigned short, unsigned short>(depth, &cpu, none, &ca, s.m.rays_rot, cv::Vec3f(40, -3, 12), intr, 1.f,
                                                true);
  int compared = 0;
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c) {
      const uint16_t v = cpu.at<uint16_t>(r, c);
      if (v == 65535) continue;
      EXPECT_EQ(gpu.at<uint16_t>(r, c), v) << r << "," << c;
      ++compared;
    }
  // Guards against passing with next to nothing compared. The grid holds 42 x 48 = 2016 samples.
  EXPECT_GT(compared, 1000);
}

// Drives the projection stage directly with a hand-made ray table, so single samples can be put at
// the end of the buffer, behind the camera or out of the 16-bit range.
TEST_F(GeomGpu, DenseStageTailAndDrops) {
  rgbd_CL stage;
  ASSERT_TRUE(stage.usable);
  // 641 x 479: 7 samples beyond the last whole group of 8 are registered too.
  cv::Mat depth = cv::Mat::zeros(479, 641, CV_16UC1);
  cv::Mat rays(479, 641, CV_32FC3, cv::Scalar(0, 0, 1));
  depth.at<uint16_t>(478, 640) = 1000;
  rays.at<cv::Vec3f>(478, 640) = cv::Vec3f(0.02f, 0.04f, 1.f);
  depth.at<uint16_t>(0, 0) = 65000;  // Z * ratio = 66000: dropped
  depth.at<uint16_t>(0, 1) = 100;    // Z = -20 * 100 + 1000 < 0: behind, dropped
  rays.at<cv::Vec3f>(0, 1) = cv::Vec3f(0.f, 0.f, -20.f);
  // Prefilled with 7, so the count of one non-zero pixel below also proves that the stage clears
  // the target.
  cv::Mat target(480, 640, CV_16UC1, cv::Scalar(7)), atarget(480, 640, CV_16UC1), none;
  float intr[4] = {500, 500, 320, 240};
  ASSERT_EQ(stage.rgbd(depth, &target, none, &atarget, rays, cv::Vec3f(0, 0, 1000), intr, 1.f, 0), 0);
  // (0.02 * 1000 / 2000) * 500 + 320 = 325, (0.04 / 2) * 500 + 240 = 250
  EXPECT_EQ(target.at<uint16_t>(250, 325), 2000);
  EXPECT_EQ(cv::countNonZero(target), 1);
  // No device buffer for an empty target: refused instead of writing through null.
  cv::Mat no_target;
  EXPECT_EQ(stage.rgbd(depth, &no_target, none, &atarget, rays, cv::Vec3f(0, 0, 0), intr, 1.f, 0), -1);
  // Refusals.
  cv::Mat f = cv::Mat::zeros(10, 10, CV_32FC1);
  // Depth has to be 16-bit, so a float frame is refused.
  EXPECT_EQ(stage.rgbd(f, &target, none, &atarget, rays, cv::Vec3f(0, 0, 0), intr, 1.f, 0), -4);
  cv::Mat a8 = cv::Mat::zeros(479, 641, CV_8UC1);
  // An amplitude image may be left empty, as above, but if given it cannot be 8-bit.
  EXPECT_EQ(stage.rgbd(depth, &target, a8, &atarget, rays, cv::Vec3f(0, 0, 0), intr, 1.f, 0), -4);
}

TEST_F(GeomGpu, RefineAndFillHoleKernels) {
  rgbd_CL stage;
  float intr[4] = {1, 1, 0, 0};
  // A ray table that places pixel (r, c) on (r, c) exactly: x = c / Z.
  const int H = 9, W = 10;
  cv::Mat rays(H, W, CV_32FC3);
  // With focal length 1 and centre 0, pixel (r, c) projects to (c + 0.5, r + 0.5), which truncates
  // back to (r, c). The half keeps float error from tipping a sample into the next pixel.
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) rays.at<cv::Vec3f>(r, c) = cv::Vec3f(c + 0.5f, r + 0.5f, 1.f);
  // Runs the stage on a copy of d. Mode 1 gives the 3 x 3 refine, mode 0 the fill along the row.
  // The target starts at 9, so the zeros expected below must come from the stage.
  auto run = [&](const cv::Mat& d, int mode) {
    cv::Mat depth = d.clone(), target(H, W, CV_16UC1, cv::Scalar(9)), at(H, W, CV_16UC1), none;
    // Z = d, x = (c + 0.5) d / d: lands on column c (rows likewise).
    EXPECT_EQ(stage.rgbd(depth, &target, none, &at, rays, cv::Vec3f(0, 0, 0), intr, 1.f, mode), 0);
    return target;
  };
  cv::Mat d = cv::Mat::zeros(H, W, CV_16UC1);
  d.at<uint16_t>(4, 4) = 900;
  d.at<uint16_t>(4, 6) = 1200;
  cv::Mat refined = run(d, 1);
  EXPECT_EQ(refined.at<uint16_t>(3, 3), 900);
  EXPECT_EQ(refined.at<uint16_t>(4, 5), 900);  // next to both: the nearer
  EXPECT_EQ(refined.at<uint16_t>(5, 7), 1200);
  EXPECT_EQ(refined.at<uint16_t>(4, 8), 0);
  // Two 3 x 3 blocks, columns 3 to 5 and 5 to 7, share column 5: 9 + 9 - 3 = 15.
  EXPECT_EQ(cv::countNonZero(refined), 15);
  cv::Mat row = cv::Mat::zeros(H, W, CV_16UC1);
  const uint16_t vals[4] = {100, 150, 104, 0};
  for (int i = 0; i < 4; ++i) row.at<uint16_t>(3, 2 + i) = vals[i];
  cv::Mat filled = run(row, 0);
  EXPECT_EQ(filled.at<uint16_t>(3, 2), 100);
  // 150 stands above both neighbours and is replaced by their mean, (100 + 104) / 2 = 102.
  EXPECT_EQ(filled.at<uint16_t>(3, 3), 102);
  // An empty pixel with a reading on its left only stays empty.
  EXPECT_EQ(filled.at<uint16_t>(3, 5), 0);
}

// Registers the same samples through the kernel and through align3d_sparse, then looks for each
// CPU pixel in the GPU image. The three cases cover no distortion and two models with different
// coefficient counts.
TEST_F(GeomGpu, SparseMatchesCpu) {
  struct Case {
    cv::Mat K, D;
    int model;
  } cases[] = {
      {kK, cv::Mat::zeros(5, 1, CV_64F), 5},
      {(cv::Mat_<double>(3, 3) << 510, 0, 322, 0, 508, 238, 0, 0, 1),
       (cv::Mat_<double>(12, 1) << -0.12, 0.05, 0.001, -0.0008, -0.01, 0.02, -0.01, 0.003, 0.001, -0.0005, 0.0008,
        0.0002),
       14},
      {(cv::Mat_<double>(3, 3) << 300, 0, 321, 0, 301, 239, 0, 0, 1),
       (cv::Mat_<double>(5, 1) << 0.05, -0.01, 0.002, -0.0005, 0), 15},
  };
  for (const auto& c : cases) {
    Scene s({30, -5, 0}, c.K, c.D, c.model);
    cv::Mat depth = cv::Mat::zeros(480, 640, CV_16UC1), amp = cv::Mat::zeros(480, 640, CV_16UC1);
    for (int r = 9; r < 480; r += 17)
      for (int col = 9; col < 640; col += 19) {
        depth.at<uint16_t>(r, col) = static_cast<uint16_t>(600 + r + col);
        // Amplitude is always depth minus 600, so a sample paired with another sample's amplitude
        // fails the match.
        amp.at<uint16_t>(r, col) = static_cast<uint16_t>(r + col);
      }
    cv::Mat gd, ga;
    ASSERT_EQ(s.m.alignTOFtoRGBSparse(depth, &gd, amp, &ga, false, false, 1.f), 0);
    EXPECT_TRUE(Logged(" OPENCL"));
    cv::Mat cd = cv::Mat::zeros(480, 640, CV_16UC1), ca = cv::Mat::zeros(480, 640, CV_16UC1);
    // Order is fx, fy, cx, cy, taken from the case's own matrix, so the CPU call uses the same
    // camera as the Scene.
    float intr[4] = {float(c.K.at<double>(0, 0)), float(c.K.at<double>(1, 1)), float(c.K.at<double>(0, 2)),
                     float(c.K.at<double>(1, 2))};
    cv::Mat coeffs;
    // The matrices are written in double, and the CPU call gets its coefficients in float.
    c.D.convertTo(coeffs, CV_32F);
    align3d_sparse<unsigned short, unsigned short>(depth, &cd, amp, &ca, s.m.rays_rot, cv::Vec3f(30, -5, 0), intr,
                                                   coeffs, c.model, 1.f);
    // T_z = 0 and R = I: the stored depth Z equals the sample on both paths.
    int compared = 0;
    // Stops one pixel short of the edges, so that the 3 x 3 search below never leaves the image.
    for (int r = 1; r < 479; ++r)
      for (int col = 1; col < 639; ++col) {
        const uint16_t v = cd.at<uint16_t>(r, col);
        if (v == 0) continue;
        bool found = false;
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc)
            found |=
                gd.at<uint16_t>(r + dr, col + dc) == v && ga.at<uint16_t>(r + dr, col + dc) == ca.at<uint16_t>(r, col);
        EXPECT_TRUE(found) << c.model << " " << r << "," << col;
        ++compared;
      }
    // Of the 28 x 34 = 952 samples more than 500 must be compared, or the match proves little.
    EXPECT_GT(compared, 500) << c.model;
  }
}

TEST_F(GeomGpu, SparseStageChoicesAndTail) {
  rgbd_sparse_CL stage;
  cv::Mat depth = cv::Mat::zeros(241, 321, CV_16UC1);
  cv::Mat rays(241, 321, CV_32FC3, cv::Scalar(0, 0, 1));
  // 241 * 321 = 77361 is one more than a multiple of 8, so this sample is alone in the last,
  // incomplete group.
  depth.at<uint16_t>(240, 320) = 1000;  // the very last sample
  // It has the same straight ray as the last sample and would land on the same pixel, so the 1050
  // and the count of 1 below both depend on its being skipped.
  depth.at<uint16_t>(0, 0) = 65531;     // never registered by the kernel
  cv::Mat out(480, 640, CV_16UC1), aout, none, k;
  float intr[4] = {500, 500, 320, 240};
  // Z is 1000 + 50 = 1050 and the ray is straight ahead, so the sample lands on the principal
  // point (320, 240). Model 3 is accepted here because the coefficient matrix is empty.
  ASSERT_EQ(stage.rgbd(depth, &out, none, &aout, rays, cv::Vec3f(0, 0, 50), intr, k, 3, 1.f), 0);
  EXPECT_EQ(out.at<uint16_t>(240, 320), 1050);
  EXPECT_EQ(cv::countNonZero(out), 1);
  // aout went in empty and no amplitude was given, yet it comes back as a 16-bit image of zeros.
  EXPECT_EQ(aout.type(), CV_16UC1);
  EXPECT_EQ(cv::countNonZero(aout), 0);
  cv::Mat coeffs = cv::Mat::zeros(1, 5, CV_32FC1);
  // Once coefficients are present the model matters: 3, which passed above without them, is now
  // refused along with 0 and 16.
  for (int model : {16, 0, 3})
    EXPECT_EQ(stage.rgbd(depth, &out, none, &aout, rays, cv::Vec3f(0, 0, 0), intr, coeffs, model, 1.f), -4);
  cv::Mat a8 = cv::Mat::zeros(241, 321, CV_8UC1);
  EXPECT_EQ(stage.rgbd(depth, &out, a8, &aout, rays, cv::Vec3f(0, 0, 0), intr, k, 5, 1.f), -4);
}

}  // namespace
