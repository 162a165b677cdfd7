/*
 * Backs the wrapper set with a per-thread slot and empties it explicitly on destruction.
 */
#include "cl_params.h"

#include "ov_image_filter_cl.h"
#include "ov_thread_slot.h"

CL_PARAMS* CL_PARAMS::GetInstance() { return &qv::PerThread<CL_PARAMS>(); }

CL_PARAMS::~CL_PARAMS() {
  // Release in reverse slot order.
  bilateral_cl.reset();
  rmflypix_cl.reset();
  rect_cl.reset();
  cross_cl.reset();
  median_cl.reset();
}
