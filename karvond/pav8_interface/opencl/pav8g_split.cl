// One frequency (channel 0 a distance in millimetres) to Z on the ToF grid
// with range limits. One work item: 4 pixels of a row.
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif
#pragma OPENCL FP_CONTRACT OFF

__kernel void split_pav8g(__global const short* srcptr, __global short* dstptr, __global const float* ratio_ptr,
                          int rows, int cols, int z_delta, int minimum, int maximum) {
  const int x = 4 * get_global_id(0), y = get_global_id(1);
  if (y >= rows || x >= cols) return;
  for (int k = 0; k < 4 && x + k < cols; ++k) {
    const int index = y * cols + x + k;
    float v = (float)srcptr[2 * index] * ratio_ptr[index] + (float)z_delta;
    if (v < (float)minimum) v = 0.0f;
    if (v > (float)maximum) v = 0.0f;
    dstptr[index] = convert_short_sat_rtz(v);
  }
}
