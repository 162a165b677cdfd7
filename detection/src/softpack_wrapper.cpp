// Soft-pack detector in 3-D: parameters, the segmenter's file and the cycle.
#include "sorbanet/softpack_wrapper.h"

#include <chrono>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "detect_helper.h"
#include "softpack_segment.h"
#include "xlog_stream.h"

namespace torVan {
// Takes the detector's settings from JSON text and runs one detection cycle. updatePara lets the
// base class handle the text, copies known keys from para_json_ into the members, then feeds the
// segmenter's own JSON file through set3DConfigFile or restores its defaults. run empties the bag
// lists, calls the pipeline and detect3D, and with detect_occlusion_ on lets runSaftyCheck
// overrule the result. Errors while reading keys or the file are logged and not passed on.
bool is_end_with(const char* text, const char* suffix) {
  if (!text || !suffix) return false;
  const size_t n = std::strlen(text), m = std::strlen(suffix);
  // The length test comes first, so the compared tail cannot start before text. For "a.json" and
  // ".json" it compares 5 bytes from offset 1; an empty suffix matches any text.
  return n >= m && std::memcmp(text + n - m, suffix, m) == 0;
}
}  // namespace torVan

namespace {
using json = nlohmann::json;

// "R" (degrees) then "t": a failing "t" keeps the new rotation.
void readTransform(const json& v, Eigen::Affine3f& m) {
  const json& R = v.at("R");
  const float k = 0.017453293f;
  // All three angles are read before the assignment, so a missing or non-numeric one throws with m
  // unchanged. k turns degrees into radians: 90 becomes about 1.5708.
  m.linear() = torVan::fromEulers(R.at(0).get<float>() * k, R.at(1).get<float>() * k, R.at(2).get<float>() * k);
  const json& t = v.at("t");
  const Eigen::Vector3f tv(t.at(0).get<float>(), t.at(1).get<float>(), t.at(2).get<float>());
  m.translation() = tv;
}

bool readPair(const json& v, float (&out)[2]) {
  // A pair of the wrong shape or type is refused without an exception and without touching out, so
  // the earlier limits stay and the keys after it are still read.
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return false;
  out[0] = v[0].get<float>();
  out[1] = v[1].get<float>();
  return true;
}
}  // namespace

SoftPackWrapper::SoftPackWrapper() {
  detection_cloud_ = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  version_ = "v1.3.0@May  7 2026";
  name_ = "SP_Wrapper";
  resolution_ = 20.f;
  scale_factor_ = 3.0f;
  segmenter_ = std::make_shared<SoftPackSegment>();
}

SoftPackWrapper::~SoftPackWrapper() = default;

void SoftPackWrapper::updatePara(const std::string& text) {
  PipelineDetector::updatePara(text);
  const json& j = para_json_;
  const bool obj = j.is_object();
  const auto has = [&](const char* k) { return obj && j.contains(k); };
  // The first value of a wrong type ends this block: keys read before it stay applied, those after
  // it keep their old values, and the segmenter step below still runs.
  try {
    if (has("max_size_ratio")) max_size_ratio_ = j["max_size_ratio"].get<float>();
    if (has("min_size_ratio")) min_size_ratio_ = j["min_size_ratio"].get<float>();
    if (has("fill_limit")) fill_limit_ = j["fill_limit"].get<float>();
    if (has("transf")) {
      SLOG(0) << "包含转移矩阵！";
      readTransform(j["transf"], transf_matrix_);
      SLOG(0) << "transf_matrix_: \n" << j["transf"].dump(2);
    } else {
      SLOG(2) << "转移矩阵为空！";
    }
    if (has("tool")) {
      readTransform(j["tool"], tool_matrix_);
      SLOG(0) << "tool_matrix_: \n" << j["tool"].dump(2);
    } else {
      SLOG(0) << "工具坐标系为空";
    }
    if (has("detect_path")) {
      const std::string p = j["detect_path"].get<std::string>();
      if (torVan::is_end_with(p.c_str(), ".json")) {
        detect_path_ = p;
        SLOG(4) << "detect_path_=" << detect_path_;
      }
    }
    if (has("length_limit")) readPair(j["length_limit"], length_limit_);
    if (has("width_limit")) readPair(j["width_limit"], width_limit_);
    if (has("enable_split")) enable_split_ = j["enable_split"].get<bool>();
    SLOG(2) << (enable_split_ ? "启用大尺寸拆分" : "未启用大尺寸拆分");
    if (has("enable_align")) enable_align_ = j["enable_align"].get<bool>();
    if (has("multi_outputs")) multi_outputs_ = j["multi_outputs"].get<bool>();
    if (has("only_rz")) only_rz_ = j["only_rz"].get<bool>();
    if (has("level_height"))
      level_height_ = j["level_height"].get<float>();
    else if (has("level_dist"))
      level_height_ = j["level_dist"].get<float>();
    if (has("safe_distance")) safe_distance_ = sorbanet::jsonInt(j["safe_distance"]);
    if (has("detect_occlusion")) detect_occlusion_ = j["detect_occlusion"].get<bool>();
  } catch (const std::exception&) {
    SLOG(3) << "Parse updatePara Error!";
  }
  SLOG(0) << "## SoftPackDetector parameter-updated, detect_path=(" << detect_path_ << ")\n client=" << client
          << ", multi_outputs=" << (multi_outputs_ ? 1 : 0) << "\n sort_methd=" << sort_methd
          << ", only_rz=" << (only_rz_ ? 1 : 0) << "\n debug_level=" << debug_level;
  // Each call reads the file again or resets the segmenter, whichever detect_path_ selects; a path
  // kept from an earlier call counts too.
  if (torVan::is_end_with(detect_path_.c_str(), ".json"))
    set3DConfigFile(detect_path_);
  else
    segmenter_->restoreDefault();
}

void SoftPackWrapper::set3DConfigFile(const std::string& path) {
  std::ifstream in(path);
  SLOG(0) << "softpack update, path=" << path;
  if (!in.is_open()) {
    SLOG(2) << "set3DConfigFile config file NOT existed! " << path;
    return;
  }
  try {
    // The whole file is parsed first, so a syntax error in it never reaches the segmenter. A wrong
    // type met inside setParameter can still leave the groups before it applied.
    const json doc = json::parse(in);
    const std::string text = doc.dump();
    SLOG(0) << "update segment parameters, json_str:\n" << text;
    segmenter_->setParameter(text);
  } catch (const std::exception& e) {
    // JSON errors, and integers that do not fit an int.
    SLOG(3) << "Parsing para error: " << path << "\n" << e.what();
  }
}

void SoftPackWrapper::run() {
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  result_code_ = -100;
  result_poses_.clear();
  // detect3D appends to these lists, so bags of the previous frame would mix with the new ones if
  // they were not emptied here.
  bags_.clear();
  below_bags_.clear();
  irregular_bags_.clear();
  SLOG(1) << "xyz="
          << "[" << xyz_image_.cols << " x " << xyz_image_.rows << "]";
  runPipeline();
  segmenter_->setPilePrior(-1);
  detect3D();
  SLOG(2) << " >> 检测运行时间 = " << elapsed();
  if (detect_occlusion_) {
    if (!runSaftyCheck()) {
      SLOG(1) << "Not Safe, Re-detection!";
      result_code_ = -100;
    }
  } else {
    SLOG(1) << "无遮挡检测，直接返回！";
  }
  SLOG(0) << "*** final code= " << result_code_ << " costing time: " << elapsed();
}
