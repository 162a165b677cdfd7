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

constexpr uint32_t kAvoidIoResultReg = 0x1000701C;
constexpr uint32_t kObstacleModeReg = 0x10000070;
constexpr unsigned kRelocPoseMem = 0x1002B1D0;
constexpr unsigned kOdomMem = 0x1002B1F0;
constexpr unsigned kLaserPoseMem = 0x1002C9F0;
constexpr unsigned kAppCommandMem = 0x1002D5F0;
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
struct RelocPose {
  double x, y, theta;
};
struct PoseStamp {
  int64_t timestamp;
  double x, y, theta;
};
#pragma pack(pop)
static_assert(sizeof(RelocPose) == 24 && sizeof(PoseStamp) == 32, "device memory records");

enum class Mode { Any, Obstacle, Location };

}  // namespace

int InterfaceGige::SpecialControl(const std::string& command, void* value, int timeout) {
  static thread_local int counters[4] = {0, 0, 0, 0};
  static thread_local int obstacle_mode = 0, zone_json = 0, zone_write = 0, index_write = 0, index_read = 0;
  static const char* const messages[3] = {" device is NULL", " device not open", " device is reconnecting"};
  static const int results[4] = {OV_E_INPUT_ILLEGAL, OV_E_DEVICE_NOT_CONNECTED, OV_E_RECONNECTING, OV_E_INPUT_ILLEGAL};
  for (int i = 0; i < 4; ++i) {
    bool ok = i == 0   ? m_device != nullptr
              : i == 1 ? m_device->opened()
              : i == 2 ? m_connected.load()
                       : value != nullptr;
    std::string text = "SpecialControl " + m_log_prefix +
                       (i < 3 ? std::string(messages[i]) : "  SpecialControl input value is NULL, param:" + command);
    if (!ok) {
      RepeatFailure(counters[i], LOG_ERROR, __FILE__, __LINE__, "SpecialControl", text);
      return results[i];
    }
    if (counters[i] > 1) RepeatSuccess(counters[i], __FILE__, __LINE__, "SpecialControl", text);
    counters[i] = 0;
  }
  uint32_t mode_value = 0;
  m_device->get_one_param(1065, mode_value, true);
  m_algor_mode = mode_value;

  static const struct {
    const char* name;
    Mode mode;
    const char* refusal;
  } table[] = {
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
  int row = -1;
  for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); ++i)
    if (command == table[i].name) {
      row = static_cast<int>(i);
      break;
    }
  if (row < 0) return OV_W_NOT_SUPPORT;
  const std::string& cmd = command;

  // Lines written before the mode test.
  if (cmd == "SetObstacleMode" || cmd == "SetObstacleIndex")
    LOG_W << m_log_prefix << " " << cmd << " " << *static_cast<int32_t*>(value);
  if (table[row].mode == Mode::Obstacle && m_algor_mode != 1 && m_algor_mode != 4) {
    OV_REPEAT_FAIL(obstacle_mode, m_log_prefix << table[row].refusal << cmd << " current algor_mode:" << m_algor_mode);
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  if (table[row].mode == Mode::Obstacle)
    OV_REPEAT_OK(obstacle_mode, m_log_prefix << table[row].refusal << cmd << " current algor_mode:" << m_algor_mode);
  if (table[row].mode == Mode::Location && m_algor_mode != 3) {
    LOG_E << m_log_prefix << table[row].refusal << cmd << " current algor_mode:" << m_algor_mode;
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }

  auto memWrite = [&](unsigned address, const void* data, size_t size, const char* label) {
    std::string bytes(static_cast<const char*>(data), size);
    if (m_device->operate_file_from_devmem(address, bytes, false) == OV_SUCCESS) return OV_SUCCESS;
    LOG_E << m_log_prefix << " " << cmd << " failed, operate_file_from_devmem error, " << label << size;
    return OV_ERROR;
  };
  auto triggerReady = [&](uint32_t& mode) {
    std::lock_guard<std::mutex> g(m_int_cap_mutex);
    auto it = m_int_cap.find(kTriggerMode);
    if (it == m_int_cap.end() || it->second.support != 1) {
      LOG_W << m_log_prefix << "{ OV_W_NOT_SUPPORT} not support OV_INT_TRIGGER_MODE";
      return false;
    }
    m_device->get_one_param(kTriggerMode, mode, false);
    return true;
  };
  auto triggerRead = [&](int id) {
    uint32_t mode = 0;
    if (!triggerReady(mode)) return static_cast<int>(OV_W_NOT_SUPPORT);
    unsigned v = 0;
    int32_t* out = static_cast<int32_t*>(value);
    if (GetOneParam(id, v) == OV_SUCCESS) {
      *out = static_cast<int32_t>(v);
      LOG_W << m_log_prefix << " " << cmd << " success, time value:" << *out << " current trigger mode:" << mode;
      return static_cast<int>(OV_SUCCESS);
    }
    LOG_E << m_log_prefix << " " << cmd << " failed, time value:" << *out << " current trigger mode:" << mode;
    return static_cast<int>(OV_ERROR);
  };

  switch (row) {
    case 0: {  // GetObstacleIO
      uint32_t v = m_avoid_io_result;
      OV_STATE r = m_device->operate_register(kAvoidIoResultReg, v, true, timeout);
      if (r == OV_SUCCESS) m_avoid_io_result = v;
      *static_cast<uint32_t*>(value) = m_avoid_io_result;
      return r;
    }
    case 1: {  // SetObstacleMode
      int32_t n = *static_cast<int32_t*>(value);
      std::string& text = GetFileFromDeviceByMem(kAlgorithmParams);
      if (!Config::getInstance()->ModifyObstacleJsonFile(text, n)) {
        OV_REPEAT_FAIL(zone_json, m_log_prefix
                                      << " device's algor json file illegal or input obstacle mode illegal, input "
                                         "obstacle mode:"
                                      << n);
        return OV_E_INPUT_ILLEGAL;
      }
      OV_REPEAT_OK(zone_json, m_log_prefix << " device's algor json file illegal or input obstacle mode illegal");
      if (SetConfigJsonParams(kAlgorithmParams, text) == 1)
        LOG_W << m_log_prefix << " set algor json params success, algorjson:" << text;
      uint32_t reg = static_cast<uint32_t>(n);
      OV_STATE r = m_device->operate_register(kObstacleModeReg, reg, false, timeout);
      if (r != OV_SUCCESS) {
        OV_REPEAT_FAIL(zone_write, m_log_prefix << " " << cmd << " set obstacle avoidance V1 index:" << n << " failed");
        return r;
      }
      OV_REPEAT_OK(zone_write, m_log_prefix << " " << cmd << " set obstacle avoidance V1 index:" << n << " failed");
      LOG_W << m_log_prefix << " " << cmd << " set obstacle avoidance V1 index:" << n << " success";
      return OV_SUCCESS;
    }
    case 2:
    case 3: {  // SetObstacleIndex, GetObstacleIndex
      bool write = row == 2;
      uint32_t v = write ? static_cast<uint32_t>(*static_cast<int32_t*>(value)) : 0;
      OV_STATE r = m_device->operate_register(kObstacleModeReg, v, !write, timeout);
      const char* label = write ? " SetObstacleIndex:" : " GetObstacleIndex:";
      int& counter = write ? index_write : index_read;
      if (r != OV_SUCCESS) {
        OV_REPEAT_FAIL(counter, m_log_prefix << " " << cmd << label << v << " failed");
        return r;
      }
      OV_REPEAT_OK(counter, m_log_prefix << " " << cmd << label << v << " failed");
      if (!write) *static_cast<uint32_t*>(value) = v;
      LOG_W << m_log_prefix << " " << cmd << label << v << " success";
      return OV_SUCCESS;
    }
    case 4: return memWrite(kRelocPoseMem, value, sizeof(RelocPose), "reloc_len:");
    case 5: return memWrite(kOdomMem, value, sizeof(PoseStamp), "odom_len:");
    case 6: return memWrite(kLaserPoseMem, value, sizeof(PoseStamp), "laserpose_len:");
    case 7: return m_device->send_laser_info(value, 0);
    case 8: {  // SetMapName
      std::string name(static_cast<const char*>(value));
      std::string& text = GetFileFromDeviceByMem(kAlgorithmParams);
      std::string all_names = GetFileFromDeviceByMem(kLocationMapName);
      if (!Config::getInstance()->ModifyLocationJsonFile(text, name, all_names)) {
        LOG_E << m_log_prefix << " " << cmd
              << " device's algor json file illegal or input map name illegal, input map name:" << name;
        return OV_E_INPUT_ILLEGAL;
      }
      if (SetConfigJsonParams(kAlgorithmParams, text) != 1) {
        LOG_E << m_log_prefix << " " << cmd << " " << text << " failed";
        return OV_ERROR;
      }
      LOG_W << m_log_prefix << " " << cmd << " " << text << " success";
      return OV_SUCCESS;
    }
    case 9:
    case 10: {  // EnableBuildMap, EnableLocation
      bool on = *static_cast<bool*>(value);
      LOG_W << m_log_prefix << " " << cmd << " enable:" << (on ? 1 : 0);
      return SetBoolValue(row == 9 ? kEnableBuildMap : kEnableLocation, on);
    }
    case 11: return UpLoadFiles({std::string(static_cast<const char*>(value))}, 11);
    case 12: return SetStringValue(kLocationMapFile, static_cast<const char*>(value));
    case 13: return SetStringValue(kBuildMapFile, static_cast<const char*>(value));
    case 14: {  // ApplicationCommand
      std::string j(static_cast<const char*>(value));
      if (m_device->info().firmware_ver > std::string("1.1.49")) {
        std::string bytes = j;
        if (m_device->operate_file_from_devmem(kAppCommandMem, bytes, false) == OV_SUCCESS) return OV_SUCCESS;
        LOG_E << m_log_prefix << " " << cmd
              << " failed, operate_file_from_devmem error, err_code:" << m_device->last_error_code()
              << " str_input_json:" << j;
        return OV_ERROR;
      }
      // Older firmware: the text names one of the commands above.
      auto has = [&j](const char* key) { return findJsonValueByKey<bool>(j, key, nullptr, true); };
      auto num = [&j](const char* key, double& v) { return findJsonValueByKey<double>(j, key, &v, false); };
      auto stamp = [&j](int64_t& v) { return findJsonValueByKey<int64_t>(j, "timestamp", &v, false); };
      double x = 0, y = 0, theta = 0;
      int64_t ts = 0;
      if (has("StartBuildMap")) {
        bool on = true;
        return SpecialControl("EnableBuildMap", &on, 1800);
      }
      if (has("StopBuildMap")) {
        bool on = false;
        return SpecialControl("EnableBuildMap", &on, 1800);
      }
      if (has("EnableLocation")) {
        bool on = true;
        return SpecialControl("EnableLocation", &on, 1800);
      }
      if (has("SetRelocationPose") && num("x", x) && num("y", y) && num("theta", theta)) {
        RelocPose p{x, y, theta};
        return SpecialControl("SetRelocPose", &p, 1800);
      }
      if (has("SetLaserPose") && num("x", x) && num("y", y) && num("theta", theta) && stamp(ts)) {
        PoseStamp p{ts, x, y, theta};
        return SpecialControl("SetLaserPose", &p, 1800);
      }
      if (has("SetOdom") && num("x", x) && num("y", y) && num("theta", theta) && stamp(ts)) {
        PoseStamp p{ts, x, y, theta};
        return SpecialControl("SetOdomData", &p, 1800);
      }
      LOG_E << m_log_prefix << " not support, str_input_json:" << j;
      return OV_E_INPUT_ILLEGAL;
    }
    case 15:
    case 17: {  // SetTriggerFilterTime, SetTriggerMinPeriod
      uint32_t mode = 0;
      if (!triggerReady(mode)) return OV_W_NOT_SUPPORT;
      return SetCapability(row == 15 ? kTriggerFilterTime : kTriggerMinPeriod,
                           static_cast<unsigned>(*static_cast<int32_t*>(value)));
    }
    case 16: return triggerRead(kTriggerFilterTime);
    case 18: return triggerRead(kTriggerMinPeriod);
    default: return OV_W_NOT_SUPPORT;
  }
}

}  // namespace ZTAPI
