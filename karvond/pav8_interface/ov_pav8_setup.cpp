// InitPav8Params: prepares the global Pav8 handle from a calibration file and
// one record of camera values, rebuilding only the parts whose inputs changed.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"

namespace qv {
namespace pav8 {
namespace {

// These defaults hold until a file with "Intrs" is accepted. From then on a list missing from that
// object is empty and does not return to its default.
struct CameraValues {
  std::vector<double> Intr_TOF{400, 0, 320, 0, 400, 240, 0, 0, 1};
  std::vector<double> distCoeffs_TOF;
  std::vector<double> Intr_RGB{800, 0, 640, 0, 800, 480, 0, 0, 1};
  std::vector<double> distCoeffs_RGB;
  std::vector<double> RDtoRGB{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<double> TDtoRGB{0, 0, 0};
  int32_t distort_model_TOF = 0, distort_model_RGB = 0;
};

// Makes the GPU switch of the first InitPav8Params call the one that counts; later values are
// ignored until ResetSetupState.
bool is_init_gpu = false;
std::mutex param_lock;
CameraValues g_camera;
const Pav8AlgoParam kAlgoParamDefault{640, 480, 1280, 1024, 3, 0, 0, 0, 0, 0, 0, 96, 60, 0, 0, 4, 0, 2048, 0, 0, 1};
// Parameters of the last Rebuild that ran to its end; the next call is compared with them to find
// what changed.
Pav8AlgoParam g_algo_param_prev = kAlgoParamDefault;

// Numbers of a JSON value taken as a list: an array's elements, an object's
// values in key order, a single number as a list of one. False for anything
// that is not numeric.
bool ReadNumbers(const nlohmann::json& v, std::vector<double>* out) {
  // The output is emptied first and may be partly filled when false is returned, so callers must
  // discard it then.
  out->clear();
  if (v.is_number()) {
    out->push_back(v.get<double>());
    return true;
  }
  if (!v.is_array() && !v.is_object()) return false;
  // Elements must be numbers themselves: a matrix has to be a flat list, and nested rows such as
  // [[400, 0, 320], ...] are rejected.
  for (const auto& e : v) {
    if (!e.is_number()) return false;
    out->push_back(e.get<double>());
  }
  return true;
}

// A column that points into the vector without owning it: the vector must outlive the record and
// must not be resized meanwhile. Zero rows give a 0 x 0 record.
OvMat View(std::vector<double>& v, int rows) {
  OvMat m;
  m.rows = rows;
  m.cols = rows == 0 ? 0 : 1;
  m.depth = 6;
  m.channels = 1;
  m.data = v.empty() ? nullptr : v.data();
  m.step = 0;
  return m;
}

// Nine values read row by row as 3 x 3; the length is not checked here.
OvMat Square(std::vector<double>& v) {
  OvMat m = View(v, 3);
  m.cols = 3;
  return m;
}

// Reads "Intrs" into a copy of the module values; nothing changes unless the
// whole object is valid.
int ReadIntrs(const nlohmann::json& intrs, CameraValues* cam, std::map<std::string, std::vector<double>>* five) {
  if (!intrs.is_object()) return -4;
  // A missing key counts as success but leaves the list empty, since the clear comes first. An
  // object without "Intr_RGB" therefore passes here and is turned down by the size check in
  // BuildCameraModel.
  auto take = [&](const char* key, std::vector<double>* dst) {
    dst->clear();
    auto it = intrs.find(key);
    return it == intrs.end() || ReadNumbers(*it, dst);
  };
  if (!take("Intr_TOF", &cam->Intr_TOF) || !take("Intr_RGB", &cam->Intr_RGB) ||
      !take("distCoeffs_TOF", &cam->distCoeffs_TOF) || !take("distCoeffs_RGB", &cam->distCoeffs_RGB) ||
      !take("RDtoRGB", &cam->RDtoRGB) || !take("TDtoRGB", &cam->TDtoRGB))
    return -4;
  for (const char* key : {"Intr_TOF_5", "distCoeffs_TOF_5", "Intr_RGB_5", "distCoeffs_RGB_5"})
    if (!take(key, &(*five)[key])) return -4;
  const bool has_tof = intrs.contains("distort_model_TOF"), has_rgb = intrs.contains("distort_model_RGB");
  // The two model numbers come as a pair or not at all; with neither, the earlier numbers are
  // kept.
  if (has_tof != has_rgb) return -4;
  if (has_tof) {
    const auto& mt = intrs["distort_model_TOF"];
    const auto& mr = intrs["distort_model_RGB"];
    // A value written as 1.0 is a floating-point number in JSON terms and is refused.
    if (!mt.is_number_integer() || !mr.is_number_integer()) return -4;
    cam->distort_model_TOF = mt.get<int32_t>();
    cam->distort_model_RGB = mr.get<int32_t>();
    const std::pair<const char*, std::vector<double>*> generic[] = {{"Intr_TOF_generic", &cam->Intr_TOF},
                                                                    {"Intr_RGB_generic", &cam->Intr_RGB},
                                                                    {"distCoeffs_TOF_generic", &cam->distCoeffs_TOF},
                                                                    {"distCoeffs_RGB_generic", &cam->distCoeffs_RGB}};
    // The generic lists replace the plain ones read above, and only in a file that names the
    // models. A generic key that is absent leaves the plain list in use.
    for (const auto& g : generic) {
      auto it = intrs.find(g.first);
      if (it != intrs.end() && !ReadNumbers(*it, g.second)) return -4;
    }
  }
  return 0;
}

// Must be called again after each assignment to the vectors, because that can move their storage
// and leave the old views dangling.
void SetFiveViews(std::vector<double>& intr, std::vector<double>& dist, OvMat* intr_m, OvMat* dist_m) {
  *intr_m = intr.empty() ? OvMat{} : Square(intr);
  *dist_m = dist.empty() ? OvMat{} : View(dist, static_cast<int>(dist.size()));
}

// A five-coefficient model copied from the full one when the file had none.
void DeriveFive(const std::vector<double>& intr, const std::vector<double>& dist, std::vector<double>* intr5,
                std::vector<double>* dist5, OvMat* intr_m, OvMat* dist_m) {
  // A matrix from the file has priority, and fewer than five coefficients give no model. From
  // eight coefficients the first five are kept unchanged, with no new fit.
  if (!intr5->empty() || intr.empty() || dist.size() < 5) return;
  *intr5 = intr;
  dist5->assign(dist.begin(), dist.begin() + 5);
  SetFiveViews(*intr5, *dist5, intr_m, dist_m);
}

void LogIntrinsic(const char* what, const std::vector<double>& k) {
  // Prints fx, fy, cx, cy, which are elements 0, 4, 2 and 5 of the row-major matrix.
  if (k.size() >= 9) LOGI(what, k[0], " ", k[4], " ", k[2], " ", k[5]);
}

int ApplyIntrs(const nlohmann::json& intrs) {
  // Works on a copy, so a faulty object leaves the values in use as they were.
  CameraValues cam = g_camera;
  std::map<std::string, std::vector<double>> five;
  if (ReadIntrs(intrs, &cam, &five) != 0) {
    LOGE("ERROR: invalid Intrs in calibration file");
    return -4;
  }
  g_camera = cam;
  LogIntrinsic("tof intrinsic ", g_camera.Intr_TOF);
  LogIntrinsic("rgb intrinsic ", g_camera.Intr_RGB);
  Intr_TOF_5 = five["Intr_TOF_5"];
  distCoeffs_TOF_5 = five["distCoeffs_TOF_5"];
  SetFiveViews(Intr_TOF_5, distCoeffs_TOF_5, &Intr_TOF_5M, &distCoeffs_TOF_5M);
  Intr_RGB_5 = five["Intr_RGB_5"];
  distCoeffs_RGB_5 = five["distCoeffs_RGB_5"];
  SetFiveViews(Intr_RGB_5, distCoeffs_RGB_5, &Intr_RGB_5M, &distCoeffs_RGB_5M);
  // Comes after the lists of the file are in place, since only a model the file did not supply is
  // derived.
  DeriveFive(g_camera.Intr_RGB, g_camera.distCoeffs_RGB, &Intr_RGB_5, &distCoeffs_RGB_5, &Intr_RGB_5M,
             &distCoeffs_RGB_5M);
  DeriveFive(g_camera.Intr_TOF, g_camera.distCoeffs_TOF, &Intr_TOF_5, &distCoeffs_TOF_5, &Intr_TOF_5M,
             &distCoeffs_TOF_5M);
  return 0;
}

// Code 1 halves, code 2 quarters, and any other code means full size.
float BinningScale(int32_t code) { return code == 1 ? 0.5f : code == 2 ? 0.25f : 1.0f; }

// Compares just the parameters that the depth call of InitRoiAndBinning receives in Rebuild.
bool SameDepthRoi(const Pav8AlgoParam& a, const Pav8AlgoParam& b) {
  return a.tof_undistort_percent == b.tof_undistort_percent && a.tof_binning == b.tof_binning &&
         a.roi_lt_x == b.roi_lt_x && a.roi_lt_y == b.roi_lt_y && a.roi_br_x == b.roi_br_x && a.roi_br_y == b.roi_br_y;
}

bool SameCalculation(const Pav8AlgoParam& a, const Pav8AlgoParam& b) {
  return a.input_data_format == b.input_data_format && a.freq1 == b.freq1 && a.freq2 == b.freq2 &&
         a.min_amp == b.min_amp && a.max_amp == b.max_amp && a.phase_shift_count == b.phase_shift_count;
}

int BuildCameraModel(void** handle, const Pav8AlgoParam& p) {
  CameraValues& c = g_camera;
  // Has to precede the calls below, because Square and View state fixed shapes whatever the vector
  // holds; a shorter list would be read past its end.
  if (c.Intr_TOF.size() != 9 || c.Intr_RGB.size() != 9 || c.RDtoRGB.size() != 9 || c.TDtoRGB.size() != 3) {
    LOGE("ERROR: camera matrices need 9 values and the translation 3");
    return -4;
  }
  // The number of coefficients travels as the row count of the record, and an empty list as a 0 x
  // 0 record.
  int ret = InitIntriAndExtriMatWithdistortModel(
      handle, Square(c.Intr_TOF), View(c.distCoeffs_TOF, static_cast<int>(c.distCoeffs_TOF.size())), Square(c.Intr_RGB),
      View(c.distCoeffs_RGB, static_cast<int>(c.distCoeffs_RGB.size())), Square(c.RDtoRGB), View(c.TDtoRGB, 3),
      p.tof_width, p.tof_height, p.rgb_width, p.rgb_height, c.distort_model_TOF, c.distort_model_RGB);
  if (ret != 0) LOGE("ERROR: InitIntriAndExtriMatWithdistortModel ", ret);
  return ret;
}

// Steps after the calibration file: camera model, ROI/binning of both images
// and the calculation state, each only when its inputs changed.
int Rebuild(ALGO_PARAMS* h, bool file_read, const Pav8AlgoParam& p) {
  // The init functions take the address of an untyped handle pointer, so they get this local copy.
  void* vh = h;
  bool model_rebuilt = false;
  // Without a newly read file an existing camera model is kept; a fresh handle gets one from the
  // values held in g_camera.
  if (file_read || !h->intr_info) {
    int ret = BuildCameraModel(&vh, p);
    if (ret != 0) return ret;
    model_rebuilt = true;
  }
  // A new camera model forces this step and the colour step, even with equal parameters. The
  // percentage becomes a fraction, for example 50 becomes 0.5.
  if (model_rebuilt || !SameDepthRoi(p, g_algo_param_prev) || !h->tof_roi_param) {
    int ret = InitRoiAndBinning(&vh, IMAGE_TOF, p.tof_undistort_percent / 100.0f, BinningScale(p.tof_binning),
                                p.roi_lt_x, p.roi_lt_y, p.roi_br_x, p.roi_br_y);
    if (ret != 0) {
      LOGE("ERROR: depth InitRoiAndBinning ", ret);
      return ret;
    }
  }
  if (model_rebuilt || p.rgb_undistort_percent != g_algo_param_prev.rgb_undistort_percent ||
      p.rgb_binning != g_algo_param_prev.rgb_binning || !h->rgb_roi_param) {
    // The colour image has no rectangle among the parameters, so zeros are passed for its corners.
    int ret =
        InitRoiAndBinning(&vh, IMAGE_RGB, p.rgb_undistort_percent / 100.0f, BinningScale(p.rgb_binning), 0, 0, 0, 0);
    if (ret != 0) {
      LOGE("ERROR: colour InitRoiAndBinning ", ret);
      return ret;
    }
  }
  if (!SameCalculation(p, g_algo_param_prev) || !h->tof_calc_param) {
    int ret = InitTofCalculationParam(&vh, p.input_data_format, p.freq1, p.freq2, p.freq3, p.tof_width, p.tof_height,
                                      p.min_amp, p.max_amp, p.tof_sensor, p.phase_shift_count);
    if (ret != 0) {
      LOGE("ERROR: InitTofCalculationParam ", ret);
      return ret;
    }
    if (h->tof_calc_param) {
      // InitTofCalculationParam is not given the fusion values, so they are copied from the
      // atomics into the state here.
      PushFusionParams(*h->tof_calc_param);
    } else {
      LOGE("calculation_param_ null");
    }
  }
  // Reached only when all steps succeeded. After an early return the older record stays, so
  // repeating the call with the same changed values still shows a difference.
  g_algo_param_prev = p;
  return 0;
}

}  // namespace

// Puts back the GPU flag, the camera values and the compared parameters. The handle and the
// five-coefficient lists are not touched.
void ResetSetupState() {
  std::lock_guard<std::mutex> lk(param_lock);
  is_init_gpu = false;
  g_camera = CameraValues{};
  g_algo_param_prev = kAlgoParamDefault;
}
}  // namespace pav8
}  // namespace qv

extern "C" {

// Applies the calibration file first and then lets Rebuild renew what depends on it, all under the
// handle's mutex. A null or empty path skips the file part and works with the values kept from
// earlier calls.
int InitPav8Params(const char* calib_filepath, Pav8AlgoParam params) {
  using namespace qv::pav8;
  LOGD("");
  if (!qv::isInitLog()) SetLogPath("", 1, true);
  if (!is_init_gpu) {
    is_init_gpu = true;
    SetEnableGpu(params.enable_gpu != 0);
  }
  OvTime timer;
  qv::ALGO_PARAMS* h = EnsureHandle();
  if (h == nullptr) return -3;
  try {
    std::lock_guard<std::recursive_mutex> lk(h->mutex);
    LOGD("lock ", timer.GetTotalTime(), "ms");
    void* vh = h;
    const bool has_path = calib_filepath != nullptr && *calib_filepath != '\0';
    bool file_read = false;
    if (has_path) {
      LOGI("calib_filepath:", calib_filepath);
      SetFilterString(nullptr);
      nlohmann::json js;
      try {
        js = qv::load_json_safe(calib_filepath);
      } catch (const nlohmann::json::exception& e) {
        // Unparsable counts as not read: the set-up goes on with the kept values.
        LOGE("load file failed. ", calib_filepath, " ", e.what());
      }
      // An empty array reads as "nothing there"; any other value that is not
      // an object is not a calibration file.
      if (!js.is_null() && !js.is_object() && !(js.is_array() && js.empty())) {
        LOGE("ERROR: calibration file is not an object ", calib_filepath);
        return -4;
      }
      // False for a missing, unparsable or empty file; Rebuild then keeps an existing camera
      // model.
      file_read = js.is_object() && !js.empty();
      if (file_read && js.contains("Intrs")) {
        // Must run before Rebuild, which builds the camera model from the values stored here.
        int ret = ApplyIntrs(js["Intrs"]);
        if (ret != 0) return ret;
      }
      InitWigglingFromString(&vh, calib_filepath);
      // An absent section and an explicit JSON null both end as the text "null", and both skip the
      // init call. The same holds for the temperature section below.
      const std::string fppn = file_read && js.contains("fppn_param") ? js["fppn_param"].dump() : "null";
      if (fppn != "null") InitFppnFromString(&vh, fppn.c_str());
      const std::string temp = file_read && js.contains("tempcalib_param") ? js["tempcalib_param"].dump() : "null";
      if (temp != "null") InitTemperatureFromString(&vh, temp.c_str());
    }
    int ret;
    {
      // Taken while the handle's mutex is already held; other code needing both must use the same
      // order to avoid a deadlock.
      std::lock_guard<std::mutex> pl(param_lock);
      ret = Rebuild(h, file_read, params);
    }
    if (ret != 0) return ret;
    // Checked after Rebuild on purpose: with -16 the handle has still been set up from the kept
    // values, and the caller learns that the file was not used.
    if (has_path && !file_read) {
      LOGE(timer.GetTotalTime(), "ms. status:", -16);
      return -16;
    }
    LOGI(timer.GetTotalTime(), "ms ");
    return 0;
  } catch (const std::exception& e) {
    // Exceptions are turned into a code here, because they must not leave a function with a C
    // interface.
    LOGE("ERROR: ", e.what());
    return -1;
  }
}

}  // extern "C"
