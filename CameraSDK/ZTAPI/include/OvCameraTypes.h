/* Records the camera library hands to applications: feature capability
 * records, the frame record of frame callbacks and the camera status record.
 * The layouts are part of the interface. */
#ifndef OV_CAMERA_TYPES_H
#define OV_CAMERA_TYPES_H
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Support number: 0 not supported, 1 readable and writable, 2 readable
 * only, 3 writable only. */
typedef struct OvIntValueInfo {
  bool is_available; /* the feature may be set */
  int32_t cur_value;
  int32_t max_value;
  int32_t min_value;
  int32_t support;
  int32_t reserved[3];
} OvIntValueInfo;

typedef struct OvFloatValueInfo {
  bool is_available;
  float cur_value;
  float max_value;
  float min_value;
  float support;
  float reserved[3];
} OvFloatValueInfo;

typedef struct FrameDataBlock {
  int32_t data_type;
  int32_t width;
  int32_t height;
  int32_t channels;
  void* data;
  uint64_t sensor_timestamp;  /* microseconds, device clock */
  uint64_t receive_timestamp; /* microseconds, host clock */
} FrameDataBlock;

typedef struct FrameIdRecord {
  uint32_t depth_id;
  uint32_t amp_id;
  uint32_t rgb_id;
  uint32_t app_id;
  uint8_t reserved[16];
} FrameIdRecord;

typedef struct FrameInfo {
  int32_t frame_state;
  uint64_t device_handle;
  FrameDataBlock depth_data;
  FrameDataBlock amp_data;
  FrameDataBlock rgb_data;
  FrameDataBlock app_data;
  FrameIdRecord* frame_id;
} FrameInfo;

/* Camera states: 0 closed, 1 open, 2 streaming, 3 connection lost,
 * 4 reconnected, 5 over temperature. */
typedef struct CameraStatus {
  int32_t camera_state;
  int64_t timestamp; /* milliseconds since the epoch of the last change */
} CameraStatus;

/* Obstacle-avoidance output of algorithm mode 4. Points (16 bytes each) and
 * boxes (1688 bytes each) are handed on as the camera sent them. */
typedef struct OvAvoidanceOutputN {
  uint32_t result; /* non-zero: nothing else is filled */
  uint8_t header[16];
  uint32_t number_3d;
  uint8_t* cloud_output; /* number_3d x 16 bytes */
  uint32_t number_box;
  uint8_t* obstacleBoxs; /* number_box x 1688 bytes */
  uint8_t trailer[4096];
} OvAvoidanceOutputN;

/* One laser measurement packet of the MSOP stream, as the camera sent it. */
typedef struct MsopData {
  uint8_t data[976];
} MsopData;

/* One laser scan sent to the camera. Bytes 0-11 and 24-35 are passed on
 * unchanged; range_count is taken truncated to an integer. */
typedef struct OvLaser {
  uint8_t header[12];
  float angle_min;
  float angle_max;
  float angle_increment;
  uint8_t scan[12];
  float range_count;
  float* ranges;
} OvLaser;

/* Elements of the capability lists of ZtSetCapability. */
typedef struct FunctionAttribute {
  int32_t feature;
  int32_t support;
} FunctionAttribute;

typedef struct CapbilityAttribute {
  int32_t feature;
  int32_t enable;
} CapbilityAttribute;

/* One point of OV_PTR_XYZIRT_DATA: the coordinates as in the point buffer,
 * the amplitude, the exposure offset of its ROI in microseconds and the ROI
 * index (ring) with the pixel it came from. */
typedef struct OvPointXYZIRT {
  float x;
  float y;
  float z;
  uint32_t intensity;
  uint32_t time;
  uint8_t ring;
  uint16_t row;
  uint16_t col;
  uint8_t reserved;
} OvPointXYZIRT;

typedef struct OvXYZIRTData {
  uint64_t timestamp; /* microseconds */
  uint32_t count;
  OvPointXYZIRT* points;
} OvXYZIRTData;

typedef void (*OvFrameCallback)(FrameInfo* frame, void* user);
typedef void (*OvStatusCallback)(CameraStatus* status, void* user);

#ifdef __cplusplus
}
static_assert(sizeof(OvIntValueInfo) == 32, "OvIntValueInfo is 32 bytes");
static_assert(sizeof(OvFloatValueInfo) == 32, "OvFloatValueInfo is 32 bytes");
static_assert(sizeof(MsopData) == 976, "MsopData is one datagram");
static_assert(sizeof(OvPointXYZIRT) == 28, "OvPointXYZIRT is 28 bytes");
static_assert(sizeof(void*) != 8 || sizeof(OvLaser) == 48, "OvLaser is 48 bytes");
#endif
#endif
