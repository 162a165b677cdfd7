// Exported image-processing functions of libKarvond that work on a processing
// handle (void*, a qv::ALGO_PARAMS) or on plain images. Every function
// returns an OV_STATE and lets no exception out.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "ov_algo_params.h"
#include "ov_common_function.h"
#include "ov_state.h"

extern "C" {

// Handle, marks and settings.
OV_EXPORT int CreateHandle(void** handle);
// The mutex that serialises calls lives inside the handle, and so do the buffers lent by
// GetNewPtr. No other call may be running on the handle when it is released, and no lent pointer
// may be used afterwards.
OV_EXPORT int ReleaseHandle(void** handle);
// Image buffers handed over here can remain the caller's memory, which the stages use without
// owning it, so keep them alive while the handle may still process.
OV_EXPORT int SetProcessMark(void* handle, ProcessMark mark);
OV_EXPORT int SetProcessQualityMode(void* handle, int mode);
OV_EXPORT int SetEnableAmp(void* handle, int enable);
// The handle's field knows 1 for BGR, 3 for single-plane YUV 4:2:0 and 4 for two-channel YUV
// 4:2:2; a new handle starts with 1.
OV_EXPORT int SetRgbImageType(void* handle, int type);
OV_EXPORT int SetDepthRatio(void* handle, float ratio);
OV_EXPORT int GetDepthRatio(void* handle, float* ratio);

// Source and result images.
OV_EXPORT int SetSrcImage(void* handle, OvMat depth, OvMat amplitude, OvMat rgb);
OV_EXPORT int GetDstImage(void* handle, OvMat* depth, OvMat* amplitude, OvMat* rgb);
// The handle keeps the lent buffer in new_ptr_mats and stays its owner, so the caller must not
// free it.
OV_EXPORT int GetNewPtr(void* handle, OvMat* image, int slot);

// Calibration input. Each creates the handle when *handle is null.
OV_EXPORT int InitTofIntriMatWithdistortModel(void** handle, OvMat intrinsic, OvMat distortion, int width, int height,
                                              int distort_model);
// Set *handle to null or to a live handle first, since an uninitialised pointer would be taken for
// a handle. RunOnNewHandle does not undo the creation when the later work fails, so a non-null
// *handle still has to be released after an error.
OV_EXPORT int InitTofIntriMat(void** handle, OvMat intrinsic, OvMat distortion, int width, int height);
// Bare pointers carry no element count, unlike OvMat, so the caller must supply arrays of the full
// expected length.
OV_EXPORT int InitTofIntri(void** handle, double* intrinsic, double* distortion, int width, int height);
OV_EXPORT int InitRgbIntriMatWithdistortModel(void** handle, OvMat intrinsic, OvMat distortion, OvMat rotation,
                                              OvMat translation, int width, int height, int distort_model);
OV_EXPORT int InitRgbIntriMat(void** handle, OvMat intrinsic, OvMat distortion, OvMat rotation, OvMat translation,
                              int width, int height);
OV_EXPORT int InitRgbIntri(void** handle, double* intrinsic, double* distortion, double* rotation, double* translation,
                           int width, int height);
OV_EXPORT int InitStereoIntriMat(void** handle, OvMat left_intrinsic, OvMat left_distortion, OvMat right_intrinsic,
                                 OvMat right_distortion, OvMat rotation, OvMat translation, int raw_width,
                                 int raw_height, int dst_width, int dst_height);
OV_EXPORT int InitStereoIntri(void** handle, double* left_intrinsic, double* left_distortion, double* right_intrinsic,
                              double* right_distortion, double* rotation, double* translation, int raw_width,
                              int raw_height, int dst_width, int dst_height);
// The sizes go depth camera first, then colour camera, width before height, followed by the two
// model codes. All are plain ints, so a swapped pair still compiles.
OV_EXPORT int InitIntriAndExtriMatWithdistortModel(void** handle, OvMat tof_intrinsic, OvMat tof_distortion,
                                                   OvMat rgb_intrinsic, OvMat rgb_distortion, OvMat rotation,
                                                   OvMat translation, int tof_width, int tof_height, int rgb_width,
                                                   int rgb_height, int tof_distort_model, int rgb_distort_model);
OV_EXPORT int InitIntriAndExtriMat(void** handle, OvMat tof_intrinsic, OvMat tof_distortion, OvMat rgb_intrinsic,
                                   OvMat rgb_distortion, OvMat rotation, OvMat translation, int tof_width,
                                   int tof_height, int rgb_width, int rgb_height);
OV_EXPORT int InitIntriAndExtri(void** handle, double* tof_intrinsic, double* tof_distortion, double* rgb_intrinsic,
                                double* rgb_distortion, double* rotation, double* translation, int tof_width,
                                int tof_height, int rgb_width, int rgb_height);
// C linkage settles only the symbol name. The json object crosses the boundary as a C++ type, so
// the caller must be built with a compatible nlohmann/json.
OV_EXPORT int InitIntriFromJson(void** handle, const nlohmann::json& calib, int tof_width, int tof_height,
                                int rgb_width, int rgb_height);
OV_EXPORT int InitIntriFromFile(void** handle, const char* path, int tof_width, int tof_height, int rgb_width,
                                int rgb_height);
// Takes the JSON text itself, while InitIntriFromFile takes a path of the same argument type.
// ExportGuard turns a json exception, such as one from malformed text, into -4.
OV_EXPORT int InitIntriFromJsonString(void** handle, const char* text, int tof_width, int tof_height, int rgb_width,
                                      int rgb_height);

// ROI, binning and undistortion.
OV_EXPORT int InitRoiAndBinning(void** handle, IMAGE_SELECT kind, float undistort_scale, float binning_scale,
                                int roi_lt_x, int roi_lt_y, int roi_br_x, int roi_br_y);
// Call InitRoiAndBinning first: the handle has separate parameter slots for the depth and the
// colour camera, and both are empty in a new handle.
OV_EXPORT int ApplyRoiAndBinning(void* handle, IMAGE_SELECT kind);
OV_EXPORT int ApplyUndistort(void* handle, IMAGE_SELECT kind);

// Camera model queries.
OV_EXPORT int GetIntrinsic(void* handle, IMAGE_SELECT kind, OvMat* intrinsic, OvMat* distortion, int process_flag);
// Coefficients can be interpreted only together with the model code; the polynomial model in
// scaramuzza_model.h, for instance, leaves its second coefficient unused.
OV_EXPORT int GetIntrinsicGeneric(void* handle, IMAGE_SELECT kind, OvMat* intrinsic, OvMat* distortion,
                                  int* distort_model, int process_flag);
OV_EXPORT int GetIntrinsicParams(void* handle, IMAGE_SELECT kind, double* intrinsic, double* distortion,
                                 int process_flag);
OV_EXPORT int GetExtrinsic(void* handle, OvMat* rotation, OvMat* translation, int process_flag);
OV_EXPORT int GetExtrinsicParameters(void* handle, double* rotation, double* translation, int process_flag);
// C linkage allows one function per name, so the form without process_flag needs a name of its
// own.
OV_EXPORT int GetExtrinsicParams(void* handle, double* rotation, double* translation);
OV_EXPORT int GetImageSize(void* handle, IMAGE_SELECT kind, int* width, int* height, int process_flag);
OV_EXPORT int GetIntrinsicRays(void* handle, OvMat* rays, int process_flag);
OV_EXPORT int GetStereoQ(void* handle, OvMat* q);
OV_EXPORT int GetFpgaMap(void* handle, OvMat* left_map1, OvMat* left_map2, OvMat* right_map1, OvMat* right_map2,
                         OvMat* q_copy);

// Depth to Z and back.
OV_EXPORT int ApplyDepthToZ(void* handle, int offset, int minimum_depth, int maximum_depth);
OV_EXPORT int ApplyZToDepth(void* handle);

// Registration of depth and colour.
OV_EXPORT int ApplyRgbtoD(void* handle);
OV_EXPORT int ApplyRgbD(void* handle);
OV_EXPORT int ApplyRgbDSparse(void* handle);

// Point cloud, cloud files and obstacle test.
OV_EXPORT int GetPointCloud(void* handle, OvMat* out, int process_flag);
// There is no handle here and so no handle lock; callers must keep concurrent writes to one path
// apart themselves.
OV_EXPORT int SavePointCloud2(OvMat cloud, OvMat rgb, const char* path);
OV_EXPORT int SavePointCloud(OvMat cloud, const char* path);
// No stride or length is passed, so the depth buffer has to match width and height: a packed 640 x
// 480 image is 307200 values, or 614400 bytes.
OV_EXPORT int DetectObstacleUsingMask(uint16_t* depth, uint16_t* upper_mask, uint16_t* lower_mask, int width,
                                      int height, int obstacle_threshold);

}  // extern "C"
