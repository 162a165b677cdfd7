// The filter text of the Pav8 pipeline: validation, the user and factory
// "filter.json" copies, the settings it carries besides the filter chain.
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "ov_tof_json.h"

namespace qv {
namespace pav8 {

namespace {

// Keeps one filter text for the whole process in filter_config, guarded by g_config_js_mtx, and
// moves it between callers, the user file and the factory file. SetFilterString checks and stores
// a new text, falls back to the files when none is held, and then applies the settings that lie
// outside the filter chain. HeldFilterConfig hands out a copy, so parsing and filtering run
// without the lock.
const char* const kFilterFile = "filter.json";

// Throws when the key is missing or its value is not a number; test_filter_json relies on this to
// reject a text.
double Number(const nlohmann::json& fp, const char* key) { return fp.at(key).get<double>(); }

// Stores a compact (sorted) form of an accepted text.
void Store(const nlohmann::json& js) {
  // The mutex is not recursive, so a caller must not hold it already.
  std::lock_guard<std::mutex> lk(g_config_js_mtx);
  filter_config = js.dump();
}

// A filter file: its accepted text is stored; false when it gives nothing.
bool LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  LOGI("load ", path);
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    const nlohmann::json js = nlohmann::json::parse(buf.str());
    if (test_filter_json(js)) Store(js);
  } catch (const std::exception& e) {
    LOGE(e.what());
  }
  // A parse error or a rejected text stores nothing, so success is read from the held text. This
  // works because SetFilterString calls here only after finding that text empty.
  return !HeldFilterConfig().empty();
}

// The settings of the held text outside the filter chain.
void ApplyHeldText() {
  try {
    const nlohmann::json js = nlohmann::json::parse(HeldFilterConfig());
    // A JSON null passes test_filter_json and is held as "null", so it arrives here and gets the
    // default log settings.
    if (!js.is_object()) {
      SetLogPath("", 1, true);
      return;
    }
    if (js.contains("motion_blur_tolerance")) motion_blur_tolerance = JsonInt<int32_t>(js["motion_blur_tolerance"]);
    if (js.contains("filter_func")) {
      // Cleared first so that a list without an enabled overexposurefilter turns the stage off. If
      // several entries are enabled, the last one wins.
      overexp_r = 0.0f;
      overexp_thr = 0.0f;
      for (const nlohmann::json& e : js["filter_func"]) {
        if (!e.at("is_enable").get<bool>() || e.at("func_name").get<std::string>() != "overexposurefilter") continue;
        const nlohmann::json& fp = e.at("func_param");
        overexp_r = JsonFloat(fp.at("overexposure_r"));
        overexp_thr = JsonFloat(fp.at("overexposure_thr"));
      }
    }
    const int level = js.contains("log_level") ? JsonInt<int32_t>(js["log_level"]) : 1;
    const bool screen = js.contains("output_screen") ? JsonInt<int32_t>(js["output_screen"]) != 0 : true;
    SetLogPath("", level, screen);
  } catch (const std::exception& e) {
    LOGE("Get other config json failed ", e.what());
  }
}

}  // namespace

// Returns by value because a reference could change under the reader once the lock is released.
// Must not be called with g_config_js_mtx held.
std::string HeldFilterConfig() {
  std::lock_guard<std::mutex> lk(g_config_js_mtx);
  return filter_config;
}

// Parsed once, on first use; dump() gives the same compact, key-sorted form that Store keeps. The
// reference stays valid for the life of the process.
const std::string& DefaultFilterString() {
  static const std::string text = nlohmann::json::parse(R"({"filter_func": [
      {"func_name": "median", "func_param": {"r": 2}, "is_enable": false},
      {"_comment": "threshold 5-50", "func_name": "floodfill",
       "func_param": {"distance_b": 10, "distance_k": 0.05, "threshold": 50}, "is_enable": false},
      {"func_name": "rmFlyPix", "func_param": {"k0": 1, "k1": 0.05, "r": 2}, "is_enable": false},
      {"func_name": "overexposurefilter", "func_param": {"overexposure_r": 10, "overexposure_thr": 1800},
       "is_enable": false},
      {"func_name": "kalman", "func_param": {"rest_diff": 0.01}, "is_enable": false}]})")
                                      .dump();
  return text;
}

// Validates by reading: a missing or mistyped field throws, and the catch turns that into false.
// Nothing is stored here, so callers decide what to do with an accepted text.
bool test_filter_json(nlohmann::json js) {
  try {
    // Modes 1 and 2 return from their own branch without looking at filter_func; other mode values
    // go on to the list check.
    if (js.is_object() && js.contains("filter_mode")) {
      const int mode = JsonInt<int32_t>(js["filter_mode"]);
      if (mode == 1) {
        LOGI("filter_level:", Number(js.at("filter_simple"), "filter_level"));
        return true;
      }
      if (mode == 2) {
        const nlohmann::json& m = js.at("filter_module");
        LOGI("smooth_level:", JsonInt<int32_t>(m.at("smooth_level")),
             " noise_level:", JsonInt<int32_t>(m.at("noise_level")),
             " time_level:", JsonInt<int32_t>(m.at("time_level")));
        return true;
      }
    }
    // Null is let through and treated like an object without filter_func, that is, as an empty
    // list.
    if (!js.is_null() && !js.is_object()) throw std::runtime_error("filter text is not an object");
    const nlohmann::json list =
        js.is_object() && js.contains("filter_func") ? js["filter_func"] : nlohmann::json::array();
    if (!list.is_array()) throw std::runtime_error("filter_func is not a list");
    for (const nlohmann::json& e : list) {
      // Entries that are not switched on are skipped before their parameters are read, so
      // incomplete values there do not reject the text.
      if (!e.is_object() || !e.contains("is_enable") || e["is_enable"] != true) continue;
      const std::string name = e.at("func_name").get<std::string>();
      std::ostringstream line;
      // Building this log line is also the check: each Number call below throws if its parameter
      // is absent.
      line << name << " ";
      if (name == "median") {
        const double r = Number(e.at("func_param"), "r");
        if (r != 1 && r != 2) throw std::runtime_error("median: r should be 1 or 2");
        line << "r:" << r;
      } else if (name == "mode") {
        const nlohmann::json& fp = e.at("func_param");
        line << "thr:" << static_cast<long long>(Number(fp, "threshold"))
             << " interval: " << static_cast<long long>(Number(fp, "interval"));
      } else if (name == "floodfill" || name == "floodfill_new") {
        const nlohmann::json& fp = e.at("func_param");
        // Two parameter forms are accepted: distance_k with distance_b and threshold, or a plain
        // distance with threshold.
        if (fp.contains("distance_k"))
          line << "distance_k:" << Number(fp, "distance_k") << " distance_b: " << Number(fp, "distance_b")
               << " threshold:" << Number(fp, "threshold");
        else
          line << "distance:" << Number(fp, "distance") << " threshold:" << Number(fp, "threshold");
      } else if (name == "rmFlyPix") {
        const nlohmann::json& fp = e.at("func_param");
        line << "r:" << Number(fp, "r") << " k1:" << Number(fp, "k1") << " k0:" << Number(fp, "k0");
      } else if (name == "kalman") {
        line << "rest_diff:" << Number(e.at("func_param"), "rest_diff");
      } else if (name == "over_expouse_filter") {
        const nlohmann::json& fp = e.at("func_param");
        line << "over_exposure_threshold:" << Number(fp, "threshold")
             << " over_exposure_r: " << static_cast<long long>(Number(fp, "r"));
      }
      LOGI(line.str());
    }
    return true;
  } catch (const std::exception& e) {
    LOGE(e.what());
    return false;
  }
}

}  // namespace pav8
}  // namespace qv

extern "C" {

// Null loads a text from file only if none is held and saves nothing. An empty string does the
// same but also writes the held text to the user file. Any other text must pass the check and then
// replaces the held one.
int SetFilterString(const char* text) {
  using namespace qv::pav8;
  LOGD("");
  const std::string user = qv::G_QV_DEFAULT_PATH + kFilterFile, factory = qv::G_QV_CONST_PATH + kFilterFile;
  if (text != nullptr && *text != '\0') {
    nlohmann::json js;
    try {
      js = nlohmann::json::parse(text);
    } catch (const std::exception&) {
      LOGE("parse filter string error. ", text);
      return -4;
    }
    // A text that fails the check changes nothing: not held, not saved.
    if (!test_filter_json(js)) return -4;
    Store(js);
    LOGI("update filter_config");
  }
  // Short-circuit order matters: a held text wins over the user file, and the user file over the
  // factory file.
  if (HeldFilterConfig().empty() && !LoadFile(user) && !LoadFile(factory)) {
    LOGE("load filter string failed");
    return -4;
  }
  // Writes the stored compact form, not the caller's text. The block ends the lock before
  // ApplyHeldText, which takes the same mutex again through HeldFilterConfig.
  if (text != nullptr) {
    std::lock_guard<std::mutex> lk(g_config_js_mtx);
    LOGI("save as ", user, " filter_config:", text);
    SaveFile(user, filter_config.data(), static_cast<int32_t>(filter_config.size()));
  }
  ApplyHeldText();
  LoadParamConfig();
  if (text != nullptr && *text != '\0') LOGI("set fitler done ", text);
  return 0;
}

// On entry *size is the capacity, on success the text length; no terminating zero is written. A
// null buffer asks for the length only, but *size must still be large enough: a 300-byte text with
// *size 200 gives -11 and leaves *size unchanged.
int GetFilterString(char* buffer, int* size) {
  using namespace qv::pav8;
  if (size == nullptr) {
    LOGE("input illegal size");
    return -4;
  }
  std::lock_guard<std::mutex> lk(g_config_js_mtx);
  const std::string& text = filter_config.empty() ? DefaultFilterString() : filter_config;
  // The sign is tested first because a negative size cast to size_t would become a huge capacity.
  if (*size < 0 || text.size() > static_cast<size_t>(*size)) {
    LOGE("filter string size not enough");
    return -11;
  }
  *size = static_cast<int>(text.size());
  if (buffer != nullptr) std::memcpy(buffer, text.data(), text.size());
  return 0;
}

int SaveFilterFile() {
  using namespace qv::pav8;
  // Held over both the test and the write so that the text cannot change in between. The member is
  // read directly because HeldFilterConfig would lock the mutex a second time.
  std::lock_guard<std::mutex> lk(g_config_js_mtx);
  if (filter_config.empty()) {
    LOGE("filter config empty");
    return -4;
  }
  // The target is the factory path, whereas SetFilterString saves to the user path.
  const std::string path = qv::G_QV_CONST_PATH + kFilterFile;
  LOGI("save as ", path, " filter_config:", filter_config);
  return SaveFile(path, filter_config.data(), static_cast<int32_t>(filter_config.size()));
}

}  // extern "C"
