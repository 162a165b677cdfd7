// Exported depth filters of libKarvond: each filter on plain OvMat images and
// its handle form (suffix 2) on the current depth of a processing handle, the
// JSON filter chain and its presets.
#pragma once

#include <cstdint>

#include "ov_common_function.h"
#include "ov_state.h"

extern "C" {

// Median (r 1: 3x3, r >= 2: 5x5).
OV_EXPORT int ApplyMedianFilter(OvMat* in, OvMat* out, int r);
OV_EXPORT int ApplyMedianFilter2(void* handle, int r);

// Flying-pixel removal: threshold v * k1 + k0 on the window's depth spread.
OV_EXPORT int ApplyRmflypixelFilter(OvMat* in, OvMat* out, int r, float k1, float k0);
OV_EXPORT int ApplyRmflypixelFilter2(void* handle, int r, float k1, float k0);

// Amplitude-guided 5x5 bilateral filter.
OV_EXPORT int ApplyBilateralFilter(OvMat amplitude, OvMat depth, OvMat* out, float sigma_a, float sigma_d);
OV_EXPORT int ApplyBilateralFilter2(void* handle, float sigma_a, float sigma_d);

// 5x3 rectangular-window consistency and hole filter.
OV_EXPORT int ApplyRectFilter(OvMat in, OvMat* out, float threshold_fill, float threshold_avg);
OV_EXPORT int ApplyRectFilter2(void* handle, float threshold_fill, float threshold_avg);

// Cross-window filters (no handle form).
OV_EXPORT int ApplyCrossFilter(OvMat in, OvMat* out, float level);
OV_EXPORT int ApplyCrossFilterDepth(OvMat depth, float level);

// Small connected regions removed.
OV_EXPORT int ApplyFloodfilledFilter(OvMat depth, OvMat* out, int32_t threshold, float distance_k, float distance_b);
OV_EXPORT int ApplyFloodfilledFilter2(void* handle, int32_t threshold, float distance_k, float distance_b);

// Small holes filled from their axial neighbours.
OV_EXPORT int ApplyFillFilter(OvMat depth, OvMat* out, int32_t r);
OV_EXPORT int ApplyFillFilter2(void* handle, int32_t r);

// Local-plane smoothing (the handle form only validates).
OV_EXPORT int ApplySmoothFilter(OvMat depth, OvMat out, OvMat rays);
OV_EXPORT int ApplySmoothFilter2(void* handle);

// Over-exposure marking and depth range.
OV_EXPORT int OverExposureFilter(OvMat reference, OvMat depth, int32_t threshold, int32_t r);
OV_EXPORT int OverExposureFilter2(void* handle, int32_t threshold, int32_t r);
OV_EXPORT int DepthValueFilter(OvMat* depth, int32_t offset, int32_t minimum_depth, int32_t maximum_depth,
                               bool valid2zero);

// Temporal Kalman filter; the state lives in *handle (created when null).
OV_EXPORT int ApplyKalmanFilter(OvMat* in, OvMat* out, void** handle, float rest_diff);
OV_EXPORT int ApplyKalmanFilter2(void* handle, float rest_diff);

// Presets and the JSON chain.
OV_EXPORT int ApplyFilterSimple(void* handle, float level);
OV_EXPORT int ApplyFilterModule(void* handle, int smooth_level, int noise_level, int time_level);
OV_EXPORT int ApplyFilterModule2(void* handle, int smooth_level, int noise_level, int fill_level);
OV_EXPORT int ApplyFilter(void* handle, const char* json_text, bool unused);

}  // extern "C"
