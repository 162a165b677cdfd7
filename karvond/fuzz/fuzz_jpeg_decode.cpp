// JPEG streams (outside input from colour cameras) through JpegToImage,
// checked against cv::imdecode of the linked OpenCV: the same result code,
// the same pixels for every stream libjpeg-turbo decodes without a warning,
// and a record of another size refused with its buffer untouched and the
// stream's size reported. (For some corrupt streams imdecode leaves rows it
// never decoded as they were in memory, so two calls differ: there only the
// code is compared.) The first byte picks the record's channel count (odd: 3,
// even: 1); the rest is the stream.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include <turbojpeg.h>
#include <opencv2/imgcodecs.hpp>

#include "ov_common_inside.h"
#include "ov_image_process_color.h"

namespace {

struct Err {
  jpeg_error_mgr pub;
  jmp_buf jb;
};
void Exit(j_common_ptr c) { longjmp(reinterpret_cast<Err*>(c->err)->jb, 1); }
void Quiet(j_common_ptr) {}

// Image size from the header as libjpeg reads it; false when it reads none.
bool HeaderSize(const std::vector<uchar>& s, int* w, int* h) {
  jpeg_decompress_struct c;
  Err e;
  c.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = Exit;
  e.pub.output_message = Quiet;
  jpeg_create_decompress(&c);
  bool ok = false;
  if (setjmp(e.jb) == 0) {
    jpeg_mem_src(&c, s.data(), static_cast<unsigned long>(s.size()));
    if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK) {
      *w = static_cast<int>(c.image_width);
      *h = static_cast<int>(c.image_height);
      ok = true;
    }
  }
  jpeg_destroy_decompress(&c);
  return ok;
}

int Run(std::vector<uchar>& s, cv::Mat& dst) {
  OvMat out = CvMat2OvMat(dst, false);
  return JpegToImage(reinterpret_cast<char*>(s.data()), static_cast<int>(s.size()), &out);
}

// True when TurboJPEG decodes the whole stream without a warning.
bool CleanStream(const std::vector<uchar>& s, int ch) {
  // A new handle: libjpeg keeps one stream's tables for the next.
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  bool clean = tjDecompressHeader3(tj, s.data(), static_cast<unsigned long>(s.size()), &w, &h, &sub, &space) == 0 &&
               space != TJCS_CMYK && space != TJCS_YCCK;
  if (clean) {
    std::vector<uchar> px(static_cast<size_t>(w) * h * ch);
    clean = tjDecompress2(tj, s.data(), static_cast<unsigned long>(s.size()), px.data(), w, 0, h,
                          ch == 3 ? TJPF_BGR : TJPF_GRAY, TJFLAG_STOPONWARNING) == 0;
  }
  tjDestroy(tj);
  return clean;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int ch = (data[0] & 1) ? 3 : 1;
  std::vector<uchar> s(data + 1, data + size);
  int w = 0, h = 0;
  // The reference decodes whole frames: keep them small.
  if (!HeaderSize(s, &w, &h) || w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > (1 << 18)) return 0;
  cv::Mat ref;
  try {
    ref = cv::imdecode(s, ch == 3 ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception&) {
    ref = cv::Mat();
  }
  const int rows = ref.empty() ? h : ref.rows, cols = ref.empty() ? w : ref.cols;
  cv::Mat dst(rows, cols, CV_8UC(ch), cv::Scalar::all(0x5A));
  const int rc = Run(s, dst);
  if (ref.empty() ? rc != -4 : (rc != 0 || (CleanStream(s, ch) && cv::norm(ref, dst, cv::NORM_INF) != 0))) {
    std::fprintf(stderr, "JpegToImage %d, imdecode %s\n", rc, ref.empty() ? "empty" : "decoded");
    std::abort();
  }
  cv::Mat other(rows + 1, cols, CV_8UC(ch), cv::Scalar::all(0x5A));
  OvMat rec = CvMat2OvMat(other, false);
  const int rc2 = JpegToImage(reinterpret_cast<char*>(s.data()), static_cast<int>(s.size()), &rec);
  if (rc2 != -4 || cv::countNonZero(other.reshape(1) != 0x5A) != 0 ||
      (!ref.empty() && (rec.rows != ref.rows || rec.cols != ref.cols || rec.channels != ch))) {
    std::fprintf(stderr, "another size: JpegToImage %d, reported %dx%dx%d, imdecode %dx%dx%d\n", rc2, rec.rows,
                 rec.cols, rec.channels, ref.rows, ref.cols, ref.channels());
    std::abort();
  }
  return 0;
}
