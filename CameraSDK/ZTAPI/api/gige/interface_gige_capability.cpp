// Capability tables of a GigE camera: host defaults, the parameter and
// function capability texts read from the device, the filter JSON, and the
// rules by firmware age, model, sensor status and 2-D output format.
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "capability_keys.h"
#include "filter_string.h"
#include "interface_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

using nlohmann::json;

// Elements of "capability_list" (an array, or an object's values).
std::vector<const json*> capabilityList(const json& doc) {
  // The result points into doc, so doc must outlive it. A missing or null list gives an empty
  // result, while a wrong type throws and ends in the caller's catch.
  std::vector<const json*> out;
  if (!doc.is_object()) throw std::runtime_error("capability text is not an object");
  auto it = doc.find("capability_list");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array() && !it->is_object()) throw std::runtime_error("capability_list is not a list");
  for (const auto& e : *it) out.push_back(&e);
  return out;
}

int32_t toInt(const json& v) {
  if (!v.is_number()) throw std::runtime_error("capability value is not a number");
  // Going through double lets a value outside the int32 range be clamped instead of wrapped:
  // 3000000000 becomes 2147483647, and 12.9 is cut to 12. Unsigned numbers are read as such, since
  // a large one would turn negative as int64.
  double d = v.is_number_float()      ? v.get<double>()
             : v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                      : static_cast<double>(v.get<int64_t>());
  if (d < -2147483648.0) return INT32_MIN;
  if (d > 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(d);
}

float toFloat(const json& v) {
  if (!v.is_number()) throw std::runtime_error("capability value is not a number");
  return v.get<float>();
}

// The first known key of one element of the list sets its feature's range and support.
void applyParamCapability(const json& element, std::map<int32_t, OvIntValueInfo>& ints,
                          std::map<int32_t, OvFloatValueInfo>& floats) {
  // Keys are tried in the order of kParamCapKeys, not in that of the element. If an element holds
  // two known keys, the one earlier in the table wins and the other is ignored.
  for (size_t k = 0; k < kParamCapKeyCount; ++k) {
    const ParamCapKey& key = kParamCapKeys[k];
    auto v = element.find(key.key);
    if (v == element.end()) continue;
    double mn = 0, mx = 0;
    int32_t support = 0;
    auto number = [&](const char* name) -> double {
      // Indexing a const json needs the key to exist, so each call is preceded by a contains test.
      const json& x = (*v)[name];
      return key.is_float ? static_cast<double>(toFloat(x)) : static_cast<double>(toInt(x));
    };
    // A value that is not an object, or lacks a field, keeps zeros: range 0 to 0 and support 0.
    // The entry is still written and replaces a host default.
    if (v->is_object()) {
      if (v->contains("min")) mn = number("min");
      if (v->contains("max")) mx = number("max");
      if (v->contains("support")) support = toInt((*v)["support"]);
    }
    // Support 2 therefore gives an entry that is present but not available.
    const bool available = support == 1 || support == 3;
    if (key.is_float) {
      OvFloatValueInfo e{};
      e.is_available = available;
      e.max_value = static_cast<float>(mx);
      e.min_value = static_cast<float>(mn);
      e.support = static_cast<float>(support);
      floats[key.feature] = e;
    } else {
      // The entry is built from zero, so the current value of a default is lost as well: 1021
      // starts at 640 but reads 0 once the text names it. put_param_fallbacks relies on this when
      // it raises currents.
      OvIntValueInfo e{};
      e.is_available = available;
      e.max_value = static_cast<int32_t>(mx);
      e.min_value = static_cast<int32_t>(mn);
      e.support = support;
      ints[key.feature] = e;
    }
    return;
  }
}

// The ids that put_float_cap marks with support 2; others it writes, such as 2007 and 2009, get 1.
bool floatSupport2(int id) { return (id >= 2004 && id <= 2006) || (id >= 2101 && id <= 2106); }

}  // namespace

// Replaces the whole entry and sets support to 1 even when available is false. A caller that wants
// another support number must change it afterwards, as InitFilterCapbility does for 1090.
void InterfaceGige::put_int_cap(int id, int min, int max, int cur, bool available) {
  OvIntValueInfo e{};
  e.is_available = available;
  e.cur_value = cur;
  e.max_value = max;
  e.min_value = min;
  e.support = 1;
  m_int_cap[id] = e;
}

void InterfaceGige::put_float_cap(int id, float min, float max, float cur, bool available) {
  OvFloatValueInfo e{};
  e.is_available = available;
  e.cur_value = cur;
  e.max_value = max;
  e.min_value = min;
  e.support = floatSupport2(id) ? 2.0f : 1.0f;
  m_float_cap[id] = e;
}

// Later steps build on earlier ones: the function step looks into m_int_cap, the filter step into
// m_float_cap, and the sensor rules come last so that they override what the defaults and the
// camera's texts allowed.
void InterfaceGige::InitCapilityList() {
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " InitCapilityList";
  InitParamCapbility();
  InitFuncCapbility();
  InitFilterCapbility();
  auto f3016 = m_func_cap.find(3016);
  // Needs the finished function table: 1077 gets its 0 to 1 range only if it has no entry yet and
  // 3016 is listed with a nonzero support.
  if (!m_int_cap.count(1077) && f3016 != m_func_cap.end() && f3016->second != 0) put_int_cap(1077, 0, 1, 0, true);
  // The output format fixes channels and data type together: format 8 gives 3 channels of type 0,
  // format 0 gives 1 channel of type 2, and an unlisted format gives 1 channel of type 0.
  switch (m_2d_format) {
    case 8: m_2d_channels = 3, m_2d_data_type = 0; break;
    case 6: m_2d_channels = 2, m_2d_data_type = 0; break;
    case 0: m_2d_channels = 1, m_2d_data_type = 2; break;
    default: m_2d_channels = 1, m_2d_data_type = 0; break;
  }
  // Replaces the fallback entries of 1046 and 1047, so their current values follow the format
  // chosen above.
  put_int_cap(1046, 1, 3, m_2d_channels, false);
  put_int_cap(1047, 0, 5, m_2d_data_type, false);
  put_int_cap(1103, 0, 999, 5, true);
  auto off = [this](std::initializer_list<int> funcs, std::initializer_list<int> ints) {
    for (int f : funcs) m_func_cap[f] = 0;
    for (int i : ints) {
      // Indexing creates a missing entry, so the feature ends up listed as unsupported; an
      // existing one keeps its range and current value.
      OvIntValueInfo& e = m_int_cap[i];
      e.is_available = false;
      e.support = 0;
    }
  };
  bool open = m_device && m_device->opened();
  // A device that is absent or not open counts as lacking both sensors, so both groups are
  // switched off.
  if (!open || m_device->tof_sensor_missing())
    off({3002, 3003, 3006, 3007, 3008, 3017, 3018, 3019, 3004, 3005, 3009, 3101, 3102, 3103, 3104, 3105, 3106},
        {1025, 1036, 1033, 1037, 1038, 1510, 1736, 1062, 1061, 1737, 1603, 1738});
  // Has to follow the 1077 rule above, since this list takes 1077 away again.
  if (!open || m_device->rgb_sensor_missing())
    off({3011, 3012, 3015, 3016, 3013, 3014}, {1045, 1053, 1054, 1051, 1052, 1511, 1520, 1077});
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " InitCapilityList success";
}

// The order sets the precedence: host defaults, then the camera's text over them, then ranges
// copied to ids still missing, then fallbacks, and last the ranges computed from the maxima of
// other entries.
void InterfaceGige::InitParamCapbility() {
  put_param_defaults();
  read_param_capability_text();
  derive_param_capabilities();
  put_param_fallbacks();
  put_roi_and_rate_capabilities();
}

// Host defaults before the camera's capability text is read.
void InterfaceGige::put_param_defaults() {
  struct Default {
    int id, min, max, cur;
    bool available;
  };
  // The entries of 1021, 1022, 1041 and 1042 must exist, because put_roi_and_rate_capabilities
  // takes their maxima as limits.
  static const Default ints[] = {{1053, 0, 4, 0, false},         {1001, 0, 4095, 0, true},   {1002, 0, 4095, 0, true},
                                 {1011, 0, 65535, 0, true},      {1012, 0, 65535, 0, true},  {1013, 0, 4095, 0, true},
                                 {1014, 0, 4095, 0, true},       {1021, 0, 640, 640, false}, {1022, 0, 480, 480, false},
                                 {1041, 0, 1280, 1280, false},   {1042, 0, 960, 960, false}, {1048, 0, 8, 8, true},
                                 {1061, -100, 1000, 0, true},    {1062, 0, 50, 0, true},     {1065, 0, 3, 0, true},
                                 {1018, 0, 1, 0, true},          {1755, 1, 3, 0, true},      {1520, 0, 100, 0, true},
                                 {1067, 0, 1000000, 0, true},    {1752, 0, 8196, 0, true},   {1753, 0, 8196, 0, true},
                                 {1068, 400, 1500, 1500, false}, {1082, 0, 2, 0, true}};
  for (const auto& d : ints) put_int_cap(d.id, d.min, d.max, d.cur, d.available);
  put_float_cap(2103, -20.0f, 70.0f, 0.0f, false);
  put_float_cap(2104, 60.0f, 220.0f, 0.0f, false);
  put_float_cap(2105, -20.0f, 70.0f, 0.0f, false);
  put_float_cap(2007, -40.0f, 120.0f, 0.0f, false);
  put_float_cap(2009, -40.0f, 120.0f, 0.0f, true);
  put_float_cap(2102, -100.0f, 120.0f, 0.0f, false);
  // With m_fw_after_231220 set these ids get no default. 1003 then takes the range of 1001 in
  // derive_param_capabilities unless the text names it.
  if (!m_fw_after_231220) {
    put_int_cap(1003, 0, 4095, 0, true);
    put_int_cap(1019, 100, 1000, 1000, false);
    put_int_cap(1505, 0, 4095, 0, true);
    put_int_cap(1508, 1, 4095, 0, true);
    put_int_cap(1509, 1, 4095, 0, true);
    put_int_cap(1512, 0, 1920, 1920, false);
    put_int_cap(1513, 0, 5760, 5760, false);
  }
  // Set in the parameter step so that InitFuncCapbility, which runs later, can still overwrite it
  // from the camera's text.
  m_func_cap[3023] = 1;
  put_int_cap(1101, 0, 3, 0, true);
  put_int_cap(1102, 0, 4, 0, true);
  put_int_cap(1078, 0, 1, 0, true);
  put_int_cap(1079, 0, 1, 0, true);
}

void InterfaceGige::read_param_capability_text() {
  if (m_cap_file.empty()) return;
  // A throw ends the reading, but elements applied before the bad one stay, so the tables then mix
  // the camera's values with host defaults.
  try {
    json doc = ParseFirstJsonValue(m_cap_file);
    for (const json* element : capabilityList(doc))
      if (element->is_object()) applyParamCapability(*element, m_int_cap, m_float_cap);
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " ocured exception ," << e.what()
                          << " : parse capility jsonfile failed, jsonfile:" << m_cap_file;
  }
}

// Features the text does not name take the range of their group's first.
void InterfaceGige::derive_param_capabilities() {
  // Copies only into a missing target. The source must already be there, since indexing an absent
  // one would create an entry of zeros.
  auto fillFrom = [this](int target, int source) {
    if (!m_int_cap.count(target)) m_int_cap[target] = m_int_cap[source];
  };
  if (m_int_cap.count(1001)) {
    OvIntValueInfo r = m_int_cap[1001];
    // The order of the list matters: the first of a group is settled before the others copy it. If
    // the text gives 1705 a range of 0 to 100, then 1706 and 1707 take that; if it does not, all
    // three get the range of 1001.
    for (int id :
         {1002, 1003, 1705, 1706, 1707, 1708, 1709, 1710, 1720, 1721, 1722, 1723, 1724, 1725, 1726, 1727, 1728}) {
      if (m_int_cap.count(id)) continue;
      switch (id) {
        case 1706:
        case 1707: fillFrom(id, 1705); break;
        case 1709:
        case 1710: fillFrom(id, 1708); break;
        case 1721:
        case 1722: fillFrom(id, 1720); break;
        case 1724:
        case 1725: fillFrom(id, 1723); break;
        case 1727:
        case 1728: fillFrom(id, 1726); break;
        default: m_int_cap[id] = r; break;
      }
    }
  }
  if (m_int_cap.count(1501)) {
    OvIntValueInfo r = m_int_cap[1501];
    // Only the copies start at 0: with 1501 at 1 to 4095, a missing 1502 becomes 0 to 4095 while
    // 1501 keeps its 1.
    r.min_value = 0;
    for (int id : {1502, 1701, 1711, 1712, 1713, 1730, 1731, 1732, 1733, 1734, 1735})
      if (!m_int_cap.count(id)) m_int_cap[id] = r;
  }
  // Unlike the groups above, 1076 is overwritten even when the text names it.
  if (m_int_cap.count(1075)) m_int_cap[1076] = m_int_cap[1075];
}

void InterfaceGige::put_param_fallbacks() {
  // The first four numbers form the entry used when the camera offers none; floor is the lowest
  // current value accepted and raised the one that replaces a lower one.
  struct Fallback {
    int id, min, max, cur, floor, raised;
  };
  static const Fallback fallbacks[] = {{1026, 0, 5, 2, 0, 2}, {1035, 0, 5, 2, 0, 2}, {1031, 1, 3, 1, 1, 1},
                                       {1046, 1, 3, 3, 1, 3}, {1047, 0, 5, 0, 0, 0}, {1514, 0, 5, 2, 0, 2}};
  for (const auto& f : fallbacks) {
    auto it = m_int_cap.find(f.id);
    // An entry with support 0 or 3 is replaced like a missing one, and the result is marked not
    // available.
    if (it == m_int_cap.end() || it->second.support == 0 || it->second.support == 3)
      put_int_cap(f.id, f.min, f.max, f.cur, false);
    OvIntValueInfo& e = m_int_cap[f.id];
    // Entries from the text arrive with current 0: for 1046 that is below its floor of 1 and
    // becomes 3, while for 1026 the floor is 0 and the 0 stays.
    if (e.cur_value < f.floor) e.cur_value = f.raised;
  }
  // These copies overwrite the first id whenever the second exists. With 1501 at 1 to 4095, 1711
  // was derived with minimum 0 and gets the 1 back here.
  for (auto pair : {std::make_pair(1014, 1013), std::make_pair(1012, 1011), std::make_pair(1711, 1501),
                    std::make_pair(1712, 1502), std::make_pair(1713, 1701)})
    if (m_int_cap.count(pair.second)) m_int_cap[pair.first] = m_int_cap[pair.second];
}

void InterfaceGige::put_roi_and_rate_capabilities() {
  // Must run after the text is read, because the limit follows the maximum of 1021: 640 by
  // default, or whatever the camera reported. The next three lines work the same way.
  put_int_cap(1023, 0, m_int_cap[1021].max_value, 0, false);
  put_int_cap(1024, 0, m_int_cap[1022].max_value, 0, false);
  put_int_cap(1043, 0, m_int_cap[1041].max_value, 0, false);
  put_int_cap(1044, 0, m_int_cap[1042].max_value, 0, false);
  if (!m_int_cap.count(1750)) put_int_cap(1750, 0, 4000, 0, true);
  float rate = m_int_cap.count(1510) ? static_cast<float>(m_int_cap[1510].max_value) : 30.0f;
  put_float_cap(2004, 0.0f, rate, 0.0f, false);
  put_float_cap(2005, 0.0f, rate, 0.0f, false);
  // From here the rate of 1511 applies if it exists; otherwise that of 1510, or 30, carries on.
  // With maxima of 60 for 1510 and 25 for 1511, 2004 and 2005 reach 60 while 2006, 2101 and 2106
  // reach 25.
  if (m_int_cap.count(1511)) rate = static_cast<float>(m_int_cap[1511].max_value);
  put_float_cap(2006, 0.0f, rate, 0.0f, false);
  put_float_cap(2101, 0.0f, rate, 0.0f, false);
  put_float_cap(2106, 0.0f, rate, 0.0f, false);
}

// Works in layers: defaults first, the camera's text over them, then values forced whatever the
// text said, and finally values for ids that still have no entry.
void InterfaceGige::InitFuncCapbility() {
  for (int id : {3002, 3003, 3011, 3104, 3106}) m_func_cap[id] = 1;
  m_func_cap[1754] = 0;
  if (!m_fw_after_231220) {
    for (int id :
         {3101, 3102, 3103, 3004, 3005, 3009, 3013, 3014, 3110, 3018, 3112, 5003, 5007, 5101, 5102, 3113, 3114})
      m_func_cap[id] = 1;
    m_func_cap[3020] = 0;
    if (m_device_type >= 1003 && m_device_type <= 1005) m_func_cap[3105] = 1;
  }
  if (!m_func_cap_file.empty()) {
    try {
      json doc = ParseFirstJsonValue(m_func_cap_file);
      for (const json* element : capabilityList(doc)) {
        if (!element->is_object()) continue;
        for (size_t k = 0; k < kFuncCapKeyCount; ++k) {
          const FuncCapKey& key = kFuncCapKeys[k];
          auto v = element->find(key.key);
          if (v == element->end()) continue;
          // A value that is not a number throws and ends the reading; the entries stored so far
          // remain.
          int32_t value = toInt(*v);
          // This key has no place in the table; it only sets m_avoid_index, which is true for
          // exactly 1.
          if (key.feature == kAvoidIndex) {
            m_avoid_index = value == 1;
          } else {
            m_func_cap[key.feature] = value;
            // Function values also shape the parameter table: a nonzero 3018 brings in 1751, and
            // 3023 at 0 pins 1101 to 3 and 1102 to 4, both not available.
            if (key.feature == 3018 && value != 0) put_int_cap(1751, 0, 3, 0, true);
            if (key.feature == 3023 && value == 0) {
              put_int_cap(1101, 0, 3, 3, false);
              put_int_cap(1102, 0, 4, 4, false);
            }
          }
          // One element sets one feature: the first match in the order of kFuncCapKeys ends the
          // search.
          break;
        }
      }
    } catch (const std::exception& e) {
      OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " ocured exception ," << e.what()
                            << " : parse func capility jsonfile failed, jsonfile:" << m_func_cap_file;
    }
  }
  // 1045 gets a default range unless the function table lists it with 0; no entry there counts as
  // permission.
  if (!m_int_cap.count(1045)) {
    auto f = m_func_cap.find(1045);
    if (!(f != m_func_cap.end() && f->second == 0)) put_int_cap(1045, 0, 2, 0, true);
  }
  // Written after the text so that it cannot change them: with support 2, GetBoolValue answers
  // 3001 and 3111 while SetBoolValue refuses them.
  m_func_cap[3001] = 2;
  m_func_cap[3111] = 2;
  if (!m_func_cap.count(3020)) m_func_cap[3020] = 1;
  // Also placed after the text, so for this model these values win over what the camera reported.
  if (!m_fw_after_231220 && m_device_type == OV_DEVICE_RIN6) {
    for (int id : {3104, 3007, 3015, 3016, 3106, 3110, 3018, 3112}) m_func_cap[id] = 1;
    m_func_cap[3020] = 0;
  }
  if (!m_func_cap.count(3122)) m_func_cap[3122] = 1;
  if (!m_func_cap.count(3108)) m_func_cap[3108] = 1;
  // Without word from the camera 3123 is 0, which makes captureRawImage treat the camera as one
  // without TCPV2.
  if (!m_func_cap.count(3123)) m_func_cap[3123] = 0;
}

void InterfaceGige::InitFilterCapbility() {
  std::string algo = m_device ? m_device->info_value(&DeviceInfo::algor_version) : std::string();
  if (algo > "1.2.11") m_new_filter_scheme = true;
  // The library is asked only if the camera's version did not settle the matter, and its function
  // pointer may be null. The flag is only ever raised here, never cleared.
  if (!m_new_filter_scheme && qv_GetLibVersion) {
    const char* v = qv_GetLibVersion();
    if (v && std::string(v) > "1.2.11") m_new_filter_scheme = true;
  }
  // Held to the end, because both filter texts are rewritten below and GetStringValue reads them
  // under the same mutex.
  std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
  // One parse of the filter text for all its values; the defaults are
  // written back in one compact dump.
  json doc;
  bool parsed = false;
  try {
    doc = ParseFirstJsonValue(m_filter_file);
    parsed = true;
  } catch (const std::exception& e) {
    if (!m_filter_file.empty())
      OV_LOG_RAW(LOG_INFO) << "ocured std::exception ," << e.what()
                           << " : parse input_json failed, input_key:filter_level";
  }
  if (!m_filter_file.empty()) {
    float level = 0;
    // A text without a readable filter_level is represented by 1090, at 3 in a range of 1 to 3.
    // With a level, 2001 carries it instead.
    if (!parsed || GetFilterJsonValue(static_cast<const json&>(doc), "filter_level", level) != OV_SUCCESS) {
      put_int_cap(1090, 1, 3, 3, false);
      // put_int_cap has just written support 1, so this line must follow it.
      m_int_cap[1090].support = 2;
    } else if (m_float_cap.count(2001)) {
      // Only the current value changes, which keeps the range the camera gave; the 0 to 1 range
      // below serves when there is no entry.
      m_float_cap[2001].cur_value = level;
    } else {
      put_float_cap(2001, 0.0f, 1.0f, level, true);
    }
  }
  if (m_new_filter_scheme) {
    // A text that does not parse takes no defaults (each write would fail).
    if (parsed) {
      // Each key has its own try, so one that cannot be written does not keep the others from
      // being set.
      auto set = [&](const char* key, auto value) {
        try {
          SetFilterJsonValue(doc, key, value, true);
        } catch (const std::exception& e) {
          OV_LOG_RAW(LOG_WARN) << "ocured std::exception ," << e.what()
                               << " : parse input_json failed, input_json:" << m_filter_file;
        }
      };
      set("filter_mode", 2);
      set("smooth_level", 1);
      set("noise_level", 1);
      set("time_level", 0);
      set("filter_level", 0.0f);
      if (doc.is_object()) m_filter_file = doc.dump();
    }
    struct Level {
      const char* key;
      int id;
      int min;
    };
    // Read after the defaults were written, so those take part as current values. fill_level is
    // not among them, so 1095 is set here only if the camera's text holds it.
    for (const Level& l : {Level{"smooth_level", 1091, 0}, Level{"noise_level", 1092, 0}, Level{"time_level", 1093, 0},
                           Level{"fill_level", 1095, 0}, Level{"filter_mode", 1090, 1}}) {
      int v = 0;
      if (parsed) {
        try {
          // A level whose reading throws is skipped, and its feature keeps the entry it had.
          if (GetFilterJsonValue(static_cast<const json&>(doc), l.key, v) == OV_SUCCESS)
            put_int_cap(l.id, l.min, 3, v, true);
        } catch (const std::exception&) {}
      }
    }
    // The lowest mode is 1, so a 0 is raised, whether it came from the text or from an entry that
    // this indexing has just created.
    if (m_int_cap[1090].cur_value <= 0) m_int_cap[1090].cur_value = 1;
  }
  // Comes last because m_func_filter_file is derived from m_filter_file, which may have been
  // rewritten with the defaults above.
  OperateFilterStringValue(m_filter_file, "filter_func", m_func_filter_file, true, m_new_filter_scheme);
}

}  // namespace ZTAPI
