// Exported iToF functions of libKarvond: calculation set-up, raw-frame entry,
// unified images, HDR and frequency fusion, split of packed unified images,
// wiggling, exposure, temperature and FPPN calibrations.
#pragma once

#include "ov_common_function.h"

extern "C" {
// Declares the C steps that turn a raw iToF frame into calibrated depth, sharing their state
// through one opaque handle. Init functions take the address of the handle, Apply functions the
// handle itself. The Pav8 frame code calls RawtoUnifiedData first, then wiggling, HDR fusion,
// frequency fusion and FPPN in this order.
OV_EXPORT int InitTofCalculationParam(void** handle, int input_data_format, int freq1, int freq2, int freq3,
                                      int subframe_width, int subframe_height, int min_amp, int max_amp, int tof_sensor,
                                      int phase_shift_count);
OV_EXPORT int RawtoUnifiedData(void* handle, void* raw, int data_lenth, int motion_blur_tolerance, int gray_mode,
                               int hdr_flag, int pixel_mode, int pyr_binning);
OV_EXPORT int GetUnifiedIamge(void* handle, OvMat* depth, OvMat* amplitude);
// The Pav8 frame code passes exposure1 / exposure2 as the ratio, or -1 when either of them is
// zero.
OV_EXPORT int ApplyHdrFusion(void* handle, int hdr_mode, float exposure_ratio);
OV_EXPORT int ApplyFrequencyFusion(void* handle);
OV_EXPORT int SplitUnifiedIamge(void* handle, OvMat* packed, int scale_flag);
OV_EXPORT int InitWigglingCalibration(void** handle, const char* json_file_name);
OV_EXPORT int InitWigglingFromString(void** handle, const char* json_file_name);
OV_EXPORT int ApplyWigglingCalibration(void* handle);
OV_EXPORT int ApplyExposureCalibration(void* handle, int exposure1, int exposure2, int exposure3);
OV_EXPORT int InitTemperatureCalibration(void** handle, const char* json_file_name);
OV_EXPORT int InitTemperatureFromString(void** handle, const char* json_text);
OV_EXPORT int ApplyTemperatureCalibration(void* handle, float temperature);
OV_EXPORT int InitFppnCalibration(void** handle, const char* json_file_name);
OV_EXPORT int InitFppnFromString(void** handle, const char* json_text);
// The Pav8 frame code sets is_depth_to_z when distance-to-Z conversion will follow in the same
// frame.
OV_EXPORT int ApplyFppnCalibration(void* handle, bool is_depth_to_z);
}
