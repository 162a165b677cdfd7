// Host processing set-up: which processing steps the host runs for this
// camera (step mask and process mark), and the calibration, sizes and ROI /
// binning settings handed to the depth-processing library.
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ZtApi.h"
#include "device_component.h"
#include "interface_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

using nlohmann::json;

constexpr uint32_t kHalfRgbIntrReg = 0x100010D0;
constexpr int kDistortionSlots = 14;

// A device double as an image size; anything not a sane positive size is 0.
uint32_t sizeOf(double d) { return d >= 1.0 && d < 1.0e6 ? static_cast<uint32_t>(d) : 0; }

double matAt(const OvMat& m, int i) {
  if (m.depth == 6) return static_cast<const double*>(m.data)[i];
  if (m.depth == 5) return static_cast<const float*>(m.data)[i];
  return 0.0;
}

void MatToArray(const OvMat& intrinsic, const OvMat& distortion, float* array) {
  std::fill(array, array + 18, 0.0f);
  if (intrinsic.data && intrinsic.rows * intrinsic.cols >= 9) {
    array[0] = static_cast<float>(matAt(intrinsic, 0));
    array[1] = static_cast<float>(matAt(intrinsic, 4));
    array[2] = static_cast<float>(matAt(intrinsic, 2));
    array[3] = static_cast<float>(matAt(intrinsic, 5));
  }
  if (distortion.data) {
    int n = std::min(distortion.rows * distortion.cols, kDistortionSlots);
    for (int i = 0; i < n; ++i) array[4 + i] = static_cast<float>(matAt(distortion, i));
  }
}

// Every number under `key` of the "Intrs" object: an array element by
// element, an object value by value, a single number once. Throws on a
// value that is not a number.
void ReadIntrs(const json& calib, const char* key, std::vector<float>& out) {
  out.clear();
  auto intrs = calib.find("Intrs");
  if (intrs == calib.end() || !intrs->is_object()) return;
  auto v = intrs->find(key);
  if (v == intrs->end()) return;
  auto add = [&out](const json& x) {
    if (!x.is_number()) throw std::runtime_error("calibration value is not a number");
    out.push_back(x.get<float>());
  };
  if (v->is_array() || v->is_object())
    for (const auto& x : *v) add(x);
  else
    add(*v);
}

OvMat floatMat(float* data, int rows, int cols) {
  OvMat m;
  m.rows = rows;
  m.cols = cols;
  m.depth = 5;
  m.channels = 1;
  m.data = data;
  return m;
}

OvMat doubleMat(double* data, int rows, int cols) {
  OvMat m = floatMat(nullptr, rows, cols);
  m.depth = 6;
  m.data = data;
  return m;
}

float binningFactor(uint32_t mode) { return mode == 1 ? 0.5f : mode == 2 ? 0.25f : 1.0f; }

}  // namespace

void ConvertIntrinsic(float* array, int model, OvIntrinsicParameters& out) {
  std::memset(out.intrinsic, 0, sizeof(out.intrinsic));
  out.intrinsic[0] = array[0];
  out.intrinsic[2] = array[2];
  out.intrinsic[4] = array[1];
  out.intrinsic[5] = array[3];
  out.intrinsic[8] = 1.0f;
  out.distortion = array + 4;
  if (model == 0) {
    if (array[8] > 100000.0f) {
      model = 15;
    } else {
      model = 5;
      for (int i = 9; i < 18; ++i)
        if (array[i] != 0.0f) model = 14;
    }
  }
  out.distortion_model = model;
  out.distortion_count = model == 15 ? 4 : model == 14 ? 14 : 5;
}

int InterfaceGige::init_process_mv_up(const std::string& suffix) {
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " init_process_mv_up";
  if (m_device_type == OV_DEVICE_RIN6 && suffix < "_240614") {
    m_process_mv_up = 0xffff;
    SetCapability(102, 0);
    SetCapability(104, 0);
    return OV_SUCCESS;
  }
  if (m_device_type == OV_DEVICE_NOK6) {
    m_process_mv_up = 0;
    return OV_SUCCESS;
  }
  if (!m_fw_after_231220 && (m_device_type == OV_DEVICE_YAT5ELITE || m_device_type == OV_DEVICE_PAV8ELITE)) {
    m_process_mv_up = 0;
    return OV_SUCCESS;
  }
  return update_process_mv_up();
}

int InterfaceGige::update_process_mv_up() {
  uint32_t v = 0;
  if (!m_device || m_device->get_one_param(1070, v, false) != OV_SUCCESS) v = 0;
  struct Row {
    int bit, feature;
  };
  static const Row rows[] = {{0, 3104}, {1, 1025}, {2, 3007}, {3, 3016}, {6, 3016}, {4, 1045}, {5, 3015}};
  int32_t mask = 0;
  for (const Row& r : rows) {
    auto it = m_func_cap.find(r.feature);
    if ((it != m_func_cap.end() && it->second == 6) || (v >> r.bit) & 1u) mask |= 1 << r.bit;
  }
  if ((mask & 0xf) || (v & 0x100)) mask |= 0x100;
  m_process_mv_up = mask;
  int tof_done = (mask & 0xf) == 0, rgb_done = (mask & 0xf0) == 0;
  OV_LOG_RAW(LOG_WARN) << m_log_prefix << " process_move_up:" << mask << " tof_done:" << tof_done
                       << " rgb_done:" << rgb_done;
  int32_t* marks = reinterpret_cast<int32_t*>(&m_image_process_info.process_mark);
  for (int i = 0; i < 10; ++i) marks[i] = tof_done;
  for (int i = 10; i < 13; ++i) marks[i] = rgb_done;
  marks[13] = (mask & 0xf00) == 0;
  return OV_SUCCESS;
}

int InterfaceGige::update_image_process_info(bool init, int) {
  static thread_local int nok6_log = 0, load_log = 0, intr_log = 0, tof_log = 0, rgb_log = 0, roi_log = 0, extr_log = 0;
  if (!m_device) return OV_E_INPUT_ILLEGAL;
  ImageProcessInfo& ip = m_image_process_info;
  auto cached = [this](int id) {
    uint32_t v = 0;
    if (m_device->get_one_param(id, v, true) != OV_SUCCESS) v = 0;
    return v;
  };
  if (!init && cached(3106)) return OV_SUCCESS;
  DeviceInfo& info = m_device->info();
  if (init && m_device_type == OV_DEVICE_NOK6 && qv_InitNok6Params_JsonString) {
    OV_LOG_RAW(LOG_INFO) << "device_info.tof2_calib_string.c_str()" << info.intr_json_2;
    OV_LOG_RAW(LOG_INFO) << "device_info.tof1_calib_string.c_str()" << info.intr_json;
    INIT_NOK6ALGO_PARAMS p{static_cast<int32_t>(m_image_size.tof_width),
                           static_cast<int32_t>(m_image_size.tof_height / 2)};
    if (qv_InitNok6Params_JsonString(&m_process_handle, info.intr_json_2.c_str(), info.intr_json.c_str(), p) != 0) {
      OV_REPEAT_FAIL(nok6_log, "InitNok6Params_JsonString");
      return OV_E_PROCESS_IMAGE_FAILED;
    }
    OV_REPEAT_OK(nok6_log, "InitNok6Params_JsonString");
  }
  const double* g = m_image_size.geometry;
  const uint32_t tof_origin_w = sizeOf(g[0]), tof_origin_h = sizeOf(g[1]);
  const uint32_t rgb_origin_w = sizeOf(g[11]), rgb_origin_h = sizeOf(g[12]);
  ip.tof_process_flag = ip.rgb_process_flag = 0;
  uint32_t align = cached(1077);
  {
    uint32_t ox = cached(1023), oy = cached(1024), brx = cached(100), bry = cached(101);
    bool roi = ox || oy || (brx && brx != tof_origin_w) || (bry && bry != tof_origin_h) || cached(1025);
    if (roi) ip.tof_process_flag |= 1;
    if (cached(3007)) ip.tof_process_flag |= 2;
    ip.tof_process_flag |= align == 1 ? 4 : align == 2 ? 8 : align == 3 ? 16 : 0;
  }
  {
    uint32_t ox = cached(1043), oy = cached(1044), brx = cached(109), bry = cached(110);
    bool roi = ox || oy || (brx && brx != rgb_origin_w) || (bry && bry != rgb_origin_h) || cached(1045);
    if (roi) ip.rgb_process_flag |= 1;
    if (cached(3015)) ip.rgb_process_flag |= 2;
    ip.rgb_process_flag |= align == 1 ? 6 : align == 2 ? 8 : align == 3 ? 16 : 0;
  }
  if (!LibKarvondLoader::GetInstance()->lib_handle && !qv_GetImageSize) {
    OV_LOG_RAW(LOG_ERROR) << "OV_E_LOAD_KARVONDLIB_ERROR ";
    return OV_E_LOAD_KARVONDLIB_ERROR;
  }
  if (!qv_GetImageSize || !qv_GetIntrinsicGeneric || !qv_GetExtrinsicParameters || !qv_InitRoiAndBinning ||
      !qv_InitTofIntriMatWithdistortModel || !qv_InitRgbIntriMatWithdistortModel || !qv_InitIntriFromJsonString) {
    OV_REPEAT_FAIL(load_log, m_log_prefix << "{" << ZtGetErrorString(OV_W_LOAD_KARVONDLIB_ERROR)
                                          << "} load function from Karvond failed");
    return OV_E_LOAD_KARVONDLIB_ERROR;
  }
  OV_REPEAT_OK(load_log, "");
  ip.tof_raw_intrinsic.width = static_cast<int32_t>(tof_origin_w);
  ip.tof_raw_intrinsic.height = static_cast<int32_t>(tof_origin_h);
  if (!tof_origin_w || !tof_origin_h) {
    ip.tof_raw_intrinsic.width = static_cast<int32_t>(m_image_size.tof_width);
    ip.tof_raw_intrinsic.height = static_cast<int32_t>(m_image_size.tof_height);
  }
  if (init) {
    std::string calib;
    int r = m_device->operate_file_from_devmem(CAMERA_CALIB_ORI_PARAM_REG, calib, true);
    if (r < 0) {
      OV_LOG_RAW(LOG_ERROR) << "get camera_calib_ori_param_reg error:" << r;
      return r;
    }
    try {
      if (r == 0 && !calib.empty()) {
        uint32_t half = 0;
        if (m_device->oper_custom_reg(0, 0, kHalfRgbIntrReg, half) && half == 1) {
          json doc;
          try {
            doc = json::parse(calib);
          } catch (const std::exception& e) {
            OV_LOG_RAW(LOG_ERROR) << "parse calib_json error:" << e.what();
            return OV_ERROR;
          }
          json* intrs = doc.is_object() && doc.contains("Intrs") && doc["Intrs"].is_object() ? &doc["Intrs"] : nullptr;
          const char* key = !intrs                                ? nullptr
                            : intrs->contains("Intr_RGB_generic") ? "Intr_RGB_generic"
                            : intrs->contains("Intr_RGB")         ? "Intr_RGB"
                                                                  : nullptr;
          if (key) {
            json& a = (*intrs)[key];
            bool numbers = a.is_array() && a.size() > 5;
            for (size_t i = 0; numbers && i < a.size(); ++i) numbers = a[i].is_number();
            if (numbers) {
              for (int i : {0, 4, 2, 5}) a[i] = a[i].get<double>() / 2.0;
              calib = doc.dump();
            }
          }
        }
      }
      if (!calib.empty()) {
        OV_LOG_RAW(LOG_INFO) << m_log_prefix << " calib_json: " << calib;
        int rw = static_cast<int>(rgb_origin_w), rh = static_cast<int>(rgb_origin_h);
        if (!rw || !rh) {
          rw = static_cast<int>(m_image_size.rgb_width);
          rh = static_cast<int>(m_image_size.rgb_height);
          if (!rw || !rh) rw = 320, rh = 240;
        }
        qv_InitIntriFromJsonString(&m_process_handle, calib.c_str(), ip.tof_raw_intrinsic.width,
                                   ip.tof_raw_intrinsic.height, rw, rh);
        json doc = json::parse(calib);
        if (!doc.is_object()) throw std::runtime_error("calibration text is not an object");
        std::vector<float> values;
        ReadIntrs(doc, "Intr_imu", values);
        if (values.size() == 12) std::copy(values.begin(), values.end(), ip.imu_extrinsic_array);
        auto fill = [&](const char* intr_key, const char* dist_key, float* array) {
          ReadIntrs(doc, intr_key, values);
          if (values.size() == 9) {
            array[0] = values[0];
            array[1] = values[4];
            array[2] = values[2];
            array[3] = values[5];
          }
          ReadIntrs(doc, dist_key, values);
          if (values.size() > kDistortionSlots)
            OV_LOG_RAW(LOG_WARN) << m_log_prefix << " " << dist_key << " holds " << values.size()
                                 << " values, the first 14 are used";
          for (size_t i = 0; i < values.size() && i < kDistortionSlots; ++i) array[4 + i] = values[i];
        };
        fill("Intr_TOF", "distCoeffs_TOF", ip.tof_raw_array);
        fill("Intr_RGB", "distCoeffs_RGB", ip.rgb_raw_array);
        OvMat intr, dist;
        int model = 0;
        if (qv_GetIntrinsicGeneric(m_process_handle, IMAGE_TOF, &intr, &dist, &model, 0) != 0) {
          OV_REPEAT_FAIL(intr_log, "GetIntrinsicGeneric");
          return OV_E_PROCESS_IMAGE_FAILED;
        }
        OV_REPEAT_OK(intr_log, "GetIntrinsicGeneric");
        MatToArray(intr, dist, ip.tof_calib_array);
        ConvertIntrinsic(ip.tof_calib_array, model, ip.tof_raw_intrinsic);
      } else {
        if (tof_origin_w && tof_origin_h) {
          for (int i = 0; i < 9; ++i) ip.tof_raw_array[i] = static_cast<float>(g[2 + i]);
          for (int i = 0; i < 9; ++i) ip.tof_raw_array[9 + i] = static_cast<float>(g[34 + i]);
        } else {
          std::memcpy(ip.tof_raw_array, ip.tof_intrinsic_array, sizeof(ip.tof_raw_array));
        }
        ConvertIntrinsic(ip.tof_raw_array, 0, ip.tof_raw_intrinsic);
        OvIntrinsicParameters& t = ip.tof_raw_intrinsic;
        if (qv_InitTofIntriMatWithdistortModel(&m_process_handle, floatMat(t.intrinsic, 3, 3),
                                               floatMat(t.distortion, t.distortion_count, 1), t.width, t.height,
                                               t.distortion_model) != 0) {
          OV_REPEAT_FAIL(tof_log, "InitTofIntriMat");
          return OV_E_PROCESS_IMAGE_FAILED;
        }
        OV_REPEAT_OK(tof_log, "InitTofIntriMat");
        double rotation[9], translation[3];
        OvMat rot, trans;
        int w, h;
        if (rgb_origin_w && rgb_origin_h) {
          for (int i = 0; i < 9; ++i) ip.rgb_raw_array[i] = static_cast<float>(g[13 + i]);
          for (int i = 0; i < 9; ++i) ip.rgb_raw_array[9 + i] = static_cast<float>(g[43 + i]);
          std::memcpy(rotation, g + 22, sizeof(rotation));
          std::memcpy(translation, g + 31, sizeof(translation));
          rot = doubleMat(rotation, 3, 3);
          trans = doubleMat(translation, 3, 1);
          w = static_cast<int>(rgb_origin_w);
          h = static_cast<int>(rgb_origin_h);
        } else {
          std::memcpy(ip.rgb_raw_array, ip.rgb_intrinsic_array, sizeof(ip.rgb_raw_array));
          rot = floatMat(info.rd_to_rgb, 3, 3);
          trans = floatMat(info.rd_to_rgb + 9, 3, 1);
          w = static_cast<int>(m_image_size.rgb_width);
          h = static_cast<int>(m_image_size.rgb_height);
        }
        OvIntrinsicParameters rgb;
        ConvertIntrinsic(ip.rgb_raw_array, 0, rgb);
        if (qv_InitRgbIntriMatWithdistortModel(&m_process_handle, floatMat(rgb.intrinsic, 3, 3),
                                               floatMat(rgb.distortion, rgb.distortion_count, 1), rot, trans, w, h,
                                               rgb.distortion_model) != 0) {
          OV_REPEAT_FAIL(rgb_log, "InitRgbIntriMat");
          return OV_E_PROCESS_IMAGE_FAILED;
        }
        OV_REPEAT_OK(rgb_log, "InitRgbIntriMat");
      }
    } catch (const std::exception& e) {
      // A calibration text that is not JSON or holds non-numbers ends the
      // update; the parser's failure never leaves this function.
      OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " parse calib_json error:" << e.what();
      return OV_ERROR;
    }
  }
  if (qv_InitRoiAndBinning(&m_process_handle, IMAGE_TOF, cached(1062) / 100.0f, binningFactor(cached(1025)),
                           static_cast<int>(cached(1023)), static_cast<int>(cached(1024)),
                           static_cast<int>(cached(100)), static_cast<int>(cached(101))) != 0 ||
      qv_InitRoiAndBinning(&m_process_handle, IMAGE_RGB, cached(1520) / 100.0f, binningFactor(cached(1045)),
                           static_cast<int>(cached(1043)), static_cast<int>(cached(1044)),
                           static_cast<int>(cached(109)), static_cast<int>(cached(110))) != 0) {
    OV_REPEAT_FAIL(roi_log, "InitRoiAndBinning");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK(roi_log, "InitRoiAndBinning");
  auto sizeAndIntrinsic = [&](IMAGE_SELECT sel, uint32_t flags, bool rgb, int32_t& w, int32_t& h, float* array,
                              int& model) -> int {
    int r = qv_GetImageSize(m_process_handle, sel, &w, &h, static_cast<int>(flags));
    if (r != 0) {
      int result = r == -3 ? OV_E_IMAGE_SIZE_ERROR : r;
      OV_LOG_RAW(LOG_ERROR) << m_log_prefix << "{" << ZtGetErrorString(result) << "} GetImageSize of "
                            << (rgb ? "rgb" : "tof") << " failed";
      return result;
    }
    if (rgb && m_2d_format == 5) h = static_cast<int32_t>(h * 1.5);
    OV_LOG_RAW(LOG_WARN) << m_log_prefix << " update " << (rgb ? "rgb" : "tof") << " image size from Karvond[" << w
                         << "," << h << "]";
    OvMat intr, dist;
    if (qv_GetIntrinsicGeneric(m_process_handle, sel, &intr, &dist, &model, static_cast<int>(flags)) != 0) {
      OV_REPEAT_FAIL(intr_log, "GetIntrinsicGeneric");
      return OV_E_PROCESS_IMAGE_FAILED;
    }
    OV_REPEAT_OK(intr_log, "GetIntrinsicGeneric");
    if (flags & 2) model = 5;
    MatToArray(intr, dist, array);
    return OV_SUCCESS;
  };
  int model = 0;
  if (m_process_mv_up & 0xf) {
    bool onto_rgb = align == 1 || align == 3;
    std::lock_guard<std::recursive_mutex> lock(m_3d_mutex);
    int r = sizeAndIntrinsic(onto_rgb ? IMAGE_RGB : IMAGE_TOF, onto_rgb ? ip.rgb_process_flag : ip.tof_process_flag,
                             false, ip.tof_width, ip.tof_height, ip.tof_intrinsic_array, model);
    if (r != OV_SUCCESS) return r;
  }
  ip.tof_intrinsic.width = ip.tof_width;
  ip.tof_intrinsic.height = ip.tof_height;
  ConvertIntrinsic(ip.tof_intrinsic_array, model, ip.tof_intrinsic);
  if (m_process_mv_up & 0xf0) {
    model = 0;
    bool onto_tof = align == 2;
    std::lock_guard<std::recursive_mutex> lock(m_2d_mutex);
    int r = sizeAndIntrinsic(onto_tof ? IMAGE_TOF : IMAGE_RGB, onto_tof ? ip.tof_process_flag : ip.rgb_process_flag,
                             true, ip.rgb_width, ip.rgb_height, ip.rgb_intrinsic_array, model);
    if (r != OV_SUCCESS) return r;
    ip.rgb_intrinsic.width = ip.rgb_width;
    ip.rgb_intrinsic.height = ip.rgb_height;
    ConvertIntrinsic(ip.rgb_intrinsic_array, model, ip.rgb_intrinsic);
  }
  double rotation[9] = {}, translation[3] = {};
  if (qv_GetExtrinsicParameters(m_process_handle, rotation, translation, static_cast<int>(ip.tof_process_flag)) != 0) {
    OV_REPEAT_FAIL(extr_log, "GetExtrinsicParameters");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK(extr_log, "GetExtrinsicParameters");
  for (int i = 0; i < 9; ++i) ip.extrinsic_array[i] = static_cast<float>(rotation[i]);
  for (int i = 0; i < 3; ++i) ip.extrinsic_array[9 + i] = static_cast<float>(translation[i]);
  return OV_SUCCESS;
}

}  // namespace ZTAPI
