// The Pav8 camera of the frame, image and query tests: a 640 x 480 ToF camera
// and a 1280 x 1024 colour camera with a known extrinsic, written as a
// calibration file, the same model on a second handle driven stage by stage,
// and raw frames of the synthetic scene.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "tof_scene.h"

namespace pav8test {

constexpr int kTofW = 640, kTofH = 480, kRgbW = 1280, kRgbH = 1024;

struct Model {
  std::vector<double> k_tof{500, 0, 319.5, 0, 502, 241.5, 0, 0, 1};
  std::vector<double> d_tof{-0.08, 0.02, 0.001, -0.001, 0.0};
  std::vector<double> k_rgb{1000, 0, 641.5, 0, 1001, 509.5, 0, 0, 1};
  // Eight coefficients: the model has no five-coefficient form of its own.
  std::vector<double> d_rgb{0.03, -0.01, 0.0005, 0.0, 0.002, 0.001, 0.0, 0.0};
  // A small turn about y and a 25 mm baseline.
  std::vector<double> rot{0.9998476951563913,   0, 0.01745240643728351, 0, 1, 0,
                          -0.01745240643728351, 0, 0.9998476951563913};
  std::vector<double> trans{-25.0, 0.5, 1.5};
};

inline void UseHere() {
  std::string dir = std::filesystem::current_path().string();
  SetConfigPath(dir);
}

inline nlohmann::json Intrs(const Model& m = Model()) {
  return {{"Intr_TOF", m.k_tof},       {"distCoeffs_TOF", m.d_tof}, {"Intr_RGB", m.k_rgb},
          {"distCoeffs_RGB", m.d_rgb}, {"RDtoRGB", m.rot},          {"TDtoRGB", m.trans}};
}

inline std::string WriteCalib(const nlohmann::json& intrs = Intrs(), const std::string& name = "pav8_calib.json") {
  std::ofstream(name) << nlohmann::json{{"Intrs", intrs}}.dump();
  return name;
}

// 570 sensor 1, two frequencies, four phases.
inline Pav8AlgoParam Record(int sensor = 1, int format = 3) {
  return Pav8AlgoParam{kTofW, kTofH, kRgbW, kRgbH, format, 0, 0, 0, 0, 0, 0, 100, 80, 0, sensor, 4, 20, 3000, 0, 0, 0};
}

inline VariableParam Frame(int mode = 0) {
  VariableParam v{};
  v.enable_align_rgbtodepth = mode;
  v.exposure1 = 4;
  v.exposure2 = 1;
  v.max_depth = 65535;
  return v;
}

inline int StartCamera(const Pav8AlgoParam& p = Record()) {
  UseHere();
  return InitPav8Params(WriteCalib().c_str(), p);
}

inline std::vector<uint16_t> Raw570(const tofscene::Scene& s, bool sensor7 = false) {
  tofscene::RawOptions o;
  o.freqs = {100, 80};
  o.hdr_count = 2;
  o.sensor7 = sensor7;
  return tofscene::RawFrame(s, o);
}

// A second handle with the same model, ROI/binning and calculation state,
// for calling the stages one by one.
inline void* ReferenceHandle(const Pav8AlgoParam& p = Record(), const Model& model = Model()) {
  Model m = model;
  void* h = nullptr;
  cv::Mat kt(3, 3, CV_64F, m.k_tof.data()), dt(static_cast<int>(m.d_tof.size()), 1, CV_64F, m.d_tof.data());
  cv::Mat kr(3, 3, CV_64F, m.k_rgb.data()), dr(static_cast<int>(m.d_rgb.size()), 1, CV_64F, m.d_rgb.data());
  cv::Mat r(3, 3, CV_64F, m.rot.data()), t(3, 1, CV_64F, m.trans.data());
  if (InitIntriAndExtriMatWithdistortModel(&h, CvMat2OvMat(kt, true), CvMat2OvMat(dt, true), CvMat2OvMat(kr, true),
                                           CvMat2OvMat(dr, true), CvMat2OvMat(r, true), CvMat2OvMat(t, true),
                                           p.tof_width, p.tof_height, p.rgb_width, p.rgb_height, 0, 0) != 0)
    return h;
  auto scale = [](int code) { return code == 1 ? 0.5f : code == 2 ? 0.25f : 1.0f; };
  InitRoiAndBinning(&h, IMAGE_TOF, p.tof_undistort_percent / 100.0f, scale(p.tof_binning), p.roi_lt_x, p.roi_lt_y,
                    p.roi_br_x, p.roi_br_y);
  InitRoiAndBinning(&h, IMAGE_RGB, p.rgb_undistort_percent / 100.0f, scale(p.rgb_binning), 0, 0, 0, 0);
  InitTofCalculationParam(&h, p.input_data_format, p.freq1, p.freq2, p.freq3, p.tof_width, p.tof_height, p.min_amp,
                          p.max_amp, p.tof_sensor, p.phase_shift_count);
  qv::pav8::PushFusionParams(*static_cast<qv::ALGO_PARAMS*>(h)->tof_calc_param);
  return h;
}

// A colour frame with structure everywhere (so remapping shows).
inline cv::Mat ColourFrame(int rows = kRgbH, int cols = kRgbW) {
  cv::Mat bgr(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      bgr.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>((x / 16 + y / 16) % 2 * 200),
                    static_cast<uint8_t>(y * 3));
  return bgr;
}

}  // namespace pav8test
