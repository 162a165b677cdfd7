// Colour conversion, YUV buffers, rotation, JPEG coding and auto exposure on
// the CPU, against cv::cvtColor and cv::imdecode.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_algo_params.h"
#include "ov_common_inside.h"
#include "ov_image_process_color.h"

namespace {

OvMat Rec(cv::Mat& m) { return CvMat2OvMat(m, true); }

cv::Mat Picture(int rows, int cols, uint64_t seed) {
  cv::Mat m(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x * 3 + y) % 256), static_cast<uchar>((y * 5) % 256),
                                        static_cast<uchar>(128 + rng.uniform(-40, 40)));
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
  return m;
}

struct Handle {
  qv::ALGO_PARAMS* p = new qv::ALGO_PARAMS();
  ~Handle() { delete p; }
};

}  // namespace

TEST(ColorConvert, HandleStageFollowsOpenCv) {
  struct Case {
    int code, rows, cols, channels, type_after;
  };
  const Case cases[] = {{108, 6, 8, 2, 1}, {107, 4, 10, 2, 1}, {98, 12, 8, 1, 1}, {128, 8, 8, 3, 3}, {6, 5, 7, 3, 9}};
  for (const auto& c : cases) {
    Handle h;
    h.p->rgb_image_type = 9;
    cv::Mat src(c.rows, c.cols, CV_8UC(c.channels));
    cv::RNG(c.code).fill(src, cv::RNG::UNIFORM, 0, 256);
    h.p->cur_rgb = src;
    cv::Mat ref;
    cv::cvtColor(src, ref, c.code);
    ASSERT_EQ(0, ApplyConvertColor(h.p, c.code)) << c.code;
    EXPECT_EQ(0, cv::norm(ref, h.p->cur_rgb, cv::NORM_INF)) << c.code;
    EXPECT_EQ(h.p->cur_rgb.data, h.p->rgb_converted.data);
    EXPECT_EQ(c.type_after, h.p->rgb_image_type) << c.code;
  }
  Handle h;
  EXPECT_EQ(-26, ApplyConvertColor(h.p, 108));  // no colour image: OpenCV refuses it
  EXPECT_EQ(-3, ApplyConvertColor(nullptr, 108));
}

// A second frame of the kept size lands in the kept buffer with its own pixels.
TEST(ColorConvert, SameSizeFrameReusesTheKeptBuffer) {
  Handle h;
  cv::Mat first(6, 8, CV_8UC3), second(6, 8, CV_8UC3), ref;
  cv::RNG(1).fill(first, cv::RNG::UNIFORM, 0, 256);
  cv::RNG(2).fill(second, cv::RNG::UNIFORM, 0, 256);
  h.p->cur_rgb = first;
  ASSERT_EQ(0, ApplyConvertColor(h.p, cv::COLOR_BGR2RGB));
  const uchar* kept = h.p->rgb_converted.data;
  h.p->cur_rgb = second;
  ASSERT_EQ(0, ApplyConvertColor(h.p, cv::COLOR_BGR2RGB));
  cv::cvtColor(second, ref, cv::COLOR_BGR2RGB);
  EXPECT_EQ(0, cv::norm(ref, h.p->cur_rgb, cv::NORM_INF));
  EXPECT_EQ(kept, h.p->rgb_converted.data);
}

TEST(ColorConvert, PlainConversionAndOutputChecks) {
  cv::Mat src = Picture(16, 20, 1), dst(16, 20, CV_8UC1), ref;
  cv::cvtColor(src, ref, cv::COLOR_BGR2GRAY);
  OvMat out = Rec(dst);
  ASSERT_EQ(0, ConvertColor(Rec(src), &out, cv::COLOR_BGR2GRAY));
  EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF));
  cv::Mat wrong(8, 8, CV_8UC1, cv::Scalar(3));
  OvMat w = Rec(wrong);
  EXPECT_EQ(-4, ConvertColor(Rec(src), &w, cv::COLOR_BGR2GRAY));
  EXPECT_EQ(0, cv::countNonZero(wrong != 3));  // untouched
  OvMat same = Rec(src);
  EXPECT_EQ(-4, ConvertColor(Rec(src), &same, cv::COLOR_BGR2RGB));
  cv::Mat two(4, 4, CV_8UC2);
  OvMat o = Rec(dst);
  EXPECT_EQ(-26, ConvertColor(Rec(two), &o, cv::COLOR_BGR2GRAY));  // a failed conversion is an error
  EXPECT_EQ(-26, ConvertColor(Rec(two), &o, cv::COLOR_BGR2GRAY));  // also after the rebinding
}

TEST(ColorConvert, Nv21BuffersAndRotation) {
  const int H = 8, W = 12;
  cv::Mat yuv(H * 3 / 2, W, CV_8UC1);
  cv::RNG(2).fill(yuv, cv::RNG::UNIFORM, 16, 235);
  cv::Mat ref, rgb(H, W, CV_8UC3);
  cv::cvtColor(yuv, ref, cv::COLOR_YUV2RGB_NV21);
  ASSERT_EQ(0, YUVToRGB(yuv.data, H, W, rgb.data));
  EXPECT_EQ(0, cv::norm(ref, rgb, cv::NORM_INF));
  std::vector<uchar> shared(3 * W * H);
  std::memcpy(shared.data(), yuv.data, yuv.total());
  ASSERT_EQ(0, YUVToRGB(shared.data(), H, W, shared.data()));
  EXPECT_EQ(0, std::memcmp(shared.data(), ref.data, shared.size()));
  EXPECT_EQ(-4, YUVToRGB(yuv.data, H, W, nullptr));
  // Odd sizes are not NV21: the conversion refuses them, the output stays.
  const cv::Mat before = rgb.clone();
  for (const cv::Size odd : {cv::Size(W, H - 1), cv::Size(W - 1, H), cv::Size(1, 1)})
    EXPECT_EQ(-26, YUVToRGB(yuv.data, odd.height, odd.width, rgb.data)) << odd;
  EXPECT_EQ(0, cv::norm(before, rgb, cv::NORM_INF));

  cv::Mat pic = Picture(48, 64, 3);
  const cv::Mat orig = pic.clone();
  OvMat rec = Rec(pic);
  ASSERT_EQ(0, RotateImage(&rec, true));
  EXPECT_EQ(64, rec.rows);
  EXPECT_EQ(48, rec.cols);
  EXPECT_EQ(rec.data, pic.data);
  cv::Mat cw;
  cv::rotate(orig, cw, cv::ROTATE_90_CLOCKWISE);
  EXPECT_EQ(0, cv::norm(cw, OvMat2CvMat(rec), cv::NORM_INF));
  ASSERT_EQ(0, RotateImage(&rec, false));
  EXPECT_EQ(0, cv::norm(orig, OvMat2CvMat(rec), cv::NORM_INF));
  OvMat none;
  EXPECT_EQ(-4, RotateImage(&none, true));
}

TEST(ColorConvert, MonochromeAndNv12Buffers) {
  cv::Mat mono(3, 5, CV_16UC1, cv::Scalar(1023));
  mono.at<uint16_t>(0, 1) = 4;
  std::vector<uchar> out(64, 0);
  int size = 0;
  ASSERT_EQ(0, MonoChromeToYUVNV21(Rec(mono), out.data(), &size));
  EXPECT_EQ(21, size);
  EXPECT_EQ(255, out[0]);
  EXPECT_EQ(1, out[1]);
  for (int i = 15; i < 21; ++i) EXPECT_EQ(128, out[i]);
  // Any other depth: the first rows x cols bytes, whatever the channels.
  cv::Mat rgb(2, 4, CV_8UC3);
  for (int i = 0; i < 24; ++i) rgb.data[i] = static_cast<uchar>(i);
  ASSERT_EQ(0, MonoChromeToYUVNV21(Rec(rgb), out.data(), &size));
  EXPECT_EQ(12, size);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i, out[i]);
  for (int i = 8; i < 12; ++i) EXPECT_EQ(128, out[i]);
  cv::Mat one(1, 1, CV_8UC1, cv::Scalar(9));
  EXPECT_EQ(-4, MonoChromeToYUVNV21(Rec(one), out.data(), &size));

  cv::Mat pic = Picture(480, 640, 4), yv12, nv12_ref;
  std::vector<uchar> nv12(480 * 640 * 3 / 2);
  ASSERT_EQ(0, RGBToYUVNV12(Rec(pic), nv12.data(), &size));
  EXPECT_EQ(460800, size);
  // Independent check: NV12 back to colour is close to the picture.
  cv::Mat back;
  cv::cvtColor(cv::Mat(720, 640, CV_8UC1, nv12.data()), back, cv::COLOR_YUV2BGR_NV12);
  cv::cvtColor(pic, yv12, cv::COLOR_BGR2YUV_YV12);
  cv::cvtColor(yv12, nv12_ref, cv::COLOR_YUV2BGR_YV12);
  EXPECT_LE(cv::norm(back, nv12_ref, cv::NORM_INF), 0);
  cv::Mat two(4, 4, CV_8UC2), odd = Picture(5, 6, 1);
  EXPECT_EQ(-4, RGBToYUVNV12(Rec(two), nv12.data(), &size));
  EXPECT_EQ(-4, RGBToYUVNV12(Rec(odd), nv12.data(), &size));
}

TEST(ColorJpeg, DecodeEqualsImdecodeAndEncodeScales16Bit) {
  cv::Mat pic = Picture(48, 64, 5);
  std::vector<uchar> stream(100000);
  int size = 0;
  ASSERT_EQ(0, ImageToJpeg(Rec(pic), stream.data(), &size));
  ASSERT_GT(size, 0);
  cv::Mat ref = cv::imdecode(cv::Mat(1, size, CV_8UC1, stream.data()), cv::IMREAD_COLOR);
  cv::Mat dst(48, 64, CV_8UC3);
  OvMat out = Rec(dst);
  ASSERT_EQ(0, JpegToImage(reinterpret_cast<char*>(stream.data()), size, &out));
  EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF));
  cv::Mat grey(48, 64, CV_8UC1), gref = cv::imdecode(cv::Mat(1, size, CV_8UC1, stream.data()), cv::IMREAD_GRAYSCALE);
  OvMat gout = Rec(grey);
  ASSERT_EQ(0, JpegToImage(reinterpret_cast<char*>(stream.data()), size, &gout));
  EXPECT_EQ(0, cv::norm(gref, grey, cv::NORM_INF));
  // Wrong size: the record reports the stream's image; the buffer is kept.
  cv::Mat small(10, 10, CV_8UC3, cv::Scalar::all(7));
  OvMat s = Rec(small);
  EXPECT_EQ(-4, JpegToImage(reinterpret_cast<char*>(stream.data()), size, &s));
  EXPECT_EQ(48, s.rows);
  EXPECT_EQ(64, s.cols);
  EXPECT_EQ(CV_8U, s.depth);
  EXPECT_EQ(3, s.channels);
  EXPECT_EQ(0, cv::countNonZero(small.reshape(1) != 7));
  // A truncated or corrupt stream is refused, never undefined.
  OvMat o2 = Rec(dst);
  EXPECT_EQ(-4, JpegToImage(reinterpret_cast<char*>(stream.data()), 20, &o2));
  OvMat none;
  EXPECT_EQ(-4, JpegToImage(reinterpret_cast<char*>(stream.data()), size, &none));
  // 16-bit 1000 everywhere encodes as 8-bit 250.
  cv::Mat d16(32, 32, CV_16UC1, cv::Scalar(1000));
  ASSERT_EQ(0, ImageToJpeg(Rec(d16), stream.data(), &size));
  cv::Mat g8 = cv::imdecode(cv::Mat(1, size, CV_8UC1, stream.data()), cv::IMREAD_GRAYSCALE);
  EXPECT_LE(cv::norm(g8, cv::Mat(32, 32, CV_8UC1, cv::Scalar(250)), cv::NORM_INF), 1);
  // A capacity given in *out_size that the stream does not fit.
  size = 50;
  EXPECT_EQ(-4, ImageToJpeg(Rec(pic), stream.data(), &size));
  EXPECT_EQ(0, size);
}

TEST(ColorJpeg, CpuFallbackOfTheHandleDecoder) {
  cv::Mat pic = Picture(40, 56, 6);
  std::vector<uchar> stream;
  cv::imencode(".jpg", pic, stream);
  cv::Mat ref = cv::imdecode(stream, cv::IMREAD_COLOR), dst(40, 56, CV_8UC3);
  void* handle = nullptr;
  OvMat out = Rec(dst);
  ASSERT_EQ(0, JpegToImage2(&handle, reinterpret_cast<char*>(stream.data()), static_cast<int>(stream.size()), &out));
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF));
  EXPECT_EQ(-3, JpegToImage2(nullptr, reinterpret_cast<char*>(stream.data()), 10, &out));
  delete static_cast<qv::ALGO_PARAMS*>(handle);
}

TEST(ColorAutoExposure, ProposalsKeepBandAndLimits) {
  struct Case {
    int brightness, target_bright, target_level;
    float cur, kp, max_s, min_s;
    float want_shutter, want_gain;
  };
  // Flat images: every block holds the brightness; T = target / 100 * 255.
  const Case cases[] = {
      {100, 40, 50, 1000, 0.5f, 5000, 10, 1000.0f * (1 + 0.5f * (102.0f / 100 - 1)), 2},  // within 5 %: keep
      {50, 40, 50, 1000, 1.0f, 5000, 10, 2040, 2},                                        // doubles
      {0, 40, 0, 1000, 1.0f, 5000, 10, 5000, 8},                                          // dark: max, gain up
      {250, 10, 100, 1000, 1.0f, 5000, 500, 500, 1},                                      // bright: min, gain down
  };
  for (const auto& c : cases) {
    cv::Mat img(64, 64, CV_8UC1, cv::Scalar(c.brightness));
    float s = 0, g = 0;
    ASSERT_EQ(0, AutoExposure(Rec(img), c.target_bright, &s, &g, c.target_level, c.cur, 2.0f, c.kp, c.max_s, c.min_s,
                              8.0f, 1.0f));
    if (c.brightness == 100) {
      EXPECT_EQ(c.cur, s);
    } else {
      EXPECT_NEAR(c.want_shutter, s, 1.0f) << c.brightness;
    }
    EXPECT_NEAR(c.want_gain, g, 1e-3f) << c.brightness;
  }
  // A colour image is measured on its RGB grey: (200, 20, 0) is grey 72.
  cv::Mat colour(64, 64, CV_8UC3, cv::Scalar(200, 20, 0)), grey;
  cv::cvtColor(colour, grey, cv::COLOR_RGB2GRAY);
  ASSERT_EQ(72, grey.at<uchar>(0, 0));
  float sc = 0, gc = 0, sg = 0, gg = 0;
  ASSERT_EQ(0, AutoExposure(Rec(colour), 40, &sc, &gc, 50, 1000, 2.0f, 1.0f, 5000, 10, 8.0f, 1.0f));
  ASSERT_EQ(0, AutoExposure(Rec(grey), 40, &sg, &gg, 50, 1000, 2.0f, 1.0f, 5000, 10, 8.0f, 1.0f));
  EXPECT_NEAR(1000.0f * 102 / 72, sc, 1.0f);
  EXPECT_EQ(sg, sc);
  EXPECT_EQ(gg, gc);
  float s = 0, g = 0;
  EXPECT_EQ(-4, AutoExposure(OvMat(), 50, &s, &g, 50, 100, 2, 1, 1000, 10, 8, 1));
  EXPECT_EQ(100, s);
  // ToF: the region must lie inside; one touching the edge falls back.
  cv::Mat amp(64, 64, CV_16UC1, cv::Scalar(100));
  amp(cv::Rect(0, 0, 32, 64)).setTo(400);
  ASSERT_EQ(0, SetAutoExposureRoi(0, 0, 20, 20));  // bright part only
  ASSERT_EQ(0, AutoExposureTof(Rec(amp), 200, &s, &g, 1000, 2, 1.0f, 5000, 10, 8, 1));
  EXPECT_NEAR(500, s, 1);
  ASSERT_EQ(0, SetAutoExposureRoi(32, 0, 32, 20));  // reaches the right edge: centre region
  ASSERT_EQ(0, AutoExposureTof(Rec(amp), 200, &s, &g, 1000, 2, 1.0f, 5000, 10, 8, 1));
  EXPECT_NEAR(500, s, 1);  // rank 230 of the centre lies in the bright half
  ASSERT_EQ(0, SetAutoExposureRoi(-5, 0, 20, 20));
  ASSERT_EQ(0, AutoExposureTof(Rec(amp), 200, &s, &g, 1000, 2, 1.0f, 5000, 10, 8, 1));
  EXPECT_NEAR(500, s, 1);
}

// When the shutter hits a limit the colour controller moves the gain: a rise
// whose step scaled by kp exceeds 20 goes up by that scaled step, any other
// change straight to the proposed gain. Here kp is 0.5 and the proposal 1500
// (flat 51 against a target of 102) is past the limit 1250: the proposed gain
// is 1.2 x the current one, the scaled step a tenth of it. Darker than the
// target by half (204), the proposal 750 is below the limit 900.
TEST(ColorAutoExposure, GainStepsScaledByKpAboveTwenty) {
  const struct {
    int brightness;
    float gain, max_gain, want_shutter, want_gain;
  } cases[] = {
      {51, 195, 1000, 1250, 234},      // step 19.5: the proposed gain
      {51, 205, 1000, 1250, 225.5f},   // step 20.5: 205 + 20.5
      {51, 300, 1000, 1250, 330},      // step 30
      {51, 300, 320, 1250, 320},       // the limit keeps the step at 10
      {204, 300, 1000, 900, 250},      // a fall: 300 x 750 / 900
  };
  for (const auto& c : cases) {
    cv::Mat img(64, 64, CV_8UC1, cv::Scalar(c.brightness));
    float s = 0, g = 0;
    ASSERT_EQ(0, AutoExposure(Rec(img), 40, &s, &g, 50, 1000, c.gain, 0.5f, 1250, 900, c.max_gain, 1.0f));
    EXPECT_NEAR(c.want_shutter, s, 1e-3f) << c.brightness << " " << c.gain;
    EXPECT_NEAR(c.want_gain, g, 1e-3f) << c.brightness << " " << c.gain;
  }
}

// The target level picks a rank among the 256 block means of the centre
// region: 0 the default rank 230, 1 or less rank 2, up to 99 level x 256 /
// 100, from 100 on the brightest block (255). The blocks here hold 0 ... 255,
// so the measured value is the rank; with kp 1 the proposal is T / v x shutter.
TEST(ColorAutoExposure, TargetLevelPicksTheBlockRank) {
  cv::Mat img(128, 128, CV_8UC1, cv::Scalar(0));
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) img(cv::Rect(16 + 6 * i, 16 + 6 * j, 6, 6)).setTo(j * 16 + i);
  const struct {
    int level, rank;
  } cases[] = {{0, 230}, {1, 2}, {-3, 2}, {2, 5}, {50, 128}, {99, 253}, {100, 255}, {150, 255}};
  for (const auto& c : cases) {
    float s = 0, g = 0;
    ASSERT_EQ(0, AutoExposure(Rec(img), 10, &s, &g, c.level, 1000, 2.0f, 1.0f, 1e5f, 1.0f, 8.0f, 1.0f));
    const float want = 25.5f * 1000 / c.rank;
    EXPECT_NEAR(want, s, want * 1e-4f) << "level " << c.level;
    EXPECT_EQ(2.0f, g) << "level " << c.level;
  }
}

// The ToF region must lie inside the image with strict bounds: one reaching
// an edge falls back to the centre region. The image is 100 with a bright
// (400) border 8 pixels wide, so every test region measures 400 (shutter
// 500) and the centre 100 (shutter 2000).
TEST(ColorAutoExposure, TofRegionInsideOrCentre) {
  cv::Mat amp(64, 64, CV_16UC1, cv::Scalar(400));
  amp(cv::Rect(8, 8, 48, 48)).setTo(100);
  const struct {
    const char* name;
    int x, y, w, h;
    float shutter;
  } cases[] = {
      {"right edge reached", 40, 0, 24, 24, 2000}, {"right, one inside", 39, 0, 24, 24, 500},
      {"bottom edge reached", 0, 40, 24, 24, 2000}, {"bottom, one inside", 0, 39, 24, 24, 500},
      {"left of the image", -1, 20, 24, 24, 2000},  {"left edge", 0, 20, 24, 24, 500},
      {"above the image", 20, -1, 24, 24, 2000},    {"top edge", 20, 0, 24, 24, 500},
      {"no width", 20, 20, 0, 24, 2000},            {"no height", 20, 20, 24, 0, 2000},
  };
  for (const auto& c : cases) {
    float s = 0, g = 0;
    ASSERT_EQ(0, SetAutoExposureRoi(c.x, c.y, c.w, c.h));
    ASSERT_EQ(0, AutoExposureTof(Rec(amp), 200, &s, &g, 1000, 2, 1.0f, 5000, 10, 8, 1));
    EXPECT_NEAR(c.shutter, s, 1) << c.name;
    EXPECT_EQ(2, g) << c.name;
  }
}
