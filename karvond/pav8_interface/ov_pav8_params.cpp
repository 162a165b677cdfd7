// algo_param_conf.json: tuning values outside the calibration (multi-camera
// detection, gtof tap gains, fusion switches, exposure check), created with
// built-in defaults and completed on first use.
#include <nlohmann/json.hpp>

#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "ov_tof_calc.h"
#include "ov_tof_json.h"

namespace qv {
namespace pav8 {

namespace {

// The name is appended directly to G_QV_DEFAULT_PATH, so that string has to end with its own path
// separator.
const char* const kFileName = "algo_param_conf.json";

// Level -1 selects the single k_multicamdetect_* keys instead of a table row. With these values no
// cell counts as a peak: for amplitude 300 the limit is 300 x 1 + 20000 = 20300, while the drop to
// a neighbour is at most 300. ApplyFile adds the two keys that are not listed here.
const char* const kDefaultText = R"({
  "enable_save": false, "fix_period": true, "sigma": 0.1, "check_exposure": true,
  "k_multicamdetect_level": -1, "k_multicamdetect_reset_threshold": 20000, "k_multicamdetect_ratio": 1,
  "k_multicamdetect_offset": 20000, "k_multicamdetect_amp_ratio": 1, "k_multicamdetect_amp_offset": 20000,
  "k_gtof_tap_scale_a0": 1, "k_gtof_tap_scale_b0": 1, "k_gtof_tap_scale_c0": 1,
  "k_gtof_tap_scale_a1": 1, "k_gtof_tap_scale_b1": 1, "k_gtof_tap_scale_c1": 1,
  "k_gtof_tap_scale_a2": 1, "k_gtof_tap_scale_b2": 1, "k_gtof_tap_scale_c2": 1,
  "k_threefreqfusion_threshold_scale": 1})";

// Row i holds the values of level i + 1. In the first row, a block at near depth 1000 counts as a
// jump when the closest earlier value is more than 1000 x 0.05 + 50 = 100 away.
nlohmann::json LevelTable() {
  return nlohmann::json::parse(R"([
    {"threshold": 20, "ratio": 0.05, "offset": 50, "amp_ratio": 0.05, "amp_offset": 20},
    {"threshold": 20, "ratio": 0.03, "offset": 20, "amp_ratio": 0.03, "amp_offset": 10},
    {"threshold": 20, "ratio": 0.02, "offset": 100, "amp_ratio": 0.01, "amp_offset": 0}])");
}

// The file's value; a missing or unparsable file gives null.
nlohmann::json LoadOrNull(const std::string& path) {
  try {
    return load_json_safe(path.c_str());
  } catch (const nlohmann::json::exception& e) {
    // Only JSON errors end here. The null result sends ApplyFile down its default branch, so an
    // unparsable file is replaced on disk by the defaults.
    LOGE(path, " ", e.what());
    return nlohmann::json();
  }
}

// Compact, keys in ascending byte order (nlohmann's default object).
void WriteCompact(const std::string& path, const nlohmann::json& js) {
  const std::string text = js.dump();
  SaveFile(path, text.data(), static_cast<int32_t>(text.size()));
}

// An absent key leaves the current value in force, so a reload does not go back to a default. The
// contains test is required, because operator[] on a const object must not be used with a missing
// key.
void TakeFloat(const nlohmann::json& js, const char* key, std::atomic<float>& out) {
  if (js.contains(key)) out = JsonFloat(js[key]);
}

// get<bool> accepts only true or false; a number such as 1 throws and ends ApplyFile at that key.
void TakeBool(const nlohmann::json& js, const char* key, std::atomic<bool>& out) {
  if (js.contains(key)) out = js[key].get<bool>();
}

// Steps that complete the file and take its values; an error ends them with
// the values taken so far kept.
void ApplyFile(nlohmann::json& js, const std::string& path) {
  // Collects the additions below so that the file is written at most once.
  bool write = false;
  if (js.is_null() || (js.is_object() && js.empty()) || (js.is_array() && js.empty())) {
    LOGI("creat default algo_param_conf.json");
    js = nlohmann::json::parse(kDefaultText);
    write = true;
  }
  // A non-empty array or a plain value gets here. The throw comes before the write, so such a file
  // stays as it is on disk.
  if (!js.is_object()) throw nlohmann::json::type_error::create(302, "algo_param_conf.json is not an object", &js);
  // This and the next step complete a file that has other keys but lacks these; values already
  // present are kept.
  if (!js.contains("use_three_freqs")) {
    js["use_three_freqs"] = false;
    write = true;
  }
  if (!js.contains("multicamdetect_level")) {
    js["multicamdetect_level"] = LevelTable();
    write = true;
  }
  // Written before any value is taken, so the completed file is stored even when a value of the
  // wrong type throws further down.
  if (write) WriteCompact(path, js);
  if (js.contains("enable_save")) SetEnableSaveImage(js["enable_save"].get<bool>(), false);
  TakeBool(js, "fix_period", fix_period);
  TakeBool(js, "use_three_freqs", use_three_freqs);
  TakeFloat(js, "sigma", sigma);
  LOGI("fix_period:", fix_period ? 1 : 0, " use_three_freqs:", use_three_freqs ? 1 : 0, " sigma:", sigma.load());
  TakeBool(js, "check_exposure", is_check_exposure);
  LOGD("check_exposure:", is_check_exposure ? 1 : 0);

  if (js.contains("k_multicamdetect_level")) k_multicamdetect_level = JsonInt<int32_t>(js["k_multicamdetect_level"]);
  // Read back from the atomic, not from the file: without the key, the level already in memory
  // picks the branch.
  const int level = k_multicamdetect_level;
  if (level == -1) {
    if (js.contains("k_multicamdetect_reset_threshold"))
      k_multicamdetect_reset_threshold = JsonInt<int32_t>(js["k_multicamdetect_reset_threshold"]);
    TakeFloat(js, "k_multicamdetect_ratio", k_multicamdetect_ratio);
    TakeFloat(js, "k_multicamdetect_offset", k_multicamdetect_offset);
    TakeFloat(js, "k_multicamdetect_amp_ratio", k_multicamdetect_amp_ratio);
    TakeFloat(js, "k_multicamdetect_amp_offset", k_multicamdetect_amp_offset);
  } else if (level >= 1 && level <= 3) {
    // Levels count from 1 and rows from 0, so level 3 reads row 2. A table that is too short makes
    // at() throw, which leaves the earlier thresholds in place.
    const nlohmann::json& row = js.at("multicamdetect_level").at(static_cast<size_t>(level - 1));
    k_multicamdetect_reset_threshold = JsonInt<int32_t>(row.at("threshold"));
    k_multicamdetect_ratio = JsonFloat(row.at("ratio"));
    k_multicamdetect_offset = JsonFloat(row.at("offset"));
    // The two amplitude keys are optional in a row, unlike the three above, whose absence throws.
    k_multicamdetect_amp_ratio = row.contains("amp_ratio") ? JsonFloat(row["amp_ratio"]) : 0.05f;
    k_multicamdetect_amp_offset = row.contains("amp_offset") ? JsonFloat(row["amp_offset"]) : 0.0f;
  } else {
    // Level 0 and values outside the range, such as 4 or -2, end as 0, with which
    // DetectMultiCamera returns before it looks up the handle.
    k_multicamdetect_level = 0;
    k_multicamdetect_reset_threshold = 0;
    k_multicamdetect_ratio = k_multicamdetect_offset = 0.0f;
    k_multicamdetect_amp_ratio = k_multicamdetect_amp_offset = 0.0f;
  }
  LOGI("k_multicamdetect_level:", k_multicamdetect_level.load(),
       " k_multicamdetect_reset_threshold:", k_multicamdetect_reset_threshold.load(),
       " k_multicamdetect_ratio:", k_multicamdetect_ratio.load(),
       " k_multicamdetect_offset:", k_multicamdetect_offset.load(),
       " k_multicamdetect_amp_ratio:", k_multicamdetect_amp_ratio.load(),
       " k_multicamdetect_amp_offset:", k_multicamdetect_amp_offset.load());

  // Pairs each key with its atomic. The log line below indexes this array, so its order is also
  // the order of the printed values.
  struct Tap {
    const char* key;
    std::atomic<float>* value;
  } taps[9] = {{"k_gtof_tap_scale_a0", &k_gtof_tap_scale_a0}, {"k_gtof_tap_scale_b0", &k_gtof_tap_scale_b0},
               {"k_gtof_tap_scale_c0", &k_gtof_tap_scale_c0}, {"k_gtof_tap_scale_a1", &k_gtof_tap_scale_a1},
               {"k_gtof_tap_scale_b1", &k_gtof_tap_scale_b1}, {"k_gtof_tap_scale_c1", &k_gtof_tap_scale_c1},
               {"k_gtof_tap_scale_a2", &k_gtof_tap_scale_a2}, {"k_gtof_tap_scale_b2", &k_gtof_tap_scale_b2},
               {"k_gtof_tap_scale_c2", &k_gtof_tap_scale_c2}};
  for (const Tap& t : taps) TakeFloat(js, t.key, *t.value);
  TakeFloat(js, "k_threefreqfusion_threshold_scale", k_threefreqfusion_threshold_scale);
  LOGI("k_gtof_tap_scale:", taps[0].value->load(), " ", taps[1].value->load(), " ", taps[2].value->load(), " ",
       taps[3].value->load(), " ", taps[4].value->load(), " ", taps[5].value->load(), " ", taps[6].value->load(), " ",
       taps[7].value->load(), " ", taps[8].value->load(),
       " k_threefreqfusion_threshold_scale:", k_threefreqfusion_threshold_scale.load());
}

}  // namespace

// Takes the file's values into the module's atomics, then copies the fusion part into the
// calculation state if there is one. An error in ApplyFile is logged and does not stop that copy,
// so the values taken before it still arrive.
void LoadParamConfig() {
  LOGD("");
  const std::string path = G_QV_DEFAULT_PATH + kFileName;
  LOGI("load algoparam from ", path);
  nlohmann::json js = LoadOrNull(path);
  try {
    ApplyFile(js, path);
  } catch (const std::exception& e) {
    LOGE("Get algo param config json failed ", e.what());
  }
  ALGO_PARAMS* p = EnsureHandle();
  if (p == nullptr) return;
  // The calculation state belongs to the handle and is changed only under the handle's mutex here.
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  if (p->tof_calc_param) PushFusionParams(*p->tof_calc_param);
  LOGD("done");
}

// The calculation state has its own copy of these values, so a change of the atomics has no effect
// on it until this runs. Both callers, LoadParamConfig and Rebuild, hold the handle's mutex.
void PushFusionParams(TofCalculationParam& t) {
  t.fusion.use_three_freqs = use_three_freqs;
  t.fusion.fix_period = fix_period;
  t.fusion.sigma = sigma;
  t.fusion.k_threefreqfusion_threshold_scale = k_threefreqfusion_threshold_scale;
  t.check_exposure = is_check_exposure;
}

}  // namespace pav8
}  // namespace qv

extern "C" {

// Stores the level in the file and reloads, so that the thresholds belonging to it are taken too.
// The reload has the last word: level 7 is written to the file as 7, but is 0 in memory
// afterwards.
int SetMCIlevel(int level) {
  using namespace qv::pav8;
  LOGD(level);
  k_multicamdetect_level = level;
  const std::string path = qv::G_QV_DEFAULT_PATH + kFileName;
  try {
    nlohmann::json js = LoadOrNull(path);
    // On a null value this creates an object with just this key; ApplyFile then adds only the two
    // keys it checks for.
    js["k_multicamdetect_level"] = level;
    WriteCompact(path, js);
  } catch (const std::exception& e) {
    LOGE(e.what());
  }
  LoadParamConfig();
  return 0;
}

int GetMCIlevel(int* level) {
  if (level == nullptr) {
    LOGE("input illegal level");
    return -4;
  }
  *level = qv::pav8::k_multicamdetect_level;
  return 0;
}

}  // extern "C"
