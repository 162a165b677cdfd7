// The colour-conversion and JPEG kernels on PoCL against OpenCV and a
// float-IDCT libjpeg decode.
#include <gtest/gtest.h>

extern "C" {
#include <jpeglib.h>
}

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gpu_test_common_util.h"
#include "jpeg_decode.h"
#include "jpeg_test_encode.h"
#include "ov_algo_params.h"
#include "ov_image_process_color.h"
#include "ov_image_process_color_cl.h"

namespace {

OvMat Rec(cv::Mat& m) { return CvMat2OvMat(m, true); }

struct Handle {
  qv::ALGO_PARAMS* p = new qv::ALGO_PARAMS();
  ~Handle() { delete p; }
};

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

// libjpeg with the float IDCT into blue-green-red.
cv::Mat FloatDecode(const std::vector<uchar>& s) {
  jpeg_decompress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, s.data(), s.size());
  jpeg_read_header(&c, TRUE);
  c.dct_method = JDCT_FLOAT;
  c.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&c);
  cv::Mat out(c.output_height, c.output_width, CV_8UC3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out.ptr<uchar>(c.output_scanline);
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return out;
}

// libjpeg encoder with a chosen luma sampling (h x v; chroma 1 x 1).
std::vector<uchar> Encode(const cv::Mat& m, int h, int v, bool progressive = false) {
  ovjpeg::Coding c;
  c.h = h;
  c.v = v;
  c.progressive = progressive;
  return ovjpeg::Encode(m, c);
}

}  // namespace

TEST(ColorKernelsGpu, ConversionKernelsMatchOpenCv) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  struct Case {
    int code, rows, cols, channels, ref_code;
  };
  // The 4:2:0 kernel reads the plane after Y as U: OpenCV's I420 layout.
  const Case cases[] = {{108, 48, 64, 2, cv::COLOR_YUV2BGR_UYVY},
                        {107, 30, 34, 2, cv::COLOR_YUV2RGB_UYVY},
                        {98, 72, 64, 1, cv::COLOR_YUV2BGR_I420},
                        {99, 54, 20, 1, cv::COLOR_YUV2RGB_I420},
                        {108, 7, 10, 2, cv::COLOR_YUV2BGR_UYVY}};
  for (const auto& c : cases) {
    Handle h;
    cv::Mat src(c.rows, c.cols, CV_8UC(c.channels)), ref;
    cv::RNG(c.rows).fill(src, cv::RNG::UNIFORM, 16, 236);
    cv::cvtColor(src, ref, c.ref_code);
    h.p->cur_rgb = src;
    ASSERT_EQ(0, ApplyConvertColor(h.p, c.code));
    EXPECT_LE(cv::norm(ref, h.p->cur_rgb, cv::NORM_INF), 2) << c.code << " " << c.rows << "x" << c.cols;
    EXPECT_EQ(1, h.p->rgb_image_type);
  }
  EXPECT_EQ(5, ovgpu::Count("ms OPENCL")) << ovgpu::Dump();
  // A kept output of another size sends the frame to the CPU path.
  Handle h;
  cv::Mat a(8, 8, CV_8UC2, cv::Scalar::all(100)), b(16, 8, CV_8UC2, cv::Scalar::all(100)), ref;
  h.p->cur_rgb = a;
  ASSERT_EQ(0, ApplyConvertColor(h.p, 108));
  h.p->cur_rgb = b;
  ASSERT_EQ(0, ApplyConvertColor(h.p, 108));
  cv::cvtColor(b, ref, 108);
  EXPECT_EQ(0, cv::norm(ref, h.p->cur_rgb, cv::NORM_INF));
}

TEST(ColorKernelsGpu, JpegDecoderMatchesFloatIdct) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  struct Case {
    int rows, cols;
  };
  for (const auto& c : {Case{480, 640}, Case{36, 40}, Case{52, 96}}) {
    cv::Mat pic = Picture(c.rows, c.cols, c.cols);
    const std::vector<uchar> s = Encode(pic, 1, 1);
    const cv::Mat ref = FloatDecode(s);
    void* handle = nullptr;
    cv::Mat dst(c.rows, c.cols, CV_8UC3);
    OvMat out = Rec(dst);
    const int before = ovgpu::Count(" ms cl");
    ASSERT_EQ(0, JpegToImage2(&handle, (char*)s.data(), static_cast<int>(s.size()), &out));
    EXPECT_EQ(before + 1, ovgpu::Count(" ms cl"));
    cv::Mat diff;
    cv::absdiff(ref, dst, diff);
    EXPECT_LT(cv::mean(diff.reshape(1))[0], 1.5) << c.rows << "x" << c.cols;
    // Without an output buffer the decoder hands out its own image.
    OvMat own;
    ASSERT_EQ(0, JpegToImage2(&handle, (char*)s.data(), static_cast<int>(s.size()), &own));
    EXPECT_EQ(0, cv::norm(OvMat2CvMat(own), dst, cv::NORM_INF));
    EXPECT_NE(own.data, dst.data);
    delete static_cast<qv::ALGO_PARAMS*>(handle);
  }
}

TEST(ColorKernelsGpu, JpegStreamsTheKernelsDeclineGoToTheCpu) {
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  ovgpu::CaptureLog();
  cv::Mat pic = Picture(48, 64, 9);
  struct Case {
    std::vector<uchar> stream;
    int channels;
  };
  std::vector<Case> cases = {
      {Encode(pic, 2, 2), 3}, {Encode(pic, 2, 1), 3}, {Encode(pic, 1, 1, true), 3}, {Encode(pic, 1, 1), 1}};
  cv::Mat grey;
  cv::cvtColor(pic, grey, cv::COLOR_BGR2GRAY);
  cases.push_back({Encode(grey, 1, 1), 1});
  void* handle = nullptr;
  for (auto& c : cases) {
    cv::Mat dst(48, 64, CV_8UC(c.channels));
    cv::Mat ref = cv::imdecode(c.stream, c.channels == 1 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
    OvMat out = Rec(dst);
    ASSERT_EQ(0, JpegToImage2(&handle, (char*)c.stream.data(), static_cast<int>(c.stream.size()), &out));
    EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF));
  }
  EXPECT_EQ(0, ovgpu::Count(" ms cl"));
  // A stream cut inside its entropy data is decoded up to the cut (libjpeg
  // warns, it does not fail): the complete block rows equal the decode of the
  // whole stream and the missing rows are mid-grey. A stream cut inside its
  // headers and a corrupt one are refused.
  std::vector<uchar> s = Encode(pic, 1, 1);
  cv::Mat full(48, 64, CV_8UC3), dst(48, 64, CV_8UC3, cv::Scalar::all(0));
  OvMat whole = Rec(full), part = Rec(dst);
  ASSERT_EQ(0, JpegToImage2(&handle, (char*)s.data(), static_cast<int>(s.size()), &whole));
  ASSERT_EQ(0, JpegToImage2(&handle, (char*)s.data(), static_cast<int>(s.size() * 3 / 4), &part));
  EXPECT_EQ(0, cv::norm(full.rowRange(0, 16), dst.rowRange(0, 16), cv::NORM_INF));
  EXPECT_EQ(0, cv::norm(dst.rowRange(40, 48), cv::Mat(8, 64, CV_8UC3, cv::Scalar::all(128)), cv::NORM_INF));
  OvMat head = Rec(dst);
  EXPECT_EQ(-4, JpegToImage2(&handle, (char*)s.data(), 30, &head));
  std::vector<uchar> bad = s;
  for (size_t i = 200; i < bad.size(); i += 7) bad[i] ^= 0x5a;
  ASSERT_TRUE(cv::imdecode(bad, cv::IMREAD_COLOR).empty());
  OvMat out = Rec(dst);
  EXPECT_EQ(-4, JpegToImage2(&handle, (char*)bad.data(), static_cast<int>(bad.size()), &out));
  // A record of another size: logged by the GPU path, refused by the CPU path.
  cv::Mat small(24, 32, CV_8UC3);
  OvMat so = Rec(small);
  EXPECT_EQ(-4, JpegToImage2(&handle, (char*)s.data(), static_cast<int>(s.size()), &so));
  EXPECT_EQ(1, ovgpu::Count("size not match. [48,64]!=[24,32]."));
  delete static_cast<qv::ALGO_PARAMS*>(handle);
}
