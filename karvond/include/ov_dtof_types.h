// Records that cross the dToF interface as raw memory: the camera description
// given once (InputInfo), the per-call parameters (ProcessParams) and the
// per-pixel two-peak record (PeakResult). Layouts are binding byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

// Data type tags: four ASCII characters in memory order, read little-endian.
constexpr uint32_t DTOF_TAG_RAW_HIST = 0x666F7464;  // "dtof"
constexpr uint32_t DTOF_TAG_HST1 = 0x31747368;      // "hst1"
constexpr uint32_t DTOF_TAG_HST2 = 0x32747368;      // "hst2"
constexpr uint32_t DTOF_TAG_DAMA = 0x616D6164;      // "dama"
constexpr uint32_t RAW_HIST = DTOF_TAG_RAW_HIST;

typedef struct InputInfo {
  int32_t sensor_id;   // 1 Rin30 family, 2 Rin31 family
  int32_t raw_height;  // first dimension of the raw frame
  int32_t raw_width;   // second dimension of the raw frame
  char info_reserved[8];
  uint32_t type;       // data type tag of the raw frames
  char workmode[256];  // NUL-terminated: "A1", "A2", "A1B1", "A2B1"
  int32_t pixelsize;   // bytes per pixel; 0 = frame size not checked
} InputInfo;

typedef struct ProcessParams {
  int32_t min_amp;
  float laser_temp;
  float tof_temp;
  int32_t enable_remove_glare;
  int32_t nhist;  // raw frame index within a capture
  char params_reserved[488];
} ProcessParams;

typedef struct PeakResult {
  uint16_t amp1;
  uint16_t width1;
  uint16_t dist1;
  uint16_t amp2;
  uint16_t width2;
  uint16_t dist2;
  uint16_t signal;
  uint16_t shots;
} PeakResult;

static_assert(sizeof(InputInfo) == 284, "InputInfo is 284 bytes");
static_assert(offsetof(InputInfo, raw_height) == 4 && offsetof(InputInfo, raw_width) == 8 &&
                  offsetof(InputInfo, info_reserved) == 12 && offsetof(InputInfo, type) == 20 &&
                  offsetof(InputInfo, workmode) == 24 && offsetof(InputInfo, pixelsize) == 280,
              "InputInfo layout");
static_assert(sizeof(ProcessParams) == 508, "ProcessParams is 508 bytes");
static_assert(offsetof(ProcessParams, laser_temp) == 4 && offsetof(ProcessParams, tof_temp) == 8 &&
                  offsetof(ProcessParams, enable_remove_glare) == 12 && offsetof(ProcessParams, nhist) == 16 &&
                  offsetof(ProcessParams, params_reserved) == 20,
              "ProcessParams layout");
static_assert(sizeof(PeakResult) == 16, "PeakResult is 16 bytes");
static_assert(offsetof(PeakResult, dist1) == 4 && offsetof(PeakResult, dist2) == 10 &&
                  offsetof(PeakResult, signal) == 12 && offsetof(PeakResult, shots) == 14,
              "PeakResult layout");
