// Colour conversion stage, plain-image conversions, YUV buffers and rotation.
#include <cstring>
#include <mutex>
#include <opencv2/imgproc.hpp>

#include "load_cv_func.h"
#include "ov_image_process_color.h"
#include "ov_image_process_color_cl.h"
#include "ov_image_process_util.h"

extern const char ovcl_convert_color[];

namespace {

// Guards the process-wide conversion entry point while it is read or rebound.
std::mutex& CvtMutex() {
  // Built on first use, so it is ready even for a call made during static initialisation.
  static std::mutex m;
  return m;
}
// ApplyConvertColor and ConvertColor each have their own flag, so either may trigger one
// rebinding. Both flags are read and cleared under CvtMutex.
bool g_apply_is_first = true;
bool g_convert_is_first = true;

// Copies the entry point under the lock and calls the copy outside it. Conversions can thus run
// side by side, and a rebinding does not disturb one already running.
void CvtColor(cv::InputArray src, cv::OutputArray dst, int code) {
  std::function<void(cv::InputArray, cv::OutputArray, int)> f;
  {
    std::lock_guard<std::mutex> lk(CvtMutex());
    f = cv_cvtColor;
  }
  f(src, dst, code);
}

// After the first failure the entry point is bound to this library's own
// OpenCV; returns true when this call did the rebinding.
bool RebindOnce(bool& is_first) {
  std::lock_guard<std::mutex> lk(CvtMutex());
  if (!is_first) return false;
  is_first = false;
  // The last argument, 0, lets OpenCV derive the number of output channels from the code.
  cv_cvtColor = [](cv::InputArray s, cv::OutputArray d, int c) { cv::cvtColor(s, d, c, 0); };
  return true;
}

bool Empty(const cv::Mat& m) { return m.data == nullptr || m.total() == 0 || m.dims == 0; }

// In OpenCV's numbering 127 to 134 produce 4:2:0 YUV and 90 to 122 read YUV. Any other code leaves
// the recorded type unchanged.
void TypeAfter(qv::ALGO_PARAMS* p, int code) {
  if (code >= 127 && code <= 134)
    p->rgb_image_type = 3;
  else if (code >= 90 && code <= 122)
    p->rgb_image_type = 1;
}

}  // namespace

std::string& ConvertColor_CL::image_process() {
  static std::string kernels(ovcl_convert_color);
  return kernels;
}

// Handles two YUV layouts and refuses everything else with a non-zero code, which
// ApplyConvertColor takes as the signal to convert on the CPU.
int ConvertColor_CL::convert_color(cv::Mat& src, cv::Mat* dst, int code) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (Empty(src) || dst == nullptr) {
    HLOG_E("input illegal");
    return -4;
  }
  const int rows = src.rows, cols = src.cols;
  std::string name;
  int out_rows = rows;
  size_t wx = 0, wy = 0;
  if ((code == 107 || code == 108) && src.channels() == 2) {
    name = "uyvy_to_rgb888";
    // One item covers two pixels, as a UYVY pair shares its chroma: 640 columns need 320 items per
    // row.
    wx = cols / 2;
    wy = rows;
  } else if ((code == 98 || code == 99) && src.channels() == 1) {
    name = "yv12_to_rgb888";
    // The single-channel input stacks the chroma below the luma, so 720 input rows make 480 output
    // rows.
    out_rows = static_cast<int>(rows / 1.5);
    wx = cols;
    wy = out_rows;
  } else {
    HLOG_D("input illegal, code ", code, " channels ", src.channels());
    return -4;
  }
  // The kernel is told only a width and a height, no row stride, so padded rows would be misread.
  // A UYVY image one column wide gives wx = 0 and is refused here too.
  if (src.depth() != CV_8U || !src.isContinuous() || out_rows == 0 || wx == 0) return -4;
  if (Empty(*dst)) {
    HLOG_T("new memory");
    dst->create(out_rows, cols, CV_8UC3);
  } else if (dst->rows != out_rows || dst->cols != cols) {
    HLOG_E("output size not match input size ", "[", dst->cols, " x ", dst->rows, "]", " != ", "[", cols, " x ", rows,
           "]");
    return -4;
  }
  // The kernels write packed three-byte pixels.
  if (dst->type() != CV_8UC3 || !dst->isContinuous()) return -4;
  int ret = Init(image_process(), name, "", GetCvTypeName(src.depth()));
  if (ret != 0) {
    HLOG_E("ERROR:", ret);
    return ret;
  }
  // When converting in place the kernel would read pixels it had already overwritten, so it reads
  // from a copy.
  cv::Mat in = src.data == dst->data ? src.clone() : src;
  const int height = out_rows;
  if ((ret = SetInputImage(in, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(*dst, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetKernelArg(2, sizeof(int), &code)) != 0 || (ret = SetKernelArg(3, sizeof(int), &cols)) != 0 ||
      (ret = SetKernelArg(4, sizeof(int), &height)) != 0 || (ret = RunKernel(8, 8, wx, wy)) != 0) {
    HLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(in, 0, OV_CL_READ_ONLY);
  return GetOutputImage(*dst, 1, OV_CL_WRITE_ONLY);
}

extern "C" {

// Tries OpenCL first and falls back to CvtColor on any non-zero code. On success cur_rgb and
// rgb_converted share one buffer, which is how the next call in the frame recognises a repeated
// conversion and clones its source.
OV_EXPORT int ApplyConvertColor(void* handle, int code) {
  HLOG_T("");
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->convert_color_cl) p->convert_color_cl = std::make_shared<ConvertColor_CL>();
    // A second conversion in one frame reads the result of the first.
    cv::Mat src =
        (p->cur_rgb.data != nullptr && p->cur_rgb.data == p->rgb_converted.data) ? p->cur_rgb.clone() : p->cur_rgb;
    if (p->convert_color_cl->convert_color(src, &p->rgb_converted, code) == 0) {
      p->cur_rgb = p->rgb_converted;
      TypeAfter(p, code);
      HLOG_D("code:", code, " ", timer.GetTotalTime(), "ms OPENCL");
      return 0;
    }
    // The CPU path needs both images in host memory: src is read next, and rgb_converted may be
    // written by the copy below.
    if (IsGpuEnable() == 1) {
      CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
      if (ctx->MapToCPUMem(src) != 0 || ctx->MapToCPUMem(p->rgb_converted) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
    }
    // A separate result leaves rgb_converted and cur_rgb untouched if the conversion throws.
    cv::Mat out;
    try {
      CvtColor(src, out, code);
    } catch (const cv::Exception& e) {
      HLOG_E(e.what());
      if (RebindOnce(g_apply_is_first)) {
        try {
          CvtColor(src, out, code);
        } catch (...) {}
      }
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    // Reuse the kept buffer when the result fits it.
    if (p->rgb_converted.size == out.size && p->rgb_converted.type() == out.type() && p->rgb_converted.data != src.data)
      out.copyTo(p->rgb_converted);
    else
      p->rgb_converted = out;
    p->cur_rgb = p->rgb_converted;
    TypeAfter(p, code);
    HLOG_D("code:", code, " ", timer.GetTotalTime(), "ms");
    return 0;
  });
}

// Converts straight into the caller's buffer, which must already have the exact size and type of
// the result; for a 640 x 720 YV12 input to RGB that is 640 x 480 with three channels.
OV_EXPORT int ConvertColor(OvMat in, OvMat* out, int code) {
  HLOG_T("code ", code);
  OvTime timer;
  if (out == nullptr || in.data == nullptr || out->data == nullptr) {
    HLOG_E("image empty");
    return -4;
  }
  if (in.data == out->data) {
    HLOG_E("output ptr should not same as input");
    return -4;
  }
  cv::Mat src = OvMat2CvMat(in), dst = OvMat2CvMat(*out);
  if (Empty(src) || Empty(dst)) {
    HLOG_E("image empty");
    return -4;
  }
  // OpenCV keeps a destination's memory when size and type fit and allocates anew when they don't.
  // Comparing this pointer afterwards therefore tells whether the result reached the caller.
  void* const caller = dst.data;
  bool failed = false;
  try {
    CvtColor(src, dst, code);
  } catch (const cv::Exception& e) {
    HLOG_E(e.what());
    failed = true;
    if (RebindOnce(g_convert_is_first)) {
      try {
        // The failed attempt may have left dst on other memory, so it is wrapped around the
        // caller's buffer again before the retry.
        dst = OvMat2CvMat(*out);
        CvtColor(src, dst, code);
        failed = false;
      } catch (...) {}
    }
  } catch (...) {
    HLOG_E("unknow error");
    return OV_ERROR;
  }
  if (failed) return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  if (dst.data == caller) {
    HLOG_D("code ", code, " ", timer.GetTotalTime(), "ms");
    return 0;
  }
  HLOG_E("output size not correct", "[", dst.cols, " x ", dst.rows, "]", " !=[", out->cols, ",", out->rows, "]");
  return -4;
}

// Reads a luma plane followed by interleaved chroma, height * 3 / 2 rows in all: 480 rows of
// picture take 720 rows of input. The output must hold width * height * 3 bytes, also when both
// pointers are the same.
OV_EXPORT int YUVToRGB(void* yuv, int height, int width, void* rgb) {
  HLOG_T("");
  OvTime timer;
  if (rgb == nullptr) {
    HLOG_E("out ptr empty");
    return -4;
  }
  // Odd sizes are left to the conversion, which refuses them as any other
  // layout it cannot read.
  if (yuv == nullptr || height <= 0 || width <= 0) {
    HLOG_E("input illegal");
    return -4;
  }
  try {
    cv::Mat src(height * 3 / 2, width, CV_8UC1, yuv);
    if (rgb != yuv) {
      cv::Mat dst(height, width, CV_8UC3, rgb, static_cast<size_t>(width) * 3);
      CvtColor(src, dst, 92);
    } else {
      // With a shared buffer the output would overwrite input still to be read, so it is built
      // aside and copied. A newly allocated Mat has no row padding, which makes the single copy
      // valid.
      cv::Mat tmp;
      CvtColor(src, tmp, 92);
      std::memcpy(rgb, tmp.data, static_cast<size_t>(width) * height * 3);
    }
  } catch (const cv::Exception& e) {
    HLOG_E(e.what());
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  } catch (...) {
    HLOG_E("unknow error");
    return OV_ERROR;
  }
  HLOG_D(timer.GetTotalTime(), "ms");
  return 0;
}

// Rotates by a quarter turn and writes the result back into the caller's memory. The OvMat is
// updated too, since rows and columns swap: 640 x 480 becomes 480 x 640.
OV_EXPORT int RotateImage(OvMat* image, bool positive) {
  HLOG_D("positive ", positive ? 1 : 0);
  OvTime timer;
  if (image == nullptr || image->data == nullptr) {
    HLOG_E("input image is empty");
    return -4;
  }
  try {
    cv::Mat src = OvMat2CvMat(*image);
    if (Empty(src)) {
      HLOG_E("input image is empty");
      return -4;
    }
    cv::Mat rotated;
    // In OpenCV's numbering 0 is 90 degrees clockwise and 2 is 90 degrees counter-clockwise.
    cv_rotate(src, rotated, positive ? 0 : 2);
    // The packed result has as many pixel bytes as the source, so it fits the same buffer; any row
    // padding of the source is gone afterwards.
    cv::Mat view(rotated.rows, rotated.cols, rotated.type(), image->data);
    rotated.copyTo(view);
    *image = CvMat2OvMat(view, true);
  } catch (const cv::Exception& e) {
    HLOG_E(e.what());
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  } catch (...) {
    HLOG_E("unknow error");
    return OV_ERROR;
  }
  HLOG_D(timer.GetTotalTime(), "ms");
  return 0;
}

OV_EXPORT int MonoChromeToYUVNV21(OvMat in, unsigned char* out, int* out_size) {
  HLOG_T("");
  OvTime timer;
  if (out_size == nullptr) return -4;
  *out_size = 0;
  if (in.data == nullptr) {
    HLOG_E("input image is empty");
    return -4;
  }
  const int64_t n = static_cast<int64_t>(in.rows) * in.cols;
  // Luma plus half as much chroma: 640 x 480 gives 307200 + 153600 = 460800 bytes, which out must
  // be able to hold.
  const int64_t size = (n / 2) * 3;
  // A single pixel leaves no room for chroma.
  if (out == nullptr || n <= 0 || size - n < 0 || size > INT32_MAX) {
    HLOG_E("input illegal");
    return -4;
  }
  cv::Mat src = OvMat2CvMat(in);
  if (Empty(src)) {
    HLOG_E("input image is empty");
    return -4;
  }
  if (in.depth == CV_16U) {
    unsigned char* y = out;
    for (int r = 0; r < src.rows; ++r) {
      const uint16_t* s = src.ptr<uint16_t>(r);
      // Drops the two lowest bits and clamps: 400 becomes 100, and 1023 and above become 255.
      for (int c = 0; c < src.cols; ++c) *y++ = static_cast<unsigned char>(std::min(s[c] >> 2, 255));
    }
  } else {
    // Hosts pass their first rows x cols bytes as the grey plane whatever the
    // channels; every layout holds at least that many.
    std::memcpy(out, src.data, static_cast<size_t>(n));
  }
  // A chroma value of 128 is neutral, so the picture stays grey.
  std::memset(out + n, 128, static_cast<size_t>(size - n));
  *out_size = static_cast<int>(size);
  HLOG_D(timer.GetTotalTime(), "ms");
  return 0;
}

// Converts to planar YUV and then interleaves the chroma into out, which must hold rows * cols * 3
// / 2 bytes. Once out_size is known to be valid it is set to 0, so a failed call reports no data.
OV_EXPORT int RGBToYUVNV12(OvMat in, unsigned char* out, int* out_size) {
  HLOG_T("");
  OvTime timer;
  if (out_size == nullptr) return -4;
  *out_size = 0;
  if (in.data == nullptr || in.channels != 3) {
    HLOG_E("input image not correct");
    return -4;
  }
  if (out == nullptr) {
    HLOG_E("out ptr empty");
    return -4;
  }
  // 4:2:0 needs whole 2 x 2 blocks.
  if (in.rows <= 0 || in.cols <= 0 || in.rows % 2 != 0 || in.cols % 2 != 0) {
    HLOG_E("input image not correct");
    return -4;
  }
  cv::Mat yv12;
  try {
    cv::Mat src = OvMat2CvMat(in);
    CvtColor(src, yv12, 132);
  } catch (const cv::Exception& e) {
    HLOG_E(e.what());
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  const size_t total = yv12.total();
  // Only the luma part of this copy survives; the loop below overwrites everything from n on.
  std::memcpy(out, yv12.data, total);
  const size_t n = static_cast<size_t>(in.rows) * in.cols;
  // Code 132 yields Y, then V, then U, while the output wants U and V in turn. For a 4 x 2 image n
  // is 8 and total 12, so out[8] to out[11] take bytes 10, 8, 11 and 9.
  for (size_t k = 0; n + 2 * k < total; ++k) {
    out[n + 2 * k] = yv12.data[n + n / 4 + k];
    out[n + 2 * k + 1] = yv12.data[n + k];
  }
  *out_size = static_cast<int>(total);
  HLOG_D(timer.GetTotalTime(), "ms");
  return 0;
}

}  // extern "C"
