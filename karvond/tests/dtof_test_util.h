// Pieces shared by the dToF tests: configuration folders and a test-only
// operator that records how the module drives it.
#pragma once

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "dtof_rin31_synth.h"
#include "handle_test_util.h"
#include "ov_dtof_common.h"
#include "ov_dtof_process.h"

namespace dtest {

using nlohmann::json;

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Standard Base64 with padding, as calib.json embeds images.
inline std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? a[v & 63] : '=';
  }
  return out;
}

inline json Step(const std::string& op, const std::string& method, json params = json::object()) {
  return json{{"operator", op}, {"method", method}, {"params", params}};
}

// algorithm_cfg.json (and algorithm_cfg_custom.json when given) in dir.
inline void WritePipeline(const std::string& dir, const json& modules, const json* custom = nullptr) {
  WriteText(dir + "/algorithm_cfg.json", json{{"algorithm_pipeline", {{"modules", modules}}}}.dump(2));
  if (custom)
    WriteText(dir + "/algorithm_cfg_custom.json", json{{"algorithm_pipeline", {{"modules", *custom}}}}.dump(2));
}

// Test-only operator: counts its calls, keeps what each step's record held
// and can fail, throw or publish images on request (step params).
struct Probe : dtof_operator_base {
  struct custom_param : dtof_operator_param_base {
    int v = 0;
    int fail = 0;  // work returns -5
    int throw_work = 0;
    int publish = 0;  // writes element 0's depth/amplitude with value v
    int roi = 0;      // ... as a non-contiguous view
  };
  struct Log {
    int inits = 0;
    std::vector<int> work_values;  // the record's v per call
    std::vector<int> nhists;
    std::vector<void*> handles;
  };
  static Log& log() {
    static Log l;
    return l;
  }
  int init(const json& params, std::string, const InputInfo&, void* handle) override {
    ++log().inits;
    log().handles.push_back(handle);
    if (params.is_object() && params.value("throw_init", 0)) throw std::runtime_error("probe init throws");
    return params.is_object() ? params.value("init_result", 0) : 0;
  }
  std::shared_ptr<dtof_operator_param_base> init_param(const json& params) override {
    auto p = std::make_shared<custom_param>();
    update_param(params, p);
    return p;
  }
  int update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) override {
    auto p = std::dynamic_pointer_cast<custom_param>(param);
    dtof::ReadInt(params, "v", &p->v);
    dtof::ReadInt(params, "fail", &p->fail);
    dtof::ReadInt(params, "throw_work", &p->throw_work);
    dtof::ReadInt(params, "publish", &p->publish);
    dtof::ReadInt(params, "roi", &p->roi);
    return 0;
  }
  int work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
           std::shared_ptr<dtof_operator_param_base> param, void*) override {
    auto p = std::dynamic_pointer_cast<custom_param>(param);
    log().work_values.push_back(p->v);
    log().nhists.push_back(pp.nhist);
    if (p->throw_work) throw std::runtime_error("probe work throws");
    if (p->fail) return -5;
    if (p->publish) {
      cv::Mat d(6, 8, CV_16UC1, cv::Scalar(p->v)), a(6, 8, CV_16UC1, cv::Scalar(p->v + 1));
      if (p->roi) {
        packs[0].depth = d(cv::Rect(1, 1, 4, 4));
        packs[0].amplitude = a(cv::Rect(1, 1, 4, 4));
      } else {
        packs[0].depth = d;
        packs[0].amplitude = a;
      }
    }
    return 0;
  }
};

// A wall at 1000 mm, a 10 x 10 retro-reflector at 2000 mm (rows 30..39,
// columns 40..49) and weak false returns at its distance: near it (rows
// 24..55, columns 24..71) and far from it (rows 0..7, columns 0..7).
// Planes amplitude 1, distance 1, amplitude 2, distance 2.
inline std::vector<cv::Mat> GlareScene(int rows, int cols) {
  struct {
    cv::Mat a1, d1, a2, d2;
  } p{cv::Mat(rows, cols, CV_16UC1, cv::Scalar(500)), cv::Mat(rows, cols, CV_16UC1, cv::Scalar(1000)),
      cv::Mat::zeros(rows, cols, CV_16UC1), cv::Mat::zeros(rows, cols, CV_16UC1)};
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const bool near = y >= 24 && y < 56 && x >= 24 && x < 72, far = y < 8 && x < 8;
      if (near || far) {
        p.a2.at<uint16_t>(y, x) = 60;
        p.d2.at<uint16_t>(y, x) = static_cast<uint16_t>(1980 + (x + y) % 40);
      }
      if (y >= 30 && y < 40 && x >= 40 && x < 50) {
        p.a1.at<uint16_t>(y, x) = 60000;
        p.d1.at<uint16_t>(y, x) = 2000;
        p.a2.at<uint16_t>(y, x) = p.d2.at<uint16_t>(y, x) = 0;
      }
    }
  return {p.a1, p.d1, p.a2, p.d2};
}

// A Rin30-family camera of rows x cols pixels (raw_width rows of raw_height).
inline InputInfo Rin30Info(int rows, int cols, const char* mode = "A1B1", int sensor = 1) {
  InputInfo info = dtof_synth::Info(sensor, mode);
  info.raw_width = rows;
  info.raw_height = cols;
  return info;
}

// An element holding `planes` zero peak-word planes of rows x cols.
inline PackDataHistogram PlaneElement(int rows, int cols, int planes = 8) {
  PackDataHistogram e;
  for (int k = 0; k < planes; ++k) e.planes.push_back(cv::Mat::zeros(rows, cols, CV_16UC1));
  return e;
}

// Registered once per test program.
inline void RegisterProbes() {
  static AutoRegister a("probe", "a", []() { return std::make_shared<Probe>(); });
  static AutoRegister b("probe", "b", []() { return std::make_shared<Probe>(); });
  Probe::log() = Probe::Log();
}

inline InputInfo ProbeInfo(int pixelsize = 0) {
  InputInfo info = dtof_synth::Info();
  info.pixelsize = pixelsize;
  return info;
}

inline ProcessParams Params(int nhist = 0) {
  ProcessParams pp;
  std::memset(&pp, 0, sizeof(pp));
  pp.nhist = nhist;
  return pp;
}

}  // namespace dtest
