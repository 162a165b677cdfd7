// The ROI scan timing a camera keeps in byte registers from 0x40002600, read
// the way opening reads it (InterfaceGige::preload_roi_timestamp_config,
// which the point time stamps use) from an emulated camera on loopback. A
// fresh interface and device per input.
// Input: the 24 register bytes as the camera lays them out (little-endian:
// vertical, horizontal, vertical-once and horizontal-once ROI counts, scan
// mode, ROI interval, exposures, a spare byte, HDR interval, time step), then
// one byte: the number of the camera's next answers that carry an error
// status (bits 0-4). Checks: a timing is taken only with a scan mode of 1 to
// 8, then with every field as the camera holds it; the time step is the
// camera's unless it reads 0xFAFAFAFA, or cannot be read (an error answer,
// or none in time on a loaded machine), then the ROI interval.
#include <cstddef>
#include <cstdint>

#include "fuzz_camera.h"
#include "interface_gige.h"

namespace {

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Quiet();
  uint8_t b[25] = {};
  for (size_t i = 0; i < sizeof(b) && i < size; ++i) b[i] = data[i];
  const uint16_t vertical = le(b + 0, 2), horizontal = le(b + 2, 2), vertical_once = le(b + 4, 2),
                 horizontal_once = le(b + 6, 2), mode = le(b + 8, 2);
  const uint32_t interval = le(b + 10, 4), hdr = le(b + 16, 4), step = le(b + 20, 4);
  const uint8_t exposures = b[14];
  const int refused = b[24] & 31;

  ovemu::GigeEmulator& emu = fuzzcam::FreshCamera();
  emu.SetRoiTiming(mode, vertical, horizontal, vertical_once, horizontal_once, interval, exposures, hdr, step);
  ZTAPI::InterfaceGige gige;
  int32_t type = 1005;
  gige.m_device.reset(new ZTAPI::DeviceGige(type, 0));
  if (gige.m_device->control()->connect("127.0.0.1", emu.Port(), "") != OV_SUCCESS) __builtin_trap();
  ovemu::Faults faults;
  faults.corrupt = ovemu::Corrupt::Status;
  faults.corrupt_count = refused;
  if (refused) emu.SetFaults(faults);
  gige.preload_roi_timestamp_config();
  emu.SetFaults(ovemu::Faults());
  gige.m_device->control()->stop();

  const ZTAPI::RoiTimestampConfig& t = gige.m_roi_timestamp;
  const ZTAPI::RoiTimestampConfig& d = gige.m_device->roi_timestamp_config();
  if (t.valid != d.valid || t.roi_time_step_us != d.roi_time_step_us) __builtin_trap();
  const bool supported = mode >= 1 && mode <= 8;
  if (t.valid != 0 && t.valid != 1) __builtin_trap();
  if (t.valid && !supported) __builtin_trap();
  if (!t.valid) return 0;
  if (t.tof_roi_scan_mode != mode || t.vertical_ROI_nums != vertical || t.horizontal_ROI_nums != horizontal ||
      t.vertical_ROI_nums_once != vertical_once || t.horizontal_ROI_nums_once != horizontal_once ||
      t.roi_interval_us != interval || t.hdr_interval_time_us != hdr || t.multi_exposure_times != exposures)
    __builtin_trap();
  const uint32_t own = step == 0xFAFAFAFAu ? interval : step;
  if (t.roi_time_step_us != own && t.roi_time_step_us != interval) __builtin_trap();
  return 0;
}
