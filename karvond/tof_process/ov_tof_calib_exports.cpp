// Exported calibration functions of the iToF stages: set-up from files and
// texts, and the per-frame corrections on a handle's depth image.
#include <opencv2/core.hpp>

#include "ov_image_process_impl.h"
#include "ov_image_process_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_fppn.h"
#include "ov_tof_process.h"
#include "ov_tof_temperature.h"
#include "ov_tof_wiggling.h"

// Expects a name ov_fn in scope. The entry points log from inside lambdas, where __FUNCTION__
// would give the lambda's own call operator, so the outer function's name is used unless it is
// null. The level test comes first, so the arguments are not evaluated for a suppressed line.
#define CLOG(lvl, ...)                                                                                       \
  do {                                                                                                       \
    if (qv::g_qv_log_level <= (lvl))                                                                         \
      qv::LogLine((lvl), "ov_tof_calib_exports.cpp", __LINE__, ov_fn ? ov_fn : __FUNCTION__, ##__VA_ARGS__); \
  } while (0)
#define CLOG_T(...) CLOG(-1, ##__VA_ARGS__)
#define CLOG_D(...) CLOG(0, ##__VA_ARGS__)
#define CLOG_E(...) CLOG(2, ##__VA_ARGS__)

namespace {

// One dump state per stage for the whole process, so all handles share it.
qv::DumpPoint g_dump_wig;
qv::DumpPoint g_dump_temp;

bool HasPixels(const cv::Mat& m) { return m.data != nullptr && m.rows > 0 && m.cols > 0 && m.total() > 0; }

// Builds a calibration object; a JSON error leaving its constructor gives a
// rejected object (status -4, no data) in its place, as a failed load does.
template <typename T, typename... Args>
std::shared_ptr<T> MakeCalibration(const char* func, Args&&... args) {
  try {
    // Only JSON errors are caught here. Any other exception from the constructor goes on to the
    // caller.
    return std::make_shared<T>(std::forward<Args>(args)...);
  } catch (const nlohmann::json::exception& e) {
    qv::LogLine(2, "ov_tof_calib_exports.cpp", __LINE__, func, "json error: ", e.what());
  }
  // T needs a default constructor for this. The caller gets a non-null object either way and can
  // read its status without a check.
  auto rejected = std::make_shared<T>();
  rejected->status = -4;
  return rejected;
}

int InitWiggling(const char* func, void** handle, const char* path) {
  return qv::RunOnNewHandle(func, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    auto w = MakeCalibration<qv::WigglingParam>(func, path);
    // Stored before the status is looked at, so a failed load also replaces the calibration the
    // handle held before.
    p->wiggling_param = w;
    // The periods reach the calculation parameters only if these already exist on the handle; a
    // set-up in the other order skips this step.
    if (p->tof_calc_param) p->tof_calc_param->SetRealT(w->period_by_key);
    qv::LogLine(0, "ov_tof_calib_exports.cpp", __LINE__, func, timer.GetTotalTime(), "ms");
    return w->status;
  });
}

// Shared by the temperature and FPPN set-ups. The member pointer selects which field of the handle
// receives the object, and from_text tells the constructor whether source is the JSON itself or a
// file name. As with wiggling, a rejected object is stored too and its status is returned.
template <typename T>
int InitCalibration(const char* func, void** handle, std::shared_ptr<T> qv::ALGO_PARAMS::*slot, const char* source,
                    bool from_text) {
  return qv::RunOnNewHandle(func, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    auto made = MakeCalibration<T>(func, source, from_text);
    p->*slot = made;
    qv::LogLine(0, "ov_tof_calib_exports.cpp", __LINE__, func, timer.GetTotalTime(), "ms");
    return made->status;
  });
}

}  // namespace

extern "C" {

int InitWigglingCalibration(void** handle, const char* json_file_name) {
  OV_FN_NAME;
  CLOG_D("json_file_name ", json_file_name ? json_file_name : "");
  return InitWiggling(ov_fn, handle, json_file_name);
}

int InitWigglingFromString(void** handle, const char* json_file_name) {
  OV_FN_NAME;
  CLOG_D("");
  return InitWiggling(ov_fn, handle, json_file_name);
}

int ApplyWigglingCalibration(void* handle) {
  OV_FN_NAME;
  CLOG_T("");
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    // Needed below for the three frequencies and the sub-frame size that calib takes.
    if (!p->tof_calc_param) {
      CLOG_E("input PARAMS_HANDLE is NULL! TofCalculationParam");
      return -3;
    }
    // The correction works in place, so a second call on the same frame must not apply it again.
    // It reports success, and does so even when no wiggling calibration is loaded, because this
    // test comes before that one.
    if (p->process_mark.depth_wiggling != 0) {
      CLOG_D("tof_wiggling_done");
      return 0;
    }
    if (!p->wiggling_param) {
      CLOG_E("input PARAMS_HANDLE is NULL! wiggling");
      return -3;
    }
    cv::Mat& depth = p->cur_depth;
    if (!HasPixels(depth)) {
      CLOG_E("image empty");
      return -11;
    }
    const qv::TofCalculationParam& c = *p->tof_calc_param;
    const int ret = p->wiggling_param->calib(depth, {c.freq1, c.freq2, c.freq3}, c.subframe_width, c.subframe_height);
    if (ret != 0) {
      CLOG_E("ERROR:", ret);
      return ret;
    }
    // Set only after calib succeeded, so a failed call can be repeated.
    // ApplyTemperatureCalibration reads this mark as well.
    p->process_mark.depth_wiggling = 1;
    CLOG_D(timer.GetTotalTime(), "ms");
    qv::DumpImage(g_dump_wig, handle, depth, "depth_wig.bin");
    return 0;
  });
}

int ApplyExposureCalibration(void* handle, int exposure1, int exposure2, int exposure3) {
  OV_FN_NAME;
  CLOG_T("exposure1 ", exposure1, " exposure2 ", exposure2, " exposure3 ", exposure3);
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->tof_calc_param) {
      CLOG_E("input PARAMS_HANDLE is NULL! tof params");
      return -3;
    }
    // ExposureCalib gets the depth after it is mapped to host memory. Without the GPU the left
    // side is false and no mapping is tried; a failed mapping gives -27 and leaves the correction
    // undone.
    if (IsGpuEnable() == 1 && CL_CONTEXT::GetInstance()->MapToCPUMem(p->cur_depth) != 0) return -27;
    p->tof_calc_param->ExposureCalib(p->cur_depth, exposure1, exposure2, exposure3);
    CLOG_D(timer.GetTotalTime(), "ms");
    return 0;
  });
}

int InitTemperatureCalibration(void** handle, const char* json_file_name) {
  OV_FN_NAME;
  CLOG_D("json_file_name ", json_file_name ? json_file_name : "");
  return InitCalibration(ov_fn, handle, &qv::ALGO_PARAMS::temp_calib_param, json_file_name, false);
}

int InitTemperatureFromString(void** handle, const char* json_text) {
  OV_FN_NAME;
  CLOG_D("");
  return InitCalibration(ov_fn, handle, &qv::ALGO_PARAMS::temp_calib_param, json_text, true);
}

int ApplyTemperatureCalibration(void* handle, float temperature) {
  OV_FN_NAME;
  CLOG_T("temperature ", temperature);
  // NaN fails this test too.
  if (!(temperature >= -50.0f && temperature <= 100.0f)) {
    CLOG_E("temperature not correct ", temperature);
    return -4;
  }
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->temp_calib_param) {
      CLOG_E("input PARAMS_HANDLE is NULL! temperature");
      return -3;
    }
    // Tells the correction whether wiggling has already been applied to this depth, so the order
    // of the two calls on a frame matters.
    const int ret = p->temp_calib_param->calib(p->cur_depth, temperature, p->process_mark.depth_wiggling != 0);
    if (ret == 0) CLOG_D(timer.GetTotalTime(), "ms");
    qv::DumpImage(g_dump_temp, handle, p->cur_depth, "depth_temp.bin");
    // Of the failures of calib only -27 reaches the caller. Any other code ends as 0, with the
    // missing timing line as the only sign here, and the depth is offered to the dump in each
    // case.
    return ret == -27 ? -27 : 0;
  });
}

int InitFppnCalibration(void** handle, const char* json_file_name) {
  OV_FN_NAME;
  CLOG_D("json_file_name ", json_file_name ? json_file_name : "");
  return InitCalibration(ov_fn, handle, &qv::ALGO_PARAMS::fppn_param, json_file_name, false);
}

int InitFppnFromString(void** handle, const char* json_text) {
  OV_FN_NAME;
  CLOG_D("");
  return InitCalibration(ov_fn, handle, &qv::ALGO_PARAMS::fppn_param, json_text, true);
}

int ApplyFppnCalibration(void* handle, bool is_depth_to_z) {
  OV_FN_NAME;
  CLOG_T("is_depth_to_z ", is_depth_to_z ? 1 : 0);
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->fppn_param) {
      CLOG_E("input PARAMS_HANDLE is NULL! fppn");
      return -3;
    }
    if (!p->intr_info) {
      CLOG_E("input PARAMS_HANDLE is NULL! intri");
      return -3;
    }
    cv::Mat& depth = p->cur_depth;
    const cv::Mat& ratio = p->intr_info->ray_inv_norm;
    // The FPPN step pairs each depth pixel with the ray factor at the same position, so both
    // images must have the same size.
    if (depth.rows != ratio.rows || depth.cols != ratio.cols) {
      CLOG_E("image size:", depth.size(), " param size:", ratio.size());
      return -11;
    }
    // The mark tells ApplyDepthToZ whether the depth already holds Z.
    const bool holds_z = p->fppn_param->calib(depth, ratio, is_depth_to_z);
    // Written on each call that gets this far, so an earlier 1 is cleared. calib returns false
    // when it rejects its input, and the mark is then 0 although this function still returns 0.
    p->process_mark.depth_to_z = holds_z ? 1 : 0;
    CLOG_D(timer.GetTotalTime(), "ms");
    return 0;
  });
}

}  // extern "C"
