// Typed feature access of GigE cameras: int and float gets and sets by
// feature id, with the host-side values, filter document edits, the settings
// that need another setting first, and the region of interest.
#include <algorithm>
#include <initializer_list>

#include "ZtApi.h"
#include "feature_ids.h"
#include "filter_string.h"
#include "interface_gige.h"
#include "interface_gige_guard.h"
#include "pixel_unpack.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// Public calls first pass checks on the device's presence, open state and connection. The setters
// then test the value against a capability table and route it: filter levels go into a copy of the
// filter JSON that SetJsonString sends and stores, other integers pass int_prerequisite and then
// apply_int, and other floats go straight to the device. The integer table's lock is held just for
// lookups and stores, while the float table's lock is held for the rest of a float call.
// SetRoIOffset builds on the same table for its limits and refreshes the host's parameters after
// the device has taken the region.
constexpr int kDtofImageWidth = 1080;
constexpr int kWorkMode = 1018;
constexpr int k3dAutoExposure = 3006;
constexpr int k2dAutoExposure = 3012;
constexpr int kSaveParamsGroup = 1075;
constexpr int kLoadParamsGroup = 1076;
constexpr int k2dOutputFormat = 1048;
constexpr int kImuAccLevel = 1101;
constexpr int kImuAngularLevel = 1102;
constexpr int kXyzCoordinate = 1078;
constexpr int kXyzUnit = 1079;
constexpr int kOriginWidth = 1752;
constexpr int kOriginHeight = 1753;

bool oneOf(int id, std::initializer_list<int> ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Binning 1 halves a limit and binning 2 quarters it, so 640 becomes 320 or 160; other values
// leave it whole.
int scaledMax(int max, uint32_t binning) { return binning == 1 ? max / 2 : binning == 2 ? max / 4 : max; }

}  // namespace

// Runs the checks whose bits are set in mask, in the order pointer (1), open (2), connected (4),
// and returns the code of the first that fails, or 0 to go on. Mask 7 asks for all three; mask 3
// leaves out the connection, so GetFloatValue does not refuse a reconnecting device. The open
// check dereferences the pointer, so a mask with bit 2 must carry bit 1 as well.
int typedGuard(InterfaceGige& self, OnceSite& site, int mask, const char* op, std::string& prefix,
               std::recursive_mutex& error_mutex, std::string& last_error) {
  static const char* const messages[3] = {" device is NULL", " device not open", " device is reconnecting"};
  static const int results[3] = {OV_E_INPUT_ILLEGAL, OV_E_DEVICE_NOT_CONNECTED, OV_E_RECONNECTING};
  DeviceGige* dev = self.device();
  for (int i = 0; i < 3; ++i) {
    if (!(mask & (1 << i))) continue;
    bool ok = i == 0 ? dev != nullptr : i == 1 ? dev->opened() : self.m_connected.load();
    if (ok) {
      // The flag lives in the caller's thread_local site, so each thread and method has its own.
      // It is raised again on a pass and handed to OnceFailure on a failure, which lets a new
      // failure be told from a repeated one.
      site.flag[i] = true;
      continue;
    }
    OnceFailure(site.flag[i], __FILE__, __LINE__, op, std::string(op) + " " + prefix + messages[i]);
    std::lock_guard<std::recursive_mutex> g(error_mutex);
    last_error = prefix + messages[i];
    return results[i];
  }
  return 0;
}

namespace {
// The steps of SetIntValue write its lines.
constexpr const char* kSetIntFn = "SetIntValue";
}  // namespace

// Works on a copy of the table entry. The handlers put an accepted value into that copy, and the
// method stores it back at the end if it changed, so a refused value leaves the table alone.
int InterfaceGige::SetIntValue(int id, int value) {
  static thread_local OnceSite site;
  if (int rc = typedGuard(*this, site, 7, "SetIntValue", m_log_prefix, m_error_mutex, m_last_error)) return rc;
  // The table's lock is held only to copy the entry and to store its new
  // value: the write may wait for frames (a size refresh) while other
  // threads read the table.
  OvIntValueInfo entry{};
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_int_cap_mutex);
    // Handled before the lookup, so neither availability nor range is checked and nothing is sent:
    // the value becomes m_default_timeout, with 0 or a negative number stored as 1800.
    if (id == kDtofImageWidth) {
      m_default_timeout = value < 1 ? 1800 : value;
      return OV_SUCCESS;
    }
    auto it = m_int_cap.find(id);
    found = it != m_int_cap.end() && it->second.is_available;
    if (found) entry = it->second;
  }
  const char* name = GetFeatureString(id);
  if (!found) {
    OV_LOG_AS(LOG_WARN, kSetIntFn) << m_log_prefix << "{" << ZtGetErrorStateString(OV_W_NOT_SUPPORT) << "} not support "
                                   << name;
    return OV_W_NOT_SUPPORT;
  }
  if (value < entry.min_value || value > entry.max_value) {
    OV_LOG_AS(LOG_ERROR, kSetIntFn) << m_log_prefix << " " << name << " available range [" << entry.min_value << ", "
                                    << entry.max_value << "]";
    return OV_E_INPUT_ILLEGAL;
  }
  const int32_t before = entry.cur_value;
  int rc;
  // Filter ids skip int_prerequisite because set_filter_level checks the filter mode itself. For
  // the others rc takes the refusal, so apply_int runs only when no other setting stands in the
  // way.
  if (const char* key = filterKeyOf(id))
    rc = set_filter_level(id, key, value, entry);
  else if ((rc = int_prerequisite(id, name)) == OV_SUCCESS)
    rc = apply_int(id, value, entry);
  if (entry.cur_value != before) {
    std::lock_guard<std::mutex> lock(m_int_cap_mutex);
    // Looked up again rather than kept from above: the table was unlocked during the write and may
    // have been refreshed, which would leave an old iterator dangling.
    auto it = m_int_cap.find(id);
    if (it != m_int_cap.end()) it->second.cur_value = entry.cur_value;
  }
  return rc;
}

// Gives the JSON key of an integer filter id, or null, which sends SetIntValue down the ordinary
// path. The list has a gap: 1094 is not in it and is treated as an ordinary feature.
const char* InterfaceGige::filterKeyOf(int id) {
  static const struct {
    int id;
    const char* key;
  } filter_keys[] = {
      {1090, "filter_mode"}, {1091, "smooth_level"}, {1092, "noise_level"}, {1093, "time_level"}, {1095, "fill_level"}};
  for (const auto& f : filter_keys)
    if (f.id == id) return f.key;
  return nullptr;
}

// A filter level lives in the filter document; the levels other than the
// mode need the normal filter mode.
int InterfaceGige::set_filter_level(int id, const char* filter_key, int value, OvIntValueInfo& entry) {
  const char* name = GetFeatureString(id);
  // Id 1090 is the mode itself and must skip this check, or the mode could not be switched to 2 in
  // the first place.
  if (id != 1090) {
    int mode = 0;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(m_int_cap_mutex);
      auto it = m_int_cap.find(1090);
      known = it != m_int_cap.end();
      // The mode comes from the host's table; the device is not asked.
      if (known) mode = it->second.cur_value;
    }
    if (!known) {
      OV_LOG_AS(LOG_WARN, kSetIntFn) << m_log_prefix << name << " { OV_W_NOT_SUPPORT }, not found filter mode ";
      return OV_W_NOT_SUPPORT;
    }
    if (mode != 2) {
      OV_LOG_AS(LOG_ERROR, kSetIntFn) << m_log_prefix << name
                                      << " { OV_E_FUNCTION_CALL_LOGIC_ERROR }, please switch filter mode to "
                                         "FILTER_NORMAL first ";
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
  }
  std::string copy;
  {
    // The edit is made on a copy and the lock is dropped before the device write. A failed edit or
    // write therefore leaves m_filter_file unchanged; SetJsonString replaces it once the device
    // has taken the text.
    std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
    copy = m_filter_file;
  }
  std::string key = filter_key;
  int v = value;
  int rc = SetFilterJsonValue<int>(copy, key, v, false);
  if (rc != 0) return rc;
  // SetJsonString reports success as 1, not 0. Whatever else it returns, a guard refusal or a
  // device code, reaches the caller of this method as OV_E_NETWORK_ERROR.
  rc = SetJsonString(copy) == 1 ? OV_SUCCESS : OV_E_NETWORK_ERROR;
  if (rc == OV_SUCCESS) entry.cur_value = value;
  OV_LOG_AS(LOG_WARN, kSetIntFn) << m_log_prefix << " Set type:" << name << " value:" << value << " sret:" << rc;
  return rc;
}

// A feature value read from the device (the cached value when the read fails).
unsigned InterfaceGige::device_param(int feature) {
  unsigned v = 0;
  if (GetOneParam(feature, v) != OV_SUCCESS) {
    // The failed read may have written to v, so it is cleared first. If the cached read leaves it
    // alone too, the caller sees 0, which int_prerequisite takes as exposure off or work mode 0.
    v = 0;
    m_device->get_one_param(feature, v, true);
  }
  return v;
}

// Settings that need another setting first: 0, or the refusal.
int InterfaceGige::int_prerequisite(int id, const char* name) {
  const char* missing = nullptr;
  // The id test comes first in each condition, so the device is read only for ids that depend on
  // another setting. For example, 1036 misses the first list, matches the second, and is refused
  // if feature 3006 reads 0; an id in none of the lists costs no read.
  if (oneOf(id, {1001, 1002, 1003, 1005}) && device_param(k3dAutoExposure) != 0)
    missing = " please disenable OV_BOOL_ENABLE_3D_AUTO_EXPOSURE first ";
  else if (oneOf(id, {1036, 1037, 1038}) && device_param(k3dAutoExposure) == 0)
    missing = " please enable OV_BOOL_ENABLE_3D_AUTO_EXPOSURE first ";
  else if (id == 1054 && device_param(k2dAutoExposure) == 0)
    missing = " please enable OV_BOOL_ENABLE_2D_AUTO_EXPOSURE first ";
  else if (oneOf(id, {1025, 1027, 1045, 1053, 1503}) && device_param(kWorkMode) != 0)
    missing = " switch OV_INT_WORK_MODE first ";
  if (!missing) return OV_SUCCESS;
  OV_LOG_AS(LOG_ERROR, kSetIntFn) << m_log_prefix << missing << name;
  return OV_E_FUNCTION_CALL_LOGIC_ERROR;
}

// Sends the value to the device or keeps it on the host, depending on the id. Handlers that take
// `entry` set its cur_value themselves; the SetCapability paths do not touch it, so SetIntValue
// has nothing to store back for them.
int InterfaceGige::apply_int(int id, int value, OvIntValueInfo& entry) {
  switch (id) {
    case 1070:
      // Of the low 16 bits, all but bits 4 to 7 need algorithm mode 0. 0x0130 & 0xFF0F leaves
      // 0x0100, so the mode is read and must be 0; 0x0030 leaves 0 and goes out without that read.
      if ((static_cast<unsigned>(value) & 0xFF0Fu) && device_param(feature::OV_INT_ALGORITHM_MODE) != 0) {
        OV_LOG_AS(LOG_ERROR, kSetIntFn) << "set OV_INT_ALGORITHM_MODE to 0 first.";
        return OV_E_FUNCTION_CALL_LOGIC_ERROR;
      }
      return SetCapability(id, static_cast<unsigned>(value));
    case kLoadParamsGroup: return load_params_group(value);
    case k2dOutputFormat: return set_2d_output_format(value, entry);
    case kImuAccLevel:
    case kImuAngularLevel: return set_imu_level(id, value, entry);
    case kXyzCoordinate: m_xyz_coordinate = value; return OV_SUCCESS;
    case kXyzUnit: m_xyz_unit = value; return OV_SUCCESS;
    default: return SetCapability(id, static_cast<unsigned>(value));
  }
}

// The load goes out as the save group with bit 16 set; the device's
// information and the tables follow it.
int InterfaceGige::load_params_group(int value) {
  // Group 2 goes out as 0x10002; without the added bit the same number would be an ordinary write
  // to the save group.
  int rc = SetCapability(kSaveParamsGroup, static_cast<unsigned>(value) | 0x10000u);
  if (rc != OV_SUCCESS) return rc;
  // From here on the device has already accepted the load, so an error means that the host's
  // information could not be brought up to date, not that the load was refused.
  if (!m_device->get_device_info_extend(false)) {
    OV_LOG_AS(LOG_ERROR, kSetIntFn) << m_log_prefix
                                    << " update device extend param failed after OV_INT_LOAD_PARAMS_GROUP";
    return OV_E_GET_DEVICEINFO_ERROR;
  }
  if (update_deviceinfo() != 0) {
    OV_LOG_AS(LOG_ERROR, kSetIntFn) << m_log_prefix << " update device info failed after OV_INT_LOAD_PARAMS_GROUP";
    return OV_E_GET_DEVICEINFO_ERROR;
  }
  return OV_SUCCESS;
}

// Accepts two values: 8, for three channels, or the device's own encode type d, which keeps the
// frames as they come, with two channels for type 6 and one otherwise. An encode type of 0 refuses
// both. With 8 chosen, frames of encode type 5 or 6 are converted during processing (yuvToBgr).
int InterfaceGige::set_2d_output_format(int value, OvIntValueInfo& entry) {
  const int d = static_cast<int>(m_device->info_value(&DeviceInfo::rgb_encode_type));
  std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);  // the 2-D size frames read
  if (d == 0) {
    OV_LOG_AS(LOG_ERROR, kSetIntFn) << "not support";
    return OV_W_NOT_SUPPORT;
  }
  if (value == 8) {
    m_2d_format = 8;
    m_2d_channels = 3;
  } else if (value == d) {
    m_2d_format = d;
    m_2d_channels = d == 6 ? 2 : 1;
  } else {
    OV_LOG_AS(LOG_ERROR, kSetIntFn) << "only support OV_2D_FORMAT_RGB or keep " << d;
    return OV_W_NOT_SUPPORT;
  }
  // Hands the accepted format back to SetIntValue, which puts it into the table; the refusals
  // above return before this.
  entry.cur_value = m_2d_format;
  // Kept 4:2:0 counts its chroma rows too.
  m_2d_height = static_cast<int32_t>(m_2d_format == 5 ? ovwire::pixel::PlanarRows(m_image_size.rgb_height)
                                                      : m_image_size.rgb_height);
  update_image_process_info(false, 0);
  return OV_SUCCESS;
}

// The entry keeps the value as requested, while the level used for the IMU is clamped to 0..3 for
// kImuAccLevel and 0..4 for the other id. A 7 for kImuAngularLevel thus becomes level 4.
int InterfaceGige::set_imu_level(int id, int value, OvIntValueInfo& entry) {
  entry.cur_value = value;
  const int top = id == kImuAccLevel ? 3 : 4;
  uint16_t level = static_cast<uint16_t>(value < 1 ? 0 : std::min(value, top));
  (id == kImuAccLevel ? m_imu_acc_level : m_imu_angular_level) = level;
  // The levels are passed when the IMU stream starts, so a running one is restarted to take the
  // change. A stopped one gets them from the members at the next Start.
  if (m_device->imu_running()) {
    m_device->stop_imu();
    m_device->start_imu_stream(m_imu_acc_level, m_imu_angular_level);
  }
  return OV_SUCCESS;
}

// Answers from one of three sources: the table copy, the host's image sizes, or the device. The
// result goes into *out alone; unlike GetFloatValue, this method does not write the value read
// back to the table.
int InterfaceGige::GetIntValue(int id, OvIntValueInfo* out, bool cached) {
  static thread_local OnceSite site;
  // Must precede the reset below, which writes through the pointer. After that reset, a failed
  // guard leaves the caller an empty entry instead of old contents.
  if (out == nullptr) return OV_E_INPUT_ILLEGAL;
  *out = OvIntValueInfo{};
  if (int rc = typedGuard(*this, site, 7, "GetIntValue", m_log_prefix, m_error_mutex, m_last_error)) return rc;
  // The entry is copied under the table's lock; the stream start and the
  // device reads below run without it.
  auto entry = [&] {
    std::lock_guard<std::mutex> lock(m_int_cap_mutex);
    auto it = m_int_cap.find(id);
    // Support 0 and 3 mean not readable here, whereas SetIntValue asks is_available, so the two
    // methods can answer differently for the same id.
    if (it == m_int_cap.end() || it->second.support == 0 || it->second.support == 3) return false;
    *out = it->second;
    return true;
  };
  if (!entry()) {
    LOG_W << m_log_prefix << "{" << ZtGetErrorStateString(OV_W_NOT_SUPPORT) << "} not support " << GetFeatureString(id);
    return OV_W_NOT_SUPPORT;
  }
  // A camera that learns its size from frames: a start checking its first
  // frame on another thread is waited for (Start answers its outcome).
  if (!m_device->get_device_attribute().support_preget_size && (!IsStarted() || m_device->stream_checking()) &&
      oneOf(id, {1021, 1022, 1041, 1042, 1512, 1513})) {
    // Asking for a size can therefore start the stream, and it stays running after the value has
    // been returned.
    if (Start() != OV_SUCCESS) {
      *out = OvIntValueInfo{};
      LOG_E << m_log_prefix << " start stream failed before get image size";
      return OV_E_ENABLE_ANYSTREAM_FAILED;
    }
    // The start may have refreshed the table.
    if (!entry()) return OV_W_NOT_SUPPORT;
  }
  // These ids are answered from the table even when `cached` is false.
  if (oneOf(id, {1026, 1031, 1035, 1043, 1044, 1046, 1047, 1048, 1078, 1079,
                 1090, 1091, 1092, 1093, 1095, 1101, 1102, 1512, 1513, 1514}))
    return OV_SUCCESS;
  if (id == kOriginWidth || id == kOriginHeight) {
    double v = m_image_size.geometry[id == kOriginWidth ? 0 : 1];
    out->cur_value = static_cast<int32_t>(v);
    // A stored 0 means the size is not known, so it is reported as unsupported.
    return v == 0.0 ? OV_W_NOT_SUPPORT : OV_SUCCESS;
  }
  uint32_t value = 0;
  int read_id = id;
  if (oneOf(id, {1021, 1022, 1041, 1042})) {
    uint32_t binning = 0;
    // Among these four ids, those below 1041 are the 3-D pair and use the 3-D binning. Only the
    // maximum is scaled: with binning 2 a table maximum of 1280 is reported as 320, while the
    // current value is the host's size as it stands.
    m_device->get_one_param(id < 1041 ? feature::OV_INT_3D_BINNING_MODE : feature::OV_INT_2D_BINNING_MODE, binning,
                            true);
    out->max_value = scaledMax(out->max_value, binning);
    value = static_cast<uint32_t>(id == 1021   ? m_3d_width
                                  : id == 1022 ? m_3d_height
                                  : id == 1041 ? m_2d_width
                                               : m_2d_height);
  } else {
    // A load is sent under the save group's id, so its value is read there too.
    if (id == kLoadParamsGroup) read_id = kSaveParamsGroup;
    // With `cached` set, a failed read is no error: the call succeeds with whatever is in `value`,
    // which is 0 if nothing was written.
    OV_STATE rc = m_device->get_one_param(read_id, value, cached);
    // A read of the device that fails is an error, not the stale value.
    if (!cached && rc != OV_SUCCESS) {
      LOG_E << m_log_prefix << " Get type:" << GetFeatureString(read_id) << " failed:" << rc;
      *out = OvIntValueInfo{};
      return rc;
    }
  }
  out->cur_value = static_cast<int32_t>(value);
  if (LogEnabled(LOG_INFO))
    LOG_I << m_log_prefix << " Get type:" << GetFeatureString(read_id) << " success, value:" << value;
  return OV_SUCCESS;
}

// Holds the float table's lock to the end, device write included, which keeps `it` valid but makes
// other float calls wait. The filter branch takes the integer table's lock and the filter text's
// lock inside it; code that takes the float lock while holding either of those could deadlock.
int InterfaceGige::SetFloatValue(int id, float value) {
  static thread_local OnceSite site;
  if (int rc = typedGuard(*this, site, 7, "SetFloatValue", m_log_prefix, m_error_mutex, m_last_error)) return rc;
  std::lock_guard<std::mutex> lock(m_float_cap_mutex);
  const char* name = GetFeatureString(id);
  auto it = m_float_cap.find(id);
  if (it == m_float_cap.end() || !it->second.is_available) {
    LOG_W << m_log_prefix << "{ OV_W_NOT_SUPPORT } not support " << name;
    return OV_W_NOT_SUPPORT;
  }
  // The range test is negated on purpose: a NaN fails both comparisons and is refused, where
  // `value < min || value > max` would let it through.
  if (!(value >= it->second.min_value && value <= it->second.max_value)) {
    LOG_E << m_log_prefix << " " << name << " available range [" << it->second.min_value << ", " << it->second.max_value
          << "]";
    return OV_E_INPUT_ILLEGAL;
  }
  if (id == feature::OV_FLOAT_FILTER_LEVEL) {
    int mode_value = 0;
    {
      std::lock_guard<std::mutex> g(m_int_cap_mutex);
      auto mode = m_int_cap.find(1090);
      if (mode == m_int_cap.end()) {
        LOG_W << m_log_prefix << name << " { OV_W_NOT_SUPPORT }, not found filter mode ";
        return OV_W_NOT_SUPPORT;
      }
      mode_value = mode->second.cur_value;
    }
    // The float level needs mode 1, while the integer levels need mode 2, so the two kinds cannot
    // be set under the same mode.
    if (mode_value != 1) {
      LOG_E << m_log_prefix << name
            << " { OV_E_FUNCTION_CALL_LOGIC_ERROR }, please switch filter mode to FILTER_SIMPLE first";
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    std::string copy;
    {
      std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
      copy = m_filter_file;
    }
    std::string key = "filter_level";
    float v = value;
    int rc = SetFilterJsonValue<float>(copy, key, v, false);
    if (rc != 0) return rc;
    if (SetJsonString(copy) != 1) return OV_E_NETWORK_ERROR;
    // Stored only after the device has taken the text, because GetFloatValue answers this id from
    // the table.
    it->second.cur_value = value;
    return OV_SUCCESS;
  }
  return m_device->set_float_value(id, value);
}

// The last parameter is ignored: apart from the filter level, the value is asked of the device
// object on every call. It is stored in the table first and the whole entry copied out afterwards,
// so the caller gets the limits along with it.
int InterfaceGige::GetFloatValue(int id, OvFloatValueInfo* out, bool) {
  static thread_local OnceSite site;
  if (out == nullptr) return OV_E_INPUT_ILLEGAL;
  *out = OvFloatValueInfo{};
  if (int rc = typedGuard(*this, site, 3, "GetFloatValue", m_log_prefix, m_error_mutex, m_last_error)) return rc;
  std::lock_guard<std::mutex> lock(m_float_cap_mutex);
  const char* name = GetFeatureString(id);
  auto it = m_float_cap.find(id);
  if (it == m_float_cap.end() || it->second.support == 0.f || it->second.support == 3.f) {
    LOG_W << m_log_prefix << "{" << ZtGetErrorStateString(OV_W_NOT_SUPPORT) << "} not support " << name;
    return OV_W_NOT_SUPPORT;
  }
  float v;
  switch (id) {
    case feature::OV_FLOAT_FILTER_LEVEL: v = it->second.cur_value; break;
    case feature::OV_FLOAT_3D_DEPTH_FPS: v = m_device->get_fps(1); break;
    case feature::OV_FLOAT_3D_AMPLITUDE_FPS: v = m_device->get_fps(2); break;
    case feature::OV_FLOAT_2D_IMAGE_FPS: v = m_device->get_fps(4); break;
    case 2101: v = m_device->get_fps(3); break;
    case 2106: v = m_device->get_fps(7); break;
    default: v = m_device->get_float_value(id); break;
  }
  it->second.cur_value = v;
  *out = it->second;
  if (LogEnabled(LOG_INFO)) LOG_I << m_log_prefix << " Get type:" << name << " success, value:" << v;
  return OV_SUCCESS;
}

// Sets the region for the 2-D image (type 1) or the 3-D image (type 0). The stream must be
// stopped, the work mode 0 and the depth calibration off. The caller gives an offset and a size,
// but the device takes two corners, clipped to the image after binning.
int InterfaceGige::SetRoIOffset(int x, int y, int width, int height, int type) {
  static thread_local int counters[4] = {0, 0, 0, 0};
  // The cast turns a negative type into a huge number, so one comparison refuses it together with
  // types above 1.
  if (static_cast<unsigned>(type) > 1) return OV_W_NOT_SUPPORT;
  static const char* const messages[4] = {" device is NULL", " device not open",
                                          " device has start stream, please stop it before set roi ",
                                          " device is reconnecting"};
  static const int results[4] = {OV_E_INPUT_ILLEGAL, OV_E_DEVICE_NOT_CONNECTED, OV_E_FUNCTION_CALL_LOGIC_ERROR,
                                 OV_E_RECONNECTING};
  // The order matters: the later checks dereference m_device, which the first one has tested. The
  // text is built on a pass as well, since a recovery after repeated failures is logged with it.
  for (int i = 0; i < 4; ++i) {
    bool ok = i == 0   ? m_device != nullptr
              : i == 1 ? m_device->opened()
              : i == 2 ? !m_device->streaming()
                       : m_connected.load();
    std::string text = "SetRoIOffset " + m_log_prefix + messages[i];
    if (!ok) {
      RepeatFailure(counters[i], LOG_ERROR, __FILE__, __LINE__, "SetRoIOffset", text);
      return results[i];
    }
    if (counters[i] > 1) RepeatSuccess(counters[i], __FILE__, __LINE__, "SetRoIOffset", text);
    counters[i] = 0;
  }
  OvIntValueInfo info{};
  if (GetIntValue(kWorkMode, &info, true) == OV_SUCCESS && info.cur_value != 0) {
    LOG_E << m_log_prefix << " switch OV_INT_WORK_MODE to KEEP_HEARTBEAT first";
    return OV_E_SETTING_NOT_ALLOWED;
  }
  uint32_t calib = 0;
  m_device->get_one_param(feature::OV_BOOL_ENABLE_TOF_DEPTH_CALIBE, calib, true);
  if (calib != 0) {
    LOG_E << m_log_prefix << " please disenable OV_BOOL_ENABLE_TOF_DEPTH_CALIBE first";
    return OV_E_SETTING_NOT_ALLOWED;
  }
  uint32_t binning = 0;
  m_device->get_one_param(type == 1 ? feature::OV_INT_2D_BINNING_MODE : feature::OV_INT_3D_BINNING_MODE, binning, true);
  int w = 0, h = 0;
  {
    std::lock_guard<std::mutex> g(m_int_cap_mutex);
    auto wi = m_int_cap.find(type == 1 ? 1041 : 1021);
    auto hi = m_int_cap.find(type == 1 ? 1042 : 1022);
    // A size missing from the table counts as 0, and then the offset check below refuses every
    // position.
    w = scaledMax(wi == m_int_cap.end() ? 0 : wi->second.max_value, binning);
    h = scaledMax(hi == m_int_cap.end() ? 0 : hi->second.max_value, binning);
  }
  if (x < 0 || y < 0 || x >= w || y >= h) {
    LOG_E << "{" << OV_E_INPUT_ILLEGAL << "} input param illegal, offsetx:" << x << " offsety:" << y
          << " width:" << width << " height:" << height << " width_max_val:" << w << " height_max_val:" << h;
    return OV_E_INPUT_ILLEGAL;
  }
  // Computed wide: a huge size must clip, not wrap.
  int brx = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(x) + width, w));
  // With h 480, y 100 and height 400 the lower edge becomes 480, not 500: an oversized region is
  // cut, whereas an offset outside the image is refused.
  int bry = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(y) + height, h));
  OV_STATE r = m_device->set_roi_offset(x, y, brx, bry, type);
  if (r != OV_SUCCESS) {
    LOG_E << " SetRoIOffset failed, offsetx:" << x << " offsety:" << y << " brx:" << brx << " bry:" << bry
          << " set width:" << width << " set height:" << height;
    return r;
  }
  // The device already has the new region at this point, so an error from here does not mean that
  // it kept the old one.
  int rc = UpdateParams(false, 1);
  if (rc != OV_SUCCESS) return rc;
  LOG_W << " SetRoIOffset offsetx:" << x << " offsety:" << y << " brx:" << brx << " bry:" << bry << " bret:" << 0;
  return OV_SUCCESS;
}

}  // namespace ZTAPI
