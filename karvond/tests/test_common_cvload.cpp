// Run-time binding of an outside OpenCV build (a stand-in exporting imwrite,
// rotate and medianBlur is first on the library path).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "load_cv_func.h"
#include "ov_common_inside.h"

namespace {
// Sink appends here and Count reads it. A test that counts lines clears it first, so the numbers
// cover only what follows.
std::vector<std::string> g_lines;
void Sink(const char* t, int, void*) { g_lines.push_back(t); }
// Counts lines that contain the text, so a line holding it twice still counts once.
int Count(const std::string& s) {
  int n = 0;
  for (auto& l : g_lines)
    if (l.find(s) != std::string::npos) ++n;
  return n;
}
// RTLD_NOLOAD returns a handle only if the library is already in the process, so asking never
// loads it. The result is -1 when it isn't loaded, -2 when it has no counter symbol, otherwise the
// count for that function; dlclose gives back the reference dlopen took.
long StubCalls(const char* name) {
  void* h = dlopen("libopencv_world.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return -1;
  auto f = reinterpret_cast<long (*)(const char*)>(dlsym(h, "ov_stub_calls"));
  long n = f ? f(name) : -2;
  dlclose(h);
  return n;
}
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
}  // namespace

// Must run before any SetLoadOpenCV call in the process, since a loaded library would turn the
// final -1 into something else.
TEST(OpenCvBinding, WithoutSetLoadOpenCVEveryObjectUsesLinkedOpenCV) {
  cv::Mat src(9, 7, CV_8UC3);
  cv::randu(src, 0, 255);
  cv::Mat a, b;
  cv_rotate(src, a, cv::ROTATE_90_CLOCKWISE);
  cv::rotate(src, b, cv::ROTATE_90_CLOCKWISE);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  cv_medianBlur(src, a, 3);
  cv::medianBlur(src, b, 3);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  cv_cvtColor(src, a, cv::COLOR_BGR2GRAY);
  cv::cvtColor(src, b, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  cv_resize(src, a, cv::Size(3, 4), 0, 0, cv::INTER_LINEAR);
  cv::resize(src, b, cv::Size(3, 4), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv_mean(src), cv::mean(src));
  // Constant maps send each output pixel to x = 1.5, y = 2, so both routes must also agree on how
  // the half is rounded.
  cv::Mat mx(9, 7, CV_32FC1, cv::Scalar(1.5f)), my(9, 7, CV_32FC1, cv::Scalar(2.f));
  cv_remap(src, a, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
  cv::remap(src, b, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  ASSERT_TRUE(cv_imwrite("x.png", src));
  std::vector<uchar> bytes;
  {
    std::ifstream f("x.png", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  cv::Mat dec = cv_imdecode(bytes, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::norm(dec, src, cv::NORM_INF), 0.0);
  EXPECT_EQ(StubCalls("rotate"), -1);  // never opened
}

TEST(OpenCvBinding, FalseArgumentStillBindsExportedSubset) {
  SetLogCallback(Sink, nullptr);
  SetLogPath(nullptr, 0, false);
  g_lines.clear();
  EXPECT_EQ(SetLoadOpenCV(false), 0);
  EXPECT_EQ(Count("load opencv success"), 1);
  // Lines with ": load opencv" also contain ": load ", so the difference leaves one line per bound
  // function: imwrite, rotate and medianBlur.
  EXPECT_EQ(Count(": load ") - Count(": load opencv"), 3);
  EXPECT_EQ(Count(": load imwrite"), 1);
  EXPECT_EQ(Count(": load rotate"), 1);
  EXPECT_EQ(Count(": load medianBlur"), 1);

  cv::Mat src(4, 6, CV_8UC1, cv::Scalar(3)), dst;
  cv_rotate(src, dst, cv::ROTATE_180);
  cv_medianBlur(src, dst, 3);
  // A count of 1 holds only if nothing called these two through the outside library earlier in the
  // process.
  EXPECT_EQ(StubCalls("rotate"), 1);
  EXPECT_EQ(StubCalls("medianBlur"), 1);
  // Entry points the outside build lacks stay on the linked OpenCV.
  cv_resize(src, dst, cv::Size(3, 2), 0, 0, cv::INTER_NEAREST);
  EXPECT_EQ(dst.size(), cv::Size(3, 2));
  EXPECT_EQ(cv_mean(src)[0], 3.0);

  g_lines.clear();
  EXPECT_EQ(SetLoadOpenCV(true), 0);  // no second attempt
  EXPECT_EQ(Count(": load ") - Count(": load opencv"), 0);
  EXPECT_EQ(Count("load opencv success"), 1);
}

TEST(OpenCvBinding, SaveImageWritesThroughOutsideEncoderWithoutParameters) {
  ASSERT_EQ(SetLoadOpenCV(true), 0);
  cv::Mat m(5, 5, CV_16UC1, cv::Scalar(100));
  EXPECT_EQ(SaveImage(CvMat2OvMat(m, false), "dump.png"), 0);
  // The outside encoder writes this text instead of a PNG, so the content shows who wrote the file
  // and that no encoder parameters were passed.
  EXPECT_EQ(ReadFile("dump.png"), "stub-imwrite params=0");
  EXPECT_EQ(StubCalls("imwrite"), 1);
  // Raw dumps never reach the encoder.
  EXPECT_EQ(SaveImage(CvMat2OvMat(m, false), "dump.bin"), 0);
  // 25 pixels of 2 bytes each, with no header.
  EXPECT_EQ(ReadFile("dump.bin").size(), 50u);
  EXPECT_EQ(StubCalls("imwrite"), 1);
}
