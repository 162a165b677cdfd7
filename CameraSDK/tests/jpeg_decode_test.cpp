// JPEG decode front: libjpeg-turbo against OpenCV's decoder, the MPP path
// through the stand-in decoder (call order, 16-aligned rows, buffer reuse,
// release) and the fall-backs to libjpeg-turbo.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "cam_test_util.h"
#include "jpeg_decode.h"
#include "lib_loader.h"

using namespace ZTAPI;

namespace {

// A smooth colour scene with some texture, so every decoder has real work.
cv::Mat Scene(int rows, int cols) {
  // Blue ramps left to right and green top to bottom; x stays below cols, so at 1280 columns the
  // last value is 1279 * 255 / 1280 = 254 and the cast never wraps. Red alternates between 20 and
  // 220 in 8-pixel squares. A 1 x 1 scene is the single pixel (0, 0, 20).
  cv::Mat img(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / cols), static_cast<uchar>(y * 255 / rows),
                                          static_cast<uchar>(((x / 8 + y / 8) % 2) * 200 + 20));
  return img;
}

std::vector<uchar> Jpeg(const cv::Mat& img, int quality = 90) {
  std::vector<uchar> out;
  cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, quality});
  return out;
}

// Borrows the pixels of m without copying, so m must outlive the result. No row stride is handed
// over, so m must be continuous, as a freshly allocated cv::Mat is.
OvMat View(cv::Mat& m) {
  OvMat o;
  o.rows = m.rows;
  o.cols = m.cols;
  o.channels = m.channels();
  o.data = m.data;
  return o;
}

// The output must already have the size and channel count wanted, because the decoder writes
// through a view and cannot reallocate it. Start with a null handle, pass the same one again to
// reuse its state, and end with ReleaseDecodeHandle.
int Decode(const std::vector<uchar>& jpeg, cv::Mat& out, void** handle) {
  OvMat o = View(out);
  return JpegDecode(jpeg.data(), static_cast<int>(jpeg.size()), &o, handle);
}

// Test hooks of the MPP stand-in, found in the library the loader opened.
struct MppHooks {
  // All three stay null when no library was opened, so a test asserts ok() before it calls one.
  const char* (*calls)() = nullptr;
  void (*clear)() = nullptr;
  int (*live)() = nullptr;
  MppHooks() {
    void* h = LibRkmppLoader::GetInstance()->lib_handle;
    // dlsym treats a null handle as the default search scope in glibc, so without this return the
    // lookup would run over the whole process.
    if (!h) return;
    calls = reinterpret_cast<const char* (*)()>(dlsym(h, "ov_rkmpp_calls"));
    clear = reinterpret_cast<void (*)()>(dlsym(h, "ov_rkmpp_clear_calls"));
    live = reinterpret_cast<int (*)()>(dlsym(h, "ov_rkmpp_live_objects"));
  }
  bool ok() const { return calls && clear && live; }
};

}  // namespace

TEST(JpegDecode, TurboJpegEqualsOpenCv) {
  // 61 and 100 are not multiples of 8, so the image ends inside a JPEG block in both directions; 1
  // x 1 is the smallest such case. Scene is in colour throughout, so the one-channel rows also
  // test the conversion to grey.
  struct Case {
    int rows, cols, channels;
  } cases[] = {{720, 1280, 3}, {720, 1280, 1}, {61, 100, 3}, {61, 100, 1}, {1, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + "x" + std::to_string(c.channels));
    std::vector<uchar> jpeg = Jpeg(Scene(c.rows, c.cols));
    cv::Mat ref = cv::imdecode(jpeg, c.channels == 3 ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE);
    // The fill of 7 makes a pixel that the decoder never wrote show up as a difference; NORM_INF
    // is the largest single difference, so 0 means equal in every byte.
    cv::Mat out(c.rows, c.cols, c.channels == 3 ? CV_8UC3 : CV_8UC1, cv::Scalar::all(7));
    void* handle = nullptr;
    ASSERT_EQ(0, Decode(jpeg, out, &handle));
    EXPECT_EQ(0, cv::norm(ref, out, cv::NORM_INF));
    // No mode is set in this test, so it depends on the process-wide value left by whatever ran
    // before it.
    EXPECT_EQ(JPEG_DECODE_TURBOJPEG, g_jpeg_decode_mode.load());
    ReleaseDecodeHandle(&handle);
    EXPECT_EQ(nullptr, handle);
  }
}

TEST(JpegDecode, RefusedCallsAndSizeMismatch) {
  camtest::LogCapture log;
  std::vector<uchar> jpeg = Jpeg(Scene(720, 1280));
  void* handle = nullptr;
  // Half the width of the JPEG: the size in the header has to match the output, and nothing is
  // scaled or cropped.
  cv::Mat narrow(720, 640, CV_8UC3);
  EXPECT_EQ(-1, Decode(jpeg, narrow, &handle));
  EXPECT_EQ(1u, log.Count("error|tj_JpegToRgb  input size not match.1280,720. start")) << log.Text();

  cv::Mat good(720, 1280, CV_8UC3);
  OvMat o = View(good);
  // Each row spoils one argument of an otherwise good call. The missing handle address has its own
  // code, -4; the others give -1.
  struct Case {
    const char* what;
    int channels;
    bool null_pixels;
    bool null_handle;
    int mode;
    int expect;
  } cases[] = {
      {"null pixels", 3, true, false, 0, -1},   {"null handle address", 3, false, true, 0, -4},
      {"two channels", 2, false, false, 0, -1}, {"four channels", 4, false, false, 0, -1},
      {"mode 4", 3, false, false, 4, -1},       {"negative mode", 3, false, false, -2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy of the header for each row, so one row's fault does not carry into the next;
    // the pixels are still those of good.
    OvMat m = o;
    m.channels = c.channels;
    if (c.null_pixels) m.data = nullptr;
    // Written straight to the variable, which lets values such as 4 and -2 reach JpegDecode
    // itself.
    g_jpeg_decode_mode = c.mode;
    EXPECT_EQ(c.expect, JpegDecode(jpeg.data(), static_cast<int>(jpeg.size()), &m, c.null_handle ? nullptr : &handle));
  }
  EXPECT_EQ(1u, log.Count("input image empty. start"));
  // The last row left -2 behind, which would refuse the next calls before they looked at the
  // bytes.
  g_jpeg_decode_mode = 0;
  // Bytes that are no JPEG, and an empty one.
  std::vector<uchar> junk(100, 0x55);
  EXPECT_EQ(-1, Decode(junk, good, &handle));
  EXPECT_EQ(1u, log.Count("error|tj_JpegToRgb tjDecompressHeader3 failed. error:"));
  // The pointer is good here and only the length is 0.
  EXPECT_EQ(-1, JpegDecode(jpeg.data(), 0, &o, &handle));
  ReleaseDecodeHandle(&handle);
  ReleaseDecodeHandle(&handle);  // already null: ignored
  ReleaseDecodeHandle(nullptr);
}

// The library-wide switch takes the MPP method once the decoder is loaded.
TEST(JpegDecode, SwitchToMppWithTheDecoderPresent) {
  ASSERT_NE(nullptr, LibRkmppLoader::GetInstance()->lib_handle) << "MPP stand-in not on LD_LIBRARY_PATH";
  camtest::LogCapture log;
  EXPECT_EQ(OV_SUCCESS, ZtSetJpegDecodeMethod(JPEG_DECODE_RKMPP));
  EXPECT_EQ(JPEG_DECODE_RKMPP, g_jpeg_decode_mode.load());
  EXPECT_EQ(1u, log.Count("warning|JPEG_DECODE_METHOD: 2"));
  // The mode is shared by the whole process, so it is put back for the tests that follow.
  EXPECT_EQ(OV_SUCCESS, ZtSetJpegDecodeMethod(JPEG_DECODE_TURBOJPEG));
}

TEST(JpegDecode, MppPathDeliversAlignedRowsAndKeepsBuffers) {
  MppHooks hooks;
  ASSERT_TRUE(hooks.ok()) << "MPP stand-in not on LD_LIBRARY_PATH";
  g_jpeg_decode_mode = JPEG_DECODE_RKMPP;
  // 100 x 61 rounds up to 112 x 64 at an alignment of 16, so 12 columns and 3 rows of padding must
  // be dropped; copying the plane as one block would shear the picture. The other two sizes are
  // already aligned.
  struct Case {
    int rows, cols, channels;
  } cases[] = {{720, 1280, 3}, {61, 100, 3}, {61, 100, 1}, {48, 32, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + "x" + std::to_string(c.channels));
    std::vector<uchar> jpeg = Jpeg(Scene(c.rows, c.cols), 75);
    cv::Mat ref = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    if (c.channels == 1) {
      // The decoder's grey plane is its own luma of the BGR pixels.
      cv::Mat grey(ref.size(), CV_8UC1);
      for (int y = 0; y < ref.rows; ++y)
        for (int x = 0; x < ref.cols; ++x) {
          cv::Vec3b p = ref.at<cv::Vec3b>(y, x);
          // The weights add up to 256 and 128 rounds to nearest, so white stays 255; pure red
          // gives (77 * 255 + 128) >> 8 = 77. p[0] is blue. The shift must come after the sum to
          // match exactly.
          grey.at<uchar>(y, x) = static_cast<uchar>((77 * p[2] + 150 * p[1] + 29 * p[0] + 128) >> 8);
        }
      ref = grey;
    }
    cv::Mat out(c.rows, c.cols, CV_8UC(c.channels), cv::Scalar::all(0));
    void* handle = nullptr;
    hooks.clear();
    ASSERT_EQ(0, Decode(jpeg, out, &handle));
    EXPECT_EQ(0, cv::norm(ref, out, cv::NORM_INF));
    EXPECT_EQ(JPEG_DECODE_RKMPP, g_jpeg_decode_mode.load());
    std::string first = hooks.calls();
    // The exact order matters: context, buffers and settings first, then the packet. One task is
    // enqueued with packet and frame, a finished one is dequeued and read, and only after that is
    // the packet freed. Each dequeue is paired with an enqueue that gives the task back.
    EXPECT_EQ(
        "mpp_create,mpp_init,mpp_frame_init,mpp_buffer_group_get,mpp_buffer_group_get,mpp_buffer_get_with_tag,"
        "mpp_buffer_get_with_tag,mpp_frame_set_buffer,mpp_dec_cfg_init,control,mpp_dec_cfg_set_u32,control,control,"
        "mpp_buffer_get_ptr_with_caller,mpp_packet_init_with_buffer,mpp_packet_set_eos,poll,dequeue,"
        "mpp_task_meta_set_packet,mpp_task_meta_set_frame,enqueue,poll,dequeue,mpp_frame_get_buffer,"
        "mpp_buffer_get_ptr_with_caller,enqueue,dequeue,mpp_packet_deinit,enqueue",
        first);
    // The second image of the same size reuses the context and buffers.
    hooks.clear();
    // Wiped so that pixels from the first pass cannot pass for a result of the second.
    out.setTo(cv::Scalar::all(0));
    ASSERT_EQ(0, Decode(jpeg, out, &handle));
    EXPECT_EQ(0, cv::norm(ref, out, cv::NORM_INF));
    std::string second = hooks.calls();
    EXPECT_EQ(std::string::npos, second.find("mpp_create"));
    EXPECT_EQ(std::string::npos, second.find("mpp_buffer_get_with_tag"));
    // Between images the handle still owns the context and buffers.
    EXPECT_GT(hooks.live(), 0);
    hooks.clear();
    ReleaseDecodeHandle(&handle);
    // Groups go first, then the two buffers and the frame, and the context last.
    EXPECT_EQ(
        "mpp_buffer_group_put,mpp_buffer_group_put,mpp_buffer_put_with_caller,mpp_buffer_put_with_caller,"
        "mpp_frame_deinit,mpp_destroy",
        std::string(hooks.calls()));
    EXPECT_EQ(0, hooks.live());
  }
}

TEST(JpegDecode, MppFailuresFallBackToTurboJpegForGood) {
  MppHooks hooks;
  ASSERT_TRUE(hooks.ok());
  struct Case {
    const char* fail;
    const char* line;
  } cases[] = {{"create", "mpp_create_ failed -3. start"},
               {"buffer", "mpp_dec_cfg failed -1. start"},
               {"dequeue", "dequeue failed -1. start"}};
  std::vector<uchar> jpeg = Jpeg(Scene(64, 96));
  cv::Mat ref = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    camtest::LogCapture log;
    setenv("OV_RKMPP_FAIL", c.fail, 1);
    // Needed in each round, since the fall-back of the round before left the mode at
    // libjpeg-turbo.
    g_jpeg_decode_mode = JPEG_DECODE_RKMPP;
    cv::Mat out(64, 96, CV_8UC3, cv::Scalar::all(0));
    void* handle = nullptr;
    // The image that met the failure is still delivered: the fall-back decodes the same bytes
    // within this call.
    ASSERT_EQ(0, Decode(jpeg, out, &handle));
    EXPECT_EQ(0, cv::norm(ref, out, cv::NORM_INF));
    EXPECT_EQ(1u, log.Count(c.line)) << log.Text();
    EXPECT_EQ(1u, log.Count("warning|JpegDecode JPEG_DECODE_RKMPP failed, use JPEG_DECODE_TURBOJPEG"));
    EXPECT_EQ(JPEG_DECODE_TURBOJPEG, g_jpeg_decode_mode.load());
    // Later images go straight to libjpeg-turbo.
    unsetenv("OV_RKMPP_FAIL");
    // With the variable gone MPP could work again, so an empty call list shows that the changed
    // mode keeps it out, not a repeated failure.
    hooks.clear();
    ASSERT_EQ(0, Decode(jpeg, out, &handle));
    EXPECT_STREQ("", hooks.calls());
    ReleaseDecodeHandle(&handle);
    EXPECT_EQ(0, hooks.live());
  }
}

TEST(JpegDecode, MppRefusesJpegLargerThanItsPacketBuffer) {
  MppHooks hooks;
  ASSERT_TRUE(hooks.ok());
  // A 16 x 16 grey image has a 256-byte packet buffer; noise at quality 100
  // makes the JPEG several times larger.
  cv::Mat noise(16, 16, CV_8UC1);
  cv::randu(noise, 0, 255);
  std::vector<uchar> jpeg = Jpeg(noise, 100);
  // Guards the premise: 16 * 16 * 1 = 256 bytes, and a smaller JPEG would take the normal MPP path
  // and test nothing.
  ASSERT_GT(jpeg.size(), 256u);
  g_jpeg_decode_mode = JPEG_DECODE_RKMPP;
  cv::Mat out(16, 16, CV_8UC1, cv::Scalar::all(0));
  void* handle = nullptr;
  ASSERT_EQ(0, Decode(jpeg, out, &handle));
  EXPECT_EQ(0, cv::norm(cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE), out, cv::NORM_INF));
  EXPECT_EQ(JPEG_DECODE_TURBOJPEG, g_jpeg_decode_mode.load());
  // The size is checked before a packet is made. The list was not cleared at the start, so this
  // covers everything recorded since the last clear.
  EXPECT_EQ(std::string::npos, std::string(hooks.calls()).find("mpp_packet_init_with_buffer"));
  ReleaseDecodeHandle(&handle);
  EXPECT_EQ(0, hooks.live());
}

TEST(JpegDecode, DepthProcessingDecoderAndReleaseOfTurboOnlyHandle) {
  MppHooks hooks;
  ASSERT_TRUE(hooks.ok());
  std::vector<uchar> jpeg = Jpeg(Scene(120, 160));
  cv::Mat ref = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  ASSERT_TRUE(static_cast<bool>(qv_JpegToImage2)) << "libKarvond not loaded";
  g_jpeg_decode_mode = JPEG_DECODE_QV;
  camtest::LogCapture log;
  cv::Mat out(120, 160, CV_8UC3, cv::Scalar::all(0));
  void* handle = nullptr;
  ASSERT_EQ(0, Decode(jpeg, out, &handle));
  // One grey level of tolerance, unlike the exact matches elsewhere, as a different decoder may
  // round differently.
  EXPECT_LE(cv::norm(ref, out, cv::NORM_INF), 1.0);
  EXPECT_EQ(JPEG_DECODE_QV, g_jpeg_decode_mode.load());
  EXPECT_EQ(1u, log.Count("qv_JpegToImage2 "));
  // A size the depth-processing decoder refuses falls back for good.
  cv::Mat wrong(100, 160, CV_8UC3);
  // The JPEG has 120 rows, not 100, so libjpeg-turbo refuses it as well and the call returns -1;
  // the mode changes all the same.
  EXPECT_EQ(-1, Decode(jpeg, wrong, &handle));
  EXPECT_EQ(1u, log.Count("JPEG_DECODE_QV failed, use JPEG_DECODE_TURBOJPEG"));
  EXPECT_EQ(JPEG_DECODE_TURBOJPEG, g_jpeg_decode_mode.load());
  ReleaseDecodeHandle(&handle);

  // A handle that only ever used libjpeg-turbo: no MPP call on release.
  ASSERT_EQ(0, Decode(jpeg, out, &handle));
  // Cleared after the decode, so the list can only hold calls made by the release.
  hooks.clear();
  ReleaseDecodeHandle(&handle);
  EXPECT_STREQ("", hooks.calls());
  EXPECT_EQ(nullptr, handle);
}

TEST(JpegDecode, StandInProvidesEveryBoundMppName) {
  // Looked up by name in the opened library. The control, poll, dequeue and enqueue seen in the
  // call lists are missing here because MPP hands them out as function pointers from mpp_create,
  // not as exported symbols.
  for (const char* name : {"mpp_create",
                           "mpp_init",
                           "mpp_packet_init",
                           "mpp_packet_deinit",
                           "mpp_packet_init_with_buffer",
                           "mpp_packet_get_size",
                           "mpp_frame_init",
                           "mpp_frame_deinit",
                           "mpp_frame_get_buffer",
                           "mpp_frame_set_buffer",
                           "mpp_destroy",
                           "mpp_osal_calloc",
                           "mpp_buffer_get_with_tag",
                           "mpp_buffer_get_ptr_with_caller",
                           "mpp_buffer_put_with_caller",
                           "mpp_buffer_group_get",
                           "mpp_buffer_group_put",
                           "mpp_buffer_group_limit_config",
                           "mpp_task_meta_set_packet",
                           "mpp_task_meta_set_frame",
                           "mpp_set_log_level",
                           "mpp_dec_cfg_init",
                           "mpp_dec_cfg_set_u32",
                           "mpp_packet_set_eos",
                           "mpp_buffer_import_with_tag"})
    EXPECT_NE(nullptr, dlsym(LibRkmppLoader::GetInstance()->lib_handle, name)) << name;
  int bound = 0;
// Pastes an underscore to reach the bound pointer, so mpp_create becomes mpp_create_, and adds 1
// if it is set, since != binds tighter than +=. The semicolon belongs to the macro because the
// list expands without separators.
#define OV_COUNT_MPP(name) bound += name##_ != nullptr;
  OV_MPP_FUNCTIONS(OV_COUNT_MPP)
#undef OV_COUNT_MPP
  EXPECT_EQ(kMppFunctionCount, bound);
}
