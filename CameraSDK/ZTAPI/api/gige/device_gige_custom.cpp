// Sensor registers and user memory windows, the custom id, identity texts,
// the persistent network settings and the calibration JSON of each unit.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "config.h"
#include "device_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
const uint32_t kSensorTypeReg = 0x10000048;
const uint32_t kSensorAddrReg = 0x1000004C;
const uint32_t kSensorValueReg = 0x10000050;
const uint32_t kCustomIdAddr = 0x1007C000;
// Each user memory window spans 0x20000 bytes, 131072 in decimal, and is transferred in pieces of
// at most kPiece bytes.
const uint32_t kWindow = 0x20000;
const uint32_t kPiece = 1472;
const uint32_t kIdentityField = 16;  // identity texts lie 16 bytes apart
}  // namespace

// Sensor registers are reached indirectly: type and address go into two camera registers and the
// value passes through a third. Direction 1 writes value; direction 0 selects the register first
// and then fetches value from the camera.
bool DeviceGige::oper_custom_reg(int32_t sensor_type, int32_t direction, uint32_t address, uint32_t& value) {
  if (sensor_type < 0 || sensor_type > 3) {
    LOG_E << id() << " input param illegal, sensor_type:" << sensor_type;
    return false;
  }
  if (direction != 0 && direction != 1) {
    LOG_E << id() << " input param illegal, write_or_read:" << direction;
    return false;
  }
  std::map<unsigned, unsigned> regs{{kSensorTypeReg, static_cast<unsigned>(sensor_type)}, {kSensorAddrReg, address}};
  // For a write the value travels in the same list as its selection. The map sorts by address,
  // which puts type first, then address, then value.
  if (direction == 1) regs[kSensorValueReg] = value;
  if (gvcp->setreg_list(regs, GVCP::request_time_out) != OV_SUCCESS) return false;
  if (direction == 1) return true;
  return gvcp->getreg<unsigned int>(kSensorValueReg, value, GVCP::request_time_out) == OV_SUCCESS;
}

// Direction 1 sends size bytes from *data. Direction 0 points *data at a buffer owned by this
// object, one per window: the caller must not free it, and the next read of the same window
// overwrites or moves it. After a failed read *data is unchanged.
bool DeviceGige::oper_custom_mem(int32_t direction, uint32_t offset, uint8_t** data, uint32_t size,
                                 bool second_window) {
  if (direction != 0 && direction != 1) {
    LOG_E << id() << " input param illegal, write_or_read:" << direction;
    return false;
  }
  // Refusing offsets above kWindow also keeps the unsigned kWindow - offset below from wrapping.
  // An offset equal to kWindow passes here but leaves room for 0 bytes, so the size checks turn it
  // down.
  if (data == nullptr || offset > kWindow || (direction == 1 && *data == nullptr)) {
    LOG_E << id() << " input param illegal, input param data is NULL or start_addr illegal";
    return false;
  }
  const uint32_t base = (second_window ? 0x1005C000u : 0x1000B178u) + offset;
  // For example, 3000 bytes give two full pieces and a rest of 56, which starts at offset 2944.
  const uint32_t full = size / kPiece, rest = size % kPiece;
  if (direction == 1) {
    if (size == 0 || size > kWindow - offset) {
      LOG_E << id() << " input param illegal, write data_size or start_addr illegal";
      return false;
    }
    bool ok = true;
    // The transfer stands before ok in the expression, so the remaining full pieces are still sent
    // after one fails. The rest is sent only if all of them succeeded.
    for (uint32_t i = 0; i < full; ++i)
      ok = gvcp->setmem(base + i * kPiece, *data + i * kPiece, kPiece, GVCP::request_time_out) == OV_SUCCESS && ok;
    if (ok && rest)
      ok = gvcp->setmem(base + full * kPiece, *data + full * kPiece, static_cast<uint16_t>(rest),
                        GVCP::request_time_out) == OV_SUCCESS;
    if (!ok) LOG_E << id() << " set_mem custom_addr failed";
    return ok;
  }
  // Reads stay inside the window like writes: past it lies other device memory.
  if (size > kWindow - offset) {
    LOG_E << id() << " input param illegal, read data_size or start_addr illegal";
    return false;
  }
  std::vector<uint8_t>& buf = second_window ? user_window_buf : data_window_buf;
  buf.assign(size, 0);
  // Empty only for a size of 0, so this is where a zero-length read is refused.
  if (buf.empty()) {
    LOG_E << id() << " custom_data is NULL before get_mem";
    return false;
  }
  // A reply shorter than requested counts as a failure, so success means each byte of the buffer
  // came from the camera.
  auto piece = [&](uint32_t at, uint16_t n) {
    uint16_t got = 0;
    return gvcp->getmem(base + at, n, buf.data() + at, got, true, GVCP::request_time_out) == OV_SUCCESS && got >= n;
  };
  bool ok = true;
  for (uint32_t i = 0; i < full; ++i) ok = piece(i * kPiece, kPiece) && ok;
  if (ok && rest) ok = piece(full * kPiece, static_cast<uint16_t>(rest));
  if (!ok) {
    LOG_E << id() << " get_mem custom_addr failed";
    return false;
  }
  *data = buf.data();
  return true;
}

bool DeviceGige::set_custom_id(const std::string& text) {
  // The cap keeps the 16-bit length from wrapping: 65537 bytes would otherwise be cast to 1. No
  // terminating zero is sent.
  bool ok =
      gvcp->setmem(kCustomIdAddr, reinterpret_cast<const uint8_t*>(text.data()),
                   static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF)), GVCP::request_time_out) == OV_SUCCESS;
  LOG_W << id() << " set_custom_id, ret:" << (ok ? 1 : 0);
  return ok;
}

bool DeviceGige::get_custom_id(std::string& text) {
  // One byte more than is read, so the buffer ends in a zero even if the camera fills all 128. The
  // resulting text stops at the first zero byte.
  uint8_t buf[129] = {0};
  bool ok = gvcp->getmem(kCustomIdAddr, 128, buf, GVCP::request_time_out) == OV_SUCCESS;
  text = reinterpret_cast<const char*>(buf);
  LOG_W << " get_custom_id, ret:" << (ok ? 1 : 0);
  return ok;
}

// All three texts are resolved before the first register write, so an illegal one leaves the
// camera's settings as they were.
bool DeviceGige::set_camera_ipv4(const std::string& ip, const std::string& mask, const std::string& gateway) {
  static thread_local int open_log = 0, ip_log = 0, mask_log = 0, gw_log = 0;
  if (!is_opened) {
    OV_REPEAT_FAIL(open_log, id() << "not open");
    return false;
  }
  OV_REPEAT_OK(open_log, id() << "not open");
  uint32_t words[3] = {0, 0, 0};
  const std::string* texts[3] = {&ip, &mask, &gateway};
  int* logs[3] = {&ip_log, &mask_log, &gw_log};
  const char* names[3] = {"ip param illegal", "mask param illegal", "getway param illegal"};
  for (int i = 0; i < 3; ++i) {
    if (texts[i]->empty() || !get_ip_by_name(*texts[i], words[i])) {
      OV_REPEAT_FAIL(*logs[i], id() << names[i]);
      return false;
    }
    OV_REPEAT_OK(*logs[i], id() << names[i]);
  }
  // The camera must not be given the host's own address, so this is refused before anything is
  // written.
  if (ip == device_info.localip) {
    LOG_E << id() << "modify dst ip:" << ip << " is same as local host ip:" << device_info.localip
          << " please ensure dst camera ip different local host ip";
    return false;
  }
  const uint32_t regs[3] = {0x064C, 0x065C, 0x066C};
  bool ok = true;
  // All three writes are attempted even if one fails, so false can mean that part of the new
  // settings is already in the camera.
  for (int i = 0; i < 3; ++i)
    ok = gvcp->setreg<unsigned int>(regs[i], words[i], GVCP::request_time_out) == OV_SUCCESS && ok;
  LOG_W << id() << " set_camera_ipv4, ret:" << (ok ? 1 : 0) << " src_ip:" << device_info.ip << " dst_ip:" << ip
        << " mask:" << mask << " getway:" << gateway;
  return ok;
}

// An empty text means leave that field alone. The three addresses lie 16 bytes apart, and a text
// of exactly 16 bytes still fits. A refused or failed field does not keep the others from being
// written.
bool DeviceGige::set_camera_info(const std::string& mac, const std::string& sn, const std::string& cameraid) {
  const std::string* texts[3] = {&mac, &sn, &cameraid};
  const uint32_t addrs[3] = {0x1000B128, 0x1000B138, 0x1000B148};
  const char* labels[3] = {" mac:", " sn:", " cameraid:"};
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    if (texts[i]->empty()) continue;
    // A longer text would run into the next identity field.
    bool written = texts[i]->size() <= kIdentityField &&
                   gvcp->setmem(addrs[i], reinterpret_cast<const uint8_t*>(texts[i]->data()),
                                static_cast<uint16_t>(texts[i]->size()), GVCP::request_time_out) == OV_SUCCESS;
    if (texts[i]->size() > kIdentityField)
      LOG_E << id() << " identity text longer than " << kIdentityField << " bytes refused:" << *texts[i];
    ok = ok && written;
    LOG_W << id() << " set_camera_info, ret:" << (ok ? 1 : 0) << labels[i] << *texts[i];
  }
  return ok;
}

}  // namespace ZTAPI

namespace ZTAPI {

// The index selects both the camera memory holding the JSON and the set of DeviceInfo arrays. When
// writing, json is the input and the arrays stay untouched; when reading, json receives the text
// and its values are then spread over five arrays.
OV_STATE DeviceGige::operate_camera_intr(std::string& json, int32_t index, bool read) {
  const uint32_t addrs[2] = {0x1002E1F0, 0x1002EDF0};
  if (index != 0 && index != 1) {
    if (read)
      LOG_E << id() << " operate_camera_intr failed, not support camera_index:" << index << " error_code" << -1;
    else
      LOG_E << id() << " operate_camera_intr failed, not support camera_index:" << index;
    return OV_E_INPUT_ILLEGAL;
  }
  int r = operate_file_from_devmem(addrs[index], json, read);
  if (r != 0) {
    LOG_E << id() << " operate_camera_intr json failed, camera_index:" << index << " is_read:" << (read ? 1 : 0)
          << " ret:" << r;
    return OV_E_NETWORK_ERROR;
  }
  if (!read) return OV_SUCCESS;
  // Filled on a copy and stored whole: other threads copy the arrays meanwhile.
  DeviceInfo d = info_copy();
  const bool second = index == 1;
  // The unit's depth and colour intrinsics, extrinsics to colour and to the
  // virtual depth camera, distortion coefficients.
  auto arrays = [second](DeviceInfo& x) -> std::array<std::pair<float*, int>, 5> {
    if (second)
      return {{{x.intr_tof_2, 18}, {x.intr_rgb_2, 18}, {x.rd_to_rgb_2, 12}, {x.rd_to_virtual_tof_2, 12},
               {x.dist_coeffs_2, 19}}};
    return {{{x.intr_tof, 18}, {x.intr_rgb, 18}, {x.rd_to_rgb, 12}, {x.rd_to_virtual_tof, 12}, {x.dist_coeffs, 19}}};
  };
  // These pointers lead into the local copy d; the same lambda applied to the live DeviceInfo
  // gives the destinations in matching order.
  const auto filled = arrays(d);
  Config* cfg = Config::getInstance();
  int count = 0;
  float values[18];
  // Each key fills at most its destination; a missing key leaves it as it was.
  auto into = [&](const char* key, float* dest, int capacity) {
    // Clearing the shared buffer keeps values of the previous key from leaking into this one. A
    // null dest takes nothing.
    std::fill(values, values + 18, 0.0f);
    if (cfg->GetIntrJsonValue(json, key, values, count) == 0 && dest)
      std::copy(values, values + std::min(count, capacity), dest);
  };
  into("Intr_TOF", filled[0].first, 18);
  into("Intr_RGB", filled[1].first, 18);
  into("RDtoRGB", filled[2].first, 12);
  into("TDtoRGB", nullptr, 0);
  into("RDtoVirtualTOF", filled[3].first, 12);
  into("TDtoVirtualTOF", nullptr, 0);
  float* dist = filled[4].first;
  into("distCoeffs_TOF", dist, 19);
  float scratch[18] = {};
  if (cfg->GetIntrJsonValue(json, "distCoeffs_RGB", scratch, count) != 0) std::fill(scratch, scratch + 18, 0.0f);
  // With count 5, dist[5] to dist[18] take scratch[0] to scratch[13]. The bound on k matters for
  // count 0, where dist[18] would need a scratch[18] that does not exist and gets 0 instead.
  if (count >= 0 && count <= 18)
    for (int i = count, k = 0; i < 19; ++i, ++k) dist[i] = k < 18 ? scratch[k] : 0.0f;
  // Only the five arrays are copied back, not the whole of d, so other DeviceInfo fields changed
  // since the copy was taken are not overwritten with old values.
  edit_info([&](DeviceInfo& info) {
    const auto stored = arrays(info);
    for (size_t i = 0; i < stored.size(); ++i) std::copy(filled[i].first, filled[i].first + filled[i].second, stored[i].first);
  });
  return OV_SUCCESS;
}

}  // namespace ZTAPI
