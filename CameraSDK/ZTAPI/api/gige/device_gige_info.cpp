// Device information read at open and after a reconnection, and the
// firmware version gates.
#include <cstring>
#include <ctime>

#include "common.h"
#include "device_component.h"
#include "device_gige.h"
#include "json_key.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
// These two type numbers are what get_device_base_info stores for camera codes 30 and 21. kNok6
// takes its calibration as JSON for two units instead of from the fixed registers, kRin6 has its
// own firmware floor, and both get longer stall limits.
const int kNok6 = 4002;
const int kRin6 = 2002;

// Stops at the first zero byte or at max, so a register text that fills its whole field without a
// terminator is still read within bounds.
std::string memText(const uint8_t* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void logParams(const std::string& internal_id, const char* label, const float* values, int n) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i) s << values[i] << " ";
  OV_LOG(LOG_WARN) << internal_id << label << s.str();
}

// One means passed and zero means not tested; every other value counts as failed.
const char* qualityWord(uint8_t v) { return v == 1 ? " OK " : v == 0 ? " NO CHECK " : " NG "; }
}  // namespace

// The caller provides 8 * count readable bytes and room for count floats: the 144-byte blocks give
// 18 values, the 96-byte block 12. Copying through memcpy lets bytes have any alignment, but the
// host must be little-endian too.
void doublesToFloats(const uint8_t* bytes, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    double d;
    std::memcpy(&d, bytes + 8 * i, 8);  // little-endian as the camera stores them
    out[i] = static_cast<float>(d);
  }
}

// With all false the first text that cannot be read ends the call; with all true the remaining
// texts are still read and the failure shows only in the return value. A failed capability or MAC
// register ends the call in both modes, while a failed camera type or IMU read leaves the result
// as it is.
bool DeviceGige::get_device_base_info(bool all) {
  const int to = GVCP::request_time_out;
  std::atomic<uint32_t>* targets[] = {&gvcp_capability, &primary_app_port, &stream_channel_count,
                                      &stream_channel_capability, &message_channel_capability};
  // Paired by index with targets above, so both lists must keep the same order and length. Values
  // stored before a failing register stay in place.
  const uint32_t regs[] = {0x0934, 0x0A04, 0x0904, 0x092C, 0x0930};
  for (int i = 0; i < 5; ++i) {
    uint32_t value = 0;
    if (gvcp->getreg<unsigned int>(regs[i], value, to) != OV_SUCCESS) {
      LOG_E << device_info.ip << " get_device_base_info failed";
      return false;
    }
    targets[i]->store(value);
  }
  uint32_t high = 0, low = 0;
  if (gvcp->getreg<unsigned int>(HIGH_MAC_REG, high, to) != OV_SUCCESS ||
      gvcp->getreg<unsigned int>(LOW_MAC_REG, low, to) != OV_SUCCESS) {
    LOG_E << device_info.ip << " get mac failed when get_device_base_info";
    return false;
  }
  // The low 16 bits of high are the first two bytes and low holds the other four: high 0x0000A1B2
  // with low 0xC3D4E5F6 gives a1:b2:c3:d4:e5:f6.
  uint8_t m[6] = {uint8_t(high >> 8), uint8_t(high),     uint8_t(low >> 24),
                  uint8_t(low >> 16), uint8_t(low >> 8), uint8_t(low)};
  char text[32];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  std::string mac = text;
  // Without all, two zero registers keep the handle the device already has instead of replacing it
  // with zero.
  const bool new_handle = all || high != 0 || low != 0;
  // The same twelve hex digits without colons, parsed as one number, form the handle.
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  const uint64_t handle = static_cast<uint64_t>(HexCharToDec(text, 12));
  edit_info([&](DeviceInfo& d) {
    d.mac = std::move(mac);
    d.mac_high = static_cast<uint16_t>(high & 0xFFFF);
    d.mac_low = low;
    if (new_handle) d.handle = handle;
  });
  // Each text is read whole before it replaces the one other threads copy.
  uint8_t buf[48];
  std::string read;  // the last text read
  // size must not exceed the 48 bytes of buf. The buffer is cleared first so that nothing of the
  // previous text remains, and the field is replaced even when the read fails, so callers must go
  // by the returned flag and not by the old text surviving.
  auto readText = [&](uint32_t address, uint16_t size, std::string DeviceInfo::*field, bool upper) {
    std::memset(buf, 0, sizeof(buf));
    bool ok = gvcp->getmem(address, size, buf, to) == OV_SUCCESS;
    read = memText(buf, size);
    if (upper) read = String::ToUpperCase(read);
    edit_info([&](DeviceInfo& d) { d.*field = read; });
    return ok;
  };
  bool result = readText(FIREWARE_VER_REQ, 32, &DeviceInfo::firmware_ver, false);
  if (!all && !result) return false;
  // readText stands left of && so that the read still happens after an earlier text failed;
  // swapping the operands would skip it when all is set.
  result = readText(ALGO_VER_REG, 32, &DeviceInfo::algor_version, false) && result;
  LOG_I << "device algor_version:" << read;
  if (!all && !result) return false;
  result = readText(SN_REG, 16, &DeviceInfo::serial_number, true) && result;
  if (!all && !result) return false;
  result = readText(MANUFACTURER_INFO_REG, 48, &DeviceInfo::cameraid, true) && result;
  if (!all && !result) return false;
  uint32_t code = 0;
  if (gvcp->getreg<unsigned int>(CAMERA_TYPE_REG, code, to) == OV_SUCCESS) {
    // A code without a case below is kept as the type itself, so code 7 would be stored as 7.
    int32_t type = static_cast<int32_t>(code);
    switch (code) {
      case 4: type = 1005; break;
      case 5: type = 1003; break;
      case 6: type = 1004; break;
      case 20: type = 2001; break;
      case 21: type = kRin6; break;
      case 22: type = 2003; break;
      case 23: type = 2004; break;
      case 30: type = kNok6; break;
      case 40: type = 6001; break;
      default: break;
    }
    // The control client reads the type without the lock on every request:
    // the same camera back after a reconnection leaves it untouched.
    if (type != device_info.type) edit_info([&](DeviceInfo& d) { d.type = type; });
    if (type == kRin6 || type == kNok6) {
      // The receive path's silence check acts only above three times this limit, so here after
      // more than 150 empty calls in a row.
      stall_error_limit = 50;
      start_frame_wait_count = 100;
    }
  }
  uint32_t imu_type = 0;
  if (gvcp->getreg<unsigned int>(0x40002508, imu_type, to) == OV_SUCCESS) {
    imu_option.imu_type = static_cast<int32_t>(imu_type);
    LOG_W << "imu_coefficient.imu_type " << imu_type;
  } else
    LOG_W << "imu_coefficient.imu_type get failed";
  return result;
}

// all affects only the log text: with it all eight bits are listed, without it just those that are
// set. Status 0x41 has bits 0 and 6 set, which gives tofsensor_status and imu_status.
bool DeviceGige::get_system_status(bool all) {
  uint32_t status = 0;
  if (gvcp->getreg<unsigned int>(HARDWARE_STATUS_REG, status, GVCP::request_time_out) != OV_SUCCESS) {
    LOG_W << "get_reg(hardware_status_reg, hard_status) failed";
    return false;
  }
  static const char* labels[8] = {
      " tofsensor_status:",  " rgbsensor_status:", " ldLeftTemp_status:", " ldRightTemp_status:",
      " sensorTemp_status:", " rtc_status:",       " imu_status:",        " extend_status:"};
  std::ostringstream text;
  for (int bit = 0; bit < 8; ++bit) {
    int v = (status >> bit) & 1;
    if (v || all) text << labels[bit] << v;
  }
  bool any = false;
  edit_info([&](DeviceInfo& d) {
    // The eight bits fill words 24 to 31, bit 0 first. The loop after it looks at the whole array,
    // so the warning can also come from a word outside these eight.
    for (int bit = 0; bit < 8; ++bit) d.status_words[24 + bit] = (status >> bit) & 1;
    for (int w : d.status_words) any = any || w != 0;
  });
  if (any) LOG_W << id() << " hardware_status " << text.str();
  return true;
}

// Without all, a failed status, quality or parameter read ends the call. Fixed calibration
// registers that cannot be read end it in both modes, but a failed rotation read only turns the
// final result false.
bool DeviceGige::get_device_info_extend(bool all) {
  const int to = GVCP::request_time_out;
  if (device_info.type != kNok6) {
    uint8_t tof[144], rgb[144], extr[96];
    if (gvcp->getmem(TOF_INTR_PARAM_REG, 144, tof, to) != OV_SUCCESS ||
        gvcp->getmem(RGB_INTR_PARAM_REG, 144, rgb, to) != OV_SUCCESS ||
        gvcp->getmem(TOF_EXTR_REG, 96, extr, to) != OV_SUCCESS) {
      LOG_E << device_info.ip << " get tof or rgb intr failed when get_device_hardware_info";
      return false;
    }
    // Converted into locals first, so the three arrays are published together in one edit and only
    // after all three reads succeeded.
    float intr_tof[18], intr_rgb[18], rd_to_rgb[12];
    doublesToFloats(tof, 18, intr_tof);
    doublesToFloats(rgb, 18, intr_rgb);
    doublesToFloats(extr, 12, rd_to_rgb);
    edit_info([&](DeviceInfo& d) {
      std::memcpy(d.intr_tof, intr_tof, sizeof(intr_tof));
      std::memcpy(d.intr_rgb, intr_rgb, sizeof(intr_rgb));
      std::memcpy(d.rd_to_rgb, rd_to_rgb, sizeof(rd_to_rgb));
    });
    logParams(id(), " TOF_Intr ", intr_tof, 18);
    logParams(id(), " RGB_Intr ", intr_rgb, 18);
    logParams(id(), " RD_TD_RGB_Extr ", rd_to_rgb, 12);
  }
  if (device_info.type == kNok6) {
    const char* labels[2][6] = {{" TOF_Intr ", " RGB_Intr ", " RD_TD_RGB_Extr ", " RD_TD_VirtualTOF_Extr ",
                                 " TOF_RGB_DistCoeffs ", " tof1 unified_depth:"},
                                {" TOF_Intr2 ", " RGB_Intr2 ", " RD_TD_RGB_Extr2 ", " RD_TD_VirtualTOF_Extr2 ",
                                 " TOF_RGB_DistCoeffs2 ", " tof2 unified_depth:"}};
    for (int unit = 0; unit < 2; ++unit) {
      std::string json;
      // A unit whose JSON cannot be read is skipped without changing the result; the other unit is
      // still handled.
      if (operate_camera_intr(json, unit, true) != OV_SUCCESS) continue;
      edit_info([&](DeviceInfo& d) { (unit == 0 ? d.intr_json : d.intr_json_2) = json; });
      const DeviceInfo d = info_copy();
      logParams(id(), labels[unit][0], unit ? d.intr_tof_2 : d.intr_tof, 18);
      logParams(id(), labels[unit][1], unit ? d.intr_rgb_2 : d.intr_rgb, 18);
      logParams(id(), labels[unit][2], unit ? d.rd_to_rgb_2 : d.rd_to_rgb, 12);
      logParams(id(), labels[unit][3], unit ? d.rd_to_virtual_tof_2 : d.rd_to_virtual_tof, 12);
      logParams(id(), labels[unit][4], unit ? d.dist_coeffs_2 : d.dist_coeffs, 19);
      bool unified = false;
      if (findJsonValueByKey<bool>(json.c_str(), "unified_depth", &unified, false))
        LOG_W << labels[unit][5] << (unified ? 1 : 0);
    }
  }
  bool result = get_system_status(true);
  if (!result && !all) return false;
  uint8_t* quality = nullptr;
  // Two bytes are expected: the quality test first, then the apd check.
  bool q = oper_custom_mem(0, 0, &quality, 2, false);
  result = result && q;
  if (q && quality) {
    LOG_I << id() << " quality test " << qualityWord(quality[0]) << " apd check result " << qualityWord(quality[1]);
  } else if (!all) {
    LOG_E << id() << " get device quality and apd result failed";
    return false;
  }
  {
    // Held across all register reads of the loop, so anyone waiting for param_lock also waits for
    // these requests. The enclosing block releases it before the cached values are used below.
    OV_RWGuard g(param_lock, OV_RWMode::Write);
    for (const auto& p : CUS_REG) {
      int32_t f = p.first;
      // These six ids are not read here, so their cache entries stay as they were.
      if (f == 4003 || f == 5003 || f == 5007 || f == 5008 || f == 5101 || f == 5102) continue;
      uint32_t& slot = param_cache[f];
      bool ok = gvcp->getreg<unsigned int>(p.second, slot, to) == OV_SUCCESS;
      result = result && ok;
      if (!result && !all) {
        LOG_E << id() << " get device extend info failed, reg_addr:" << get_regname(p.second);
        return false;
      }
      if (!result && all) result = gvcp->getreg<unsigned int>(p.second, slot, to) == OV_SUCCESS;
    }
  }
  // Taken before a missing RGB sensor zeroes 1053 below, so rgb_encode_type keeps the value the
  // camera gave. The receive path compares it with 4 before accepting a JPEG leader.
  const uint32_t encode = cached(1053, 0);
  uint32_t rotate = 0;
  bool rotate_ok = gvcp->getreg<unsigned int>(0x10000120, rotate, to) == OV_SUCCESS;
  edit_info([&](DeviceInfo& d) {
    d.rgb_encode_type = encode;
    if (rotate_ok) d.rotate = rotate;
  });
  sync_frame = cached(3020, 0) != 0;
  LOG_I << id() << " rgb encode type:" << encode;
  // Must follow the loop above, which would otherwise put the camera's values back over these
  // zeros.
  if (rgb_sensor_missing()) {
    std::unordered_map<int32_t, uint32_t> z;
    for (int32_t f : {3011, 3012, 3015, 3016, 3013, 3014, 1045, 1053, 1054, 1051, 1511, 1520}) z[f] = 0;
    update_params(z);
  }
  result = result && rotate_ok;
  if (tof_sensor_missing()) {
    std::unordered_map<int32_t, uint32_t> z;
    for (int32_t f : {3002, 3003, 3006, 3007, 3008, 3017, 3018, 3019, 3004, 3005, 3009, 3101, 3102, 3103, 3104,
                      3105, 3106, 1737, 1603, 1025, 1036, 1033, 1037, 1038, 1510, 1062, 1061, 1736, 1738})
      z[f] = 0;
    update_params(z);
  }
  return result;
}

// Versions are compared as text, which orders them by date only while the part from the first
// underscore is an underscore and six digits. Outdated or malformed versions just raise
// need_upgrade and still return success; only a major version above V1 returns an error.
OV_STATE DeviceGige::check_device_version() {
  const std::string& fw = device_info.firmware_ver;
  const bool rin6 = device_info.type == kRin6;
  const std::string lowest = rin6 ? "_230210" : "_230307";
  std::string date;
  bool write_time = false;
  size_t us = fw.find('_');
  if (us == std::string::npos) {
    LOG_E << id() << " device firmware version is error, not find '_', device version:" << fw;
    attribute.need_upgrade = true;
  } else {
    date = fw.substr(us);
    // These three gates depend on the date alone, whichever numbering the version uses. A date of
    // _230608 turns on retry and TCP files but not avoidance.
    attribute.support_gvcp_retry = date >= "_230510";
    attribute.support_tcp_file = date >= "_230608";
    attribute.support_avoidance = date >= "_230626";
    if (rin6 && date < "_230720") attribute.need_upgrade = true;
    size_t dots = 0;
    for (char c : fw) dots += c == '.';
    if (dots >= 3) {
      if (date < lowest) {
        LOG_E << id()
              << " device firmware version is lower, please upgrade the dev firmware to after 230307 version, device "
                 "version:"
              << fw;
        attribute.need_upgrade = true;
      } else {
        attribute.support_algor = date >= "_230318";
        if (!attribute.support_algor)
          LOG_I << id() << " device firmware version not support algor, device version:" << fw;
        attribute.support_preget_size = date >= "_230324";
        if (!attribute.support_preget_size)
          LOG_I << id() << " device firmware version not support preget width, device version:" << fw;
        write_time = true;
      }
    } else {
      size_t dot = fw.find('.');
      if (dot == std::string::npos) {
        LOG_E << id() << " device firmware version is error,  not find '.', device version:" << fw;
        attribute.need_upgrade = true;
      } else {
        // Also a text comparison: V1.0.5_230510 gives V1 and is accepted, V0 is too low, and V10
        // sorts above V1 just as V2 does.
        std::string major = fw.substr(0, dot);
        if (major < "V1") {
          LOG_E << id()
                << " device firmware version is lower, please upgrade the dev firmware to after V1.0 version, device "
                   "version:"
                << fw;
          attribute.need_upgrade = true;
        } else if (major > "V1") {
          LOG_E << id() << " device firmware version is high, please upgrade the sdk version, device version:" << fw;
          // Leaves before the clock is written and before the summary line is logged.
          return OV_E_API_NEED_UPDATE;
        } else {
          attribute.support_algor = true;
          attribute.support_preget_size = true;
          write_time = true;
        }
      }
    }
  }
  // The clock is set only after the version was accepted, and not on types 1003 and 1005 with
  // firmware from _230629 on.
  if (write_time && !(date >= "_230629" && (device_info.type == 1003 || device_info.type == 1005))) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The text is host local time, and 19 is its length without the terminating zero. A failure is
    // logged and does not change the return value.
    if (gvcp->setmem(0x1000B158, reinterpret_cast<const uint8_t*>(text), 19, GVCP::request_time_out) != OV_SUCCESS)
      LOG_I << device_info.ip << " set time to dev failed, time_now:" << text;
  }
  LOG_I << id() << " resend req enable:" << attribute.support_gvcp_retry
        << " tcpfile transmission enable:" << attribute.support_tcp_file
        << " avoid io result enable:" << attribute.support_avoidance
        << " support_algor enable:" << attribute.support_algor
        << " support_preget imagesize :" << attribute.support_preget_size
        << " dev_ver_lower :" << attribute.need_upgrade << " num of stream channels:" << stream_channel_count.load();
  return OV_SUCCESS;
}

}  // namespace ZTAPI
