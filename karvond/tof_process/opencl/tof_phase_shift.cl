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

// Taps to amplitude and phase with a pyramid fallback (float results narrowed
// toward zero, saturating): each work item takes a
// 4 x 4 block; a weak pixel borrows the phase of its 2 x 2 quadrant (level 1)
// or of the whole block (level 2) when that sum is strong enough. Taps are
// read through byte offsets from one source buffer; outputs are written at
// element `offset` with row stride `step` bytes.

inline float bin_phase(float q, float i, float ratio) {
  float p = atan2(q, i) / M_PI_F;
  if (p < 0.0f) p += 2.0f;
  return p * ratio;
}

inline void bin_amp_phase_4(short t1, short t2, short t3, short t4, float ratio, short* a, short* p) {
  const float q = (float)t4 - (float)t2;
  const float i = (float)t1 - (float)t3;
  *a = convert_short_sat_rtz(sqrt(q * q + i * i) / 2.0f);
  *p = convert_short_sat_rtz(bin_phase(q, i, ratio));
}

inline void bin_amp_phase_3(short t1, short t2, short t3, float ratio, short* a, short* p) {
  const float q = 1.732f * ((float)t3 - (float)t2);
  const float i = 2.0f * (float)t1 - (float)t3 - (float)t2;
  *a = convert_short_sat_rtz(sqrt(q * q + 0.5625f * i * i) / 2.0f);
  short ph = convert_short_sat_rtz(bin_phase(q, i, ratio));
  if (ph == convert_short_sat_rtz(2.0f * ratio)) ph = 0;
  *p = ph;
}

#define BIN_LOAD(TAP, OFF)                                                                             \
  for (int r = 0; r < 4; ++r)                                                                          \
    for (int c = 0; c < 4; ++c)                                                                        \
      TAP[r][c] = decode_tap(*(__global const short*)(src + OFF + (size_t)(gy + r) * cols * 2 + (size_t)(gx + c) * 2), \
                             dcs_offset);

#define BIN_SUMS(TAP, Q, ALL)                                                                    \
  for (int qy = 0; qy < 2; ++qy)                                                                 \
    for (int qx = 0; qx < 2; ++qx)                                                               \
      Q[qy][qx] = (short)((short)((short)(TAP[2 * qy][2 * qx] + TAP[2 * qy][2 * qx + 1]) +        \
                                  TAP[2 * qy + 1][2 * qx]) + TAP[2 * qy + 1][2 * qx + 1]);       \
  ALL = (short)((short)(Q[0][0] + Q[0][1]) + (short)(Q[1][0] + Q[1][1]));

#define BIN_STORE(A, P)                                                                                    \
  {                                                                                                        \
    __global short* ao = (__global short*)((__global char*)amp + (size_t)(gy + r) * step) + gx + c + offset;  \
    __global short* po = (__global short*)((__global char*)phase + (size_t)(gy + r) * step) + gx + c + offset; \
    *ao = A;                                                                                               \
    *po = P;                                                                                               \
  }

__kernel void phase_shift_bin_4(__global short* amp, __global short* phase, __global const char* src, int off1,
                                int off2, int off3, int off4, int rows, int cols, int step, int offset, int min_amp,
                                int max_amp, int threshold, float ratio, int pyr_binning, int dcs_offset) {
  const int gx = get_global_id(0) * 4;
  const int gy = get_global_id(1) * 4;
  if (gy >= rows || gx >= cols) return;
  short t1[4][4], t2[4][4], t3[4][4], t4[4][4];
  BIN_LOAD(t1, off1)
  BIN_LOAD(t2, off2)
  BIN_LOAD(t3, off3)
  BIN_LOAD(t4, off4)
  short q1[2][2], q2[2][2], q3[2][2], q4[2][2], s1, s2, s3, s4;
  BIN_SUMS(t1, q1, s1)
  BIN_SUMS(t2, q2, s2)
  BIN_SUMS(t3, q3, s3)
  BIN_SUMS(t4, q4, s4)
  short la[2][2], lp[2][2], a2, p2;
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx)
      bin_amp_phase_4(q1[qy][qx], q2[qy][qx], q3[qy][qx], q4[qy][qx], ratio, &la[qy][qx], &lp[qy][qx]);
  bin_amp_phase_4(s1, s2, s3, s4, ratio, &a2, &p2);
  const ushort tol = (ushort)threshold;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      short a, p;
      bin_amp_phase_4(t1[r][c], t2[r][c], t3[r][c], t4[r][c], ratio, &a, &p);
      if (t1[r][c] == 2048 || t2[r][c] == 2048 || t3[r][c] == 2048 || t4[r][c] == 2048) a = 1024;
      if (a == 1024) p = 32767;
      if (a > max_amp) p = 32767;
      const short s13 = (short)(t1[r][c] + t3[r][c]);
      const short s24 = (short)(t2[r][c] + t4[r][c]);
      if ((ushort)abs((int)abs((int)s13) - (int)abs((int)s24)) > tol) p = 32767;
      int test = a;
      if (pyr_binning > 0 && a < min_amp) {
        p = lp[r / 2][c / 2];
        test = la[r / 2][c / 2];
      }
      if (pyr_binning > 1 && test < min_amp && a2 >= min_amp) {
        p = p2;
        test = a2;
      }
      if (test < min_amp) p = 32767;
      BIN_STORE(a, p)
    }
}

__kernel void phase_shift_bin_3(__global short* amp, __global short* phase, __global const char* src, int off1,
                                int off2, int off3, int rows, int cols, int step, int offset, int min_amp,
                                int max_amp, int threshold, float ratio, int pyr_binning, int dcs_offset) {
  const int gx = get_global_id(0) * 4;
  const int gy = get_global_id(1) * 4;
  if (gy >= rows || gx >= cols) return;
  short t1[4][4], t2[4][4], t3[4][4];
  BIN_LOAD(t1, off1)
  BIN_LOAD(t2, off2)
  BIN_LOAD(t3, off3)
  short q1[2][2], q2[2][2], q3[2][2], s1, s2, s3;
  BIN_SUMS(t1, q1, s1)
  BIN_SUMS(t2, q2, s2)
  BIN_SUMS(t3, q3, s3)
  short la[2][2], lp[2][2], a2, p2;
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx)
      bin_amp_phase_3(q1[qy][qx], q2[qy][qx], q3[qy][qx], ratio, &la[qy][qx], &lp[qy][qx]);
  bin_amp_phase_3(s1, s2, s3, ratio, &a2, &p2);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      short a, p;
      bin_amp_phase_3(t1[r][c], t2[r][c], t3[r][c], ratio, &a, &p);
      if (t1[r][c] == 2048 || t2[r][c] == 2048 || t3[r][c] == 2048) a = 1024;
      if (a == 1024) p = 32767;
      if (a > max_amp) p = 32767;
      int test = a;
      if (pyr_binning > 0 && a < min_amp) {
        p = lp[r / 2][c / 2];
        test = la[r / 2][c / 2];
      }
      if (pyr_binning > 1 && test < min_amp && a2 >= min_amp) {
        p = p2;
        test = a2;
      }
      if (test < min_amp) p = 32767;
      BIN_STORE(a, p)
    }
}
