// Exported functions of the Pav8 camera pipeline: one process-wide processing
// handle, the algorithm parameter file, the filter text and the set-up.
#pragma once

#include <cstdint>

#include "ov_common_function.h"

// Camera and processing values of InitPav8Params, passed by value.
typedef struct Pav8AlgoParam {
  int32_t tof_width;
  int32_t tof_height;
  int32_t rgb_width;
  int32_t rgb_height;
  int32_t input_data_format;
  int32_t tof_binning;  // 1: half size, 2: quarter size, else full size
  int32_t rgb_binning;
  int32_t roi_lt_x;
  int32_t roi_lt_y;
  int32_t roi_br_x;
  int32_t roi_br_y;
  int32_t freq1;
  int32_t freq2;
  int32_t freq3;
  int32_t tof_sensor;
  int32_t phase_shift_count;
  int32_t min_amp;
  int32_t max_amp;
  int32_t tof_undistort_percent;
  int32_t rgb_undistort_percent;
  int32_t enable_gpu;  // applied on the first call only
} Pav8AlgoParam;

// Per-frame switches and values of the Pav8 frame functions, passed by value.
// A switch is on when non-zero.
typedef struct VariableParam {
  int32_t enable_wiggling;
  int32_t enable_temperature;
  int32_t enable_fppn;
  int32_t enable_filter;
  int32_t enable_undistort;
  int32_t enable_rgb_undistort;
  int32_t enable_roi;
  // 0 none, 1 depth onto colour, 2 colour onto depth, 3 sparse depth onto colour
  int32_t enable_align_rgbtodepth;
  int32_t enable_depth_to_z;
  int32_t min_depth;
  int32_t max_depth;
  int32_t hdr_mode;
  int32_t enable_gray_output;
  float temperature;
  int32_t depth_offset;
  int32_t exposure1;
  int32_t exposure2;
  int32_t exposure3;
} VariableParam;

extern "C" {
OV_EXPORT int GetHandle(void** handle);
OV_EXPORT int SetHandle(void* handle);
OV_EXPORT int ReleasePav8();
OV_EXPORT int SetMCIlevel(int level);
OV_EXPORT int GetMCIlevel(int* level);
OV_EXPORT int SetFilterString(const char* text);
OV_EXPORT int GetFilterString(char* buffer, int* size);
OV_EXPORT int SaveFilterFile();
OV_EXPORT int InitPav8Params(const char* calib_filepath, Pav8AlgoParam params);
OV_EXPORT int ProcessDataMain(OvMat unified_depth, OvMat unified_amp, OvMat* out1, OvMat* out2,
                              VariableParam variable_param);
OV_EXPORT int ParseRawDCS(void* raw, int length, OvMat* out1, OvMat* out2, VariableParam variable_param);
OV_EXPORT int ParseRawData(void* raw, int length, int layout, VariableParam variable_param);
OV_EXPORT int GetUnifiedData(OvMat* unified_depth, OvMat* unified_amp);

// Depth that is already made (no raw parsing or iToF calibration) and the
// colour image of the frame, each onto the grid of the output mode.
OV_EXPORT int ProcessImageMain(OvMat depth, OvMat amplitude, OvMat* out1, OvMat* out2, VariableParam variable_param);
OV_EXPORT int ProcessRgb(OvMat rgb, OvMat* out, VariableParam variable_param);

// Geometry of the images the frame's switches describe. Camera: 0 depth, 1 colour.
OV_EXPORT int GetSize(int* width, int* height, int camera, VariableParam variable_param);
OV_EXPORT int GetIntrinMat(OvMat* intrinsic, OvMat* distortion, int camera, VariableParam variable_param);
OV_EXPORT int GetIntrinMat5(OvMat* intrinsic, OvMat* distortion, int camera, VariableParam variable_param);
// fx, fy, cx, cy and five distortion coefficients.
OV_EXPORT int GetIntrinParam(double* params, int camera, VariableParam variable_param);
OV_EXPORT int GetExtrinMat(OvMat* rotation, OvMat* translation, int unused, VariableParam variable_param);
// Rotation row-major, then translation: 12 values.
OV_EXPORT int getExtrinParam(double* params);
OV_EXPORT int getExtrinParam2(double* params, VariableParam variable_param);
// The caller supplies rows x columns x 3 floats of the current depth image.
OV_EXPORT int GetXYZ(float* xyz);
OV_EXPORT int GetCloud(OvMat* cloud, VariableParam variable_param);
OV_EXPORT void getTimeStampNS(int* seconds, int* nanoseconds);

// Clears depth blocks that show interference from other cameras (in the
// caller's buffer); -1 once interference persisted for the configured number
// of calls. Both images 16-bit, one channel, one size.
OV_EXPORT int DetectMultiCamera(OvMat depth, OvMat amplitude);

// The all-GPU frame of the Pav8G camera on a set-up processing handle: a ToF
// frame of two stacked frequencies (2 H x W, 16-bit, 2 channels) and a UYVY
// colour frame in; the undistorted colour image and the depth registered onto
// it become the handle's current images (read them with GetDstImage). They
// stay valid until the next call on the handle or its release. 0, or -1
// (OpenCL), -3 (handle not set up), -4 (inputs), -26 (allocation or OpenCV).
OV_EXPORT int ProcessImagePav8G(void* handle, OvMat tof, OvMat rgb, VariableParam variable_param);
}
