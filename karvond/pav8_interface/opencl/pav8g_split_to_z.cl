// Two stacked frequencies (channel 0 a phase count) to Z on the ToF grid:
// wiggling tables, unwrapping against the first period, temperature offset,
// distance-to-Z factor and range limits. One work item: 4 pixels of a row.
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif
#pragma OPENCL FP_CONTRACT OFF

// Corrected distance of one frequency, 0 for no value.
inline float pav8g_distance(short code, float t, __global const int* lut, int lut_size) {
  const float r = (float)code;
  float d = r > 32766.0f ? 0.0f : r * t;
  if (d >= (float)lut_size) d = 0.0f;
  if (d <= 0.0f) return 0.0f;
  return (float)lut[convert_int_sat_rtz(d)];
}

__kernel void split_to_z_pav8g(__global const short* srcptr, __global short* dstptr, __global const int* lut0,
                               __global const int* lut1, __global const float* ratio_ptr, int rows, int cols, float t0,
                               float t1, int lut0_size, int lut1_size, float T, int temp_delta, int z_delta,
                               int minimum, int maximum) {
  const int x = 4 * get_global_id(0), y = get_global_id(1);
  if (y >= rows || x >= cols) return;
  const int plane = rows * cols * 2;
  for (int k = 0; k < 4 && x + k < cols; ++k) {
    const int index = y * cols + x + k;
    const float d0 = pav8g_distance(srcptr[2 * index], t0, lut0, lut0_size);
    const float d1 = pav8g_distance(srcptr[2 * index + plane], t1, lut1, lut1_size);
    const float nf = (d1 - d0) / T;
    float v = rint(nf) * T + d0;
    if (fabs(nf - trunc(nf) - 0.5f) < 0.1f) v = 0.0f;
    if (d0 == 0.0f) v = d1;
    if (d1 == 0.0f) v = d0;
    if (d0 == 0.0f && d1 == 0.0f) v = 0.0f;
    v = fma(v + (float)temp_delta, ratio_ptr[index], (float)z_delta);
    if (v < (float)minimum) v = 0.0f;
    if (v > (float)maximum) v = 0.0f;
    dstptr[index] = convert_short_sat_rtz(v);
  }
}
