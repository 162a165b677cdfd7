// Packed (depth, amplitude) frames to unified images, and two-frequency
// unwrapping of format-7 stacks. OV_HALF=1 computes in half precision where
// the device has it; OV_HALF=0 computes the same steps in float.
#pragma OPENCL FP_CONTRACT OFF
#if OV_HALF
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
typedef half real;
#define convert_real convert_half
#else
typedef float real;
#define convert_real convert_float
#endif

// Work item (x, y): pixels 4x .. 4x + 3 of row y of every frequency plane.
__kernel void split(__global const ushort* src, __global short* depth, __global short* amp, int cols, int rows,
                    int freq_count, float scale0, float scale1, float scale2) {
  const int x4 = get_global_id(0) * 4;
  const int y = get_global_id(1);
  if (x4 >= cols || y >= rows) return;
  const float scales[3] = {scale0, scale1, scale2};
  size_t d = (size_t)y * cols + x4;
  for (int i = 0; i < freq_count && i < 3; ++i) {
    const real s = convert_real(scales[i]);
    for (int k = 0; k < 4 && x4 + k < cols; ++k) {
      const ushort dv = src[2 * (d + k)];
      const ushort av = src[2 * (d + k) + 1];
      const real v = convert_real(dv) * s;
      depth[d + k] = dv == 32767 ? (short)32767 : convert_short_sat_rtz(v);
      amp[d + k] = (short)av;  // amplitudes are copied: half holds 11 bits
    }
    d += (size_t)rows * cols;
  }
}

__kernel void split2(__global const ushort* src, __global ushort* depth, __global ushort* amp, int cols, int rows,
                     int freq_count, float scale0, float scale1, float scale2) {
  const int x4 = get_global_id(0) * 4;
  const int y = get_global_id(1);
  if (x4 >= cols || y >= rows) return;
  const size_t d = (size_t)y * cols + x4;
  for (int k = 0; k < 4 && x4 + k < cols; ++k) {
    depth[d + k] = src[2 * (d + k)];
    amp[d + k] = src[2 * (d + k) + 1];
  }
}

// Work item g: pixels 8g .. 8g + 7 of the sub-frame (L pixels).
__kernel void freq_fusion_2(__global const ushort* src, __global ushort* dst, int len, float period1,
                            float period2) {
  const int g = get_global_id(0);
  const real p1 = convert_real(period1);
  const real p2 = convert_real(period2);
  for (int k = 0; k < 8; ++k) {
    const int p = g * 8 + k;
    if (p >= len) return;
    const real d1 = convert_real(src[p]);
    const real d2 = convert_real(src[len + p]);
    const real n = fabs(d2 - d1) / p1;
    real fused = rint(n) * p1 + d1;
    if (fabs(n - trunc(n) - (real)0.5) < (real)0.1) fused = (real)0;
    if (d1 > p1) fused = d2;
    if (d2 > p2) fused = d1;
    if (d1 > p1 && d2 > p2) fused = (real)0;
    const float f = (float)fused;
    dst[p] = (f < 0.0f || f >= 65536.0f) ? (ushort)0 : convert_ushort_rtz(f);
  }
}
