// JPEG decode front of the camera library: one JPEG into the pixels of a
// caller-provided OvMat, by libjpeg-turbo, the depth-processing library or
// the MPP hardware decoder, chosen process-wide.
#pragma once
#include <atomic>

#include "ov_common_function.h"  // OvMat

namespace ZTAPI {

enum JpegDecodeMethod {
  JPEG_DECODE_TURBOJPEG = 0,
  JPEG_DECODE_QV = 1,
  JPEG_DECODE_RKMPP = 2,
  JPEG_DECODE_QV_GPU = 3,
};

// The process-wide method; a failing hardware or depth-processing decode
// sets it back to libjpeg-turbo for good.
extern std::atomic<int> g_jpeg_decode_mode;

// 0 on success, -4 for a null handle address, -1 for any other failure. The
// handle (initially null) keeps each decoder's state between images.
int JpegDecode(const unsigned char* data, int size, OvMat* out, void** handle);
// Frees what the handle holds and nulls it; a null handle is ignored.
void ReleaseDecodeHandle(void** handle);

// The three decoders (same arguments, 0 on success).
int tj_JpegToRgb(const unsigned char* data, int size, OvMat* out, void** handle);
int qv_JpegToRgb(const unsigned char* data, int size, OvMat* out, void** handle);
int rkmpp_JpegToRgb(const unsigned char* data, int size, OvMat* out, void** handle);

}  // namespace ZTAPI
