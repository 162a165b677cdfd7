// FPPN table correction: one work item per pixel. Raw values of 0 and from
// 65530 up stay; the rest take the line of their side of the knee.
__kernel void fppn(__global ushort* img, __global const float* slope_low, __global const float* offset_low,
                   __global const float* slope_high, __global const float* offset_high, __global const float* knee,
                   int count) {
  const int i = get_global_id(0);
  if (i >= count) return;
  const ushort v = img[i];
  if (v == 0 || v >= 65530) return;
  const float fv = (float)v;
  const float r = fv > knee[i] ? fma(fv, slope_high[i], offset_high[i]) : fma(fv, slope_low[i], offset_low[i]);
  img[i] = convert_ushort_sat_rtz(r);
}
