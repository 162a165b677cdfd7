// dToF processing inside a handle: the work area of one raw frame, the
// operator interface, the registry that creates operators by key and the
// module that runs a JSON-described pipeline of operators capture by capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>

#include "ov_common_inside.h"
#include "ov_dtof_types.h"

// Work area of one pipeline module. The raw pointers are borrowed; the byte
// count kept beside each lets operators refuse a frame shorter than they read.
struct PackDataHistogram {
  void* hist_data = nullptr;       // raw frame "dtof"
  void* depth_amp_data = nullptr;  // raw frame "dama"
  void* peak_data = nullptr;       // PeakResult records ("hst1"/"hst2" or a peak finder's output)
  std::vector<cv::Mat> planes;
  cv::Mat depth;
  cv::Mat amplitude;
  uint32_t processed = 0;
  InputInfo info{};
  size_t hist_bytes = 0;
  size_t depth_amp_bytes = 0;
  size_t peak_bytes = 0;
};

class dtof_operator_param_base {
 public:
  virtual ~dtof_operator_param_base() {}
};

class dtof_operator_base {
 public:
  virtual int init(const nlohmann::json& params, std::string dir, const InputInfo& info, void* handle) = 0;
  virtual std::shared_ptr<dtof_operator_param_base> init_param(const nlohmann::json& params);
  virtual int update_param(const nlohmann::json& params, std::shared_ptr<dtof_operator_param_base> param) = 0;
  virtual int work(std::vector<PackDataHistogram>& packs, const ProcessParams& params,
                   std::shared_ptr<dtof_operator_param_base> param, void* handle) = 0;
  virtual void uninit() {}
  virtual ~dtof_operator_base() {}
};

// Float to the unsigned 32-bit value it truncates to (saturating, NaN 0),
// as the peak words store it (low 16 bits).
inline uint16_t PeakWord(float v) {
  uint32_t u = 0;  // also NaN
  if (v >= 4294967296.0f)
    u = 0xFFFFFFFFu;
  else if (v > 0.0f)
    u = static_cast<uint32_t>(v);
  return static_cast<uint16_t>(u & 0xFFFFu);
}

// A log line under a fixed source name, whichever file emits it.
#define DTOF_LOG_AS(src, lvl, ...)                                                                   \
  do {                                                                                               \
    if (qv::g_qv_log_level <= (lvl)) qv::LogLine((lvl), src, __LINE__, __FUNCTION__, ##__VA_ARGS__); \
  } while (0)

// The four operations every operator class overrides, declared once.
#define DTOF_OPERATOR_OVERRIDES()                                                                           \
  int init(const nlohmann::json& params, std::string dir, const InputInfo& info, void* handle) override;    \
  std::shared_ptr<dtof_operator_param_base> init_param(const nlohmann::json& params) override;              \
  int update_param(const nlohmann::json& params, std::shared_ptr<dtof_operator_param_base> param) override; \
  int work(std::vector<PackDataHistogram>& packs, const ProcessParams& params,                              \
           std::shared_ptr<dtof_operator_param_base> param, void* handle) override

using dtof_operator_creator = std::function<std::shared_ptr<dtof_operator_base>()>;

class OperatorFactory {
 public:
  static OperatorFactory& instance();
  // A new operator of the key's class, or empty for an unknown key.
  std::shared_ptr<dtof_operator_base> create(const std::string& key);
  void add(const std::string& key, dtof_operator_creator creator);

 private:
  std::map<std::string, dtof_operator_creator> creators;
};

class AutoRegister {
 public:
  AutoRegister(const std::string& op, const std::string& method, dtof_operator_creator creator);
};

// The dToF module a handle holds in its dtof_module slot.
class dtof_module_impl : public qv::param_handle_base {
 public:
  dtof_module_impl();
  ~dtof_module_impl() override;

  int init(const char* dir, InputInfo info, void* handle);
  int work(void* raw, int raw_size, void* handle);
  int unint() { return 0; }

  cv::Mat depth;
  cv::Mat amplitude;
  ProcessParams process_params{};
  std::vector<std::vector<std::shared_ptr<dtof_operator_base>>> pipeline;
  std::vector<std::vector<std::string>> step_keys;
  std::vector<std::vector<std::shared_ptr<dtof_operator_param_base>>> step_params;
  std::vector<PackDataHistogram> packs;
};

namespace dtof {

// The parameter-record convention: a new record of the operator's
// custom_param with its defaults, then the step's values applied.
template <class Op>
std::shared_ptr<dtof_operator_param_base> MakeParamRecord(Op& op, const nlohmann::json& params) {
  auto p = std::make_shared<typename Op::custom_param>();
  op.update_param(params, p);
  return p;
}

// Text form of a workmode field that must end within its 256 bytes; false
// when no NUL is found.
bool WorkmodeText(const InputInfo& info, std::string* out);

// Reads a JSON file whose lines are joined without separator; null (and a log
// line, at error level when required) when it cannot be read or parsed.
nlohmann::json load_config(const std::string& path, bool required);

// A JSON file read through the library's loader; a file that does not parse
// gives null after an error line instead of an exception.
nlohmann::json LoadJsonOrNull(const std::string& path);

// Reads an int field the way the parameter records do: booleans count 0/1,
// fractions truncate toward zero, other kinds raise the JSON type error.
// Numbers beyond the field's range are clamped to it.
void ReadInt(const nlohmann::json& j, const char* key, int* field);
int64_t JsonInteger(const nlohmann::json& v, int64_t lo, int64_t hi);

// A number list of a calibration file: an absent key (or a parent that is
// not an object), null or an empty object give an empty list, so does a list
// holding a list; another kind raises the JSON type error.
std::vector<float> ReadNumberList(const nlohmann::json& parent, const char* key);

}  // namespace dtof
