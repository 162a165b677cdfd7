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

// load_calibration reads this register, and a value of 1 makes it halve the 2-D intrinsics.
constexpr uint32_t kHalfRgbIntrReg = 0x100010D0;
// Together with fx, fy, cx and cy this gives the 18 floats of the intrinsic arrays used
// throughout.
constexpr int kDistortionSlots = 14;

// A device double as an image size; anything not a sane positive size is 0.
uint32_t sizeOf(double d) { return d >= 1.0 && d < 1.0e6 ? static_cast<uint32_t>(d) : 0; }

// Element type 6 is read as double and 5 as float; another type gives 0 instead of misread memory.
// The index is flat and unchecked, so callers must bound it.
double matAt(const OvMat& m, int i) {
  if (m.depth == 6) return static_cast<const double*>(m.data)[i];
  if (m.depth == 5) return static_cast<const float*>(m.data)[i];
  return 0.0;
}

// Packs a camera model as fx, fy, cx, cy and up to 14 coefficients. The target must hold 18
// floats; whatever the matrices do not supply is 0.
void MatToArray(const OvMat& intrinsic, const OvMat& distortion, float* array) {
  std::fill(array, array + 18, 0.0f);
  // Indices 0, 4, 2 and 5 are fx, fy, cx and cy of a 3x3 matrix stored by rows. With fewer than
  // nine elements the four stay 0.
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
  // Cleared first, so a missing key gives an empty list and the callers' size checks leave their
  // arrays as they were.
  out.clear();
  auto intrs = calib.find("Intrs");
  if (intrs == calib.end() || !intrs->is_object()) return;
  auto v = intrs->find(key);
  if (v == intrs->end()) return;
  auto add = [&out](const json& x) {
    // load_calibration catches this and turns it into OV_ERROR.
    if (!x.is_number()) throw std::runtime_error("calibration value is not a number");
    out.push_back(x.get<float>());
  };
  // The values of an object come in nlohmann's sorted key order, not in the order of the text.
  if (v->is_array() || v->is_object())
    for (const auto& x : *v) add(x);
  else
    add(*v);
}

// Wraps the caller's memory without copying, so the data must outlive the use of the matrix. Type
// code 5 is the float code matAt reads.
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
  // Built with a null pointer because floatMat takes float data; type and data are then replaced.
  OvMat m = floatMat(nullptr, rows, cols);
  m.depth = 6;
  m.data = data;
  return m;
}

float binningFactor(uint32_t mode) { return mode == 1 ? 0.5f : mode == 2 ? 0.25f : 1.0f; }

}  // namespace

// Expands the 18-float layout into a 3x3 matrix plus coefficients. out.distortion points into the
// array and is not a copy, so the array must live as long as out, and later writes to it show
// through. Width and height are left to the caller.
void ConvertIntrinsic(float* array, int model, OvIntrinsicParameters& out) {
  std::memset(out.intrinsic, 0, sizeof(out.intrinsic));
  out.intrinsic[0] = array[0];
  out.intrinsic[2] = array[2];
  out.intrinsic[4] = array[1];
  out.intrinsic[5] = array[3];
  out.intrinsic[8] = 1.0f;
  out.distortion = array + 4;
  // Model 0 means not known and is derived from the coefficients. A fifth one above 100000 selects
  // model 15; otherwise a nonzero value from the sixth on selects 14, and all zeros there select
  // 5.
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
  // Anything that is neither 14 nor 15 is given five coefficients.
  out.distortion_count = model == 15 ? 4 : model == 14 ? 14 : 5;
}

// Decides which steps run on the host: set bits in m_process_mv_up are host steps, so 0xffff means
// all and 0 none. The special cases have fixed answers; other cameras are asked through
// update_process_mv_up.
int InterfaceGige::init_process_mv_up(const std::string& suffix) {
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " init_process_mv_up";
  // The suffix is compared as text, which follows date order as long as the format stays the same:
  // "_240501" sorts before "_240614".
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
  // A failed read counts as no bits set, so the capability table alone then decides.
  if (!m_device || m_device->get_one_param(1070, v, false) != OV_SUCCESS) v = 0;
  struct Row {
    int bit, feature;
  };
  // Pairs a mask bit with the capability that can switch it on. 3016 appears twice because it
  // drives both a 3-D bit (3) and a 2-D bit (6).
  static const Row rows[] = {{0, 3104}, {1, 1025}, {2, 3007}, {3, 3016}, {6, 3016}, {4, 1045}, {5, 3015}};
  int32_t mask = 0;
  for (const Row& r : rows) {
    // Either source is enough: a capability value of 6 or the camera's own bit. For example v = 5
    // sets bits 0 and 2, and the next step makes the mask 0x105.
    auto it = m_func_cap.find(r.feature);
    if ((it != m_func_cap.end() && it->second == 6) || (v >> r.bit) & 1u) mask |= 1 << r.bit;
  }
  // Any 3-D step on the host also brings in bit 8. The camera can set that bit alone as well.
  if ((mask & 0xf) || (v & 0x100)) mask |= 0x100;
  m_process_mv_up = mask;
  // Done means that no step of the group is left for the host. A mask of 0x105 gives tof_done 0
  // and rgb_done 1.
  int tof_done = (mask & 0xf) == 0, rgb_done = (mask & 0xf0) == 0;
  OV_LOG_RAW(LOG_WARN) << m_log_prefix << " process_move_up:" << mask << " tof_done:" << tof_done
                       << " rgb_done:" << rgb_done;
  // The mark structure is filled as 14 consecutive 32-bit integers: 0 to 9 for the 3-D steps, 10
  // to 12 for the 2-D steps, 13 for the 0x100 group. A change to its fields must keep this layout.
  int32_t* marks = reinterpret_cast<int32_t*>(&m_image_process_info.process_mark);
  for (int i = 0; i < 10; ++i) marks[i] = tof_done;
  for (int i = 10; i < 13; ++i) marks[i] = rgb_done;
  marks[13] = (mask & 0xf00) == 0;
  return OV_SUCCESS;
}

namespace {

// The set-up's steps write the lines of update_image_process_info.
constexpr const char* kUpdateFn = "update_image_process_info";
// One counter per kind of failure and thread. s_intr_log is shared by the JSON calibration and
// output_geometry, which report the same library call.
thread_local int s_nok6_log = 0, s_load_log = 0, s_intr_log = 0, s_tof_log = 0, s_rgb_log = 0, s_roi_log = 0,
                 s_extr_log = 0;

// "Intrs" fx, fy, cx, cy of a 3x3 matrix and its distortion coefficients.
void fillFromIntrs(const json& doc, const char* intr_key, const char* dist_key, float* array,
                   const std::string& log_prefix) {
  std::vector<float> values;
  ReadIntrs(doc, intr_key, values);
  // Just a complete 3x3 matrix is taken over; with another size the four values in the array stay
  // as they were.
  if (values.size() == 9) {
    array[0] = values[0];
    array[1] = values[4];
    array[2] = values[2];
    array[3] = values[5];
  }
  ReadIntrs(doc, dist_key, values);
  if (values.size() > kDistortionSlots)
    OV_LOG_RAW(LOG_WARN) << log_prefix << " " << dist_key << " holds " << values.size()
                         << " values, the first 14 are used";
  for (size_t i = 0; i < values.size() && i < kDistortionSlots; ++i) array[4 + i] = values[i];
}

// A calibration whose 2-D intrinsics belong to the full-size 2-D sensor
// while the camera sends half of it: fx, fy, cx, cy halved.
int halveRgbIntrinsics(std::string& calib) {
  // Rewrites the text in place. A text that does not parse is an error, while one without a usable
  // 2-D matrix is left untouched and counts as success.
  json doc;
  try {
    doc = json::parse(calib);
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "parse calib_json error:" << e.what();
    return OV_ERROR;
  }
  // Each level is checked before it is indexed, because operator[] throws on a wrong type and
  // inserts a missing key.
  json* intrs = doc.is_object() && doc.contains("Intrs") && doc["Intrs"].is_object() ? &doc["Intrs"] : nullptr;
  // One matrix is halved at most, and the generic one is preferred when both exist.
  const char* key = !intrs                                ? nullptr
                    : intrs->contains("Intr_RGB_generic") ? "Intr_RGB_generic"
                    : intrs->contains("Intr_RGB")         ? "Intr_RGB"
                                                          : nullptr;
  if (!key) return OV_SUCCESS;
  json& a = (*intrs)[key];
  // Index 5 is the highest one changed below, hence more than five elements.
  bool numbers = a.is_array() && a.size() > 5;
  for (size_t i = 0; numbers && i < a.size(); ++i) numbers = a[i].is_number();
  if (!numbers) return OV_SUCCESS;
  // An fx of 1200 becomes 600. The other elements, such as the 1 in the last row, do not scale
  // with image size.
  for (int i : {0, 4, 2, 5}) a[i] = a[i].get<double>() / 2.0;
  // Written back as text so that the library and the host's own parsing both see the halved
  // values.
  calib = doc.dump();
  return OV_SUCCESS;
}

}  // namespace

// Runs the set-up in a fixed order and ends at the first failure with that step's code. Flags and
// raw size come first because later steps pass them on, and calibration and ROI reach the library
// before it is asked for output sizes. Calibration is loaded just when init is set.
int InterfaceGige::update_image_process_info(bool init, int) {
  if (!m_device) return OV_E_INPUT_ILLEGAL;
  if (!init && cachedParam(3106)) {
    // The camera sends finished depth; its size and its intrinsics (just
    // read again from it) may have changed. A camera that reports none keeps
    // the camera model it had.
    if (!(m_process_mv_up & 0xf)) {
      use_current_3d_size();
      std::lock_guard<std::recursive_mutex> lock(m_3d_mutex);
      ImageProcessInfo& ip = m_image_process_info;
      // Zero focal lengths mean that no intrinsics were reported. Model 0 lets ConvertIntrinsic
      // derive the model from the coefficients again.
      if (ip.tof_intrinsic_array[0] != 0.0f && ip.tof_intrinsic_array[1] != 0.0f)
        ConvertIntrinsic(ip.tof_intrinsic_array, 0, ip.tof_intrinsic);
    }
    return OV_SUCCESS;
  }
  // The library function is optional: where it is missing the step is skipped, not failed.
  if (init && m_device_type == OV_DEVICE_NOK6 && qv_InitNok6Params_JsonString) {
    int r = init_nok6_params();
    if (r != OV_SUCCESS) return r;
  }
  const uint32_t align = set_stage_flags();
  int r = check_process_functions();
  if (r != OV_SUCCESS) return r;
  set_raw_intrinsic_size();
  if (init && (r = load_calibration()) != OV_SUCCESS) return r;
  if ((r = init_roi_and_binning()) != OV_SUCCESS) return r;
  if ((r = update_tof_output(align)) != OV_SUCCESS) return r;
  if ((r = update_rgb_output(align)) != OV_SUCCESS) return r;
  return update_extrinsic();
}

int InterfaceGige::init_nok6_params() {
  // The local copy keeps both strings alive while the library reads them through c_str.
  const DeviceInfo info = m_device->info_copy();
  OV_LOG_RAW(LOG_INFO) << "device_info.tof2_calib_string.c_str()" << info.intr_json_2;
  OV_LOG_RAW(LOG_INFO) << "device_info.tof1_calib_string.c_str()" << info.intr_json;
  INIT_NOK6ALGO_PARAMS p{static_cast<int32_t>(m_image_size.tof_width),
                         static_cast<int32_t>(m_image_size.tof_height / 2)};
  if (qv_InitNok6Params_JsonString(&m_process_handle, info.intr_json_2.c_str(), info.intr_json.c_str(), p) != 0) {
    OV_REPEAT_FAIL_AS(s_nok6_log, kUpdateFn, "InitNok6Params_JsonString");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK_AS(s_nok6_log, kUpdateFn, "InitNok6Params_JsonString");
  return OV_SUCCESS;
}

// Builds the flag words that select which stages the library's answers refer to. The alignment is
// returned so that the output steps use the same value as the flags, even if the parameter changes
// in between.
uint32_t InterfaceGige::set_stage_flags() {
  ImageProcessInfo& ip = m_image_process_info;
  const double* g = m_image_size.geometry;
  // Bit 0 ROI or binning, bit 1 undistortion, then the registration bits.
  auto flags = [this](const int (&roi)[5], int undistort, uint32_t origin_w, uint32_t origin_h, uint32_t align_bits) {
    uint32_t ox = cachedParam(roi[0]), oy = cachedParam(roi[1]), brx = cachedParam(roi[2]), bry = cachedParam(roi[3]);
    // An end coordinate of 0 means not set, and one equal to the full size cuts nothing. On a 640
    // x 480 sensor an end of (640, 480) with no offset or binning leaves bit 0 clear, while (320,
    // 480) sets it.
    bool cut = ox || oy || (brx && brx != origin_w) || (bry && bry != origin_h) || cachedParam(roi[4]);
    return (cut ? 1u : 0u) | (cachedParam(undistort) ? 2u : 0u) | align_bits;
  };
  const uint32_t align = cachedParam(1077);
  const uint32_t tof_align = align == 1 ? 4 : align == 2 ? 8 : align == 3 ? 16 : 0;
  // For alignment 1 the 2-D value is 6, not 4: it includes bit 1, so the 2-D image counts as
  // undistorted even when parameter 3015 is off.
  const uint32_t rgb_align = align == 1 ? 6 : align == 2 ? 8 : align == 3 ? 16 : 0;
  ip.tof_process_flag = flags({1023, 1024, 100, 101, 1025}, 3007, sizeOf(g[0]), sizeOf(g[1]), tof_align);
  ip.rgb_process_flag = flags({1043, 1044, 109, 110, 1045}, 3015, sizeOf(g[11]), sizeOf(g[12]), rgb_align);
  return align;
}

int InterfaceGige::check_process_functions() {
  // A function pointer that is already set is enough, even without a library handle.
  if (!LibKarvondLoader::GetInstance()->lib_handle && !qv_GetImageSize) {
    OV_LOG_RAW(LOG_ERROR) << "OV_E_LOAD_KARVONDLIB_ERROR ";
    return OV_E_LOAD_KARVONDLIB_ERROR;
  }
  // The later steps call these seven without testing them again, so a function newly used there
  // has to be added here.
  if (!qv_GetImageSize || !qv_GetIntrinsicGeneric || !qv_GetExtrinsicParameters || !qv_InitRoiAndBinning ||
      !qv_InitTofIntriMatWithdistortModel || !qv_InitRgbIntriMatWithdistortModel || !qv_InitIntriFromJsonString) {
    OV_REPEAT_FAIL_AS(s_load_log, kUpdateFn,
                      m_log_prefix << "{" << ZtGetErrorString(OV_W_LOAD_KARVONDLIB_ERROR)
                                   << "} load function from Karvond failed");
    return OV_E_LOAD_KARVONDLIB_ERROR;
  }
  OV_REPEAT_OK_AS(s_load_log, kUpdateFn, "");
  return OV_SUCCESS;
}

void InterfaceGige::set_raw_intrinsic_size() {
  OvIntrinsicParameters& raw = m_image_process_info.tof_raw_intrinsic;
  uint32_t w = sizeOf(m_image_size.geometry[0]), h = sizeOf(m_image_size.geometry[1]);
  // Width and height are replaced together, so they come from the same source.
  if (!w || !h) w = m_image_size.tof_width, h = m_image_size.tof_height;
  raw.width = static_cast<int32_t>(w);
  raw.height = static_cast<int32_t>(h);
}

// Chooses between the calibration text stored in the camera and, when that is empty, the values
// from its parameters. A negative read result is returned unchanged.
int InterfaceGige::load_calibration() {
  std::string calib;
  int r = m_device->operate_file_from_devmem(CAMERA_CALIB_ORI_PARAM_REG, calib, true);
  if (r < 0) {
    OV_LOG_RAW(LOG_ERROR) << "get camera_calib_ori_param_reg error:" << r;
    return r;
  }
  try {
    uint32_t half = 0;
    // The order matters: the register is read just when a text was read, and the text is changed
    // just when the register says 1.
    if (r == 0 && !calib.empty() && m_device->oper_custom_reg(0, 0, kHalfRgbIntrReg, half) && half == 1 &&
        halveRgbIntrinsics(calib) != OV_SUCCESS)
      return OV_ERROR;
    return calib.empty() ? init_calibration_from_device() : init_calibration_from_json(calib);
  } catch (const std::exception& e) {
    // A calibration text that is not JSON or holds non-numbers ends the
    // update; the parser's failure never leaves this function.
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " parse calib_json error:" << e.what();
    return OV_ERROR;
  }
}

int InterfaceGige::init_calibration_from_json(const std::string& calib) {
  ImageProcessInfo& ip = m_image_process_info;
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " calib_json: " << calib;
  // The 2-D size is looked for in three places: the sensor geometry, the current image size, then
  // 320 x 240.
  int rw = static_cast<int>(sizeOf(m_image_size.geometry[11])), rh = static_cast<int>(sizeOf(m_image_size.geometry[12]));
  if (!rw || !rh) {
    rw = static_cast<int>(m_image_size.rgb_width);
    rh = static_cast<int>(m_image_size.rgb_height);
    if (!rw || !rh) rw = 320, rh = 240;
  }
  qv_InitIntriFromJsonString(&m_process_handle, calib.c_str(), ip.tof_raw_intrinsic.width, ip.tof_raw_intrinsic.height,
                             rw, rh);
  // A parse error or the exception below leaves this function and is caught in load_calibration.
  json doc = json::parse(calib);
  if (!doc.is_object()) throw std::runtime_error("calibration text is not an object");
  std::vector<float> values;
  ReadIntrs(doc, "Intr_imu", values);
  if (values.size() == 12) std::copy(values.begin(), values.end(), ip.imu_extrinsic_array);
  fillFromIntrs(doc, "Intr_TOF", "distCoeffs_TOF", ip.tof_raw_array, m_log_prefix);
  fillFromIntrs(doc, "Intr_RGB", "distCoeffs_RGB", ip.rgb_raw_array, m_log_prefix);
  OvMat intr, dist;
  int model = 0;
  // Flags of 0 ask for the camera model before any processing stage.
  if (qv_GetIntrinsicGeneric(m_process_handle, IMAGE_TOF, &intr, &dist, &model, 0) != 0) {
    OV_REPEAT_FAIL_AS(s_intr_log, kUpdateFn, "GetIntrinsicGeneric");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK_AS(s_intr_log, kUpdateFn, "GetIntrinsicGeneric");
  MatToArray(intr, dist, ip.tof_calib_array);
  // From here the raw intrinsics' coefficients point into tof_calib_array, while tof_raw_array
  // keeps the numbers as the text gave them.
  ConvertIntrinsic(ip.tof_calib_array, model, ip.tof_raw_intrinsic);
  return OV_SUCCESS;
}

int InterfaceGige::init_calibration_from_device() {
  ImageProcessInfo& ip = m_image_process_info;
  const double* g = m_image_size.geometry;
  // With a known sensor size the 18 values come from two runs of nine doubles, 2 to 10 and 34 to
  // 42. Otherwise the current intrinsics stand in for the raw ones.
  if (sizeOf(g[0]) && sizeOf(g[1])) {
    for (int i = 0; i < 9; ++i) ip.tof_raw_array[i] = static_cast<float>(g[2 + i]);
    for (int i = 0; i < 9; ++i) ip.tof_raw_array[9 + i] = static_cast<float>(g[34 + i]);
  } else {
    std::memcpy(ip.tof_raw_array, ip.tof_intrinsic_array, sizeof(ip.tof_raw_array));
  }
  // This must come before the library call, which takes matrix, coefficients, count and model from
  // the converted structure.
  ConvertIntrinsic(ip.tof_raw_array, 0, ip.tof_raw_intrinsic);
  OvIntrinsicParameters& t = ip.tof_raw_intrinsic;
  if (qv_InitTofIntriMatWithdistortModel(&m_process_handle, floatMat(t.intrinsic, 3, 3),
                                         floatMat(t.distortion, t.distortion_count, 1), t.width, t.height,
                                         t.distortion_model) != 0) {
    OV_REPEAT_FAIL_AS(s_tof_log, kUpdateFn, "InitTofIntriMat");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK_AS(s_tof_log, kUpdateFn, "InitTofIntriMat");
  return init_rgb_calibration_from_device();
}

int InterfaceGige::init_rgb_calibration_from_device() {
  ImageProcessInfo& ip = m_image_process_info;
  const double* g = m_image_size.geometry;
  const uint32_t origin_w = sizeOf(g[11]), origin_h = sizeOf(g[12]);
  double rotation[9], translation[3];
  float extrinsic[12];  // the matrices below point into these until the call
  OvMat rot, trans;
  int w, h;
  if (origin_w && origin_h) {
    // Doubles 13 to 21 and 43 to 51 form the camera model, 22 to 30 the rotation and 31 to 33 the
    // translation between the two.
    for (int i = 0; i < 9; ++i) ip.rgb_raw_array[i] = static_cast<float>(g[13 + i]);
    for (int i = 0; i < 9; ++i) ip.rgb_raw_array[9 + i] = static_cast<float>(g[43 + i]);
    std::memcpy(rotation, g + 22, sizeof(rotation));
    std::memcpy(translation, g + 31, sizeof(translation));
    rot = doubleMat(rotation, 3, 3);
    trans = doubleMat(translation, 3, 1);
    w = static_cast<int>(origin_w);
    h = static_cast<int>(origin_h);
  } else {
    std::memcpy(ip.rgb_raw_array, ip.rgb_intrinsic_array, sizeof(ip.rgb_raw_array));
    // The twelve floats are nine of rotation followed by three of translation. They are copied out
    // because the temporary from info_copy ends with this statement.
    std::memcpy(extrinsic, m_device->info_copy().rd_to_rgb, sizeof(extrinsic));
    rot = floatMat(extrinsic, 3, 3);
    trans = floatMat(extrinsic + 9, 3, 1);
    w = static_cast<int>(m_image_size.rgb_width);
    h = static_cast<int>(m_image_size.rgb_height);
  }
  // A local is enough here: it feeds the call below, and the lasting 2-D intrinsics are set in
  // update_rgb_output.
  OvIntrinsicParameters rgb;
  ConvertIntrinsic(ip.rgb_raw_array, 0, rgb);
  if (qv_InitRgbIntriMatWithdistortModel(&m_process_handle, floatMat(rgb.intrinsic, 3, 3),
                                         floatMat(rgb.distortion, rgb.distortion_count, 1), rot, trans, w, h,
                                         rgb.distortion_model) != 0) {
    OV_REPEAT_FAIL_AS(s_rgb_log, kUpdateFn, "InitRgbIntriMat");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK_AS(s_rgb_log, kUpdateFn, "InitRgbIntriMat");
  return OV_SUCCESS;
}

int InterfaceGige::init_roi_and_binning() {
  auto init = [&](IMAGE_SELECT sel, int scale_id, int binning_id, const int (&roi)[4]) {
    // The scale parameter is a percentage: 50 is passed as 0.5. The binning mode becomes a factor
    // as well, so mode 2 is passed as 0.25.
    return qv_InitRoiAndBinning(&m_process_handle, sel, cachedParam(scale_id) / 100.0f,
                                binningFactor(cachedParam(binning_id)), static_cast<int>(cachedParam(roi[0])),
                                static_cast<int>(cachedParam(roi[1])), static_cast<int>(cachedParam(roi[2])),
                                static_cast<int>(cachedParam(roi[3])));
  };
  // The 3-D settings go first, and if they fail the 2-D ones are not sent.
  if (init(IMAGE_TOF, 1062, 1025, {1023, 1024, 100, 101}) != 0 ||
      init(IMAGE_RGB, 1520, 1045, {1043, 1044, 109, 110}) != 0) {
    OV_REPEAT_FAIL_AS(s_roi_log, kUpdateFn, "InitRoiAndBinning");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK_AS(s_roi_log, kUpdateFn, "InitRoiAndBinning");
  return OV_SUCCESS;
}

// Asks the library for size and camera model of an image after the stages in flags. w and h are
// written just when size_from_library is set; otherwise the caller has to supply them.
int InterfaceGige::output_geometry(int sel, uint32_t flags, bool rgb, bool size_from_library, int32_t& w, int32_t& h,
                                   float* array, int& model) {
  const auto select = static_cast<IMAGE_SELECT>(sel);
  if (size_from_library) {
    int r = qv_GetImageSize(m_process_handle, select, &w, &h, static_cast<int>(flags));
    if (r != 0) {
      // The library's -3 is translated into the interface's own size error; other codes pass
      // through unchanged.
      int result = r == -3 ? OV_E_IMAGE_SIZE_ERROR : r;
      OV_LOG_RAW(LOG_ERROR) << m_log_prefix << "{" << ZtGetErrorString(result) << "} GetImageSize of "
                            << (rgb ? "rgb" : "tof") << " failed";
      return result;
    }
    // In format 5 the buffer has one and a half times the image rows, so 480 becomes 720.
    if (rgb && m_2d_format == 5) h = static_cast<int32_t>(h * 1.5);
    OV_LOG_RAW(LOG_WARN) << m_log_prefix << " update " << (rgb ? "rgb" : "tof") << " image size from Karvond[" << w
                         << "," << h << "]";
  }
  OvMat intr, dist;
  if (qv_GetIntrinsicGeneric(m_process_handle, select, &intr, &dist, &model, static_cast<int>(flags)) != 0) {
    OV_REPEAT_FAIL_AS(s_intr_log, kUpdateFn, "GetIntrinsicGeneric");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK_AS(s_intr_log, kUpdateFn, "GetIntrinsicGeneric");
  // Once undistortion is among the stages, the result is described by the five-coefficient model
  // whatever the library reported.
  if (flags & 2) model = 5;
  MatToArray(intr, dist, array);
  return OV_SUCCESS;
}

void InterfaceGige::use_current_3d_size() {
  std::lock_guard<std::recursive_mutex> lock(m_3d_mutex);
  ImageProcessInfo& ip = m_image_process_info;
  // Both sizes must be known, or both are taken from m_image_size, so the two never mix. The lock
  // keeps them from changing between the test and the copies.
  const bool known = m_3d_width > 0 && m_3d_height > 0;
  ip.tof_width = known ? m_3d_width : static_cast<int32_t>(m_image_size.tof_width);
  ip.tof_height = known ? m_3d_height : static_cast<int32_t>(m_image_size.tof_height);
  ip.tof_intrinsic.width = ip.tof_width;
  ip.tof_intrinsic.height = ip.tof_height;
}

int InterfaceGige::update_tof_output(uint32_t align) {
  ImageProcessInfo& ip = m_image_process_info;
  // Alignment 1 or 3 puts depth on the 2-D image's grid, so size and intrinsics are asked for the
  // 2-D image with the 2-D flags.
  const bool onto_rgb = align == 1 || align == 3;
  // Without 3-D steps on the host the camera sends the finished image: its
  // size is the current 3-D size and its geometry that of the steps the
  // camera ran.
  const bool host_steps = (m_process_mv_up & 0xf) != 0;
  int model = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_3d_mutex);
    int r = output_geometry(onto_rgb ? IMAGE_RGB : IMAGE_TOF, onto_rgb ? ip.rgb_process_flag : ip.tof_process_flag,
                            false, host_steps, ip.tof_width, ip.tof_height, ip.tof_intrinsic_array, model);
    if (r != OV_SUCCESS) return r;
  }
  if (!host_steps) use_current_3d_size();
  ip.tof_intrinsic.width = ip.tof_width;
  ip.tof_intrinsic.height = ip.tof_height;
  // The model reported by the library is passed on; if it is 0, ConvertIntrinsic derives one.
  ConvertIntrinsic(ip.tof_intrinsic_array, model, ip.tof_intrinsic);
  return OV_SUCCESS;
}

int InterfaceGige::update_rgb_output(uint32_t align) {
  // Without 2-D steps on the host, the size and intrinsics already held stay in force.
  if (!(m_process_mv_up & 0xf0)) return OV_SUCCESS;
  ImageProcessInfo& ip = m_image_process_info;
  // The mirror case of the depth output: alignment 2 puts the 2-D image on the depth grid, so the
  // depth selection and flags apply.
  const bool onto_tof = align == 2;
  int model = 0;
  // Held to the end of the function so that size, array and converted intrinsics change together
  // for those who take the same lock.
  std::lock_guard<std::recursive_mutex> lock(m_2d_mutex);
  int r = output_geometry(onto_tof ? IMAGE_TOF : IMAGE_RGB, onto_tof ? ip.tof_process_flag : ip.rgb_process_flag, true,
                          true, ip.rgb_width, ip.rgb_height, ip.rgb_intrinsic_array, model);
  if (r != OV_SUCCESS) return r;
  ip.rgb_intrinsic.width = ip.rgb_width;
  ip.rgb_intrinsic.height = ip.rgb_height;
  ConvertIntrinsic(ip.rgb_intrinsic_array, model, ip.rgb_intrinsic);
  return OV_SUCCESS;
}

int InterfaceGige::update_extrinsic() {
  ImageProcessInfo& ip = m_image_process_info;
  // The library fills local doubles first, so a failed call leaves extrinsic_array as it was.
  double rotation[9] = {}, translation[3] = {};
  if (qv_GetExtrinsicParameters(m_process_handle, rotation, translation, static_cast<int>(ip.tof_process_flag)) != 0) {
    OV_REPEAT_FAIL_AS(s_extr_log, kUpdateFn, "GetExtrinsicParameters");
    return OV_E_PROCESS_IMAGE_FAILED;
  }
  OV_REPEAT_OK_AS(s_extr_log, kUpdateFn, "GetExtrinsicParameters");
  // Stored as nine floats of rotation and then three of translation, the layout also used for
  // rd_to_rgb.
  for (int i = 0; i < 9; ++i) ip.extrinsic_array[i] = static_cast<float>(rotation[i]);
  for (int i = 0; i < 3; ++i) ip.extrinsic_array[9 + i] = static_cast<float>(translation[i]);
  return OV_SUCCESS;
}

}  // namespace ZTAPI
