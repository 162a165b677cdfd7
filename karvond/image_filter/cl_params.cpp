#include "cl_params.h"

#include "ov_common_inside.h"

CL_PARAMS* CL_PARAMS::GetInstance() {
  thread_local CL_PARAMS instance;
  return &instance;
}

CL_PARAMS::~CL_PARAMS() {
  // Release in reverse slot order.
  remap_cl.reset();
  bilateral_cl.reset();
  rmflypix_cl.reset();
  rect_cl.reset();
  cross_cl.reset();
  median_cl.reset();
}
