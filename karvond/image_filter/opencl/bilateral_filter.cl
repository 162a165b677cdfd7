// Kept as written (multi-line macros): do not process this cl file!
// Amplitude-guided 5x5 bilateral filter on 16-bit depth. One work item
// computes a 4 x 4 block; neighbours outside the image take the nearest edge
// value; the sums run window rows outer, columns inner, as on the CPU.
#pragma OPENCL FP_CONTRACT OFF

__kernel void bilateralfilter_5(__global const ushort* src_a, __global const ushort* src_d, __global ushort* dst_d,
                                int cols, int rows, float sigma_a, float sigma_d) {
  int gx = get_global_id(0) * 4, gy = get_global_id(1) * 4;
  if (gy >= rows || gx >= cols) return;
  const float ca = 3.0f * sigma_a, cd = 3.0f * sigma_d;
  float wa_[8][8], wd_[8][8];
  for (int r = 0; r < 8; ++r) {
    int y = clamp(gy - 2 + r, 0, rows - 1);
    for (int c = 0; c < 8; ++c) {
      int x = clamp(gx - 2 + c, 0, cols - 1);
      wa_[r][c] = (float)src_a[y * cols + x];
      wd_[r][c] = (float)src_d[y * cols + x];
    }
  }
  for (int r = 0; r < 4; ++r) {
    if (gy + r >= rows) break;
    for (int c = 0; c < 4; ++c) {
      if (gx + c >= cols) break;
      float ap = wa_[r + 2][c + 2], dp = wd_[r + 2][c + 2];
      float acc = 0.0f, wsum = 0.0f;
      for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b) {
          float da = fabs(wa_[r + a][c + b] - ap);
          float dd = fabs(wd_[r + a][c + b] - dp);
          float wa = da < ca ? ca - da : 0.0f;
          float wd = dd < cd ? cd - dd : 0.0f;
          float w = wa * wd;
          wsum += w;
          acc = fma(wd_[r + a][c + b], w, acc);
        }
      // An overflowed sum saturates, as on the CPU.
      float q = acc / wsum;
      dst_d[(gy + r) * cols + gx + c] = isnan(q) ? (ushort)0 : (ushort)fmin(q, 65535.0f);
    }
  }
}
