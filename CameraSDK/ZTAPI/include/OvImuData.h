/* One IMU sample as the camera library hands it to the IMU callback
 * (112 bytes; the layout is part of the interface). */
#ifndef OV_IMU_DATA_H
#define OV_IMU_DATA_H
#include <stdint.h>

#pragma pack(push, 4)
typedef struct OvImuData {
  uint8_t head[16];          /* an int32 0 and 12 zero bytes */
  uint8_t raw[56];           /* the datagram as received */
  float acc[3];              /* m/s^2 */
  float gyro[3];             /* rad/s */
  uint64_t sensor_timestamp; /* camera time stamp, host order */
  uint64_t host_timestamp;   /* host wall clock at reception, microseconds since 1970 */
} OvImuData;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(OvImuData) == 112, "OvImuData is 112 bytes");
#endif
#endif
