// Rin31 histogram peak kernels. Only find_peak_cl_2peaks_v2_0 is created by
// the host; the two older single-frame variants stay in the same program.
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
typedef half frac_t;
#else
typedef float frac_t;
#endif

#pragma OPENCL FP_CONTRACT OFF

#define NBINS 96

// Raw 256-word histograms, 3x3 summed, 9-tap filter, two plain centroids.
__kernel void find_peak_cl(__global const ushort* bin_data, __global const ushort* bin_totalcount,
                           __global ushort* dst, const int binning_enable, const int rows, const int cols) {
  const int gx = get_global_id(0), gy = get_global_id(1);
  if (gx < 1 || gy < 1 || gx + 1 >= cols || gy + 1 >= rows) return;
  const int taps[9] = {-4, -4, 3, 4, 4, 5, -2, -2, 0};
  uint hist[128];
  uint total = 0;
  for (int i = 0; i < 128; ++i) hist[i] = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int id = (gy + dy) * cols + gx + dx;
      for (int i = 0; i < 128; ++i) hist[i] += bin_data[id * 256 + i];
      total += bin_totalcount[id];
    }
  int f[128];
  for (int i = 0; i < 128; ++i) {
    int s = 0;
    for (int k = 0; k < 9; ++k) {
      const int n = i + k - 4;
      if (n >= 0 && n < 128) s += (int)hist[n] * taps[k];
    }
    f[i] = max(s, 0);
  }
  int v[2] = {0, 0}, p[2] = {0, 0};
  for (int i = 1; i < 127; ++i) {
    if (f[i] >= f[i - 1] && f[i] > f[i + 1] && f[i] > v[1]) {
      if (f[i] > v[0]) { v[1] = v[0]; p[1] = p[0]; v[0] = f[i]; p[0] = i; }
      else { v[1] = f[i]; p[1] = i; }
    }
  }
  const int id = gy * cols + gx;
  for (int k = 0; k < 2; ++k) {
    const int thr = v[k] / 20;
    int s = p[k], e = p[k];
    while (s > 0 && f[s - 1] > thr) --s;
    while (e < 127 && f[e + 1] > thr) ++e;
    long a = 0, m = 0;
    for (int i = s; i <= e; ++i) { a += f[i]; m += (long)f[i] * i; }
    const float c = (float)m / (1e-10f + (float)a);
    dst[id * 4 + 2 * k] = convert_ushort_sat_rte((float)a / (1e-10f + (float)total) * 512.0f);
    dst[id * 4 + 2 * k + 1] = convert_ushort_sat_rte(c * 64.0f);
  }
}

// One peak of 24 pre-summed words with a per-pixel bin offset.
__kernel void find_peak_cl2(__global const ushort* sum1_mat, __global const ushort* binning_totalcount_mat,
                            __global const ushort* peak_offset, const int rows, const int cols,
                            __global ushort* peak_amp, __global ushort* peak_dist) {
  const int gx = get_global_id(0), gy = get_global_id(1);
  if (gx < 1 || gy < 1 || gx + 1 >= cols || gy + 1 >= rows) return;
  const int taps[9] = {-4, -4, 1, 4, 5, 4, 3, -4, -4};
  const int id = gy * cols + gx;
  int f[24];
  for (int i = 0; i < 24; ++i) {
    int s = 0;
    for (int k = 0; k < 9; ++k) {
      const int n = i + k - 4;
      if (n >= 0 && n < 24) s += (int)sum1_mat[id * 24 + n] * taps[k];
    }
    f[i] = max(s, 0);
  }
  int best = 0, pos = 0;
  for (int i = 1; i < 23; ++i)
    if (f[i] >= f[i - 1] && f[i] > f[i + 1] && f[i] > best) { best = f[i]; pos = i; }
  const int thr = best / 20;
  int s = pos, e = pos;
  while (s > 0 && f[s - 1] > thr) --s;
  while (e < 23 && f[e + 1] > thr) ++e;
  const float off = (float)peak_offset[id];
  float a = 0.0f, m = 0.0f;
  for (int i = s; i <= e; ++i) { a += (float)f[i]; m += (float)f[i] * ((float)i + off); }
  peak_amp[id] = convert_ushort_sat_rte(a / (1e-10f + (float)binning_totalcount_mat[id]) * 512.0f);
  peak_dist[id] = convert_ushort_sat_rte(m / (1e-10f + a) * 64.0f);
}

// Up to two peaks of a 3x3-binned 96-bin histogram: amplitude, centroid
// distance (1/64 bin) and half-maximum width (1/16 bin), nearer peak first.
__kernel void find_peak_cl_2peaks_v2_0(__global ushort* srcptr, __global ushort* dstptr,
                                       __global const ushort* binning_totalcount_ptr,
                                       __global const ushort* base_ptr, __global const short* coeffs,
                                       const int rows, const int cols, const float ratio) {
  const int gx = get_global_id(0), gy = get_global_id(1);
  if (gx < 1 || gy < 1 || gx + 1 >= cols || gy + 1 >= rows) return;
  const int id = gy * cols + gx;
  const ushort b = base_ptr[id];
  const ushort t = binning_totalcount_ptr[id];
  __global ushort* src = srcptr + (size_t)id * NBINS;

  // Bins with eight zeros on either side: taps beyond the histogram add 0.
  int hp[NBINS + 16];
  for (int i = 0; i < 8; ++i) hp[i] = hp[NBINS + 8 + i] = 0;
  ushort h[NBINS];
  for (int i = 0; i < NBINS; ++i) {
    h[i] = sub_sat(src[i], b);
    src[i] = h[i];
    hp[i + 8] = h[i];
  }
  int c[17];
  for (int k = 0; k < 17; ++k) c[k] = coeffs[k];

  int f[NBINS];
  for (int i = 0; i < NBINS; ++i) {
    int s = 0;
    for (int k = 0; k < 17; ++k) s += hp[i + k] * c[k];
    f[i] = max(s, 0);
  }

  // The four largest local maxima, in decreasing value; earlier bins win ties.
  int sv[4] = {0, 0, 0, 0}, si[4] = {0, 0, 0, 0};
  for (int i = 0; i < NBINS; ++i) {
    const int l = max(i - 1, 0), r = min(i + 1, NBINS - 1);
    if (f[i] >= f[l] && (i == NBINS - 1 || f[i] > f[r]) && f[i] > sv[3]) {
      sv[3] = f[i];
      si[3] = i;
      for (int j = 3; j > 0 && sv[j - 1] < sv[j]; --j) {
        const int tv = sv[j - 1], ti = si[j - 1];
        sv[j - 1] = sv[j]; si[j - 1] = si[j];
        sv[j] = tv; si[j] = ti;
      }
    }
  }
  int kv[2] = {0, 0}, ki[2] = {0, 0};
  int count = 0;
  for (int j = 0; j < 4 && count < 2; ++j) {
    if (si[j] <= 6 && sv[j] < 2000) continue;
    kv[count] = sv[j];
    ki[count] = si[j];
    ++count;
  }

  ushort amp[2] = {0, 0}, dist[2] = {0, 0}, wid[2] = {0, 0};
  for (int k = 0; k < count; ++k) {
    // Width at half maximum of the unfiltered histogram.
    int idx = ki[k];
    int top = 0, at = 0;
    for (int n = max(idx - 1, 0); n <= min(idx + 1, NBINS - 1); ++n)
      if ((int)h[n] > top) { top = h[n]; at = n; }
    idx = at;
    const int half_v = top >> 1;
    float width = 1.0f;
    if (half_v != 0) {
      float left = 0.0f, right = 0.0f;
      int last = top;
      for (int n = idx - 1; n >= 0; --n) {
        const int v = h[n];
        if (v > half_v) { left += 1.0f; last = v; continue; }
        if (last != v) left += (float)((frac_t)(last - half_v) / (frac_t)(last - v));
        break;
      }
      last = top;
      for (int n = idx + 1; n < NBINS; ++n) {
        const int v = h[n];
        if (v > half_v) { right += 1.0f; last = v; continue; }
        if (last != v) right += (float)((frac_t)(last - half_v) / (frac_t)(last - v));
        break;
      }
      width = (left + right) * 16.0f;
    }
    wid[k] = convert_ushort_sat_rte(width);

    // Window down to 1/20 of the filtered peak, then centroid and area.
    const int thr = (int)((float)kv[k] / 20.0f);
    int back = 0, front = 0;
    for (int j = 1; j <= 8 && idx - j >= 0; ++j) { back = j; if (f[idx - j] <= thr) break; }
    for (int j = 1; j <= 8 && idx + j < NBINS; ++j) { front = j; if (f[idx + j] <= thr) break; }
    const int s = clamp(idx - back, 0, NBINS - 1), e = clamp(idx + front, 0, NBINS - 1);
    long a = 0, m = 0;
    for (int n = s; n <= e; ++n) { a += f[n]; m += (long)f[n] * n; }
    float centroid = (float)m / (1e-10f + (float)a);
    float amplitude = (float)a * 512.0f / (1e-10f + (float)t) / 2.0f;
    if (centroid > (float)(NBINS - 5)) { centroid = 0.0f; amplitude = 0.0f; }
    amp[k] = convert_ushort_sat_rte(amplitude);
    dist[k] = convert_ushort_sat_rte(centroid * 64.0f);

    // A peak barely above the baseline is noise.
    const uint mean3 = ((uint)h[max(idx - 1, 0)] + (uint)h[idx] + (uint)h[min(idx + 1, NBINS - 1)] + 1u) / 3u;
    if ((float)mean3 < ratio * (float)b) { amp[k] = 0; dist[k] = 0; wid[k] = 0; }
  }

  __global ushort* out = dstptr + (size_t)id * 8;
  const int first = dist[0] < dist[1] ? 0 : 1;
  const int other = 1 - first;
  out[0] = amp[first];
  out[1] = dist[first];
  out[2] = amp[other];
  out[3] = dist[other];
  out[4] = wid[first];
  out[5] = wid[other];
  out[6] = 0;
  out[7] = 0;
}
