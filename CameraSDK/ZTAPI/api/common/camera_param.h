// Camera parameter records read from a camera's "camera.xml" and its
// calibration files, and the maps in which Config keeps loaded copies.
// Register values are shared two-word buffers: a copy of a record shares
// them, and a reload gives each register read a fresh buffer.
#pragma once
#include <Eigen/Core>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}

namespace ZTAPI {

using RegisterWords = std::shared_ptr<std::array<uint16_t, 2>>;
inline RegisterWords NewRegisterWords() { return std::make_shared<std::array<uint16_t, 2>>(std::array<uint16_t, 2>{}); }

// Pav series: intrinsics of the ToF and colour cameras, their relation,
// the HDR calibration matrices and the ordered register list.
struct Pav_CameraParam {
  Pav_CameraParam() = default;
  Pav_CameraParam(const Pav_CameraParam& o) { *this = o; }
  Pav_CameraParam& operator=(const Pav_CameraParam& o);

  std::atomic<bool> register_variant{false};
  std::atomic<bool> aux_flag{false};
  int32_t filter_arg_a = 0;  // image width handed to the filter loader
  int32_t filter_arg_b = 0;  // image height handed to the filter loader
  uint32_t min_phase = 0;
  uint32_t max_phase = 0x7FFFFFFF;
  uint64_t aux_value = 0;
  float tof_intrinsics[18] = {};  // fx, fy, cx, cy, k1, k2, p1, p2, k3
  float rgb_intrinsics[18] = {};
  float extrinsics[6] = {};
  std::string name;
  std::vector<Eigen::MatrixXd> hdr_coeffs[2];
  std::vector<RegisterWords> register_words;
};

// Registers of the first set of a Nok camera.xml.
enum NokInitParam : int {
  NOK_INIT_INITIAL = 0,
  NOK_INIT_FREQUENCY = 1,
  NOK_INIT_MODE = 2,
  NOK_INIT_MINAMP = 3,
  NOK_INIT_TEMP_COEFF1 = 4,    // 4 to 11: values 1 to 8 of "temperatureCoeff1_buffer"
  NOK_INIT_INTEGRAL_TIME = 12,  // 12 to 19: values 1 to 8 of "integral_time"
  NOK_INIT_TEMP_T0 = 20,
  NOK_INIT_LOAD_SD = 21,
  NOK_INIT_ENABLE_CALIB = 22,
  NOK_INIT_COUNT = 23
};

// Integration-time registers of a Nok camera.xml.
enum NokInitCamParam : int {
  NOK_CAM_TOF_INTEGRAL = 0,      // 0, 1: "tof_integral"
  NOK_CAM_RGB_INTEGRAL = 2,      // 2, 3: "rgb_integral"
  NOK_CAM_LINETOF_INTEGRAL = 4,  // 4 to 7: "linetof_integral"
  NOK_CAM_COUNT = 8
};

struct NokSignelTofCamParams {
  int32_t settings[5] = {};
  Eigen::MatrixXd camera_matrix;
  Eigen::MatrixXd dist_coeffs;
  Eigen::MatrixXd extrinsic;
  Eigen::MatrixXd rotation;
  Eigen::MatrixXd translation;
  Eigen::MatrixXd extra[3];
};

struct NokTOFCalibParams {
  int32_t series = 0;
  std::vector<Eigen::MatrixXd> coeffs;
};

struct NokLineTOFCalibParams {
  int32_t series = 0;
  int32_t phaseperiod = 0;
  std::vector<Eigen::MatrixXd> coeffs;
};

struct Nok_CameraParam {
  bool rgb_integral_check = false;
  int32_t tof_conf_num = 0;
  int32_t linetof_conf_num = 0;
  int32_t linergb_conf_num = 0;
  int32_t rows_total = 0;
  int32_t v_count_max = 0;
  int32_t h_count_max = 0;
  int32_t rows_used = 0;
  int32_t aux_int = 0;
  float angle_min = 0;
  float angle_max = 0;
  float angle_increment = 0;
  float d_split = 0;
  uint64_t aux_value = 0;
  NokSignelTofCamParams tof_cam;      // principal point lowered by (rows_total - rows_used) / 2
  NokSignelTofCamParams tof_cam_raw;  // as read
  NokSignelTofCamParams rgb_cam;
  std::string name;
  std::vector<NokTOFCalibParams> tof_calib;          // index = file number - 1
  std::vector<NokLineTOFCalibParams> linetof_calib;  // index = file number - 1
  int32_t linergb_series = 0;
  int32_t init_maxamp = 50;
  std::vector<Eigen::MatrixXd> linergb_coeffs;
  std::map<NokInitParam, std::string> init_texts;
  std::map<NokInitParam, RegisterWords> init_words;
  std::map<NokInitCamParam, std::string> cam_texts;
  std::map<NokInitCamParam, RegisterWords> cam_words;
  RegisterWords clip_words[4];  // 0x9f0a, 0x9f0c, 0x9f0b, 0x9f0d
  RegisterWords start_row_words;  // 0x9f05
};

struct CameraParamMaps {
  std::mutex pav_map_mutex;
  std::map<std::string, Pav_CameraParam> pav_camera_map;
  std::mutex nok_map_mutex;
  std::map<std::string, Nok_CameraParam> nok_camera_map;
};

// Matrix element of the OpenCV XML storage layout ("rows", "cols", "data"
// in row order). False, with an error line and `out` untouched, for negative
// sizes or a "data" text with fewer than rows x cols numbers.
bool readMatrixXmlNode(const pugi::xml_node& node, Eigen::MatrixXd& out);

}  // namespace ZTAPI
