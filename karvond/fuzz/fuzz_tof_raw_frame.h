// Shared body of the raw iToF frame targets. Input: 8 set-up bytes, then the
// raw frame.
//   0 data format (mod 10: 8 and 9 are invalid), 1 bit 0: sensor 7 instead of
//   1 for the 570 family, bits 1-2: hdr_flag, 2 phase count (mod 6),
//   3 width - 1 (mod 64), 4 height - 1 (mod 32),
//   5 bit 0 gray mode, bit 1 run HDR and frequency fusion on the result,
//     bits 2-3 pixel mode, bits 4-6 coarser pyramid levels (7: -1),
//   6..7 motion tolerance (int16, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ov_algo_params.h"
#include "ov_image_process.h"
#include "ov_tof_process.h"

// sensor: the record's tof_sensor, or -1 for the 570 family chosen by byte 1.
inline int FuzzRawFrame(const uint8_t* data, size_t size, int sensor) {
  if (size < 8) return 0;
  const int format = data[0] % 10;
  if (sensor < 0) sensor = (data[1] & 1) ? 7 : 1;
  const int hdr_flag = (data[1] >> 1) & 3;
  const int phases = data[2] % 6;
  const int width = data[3] % 64 + 1;
  const int height = data[4] % 32 + 1;
  const int gray = data[5] & 1;
  const bool fuse = (data[5] & 2) != 0;
  const int pixel_mode = (data[5] >> 2) & 3;
  const int levels = (data[5] >> 4) & 7;
  const int pyr_binning = levels == 7 ? -1 : levels;
  int16_t tolerance;
  std::memcpy(&tolerance, data + 6, 2);
  // The frame in its own buffer, so reads past its end are caught.
  std::vector<uint8_t> frame(data + 8, data + size);
  void* h = nullptr;
  InitTofCalculationParam(&h, format, 100, 80, 60, width, height, 10, 3000, sensor, phases);
  if (RawtoUnifiedData(h, frame.data(), static_cast<int>(frame.size()), tolerance, gray, hdr_flag, pixel_mode,
                       pyr_binning) == 0 &&
      fuse) {
    OvMat depth, amp;
    if (GetUnifiedIamge(h, &depth, &amp) == 0 && SetSrcImage(h, depth, amp, OvMat()) == 0) {
      ApplyHdrFusion(h, 0, 4.0f);
      ApplyFrequencyFusion(h);
    }
  }
  ReleaseHandle(&h);
  return 0;
}
