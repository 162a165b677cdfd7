/* The public header compiles as C and its record keeps its size. */
#include "ZtApi.h"

int cam_c_header_check(void) {
  char buf[8];
  if (sizeof(OvDeviceInfo) != 496) return -100;
  return ZtGetLastError(buf, (int)sizeof(buf), 0);
}
