// Brisel initial parameters: version, the two capability descriptions with
// their host defaults, start values, filter parameters and the device clock.
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "brisel_wire.h"
#include "feature_ids.h"
#include "interface_brisel.h"
#include "spdlog_stream.h"

namespace ZTAPI {

using namespace feature;

namespace {

// One row ties a key of the device's parameter text to a feature id and to the values used when
// the text leaves them out. Rows are data for init_params_capility, so supporting another integer
// parameter means adding a row here, with no new branch there.
struct IntKey {
  const char* key;
  int32_t feature;
  // min and max are fallbacks for a missing "min" or "max" in the text, while current goes into
  // the entry in every case, because the parser reads no current value from the text.
  int32_t min, max, current;
  // False keeps the entry unavailable even when the device reports support 1; true still gives way
  // to a support of 0 or 2.
  bool available;
};

// Tried in this order; for the two offsets the maximum is the width or
// height entry's maximum at that moment (marked by -1 here).
const IntKey kIntKeys[] = {
    {"first_exposure", OV_INT_FIRST_EXPOSURE, 0, 500000, 10000, true},
    {"second_exposure", OV_INT_SECOND_EXPOSURE, 0, 500000, 0, true},
    {"tof_gain", OV_INT_GAIN, 0, 100, 10, true},
    {"tof_depth", OV_INT_MIN_DEPTH, 0, 1000, 200, true},
    {"tof_amp", OV_INT_MIN_AMPLITUDE, 0, 1024, 5, true},
    {"tof_width", OV_INT_3D_IMAGE_WIDTH, 0, 1280, 1280, true},
    {"tof_height", OV_INT_3D_IMAGE_HEIGHT, 0, 1024, 1024, true},
    {"tof_binning_mode", OV_INT_3D_BINNING_MODE, 0, 2, 0, true},
    {"3d_offset_x", OV_INT_3D_IMAGE_OFFSET_X, 0, -1, 0, true},
    {"3d_offset_y", OV_INT_3D_IMAGE_OFFSET_Y, 0, -1, 0, true},
    {"depth_data_type", OV_INT_3D_DEPTH_DATA_TYPE, 0, 5, 5, false},
    {"amp_data_type", OV_INT_3D_AMPLITUDE_DATA_TYPE, 0, 5, 0, false},
    {"tof_amp_channel", OV_INT_3D_AMPLITUDE_CHANNEL, 1, 3, 1, false},
    {"rgb_width", OV_INT_2D_IMAGE_WIDTH, 0, 1920, 1920, true},
    {"rgb_height", OV_INT_2D_IMAGE_HEIGHT, 0, 1080, 1080, true},
    {"rgb_binning_mode", OV_INT_2D_BINNING_MODE, 0, 2, 0, true},
    {"rgb_data_type", OV_INT_2D_IMAGE_DATA_TYPE, 0, 5, 0, false},
    {"rgb_channel", OV_INT_2D_IMAGE_CHANNEL, 1, 3, 1, false},
    {"rgb_matrixscale", OV_INT_2D_UNDISTORT_SCALE, 0, 100, 1, true},
    {"tof_amp_get_type", OV_INT_3D_AMPLITUDE_GET_TYPE, 0, 0, 0, true},
    {"tof_amp_exposure", OV_INT_3D_AMPLITUDE_EXPOSURE, 0, 0, 0, true},
    {"tof_amp_intensity", OV_INT_3D_AMPLITUDE_INTENSITY, 0, 0, 0, true},
    {"code_mode", OV_INT_CODE_MODE, 0, 3, 0, true},
    {"bit_depth", OV_INT_BIT_DEPTH, 0, 10, 8, true},
    {"link_speed", OV_INT_LINK_SPEED, 0, 1000, 1000, true},
    {"pattern_index", OV_INT_PATTERN_INDEX, -1, 1000, 0, true},
    {"rgbd_align", OV_INT_RGBD_ALIGN_MODE, 0, 2, 0, true},
    {"trigger_mode", OV_INT_TRIGGER_MODE, 0, 2, 0, true},
    {"raw_width", OV_INT_RAW_WIDTH, 0, 1280, 1280, true},
    {"raw_height", OV_INT_RAW_HEIGHT, 0, 1024, 1024, true},
    {"raw_data_type", OV_INT_RAW_DATA_TYPE, 0, 5, 0, false},
    {"algor_mode", OV_INT_ALGORITHM_MODE, 0, 5, 1, true},
};

// Float counterpart of the integer rows. It has no minimum column because the parser falls back to
// 0 when the text gives none.
struct FloatKey {
  const char* key;
  int32_t feature;
  float max, current;
  bool available;
};

// Consulted after the integer table has found no key in the element, so a key present in both
// tables would be taken as an integer.
const FloatKey kFloatKeys[] = {
    {"confidence", OV_FLOAT_CONFIDENCE, 1.0f, 0.5f, true},
    {"est_out_exposure", OV_FLOAT_EST_OUT_EXPOSURE, 1.0f, 0.3f, true},
    {"light_intensity", OV_FLOAT_LIGHT_INTENSITY, 1.0f, 0.5f, true},
    {"cam_temperature", OV_FLOAT_DEVICE_TEMPERATURE, 60.0f, 0.0f, true},
    {"sensor_temperature", OV_FLOAT_SENSOR_TEMPERATURE, 60.0f, 0.0f, false},
};

// Pairs a key of the function text with the feature whose support number it carries. There are no
// ranges: the value beside the key is itself the number that gets stored.
struct FuncKey {
  const char* key;
  int32_t feature;
};

// The image_info row stands for three features; init_func_capility spreads its number over the
// depth, amplitude and RGB image info.
const FuncKey kFuncKeys[] = {
    {"enable_3d_depth", OV_BOOL_ENABLE_3D_DEPTH_STREAM},
    {"enable_3d_amp", OV_BOOL_ENABLE_3D_AMP_STREAM},
    {"enable_3d_hflip", OV_BOOL_ENABLE_3D_HFLIP},
    {"enable_3d_vflip", OV_BOOL_ENABLE_3D_VFLIP},
    {"enable_3d_auto_exposure", OV_BOOL_ENABLE_3D_AUTO_EXPOSURE},
    {"enable_3d_undistort", OV_BOOL_ENABLE_3D_UNDISTORT},
    {"enable_3d_flicker", OV_BOOL_ENABLE_ANTI_FLICKER},
    {"enable_3d_hdr", OV_BOOL_ENABLE_MULTI_EXPOSURE_HDR},
    {"enable_3d_temp", OV_BOOL_ENABLE_TOF_TEMP},
    {"enable_3d_depth_calib", OV_BOOL_ENABLE_TOF_DEPTH_CALIBE},
    {"enable_2d_stream", OV_BOOL_ENABLE_2D_STREAM},
    {"enable_2d_auto_exposure", OV_BOOL_ENABLE_2D_AUTO_EXPOSURE},
    {"enable_2d_hflip", OV_BOOL_ENABLE_2D_HFLIP},
    {"enable_2d_vflip", OV_BOOL_ENABLE_2D_VFLIP},
    {"enable_2d_undistort", OV_BOOL_ENABLE_2D_UNDISTORT},
    {"enable_2d_todepth", OV_BOOL_ENABLE_2D_TO_DEPTH},
    {"enable_raw_stream", OV_BOOL_ENABLE_GRAY_DATA},
    {"enable_background_amp", OV_BOOL_ENABLE_BACKGROUND_AMP},
    {"cmd_back_version", OV_CMD_RETURN_VERSION},
    {"cmd_restart", OV_CMD_RESTART_DEVICE},
    {"cmd_white_balance", OV_CMD_WHITE_BALANCE},
    {"cmd_reset_param", OV_CMD_RESET_PARAM},
    {"cmd_save_param", OV_CMD_SAVE_PARAM},
    {"cmd_save_default_param", OV_CMD_SAVE_DEFAULT_PARARM},
    {"image_info", OV_PTR_DEPTH_IMAGE_INFO},
};

// Numbers of the device's texts; one that does not fit the field is an
// error of the text, never a wrapped value.
int32_t intOf(const nlohmann::json& v) {
  // A string such as "200" is refused too, not converted. The throw ends the whole parse in the
  // calling function, where the catch logs it.
  if (!v.is_number()) throw std::runtime_error("not a number");
  double d = v.get<double>();
  // The test runs on the double, before the cast, because converting an out-of-range double to
  // int32_t is undefined. Written as a negation, it also refuses NaN. 3000000000 throws, while 3.9
  // passes and is cut to 3 below.
  if (!(d >= INT32_MIN && d <= INT32_MAX)) throw std::runtime_error("number out of range");
  return static_cast<int32_t>(d);
}

float floatOf(const nlohmann::json& v) {
  if (!v.is_number()) throw std::runtime_error("not a number");
  double d = v.get<double>();
  // Same order as in intOf: 1e39 is a valid double but exceeds FLT_MAX, about 3.4e38, so it throws
  // instead of reaching the cast.
  if (!(d >= -FLT_MAX && d <= FLT_MAX)) throw std::runtime_error("number out of range");
  return static_cast<float>(d);
}

// The elements of "capability_list", whether it is an array or an object.
std::vector<const nlohmann::json*> listElements(const nlohmann::json& doc) {
  // at() throws when the member is missing, which the callers catch along with syntax errors. The
  // returned pointers refer into doc, so doc must outlive them and stay unchanged while they are
  // used.
  const nlohmann::json& list = doc.at("capability_list");
  std::vector<const nlohmann::json*> out;
  // For an object the iterator yields the member values and drops their names, so [{"tof_gain":
  // {}}] and {"a": {"tof_gain": {}}} give the same element.
  for (auto it = list.begin(); it != list.end(); ++it) out.push_back(&*it);
  return out;
}

}  // namespace

// Fills m_int_cap and m_float_cap from m_param_cap_text, then adds host entries for features that
// need one regardless of the text. The maps are not cleared first, so a feature the new text omits
// keeps its earlier entry. InitParams and ParseCapabilityTexts call this with feature_mutex held.
void InterfaceBrisel::init_params_capility() {
  if (!m_param_cap_text.empty()) {
    try {
      nlohmann::json doc = nlohmann::json::parse(m_param_cap_text);
      // An element yields at most one entry: the first table row whose key it contains wins, and
      // further known keys in the same element are passed over.
      for (const nlohmann::json* element : listElements(doc)) {
        if (!element->is_object()) continue;
        bool done = false;
        for (const IntKey& k : kIntKeys) {
          int32_t max = k.max;
          // An offset without its own "max" is limited by the image size known so far, so the size
          // element has to come earlier in the text. With tof_width at max 640 already stored,
          // 3d_offset_x gets 640.
          if (max < 0) {
            int32_t size_feature =
                k.feature == OV_INT_3D_IMAGE_OFFSET_X ? OV_INT_3D_IMAGE_WIDTH : OV_INT_3D_IMAGE_HEIGHT;
            max = m_int_cap[size_feature].max_value;
          }
          if (!element->contains(k.key)) continue;
          const nlohmann::json& v = element->at(k.key);
          // contains() is false on anything but an object, so {"tof_gain": 5} is accepted and
          // yields the row's range 0 to 100 with support 1.
          int32_t lo = v.contains("min") ? intOf(v.at("min")) : k.min;
          int32_t hi = v.contains("max") ? intOf(v.at("max")) : max;
          int32_t support = v.contains("support") ? intOf(v.at("support")) : 1;
          // Support 0 and 2 both switch the feature off, yet the number itself is kept in the
          // entry, where the default pass further down tells them apart.
          bool available = (support == 0 || support == 2) ? false : k.available;
          // The map is touched after all numbers have been converted. If one of them throws, this
          // feature keeps its old entry, and the elements handled before it keep their new ones.
          OvIntValueInfo& e = m_int_cap[k.feature];
          e = OvIntValueInfo{};
          e.is_available = available;
          e.cur_value = k.current;
          e.max_value = hi;
          e.min_value = lo;
          e.support = support;
          done = true;
          break;
        }
        if (done) continue;
        for (const FloatKey& k : kFloatKeys) {
          if (!element->contains(k.key)) continue;
          const nlohmann::json& v = element->at(k.key);
          float lo = v.contains("min") ? floatOf(v.at("min")) : 0.0f;
          float hi = v.contains("max") ? floatOf(v.at("max")) : k.max;
          int32_t support = v.contains("support") ? intOf(v.at("support")) : 1;
          OvFloatValueInfo& e = m_float_cap[k.feature];
          e = OvFloatValueInfo{};
          e.is_available = (support == 0 || support == 2) ? false : k.available;
          e.cur_value = k.current;
          e.max_value = hi;
          e.min_value = lo;
          // The float entry stores its support number as a float, hence the cast from the integer
          // that was compared above.
          e.support = static_cast<float>(support);
          break;
        }
      }
    } catch (const std::exception& e) {
      LOG_E << m_log_prefix << " ocured exception ," << e.what()
            << " : parse capility jsonfile failed, jsonfile:" << m_param_cap_text;
    }
  }
  // These run even when the text was empty or failed to parse, so the channel and data type
  // features have an entry after each call.
  struct Default {
    int32_t feature, current, max, min;
  };
  for (const Default& d : {Default{OV_INT_2D_IMAGE_CHANNEL, 3, 3, 1}, Default{OV_INT_3D_AMPLITUDE_CHANNEL, 1, 3, 1},
                           Default{OV_INT_3D_DEPTH_DATA_TYPE, 5, 5, 0}, Default{OV_INT_3D_AMPLITUDE_DATA_TYPE, 0, 5, 0},
                           Default{OV_INT_2D_IMAGE_DATA_TYPE, 0, 5, 0}}) {
    auto it = m_int_cap.find(d.feature);
    // An entry with support 1 or 2 from the device stands. A missing one, or one with support 0 or
    // 3, is replaced: rgb_channel reported with support 3 becomes current 3, range 1 to 3, support
    // 1, unavailable.
    if (it != m_int_cap.end() && it->second.support != 0 && it->second.support != 3) continue;
    OvIntValueInfo e{};
    e.is_available = false;
    e.cur_value = d.current;
    e.max_value = d.max;
    e.min_value = d.min;
    e.support = 1;
    m_int_cap[d.feature] = e;
  }
  // The table has no row for the maximum depth, so it starts as a full copy of the minimum depth
  // entry, range and current value included. An existing entry is left alone, so a later parse
  // does not refresh the copy.
  if (m_int_cap.count(OV_INT_MIN_DEPTH) && !m_int_cap.count(OV_INT_MAX_DEPTH))
    m_int_cap[OV_INT_MAX_DEPTH] = m_int_cap[OV_INT_MIN_DEPTH];
}

// Fills m_func_cap from m_func_cap_text, one key per element as in the parameter parser. A failure
// midway keeps the numbers stored so far, and features the text omits keep what they had.
void InterfaceBrisel::init_func_capility() {
  if (!m_func_cap_text.empty()) {
    try {
      nlohmann::json doc = nlohmann::json::parse(m_func_cap_text);
      for (const nlohmann::json* element : listElements(doc)) {
        if (!element->is_object()) continue;
        for (const FuncKey& k : kFuncKeys) {
          if (!element->contains(k.key)) continue;
          // Converted before any map access, so a bad number cannot leave the three image info
          // features half updated.
          int32_t support = intOf(element->at(k.key));
          if (k.feature == OV_PTR_DEPTH_IMAGE_INFO) {
            for (int32_t f : {OV_PTR_DEPTH_IMAGE_INFO, OV_PTR_AMP_IMAGE_INFO, OV_PTR_RGB_IMAGE_INFO})
              m_func_cap[f] = support;
          } else {
            m_func_cap[k.feature] = support;
          }
          break;
        }
      }
    } catch (const std::exception& e) {
      LOG_E << m_log_prefix << " ocured exception ," << e.what()
            << " : parse func capility jsonfile failed, jsonfile:" << m_func_cap_text;
    }
  }
  // Set after the parse and outside the try, so it holds for an empty or broken text and overrides
  // anything stored before.
  m_func_cap[OV_BOOL_CONNECT_STATE] = 2;
}

// Runs both parsers on texts supplied by the caller, without any device exchange. An empty text
// skips the parsing but still produces the fixed entries.
void InterfaceBrisel::ParseCapabilityTexts(const std::string& param_text, const std::string& func_text) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  m_param_cap_text = param_text;
  m_func_cap_text = func_text;
  init_params_capility();
  init_func_capility();
}

// Walks the start sequence: version, capability texts, current values, filter parameters, clock. A
// failed exchange in one step does not stop the following ones; what decides the result is
// device_message at the end. The recursive mutex is held throughout, so a callee may lock it again
// on this thread.
int InterfaceBrisel::InitParams() {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  setError("");
  // Cleared first and set again just before the successful return, so an unsuccessful start leaves
  // it false.
  params_ready = false;

  // Version: one receive of whatever the device sends.
  {
    // The extra zeroed byte leaves a terminator after a reply of full length, which the
    // std::string constructor below relies on.
    char buf[ovwire::brisel::kReplyMax + 1] = {};
    if (SendCmd(OV_STRING_DEVICE_VERSION) == OV_SUCCESS && RevData(buf, 0, 4500) == OV_SUCCESS) {
      std::string text(buf);
      // "1.2#3.4" gives firmware "1.2" and algorithm "3.4". Without a '#' the whole text is the
      // firmware version and algor_version keeps its previous value.
      size_t hash = text.find('#');
      if (hash == std::string::npos) {
        dev_info.firmware_ver = text;
      } else {
        dev_info.firmware_ver = text.substr(0, hash);
        dev_info.algor_version = text.substr(hash + 1);
      }
    }
  }
  // Describes one text exchange: the command code, the member that receives the text and the
  // parser that reads that same member. This lets one loop serve both descriptions.
  struct Request {
    int code;
    std::string* text;
    const char* label;
    void (InterfaceBrisel::*parse)();
  } requests[] = {{7, &m_param_cap_text, " m_cap_file:", &InterfaceBrisel::init_params_capility},
                  {8, &m_func_cap_text, " m_func_cap_file:", &InterfaceBrisel::init_func_capility}};
  for (const Request& r : requests) {
    std::vector<char> block(ovwire::brisel::kCapabilityBlock + 1, 0);
    // When either half of the exchange fails, the old text stays and its parser is not run, so the
    // entries remain as they were; the other request is still made.
    if (SendCmd(r.code) != OV_SUCCESS || RevData(block.data(), ovwire::brisel::kCapabilityBlock, 4500) != OV_SUCCESS)
      continue;
    // Has to precede the parser call, which takes its input from this member. The assignment stops
    // at the first zero byte, and the spare byte of the block guarantees one.
    r.text->assign(block.data());
    LOG_I << m_log_prefix << r.label << *r.text;
    (this->*r.parse)();
  }

  // info and on are just places for the calls to write to; nothing below reads them, and the
  // return codes are not checked either.
  OvIntValueInfo info{};
  bool on = false;
  GetIntValue(OV_INT_3D_AMPLITUDE_CHANNEL, &info, false);
  GetIntValue(OV_INT_2D_IMAGE_CHANNEL, &info, false);
  update_size();
  GetIntValue(OV_INT_TRIGGER_MODE, &info, false);
  for (int32_t f : {OV_BOOL_ENABLE_3D_DEPTH_STREAM, OV_BOOL_ENABLE_3D_AMP_STREAM, OV_BOOL_ENABLE_2D_STREAM})
    GetBoolValue(f, &on, false);

  if (GetStringValue_3072(OV_STRING_FILTER_PARAMS_INNER, nullptr) == OV_SUCCESS) {
    // Taken after the read has returned, and second to feature_mutex; code needing both locks must
    // keep that order to avoid a deadlock.
    std::lock_guard<std::mutex> f(m_filter_mutex);
    try {
      nlohmann::json doc = nlohmann::json::parse(m_filter_json);
      if (doc.is_object()) {
        // The three levels and the mode share the range 0 to 3. The device's number is stored as
        // it came, without clamping to that range.
        auto entry = [](int32_t v) {
          OvIntValueInfo e{};
          e.is_available = true;
          e.cur_value = v;
          e.max_value = 3;
          e.min_value = 0;
          e.support = 1;
          return e;
        };
        if (doc.contains("filter_mode")) m_int_cap[OV_INT_FILTER_MODE] = entry(intOf(doc.at("filter_mode")));
        // The levels may sit in a nested object or directly in the document; both forms end up in
        // the same entries. The reference points into doc, so nothing is copied.
        const nlohmann::json& module = doc.contains("filter_module") ? doc.at("filter_module") : doc;
        for (auto k : {std::make_pair("fill_level", OV_INT_FILTER_FILL_LEVEL),
                       std::make_pair("noise_level", OV_INT_FILTER_NOISE_LEVEL),
                       std::make_pair("smooth_level", OV_INT_FILTER_SMOOTH_LEVEL)})
          if (module.contains(k.first)) m_int_cap[k.second] = entry(intOf(module.at(k.first)));
        const nlohmann::json& simple = doc.contains("filter_simple") ? doc.at("filter_simple") : doc;
        if (simple.contains("filter_level")) {
          OvFloatValueInfo e{};
          e.is_available = true;
          e.cur_value = floatOf(simple.at("filter_level"));
          e.max_value = 1.0f;
          e.min_value = 0.0f;
          e.support = 1.0f;
          m_float_cap[OV_FLOAT_FILTER_LEVEL] = e;
        }
      }
    } catch (const std::exception& e) {
      LOG_E << m_log_prefix << "process filter params faild " << e.what();
    }
  } else {
    // With no filter text the mode is pinned: current, minimum and maximum are all 1 and it is
    // marked unavailable. A text that arrives but fails to parse does not come here and keeps the
    // entries made before the error.
    OvIntValueInfo e{};
    e.is_available = false;
    e.cur_value = 1;
    e.max_value = 1;
    e.min_value = 1;
    m_int_cap[OV_INT_FILTER_MODE] = e;
  }

  // Device clock: local time; the device does not answer the block.
  {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // Zero-filled because the block goes out at its full fixed size, whatever the length of the
    // date text in it.
    char block[ovwire::brisel::kDateBlock] = {};
    std::strftime(block, sizeof(block), "%Y/%m/%d %H:%M:%S", &local);
    // The block follows only once the command has been acknowledged. A failure here is not
    // reported, so an unset clock does not fail the start.
    if (SendCmd(38) == OV_SUCCESS && RevCmd() == OV_SUCCESS) SendData(block, sizeof(block));
  }
  touch();
  // A message from the device turns the start into a failure even though the maps are already
  // filled; params_ready is then still false.
  if (!device_message.empty()) {
    setError(device_message);
    return OV_E_DEVICE_INIT_FAILED;
  }
  m_frame_ready = false;
  params_ready = true;
  return OV_SUCCESS;
}

}  // namespace ZTAPI
