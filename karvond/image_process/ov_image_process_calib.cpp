// Calibration input: builds or updates the handle's camera model from
// matrices, raw arrays or calibration JSON.
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_image_process.h"
#include "ov_image_process_impl.h"
#include "ov_image_process_util.h"

namespace {

using qv::ALGO_PARAMS;

// Creates the handle at *handle when it is still null; false for a null address.
OvMat WrapDoubles(double* data, int rows, int cols) {
  // The record points at the caller's array, which must hold rows x cols doubles, row by row, and
  // stay alive while the record is used. A null array yields a default record, which stands for a
  // value that was not given.
  OvMat m;
  if (data == nullptr) return m;
  m.rows = rows;
  m.cols = cols;
  m.depth = CV_64F;
  m.channels = 1;
  m.data = data;
  m.step = 0;
  m.flag = 1;
  return m;
}

// A matrix record must hold rows x cols numbers to be read as such.
bool HasShape(const cv::Mat& m, int rows, int cols) {
  // An empty matrix passes: this tests shape and not presence, so a missing matrix goes on to the
  // model, whose inited flags decide the result.
  return m.empty() || (m.rows == rows && m.cols == cols && m.channels() == 1);
}
bool HasCount(const cv::Mat& m, size_t count) {
  // Channels count as numbers too, so 3 x 1, 1 x 3 and a single three-channel element all hold
  // three.
  return m.empty() || (m.total() * m.channels() == count && (m.rows == 1 || m.cols == 1));
}

// Two cameras and the pose between them; false when a matrix has the wrong shape.
bool ReadPairCalib(const OvMat& k1_in, const OvMat& d1_in, const OvMat& k2_in, const OvMat& d2_in, const OvMat& r_in,
                   const OvMat& t_in, cv::Mat& k1, cv::Mat& d1, cv::Mat& k2, cv::Mat& d2, cv::Mat& r, cv::Mat& t) {
  k1 = OvMat2CvMat(k1_in);
  d1 = OvMat2CvMat(d1_in);
  k2 = OvMat2CvMat(k2_in);
  d2 = OvMat2CvMat(d2_in);
  r = OvMat2CvMat(r_in);
  t = OvMat2CvMat(t_in);
  // The outputs are already filled when this returns false, so callers must not use them then.
  // Distortion vectors are not checked here and may have any length.
  return HasShape(k1, 3, 3) && HasShape(k2, 3, 3) && HasShape(r, 3, 3) && HasCount(t, 3);
}

qv::IntrInfo& Model(ALGO_PARAMS* p) {
  // Made on first use, so the ToF and colour cameras can be set in either order and end up in the
  // same model.
  if (!p->intr_info) p->intr_info = std::make_shared<qv::IntrInfo>();
  return *p->intr_info;
}

// Numbers of one calibration member: an array in order, an object by its
// values in key order, a number as one element, null as none. Anything else
// is a type error.
std::vector<double> ReadNumbers(const nlohmann::json& v) {
  std::vector<double> out;
  auto take = [&out](const nlohmann::json& e) {
    if (!e.is_number()) throw nlohmann::json::type_error::create(302, "calibration value is not a number", &e);
    out.push_back(e.get<double>());
  };
  if (v.is_null()) return out;
  if (v.is_array() || v.is_object()) {
    // Keys sort as text, so an object with keys "0", "2" and "10" is read in the order "0", "10",
    // "2". A list with more than ten entries is therefore better given as an array.
    for (const auto& e : v) take(e);
  } else {
    take(v);
  }
  return out;
}

// "<key>_generic" wins over "<key>" unless it is absent or holds no numbers.
std::vector<double> ReadList(const nlohmann::json& intrs, const std::string& key, bool generic) {
  // Without an object there are no keys to look up, and every list counts as absent.
  if (!intrs.is_object()) return {};
  if (generic) {
    auto it = intrs.find(key + "_generic");
    if (it != intrs.end()) {
      std::vector<double> v = ReadNumbers(*it);
      // An empty or null generic entry falls through to the plain key, while one holding a
      // non-number throws and does not fall back.
      if (!v.empty()) return v;
    }
  }
  auto it = intrs.find(key);
  if (it == intrs.end()) return {};
  return ReadNumbers(*it);
}

}  // namespace

extern "C" {

int InitTofIntriMatWithdistortModel(void** handle, OvMat intrinsic, OvMat distortion, int width, int height,
                                    int distort_model) {
  OV_FN_NAME;
  return qv::RunOnNewHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    cv::Mat k = OvMat2CvMat(intrinsic);
    cv::Mat d = OvMat2CvMat(distortion);
    // Tested before Model is called, so a bad shape neither creates a model nor touches the
    // existing one.
    if (!HasShape(k, 3, 3)) {
      HLOG_E("input illegal");
      return -4;
    }
    qv::IntrInfo& intr = Model(p);
    intr.InitTof(k, d, width, height, distort_model);
    // A model needs the pointer to its handle whichever function set it up, so each init function
    // writes it.
    intr.align_state = p;
    HLOG_D(timer.GetTotalTime(), "ms");
    // The model's own flag decides the result. On -4 the model stays attached to the handle.
    return intr.tof_inited ? 0 : -4;
  });
}

int InitTofIntriMat(void** handle, OvMat intrinsic, OvMat distortion, int width, int height) {
  // Distortion model 0 is the default in all variants that do not take one.
  return InitTofIntriMatWithdistortModel(handle, intrinsic, distortion, width, height, 0);
}

int InitTofIntri(void** handle, double* intrinsic, double* distortion, int width, int height) {
  // The raw arrays have no length, so the caller must supply 9 intrinsic and 5 distortion values.
  return InitTofIntriMat(handle, WrapDoubles(intrinsic, 3, 3), WrapDoubles(distortion, 5, 1), width, height);
}

int InitRgbIntriMatWithdistortModel(void** handle, OvMat intrinsic, OvMat distortion, OvMat rotation, OvMat translation,
                                    int width, int height, int distort_model) {
  OV_FN_NAME;
  return qv::RunOnNewHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    cv::Mat k = OvMat2CvMat(intrinsic);
    cv::Mat d = OvMat2CvMat(distortion);
    cv::Mat r = OvMat2CvMat(rotation);
    cv::Mat t = OvMat2CvMat(translation);
    // Rotation and translation may be empty, but when given they must be 3 x 3 and three numbers.
    if (!HasShape(k, 3, 3) || !HasShape(r, 3, 3) || !HasCount(t, 3)) {
      HLOG_E("input illegal");
      return -4;
    }
    qv::IntrInfo& intr = Model(p);
    // Works on the model the handle already has, so an earlier ToF setup is not replaced by a new
    // object.
    intr.InitRgb(k, d, r, t, width, height, distort_model);
    intr.align_state = p;
    HLOG_D(timer.GetTotalTime(), "ms");
    return intr.rgb_inited ? 0 : -4;
  });
}

int InitRgbIntriMat(void** handle, OvMat intrinsic, OvMat distortion, OvMat rotation, OvMat translation, int width,
                    int height) {
  return InitRgbIntriMatWithdistortModel(handle, intrinsic, distortion, rotation, translation, width, height, 0);
}

int InitRgbIntri(void** handle, double* intrinsic, double* distortion, double* rotation, double* translation, int width,
                 int height) {
  // Reads 9 intrinsic, 5 distortion, 9 rotation and 3 translation values from the arrays that are
  // not null.
  return InitRgbIntriMat(handle, WrapDoubles(intrinsic, 3, 3), WrapDoubles(distortion, 5, 1),
                         WrapDoubles(rotation, 3, 3), WrapDoubles(translation, 3, 1), width, height);
}

int InitStereoIntriMat(void** handle, OvMat left_intrinsic, OvMat left_distortion, OvMat right_intrinsic,
                       OvMat right_distortion, OvMat rotation, OvMat translation, int raw_width, int raw_height,
                       int dst_width, int dst_height) {
  OV_FN_NAME;
  return qv::RunOnNewHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    cv::Mat kl, dl, kr, dr, r, t;
    // All six matrices are converted and checked before the model is touched.
    if (!ReadPairCalib(left_intrinsic, left_distortion, right_intrinsic, right_distortion, rotation, translation, kl,
                       dl, kr, dr, r, t)) {
      HLOG_E("input illegal");
      return -4;
    }
    qv::IntrInfo& intr = Model(p);
    intr.InitStereo(kl, dl, kr, dr, r, t, raw_width, raw_height, dst_width, dst_height);
    intr.align_state = p;
    HLOG_D(timer.GetTotalTime(), "ms");
    // A stereo pair reports through the ToF flag, so to the rest of the handle it takes the place
    // of the ToF camera.
    return intr.tof_inited ? 0 : -4;
  });
}

int InitStereoIntri(void** handle, double* left_intrinsic, double* left_distortion, double* right_intrinsic,
                    double* right_distortion, double* rotation, double* translation, int raw_width, int raw_height,
                    int dst_width, int dst_height) {
  // Both distortion arrays are read as 5 values and both intrinsics as 9.
  return InitStereoIntriMat(handle, WrapDoubles(left_intrinsic, 3, 3), WrapDoubles(left_distortion, 5, 1),
                            WrapDoubles(right_intrinsic, 3, 3), WrapDoubles(right_distortion, 5, 1),
                            WrapDoubles(rotation, 3, 3), WrapDoubles(translation, 3, 1), raw_width, raw_height,
                            dst_width, dst_height);
}

int InitIntriAndExtriMatWithdistortModel(void** handle, OvMat tof_intrinsic, OvMat tof_distortion, OvMat rgb_intrinsic,
                                         OvMat rgb_distortion, OvMat rotation, OvMat translation, int tof_width,
                                         int tof_height, int rgb_width, int rgb_height, int tof_distort_model,
                                         int rgb_distort_model) {
  OV_FN_NAME;
  return qv::RunOnNewHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    cv::Mat kt, dt, kc, dc, r, t;
    if (!ReadPairCalib(tof_intrinsic, tof_distortion, rgb_intrinsic, rgb_distortion, rotation, translation, kt, dt, kc,
                       dc, r, t)) {
      HLOG_E("input illegal");
      return -4;
    }
    // A new model replaces the old one whole; the old stays if this throws.
    auto model = std::make_shared<qv::IntrInfo>(kt, dt, kc, dc, r, t, tof_width, tof_height, rgb_width, rgb_height,
                                                tof_distort_model, rgb_distort_model);
    // Set before the model is attached, so the handle does not hold a model that lacks its back
    // pointer.
    model->align_state = p;
    // Unlike the functions that go through Model, nothing from the previous model is carried over.
    // The old one is freed once its last holder lets go.
    p->intr_info = model;
    HLOG_D(timer.GetTotalTime(), "ms");
    // Both cameras must be ready for success. The flags are read after the swap, so -4 still
    // leaves the new model on the handle.
    return (model->tof_inited && model->rgb_inited) ? 0 : -4;
  });
}

int InitIntriAndExtriMat(void** handle, OvMat tof_intrinsic, OvMat tof_distortion, OvMat rgb_intrinsic,
                         OvMat rgb_distortion, OvMat rotation, OvMat translation, int tof_width, int tof_height,
                         int rgb_width, int rgb_height) {
  return InitIntriAndExtriMatWithdistortModel(handle, tof_intrinsic, tof_distortion, rgb_intrinsic, rgb_distortion,
                                              rotation, translation, tof_width, tof_height, rgb_width, rgb_height, 0,
                                              0);
}

int InitIntriAndExtri(void** handle, double* tof_intrinsic, double* tof_distortion, double* rgb_intrinsic,
                      double* rgb_distortion, double* rotation, double* translation, int tof_width, int tof_height,
                      int rgb_width, int rgb_height) {
  // Intrinsics and pose are required here, and a null one is refused before any handle is created.
  // Distortion may be null and then becomes an empty record.
  if (tof_intrinsic == nullptr || rgb_intrinsic == nullptr || rotation == nullptr || translation == nullptr) {
    HLOG_E("input ptr is empty");
    return -4;
  }
  return InitIntriAndExtriMat(handle, WrapDoubles(tof_intrinsic, 3, 3), WrapDoubles(tof_distortion, 5, 1),
                              WrapDoubles(rgb_intrinsic, 3, 3), WrapDoubles(rgb_distortion, 5, 1),
                              WrapDoubles(rotation, 3, 3), WrapDoubles(translation, 3, 1), tof_width, tof_height,
                              rgb_width, rgb_height);
}

int InitIntriFromJson(void** handle, const nlohmann::json& calib, int tof_width, int tof_height, int rgb_width,
                      int rgb_height) {
  OV_FN_NAME;
  HLOG_T("tof_width ", tof_width, " tof_height ", tof_height, " rgb_width ", rgb_width, " rgb_height ", rgb_height);
  // The init functions called below enter RunOnNewHandle again for the same handle, so that
  // wrapper must allow nested calls on one thread.
  return qv::RunOnNewHandle(ov_fn, handle, [&](qv::ALGO_PARAMS*, OvTime& timer) -> int {
    // The key has to be known to exist, because operator[] on a constant JSON object does not
    // tolerate a missing one.
    if (!calib.is_object() || !calib.contains("Intrs")) {
      HLOG_E("json not correct");
      return -4;
    }
    const nlohmann::json& intrs = calib["Intrs"];
    int tof_model = 0;
    int rgb_model = 0;
    if (intrs.is_object()) {
      // An absent entry leaves 0, the same default as in the variants without a model argument. A
      // value that is not a number throws.
      if (intrs.contains("distort_model_TOF")) tof_model = intrs["distort_model_TOF"].get<int>();
      if (intrs.contains("distort_model_RGB")) rgb_model = intrs["distort_model_RGB"].get<int>();
    }
    // Every list is read before the first init call, so a value of the wrong type throws while the
    // handle's model is still unchanged.
    std::vector<double> k_tof = ReadList(intrs, "Intr_TOF", true);
    std::vector<double> d_tof = ReadList(intrs, "distCoeffs_TOF", true);
    std::vector<double> k_rgb = ReadList(intrs, "Intr_RGB", true);
    std::vector<double> d_rgb = ReadList(intrs, "distCoeffs_RGB", true);
    std::vector<double> rot = ReadList(intrs, "RDtoRGB", false);
    std::vector<double> trans = ReadList(intrs, "TDtoRGB", false);
    ReadList(intrs, "tof_size", false);  // read for their type, not used
    ReadList(intrs, "rgb_size", false);
    // Records are made over these lists: a short list cannot be read as one.
    if ((!k_tof.empty() && k_tof.size() < 9) || (!k_rgb.empty() && k_rgb.size() < 9) ||
        (!rot.empty() && rot.size() < 9) || (!trans.empty() && trans.size() < 3)) {
      // An empty list means absent and is let through. A list longer than 9 or 3 is accepted too,
      // and just its first values are used.
      HLOG_E("input illegal: calibration list too short");
      return -4;
    }
    // In a row-major 3 x 3 matrix, elements 0, 4, 2 and 5 are the two focal lengths and the two
    // centre coordinates.
    if (!k_tof.empty()) HLOG_D("tof intrinsic ", k_tof[0], " ", k_tof[4], " ", k_tof[2], " ", k_tof[5]);
    if (!k_rgb.empty()) HLOG_D("rgb intrinsic ", k_rgb[0], " ", k_rgb[4], " ", k_rgb[2], " ", k_rgb[5]);
    int ret = 0;
    // A camera without intrinsics is skipped, so a calibration with one camera sets up just that
    // one.
    if (!k_tof.empty()) {
      // The records borrow the storage of the local vectors, which must stay unchanged until the
      // call returns. The distortion length follows the list, so 8 coefficients become an 8 x 1
      // record.
      ret = InitTofIntriMatWithdistortModel(
          handle, WrapDoubles(k_tof.data(), 3, 3),
          WrapDoubles(d_tof.empty() ? nullptr : d_tof.data(), static_cast<int>(d_tof.size()), 1), tof_width, tof_height,
          tof_model);
      // A failed ToF setup stops here and the colour camera is not tried.
      if (ret != 0) {
        HLOG_E("ERROR:", ret);
        return ret;
      }
    }
    if (!k_rgb.empty()) {
      // A missing rotation or translation goes in as an empty record, which passes the shape
      // checks.
      ret = InitRgbIntriMatWithdistortModel(
          handle, WrapDoubles(k_rgb.data(), 3, 3),
          WrapDoubles(d_rgb.empty() ? nullptr : d_rgb.data(), static_cast<int>(d_rgb.size()), 1),
          WrapDoubles(rot.empty() ? nullptr : rot.data(), 3, 3),
          WrapDoubles(trans.empty() ? nullptr : trans.data(), 3, 1), rgb_width, rgb_height, rgb_model);
      // The colour code is returned as it is, and a ToF setup that succeeded before it stays in
      // the model.
      if (ret != 0) HLOG_E("ERROR:", ret);
    }
    HLOG_D(timer.GetTotalTime(), "ms");
    return ret;
  });
}

int InitIntriFromFile(void** handle, const char* path, int tof_width, int tof_height, int rgb_width, int rgb_height) {
  OV_FN_NAME;
  return qv::ExportGuard(ov_fn, [&]() -> int {
    HLOG_D("calib_json:", path);
    if (path == nullptr || path[0] == '\0') {
      HLOG_E("load file failed ", path);
      return -4;
    }
    nlohmann::json calib = qv::load_json_safe(path);
    // Null, {} and [] all count as a failed load. Other content without an "Intrs" member is
    // refused later by InitIntriFromJson, also with -4.
    if (calib.is_null() || (calib.is_object() && calib.empty()) || (calib.is_array() && calib.empty())) {
      HLOG_E("load file failed ", path);
      return -4;
    }
    return InitIntriFromJson(handle, calib, tof_width, tof_height, rgb_width, rgb_height);
  });
}

int InitIntriFromJsonString(void** handle, const char* text, int tof_width, int tof_height, int rgb_width,
                            int rgb_height) {
  OV_FN_NAME;
  return qv::ExportGuard(ov_fn, [&]() -> int {
    if (text == nullptr || text[0] == '\0') {
      HLOG_E("input illegal");
      return -4;
    }
    nlohmann::json calib;
    try {
      calib = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      HLOG_E("parse json failed. str:", text);
      // Null is not an object, so InitIntriFromJson refuses it with -4 and broken text ends like
      // valid text without "Intrs".
      calib = nullptr;
    }
    return InitIntriFromJson(handle, calib, tof_width, tof_height, rgb_width, rgb_height);
  });
}

}  // extern "C"
