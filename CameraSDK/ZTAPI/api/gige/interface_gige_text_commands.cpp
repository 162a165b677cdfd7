// Special text commands of GigE cameras: obstacle zones, localisation and
// mapping, the free application command and the trigger timing values.
#include <cstring>

#include "ZtApi.h"
#include "config.h"
#include "interface_gige.h"
#include "json_key.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// The two register addresses go to operate_register, which moves a single 32-bit value. The four
// Mem addresses go to operate_file_from_devmem, which moves a block of bytes. The two kinds are
// not interchangeable.
constexpr uint32_t kAvoidIoResultReg = 0x1000701C;
// Shared by three commands: SetObstacleMode and SetObstacleIndex write it, GetObstacleIndex reads
// it back.
constexpr uint32_t kObstacleModeReg = 0x10000070;
constexpr unsigned kRelocPoseMem = 0x1002B1D0;
constexpr unsigned kOdomMem = 0x1002B1F0;
constexpr unsigned kLaserPoseMem = 0x1002C9F0;
constexpr unsigned kAppCommandMem = 0x1002D5F0;
// From here on the constants are parameter ids, not addresses. They are handed to the JSON,
// string, bool and capability functions of the class.
constexpr int kAlgorithmParams = 4005;
constexpr int kLocationMapName = 4104;
constexpr int kLocationMapFile = 4103;
constexpr int kBuildMapFile = 4105;
constexpr int kEnableBuildMap = 3113;
constexpr int kEnableLocation = 3114;
constexpr int kTriggerMode = 1069;
constexpr int kTriggerFilterTime = 1085;
constexpr int kTriggerMinPeriod = 1086;

#pragma pack(push, 1)
// Sent to the device as raw bytes, so field order and packing are the wire layout: three doubles,
// 24 bytes. Reordering or adding a field changes what the device receives.
struct RelocPose {
  double x, y, theta;
};
// The timestamp comes first, then the pose: 8 + 3 * 8 = 32 bytes. Odometry and laser pose share
// this record and differ only in the target address.
struct PoseStamp {
  int64_t timestamp;
  double x, y, theta;
};
#pragma pack(pop)
// Stops the build if a changed field or packing alters a record's size, since run_special passes
// these sizeof values as the write length.
static_assert(sizeof(RelocPose) == 24 && sizeof(PoseStamp) == 32, "device memory records");

// The algorithm mode a command needs: Any skips the test, Obstacle accepts device modes 1 and 4,
// Location accepts only 3.
enum class Mode { Any, Obstacle, Location };

// The lines of the steps below are those of SpecialControl.
constexpr const char* kFn = "SpecialControl";
// One repeat counter for each of the four checks in special_guard. They belong to the thread, not
// to a camera, so all interface objects used on one thread share them.
thread_local int s_guard[4] = {0, 0, 0, 0};
// Repeat counters for the obstacle commands, one per failing step, so that one step's run of
// failures is counted apart from another's.
thread_local int s_obstacle_mode = 0, s_zone_json = 0, s_zone_write = 0, s_index_write = 0, s_index_read = 0;

// Each value is the index of the same command in kCommands. findCommand returns that index and
// run_special switches on it, so both lists must be extended at the same position. For example,
// "SetMapName" is entry 8 and kSetMapName is 8.
enum Row {
  kGetObstacleIO,
  kSetObstacleMode,
  kSetObstacleIndex,
  kGetObstacleIndex,
  kSetRelocPose,
  kSetOdomData,
  kSetLaserPose,
  kSetLaserData,
  kSetMapName,
  kEnableBuildMapRow,
  kEnableLocationRow,
  kImportLocationMapFile,
  kExportLocationMapFile,
  kExportBuildMapFile,
  kApplicationCommand,
  kSetTriggerFilterTime,
  kGetTriggerFilterTime,
  kSetTriggerMinPeriod,
  kGetTriggerMinPeriod,
};

// The refusal text is null only for Mode::Any rows, which never reach the lines that print it. A
// row that is given a mode needs a text as well.
const struct {
  const char* name;
  Mode mode;
  const char* refusal;
} kCommands[] = {
    {"GetObstacleIO", Mode::Obstacle,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_AVOID_OBSTACLE or MODE_AVOID_OBSTACLE2 "
     "first, "},
    {"SetObstacleMode", Mode::Obstacle,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_AVOID_OBSTACLE  or MODE_AVOID_OBSTACLE2 "
     "first, "},
    {"SetObstacleIndex", Mode::Obstacle,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_AVOID_OBSTACLE  or MODE_AVOID_OBSTACLE2 "
     "first, "},
    {"GetObstacleIndex", Mode::Obstacle,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_AVOID_OBSTACLE or MODE_AVOID_OBSTACLE2 "
     "first, "},
    {"SetRelocPose", Mode::Location,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first,"},
    {"SetOdomData", Mode::Location,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first, "},
    {"SetLaserPose", Mode::Location,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first, "},
    {"SetLaserData", Mode::Location,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first, "},
    {"SetMapName", Mode::Location,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first, "},
    {"EnableBuildMap", Mode::Location,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first,"},
    {"EnableLocation", Mode::Location,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first,"},
    {"ImportLocationMapFile", Mode::Location,
     "{ OV_E_FUNCTION_CALL_LOGIC_ERROR } algorithm not match, set MODE_VISION_LOCATION first,"},
    {"ExportLocationMapFile", Mode::Location,
     "{OV_E_FUNCTION_CALL_LOGIC_ERROR} algorithm not match, set MODE_VISION_LOCATION first,"},
    {"ExportBuildMapFile", Mode::Location,
     "{OV_E_FUNCTION_CALL_LOGIC_ERROR} algorithm not match, set MODE_VISION_LOCATION first,"},
    {"ApplicationCommand", Mode::Any, nullptr},
    {"SetTriggerFilterTime", Mode::Any, nullptr},
    {"GetTriggerFilterTime", Mode::Any, nullptr},
    {"SetTriggerMinPeriod", Mode::Any, nullptr},
    {"GetTriggerMinPeriod", Mode::Any, nullptr},
};

// Exact, case-sensitive match by linear search. The index found doubles as the Row value; -1 means
// the name is unknown.
int findCommand(const std::string& command) {
  for (size_t i = 0; i < sizeof(kCommands) / sizeof(kCommands[0]); ++i)
    if (command == kCommands[i].name) return static_cast<int>(i);
  return -1;
}

}  // namespace

// The type behind value depends on the command, and nothing checks it: a 32-bit integer for the
// obstacle and trigger commands, a bool for the Enable commands, a zero-terminated string for map
// names, files and the application command, and a packed record for poses and odometry.
int InterfaceGige::SpecialControl(const std::string& command, void* value, int timeout) {
  int r = special_guard(command, value);
  if (r != OV_SUCCESS) return r;
  // The mode is read again on every call, because the mode test below relies on m_algor_mode. This
  // happens before the name lookup, so an unknown command costs a device read too.
  uint32_t mode_value = 0;
  m_device->get_one_param(1065, mode_value, true);
  m_algor_mode = mode_value;
  const int row = findCommand(command);
  if (row < 0) return OV_W_NOT_SUPPORT;
  if (!special_mode_allows(row, command, value)) return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  return run_special(row, command, value, timeout);
}

// The order matters: the null test must come before opened(), and a failed check returns at once,
// so later checks never touch a missing device. The value pointer is tested last, which lets the
// later steps dereference it without a null test.
int InterfaceGige::special_guard(const std::string& command, void* value) {
  static const char* const messages[3] = {" device is NULL", " device not open", " device is reconnecting"};
  static const int results[4] = {OV_E_INPUT_ILLEGAL, OV_E_DEVICE_NOT_CONNECTED, OV_E_RECONNECTING, OV_E_INPUT_ILLEGAL};
  for (int i = 0; i < 4; ++i) {
    bool ok = i == 0   ? m_device != nullptr
              : i == 1 ? m_device->opened()
              : i == 2 ? m_connected.load()
                       : value != nullptr;
    // messages has only three entries, so the fourth check takes the other branch, which also
    // names the command. The text is built before the result is tested because both the failure
    // and the success report use it.
    std::string text = "SpecialControl " + m_log_prefix +
                       (i < 3 ? std::string(messages[i]) : "  SpecialControl input value is NULL, param:" + command);
    if (!ok) {
      RepeatFailure(s_guard[i], LOG_ERROR, __FILE__, __LINE__, kFn, text);
      return results[i];
    }
    // Success is reported only if the counter stands above 1; the counter is then cleared, so the
    // next failure starts a new run.
    if (s_guard[i] > 1) RepeatSuccess(s_guard[i], __FILE__, __LINE__, kFn, text);
    s_guard[i] = 0;
  }
  return OV_SUCCESS;
}

// Returns false if the current algorithm mode does not fit the row. With mode 3, SetOdomData
// passes and GetObstacleIO is refused; with mode 4 it is the other way round. Depends on
// SpecialControl having just refreshed m_algor_mode.
bool InterfaceGige::special_mode_allows(int row, const std::string& cmd, void* value) {
  const auto& c = kCommands[row];
  // Lines written before the mode test.
  if (row == kSetObstacleMode || row == kSetObstacleIndex)
    OV_LOG_AS(LOG_WARN, kFn) << m_log_prefix << " " << cmd << " " << *static_cast<int32_t*>(value);
  // The four obstacle commands share s_obstacle_mode, so a refusal of one and a later pass of
  // another act on the same counter.
  if (c.mode == Mode::Obstacle && m_algor_mode != 1 && m_algor_mode != 4) {
    OV_REPEAT_FAIL_AS(s_obstacle_mode, kFn, m_log_prefix << c.refusal << cmd << " current algor_mode:" << m_algor_mode);
    return false;
  }
  if (c.mode == Mode::Obstacle)
    OV_REPEAT_OK_AS(s_obstacle_mode, kFn, m_log_prefix << c.refusal << cmd << " current algor_mode:" << m_algor_mode);
  // Location refusals are logged each time, without a repeat counter.
  if (c.mode == Mode::Location && m_algor_mode != 3) {
    OV_LOG_AS(LOG_ERROR, kFn) << m_log_prefix << c.refusal << cmd << " current algor_mode:" << m_algor_mode;
    return false;
  }
  return true;
}

// Expects a valid row, a non-null value and a passed mode test. The timeout reaches only the
// obstacle commands.
int InterfaceGige::run_special(int row, const std::string& cmd, void* value, int timeout) {
  switch (row) {
    case kGetObstacleIO: return special_obstacle_io(value, timeout);
    case kSetObstacleMode: return special_obstacle_mode(cmd, value, timeout);
    case kSetObstacleIndex:
    case kGetObstacleIndex: return special_obstacle_index(cmd, row == kSetObstacleIndex, value, timeout);
    // The length comes from the record type, not from the caller, so value must point to at least
    // 24 bytes here and 32 bytes for the next two commands.
    case kSetRelocPose: return special_mem_write(cmd, kRelocPoseMem, value, sizeof(RelocPose), "reloc_len:");
    case kSetOdomData: return special_mem_write(cmd, kOdomMem, value, sizeof(PoseStamp), "odom_len:");
    case kSetLaserPose: return special_mem_write(cmd, kLaserPoseMem, value, sizeof(PoseStamp), "laserpose_len:");
    case kSetLaserData: return m_device->send_laser_info(value, 0);
    case kSetMapName: return special_map_name(cmd, value);
    case kEnableBuildMapRow:
    case kEnableLocationRow: {
      bool on = *static_cast<bool*>(value);
      OV_LOG_AS(LOG_WARN, kFn) << m_log_prefix << " " << cmd << " enable:" << (on ? 1 : 0);
      return SetBoolValue(row == kEnableBuildMapRow ? kEnableBuildMap : kEnableLocation, on);
    }
    case kImportLocationMapFile: return UpLoadFiles({std::string(static_cast<const char*>(value))}, 11);
    case kExportLocationMapFile: return SetStringValue(kLocationMapFile, static_cast<const char*>(value));
    case kExportBuildMapFile: return SetStringValue(kBuildMapFile, static_cast<const char*>(value));
    case kApplicationCommand: return special_app_command(cmd, value);
    case kSetTriggerFilterTime:
    case kSetTriggerMinPeriod: {
      // The mode is needed only to satisfy the signature; what counts here is the support test.
      // Its lock is released when the call returns, so SetCapability runs without it.
      uint32_t mode = 0;
      if (!special_trigger_ready(mode)) return OV_W_NOT_SUPPORT;
      return SetCapability(row == kSetTriggerFilterTime ? kTriggerFilterTime : kTriggerMinPeriod,
                           static_cast<unsigned>(*static_cast<int32_t*>(value)));
    }
    case kGetTriggerFilterTime: return special_trigger_read(cmd, kTriggerFilterTime, value);
    case kGetTriggerMinPeriod: return special_trigger_read(cmd, kTriggerMinPeriod, value);
    default: return OV_W_NOT_SUPPORT;
  }
}

// On a failed read the caller still gets a value, the last one read successfully, together with
// the error code. Callers must check the result to tell a fresh value from a kept one.
int InterfaceGige::special_obstacle_io(void* value, int timeout) {
  uint32_t v = m_avoid_io_result;
  OV_STATE r = m_device->operate_register(kAvoidIoResultReg, v, true, timeout);
  // The kept value changes only on success, so a failed read cannot overwrite it with whatever is
  // left in v.
  if (r == OV_SUCCESS) m_avoid_io_result = v;
  *static_cast<uint32_t*>(value) = m_avoid_io_result;
  return r;
}

// Changes the mode in two places: first in the device's algorithm JSON, then in the obstacle
// register.
int InterfaceGige::special_obstacle_mode(const std::string& cmd, void* value, int timeout) {
  int32_t n = *static_cast<int32_t*>(value);
  // A reference, so the edit below is made in the string that GetFileFromDeviceByMem returned, not
  // in a copy.
  std::string& text = GetFileFromDeviceByMem(kAlgorithmParams);
  if (!Config::getInstance()->ModifyObstacleJsonFile(text, n)) {
    OV_REPEAT_FAIL_AS(s_zone_json, kFn,
                      m_log_prefix << " device's algor json file illegal or input obstacle mode illegal, input "
                                      "obstacle mode:"
                                   << n);
    // Leaves before the JSON or the register is written, so a rejected mode changes neither on the
    // device.
    return OV_E_INPUT_ILLEGAL;
  }
  OV_REPEAT_OK_AS(s_zone_json, kFn, m_log_prefix << " device's algor json file illegal or input obstacle mode illegal");
  if (SetConfigJsonParams(kAlgorithmParams, text) == 1)
    OV_LOG_AS(LOG_WARN, kFn) << m_log_prefix << " set algor json params success, algorjson:" << text;
  uint32_t reg = static_cast<uint32_t>(n);
  OV_STATE r = m_device->operate_register(kObstacleModeReg, reg, false, timeout);
  if (r != OV_SUCCESS) {
    OV_REPEAT_FAIL_AS(s_zone_write, kFn,
                      m_log_prefix << " " << cmd << " set obstacle avoidance V1 index:" << n << " failed");
    return r;
  }
  OV_REPEAT_OK_AS(s_zone_write, kFn, m_log_prefix << " " << cmd << " set obstacle avoidance V1 index:" << n << " failed");
  OV_LOG_AS(LOG_WARN, kFn) << m_log_prefix << " " << cmd << " set obstacle avoidance V1 index:" << n << " success";
  return OV_SUCCESS;
}

// Touches only the register, unlike SetObstacleMode, which also updates the JSON. The third
// argument of operate_register is true for a read, hence !write.
int InterfaceGige::special_obstacle_index(const std::string& cmd, bool write, void* value, int timeout) {
  uint32_t v = write ? static_cast<uint32_t>(*static_cast<int32_t*>(value)) : 0;
  OV_STATE r = m_device->operate_register(kObstacleModeReg, v, !write, timeout);
  const char* label = write ? " SetObstacleIndex:" : " GetObstacleIndex:";
  int& counter = write ? s_index_write : s_index_read;
  if (r != OV_SUCCESS) {
    OV_REPEAT_FAIL_AS(counter, kFn, m_log_prefix << " " << cmd << label << v << " failed");
    return r;
  }
  OV_REPEAT_OK_AS(counter, kFn, m_log_prefix << " " << cmd << label << v << " failed");
  // The caller's variable is filled only after a successful read and keeps its old content on
  // failure, unlike in GetObstacleIO.
  if (!write) *static_cast<uint32_t*>(value) = v;
  OV_LOG_AS(LOG_WARN, kFn) << m_log_prefix << " " << cmd << label << v << " success";
  return OV_SUCCESS;
}

int InterfaceGige::special_mem_write(const std::string& cmd, unsigned address, const void* data, size_t size,
                                     const char* label) {
  // Built with an explicit length because binary records contain zero bytes, at which a plain
  // C-string conversion would stop.
  std::string bytes(static_cast<const char*>(data), size);
  if (m_device->operate_file_from_devmem(address, bytes, false) == OV_SUCCESS) return OV_SUCCESS;
  OV_LOG_AS(LOG_ERROR, kFn) << m_log_prefix << " " << cmd << " failed, operate_file_from_devmem error, " << label
                            << size;
  // The specific device error is reduced to OV_ERROR here.
  return OV_ERROR;
}

// Selects a map by editing the algorithm JSON and writing it back. The device's list of map names
// is fetched as well and handed to the edit step along with the wanted name.
int InterfaceGige::special_map_name(const std::string& cmd, void* value) {
  std::string name(static_cast<const char*>(value));
  std::string& text = GetFileFromDeviceByMem(kAlgorithmParams);
  std::string all_names = GetFileFromDeviceByMem(kLocationMapName);
  if (!Config::getInstance()->ModifyLocationJsonFile(text, name, all_names)) {
    OV_LOG_AS(LOG_ERROR, kFn) << m_log_prefix << " " << cmd
                              << " device's algor json file illegal or input map name illegal, input map name:"
                              << name;
    return OV_E_INPUT_ILLEGAL;
  }
  // SetConfigJsonParams signals success with 1, not with OV_SUCCESS as the device calls do.
  if (SetConfigJsonParams(kAlgorithmParams, text) != 1) {
    OV_LOG_AS(LOG_ERROR, kFn) << m_log_prefix << " " << cmd << " " << text << " failed";
    return OV_ERROR;
  }
  OV_LOG_AS(LOG_WARN, kFn) << m_log_prefix << " " << cmd << " " << text << " success";
  return OV_SUCCESS;
}

int InterfaceGige::special_app_command(const std::string& cmd, void* value) {
  std::string j(static_cast<const char*>(value));
  if (!(m_device->info_value(&DeviceInfo::firmware_ver) > std::string("1.1.49"))) return special_app_command_by_name(j);
  // A separate buffer for the transfer, so that j still holds the caller's text for the error
  // line. The string's length excludes the terminating zero, which is therefore not sent.
  std::string bytes = j;
  if (m_device->operate_file_from_devmem(kAppCommandMem, bytes, false) == OV_SUCCESS) return OV_SUCCESS;
  OV_LOG_AS(LOG_ERROR, kFn) << m_log_prefix << " " << cmd
                            << " failed, operate_file_from_devmem error, err_code:" << m_device->last_error_code()
                            << " str_input_json:" << j;
  return OV_ERROR;
}

// Older firmware: the text names one of the commands above.
int InterfaceGige::special_app_command_by_name(const std::string& j) {
  // These helpers search the JSON text by key: has passes no output and asks only about the key,
  // while num and stamp also deliver the value.
  auto has = [&j](const char* key) { return findJsonValueByKey<bool>(j, key, nullptr, true); };
  auto num = [&j](const char* key, double& v) { return findJsonValueByKey<double>(j, key, &v, false); };
  auto stamp = [&j](int64_t& v) { return findJsonValueByKey<int64_t>(j, "timestamp", &v, false); };
  double x = 0, y = 0, theta = 0;
  int64_t ts = 0;
  // The branches are tried in order and the first match wins. A text with both StartBuildMap and
  // StopBuildMap starts the mapping, because on depends only on the start key.
  if (has("StartBuildMap") || has("StopBuildMap")) {
    bool on = has("StartBuildMap");
    // Goes back through SpecialControl, so the location mode test, which ApplicationCommand itself
    // skips, applies to the translated command. The names used here have rows of their own, so the
    // call cannot loop back.
    return SpecialControl("EnableBuildMap", &on, 1800);
  }
  if (has("EnableLocation")) {
    bool on = true;
    return SpecialControl("EnableLocation", &on, 1800);
  }
  // All values must be found, or the && chain stops and the later branches are tried. The record
  // can live on the stack because special_mem_write copies its bytes before the transfer.
  if (has("SetRelocationPose") && num("x", x) && num("y", y) && num("theta", theta)) {
    RelocPose p{x, y, theta};
    return SpecialControl("SetRelocPose", &p, 1800);
  }
  // Needs a timestamp besides the pose. The JSON keys differ from the command names in places:
  // SetOdom below becomes SetOdomData.
  if (has("SetLaserPose") && num("x", x) && num("y", y) && num("theta", theta) && stamp(ts)) {
    PoseStamp p{ts, x, y, theta};
    return SpecialControl("SetLaserPose", &p, 1800);
  }
  if (has("SetOdom") && num("x", x) && num("y", y) && num("theta", theta) && stamp(ts)) {
    PoseStamp p{ts, x, y, theta};
    return SpecialControl("SetOdomData", &p, 1800);
  }
  // Reached for unknown names and also for known ones with a missing value, such as SetOdom with
  // x, y and theta but no timestamp.
  OV_LOG_AS(LOG_ERROR, kFn) << m_log_prefix << " not support, str_input_json:" << j;
  return OV_E_INPUT_ILLEGAL;
}

// The trigger timing commands work only if the capability table lists the trigger mode with
// support equal to 1. The lock covers both the lookup and the use of the iterator.
bool InterfaceGige::special_trigger_ready(uint32_t& mode) {
  std::lock_guard<std::mutex> g(m_int_cap_mutex);
  auto it = m_int_cap.find(kTriggerMode);
  if (it == m_int_cap.end() || it->second.support != 1) {
    OV_LOG_AS(LOG_WARN, kFn) << m_log_prefix << "{ OV_W_NOT_SUPPORT} not support OV_INT_TRIGGER_MODE";
    return false;
  }
  m_device->get_one_param(kTriggerMode, mode, false);
  return true;
}

// The trigger mode is fetched only for the log lines; it does not affect the value read.
int InterfaceGige::special_trigger_read(const std::string& cmd, int id, void* value) {
  uint32_t mode = 0;
  if (!special_trigger_ready(mode)) return OV_W_NOT_SUPPORT;
  unsigned v = 0;
  int32_t* out = static_cast<int32_t*>(value);
  if (GetOneParam(id, v) == OV_SUCCESS) {
    *out = static_cast<int32_t>(v);
    OV_LOG_AS(LOG_WARN, kFn) << m_log_prefix << " " << cmd << " success, time value:" << *out
                             << " current trigger mode:" << mode;
    return OV_SUCCESS;
  }
  // *out has not been assigned on this path, so the line prints what the caller had stored there.
  // The caller should pass an initialised variable.
  OV_LOG_AS(LOG_ERROR, kFn) << m_log_prefix << " " << cmd << " failed, time value:" << *out
                            << " current trigger mode:" << mode;
  return OV_ERROR;
}

}  // namespace ZTAPI
