#pragma OPENCL FP_CONTRACT OFF
// Taps of 570-family frames to amplitude and wrapped distance. Each work item
// decodes four horizontally adjacent pixels of one row for every frequency and
// exposure; pixels past the sub-frame's last column are skipped one by one.
// Tap t of frequency f in exposure k is image 4 * (f + F * k) + t of the stack.

inline short decode_tap(short s, int dcs_offset) {
  short v = (short)(s - dcs_offset);
  if (v > 2048) v = (short)(v - 4096);
  return v;
}

__kernel void phase_shift_all_4(__global const short* src, __global short* amp, __global short* phase, int rows,
                                int cols, int freq_count, int hdr_count, int min_amp, int max_amp, int threshold,
                                int dcs_offset, __global const float* ratio) {
  const int gx = get_global_id(0) * 4;
  const int gy = get_global_id(1);
  if (gy >= rows || gx >= cols) return;
  const size_t plane = (size_t)rows * cols;
  const ushort tol = (ushort)threshold;
  for (int f = 0; f < freq_count; ++f) {
    const float r = ratio[f];
    for (int k = 0; k < hdr_count; ++k) {
      const size_t base = (size_t)4 * (f + freq_count * k) * plane + (size_t)gy * cols;
      const size_t out = (size_t)(f * rows + gy) * (size_t)(hdr_count * cols) + (size_t)k * cols;
      for (int i = 0; i < 4; ++i) {
        const int x = gx + i;
        if (x >= cols) break;
        const short t1 = decode_tap(src[base + x], dcs_offset);
        const short t2 = decode_tap(src[base + plane + x], dcs_offset);
        const short t3 = decode_tap(src[base + 2 * plane + x], dcs_offset);
        const short t4 = decode_tap(src[base + 3 * plane + x], dcs_offset);
        const short q = (short)(t4 - t2);
        const short ii = (short)(t1 - t3);
        const float fq = (float)q, fi = (float)ii;
        short a = (short)(sqrt(fq * fq + fi * fi) / 2.0f);
        float p = atan2(fq, fi) / M_PI_F;
        if (p < 0.0f) p += 2.0f;
        short ph = (short)(p * r);
        if (t1 == 2048 || t2 == 2048 || t3 == 2048 || t4 == 2048) a = 1024;
        const short s13 = (short)(t1 + t3);
        const short s24 = (short)(t2 + t4);
        const int diff = (int)abs((int)s13) - (int)abs((int)s24);
        const ushort sym = (ushort)abs(diff);
        if (a == 1024 || a < min_amp || a > max_amp || sym > tol) ph = 32767;
        amp[out + x] = a;
        phase[out + x] = ph;
      }
    }
  }
}
