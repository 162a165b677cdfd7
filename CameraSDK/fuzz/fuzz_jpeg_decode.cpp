// The colour stream's JPEG frames through the camera library's decode front
// (JpegDecode, as the frame partition and the Brisel colour read call it),
// with each of its decoders: libjpeg-turbo, the depth-processing library and
// the MPP decoder (the stand-in on the run path). A fresh decode handle per
// input, the method set per input as the library-wide switch would.
// Input: one byte of choices (bits 0-1: the method; bit 2: three channels,
// else grey; bits 3-4: the image the host expects: the stream's own size,
// one row more, one column fewer, or 1 x 1), then the stream.
// Checks against libjpeg-turbo's own reading of the stream and OpenCV's
// imdecode: an image of another size than the stream's is refused and its
// buffer left as it was; a stream libjpeg-turbo decodes without a warning is
// decoded, to OpenCV's pixels (the MPP grey plane is its luma of OpenCV's
// colour pixels; the depth-processing decoder may differ by one).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <turbojpeg.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fuzz_quiet.h"
#include "jpeg_decode.h"

namespace {

// The stream's size, and whether libjpeg-turbo decodes it whole without a
// warning into `ch` channels (CMYK streams are never decoded to BGR here).
bool Header(const std::vector<uint8_t>& s, int& w, int& h, int& space) {
  tjhandle tj = tjInitDecompress();
  int sub = 0;
  const bool ok =
      tjDecompressHeader3(tj, s.data(), static_cast<unsigned long>(s.size()), &w, &h, &sub, &space) == 0;
  tjDestroy(tj);
  return ok;
}

bool Clean(const std::vector<uint8_t>& s, int w, int h, int ch) {
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * ch);
  const bool clean = tjDecompress2(tj, s.data(), static_cast<unsigned long>(s.size()), px.data(), w, 0, h,
                                   ch == 3 ? TJPF_BGR : TJPF_GRAY, TJFLAG_STOPONWARNING) == 0;
  tjDestroy(tj);
  return clean;
}

// What each method must deliver for a clean stream, from OpenCV's decode.
cv::Mat Expected(const std::vector<uint8_t>& s, int ch, bool mpp_grey) {
  cv::Mat ref;
  try {
    const int colour = cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION;
    ref = cv::imdecode(s, ch == 3 || mpp_grey ? colour : cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
  if (!mpp_grey || ref.empty()) return ref;
  cv::Mat grey(ref.size(), CV_8UC1);
  for (int y = 0; y < ref.rows; ++y)
    for (int x = 0; x < ref.cols; ++x) {
      const cv::Vec3b p = ref.at<cv::Vec3b>(y, x);
      grey.at<uchar>(y, x) = static_cast<uchar>((77 * p[2] + 150 * p[1] + 29 * p[0] + 128) >> 8);
    }
  return grey;
}

[[noreturn]] void Fail(const char* what, int method, int rc) {
  std::fprintf(stderr, "%s (method %d, result %d)\n", what, method, rc);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 2) return 0;
  const int method = data[0] & 3;
  const int ch = (data[0] & 4) ? 3 : 1;
  const int shape = (data[0] >> 3) & 3;
  std::vector<uint8_t> s(data + 1, data + size);
  int w = 0, h = 0, space = -1;
  const bool header = Header(s, w, h, space);
  // The references decode whole frames: keep them small.
  if (header && (w <= 0 || h <= 0 || int64_t(w) * h > (1 << 18))) return 0;
  int rows = header ? h : 16, cols = header ? w : 16;
  if (shape == 1) rows += 1;
  if (shape == 2 && cols > 1) cols -= 1;
  if (shape == 3) rows = cols = 1;
  const bool own_size = header && rows == h && cols == w;

  // Exactly the image's bytes, so a write past them is caught.
  const size_t bytes = size_t(rows) * cols * ch;
  std::unique_ptr<uint8_t[]> pixels(new uint8_t[bytes]);
  std::memset(pixels.get(), 0x5A, bytes);
  OvMat out;
  out.rows = rows;
  out.cols = cols;
  out.depth = 0;
  out.channels = ch;
  out.step = 0;
  out.flag = 1;
  out.data = pixels.get();
  ZTAPI::g_jpeg_decode_mode = method;
  void* handle = nullptr;
  const int rc = ZTAPI::JpegDecode(s.data(), static_cast<int>(s.size()), &out, &handle);
  // Which decoder's image came out: a failing one hands over to
  // libjpeg-turbo for good.
  const int used = ZTAPI::g_jpeg_decode_mode.load();
  ZTAPI::ReleaseDecodeHandle(&handle);
  if (handle != nullptr) Fail("handle kept", method, rc);
  if (rc != 0 && rc != -1) Fail("result neither 0 nor -1", method, rc);
  const cv::Mat got(rows, cols, CV_8UC(ch), pixels.get());
  if (!own_size) {
    if (rc != -1 || cv::countNonZero(got.reshape(1) != 0x5A) != 0) Fail("image of another size written", method, rc);
    return 0;
  }
  if (rc == 0 && (used != method && used != ZTAPI::JPEG_DECODE_TURBOJPEG)) Fail("method changed", method, rc);
  const bool cmyk = space == TJCS_CMYK || space == TJCS_YCCK;
  if (cmyk || !Clean(s, w, h, ch)) return 0;
  if (rc != 0) Fail("clean stream refused", method, rc);
  const bool mpp = used == ZTAPI::JPEG_DECODE_RKMPP;
  const cv::Mat ref = Expected(s, ch, mpp && ch == 1);
  if (ref.empty() || ref.rows != rows || ref.cols != cols) Fail("OpenCV reads another image", method, rc);
  const bool karvond = used == ZTAPI::JPEG_DECODE_QV || used == ZTAPI::JPEG_DECODE_QV_GPU;
  if (cv::norm(ref, got, cv::NORM_INF) > (karvond ? 1.0 : 0.0)) Fail("pixels differ from OpenCV's", method, rc);
  return 0;
}
