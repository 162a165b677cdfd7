// Binding an outside OpenCV build is tried once per process: a library that
// appears after a failed attempt is not picked up.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "load_cv_func.h"
#include "ov_common_inside.h"

namespace fs = std::filesystem;

namespace {
std::vector<std::string> g_lines;
void Sink(const char* t, int, void*) { g_lines.push_back(t); }
}  // namespace

TEST(OpenCvBinding, MissingLibraryFailsOnceAndForGood) {
  SetLogCallback(Sink, nullptr);
  SetLogPath(nullptr, 0, false);
  g_lines.clear();
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  const char* stub = std::getenv("OV_CV_STUB");
  ASSERT_TRUE(ld && stub);
  const fs::path late = fs::path(ld) / "libopencv_world.so";
  fs::remove(late);

  EXPECT_EQ(SetLoadOpenCV(true), -1);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("load opencv faild"), std::string::npos);

  fs::copy_file(stub, late, fs::copy_options::overwrite_existing);
  void* h = dlopen("libopencv_world.so", RTLD_LAZY);  // it is there now
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(SetLoadOpenCV(true), -1);
  EXPECT_EQ(SetLoadOpenCV(false), -1);
  if (h) dlclose(h);
  fs::remove(late);

  // Everything still runs on the linked OpenCV.
  cv::Mat src(3, 4, CV_8UC1, cv::Scalar(7)), dst;
  cv_rotate(src, dst, cv::ROTATE_90_CLOCKWISE);
  EXPECT_EQ(dst.size(), cv::Size(3, 4));
}
