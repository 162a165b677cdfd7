// Feature writes with their host-side consequences (parameter cache, image
// sizes, calibration arrays, stream records, switches), current image sizes,
// the region of interest and the ROI scan timing.
#include <chrono>
#include <cstring>
#include <thread>

#include "device_component.h"
#include "device_gige.h"
#include "spdlog_stream.h"

// Feature writes enter through enabled_capability, which maps a feature id to a register address
// with CUS_REG, writes it and then refreshes what the host keeps: param_cache under param_lock,
// DeviceInfo through edit_info, image sizes through get_current_image_size and calibration arrays
// through read_calibration. set_roi_offset writes its four edges as one register list and then
// uses the same two helpers. load_roi_timestamp_config works apart from them and fills
// roi_timestamp, whose valid flag is set last.
extern "C" const char* GetFeatureString(int32_t id);

namespace ZTAPI {

namespace {

bool oneOf(int32_t id, std::initializer_list<int32_t> ids) {
  for (int32_t i : ids)
    if (i == id) return true;
  return false;
}

// An id absent from CUS_REG yields 0 instead of an error, so an id used with it has to be in that
// table first.
uint32_t regOf(int32_t feature) {
  auto it = CUS_REG.find(feature);
  return it == CUS_REG.end() ? 0 : it->second;
}

}  // namespace

// The camera holds doubles and the host floats: 144 bytes are 18 doubles and become 18 floats. The
// out callback picks the destination inside edit_info, so the pointer belongs to the DeviceInfo
// being edited, and that array must have room for bytes / 8 floats.
void DeviceGige::read_calibration(uint32_t address, size_t bytes, InfoFloats out, const char* label) {
  std::vector<uint8_t> buf(bytes, 0);
  gvcp->getmem(address, static_cast<uint16_t>(bytes), buf.data(), GVCP::request_time_out);
  edit_info([&](DeviceInfo& d) { doublesToFloats(buf.data(), bytes / 8, out(d)); });
  // A null label means no log line. With a label the first four doubles are printed, so bytes has
  // to be at least 32.
  if (label) {
    double d[4];
    std::memcpy(d, buf.data(), sizeof(d));
    LOG_I << id() << label << d[0] << " " << d[1] << " " << d[2] << " " << d[3];
  }
}

// Runs in stages, each of which can end the call: ids with special handling, table lookup, the
// direct-write ids, the equal-value shortcut, then write, save_param, read-back and cache store.
// The refreshes at the end run only for a value that got through all of these.
OV_STATE DeviceGige::enabled_capability(int32_t feature, uint32_t value) {
  static thread_local int not_open = 0;
  if (!is_opened) {
    OV_REPEAT_FAIL(not_open, device_info.ip << " enabled_capability error, device not open");
    return OV_ERROR;
  }
  OV_REPEAT_OK(not_open, device_info.ip << " enabled_capability error, device not open");
  // These four ids are handled before the table lookup and need no CUS_REG entry. Only 1067 talks
  // to the camera; the other three change host fields and succeed at once.
  switch (feature) {
    case 1067:
      LOG_W << id() << " heart time:" << heart_time << " -> " << value;
      return static_cast<OV_STATE>(gvcp->setreg<unsigned int>(HEART_TIME_REG, value, 400));
    case 1068:
      LOG_W << id() << " gvsp packet size:" << gvsp_packet_size << " -> " << value;
      gvsp_packet_size = value;
      return OV_SUCCESS;
    case 1103:
      LOG_W << id() << " MAX_TOLERANT_LOST_PACKETS:" << max_tolerant_lost_packets << " -> " << value;
      max_tolerant_lost_packets = value;
      return OV_SUCCESS;
    case 3122:
      LOG_W << id() << " reconnect enable status:" << (auto_reconnect.load() ? 1 : 0) << " -> " << value;
      auto_reconnect.store(value != 0, std::memory_order_release);
      return OV_SUCCESS;
    default: break;
  }
  auto reg = CUS_REG.find(feature);
  if (reg == CUS_REG.end()) {
    LOG_E << id() << " enabled_capability failed, not find this type:" << GetFeatureString(feature)
          << " value:" << value;
    return OV_ERROR;
  }
  const uint32_t address = reg->second;
  // These three skip the equality check, save_param, the read-back and the cache, so each call
  // sends the write. For 4003 a second write of 1 to the register of 5003 follows, but only if the
  // first succeeded.
  if (oneOf(feature, {5003, 5007, 4003})) {
    int r = gvcp->setreg<unsigned int>(address, value, GVCP::request_time_out);
    if (r == OV_SUCCESS && feature == 4003) r = gvcp->setreg<int>(regOf(5003), 1, GVCP::request_time_out);
    if (r != OV_SUCCESS) return static_cast<OV_STATE>(r);
    // The device is closed only after the write has succeeded; a failed 5007 leaves it open.
    if (feature == 5007) close();
    return OV_SUCCESS;
  }
  // The listed ids are written even if the cache already holds the value. For the others an equal
  // entry ends the call: with 1 cached for 3002, asking for 1 again returns success without a
  // write, save or refresh. The cache must therefore follow the camera.
  if (!oneOf(feature, {1036, 1070, 1072, 1075, 1085, 1086, 1522, 1701, 1702, 1703, 1704, 1729, 1750, 3017, 3019, 3110,
                       3113, 3114})) {
    // An id never cached is always written: there is nothing to be equal to.
    bool equal = false;
    {
      // The inner scope releases the lock before the register traffic below, so other users of
      // param_cache don't wait on the network.
      OV_RWGuard g(param_lock, OV_RWMode::Read);
      auto it = param_cache.find(feature);
      equal = it != param_cache.end() && it->second == value;
    }
    if (equal) {
      LOG_I << id() << " params_[" << GetFeatureString(feature) << "] equal value, value:" << value;
      return OV_SUCCESS;
    }
  }
  int timeout = feature == 3106 ? 4000 : feature == 5102 ? 30000 : GVCP::request_time_out;
  int r = gvcp->setreg<unsigned int>(address, value, timeout);
  if (r != OV_SUCCESS) return static_cast<OV_STATE>(r);
  // Leaving here, before the cache store, keeps the old entry, so a retry with the same value is
  // not mistaken for an equal one and is written again.
  if (!save_param(feature)) return OV_ERROR;
  int read_status = OV_SUCCESS;
  // A value that reads back differently is an error: writing 5 and reading 4 returns OV_ERROR with
  // the cache untouched. A read that fails is only remembered in read_status, which feature 1053
  // alone turns into its result.
  if (!oneOf(feature, {1070, 1075, 1750, 5008, 5101, 5102})) {
    uint32_t back = 0;
    read_status = gvcp->getreg<unsigned int>(address, back, GVCP::request_time_out);
    if (read_status == OV_SUCCESS && back != value) {
      OV_LOG_RAW(LOG_ERROR) << " get new register value:" << back << " not same as set value:" << value;
      return OV_ERROR;
    }
  }
  if (feature == 1053) {
    uint32_t before = 0;
    edit_info([&](DeviceInfo& d) {
      before = d.rgb_encode_type;
      d.rgb_encode_type = value;
    });
    LOG_I << id() << " set enctype, before rgb_enc_type:" << before << " after dev_enc_type:" << value;
    if (read_status != OV_SUCCESS) return static_cast<OV_STATE>(read_status);
  }
  // For 5008, 5101 and 5102 no entry is left behind, so the equality check above does not swallow
  // a repeated request.
  if (!oneOf(feature, {4003, 5003, 5007, 5008, 5101, 5102})) {
    OV_RWGuard g(param_lock, OV_RWMode::Write);
    param_cache[feature] = value;
  }
  // Writing 0 to one of these five ids also clears the host's record of the matching stream, for
  // example IMG_DEPTH for 3002. In the chain, 0 stands for no match.
  if (value == 0) {
    int stream = feature == 3002   ? IMG_DEPTH
                 : feature == 3003 ? IMG_AMP
                 : feature == 3011 ? IMG_RGB
                 : feature == 3105 ? IMG_RAW
                 : feature == 3120 ? IMG_DTOF
                                   : 0;
    if (stream) clear_img_data(record(stream));
  }
  OV_STATE result = OV_SUCCESS;
  // The camera gets geometry_settle_ms before its sizes are asked for. The local sizes are dropped
  // afterwards; the call is made for the entries it puts into param_cache and for its success.
  if (oneOf(feature, {1025, 1027, 1045, 1053, 1070, 1077, 1503, 1736, 1737, 3009, 3016, 3106})) {
    std::this_thread::sleep_for(std::chrono::milliseconds(geometry_settle_ms));
    DeviceImageSize sizes;
    result = get_current_image_size(sizes, false) ? OV_SUCCESS : OV_ERROR;
  }
  // These ids reload the calibration from the camera: two blocks of 18 doubles for the intrinsics
  // and 96 bytes, 12 doubles, for rd_to_rgb. The state of the last read becomes the result.
  if (oneOf(feature, {1025, 1045, 1062, 1070, 1077, 1520, 3007, 3015, 3016})) {
    read_calibration(TOF_INTR_PARAM_REG, 144, [](DeviceInfo& d) { return d.intr_tof; }, " get tof intr from device ");
    read_calibration(RGB_INTR_PARAM_REG, 144, [](DeviceInfo& d) { return d.intr_rgb; }, " get rgb intr from device ");
    std::vector<uint8_t> buf(96, 0);
    result = static_cast<OV_STATE>(gvcp->getmem(TOF_EXTR_REG, 96, buf.data(), GVCP::request_time_out));
    edit_info([&](DeviceInfo& d) { doublesToFloats(buf.data(), 12, d.rd_to_rgb); });
  }
  get_stream_enable_status();
  // The host switch changes only after the camera has accepted the value, and any value other than
  // 0 turns it on.
  if (feature == 3020) {
    sync_frame.store(value != 0, std::memory_order_release);
    LOG_W << id() << " enable sync frame:" << (value != 0 ? 1 : 0);
  }
  return result;
}

// The four width and height pairs are read independently, and true needs all of them. A false
// return can still have changed things: if only the raw pair fails, the other three are in size
// and in the cache, while 1512 and 1513 keep their old entries.
bool DeviceGige::get_current_image_size(DeviceImageSize& size, bool extended) {
  struct Pair {
    int32_t w, h;
    uint32_t *wv, *hv;
  } pairs[] = {{1021, 1022, &size.tof_width, &size.tof_height},
               {1041, 1042, &size.rgb_width, &size.rgb_height},
               {1512, 1513, &size.raw_width, &size.raw_height},
               {1080, 1081, &size.dtof_width, &size.dtof_height}};
  bool ok[4] = {};
  for (int i = 0; i < 4; ++i) {
    Pair& p = pairs[i];
    // The height is not requested once the width has failed, so a pair counts as read only when
    // both halves are.
    ok[i] = gvcp->getreg<unsigned int>(regOf(p.w), *p.wv, GVCP::request_time_out) == OV_SUCCESS &&
            gvcp->getreg<unsigned int>(regOf(p.h), *p.hv, GVCP::request_time_out) == OV_SUCCESS;
  }
  {
    // All register reads are finished by now, so the write lock covers just the map updates.
    OV_RWGuard g(param_lock, OV_RWMode::Write);
    for (int i = 0; i < 4; ++i) {
      if (!ok[i]) continue;
      param_cache[pairs[i].w] = *pairs[i].wv;
      param_cache[pairs[i].h] = *pairs[i].hv;
    }
  }
  // The 416-byte block is read after the cache update, so its failure returns false without
  // undoing the sizes stored above. size.geometry must hold at least 416 bytes.
  if (extended) {
    uint8_t block[416] = {};
    if (gvcp->getmem(0x1002BFF0, sizeof(block), block, GVCP::request_time_out) != OV_SUCCESS) return false;
    std::memcpy(size.geometry, block, sizeof(block));
  }
  return ok[0] && ok[1] && ok[2] && ok[3];
}

// Needs a stopped stream and image 0. The order is: write the edges, reread the sizes they
// produce, write 1 to the register of 5101, read the edges back, then reload the TOF intrinsics.
OV_STATE DeviceGige::set_roi_offset(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t image) {
  if (image != 0 && image != 1) return OV_W_NOT_SUPPORT;
  if (streaming()) {
    LOG_E << id() << " please stop stream before set_roi_offset";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  // The 2-D region has no registers on any camera this library knows.
  if (image == 1) {
    LOG_W << id() << " set_roi_offset of the 2-D image is not supported by the device";
    return OV_W_NOT_SUPPORT;
  }
  const int32_t ids[4] = {1023, 1024, 100, 101};
  const uint32_t values[4] = {static_cast<uint32_t>(left), static_cast<uint32_t>(top), static_cast<uint32_t>(right),
                              static_cast<uint32_t>(bottom)};
  // Keyed by register address, so the list is sorted by address and not by the order of ids. The
  // four ids need distinct registers, or one value would replace another.
  std::map<unsigned, unsigned> regs;
  for (int i = 0; i < 4; ++i) regs[regOf(ids[i])] = values[i];
  int r = gvcp->setreg_list(regs, GVCP::request_time_out);
  if (r != OV_SUCCESS) return static_cast<OV_STATE>(r);
  DeviceImageSize sizes;
  // A failed size read returns before 5101 is written, although the edges have already been sent.
  if (!get_current_image_size(sizes, false)) return OV_ERROR;
  int save = gvcp->setreg<int>(regOf(5101), 1, GVCP::request_time_out);
  uint32_t back[4] = {};
  bool all = true;
  for (int i = 0; i < 4 && all; ++i)
    all = gvcp->getreg<unsigned int>(regOf(ids[i]), back[i], GVCP::request_time_out) == OV_SUCCESS;
  // The cache takes the values read back, not those requested: if 10 was asked for and the camera
  // answers 8, then 8 is stored. Unless all four reads and the 5101 write succeeded, the old
  // entries stay.
  if (all && save == OV_SUCCESS) {
    OV_RWGuard g(param_lock, OV_RWMode::Write);
    for (int i = 0; i < 4; ++i) param_cache[ids[i]] = back[i];
  }
  read_calibration(TOF_INTR_PARAM_REG, 144, [](DeviceInfo& d) { return d.intr_tof; }, nullptr);
  return OV_SUCCESS;
}

// The valid flag is cleared first and set only at the end, so each early return leaves the config
// marked unusable even where some fields were already overwritten.
void DeviceGige::load_roi_timestamp_config() {
  RoiTimestampConfig& c = roi_timestamp;
  c.valid = 0;
  if (gvcp->getreg_bytes<unsigned short>(0x40002608, c.tof_roi_scan_mode, GVCP::request_time_out) != OV_SUCCESS) {
    LOG_W << id() << " get tof_roi_scan_mode failed, use device type fallback";
    return;
  }
  // Modes 1 to 8 are accepted; for any other the remaining registers are not read.
  if (c.tof_roi_scan_mode < 1 || c.tof_roi_scan_mode > 8) {
    LOG_W << id() << " tof_roi_scan_mode not supported";
    return;
  }
  const int to = GVCP::request_time_out;
  // The chain stops at the first failed read, leaving the later fields with their earlier
  // contents; ok then keeps valid at 0.
  bool ok = gvcp->getreg_bytes<unsigned int>(0x40002610, c.hdr_interval_time_us, to) == OV_SUCCESS &&
            gvcp->getreg_bytes<unsigned short>(0x40002602, c.horizontal_ROI_nums, to) == OV_SUCCESS &&
            gvcp->getreg_bytes<unsigned short>(0x40002600, c.vertical_ROI_nums, to) == OV_SUCCESS &&
            gvcp->getreg_bytes<unsigned short>(0x40002606, c.horizontal_ROI_nums_once, to) == OV_SUCCESS &&
            gvcp->getreg_bytes<unsigned short>(0x40002604, c.vertical_ROI_nums_once, to) == OV_SUCCESS &&
            gvcp->getreg_bytes<unsigned char>(0x4000260E, c.multi_exposure_times, to) == OV_SUCCESS &&
            gvcp->getreg_bytes<unsigned int>(0x4000260A, c.roi_interval_us, to) == OV_SUCCESS;
  uint32_t step = 0;
  // The step is optional and not part of ok. On a failed read or the value 0xFAFAFAFA it falls
  // back to the ROI interval, so roi_interval_us of 500 gives a step of 500.
  if (gvcp->getreg_bytes<unsigned int>(0x40002614, step, to) != OV_SUCCESS || step == 0xFAFAFAFA)
    step = c.roi_interval_us;
  c.roi_time_step_us = step;
  if (!ok) {
    LOG_W << id() << " load roi timestamp config failed, tof_roi_scan_mode:" << c.tof_roi_scan_mode;
    return;
  }
  c.valid = 1;
  LOG_I << id() << " load roi timestamp config success, tof_roi_scan_mode:" << c.tof_roi_scan_mode
        << " horizontal_ROI_nums:" << c.horizontal_ROI_nums << " vertical_ROI_nums:" << c.vertical_ROI_nums
        << " horizontal_ROI_nums_once:" << c.horizontal_ROI_nums_once
        << " vertical_ROI_nums_once:" << c.vertical_ROI_nums_once << " roi_interval_us:" << c.roi_interval_us
        << " hdr_interval_time_us:" << c.hdr_interval_time_us
        << " multi_exposure_times:" << static_cast<int>(c.multi_exposure_times);
}

}  // namespace ZTAPI
