// Run-time loaders of the depth-processing library and of the MPP decoder,
// and the function objects bound from them when the camera library loads. A
// missing library or name leaves its object empty; every user tests the
// object before calling it (an empty one throws std::bad_function_call).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "ov_common_function.h"  // OvMat, KarvondLogSink
#include "ov_process_types.h"    // IMAGE_SELECT, ProcessMark

// Records of the two Nok6 entry points; no depth-processing build of this
// system provides them, so only their names are looked up.
struct INIT_NOK6ALGO_PARAMS {
  int32_t width;
  int32_t height;
};
struct REALTIME_NOK6ALGO_PARAMS {
  int32_t reserved[8];
};

namespace ZTAPI {

class LibKarvondLoader {
 public:
  static LibKarvondLoader* GetInstance();
  ~LibKarvondLoader();
  void* lib_handle = nullptr;
  bool tried = false;

 private:
  LibKarvondLoader();
};

class LibRkmppLoader {
 public:
  static LibRkmppLoader* GetInstance();
  ~LibRkmppLoader();
  void* lib_handle = nullptr;
  bool tried = false;

 private:
  LibRkmppLoader();
};

// Names and signatures of the bound depth-processing functions, in binding
// order; the X-macro keeps the declarations, definitions and tests in step.
#define OV_KARVOND_FUNCTIONS(X)                                                              \
  X(GetLibVersion, const char*())                                                            \
  X(SetLogPath, void(const char*, int, bool))                                                \
  X(SetLogCallback, int(KarvondLogSink, void*))                                              \
  X(SetEnableGpu, void(bool))                                                                \
  X(GetGpuEnable, bool())                                                                    \
  X(SetParallelThread, void(int))                                                            \
  X(SetLoadOpenCV, int(bool))                                                                \
  X(JpegToImage, int(char*, int, OvMat*))                                                    \
  X(JpegToImage2, int(void**, char*, int, OvMat*))                                           \
  X(SaveImage, int(OvMat, const char*))                                                      \
  X(RotateImage, int(OvMat*, bool))                                                          \
  X(InitIntriFromJsonString, int(void**, const char*, int, int, int, int))                   \
  X(InitTofIntriMat, int(void**, OvMat, OvMat, int, int))                                    \
  X(InitRgbIntriMat, int(void**, OvMat, OvMat, OvMat, OvMat, int, int))                      \
  X(InitTofIntriMatWithdistortModel, int(void**, OvMat, OvMat, int, int, int))               \
  X(InitRgbIntriMatWithdistortModel, int(void**, OvMat, OvMat, OvMat, OvMat, int, int, int)) \
  X(InitRoiAndBinning, int(void**, IMAGE_SELECT, float, float, int, int, int, int))          \
  X(InitNok6Params_JsonString, int(void**, const char*, const char*, INIT_NOK6ALGO_PARAMS))  \
  X(GetImageSize, int(void*, IMAGE_SELECT, int*, int*, int))                                 \
  X(GetIntrinsic, int(void*, IMAGE_SELECT, OvMat*, OvMat*, int))                             \
  X(GetIntrinsicGeneric, int(void*, IMAGE_SELECT, OvMat*, OvMat*, int*, int))                \
  X(GetExtrinsicParameters, int(void*, double*, double*, int))                               \
  X(GetExtrinsic, int(void*, OvMat*, OvMat*, int))                                           \
  X(ReleaseHandle, int(void**))                                                              \
  X(SetSrcImage, int(void*, OvMat, OvMat, OvMat))                                            \
  X(GetDstImage, int(void*, OvMat*, OvMat*, OvMat*))                                         \
  X(GetNewPtr, int(void*, OvMat*, int))                                                      \
  X(ApplyRoiAndBinning, int(void*, IMAGE_SELECT))                                            \
  X(ApplyUndistort, int(void*, IMAGE_SELECT))                                                \
  X(ApplyRgbD, int(void*))                                                                   \
  X(ApplyRgbDSparse, int(void*))                                                             \
  X(ApplyRgbtoD, int(void*))                                                                 \
  X(ApplyDepthToZ, int(void*, int, int, int))                                                \
  X(ApplyFilter, int(void*, const char*, bool))                                              \
  X(Nok6DepthtoZ, int(void*, OvMat, OvMat*, REALTIME_NOK6ALGO_PARAMS))                       \
  X(ApplyConvertColor, int(void*, int))                                                      \
  X(SetProcessMark, int(void*, ProcessMark))                                                 \
  X(GetPointCloud, int(void*, OvMat*, int))

// MPP entry points; only their addresses matter here (the decoder front
// casts them to the published signatures), so they are kept untyped.
#define OV_MPP_FUNCTIONS(X)                                                                                 \
  X(mpp_create)                                                                                             \
  X(mpp_init) X(mpp_packet_init) X(mpp_packet_deinit) X(mpp_packet_init_with_buffer) X(mpp_packet_get_size) \
      X(mpp_frame_init) X(mpp_frame_deinit) X(mpp_frame_get_buffer) X(mpp_frame_set_buffer) X(mpp_destroy)  \
          X(mpp_osal_calloc) X(mpp_buffer_get_with_tag) X(mpp_buffer_get_ptr_with_caller)                   \
              X(mpp_buffer_put_with_caller) X(mpp_buffer_group_get) X(mpp_buffer_group_put)                 \
                  X(mpp_buffer_group_limit_config) X(mpp_task_meta_set_packet) X(mpp_task_meta_set_frame)   \
                      X(mpp_set_log_level) X(mpp_dec_cfg_init) X(mpp_dec_cfg_set_u32) X(mpp_packet_set_eos) \
                          X(mpp_buffer_import_with_tag)

#define OV_DECLARE_QV(name, sig) extern std::function<sig> qv_##name;
OV_KARVOND_FUNCTIONS(OV_DECLARE_QV)
#undef OV_DECLARE_QV

// An MPP entry point: the bound address, or null.
using MppEntry = void (*)();
#define OV_DECLARE_MPP(name) extern MppEntry name##_;
OV_MPP_FUNCTIONS(OV_DECLARE_MPP)
#undef OV_DECLARE_MPP

constexpr int kKarvondFunctionCount = 38;
constexpr int kMppFunctionCount = 25;

// The socket start-up object; no operations on this platform. Its shared
// pointer starts empty; the device manager creates it.
class WSAmanager {};
extern std::shared_ptr<WSAmanager> g_wsa_manager;

}  // namespace ZTAPI
