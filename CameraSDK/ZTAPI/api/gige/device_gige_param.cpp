// Register access, the parameter cache, float features and frame rates.
#include <algorithm>
#include <cstring>

#include "device_component.h"
#include "device_gige.h"
#include "spdlog_stream.h"

// Reads and writes camera registers through gvcp, with param_cache holding the last known integer
// values under param_lock. An integer feature id becomes an address through CUS_REG; get_one_param
// can answer from the cache alone or refresh it from the camera, while the bulk and fallback
// accessors never cause traffic. Float features bypass the cache and have their own sentinel for
// "no value". Image types map to slots of two parallel arrays, and the frame rate is read through
// that mapping.
extern "C" const char* GetFeatureString(int32_t id);

namespace ZTAPI {

namespace {
// get_float_value has no status to return, so callers must compare against this value to notice a
// closed device or an unsupported feature.
const float kNoFloat = -999.999f;
const float kNoFps = 0.000001f;
const uint32_t kSaveParamReg = 0x10000014;

// Both bounds are inclusive, so a lone id is a pair such as {1018, 1018}. Id 1005 matches {1001,
// 1005}, while 1006 falls before {1011, 1014} and gives false.
bool persisted(int32_t id) {
  static const int32_t ranges[][2] = {
      {100, 108},   {1001, 1005}, {1011, 1014}, {1018, 1018}, {1023, 1025}, {1027, 1027}, {1036, 1038}, {1043, 1045},
      {1049, 1049}, {1051, 1054}, {1061, 1062}, {1065, 1066}, {1069, 1070}, {1072, 1074}, {1077, 1077}, {1085, 1088},
      {1094, 1094}, {1510, 1510}, {1520, 1520}, {1530, 1530}, {1532, 1532}, {1738, 1738}, {1751, 1751}, {3002, 3003},
      {3006, 3007}, {3009, 3009}, {3011, 3012}, {3015, 3016}, {3018, 3021}};
  for (const auto& r : ranges)
    if (id >= r[0] && id <= r[1]) return true;
  return false;
}

// Looks up with find, so an unknown id yields 0 and adds no entry to CUS_REG.
uint32_t tableRegister(int32_t feature) {
  auto it = CUS_REG.find(feature);
  return it == CUS_REG.end() ? 0 : it->second;
}
}  // namespace

// Refuses at once during a reconnection instead of waiting for it to end. Neither direction
// touches param_cache, so a caller that wants the cache to follow a write must update it
// separately.
OV_STATE DeviceGige::operate_register(const uint32_t& address, uint32_t& value, bool read, int32_t timeout) {
  static thread_local int save_log = 0, save_log_0 = 0;
  if (is_reconnecting.load(std::memory_order_acquire)) {
    OV_REPEAT_FAIL(save_log, id() << " is reconnecting when reg_addr:" << get_regname(address));
    return OV_E_RECONNECTING;
  }
  OV_REPEAT_OK(save_log, id() << " is reconnecting when reg_addr:" << get_regname(address));
  // These two addresses are refused for reads and writes alike, before anything is sent.
  if ((address == 0x10000070 || address == 0x1000701C) && !attribute.support_avoidance) return OV_E_DEVICE_NEED_UPDATE;
  if (!read) return static_cast<OV_STATE>(gvcp->setreg<unsigned int>(address, value, timeout));
  int r = gvcp->getreg<unsigned int>(address, value, timeout);
  if (r != OV_SUCCESS) {
    OV_REPEAT_FAIL(save_log_0, " get register from dev failed, reg_addr:" << get_regname(address));
    return static_cast<OV_STATE>(r);
  }
  OV_REPEAT_OK(save_log_0, " get register from dev failed, reg_addr:" << get_regname(address));
  return OV_SUCCESS;
}

// Looks in the cache first, then, unless cache_only is set, asks the camera even on a hit. If that
// read fails, the error is returned although value may already hold the cached number, so check
// the result before using it.
OV_STATE DeviceGige::get_one_param(int32_t feature, uint32_t& value, bool cache_only) {
  if (feature == 1067) {
    uint32_t t = heart_time.load();
    // heart_time changes only after a successful read; a failed one still ends in OV_SUCCESS.
    if (gvcp->getreg<unsigned int>(0x0938, t, 400) == OV_SUCCESS) heart_time.store(t);
    value = t;
    return OV_SUCCESS;
  }
  if (feature == 1068) {
    value = gvsp_packet_size;
    return OV_SUCCESS;
  }
  if (feature == 1103) {
    value = max_tolerant_lost_packets;
    return OV_SUCCESS;
  }
  OV_STATE result = OV_W_NOT_SUPPORT;
  {
    // The inner scope releases the read lock before the network round trip, and before the write
    // lock on the same param_lock is requested below.
    OV_RWGuard g(param_lock, OV_RWMode::Read);
    auto it = param_cache.find(feature);
    if (it != param_cache.end()) {
      value = it->second;
      result = OV_SUCCESS;
    }
  }
  if (cache_only) return result;
  auto reg = CUS_REG.find(feature);
  if (reg == CUS_REG.end()) {
    LOG_E << id() << " get_one_param failed, not find this type:" << feature;
    return OV_W_NOT_SUPPORT;
  }
  uint32_t word = 0;
  int r = gvcp->getreg<unsigned int>(reg->second, word, GVCP::request_time_out);
  if (r != OV_SUCCESS) return static_cast<OV_STATE>(r);
  // With 5 cached and 7 answered, both value and the cache end up as 7; an answer of 5 returns
  // here without taking the write lock.
  if (word == value) return OV_SUCCESS;
  value = word;
  OV_RWGuard g(param_lock, OV_RWMode::Write);
  param_cache[feature] = word;
  return OV_SUCCESS;
}

void DeviceGige::get_config_params(std::unordered_map<int32_t, uint32_t>& out) {
  OV_RWGuard g(param_lock, OV_RWMode::Read);
  out = param_cache;
}

// Merges: listed features are added or overwritten, others keep their entries, and nothing is sent
// to the camera.
bool DeviceGige::update_params(const std::unordered_map<int32_t, uint32_t>& params) {
  OV_RWGuard g(param_lock, OV_RWMode::Write);
  for (const auto& p : params) param_cache[p.first] = p.second;
  return true;
}

// The fallback stands for a missing entry only; a cached 0 is returned as 0.
uint32_t DeviceGige::cached(int32_t feature, uint32_t fallback) {
  OV_RWGuard g(param_lock, OV_RWMode::Read);
  auto it = param_cache.find(feature);
  return it == param_cache.end() ? fallback : it->second;
}

// The feature only decides whether to write; the register and the value 1 are the same for each
// persisted id. An id outside the ranges counts as success without traffic.
bool DeviceGige::save_param(int32_t feature) {
  if (!persisted(feature)) return true;
  return gvcp->setreg<int>(kSaveParamReg, 1, GVCP::request_time_out) == OV_SUCCESS;
}

float DeviceGige::get_float_value(int32_t feature) {
  if (!is_opened) return kNoFloat;
  float* member = nullptr;
  uint32_t reg = 0;
  switch (feature) {
    case 2007:
      member = &device_temperature;
      reg = 0x10002038;
      break;
    case 2102:
      member = &sensor_temperature;
      reg = 0x10002034;
      break;
    case 2103:
      member = &apd_temperature;
      reg = tableRegister(2103);
      break;
    case 2104:
      member = &apd_voltage;
      reg = tableRegister(2104);
      break;
    case 2105:
      member = &tof2_temperature;
      reg = tableRegister(2105);
      break;
    default: break;
  }
  // The read status is not examined here, so the caller gets whatever the member holds and no
  // kNoFloat, unlike the 2008 and 2009 branch.
  if (member) {
    gvcp->getreg<float>(reg, *member, 400);
    return *member;
  }
  if (feature == 2008 || feature == 2009) {
    float v = 0;
    if (gvcp->getreg<float>(feature == 2008 ? 0x10002104 : 0x10001038, v, 400) == OV_SUCCESS) return v;
    LOG_E << id() << " get confidence failed!";
    return kNoFloat;
  }
  LOG_E << id() << " not support this cmd, get_float_value fialed! cmdtype:" << GetFeatureString(feature);
  return kNoFloat;
}

// Only 2008 and 2009 can be written. Their addresses are repeated in get_float_value and must stay
// the same in both.
OV_STATE DeviceGige::set_float_value(int32_t feature, float value) {
  if (!is_opened) return OV_E_DEVICE_NOT_CONNECTED;
  if (feature == 2008 || feature == 2009)
    return static_cast<OV_STATE>(gvcp->setreg<float>(feature == 2008 ? 0x10002104 : 0x10001038, value, 400));
  LOG_E << id() << " not support this cmd, set_float_value fialed! cmdtype:" << GetFeatureString(feature);
  return OV_W_NOT_SUPPORT;
}

// The result can be null for a known type too, when its slot is empty, so callers must check it as
// get_fps does.
TImgData* DeviceGige::record(int image_type) {
  switch (image_type) {
    case IMG_RGB:
    case IMG_RGB420: return img_ptr[0].load(std::memory_order_acquire);
    case IMG_DEPTH: return img_ptr[1].load(std::memory_order_acquire);
    case IMG_AMP: return img_ptr[2].load(std::memory_order_acquire);
    case IMG_RAW: return img_ptr[3].load(std::memory_order_acquire);
    case IMG_ALGOR: return img_ptr[4].load(std::memory_order_acquire);
    case IMG_DTOF: return img_ptr[5].load(std::memory_order_acquire);
    default: return nullptr;
  }
}

// Uses the slot numbers of record, but must return a reference, so unlisted types fall to slot 0
// instead of null. A new image type needs a case in both methods.
std::unique_ptr<TImgData>& DeviceGige::holder(int image_type) {
  switch (image_type) {
    case IMG_DEPTH: return img_data[1];
    case IMG_AMP: return img_data[2];
    case IMG_RAW: return img_data[3];
    case IMG_ALGOR: return img_data[4];
    case IMG_DTOF: return img_data[5];
    default: return img_data[0];
  }
}

float DeviceGige::get_fps(int32_t image_type) {
  if (!is_opened || !streaming()) return kNoFps;
  switch (image_type) {
    case IMG_DEPTH:
    case IMG_AMP:
    case IMG_RAW:
    case IMG_RGB:
    case IMG_DTOF: {
      TImgData* r = record(image_type);
      return r ? r->fps.load() : kNoFps;
    }
    default: LOG_E << id() << " not support this imgtype, get_fps fialed! fpstype:" << image_type; return kNoFps;
  }
}

}  // namespace ZTAPI
