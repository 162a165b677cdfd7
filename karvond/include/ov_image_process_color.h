// Colour conversion, YUV buffers, rotation, JPEG coding and auto exposure.
#pragma once

#include "ov_common_function.h"
#include "ov_state.h"

extern "C" {
// Declares a C interface in which images travel as OvMat records and encoded or planar data as
// plain byte buffers with an int size. ApplyConvertColor takes a processing handle, while
// ConvertColor gets its input and output as arguments. The exposure functions take the current
// shutter and gain together with the limits of both, and hand results back through out_shutter and
// out_gain.
OV_EXPORT int ApplyConvertColor(void* handle, int code);
OV_EXPORT int ConvertColor(OvMat in, OvMat* out, int code);
OV_EXPORT int YUVToRGB(void* yuv, int height, int width, void* rgb);
OV_EXPORT int RotateImage(OvMat* image, bool positive);
OV_EXPORT int MonoChromeToYUVNV21(OvMat in, unsigned char* out, int* out_size);
OV_EXPORT int RGBToYUVNV12(OvMat in, unsigned char* out, int* out_size);

OV_EXPORT int ImageToJpeg(OvMat image, unsigned char* out, int* out_size);
OV_EXPORT int JpegToImage(char* data, int size, OvMat* out);
OV_EXPORT int JpegToImage2(void** handle, char* data, int size, OvMat* out);

OV_EXPORT int SetAutoExposureRoi(int x, int y, int width, int height);
OV_EXPORT int AutoExposure(OvMat image, int target_bright_level, float* out_shutter, float* out_gain, int target_level,
                           float current_shutter, float current_gain, float kp, float max_shutter, float min_shutter,
                           float max_gain, float min_gain);
// Takes one target_value where AutoExposure takes both target_bright_level and target_level.
OV_EXPORT int AutoExposureTof(OvMat image, int target_value, float* out_shutter, float* out_gain, float current_shutter,
                              float current_gain, float kp, float max_shutter, float min_shutter, float max_gain,
                              float min_gain);
}
