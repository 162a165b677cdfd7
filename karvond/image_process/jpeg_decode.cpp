// GPU JPEG decoding, JPEG encoding and the CPU decoder.
#include "jpeg_decode.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

extern "C" {
#include <jpeglib.h>
}
#include <turbojpeg.h>

#include <opencv2/imgcodecs.hpp>

#include "load_cv_func.h"
#include "ov_image_process.h"
#include "ov_image_process_color.h"
#include "ov_image_process_util.h"

extern const char ovcl_jpeg_decode[];

namespace {

struct JpegErr {
  jpeg_error_mgr pub;
  jmp_buf jb;
};

// A fatal library error leaves the library call through longjmp.
void error_exit(j_common_ptr cinfo) {
  JpegErr* e = reinterpret_cast<JpegErr*>(cinfo->err);
  longjmp(e->jb, 1);
}

void output_message(j_common_ptr) {}

struct Geometry {
  int width = 0, height = 0, comps = 0, h[3] = {0, 0, 0}, v[3] = {0, 0, 0}, max_h = 1, max_v = 1;
  int mcus_per_row = 0, mcu_rows = 0, blocks_per_mcu = 0;
  float table[3][64];
};

const double kAan[8] = {1.0, 1.387039845, 1.306562965, 1.175875602, 1.0, 0.785694958, 0.541196100, 0.275899379};

// Header and coefficients. Only plain data lives in this frame (longjmp).
// 0 ok, -1 library error, -2 a stream the kernels do not decode, -4 no header.
int ReadCoefficients(jpeg_decompress_struct* cinfo, JpegErr* err, const unsigned char* data, unsigned long size,
                     Geometry* g, jvirt_barray_ptr** coefs) {
  if (setjmp(err->jb)) return -1;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, data, size);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return -4;
  // One interleaved scan of three components with one sampling factor.
  if (cinfo->num_components != 3 || cinfo->progressive_mode || cinfo->jpeg_color_space != JCS_YCbCr) return -2;
  for (int c = 0; c < 3; ++c) {
    g->h[c] = cinfo->comp_info[c].h_samp_factor;
    g->v[c] = cinfo->comp_info[c].v_samp_factor;
    if (g->h[c] != g->h[0] || g->v[c] != g->v[0]) return -2;
  }
  cinfo->scale_num = 1;
  cinfo->scale_denom = 1;
  cinfo->dct_method = JDCT_FLOAT;
  jpeg_calc_output_dimensions(cinfo);
  g->width = static_cast<int>(cinfo->output_width);
  g->height = static_cast<int>(cinfo->output_height);
  g->comps = 3;
  g->max_h = cinfo->max_h_samp_factor;
  g->max_v = cinfo->max_v_samp_factor;
  g->mcus_per_row = static_cast<int>((cinfo->image_width + 8 * g->max_h - 1) / (8 * g->max_h));
  g->mcu_rows = static_cast<int>((cinfo->image_height + 8 * g->max_v - 1) / (8 * g->max_v));
  g->blocks_per_mcu = 0;
  for (int c = 0; c < 3; ++c) g->blocks_per_mcu += g->h[c] * g->v[c];
  *coefs = jpeg_read_coefficients(cinfo);
  if (*coefs == nullptr) return -1;
  for (int c = 0; c < 3; ++c) {
    const JQUANT_TBL* q = cinfo->comp_info[c].quant_table;
    if (q == nullptr) return -2;
    for (int i = 0; i < 64; ++i) g->table[c][i] = static_cast<float>(q->quantval[i] * kAan[i / 8] * kAan[i % 8]);
  }
  return 0;
}

// Copies every block in MCU order into dst (64 coefficients each).
int CopyBlocks(jpeg_decompress_struct* cinfo, JpegErr* err, jvirt_barray_ptr* coefs, const Geometry* g, int16_t* dst) {
  if (setjmp(err->jb)) return -1;
  for (int my = 0; my < g->mcu_rows; ++my)
    for (int c = 0; c < 3; ++c) {
      jpeg_component_info* ci = &cinfo->comp_info[c];
      JBLOCKARRAY rows = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo), coefs[c],
                                                           static_cast<JDIMENSION>(my * g->v[c]),
                                                           static_cast<JDIMENSION>(g->v[c]), FALSE);
      (void)ci;
      int before = 0;
      for (int k = 0; k < c; ++k) before += g->h[k] * g->v[k];
      for (int mx = 0; mx < g->mcus_per_row; ++mx) {
        int16_t* mcu = dst + static_cast<size_t>(64) *
                                 ((static_cast<size_t>(my) * g->mcus_per_row + mx) * g->blocks_per_mcu + before);
        for (int v = 0; v < g->v[c]; ++v)
          for (int h = 0; h < g->h[c]; ++h)
            std::memcpy(mcu + 64 * (v * g->h[c] + h), rows[v][mx * g->h[c] + h], 64 * sizeof(int16_t));
      }
    }
  return 0;
}

struct Decompressor {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  Decompressor() {
    std::memset(&cinfo, 0, sizeof(cinfo));
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    err.pub.output_message = output_message;
  }
  ~Decompressor() {
    if (cinfo.mem != nullptr) {
      jpeg_abort_decompress(&cinfo);
      jpeg_destroy_decompress(&cinfo);
    }
  }
};

}  // namespace

Jpeg_CL::Jpeg_CL() : program_source(ovcl_jpeg_decode) {}

Jpeg_CL::~Jpeg_CL() {}

int Jpeg_CL::decode(char* data, int size, OvMat* out) {
  if (!usable || IsGpuEnable() != 1) return -3;
  if (data == nullptr || size <= 0 || out == nullptr) return -4;
  Decompressor d;
  Geometry g;
  jvirt_barray_ptr* coefs = nullptr;
  int ret = ReadCoefficients(&d.cinfo, &d.err, reinterpret_cast<const unsigned char*>(data),
                             static_cast<unsigned long>(size), &g, &coefs);
  if (ret != 0) return ret;
  cv::Mat caller = out->data ? OvMat2CvMat(*out) : cv::Mat();
  if (out->data != nullptr && (caller.rows != g.height || caller.cols != g.width)) {
    HLOG_E("size not match. [", g.height, ",", g.width, "]!=[", out->rows, ",", out->cols, "].");
    return -4;
  }
  if (out->data != nullptr && (caller.type() != CV_8UC3 || !caller.isContinuous())) {
    HLOG_E("output image size/type not match");
    return -4;
  }
  if (g.width != g.mcus_per_row * 8 * g.max_h) {
    HLOG_E("width not match");
    return -4;
  }
  const int B = g.mcus_per_row * g.mcu_rows * g.blocks_per_mcu;
  try {
    if (in_mat.type() == CV_16SC1 && in_mat.total() >= static_cast<size_t>(64) * B) {
      if (IsGpuEnable() == 1 && CL_CONTEXT::GetInstance()->MapToCPUMem(in_mat) != 0)
        return OV_E_IPAPPDR_UNREACHABLE_ERROR;
      in_mat.setTo(0);
    } else {
      HLOG_T("new inMat memory elems:", 64 * B);
      in_mat = cv::Mat::zeros(1, 64 * B, CV_16SC1);
    }
    if (yuv_mat.type() != CV_8UC1 || yuv_mat.total() < static_cast<size_t>(64) * B) {
      HLOG_T("new yuv memory ", 64 * B);
      yuv_mat.create(1, 64 * B, CV_8UC1);
    }
    if (out->data == nullptr && (rgb_mat.rows != g.height || rgb_mat.cols != g.width || rgb_mat.type() != CV_8UC3)) {
      HLOG_T("new rgb memory");
      rgb_mat.create(g.height, g.width, CV_8UC3);
    }
  } catch (const cv::Exception& e) {
    HLOG_E(e.what());
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  } catch (...) {
    HLOG_E("unknow error");
    return OV_ERROR;
  }
  if ((ret = CopyBlocks(&d.cinfo, &d.err, coefs, &g, in_mat.ptr<int16_t>())) != 0) return ret;
  std::vector<int> order;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < g.h[c] * g.v[c]; ++k) order.push_back(c);
  const int bpm = g.blocks_per_mcu;
  if ((ret = Init(program_source, "idct_float", "", "uchar")) != 0 ||
      (ret = SetInputImage(in_mat, 0, OV_CL_READ_ONLY)) != 0 ||
      (ret = SetInputImage(yuv_mat, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetKernelPtr(2, sizeof(g.table), g.table, OV_CL_READ_ONLY)) != 0 ||
      (ret = SetKernelPtr(3, order.size() * sizeof(int), order.data(), OV_CL_READ_ONLY)) != 0 ||
      (ret = SetKernelArg(4, sizeof(int), &bpm)) != 0 || (ret = SetKernelArg(5, sizeof(int), &B)) != 0 ||
      (ret = RunKernel(16, 0, B, 0)) != 0 || (ret = GetOutputImage(yuv_mat, 1, OV_CL_WRITE_ONLY)) != 0) {
    HLOG_E("ERROR:", ret);
    return ret;
  }
  const int info[12] = {g.max_h, g.max_v,         g.h[0], g.v[0], g.h[1],
                        g.v[1],  g.h[0] * g.v[0], g.h[2], g.v[2], g.h[0] * g.v[0] + g.h[1] * g.v[1],
                        bpm,     g.mcus_per_row};
  cv::Mat target = out->data ? caller : rgb_mat;
  const int width = g.width, height = g.height, xb = g.width / 8;
  if ((ret = Init(program_source, "yuv_rgb", "", "uchar")) != 0 ||
      (ret = SetInputImage(yuv_mat, 0, OV_CL_READ_ONLY)) != 0 ||
      (ret = SetInputImage(target, 1, OV_CL_WRITE_ONLY)) != 0 || (ret = SetKernelArg(2, sizeof(info), info)) != 0 ||
      (ret = SetKernelArg(3, sizeof(int), &width)) != 0 || (ret = SetKernelArg(4, sizeof(int), &height)) != 0 ||
      (ret = SetKernelArg(5, sizeof(int), &xb)) != 0 || (ret = RunKernel(16, 16, xb, height)) != 0 ||
      (ret = GetOutputImage(target, 1, OV_CL_WRITE_ONLY)) != 0) {
    HLOG_E("ERROR:", ret);
    return ret;
  }
  *out = CvMat2OvMat(target, true);
  return 0;
}

namespace {

// A TurboJPEG decompressor for one stream. Not kept between calls: libjpeg
// keeps the quantisation and Huffman tables of a stream for the next one, so
// a reused handle would decode a stream lacking tables with an earlier
// stream's (imdecode refuses it or takes the standard tables). Making one
// costs well under a microsecond.
struct TjDecoder {
  tjhandle h = tjInitDecompress();
  ~TjDecoder() {
    if (h != nullptr) tjDestroy(h);
  }
  TjDecoder() = default;
  TjDecoder(const TjDecoder&) = delete;
  TjDecoder& operator=(const TjDecoder&) = delete;
};

// The TIFF block of an APP1 segment as the linked OpenCV reads it (6 bytes in,
// the "Exif" tag not checked, the first directory only). True when it turns no
// image: no block, no orientation entry, or orientation 1. Anything unusual
// gives false so that the stream takes the imdecode entry point.
bool PlainOrientation(const uint8_t* seg, size_t len) {
  if (len <= 6) return true;  // nothing is parsed
  const uint8_t* t = seg + 6;
  const size_t n = len - 6;
  if (n < 8) return false;
  // Without the TIFF mark in either byte order nothing is read.
  if (!(t[2] == 0x2A && t[3] == 0) && !(t[2] == 0 && t[3] == 0x2A)) return true;
  bool le;
  if (t[0] == 'I' && t[1] == 'I' && t[2] == 0x2A)
    le = true;
  else if (t[0] == 'M' && t[1] == 'M' && t[3] == 0x2A)
    le = false;
  else
    return false;
  auto u16 = [&](size_t o) -> uint32_t { return le ? t[o] | t[o + 1] << 8 : t[o] << 8 | t[o + 1]; };
  auto u32 = [&](size_t o) -> uint32_t { return le ? u16(o) | u16(o + 2) << 16 : u16(o) << 16 | u16(o + 2); };
  const size_t ifd = u32(4);
  if (ifd > n || n - ifd < 2) return false;
  const size_t count = u16(ifd);
  if ((n - ifd - 2) / 12 < count) return false;
  for (size_t k = 0; k < count; ++k) {
    const size_t e = ifd + 2 + 12 * k;
    if (u16(e) != 0x0112) continue;
    if (u16(e + 2) != 3 || u32(e + 4) != 1 || u16(e + 8) != 1) return false;
  }
  return true;
}

// Walks the segments up to the scan: true when the stream is a JPEG whose
// first APP1 segment (if any) turns nothing when the linked OpenCV decodes it.
bool UnturnedJpeg(const uint8_t* p, size_t n) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[2] != 0xFF) return false;
  size_t i = 2;
  for (;;) {
    if (i >= n || p[i] != 0xFF) return false;
    while (i < n && p[i] == 0xFF) ++i;
    if (i >= n) return false;
    const uint8_t m = p[i++];
    if (m == 0xDA) return true;
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD9)) return false;
    if (n - i < 2) return false;
    const size_t len = static_cast<size_t>(p[i]) << 8 | p[i + 1];
    if (len < 2 || len > n - i) return false;
    if (m == 0xE1) return PlainOrientation(p + i + 2, len - 2);
    i += len;
  }
}

// Decodes straight into dst with TurboJPEG (the same libjpeg-turbo the linked
// OpenCV decodes with, same settings: accurate integer IDCT, smooth
// upsampling). True only for a complete, warning-free decode of a stream whose
// result equals the imdecode entry point's; everything else (an outside
// decoder bound, EXIF turns, CMYK, another size, a corrupt or cut stream) is
// left to that entry point. After false dst may hold part of an image.
bool DecodeDirect(const uint8_t* p, size_t n, cv::Mat& dst) {
  if (dst.type() != CV_8UC3 && dst.type() != CV_8UC1) return false;
  const ImdecodeFn* bound = cv_imdecode.target<ImdecodeFn>();
  if (bound == nullptr || *bound != BuiltinImdecode() || !UnturnedJpeg(p, n)) return false;
  if (dst.step[0] > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  TjDecoder tj;
  if (tj.h == nullptr) return false;
  int width = 0, height = 0, subsamp = 0, space = 0;
  if (tjDecompressHeader3(tj.h, p, static_cast<unsigned long>(n), &width, &height, &subsamp, &space) != 0) return false;
  if (space == TJCS_CMYK || space == TJCS_YCCK) return false;  // OpenCV converts these itself
  if (width != dst.cols || height != dst.rows) return false;
  const int format = dst.channels() == 3 ? TJPF_BGR : TJPF_GRAY;
  if (tjDecompress2(tj.h, p, static_cast<unsigned long>(n), dst.data, width, static_cast<int>(dst.step[0]), height,
                    format, TJFLAG_STOPONWARNING) != 0) {
    HLOG_D("direct decode declined: ", tjGetErrorStr2(tj.h));
    return false;
  }
  return true;
}

// The CPU decoder behind JpegToImage and the fallback of JpegToImage2.
int DecodeCpu(char* data, int size, OvMat* out, OvTime& timer) {
  cv::Mat dst;
  try {
    dst = OvMat2CvMat(*out);
  } catch (const cv::Exception& e) {
    HLOG_E(e.what());
    return -4;
  }
  if (dst.data == nullptr) {
    HLOG_E("out image empty");
    return -4;
  }
  if (IsGpuEnable() == 1 && CL_CONTEXT::GetInstance()->MapToCPUMem(dst) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  if (DecodeDirect(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size), dst)) {
    HLOG_D(timer.GetTotalTime(), "ms");
    return 0;
  }
  HLOG_T("through imdecode");
  cv::Mat bytes(1, size, CV_8UC1, data);
  cv::Mat decoded;
  try {
    decoded = cv_imdecode(bytes, dst.channels() > 1 ? 1 : 0);
  } catch (const cv::Exception& e) {
    HLOG_E(e.what());
    decoded = cv::Mat();
  }
  if (decoded.rows == dst.rows && decoded.cols == dst.cols && decoded.type() == dst.type() && !decoded.empty()) {
    decoded.copyTo(dst);
    HLOG_D(timer.GetTotalTime(), "ms");
    return 0;
  }
  HLOG_E("[", decoded.cols, " x ", decoded.rows, "]", "!=", "[", dst.cols, " x ", dst.rows, "]");
  // Report what the stream holds. A size mismatch leaves the caller's buffer
  // untouched; a stream that fails to decode may have left part of an image.
  out->rows = decoded.rows;
  out->cols = decoded.cols;
  out->depth = decoded.depth();
  out->channels = decoded.channels();
  return -4;
}

}  // namespace

extern "C" {

OV_EXPORT int ImageToJpeg(OvMat image, unsigned char* out, int* out_size) {
  HLOG_T("");
  OvTime timer;
  if (out_size == nullptr) return -4;
  const int capacity = *out_size;
  *out_size = 0;
  if (image.data == nullptr) {
    HLOG_E("input image is empty");
    return -4;
  }
  if (out == nullptr) {
    HLOG_E("out ptr empty");
    return -4;
  }
  std::vector<uchar> stream;
  try {
    cv::Mat src = OvMat2CvMat(image);
    if (src.type() == CV_16UC1) src.convertTo(src, CV_8UC1, 0.25);
    cv::imencode(".jpg", src, stream);
  } catch (const cv::Exception& e) {
    HLOG_E(e.what());
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  } catch (...) {
    HLOG_E("unknow error");
    return OV_ERROR;
  }
  if (capacity > 0 && stream.size() > static_cast<size_t>(capacity)) {
    HLOG_E("out buffer too small ", stream.size(), " > ", capacity);
    return -4;
  }
  std::memcpy(out, stream.data(), stream.size());
  *out_size = static_cast<int>(stream.size());
  HLOG_D(timer.GetTotalTime(), "ms");
  return 0;
}

OV_EXPORT int JpegToImage(char* data, int size, OvMat* out) {
  if (out == nullptr || out->data == nullptr) {
    HLOG_E("out image empty");
    return -4;
  }
  if (data == nullptr || size <= 0) {
    HLOG_E("input illegal");
    return -4;
  }
  OvTime timer;
  return DecodeCpu(data, size, out, timer);
}

OV_EXPORT int JpegToImage2(void** handle, char* data, int size, OvMat* out) {
  HLOG_T("");
  if (handle != nullptr && (out == nullptr || data == nullptr || size <= 0)) {
    HLOG_E("input illegal");
    return -4;
  }
  OV_FN_NAME;
  return qv::RunOnNewHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->jpeg_cl) p->jpeg_cl = std::make_shared<Jpeg_CL>();
    if (p->jpeg_cl->decode(data, size, out) == 0) {
      if (IsGpuEnable() == 1) {
        cv::Mat m = OvMat2CvMat(*out);
        if (CL_CONTEXT::GetInstance()->MapToCPUMem(m) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
      }
      HLOG_D(timer.GetTotalTime(), " ms cl");
      return 0;
    }
    if (out->data == nullptr) {
      HLOG_E("out image empty");
      return -4;
    }
    return DecodeCpu(data, size, out, timer);
  });
}

}  // extern "C"
