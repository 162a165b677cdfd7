// Brisel feature access: typed gets and sets over the command channel, the
// host-side values, the filter document edits and the image sizes.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <nlohmann/json.hpp>

#include "ZtApi.h"
#include "brisel_wire.h"
#include "feature_ids.h"
#include "interface_brisel.h"
#include "spdlog_stream.h"

namespace ZTAPI {

using namespace feature;

namespace {
// Longest wait for a block of data, handed to RevData by pullExchange and GetTemperature.
constexpr uint64_t kDataWaitMs = 4500;
// Largest images the buffers are made for (all at once, zero-filled): a
// depth image of 4096 x 4096 (its buffers take 27 bytes a pixel), colour and
// raw images of 128 MiB.
constexpr uint64_t kMostDepthPixels = uint64_t(1) << 24;
constexpr uint64_t kMostImageBytes = uint64_t(1) << 27;

bool oneOf(int id, std::initializer_list<int> ids) {
  for (int i : ids)
    if (i == id) return true;
  return false;
}

// Runs on failure paths before the error is returned. Most callers hold the feature mutex at that
// point, so other feature calls on the same interface wait through the pause too.
void pause100() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Where a filter value lives: inside its group object when the document has
// one, else at the top level.
nlohmann::json& filterSlot(nlohmann::json& doc, const char* group) {
  // The key is looked up before it is indexed: operator[] on a missing key would insert a null
  // member, and the document sent to the camera would gain an entry it never had.
  if (doc.contains(group)) {
    nlohmann::json& g = doc[group];
    // A group holding a number or an array has no place for a named value, so the edit is given up
    // here and the caller's catch reports it.
    if (!g.is_object()) throw std::runtime_error(std::string(group) + " is not an object");
    return g;
  }
  return doc;
}

// The filter document `text` with `value` set at `key` (in `group`, or at
// the top level for no group), compact; throws when the document cannot be
// edited or the result no longer fits the camera's filter block (it would
// reach the camera cut short).
std::string editedFilter(const std::string& text, const char* group, const char* key, const nlohmann::json& value) {
  // Malformed text throws from parse, before anything has been changed.
  nlohmann::json doc = nlohmann::json::parse(text);
  if (!doc.is_object()) throw std::runtime_error("filter document is not an object");
  (group ? filterSlot(doc, group) : doc)[key] = value;
  // The length counts the text without a terminating zero, so a text of exactly kCapabilityBlock
  // bytes is accepted. SetStringValue_3072 then fills its whole block with it.
  std::string out = doc.dump();
  if (out.size() > ovwire::brisel::kCapabilityBlock)
    throw std::length_error("filter document of " + std::to_string(out.size()) + " bytes exceeds its block");
  return out;
}
}  // namespace

// The write half of the protocol: code, acknowledgement, data, second acknowledgement. Each step
// runs only while rc is still OV_SUCCESS, so the first failure skips the rest and is the value
// returned.
int InterfaceBrisel::setExchange(int id, const void* data, int64_t length) {
  int rc = SendCmd(id);
  if (rc == OV_SUCCESS) rc = RevCmd();
  // The assignment inside the condition stores the result of SendData, so the pause follows a
  // failed send of the data and not a refused code.
  if (rc == OV_SUCCESS && (rc = SendData(data, length)) != OV_SUCCESS) pause100();
  if (rc == OV_SUCCESS) rc = RevCmd();
  return rc;
}

// Every feature read shares the code of its write, shifted by kGetOffset. Pointer features call
// pullExchange directly because their codes are sent unshifted.
int InterfaceBrisel::getExchange(int id, void* data, int64_t length) {
  return pullExchange(id + ovwire::brisel::kGetOffset, data, length);
}

// Code, ack, the go-ahead code 0, then exactly `length` bytes.
int InterfaceBrisel::pullExchange(int code, void* data, int64_t length) {
  int rc = SendCmd(code);
  if (rc == OV_SUCCESS) rc = RevCmd();
  if (rc == OV_SUCCESS) rc = SendCmd(0);
  // Without the go-ahead sent just before, the exchange is not complete and no data is awaited. A
  // failure at any earlier step leaves the caller's memory untouched by this function.
  if (rc == OV_SUCCESS && (rc = RevData(data, length, kDataWaitMs)) != OV_SUCCESS) pause100();
  return rc;
}

// The cast keeps the bit pattern of negative values: -1 travels as 0xFFFFFFFF, and the cast back
// in GetIntValue_inner gives -1 again.
int InterfaceBrisel::SetIntValue_inner(int id, int value) {
  uint8_t b[4];
  ovwire::brisel::putLe32(b, static_cast<uint32_t>(value));
  return setExchange(id, b, 4);
}

// A null `value` still performs the whole exchange and drops the result. On failure the caller's
// variable keeps what it had, which GetIntValue relies on by passing in the cached value.
int InterfaceBrisel::GetIntValue_inner(int id, int* value) {
  uint8_t b[4] = {};
  int rc = getExchange(id, b, 4);
  if (rc == OV_SUCCESS && value) *value = static_cast<int>(ovwire::brisel::le32(b));
  return rc;
}

// Filter values have no exchange of their own: one key of the held document is changed and the
// whole document is sent. Setting the smooth level to 3 turns {"filter_module":{"smooth_level":1}}
// into {"filter_module":{"smooth_level":3}}, sent under OV_STRING_FILTER_PARAMS. SetIntValue calls
// this after its range check, with the feature mutex held.
int InterfaceBrisel::filterIntEdit(int id, int value) {
  static const struct {
    int id;
    const char* group;
    const char* key;
  } slots[] = {{OV_INT_FILTER_MODE, nullptr, "filter_mode"},
               {OV_INT_FILTER_SMOOTH_LEVEL, "filter_module", "smooth_level"},
               {OV_INT_FILTER_NOISE_LEVEL, "filter_module", "noise_level"},
               {OV_INT_FILTER_FILL_LEVEL, "filter_module", "fill_level"}};
  // The three levels apply only in mode 2. The mode itself is exempt from the test, as otherwise
  // it could never be switched to 2. The value compared is the one held on the host, so no
  // exchange is needed.
  if (id != OV_INT_FILTER_MODE) {
    auto mode = m_int_cap.find(OV_INT_FILTER_MODE);
    if (mode == m_int_cap.end() || mode->second.cur_value != 2) {
      LOG_E << m_log_prefix << "switch OV_INT_FILTER_MODE to FILTER_NORMAL first";
      return OV_E_INPUT_ILLEGAL;
    }
  }
  // A local copy of the edited text is what gets sent, so the filter mutex is released before the
  // slow exchange and FilterJson callers do not wait for the camera.
  std::string text;
  {
    std::lock_guard<std::mutex> g(m_filter_mutex);
    try {
      // The ids in the table are distinct, so one row at most edits the document. The four ids
      // SetIntValue passes here each have a row; a new filter value needs both a row and a place
      // in that list.
      for (auto& s : slots)
        if (s.id == id) text = editedFilter(m_filter_json, s.group, s.key, value);
    } catch (const std::exception& e) {
      // Nothing is changed or sent when the document cannot be edited.
      LOG_E << m_log_prefix << "process filter params faild " << e.what();
      return OV_E_FILE_INVALID;
    }
    m_filter_json = text;
  }
  // SetIntValue has already found this id in the table, so the index updates an entry and does not
  // create one.
  m_int_cap[id].cur_value = value;
  return SetStringValue_3072(OV_STRING_FILTER_PARAMS, text.c_str());
}

// Tests that need no camera come first (known id, availability, range, streaming), so a bad
// request costs no exchange. The feature mutex is recursive because the function goes on to call
// SetBoolValue and update_size, which take it again.
int InterfaceBrisel::SetIntValue(int id, int value) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Set " << name << " " << value;
  auto it = m_int_cap.find(id);
  if (it == m_int_cap.end()) {
    // With no table entry the trigger mode lives on the host alone: the value is stored for
    // GetIntValue to return, and nothing is sent.
    if (id == OV_INT_TRIGGER_MODE) {
      if (value == 2) return OV_E_NOT_SUPPORT;
      m_trigger_mode = value;
      return OV_SUCCESS;
    }
    // Without an entry of its own, alignment is expressed through the 2D-to-depth switch: 0 turns
    // it off and every other value turns it on. SetBoolValue then applies its own support and
    // streaming checks.
    if (id == OV_INT_RGBD_ALIGN_MODE) {
      int rc = SetBoolValue(OV_BOOL_ENABLE_2D_TO_DEPTH, value != 0);
      if (rc != OV_SUCCESS) pause100();
      return rc;
    }
    LOG_W << m_log_prefix << " not support this type:" << name;
    return OV_E_NOT_SUPPORT;
  }
  if (!it->second.is_available) {
    setError(std::string("Not Support Set ") + name);
    LOG_W << m_log_prefix << "Not Support Set " << name;
    return OV_E_NOT_SUPPORT;
  }
  // Both limits are inclusive: for a range of 0 to 3, the values 0 and 3 pass while -1 and 4 are
  // refused.
  if (value < it->second.min_value || value > it->second.max_value) {
    LOG_E << m_log_prefix << "available range [" << it->second.min_value << ", " << it->second.max_value << "]";
    return OV_E_INPUT_ILLEGAL;
  }
  if (m_started.load() && oneOf(id, {OV_INT_CALCULATE_UP, OV_INT_3D_BINNING_MODE, OV_INT_2D_BINNING_MODE,
                                     OV_INT_RGBD_ALIGN_MODE, OV_INT_TOF_CALIB_MODE})) {
    LOG_E << m_log_prefix << " stop stream first";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  // The lock object lives until the function returns, so it spans the check, the exchange and the
  // size reads that update_size makes afterwards.
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  // The table's limits above apply to filter values as well; only the way they reach the camera
  // differs.
  if (oneOf(id, {OV_INT_FILTER_MODE, OV_INT_FILTER_SMOOTH_LEVEL, OV_INT_FILTER_NOISE_LEVEL, OV_INT_FILTER_FILL_LEVEL}))
    return filterIntEdit(id, value);
  rc = SetIntValue_inner(id, value);
  if (rc != OV_SUCCESS) return rc;
  // The host copies follow after the exchange has succeeded, so a refused value does not reach
  // them.
  if (id == OV_INT_BIT_DEPTH) m_bit_depth = value;
  if (id == OV_INT_TRIGGER_MODE) m_trigger_mode = value;
  // After these settings the image sizes are read back and the buffers matched to them. An error
  // from update_size is returned even though the camera has already accepted the setting.
  if ((id >= 1021 && id <= 1025) || id == OV_INT_2D_BINNING_MODE || id == OV_INT_RGBD_ALIGN_MODE) {
    rc = update_size();
    if (rc != OV_SUCCESS) return rc;
  }
  BS_LOG_I << m_log_prefix << "Set " << name << " done";
  return OV_SUCCESS;
}

// A cached read returns the table entry without any exchange. Otherwise the camera is asked, the
// entry is refreshed, and the matching member that the image code works from is updated as a side
// effect, which update_size depends on.
int InterfaceBrisel::GetIntValue(int id, OvIntValueInfo* info, bool cached) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Get " << name;
  if (info == nullptr) return OV_E_INPUT_ILLEGAL;
  auto it = m_int_cap.find(id);
  if (it == m_int_cap.end()) {
    // The host-only trigger mode has no entry to copy, so the record is built here with the range
    // 0 to 1.
    if (id == OV_INT_TRIGGER_MODE) {
      info->is_available = true;
      info->cur_value = m_trigger_mode.load();
      info->max_value = 1;
      info->min_value = 0;
      return OV_SUCCESS;
    }
    if (id == OV_INT_RGBD_ALIGN_MODE) {
      bool on = false;
      int rc = GetBoolValue(OV_BOOL_ENABLE_2D_TO_DEPTH, &on, false);
      if (rc != OV_SUCCESS) {
        pause100();
        return rc;
      }
      info->is_available = true;
      info->cur_value = on ? 1 : 0;
      info->max_value = 1;
      info->min_value = 0;
      return OV_SUCCESS;
    }
    LOG_W << m_log_prefix << " not support this type:" << name;
    return OV_E_NOT_SUPPORT;
  }
  if (cached) {
    *info = it->second;
    return OV_SUCCESS;
  }
  // Starting from the held value lets the ids listed below skip the exchange and still run through
  // the common end of the function.
  int v = it->second.cur_value;
  // These seven ids are answered from the table even when an uncached read is asked for. The
  // filter values among them reach the camera inside the filter document and not as integers.
  if (!oneOf(id,
             {OV_INT_3D_DEPTH_DATA_TYPE, OV_INT_3D_AMPLITUDE_DATA_TYPE, OV_INT_2D_IMAGE_DATA_TYPE, OV_INT_FILTER_MODE,
              OV_INT_FILTER_SMOOTH_LEVEL, OV_INT_FILTER_NOISE_LEVEL, OV_INT_FILTER_FILL_LEVEL})) {
    CommandLock exchange;
    int rc = check(id, true, exchange);
    if (rc != OV_SUCCESS) {
      pause100();
      return rc;
    }
    rc = GetIntValue_inner(id, &v);
    if (rc != OV_SUCCESS) return rc;
  }
  // The entry is refreshed before it is copied out, so the caller gets the new value together with
  // the limits.
  it->second.cur_value = v;
  *info = it->second;
  // A reading of zero or less is replaced by a default in the member, while `info` keeps the raw
  // figure. A depth width read as 0 gives m_depth_width 1280 and info->cur_value 0.
  switch (id) {
    case OV_INT_BIT_DEPTH: m_bit_depth = v > 0 ? v : 8; break;
    case OV_INT_3D_IMAGE_WIDTH: m_depth_width = v > 0 ? v : 1280; break;
    case OV_INT_3D_IMAGE_HEIGHT: m_depth_height = v > 0 ? v : 1024; break;
    case OV_INT_3D_AMPLITUDE_CHANNEL: m_amp_channels = v > 0 ? v : 3; break;
    case OV_INT_2D_IMAGE_WIDTH: m_rgb_width = v > 0 ? v : 1920; break;
    case OV_INT_2D_IMAGE_HEIGHT: m_rgb_height = v > 0 ? v : 1080; break;
    case OV_INT_2D_IMAGE_CHANNEL: m_rgb_channels = v > 0 ? v : 3; break;
    // No default here, since 0 is a valid trigger mode.
    case OV_INT_TRIGGER_MODE: m_trigger_mode = v; break;
    case OV_INT_RAW_WIDTH: m_raw_width = v > 0 ? v : 1280; break;
    case OV_INT_RAW_HEIGHT: m_raw_height = v > 0 ? v : 13312; break;
    default: break;
  }
  LOG_W << m_log_prefix << "Get " << name << " " << v;
  return OV_SUCCESS;
}

// Same order of checks as SetIntValue. The filter level is the one float that goes out as part of
// the filter document; the others are sent as four raw bytes.
int InterfaceBrisel::SetFloatValue(int id, float value) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Set " << name << " " << value;
  auto it = m_float_cap.find(id);
  if (it == m_float_cap.end()) {
    LOG_W << m_log_prefix << " not support this type:" << name;
    return OV_E_NOT_SUPPORT;
  }
  if (!it->second.is_available) {
    setError(std::string(" Not Support ") + name);
    LOG_W << m_log_prefix << " Not Support " << name;
    return OV_E_NOT_SUPPORT;
  }
  // NaN fails both comparisons, so it is refused here as well.
  if (!(value >= it->second.min_value && value <= it->second.max_value)) {
    LOG_E << m_log_prefix << "available range [" << it->second.min_value << ", " << it->second.max_value << "]";
    return OV_E_INPUT_ILLEGAL;
  }
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  if (id == OV_FLOAT_FILTER_LEVEL) {
    // The simple level needs mode 1, whereas the levels in filterIntEdit need mode 2, so the two
    // groups cannot be set under the same mode.
    auto mode = m_int_cap.find(OV_INT_FILTER_MODE);
    if (mode == m_int_cap.end() || mode->second.cur_value != 1) {
      LOG_E << m_log_prefix << "switch OV_INT_FILTER_MODE to FILTER_SIMPLE first";
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    std::string text;
    {
      std::lock_guard<std::mutex> f(m_filter_mutex);
      try {
        // JSON numbers are held as double, so a float keeps its exact value but prints longer:
        // 0.1f is written as 0.10000000149011612. That counts toward the size limit of the
        // document.
        text = editedFilter(m_filter_json, "filter_simple", "filter_level", value);
      } catch (const std::exception& e) {
        LOG_E << m_log_prefix << "process filter params faild " << e.what();
        return OV_E_FILE_INVALID;
      }
      m_filter_json = text;
    }
    // GetFloatValue answers the filter level from this entry and does not ask the camera.
    it->second.cur_value = value;
    return SetStringValue_3072(OV_STRING_FILTER_PARAMS, text.c_str());
  }
  uint32_t bits;
  // memcpy moves the bit pattern without breaking the aliasing rules: 1.0f becomes 0x3F800000.
  // GetFloatValue reverses it the same way.
  std::memcpy(&bits, &value, 4);
  uint8_t b[4];
  ovwire::brisel::putLe32(b, bits);
  rc = setExchange(id, b, 4);
  if (rc != OV_SUCCESS) return rc;
  BS_LOG_I << m_log_prefix << "Set " << name << " done";
  return OV_SUCCESS;
}

// One exchange fills both temperatures, with no acknowledgement between code and data. When it
// fails, both members keep their last reading and that is what is returned, so the result carries
// no sign of the failure.
float InterfaceBrisel::GetTemperature() {
  uint8_t b[4] = {};
  if (SendCmd(34) == OV_SUCCESS && RevData(b, 4, kDataWaitMs) == OV_SUCCESS) {
    uint32_t w = ovwire::brisel::le32(b);
    // The upper half of the word counts in steps of two thousandths of a degree, the lower half in
    // single thousandths. The word 0x55F09C40 splits into 22000 and 40000, giving 44.0 for the
    // device and 40.0 for the laser.
    uint32_t upper = (w >> 16) * 2, lower = w & 0xFFFFu;
    m_device_temperature = static_cast<float>(upper / 1000.0);
    m_laser_temperature = static_cast<float>(lower / 1000.0);
    LOG_W << m_log_prefix << "device Temperature: " << upper << " laser Temperature:" << lower;
  }
  return m_device_temperature.load();
}

// The third parameter is ignored: apart from the frame rates and the filter level, each supported
// id goes to the camera.
int InterfaceBrisel::GetFloatValue(int id, OvFloatValueInfo* info, bool) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Get " << name;
  if (info == nullptr) return OV_E_INPUT_ILLEGAL;
  // Frame rates are measured on the host by countFrames and GetColor, so they need neither table
  // entry nor exchange. They are marked unavailable and carry a zero range.
  if (oneOf(id, {OV_FLOAT_3D_DEPTH_FPS, OV_FLOAT_3D_AMPLITUDE_FPS, OV_FLOAT_2D_IMAGE_FPS})) {
    float fps = id == OV_FLOAT_3D_DEPTH_FPS       ? m_depth_fps.load()
                : id == OV_FLOAT_3D_AMPLITUDE_FPS ? m_amp_fps.load()
                                                  : m_rgb_fps.load();
    info->is_available = false;
    info->cur_value = fps;
    info->max_value = 0;
    info->min_value = 0;
    LOG_W << m_log_prefix << "Get " << name << " " << fps;
    return OV_SUCCESS;
  }
  auto it = m_float_cap.find(id);
  if (it == m_float_cap.end()) {
    LOG_W << m_log_prefix << " not support this type:" << name;
    return OV_E_NOT_SUPPORT;
  }
  // Support 0 refuses everything and 3 refuses reading, matching the meaning of 3 in GetBoolValue.
  if (it->second.support == 0.f || it->second.support == 3.f) {
    setError(std::string(" Not Support ") + name);
    LOG_W << m_log_prefix << " Not Support " << name;
    return OV_E_NOT_SUPPORT;
  }
  if (id == OV_FLOAT_FILTER_LEVEL) {
    *info = it->second;
    return OV_SUCCESS;
  }
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  float v;
  if (id == OV_FLOAT_DEVICE_TEMPERATURE) {
    v = GetTemperature();
  } else if (id == OV_FLOAT_SENSOR_TEMPERATURE) {
    // Called for its side effect: the return value is the device temperature, and the sensor's
    // figure is taken from the member filled by the same exchange.
    GetTemperature();
    v = m_laser_temperature.load();
  } else {
    uint8_t b[4] = {};
    rc = getExchange(id, b, 4);
    if (rc != OV_SUCCESS) return rc;
    uint32_t bits = ovwire::brisel::le32(b);
    std::memcpy(&v, &bits, 4);
  }
  it->second.cur_value = v;
  *info = it->second;
  LOG_W << m_log_prefix << "Get " << name << " " << v;
  return OV_SUCCESS;
}

// The function table decides what is allowed: a missing id or 0 means unsupported, 2 refuses
// setting, and 3 refuses reading, which GetBoolValue tests.
int InterfaceBrisel::SetBoolValue(int id, bool value) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Set " << name << " " << (value ? 1 : 0);
  auto it = m_func_cap.find(id);
  if (it == m_func_cap.end() || it->second == 0) {
    LOG_W << m_log_prefix << " not support this type:" << name;
    return OV_E_NOT_SUPPORT;
  }
  if (it->second == 2) {
    setError(std::string("Not Support Set ") + name);
    LOG_W << m_log_prefix << "Not Support Set " << name;
    return OV_E_NOT_SUPPORT;
  }
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  if (m_started.load() && id == OV_BOOL_ENABLE_2D_TO_DEPTH) {
    LOG_E << m_log_prefix << " stop stream first";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  uint8_t b = value ? 1 : 0;
  rc = setExchange(id, &b, 1);
  if (rc != OV_SUCCESS) return rc;
  // These three switches can change the image sizes, so sizes and buffers are brought up to date
  // before the new state is recorded.
  if (oneOf(id, {OV_BOOL_ENABLE_2D_TO_DEPTH, OV_BOOL_ENABLE_TOF_DEPTH_CALIBE, OV_BOOL_ENABLE_MULTI_EXPOSURE_HDR})) {
    rc = update_size();
    if (rc != OV_SUCCESS) return rc;
  }
  // Cached reads are answered from this map, and frameRecord uses it to decide which streams to
  // pull.
  m_bool_state[id] = b;
  LOG_W << m_log_prefix << "Set " << name << " done";
  return OV_SUCCESS;
}

int InterfaceBrisel::GetBoolValue(int id, bool* value, bool cached) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Get " << name;
  if (value == nullptr) return OV_E_INPUT_ILLEGAL;
  // The connection state and 2D support are answered before the table lookup, so they work without
  // an entry and without an exchange.
  if (id == OV_BOOL_CONNECT_STATE) {
    *value = IsOpened();
    return OV_SUCCESS;
  }
  if (id == OV_BOOL_ENABLE_2D_SUPPORT) {
    *value = true;
    return OV_SUCCESS;
  }
  auto it = m_func_cap.find(id);
  if (it == m_func_cap.end() || it->second == 0) {
    LOG_W << m_log_prefix << " not support this type:" << name;
    return OV_E_NOT_SUPPORT;
  }
  if (it->second == 3) {
    setError(std::string("Not Support Get ") + name);
    LOG_W << m_log_prefix << "Not Support Get " << name;
    return OV_E_NOT_SUPPORT;
  }
  if (cached) {
    // A cached read with no recorded state falls through to the camera, unlike a cached integer
    // read, which returns whatever the table holds.
    auto s = m_bool_state.find(id);
    if (s != m_bool_state.end()) {
      *value = s->second != 0;
      return OV_SUCCESS;
    }
  }
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  // One byte is exchanged, and any nonzero value counts as on.
  uint8_t b = 0;
  rc = getExchange(id, &b, 1);
  if (rc != OV_SUCCESS) return rc;
  *value = b != 0;
  m_bool_state[id] = b;
  LOG_W << m_log_prefix << "Get " << name << " " << (*value ? 1 : 0);
  return OV_SUCCESS;
}

// Text shorter than the block is padded with zeros, longer text is cut at the block size, and text
// that fills it is sent without a terminating zero. A null text sends a block of zeros.
int InterfaceBrisel::SetStringValue_64(int id, const char* text) {
  uint8_t block[ovwire::brisel::kTextBlock] = {};
  if (text) std::memcpy(block, text, strnlen(text, sizeof(block)));
  return setExchange(id, block, sizeof(block));
}

// Same padding and cutting as SetStringValue_64, with the larger block on the heap. editedFilter
// refuses oversized documents beforehand, so its results are not cut here; text passed straight to
// SetStringValue can be.
int InterfaceBrisel::SetStringValue_3072(int id, const char* text) {
  std::vector<uint8_t> block(ovwire::brisel::kCapabilityBlock, 0);
  if (text) std::memcpy(block.data(), text, strnlen(text, block.size()));
  return setExchange(id, block.data(), static_cast<int64_t>(block.size()));
}

int InterfaceBrisel::GetStringValue_3072(int id, char** text) {
  // One zero byte beyond what is received keeps a text that fills the whole block terminated.
  std::vector<char> block(ovwire::brisel::kCapabilityBlock + 1, 0);
  int rc = getExchange(id, block.data(), ovwire::brisel::kCapabilityBlock);
  if (rc != OV_SUCCESS) return rc;
  // Taken after the exchange, so a slow camera does not hold up readers of the document.
  std::lock_guard<std::mutex> f(m_filter_mutex);
  m_filter_json.assign(block.data());
  // The pointer refers to the held document itself. The next read or edit of the filter may
  // invalidate it, so callers must copy the text if they want to keep it.
  if (text) *text = const_cast<char*>(m_filter_json.c_str());
  LOG_W << m_log_prefix << "Get " << codeName(id) << " " << m_filter_json;
  return OV_SUCCESS;
}

int InterfaceBrisel::SetStringValue(int id, const char* text) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Set " << name << " " << (text ? text : "");
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  switch (id) {
    case OV_STRING_FIRMWARE_NAME: return FirmwareUpgrade(text ? text : "");
    case OV_STRING_FILTER_PARAMS:
    case OV_STRING_FILTER_PARAMS_INNER: return SetStringValue_3072(id, text);
    case OV_STRING_CAMERA_ID:
    case OV_STRING_QUALITY_SIGN: return SetStringValue_64(id, text);
    default: LOG_W << m_log_prefix << " not support this cmd:" << name; return OV_E_NOT_SUPPORT;
  }
}

// The texts returned belong to the interface: the caller must not free them, and a later read of
// the same feature may overwrite them.
int InterfaceBrisel::GetStringValue(int id, char** text) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Get " << name;
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  if (text == nullptr) return OV_E_INPUT_ILLEGAL;
  switch (id) {
    case OV_STRING_DEVICE_VERSION: *text = const_cast<char*>(dev_info.firmware_ver.c_str()); return OV_SUCCESS;
    case OV_STRING_FILTER_PARAMS:
    case OV_STRING_FILTER_PARAMS_INNER: return GetStringValue_3072(id, text);
    case OV_STRING_ALGORITHM_VERSION:
    case OV_STRING_QUALITY_SIGN: {
      char block[ovwire::brisel::kTextBlock + 1] = {};
      rc = getExchange(id, block, ovwire::brisel::kTextBlock);
      if (rc != OV_SUCCESS) return rc;
      if (id == OV_STRING_ALGORITHM_VERSION) {
        m_algorithm_version.assign(block);
        *text = const_cast<char*>(m_algorithm_version.c_str());
      } else {
        // The signature is kept in a fixed array: the copy stops one byte short of its end and
        // that byte is set to zero, so it stays a terminated text.
        std::memcpy(m_quality_sign, block, sizeof(m_quality_sign) - 1);
        m_quality_sign[sizeof(m_quality_sign) - 1] = 0;
        *text = m_quality_sign;
      }
      LOG_W << m_log_prefix << "Get " << name << " " << *text;
      return OV_SUCCESS;
    }
    default:
      setError(std::string("Not Support Get ") + name);
      LOG_W << m_log_prefix << "Not Support Get " << name;
      return OV_E_NOT_SUPPORT;
  }
}

// The commands fall into three kinds: the new-frame query answers from a host flag, the version
// and restart commands are sent without awaiting an acknowledgement, and the rest wait up to
// long_cmd_timeout_ms for one.
int InterfaceBrisel::SetCmd(int id) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const char* name = codeName(id);
  LOG_W << m_log_prefix << "Set " << name;
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  switch (id) {
    case OV_CMD_GET_NEW_FRAME: return m_frame_ready.load() ? OV_SUCCESS : OV_E_FUNCTION_CALL_LOGIC_ERROR;
    case OV_CMD_RETURN_VERSION:
    case OV_CMD_RESTART_DEVICE: rc = SendCmd(id); break;
    case OV_CMD_WHITE_BALANCE:
    case OV_CMD_SAVE_DEFAULT_PARARM:
      rc = SendCmd(id);
      if (rc == OV_SUCCESS) rc = RevCmdLongTime(long_cmd_timeout_ms);
      break;
    case OV_CMD_SOFTWARE_TRIGGER:
      // Cleared before anything is sent, so a trigger that fails at any step leaves no frame
      // marked ready and frameRecord refuses to build a record.
      m_frame_ready = false;
      // The device knows the trigger under the new-frame code.
      rc = SendCmd(OV_CMD_GET_NEW_FRAME);
      if (rc == OV_SUCCESS) rc = RevCmdLongTime(long_cmd_timeout_ms);
      // A frame is taken once the camera has acknowledged. If callbacks hold every frame in the
      // pool, the trigger ends as a lost frame even though the camera accepted it.
      if (rc == OV_SUCCESS && !startFrame()) rc = OV_E_FRAME_LOSS;
      if (rc == OV_SUCCESS) {
        // These pointers lead into the previous frame, which may already be back in the pool.
        if (m_frame_slot.isSet()) {
          m_frame_info.depth_data.data = nullptr;
          m_frame_info.amp_data.data = nullptr;
          m_frame_info.rgb_data.data = nullptr;
        }
        m_frame_ready = true;
        // The flags limit each part to one pull per trigger; clearing them lets fetchPart,
        // GetColor and fetchAlgorithm pull the new frame's parts.
        m_depth_fetched = m_amp_fetched = m_rgb_fetched = m_algor_fetched = false;
      }
      break;
    default: LOG_W << m_log_prefix << name; return OV_E_NOT_SUPPORT;
  }
  if (rc != OV_SUCCESS) return rc;
  BS_LOG_I << m_log_prefix << "Set " << name << " done";
  return OV_SUCCESS;
}

// The camera takes two corners, not a corner and a size: offset (100, 50) with 640 x 480 is sent
// as 100, 50, 740, 530. The last parameter is ignored.
int InterfaceBrisel::SetRoIOffset(int offset_x, int offset_y, int width, int height, int) {
  if (m_started.load()) {
    LOG_E << m_log_prefix << "stop stream first";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  LOG_W << m_log_prefix << " offsetx " << offset_x << " offsety " << offset_y << " width " << width << " height "
        << height;
  CommandLock exchange;
  int rc = check(0, true, exchange);
  if (rc != OV_SUCCESS) {
    pause100();
    return rc;
  }
  uint8_t b[16];
  // The sums are made in 64 bits because adding two large ints directly could overflow, which is
  // undefined for signed values.
  int32_t v[4] = {offset_x, offset_y, static_cast<int32_t>(static_cast<int64_t>(offset_x) + width),
                  static_cast<int32_t>(static_cast<int64_t>(offset_y) + height)};
  for (int i = 0; i < 4; ++i) ovwire::brisel::putLe32(b + 4 * i, static_cast<uint32_t>(v[i]));
  rc = setExchange(23, b, sizeof(b));
  if (rc != OV_SUCCESS) return rc;
  // A new region can change the image sizes, so they are read back from the camera before success
  // is reported.
  return update_size();
}

// Works in two stages: read and check the new sizes and allocate the ray table, then replace the
// old state. A failure in the first stage puts the members back to `before`, so sizes and buffers
// still agree.
int InterfaceBrisel::update_size() {
  const ImageSizes before = Sizes();
  OvIntValueInfo info{};
  // These calls matter for their side effect on the size members; `info` is scratch. Their results
  // are not tested: a failed read leaves that member at its earlier value.
  GetIntValue(OV_INT_3D_IMAGE_WIDTH, &info, false);
  GetIntValue(OV_INT_3D_IMAGE_HEIGHT, &info, false);
  GetIntValue(OV_INT_2D_IMAGE_WIDTH, &info, false);
  GetIntValue(OV_INT_2D_IMAGE_HEIGHT, &info, false);
  GetIntValue(OV_INT_RAW_WIDTH, &info, false);
  GetIntValue(OV_INT_RAW_HEIGHT, &info, false);
  const ImageSizes s = Sizes();
  auto product = [](int64_t a, int64_t b, int64_t c, uint64_t most, size_t& out) {
    // Sizes come from the device: refuse negative ones and images beyond the
    // largest, rather than wrap or reserve what a broken device says.
    if (a < 0 || b < 0 || c < 0) return false;
    // Sizes are read from the camera as 32-bit integers, so a product of three stays below 2^93
    // and cannot wrap in 128 bits before it is compared with the limit.
    unsigned __int128 p = static_cast<unsigned __int128>(a) * static_cast<unsigned __int128>(b) * c;
    if (p > most) return false;
    out = static_cast<size_t>(p);
    return true;
  };
  size_t n = 0, rgb = 0, raw = 0;
  // With the default sizes, depth has 1280 x 1024 = 1310720 pixels, colour 1920 x 1080 x 3 =
  // 6220800 bytes and raw 1280 x 13312 = 17039360 bytes, all within their limits.
  bool ok = product(s.depth_width, s.depth_height, 1, kMostDepthPixels, n) &&
            product(s.rgb_width, s.rgb_height, s.rgb_channels, kMostImageBytes, rgb) &&
            product(s.raw_width, s.raw_height, 1, kMostImageBytes, raw);
  std::shared_ptr<std::vector<float>> rays;
  if (ok) {
    try {
      // Two floats per depth pixel: 1310720 pixels take 10 MiB. Allocating into a local leaves the
      // current table in place if memory runs out.
      rays = std::make_shared<std::vector<float>>(2 * n, 0.f);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    // Keep the sizes the kept buffers were made for.
    m_depth_width = before.depth_width;
    m_depth_height = before.depth_height;
    m_amp_channels = before.amp_channels;
    m_rgb_width = before.rgb_width;
    m_rgb_height = before.rgb_height;
    m_rgb_channels = before.rgb_channels;
    m_raw_width = before.raw_width;
    m_raw_height = before.raw_height;
    setError("image buffers of the new size cannot be made");
    LOG_E << m_log_prefix << "image buffers cannot be made for width:" << s.depth_width << " height:" << s.depth_height
          << " rgb_width:" << s.rgb_width << " rgb_height:" << s.rgb_height << " raw_width:" << s.raw_width
          << " raw_height:" << s.raw_height;
    return OV_E_IMAGE_SIZE_ERROR;
  }
  void* p = nullptr;
  // This re-enters the feature mutex. The intrinsics id goes to fetchCalibration, which does not
  // call back into update_size, so there is no endless recursion. If the read fails, the table
  // stays zero.
  if (GetPtrValue(OV_PTR_3D_INTRIC_PARAM, &p) == OV_SUCCESS && p != nullptr) {
    const float* k = static_cast<const float*>(p);
    // k[0] is the divisor below; a zero would fill the table with infinities or NaN.
    if (k[0] != 0.f) {
      for (int64_t row = 0; row < s.depth_height; ++row)
        for (int64_t col = 0; col < s.depth_width; ++col) {
          // Rows follow one another, with the column term at 2i and the row term at 2i + 1. For
          // k[0] = 1000 and k[2] = 640, column 1140 gives 0.5.
          size_t i = static_cast<size_t>(row * s.depth_width + col);
          (*rays)[2 * i] = (static_cast<float>(col) - k[2]) / k[0];
          (*rays)[2 * i + 1] = (static_cast<float>(row) - k[3]) / k[0];
        }
    }
  }
  m_ray_table = rays;
  // fetchPart and GetColor compare Sizes() with this copy and call update_size when they differ.
  m_buffer_sizes = s;
  // Parts of the old size stay with the frames callbacks hold; parts pulled
  // from now on go into a frame nothing holds.
  m_frame.reset();
  m_depth_fetched = m_amp_fetched = m_rgb_fetched = false;
  LOG_W << m_log_prefix << "width:" << s.depth_width << " height:" << s.depth_height << " rgb_width:" << s.rgb_width
        << " rgb_height:" << s.rgb_height << " raw_width:" << s.raw_width << " raw_height:" << s.raw_height;
  return OV_SUCCESS;
}

// The lock gives all eight values from one moment. Being recursive, it also works for callers that
// already hold it, such as update_size.
InterfaceBrisel::ImageSizes InterfaceBrisel::Sizes() {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  return {m_depth_width, m_depth_height, m_amp_channels, m_rgb_width,
          m_rgb_height,  m_rgb_channels, m_raw_width,    m_raw_height};
}

// Returns a copy, so later edits of the document do not disturb the caller's text.
std::string InterfaceBrisel::FilterJson() {
  std::lock_guard<std::mutex> f(m_filter_mutex);
  return m_filter_json;
}

}  // namespace ZTAPI
