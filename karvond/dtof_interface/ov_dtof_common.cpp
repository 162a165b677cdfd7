// Operator registry and the dToF module: pipeline files, per-step parameter
// records and the capture loop over raw frames.
#include "ov_dtof_common.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ov_common_function.h"

using nlohmann::json;

// ---------------------------------------------------------------------------
// Operator base and registry.

std::shared_ptr<dtof_operator_param_base> dtof_operator_base::init_param(const json&) {
  // An operator that does not override this still gets a non-null record, so step_params keeps one
  // entry per step.
  return std::make_shared<dtof_operator_param_base>();
}

// The function-local static is built on first call. AutoRegister objects run during static
// initialisation, whose order between source files is not fixed, so a plain global registry could
// be used before its construction.
OperatorFactory& OperatorFactory::instance() {
  static OperatorFactory factory;
  return factory;
}

// An unknown key and an empty creator both give nullptr, which dtof_module_impl::init reports as
// an unsupported operator.
std::shared_ptr<dtof_operator_base> OperatorFactory::create(const std::string& key) {
  auto it = creators.find(key);
  if (it == creators.end() || !it->second) return nullptr;
  return it->second();
}

// Adding a key that is already present replaces its creator.
void OperatorFactory::add(const std::string& key, dtof_operator_creator creator) { creators[key] = std::move(creator); }

// The key must be joined exactly as StepKey and init join it: "remove_mask" and "auto" give
// "remove_mask_auto".
AutoRegister::AutoRegister(const std::string& op, const std::string& method, dtof_operator_creator creator) {
  OperatorFactory::instance().add(op + "_" + method, std::move(creator));
}

// ---------------------------------------------------------------------------
// Helpers shared by the module and the operators.

namespace dtof {

// The search is bounded by the field's size, so an unterminated field is never read past its end.
// out may be null for a check alone, and is left untouched on false.
bool WorkmodeText(const InputInfo& info, std::string* out) {
  const void* end = std::memchr(info.workmode, 0, sizeof(info.workmode));
  if (end == nullptr) return false;
  if (out) out->assign(info.workmode, static_cast<const char*>(end));
  return true;
}

json load_config(const std::string& path, bool required) {
  std::string text;
  std::ifstream f(path);
  if (f.is_open()) {
    std::string line;
    while (std::getline(f, line)) text += line;
  }
  // A file that did not open leaves text empty. Parsing empty text throws as well, so an absent
  // file and a malformed one both end in the null return.
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    if (required)
      LOGE("parse json failed.config_filename:", path, ",file_content:", text);
    else
      LOGI("parse json failed.config_filename:", path, ",file_content:", text);
  }
  return json();
}

json LoadJsonOrNull(const std::string& path) {
  try {
    return qv::load_json_safe(path.c_str());
  } catch (const json::exception& e) {
    LOGE("load file failed. ", path, e.what());
  }
  return json();
}

// Clamps before casting, since converting an out-of-range double to an integer is undefined. With
// ReadInt's limits 2.9 gives 2, -2.9 gives -2 and 3e9 gives 2147483647.
int64_t JsonInteger(const json& v, int64_t lo, int64_t hi) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d > static_cast<double>(lo))) return lo;  // NaN cannot come from JSON text
    // The comparison is >= because a large hi can round up when made a double: INT64_MAX becomes
    // 2^63, which no longer fits int64_t.
    if (d >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(d);
  }
  // The parser stores non-negative integers as unsigned, so values above INT64_MAX are caught
  // here, before a signed read could wrap them.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(hi) ? hi : static_cast<int64_t>(u);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  const int64_t i = v.get<int64_t>();  // other kinds raise the type error
  return std::min(hi, std::max(lo, i));
}

std::vector<float> ReadNumberList(const json& parent, const char* key) {
  if (!parent.is_object()) return {};
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null() || (it->is_object() && it->empty())) return {};
  if (!it->is_array()) throw json::type_error::create(302, std::string(key) + " must be a list", &*it);
  std::vector<float> out;
  for (const json& v : *it) {
    // One nested list discards the numbers already collected, so the caller gets a whole flat list
    // or nothing.
    if (v.is_array()) return {};
    out.push_back(v.get<float>());
  }
  return out;
}

// An absent key leaves *field as it was. That lets one reader serve both for filling defaults and
// for partial overrides.
void ReadInt(const json& j, const char* key, int* field) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end()) *field = static_cast<int>(JsonInteger(*it, INT32_MIN, INT32_MAX));
}

}  // namespace dtof

// ---------------------------------------------------------------------------
// Module.

namespace {

// A step must name its operator and method as text and carry "params".
bool StepValid(const json& step) {
  if (!step.is_object()) return false;
  auto op = step.find("operator");
  auto method = step.find("method");
  return op != step.end() && op->is_string() && method != step.end() && method->is_string() && step.contains("params");
}

// Call only on a step that passed StepValid: operator[] on a const json does not check that the
// key exists.
std::string StepKey(const json& step) {
  return step["operator"].get<std::string>() + "_" + step["method"].get<std::string>();
}

// Checks the shape of "modules": an array of arrays of valid steps. Names the
// first offending step in the error line.
bool ModulesValid(const json& modules, const char* file) {
  if (!modules.is_array()) {
    LOGE(file, " not valid. \"modules\" is not an array");
    return false;
  }
  // Everything is checked before init builds anything, so its loops can index steps without
  // further tests. Empty arrays pass.
  for (size_t m = 0; m < modules.size(); ++m) {
    if (!modules[m].is_array()) {
      LOGE(file, " not valid. module ", m, " is not an array");
      return false;
    }
    for (size_t s = 0; s < modules[m].size(); ++s) {
      if (!StepValid(modules[m][s])) {
        LOGE(file, " not valid. module ", m, " step ", s, ": ", modules[m][s].dump());
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Zeroing sets nhist to 0, so the first capture goes to the first module.
dtof_module_impl::dtof_module_impl() { std::memset(&process_params, 0, sizeof(process_params)); }

// Work areas go first, then the records, then the operators. This matches the reverse of the
// member declaration order and keeps it fixed if the members are rearranged.
dtof_module_impl::~dtof_module_impl() {
  packs.clear();
  step_params.clear();
  step_keys.clear();
  pipeline.clear();
  depth.release();
  amplitude.release();
}

// Builds the pipeline from algorithm_cfg.json, lays the optional custom values over it, then sizes
// the work areas. Configuration and operator errors return -16, an empty pipeline -1. A failure
// part way leaves the modules finished so far in place.
int dtof_module_impl::init(const char* dir, InputInfo info, void* handle) {
  const std::string base = dir ? dir : "";
  const json cfg = dtof::load_config(base + "/algorithm_cfg.json", true);
  if (!cfg.is_object() || !cfg.contains("algorithm_pipeline")) {
    LOGE("algorithm_cfg.json not valid.");
    return -16;
  }
  const json& ap = cfg["algorithm_pipeline"];
  if (ap.is_object() && ap.contains("modules")) {
    const json& modules = ap["modules"];
    if (!ModulesValid(modules, "algorithm_cfg.json")) return -16;
    pipeline.clear();
    step_params.clear();
    step_keys.clear();
    // One operator object serves every step with the same key, across modules too. It is
    // initialised with the first such step's params only; what differs between steps lives in
    // their separate records. After init the pipeline's pointers keep the objects alive.
    std::map<std::string, std::shared_ptr<dtof_operator_base>> instances;
    for (const json& module : modules) {
      std::vector<std::shared_ptr<dtof_operator_base>> ops;
      std::vector<std::shared_ptr<dtof_operator_param_base>> records;
      std::vector<std::string> keys;
      for (const json& step : module) {
        const std::string op_text = step["operator"].get<std::string>();
        const std::string method = step["method"].get<std::string>();
        const json& params = step["params"];
        const std::string key = op_text + "_" + method;
        std::shared_ptr<dtof_operator_base> op;
        auto it = instances.find(key);
        if (it != instances.end()) {
          op = it->second;
        } else {
          op = OperatorFactory::instance().create(key);
          if (!op) {
            LOGE("unsupported opeator ", op_text, " method", method);
            return -16;
          }
          if (op->init(params, base, info, handle) != 0) {
            LOGE("init failed: ", op_text, " method", method);
            return -16;
          }
          instances[key] = op;
        }
        // init must have succeeded before init_param, because an operator's record handling may
        // use what init prepared; the mask operator derives its mask from the one built there.
        records.push_back(op->init_param(params));
        ops.push_back(op);
        keys.push_back(key);
      }
      // The three lists are pushed together so that [module][step] addresses the same step in each
      // of them.
      pipeline.push_back(std::move(ops));
      step_params.push_back(std::move(records));
      step_keys.push_back(std::move(keys));
    }
  }

  // The custom file may be absent, but one whose "modules" has the wrong shape still fails init.
  const json custom = dtof::load_config(base + "/algorithm_cfg_custom.json", false);
  if (custom.is_object() && custom.contains("algorithm_pipeline") && custom["algorithm_pipeline"].is_object() &&
      custom["algorithm_pipeline"].contains("modules")) {
    const json& cmods = custom["algorithm_pipeline"]["modules"];
    if (!ModulesValid(cmods, "algorithm_cfg_custom.json")) return -16;
    for (size_t m = 0; m < cmods.size() && m < pipeline.size(); ++m) {
      // Overrides are matched by key and occurrence, not by position. For pipeline steps A, B, A
      // and custom steps A(p1), A(p2), p1 goes to step 0 and p2 to step 2. Surplus custom steps
      // and modules are ignored.
      std::unordered_map<std::string, std::deque<json>> queues;
      for (const json& step : cmods[m]) queues[StepKey(step)].push_back(step["params"]);
      for (size_t j = 0; j < pipeline[m].size(); ++j) {
        auto it = queues.find(step_keys[m][j]);
        if (it == queues.end() || it->second.empty()) continue;
        pipeline[m][j]->update_param(it->second.front(), step_params[m][j]);
        it->second.pop_front();
      }
    }
  }

  if (pipeline.empty()) return -1;
  packs.resize(pipeline.size());
  for (auto& p : packs) p.info = info;
  return 0;
}

// Runs one capture through the module chosen by process_params.nhist, which the caller sets and
// this method does not advance. Returns 27 after a module that is not the last, 0 when the last
// has finished, and -4 on error.
int dtof_module_impl::work(void* raw, int raw_size, void* handle) {
  const int n = process_params.nhist;
  const int modules = static_cast<int>(pipeline.size());
  // Both sizes are tested because a failed init can leave modules in pipeline while packs is still
  // empty.
  if (n < 0 || n >= modules || n >= static_cast<int>(packs.size())) return -4;
  PackDataHistogram& p = packs[n];
  const InputInfo& info = p.info;
  if (info.pixelsize != 0) {
    int64_t q = 0;  // 64-bit: INT_MIN / -1 must not overflow
    // Derives bytes per pixel: 153600 bytes at height 240 and width 320 give 640, then 2.
    // Remainders are dropped, and a zero height or width gives 0, which cannot match a non-zero
    // pixelsize.
    if (info.raw_height != 0) {
      q = static_cast<int64_t>(raw_size) / info.raw_height;
      q = info.raw_width != 0 ? q / info.raw_width : 0;
    }
    if (q != info.pixelsize) {
      LOGE("raw_size:", raw_size, ",raw_height:", info.raw_height, ",raw_width:", info.raw_width,
           ",pixelsize:", info.pixelsize);
      return -4;
    }
  } else {
    LOGD("raw_size:", raw_size, ",pixelsize:", 0);
  }
  // A negative size becomes 0 rather than a huge size_t, so operators comparing byte counts see an
  // empty frame.
  const size_t bytes = raw_size > 0 ? static_cast<size_t>(raw_size) : 0;
  // Only the pointer is stored. Operators receive all packs, so a frame from an earlier capture
  // must stay valid as long as a later module's operator reads it.
  switch (info.type) {
    case DTOF_TAG_RAW_HIST:
      p.hist_data = raw;
      p.hist_bytes = bytes;
      break;
    case DTOF_TAG_HST1:
    case DTOF_TAG_HST2:
      p.peak_data = raw;
      p.peak_bytes = bytes;
      break;
    case DTOF_TAG_DAMA:
      p.depth_amp_data = raw;
      p.depth_amp_bytes = bytes;
      break;
    default: LOGE("unsupported datatype"); return -4;
  }
  // Steps run in order and pass results on through packs. The first failure ends the capture
  // without marking the pack processed.
  for (size_t i = 0; i < pipeline[n].size(); ++i) {
    OvTime timer;
    if (pipeline[n][i]->work(packs, process_params, step_params[n][i], handle) != 0) {
      LOGE("opeartor failed:", step_keys[n][i]);
      return -4;
    }
    LOGI("opeartor success :", step_keys[n][i], ",", timer.GetTotalTime(), "ms");
  }
  p.processed = 1;
  if (n != modules - 1) return 27;
  // Results are taken from the first pack, whichever module ran last. Assigning a cv::Mat shares
  // its pixels, so later in-place writes to packs[0] show through these members too.
  depth = packs[0].depth;
  amplitude = packs[0].amplitude;
  for (auto& e : packs) e.processed = 0;
  return 0;
}
