#pragma OPENCL FP_CONTRACT OFF
// ST sensor: three difference images to amplitude and phase (degrees times
// `ratio`). Each work item covers eight pixels of one row; the columns carry a
// fixed 60-degree pattern with period 12.

__kernel void st_phase_shift(__global short* amp, __global short* phase, __global const short* diff0,
                             __global const short* diff1, __global const short* diff2, int rows, int cols, int step,
                             int offset, int min_amp, int max_amp, int threshold, float ratio, float hardware_delay) {
  const int gx = get_global_id(0) * 8;
  const int gy = get_global_id(1);
  if (gy >= rows || gx >= cols) return;
  for (int i = 0; i < 8; ++i) {
    const int x = gx + i;
    if (x >= cols) break;
    const size_t in = (size_t)gy * cols + x;
    const float d0 = (float)diff0[in];
    const float d1 = (float)(diff1[in] >> 1);
    const float d2 = (float)(diff2[in] >> 1);
    const float num = (d1 + d2) * sqrt(3.0f);
    const float den = (d1 - d2) + d0;
    float ph = atan2(num, den) / M_PI_F * 180.0f;
    const float a = hypot(den, num);
    ph = ph + (float)(60 * ((x / 2) % 6)) + hardware_delay;
    ph = fmod(ph, 360.0f);
    if (ph < 0.0f) ph += 360.0f;
    ph = ph * ratio;
    if (a < (float)min_amp || a > (float)max_amp) ph = 32767.0f;
    __global short* ao = (__global short*)((__global char*)amp + (size_t)gy * step) + x + offset;
    __global short* po = (__global short*)((__global char*)phase + (size_t)gy * step) + x + offset;
    *ao = convert_short_sat_rtz(a);
    *po = convert_short_sat_rtz(ph);
  }
}
