// Rin30 maximum-likelihood peak kernels: optional 3x3 histogram binning
// (binning1x3, binning3x1), the per-pixel peak search with pile-up
// correction (parse_raw3), the template fit (match_peak2) and the conversion
// to amplitudes and positions (postprocess).
//
// Raw record: 68 words per pixel, bins 0..63, shot count word 64 + word 65 x
// 4096. Peak record: 16 words, two per pixel (samples 0..7, weights x 16384
// 0..6, last valid sample N or 10 for none). Result record: 8 words per pixel.
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
typedef half frac_t;
#else
typedef float frac_t;
#endif

#pragma OPENCL FP_CONTRACT OFF

#define RAW_WORDS 68
#define NBINS 64
#define NO_PEAK 10

// Rows are stored exchanged in pairs; a partner outside the frame means the
// pixel's own row. Sums saturate instead of wrapping.
__kernel void binning1x3(__global const short* raw_data_, __global short* res_data_, const short w, const short h) {
  const int y = get_global_id(0);
  if (y >= h) return;
  const int sy = (y ^ 1) < h ? (y ^ 1) : y;
  __global const short* src = raw_data_ + (size_t)sy * w * RAW_WORDS;
  __global short* dst = res_data_ + (size_t)y * w * RAW_WORDS;
  for (int x = 0; x < w; ++x) {
    const int xl = x > 0 ? x - 1 : 0, xr = x + 1 < w ? x + 1 : w - 1;
    for (int b = 0; b < NBINS; ++b)
      dst[x * RAW_WORDS + b] =
          convert_short_sat(src[xl * RAW_WORDS + b] + src[x * RAW_WORDS + b] + src[xr * RAW_WORDS + b]);
  }
}

// The column sum (32-bit) divided by 9 (times 0.111, toward zero).
__kernel void binning3x1(__global const short* raw_data_, __global short* res_data_, const short w, const short h) {
  const int x = get_global_id(0);
  if (x >= w) return;
  for (int y = 0; y < h; ++y) {
    const int yu = y > 0 ? y - 1 : 0, yd = y + 1 < h ? y + 1 : h - 1;
    __global const short* a = raw_data_ + ((size_t)yu * w + x) * RAW_WORDS;
    __global const short* c = raw_data_ + ((size_t)y * w + x) * RAW_WORDS;
    __global const short* d = raw_data_ + ((size_t)yd * w + x) * RAW_WORDS;
    __global short* o = res_data_ + ((size_t)y * w + x) * RAW_WORDS;
    for (int b = 0; b < NBINS; ++b) {
      const int s = a[b] + c[b] + d[b];
      o[b] = convert_short_sat_rtz((frac_t)s * (frac_t)0.111f);
    }
  }
}

// Curvature at bin i of the smoothed curve g (bins -2..65 stored from 0).
inline int curvature(const int* g, int i) { return g[i + 1] + g[i + 3] - 2 * g[i + 2]; }

// One window's pile-up corrected samples and weights into rec (16 words).
inline void pileup_window(__global const short* bins, const int* S, uchar start, uchar end, int deadtimebin, int mc,
                          int base, int min_peak_width, int saturated, __global short* rec) {
  int n = NO_PEAK;
  short Pi[8] = {0, 0, 0, 0, 0, 0, 0, 0}, Wi[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (end > start) {
    frac_t P[8], W[8];
    const int span = end - start;
    for (int j = 0; j < 8; ++j) {
      const int k = start + j;
      int D = mc, r = 0;
      if (j <= span) {
        const int kd = k - deadtimebin;
        D = S[k] - (kd >= 0 ? S[kd] : (kd + deadtimebin) * base);
        r = bins[k];
      }
      P[j] = D >= mc ? (frac_t)mc : (frac_t)mc / (frac_t)(mc - D) * (frac_t)r;
      W[j] = P[j] < (frac_t)1 ? (frac_t)1 : (frac_t)r / P[j];
    }
    const int den = mc - base * deadtimebin;
    const int b1 = den > 0 ? (int)((float)base * (float)mc / (float)den) : mc;
    for (int j = 0; j < 8; ++j) P[j] = fmax(P[j] - (frac_t)b1, (frac_t)0);
    const frac_t w0 = P[0] + P[1] < (frac_t)30 ? (frac_t)0.5f * W[2] : (frac_t)0.9f * fmin(W[0], W[1]);
    n = span;
    for (int i = 2; i < span; ++i)
      if (W[i] <= w0) {
        n = i - 1;
        break;
      }
    for (int j = 0; j < 8; ++j) {
      Pi[j] = convert_short_sat_rtz(P[j]);
      Wi[j] = convert_short_sat_rtz(W[j] * (frac_t)16384);
    }
    if (Wi[0] == 0) Pi[0] = 0;
    if (Wi[1] == 0) Pi[1] = 0;
    int sum = 0;
    for (int j = 0; j <= n; ++j) sum += Pi[j];
    if (sum < 200 && span < min_peak_width) n = NO_PEAK;
  }
  if (saturated) n = NO_PEAK;
  for (int j = 0; j < 8; ++j) rec[j] = Pi[j];
  for (int j = 0; j < 7; ++j) rec[8 + j] = Wi[j];
  rec[15] = (short)n;
}

__kernel void parse_raw3(__global const short* srcptr, __global short* dstptr, __global ushort* final_res_ptr,
                         const short deadtimebin, const short max_count, const short min_peak_width,
                         const float peak2_ratio, const int row_swap, const int amb_noise_level, const int count) {
  const int g = get_global_id(0);
  if (g >= count) return;
  int src = g;
  if (row_swap != 1) {
    const int partner = ((g / 180) ^ 1) * 180 + g % 180;
    if (partner < count) src = partner;
  }
  __global const short* bins = srcptr + (size_t)src * RAW_WORDS;
  const int dtb = max((int)deadtimebin, 0);  // a negative dead time would index past the bins

  // Smoothing input x[-2..71] stored from index 0; bin 0 is not used.
  int x[74];
  for (int k = 0; k < 3; ++k) x[k] = bins[1];
  for (int k = 1; k < 64; ++k) x[k + 2] = bins[k];
  for (int k = 64; k < 72; ++k) x[k + 2] = bins[63];
  int base = hadd(bins[1], bins[2]);
  if (base > 2 * bins[1]) base = bins[1];

  // G[-2..65] stored from index 0, in 32 bits (16-bit sums would wrap
  // above 1927 counts a bin).
  int G[68];
  for (int i = 0; i <= 65; ++i)
    G[i + 2] = 2 * x[i] + 4 * x[i + 1] + 5 * x[i + 2] + 4 * x[i + 3] + 2 * x[i + 4];
  G[0] = G[2];
  G[1] = G[3];

  // Boundary marks from the rising and falling curvature.
  uchar marked[64];
  const int dm = curvature(G, -1), d0 = curvature(G, 0);
  int Rp = G[2] > G[0] ? dm : 0, Fp = G[2] > G[0] ? 0 : dm;
  int Rc = G[3] > G[1] ? d0 : 0, Fc = G[3] > G[1] ? 0 : d0;
  for (int b = 0; b < 64; ++b) {
    const int d = curvature(G, b + 1);
    const int Rn = G[b + 4] > G[b + 2] ? d : 0;
    const int Fn = G[b + 4] > G[b + 2] ? 0 : d;
    marked[b] = (Rc >= Rp && Rc > Rn && Rc > 0) || (Fc >= Fp && Fc > Fn && Fc > 0);
    Rp = Rc;
    Fp = Fc;
    Rc = Rn;
    Fc = Fn;
  }
  marked[0] = 1;
  marked[63] = 1;

  // The three highest smoothed maxima, one per pair of bins.
  int pv[3] = {0, 0, 0}, pb[3] = {0, 0, 0};
  for (int b = 0; b < 64; b += 2) {
    int cv = 0, cb = -1;
    for (int q = b; q <= b + 1; ++q)
      if (G[q + 2] >= G[q + 1] && G[q + 2] > G[q + 3] && G[q + 2] > 0) {
        cv = G[q + 2];
        cb = q;
      }
    if (cb < 0 || cv <= pv[2]) continue;
    pv[2] = cv;
    pb[2] = cb;
    if (pv[2] > pv[1]) {
      int tv = pv[1], tb = pb[1];
      pv[1] = pv[2], pb[1] = pb[2], pv[2] = tv, pb[2] = tb;
      if (pv[1] > pv[0]) {
        tv = pv[0], tb = pb[0];
        pv[0] = pv[1], pb[0] = pb[1], pv[1] = tv, pb[1] = tb;
      }
    }
  }

  // Peak windows between boundary marks (8-bit arithmetic).
  uchar start1 = 0, end1 = 0, start2 = 0, end2 = 0;
  const int floor_level = base * amb_noise_level;
  const float third = 1.2f * (float)pv[2];
  if ((float)pv[0] > third && pv[0] > floor_level) {
    uchar left = 255, right = 63;
    for (int b = 0; b < pb[0]; ++b)
      if (marked[b]) left = (uchar)b;
    for (int b = 63; b >= pb[0]; --b)
      if (marked[b]) right = (uchar)b;
    start1 = left;
    end1 = min(min((uchar)63, (uchar)(start1 + 7)), right);
  }
  {
    const int gap = pb[1] - pb[0];
    const float s = gap > 0 && gap < dtb ? 0.02f : peak2_ratio;
    if ((float)pv[1] > third && (float)pv[1] > s * (float)pv[0] && pv[1] > floor_level) {
      uchar left = 255, right = 63;
      for (int b = 0; b < pb[1]; ++b)
        if (marked[b]) left = (uchar)b;
      for (int b = 63; b >= pb[1]; --b)
        if (marked[b]) right = (uchar)b;
      start2 = (uchar)(left + 1);
      end2 = min(min((uchar)63, (uchar)(start2 + 7)), right);
    }
  }
  if (start1 > start2) {
    uchar t = start1;
    start1 = start2;
    start2 = t;
    t = end1;
    end1 = end2;
    end2 = t;
  }

  // Running sums (bins before bin 0 hold the ambient level).
  int S[64];
  int run = base * dtb, total = 0;
  for (int k = 0; k < 64; ++k) {
    S[k] = run;
    run += bins[k];
    total += bins[k];
  }
  const int shots = (int)bins[64] + (int)bins[65] * 4096;
  const int mc = max_count * shots;
  const int saturated = (float)total > 1.9f * (float)mc;

  __global short* rec1 = dstptr + (size_t)g * 32;
  pileup_window(bins, S, start1, end1, dtb, mc, base, min_peak_width, saturated, rec1);
  pileup_window(bins, S, start2, end2, dtb, mc, base, min_peak_width, saturated, rec1 + 16);

  __global ushort* res = final_res_ptr + (size_t)g * 8;
  res[0] = (ushort)rec1[15];
  res[1] = (ushort)(end1 - start1);
  res[2] = start1;
  res[3] = (ushort)rec1[31];
  res[4] = (ushort)(end2 - start2);
  res[5] = start2;
  res[6] = (ushort)total;
  res[7] = (ushort)shots;
}

// Template fit error at offset t; amp receives the amplitude it implies.
inline frac_t fit_error(__global const uchar* tmpl, int t, const frac_t* p, const frac_t* v, uint n, frac_t sp,
                        ushort* amp) {
  frac_t T[8];
  frac_t st = (frac_t)0;
  for (int k = 0; k < 8; ++k) {
    const int i = t + 5 * k;
    T[k] = (frac_t)(i >= 0 && i < 64 ? tmpl[i] : 0) * (frac_t)0.001f;
  }
  for (int k = 0; k < 8; ++k)
    if ((uint)k <= n) st += T[k];
  if (st == (frac_t)0) return (frac_t)1e5f;
  const float a = (float)sp / (float)st * 0.2f;
  *amp = isnan(a) ? (ushort)2000 : convert_ushort_sat_rtz(fmin(a, 2000.0f));
  frac_t e = (frac_t)0.01f;
  for (int k = 0; k < 8; ++k) {
    const frac_t tk = T[k] / st, d = tk - p[k];
    e += d * d * v[k] / fmax(fmax(tk, p[k]), (frac_t)0.001f);
  }
  return e;
}

__kernel void match_peak2(__global short* peak_data_, __global const uchar* wave_temp_, const int w,
                          const int use_weight, const int rows) {
  const int row = get_global_id(0);
  if (row >= rows) return;
  for (int r = 0; r < w; ++r) {
    __global short* rec = peak_data_ + ((size_t)row * w + r) * 16;
    const uint n = (ushort)rec[15];
    if (n > 8) continue;
    frac_t p[8], v[8];
    for (int k = 0; k < 8; ++k) p[k] = (frac_t)rec[k];
    for (int k = 0; k < 7; ++k) v[k] = (frac_t)rec[8 + k];
    v[7] = (frac_t)rec[14];
    for (int k = 0; k < 8; ++k) {
      v[k] = v[k] * (frac_t)6.1035e-5f;
      v[k] = use_weight ? v[k] * v[k] : sqrt(v[k]);
    }
    frac_t sp = (frac_t)0;
    for (int k = 0; k < 8; ++k)
      if ((uint)k <= n) sp += p[k];
    for (int k = 0; k < 8; ++k) p[k] = p[k] / sp;

    frac_t best = (frac_t)1e5f;
    int bt = 0;
    ushort amp = 0;
    const int coarse[4] = {0, 5, 10, 15};
    for (int i = 0; i < 4; ++i) {
      ushort a = 0;
      const frac_t e = fit_error(wave_temp_, coarse[i], p, v, n, sp, &a);
      if (e < best) best = e, bt = coarse[i], amp = a;
    }
    const int o1 = bt;
    const int fine[4] = {o1 - 4, o1 - 2, o1 + 2, o1 + 4};
    for (int i = 0; i < 4; ++i) {
      ushort a = 0;
      const frac_t e = fit_error(wave_temp_, fine[i], p, v, n, sp, &a);
      if (e < best) best = e, bt = fine[i], amp = a;
    }
    const int o2 = bt;
    const int finer[4] = {o2 - 2, o2 + 2, o2 - 1, o2 + 1};
    for (int i = 0; i < 4; ++i) {
      ushort a = 0;
      const frac_t e = fit_error(wave_temp_, finer[i], p, v, n, sp, &a);
      if (e < best) best = e, bt = finer[i], amp = a;
    }
    if (bt - o2 == 2 || bt - o2 == -2) {
      rec[0] = 0;
      rec[1] = 0;
      continue;
    }
    ushort unused = 0;
    const frac_t m = fit_error(wave_temp_, bt, p, v, n, sp, &unused);
    const frac_t e1 = fit_error(wave_temp_, bt - 1, p, v, n, sp, &unused);
    const frac_t e2 = fit_error(wave_temp_, bt + 1, p, v, n, sp, &unused);
    const float a = (float)(e1 + e2 - (frac_t)2 * m), b = (float)((e2 - e1) / (frac_t)2);
    const float offset = (float)bt - b / a;
    rec[0] = (short)min(amp, (ushort)2000);
    rec[1] = (short)convert_ushort_sat_rtz(fmax(0.0f, offset * 2048.0f));
  }
}

__kernel void postprocess(__global const ushort* match_ptr, __global ushort* final_res, const int N) {
  const int g = get_global_id(0);
  if (g >= N) return;
  __global ushort* R = final_res + (size_t)g * 8;
  __global const ushort* M = match_ptr + (size_t)g * 32;
  const float k = -1.0f / 2048.0f / 5.0f * 64.0f;
  ushort a1 = R[0] > 7 ? 0 : M[0];
  R[2] = a1 != 0 ? convert_ushort_sat_rtz((float)((R[2] + 5) * 64) + (float)M[1] * k) : 0;
  ushort a2 = R[3] > 7 ? 0 : M[16];
  if (a2 < 10) a2 = 0;
  R[5] = a2 != 0 ? convert_ushort_sat_rtz((float)((R[5] + 5) * 64) + (float)M[17] * k) : 0;
  if (R[7] == 0) {  // no shots: nothing measured
    R[0] = 0;
    R[3] = 0;
    return;
  }
  const float f = 2000.0f / (float)R[7];
  R[0] = convert_ushort_sat_rtz((float)a1 * f);
  R[3] = convert_ushort_sat_rtz((float)a2 * f);
}
