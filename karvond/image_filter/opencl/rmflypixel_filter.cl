// Kept as written (multi-line macros): do not process this cl file!
// Flying-pixel removal on 16-bit depth. One work item handles a 4 x 4 block;
// window rows and columns are clamped into the image; zeros count as 65535
// for the minimum. Build macros as for the median text.
#ifndef T
#define T ushort
#endif
#ifndef T1
#define T1 T
#endif
#ifndef T4
#define T4 ushort4
#endif
#ifndef cn
#define cn 1
#endif

#define RMFLY_BODY(R)                                                                     \
  int gx = get_global_id(0) * 4, gy = get_global_id(1) * 4;                               \
  if (gy >= rows || gx >= cols) return;                                                   \
  T1 w[4 + 2 * R][4 + 2 * R];                                                             \
  for (int r_ = 0; r_ < 4 + 2 * R; ++r_) {                                                \
    int y_ = clamp(gy - R + r_, 0, rows - 1);                                             \
    __global const T1* row_ = (__global const T1*)(srcptr + y_ * dstStep + dstOffset);    \
    for (int c_ = 0; c_ < 4 + 2 * R; ++c_) w[r_][c_] = row_[clamp(gx - R + c_, 0, cols - 1)]; \
  }                                                                                       \
  for (int r = 0; r < 4; ++r) {                                                           \
    if (gy + r >= rows) break;                                                            \
    T1 res[4];                                                                            \
    for (int c = 0; c < 4; ++c) {                                                         \
      uint mn = 65535, mx = 0;                                                            \
      for (int a = 0; a <= 2 * R; ++a)                                                    \
        for (int b = 0; b <= 2 * R; ++b) {                                                \
          uint v = w[r + a][c + b];                                                       \
          mn = min(mn, v == 0 ? 65535u : v);                                              \
          mx = max(mx, v);                                                                \
        }                                                                                 \
      T1 ctr = w[r + R][c + R];                                                           \
      float thr = fma((float)ctr, k1, k0);                                                \
      res[c] = (ctr == 0 || (float)((int)mx - (int)mn) < thr) ? ctr : (T1)0;              \
    }                                                                                     \
    __global T1* drow = (__global T1*)(dstptr + (gy + r) * dstStep + dstOffset);          \
    if (gx + 3 < cols) {                                                                  \
      vstore4((T4)(res[0], res[1], res[2], res[3]), 0, drow + gx);                        \
    } else {                                                                              \
      for (int c = 0; c < 4 && gx + c < cols; ++c) drow[gx + c] = res[c];                 \
    }                                                                                     \
  }

__kernel void rmFlyPixelFilter3_u(__global const uchar* srcptr, __global uchar* dstptr, int dstStep,
                                  int dstOffset, int rows, int cols, float k1, float k0) {
  RMFLY_BODY(1)
}

__kernel void rmFlyPixelFilter5_u(__global const uchar* srcptr, __global uchar* dstptr, int dstStep,
                                  int dstOffset, int rows, int cols, float k1, float k0) {
  RMFLY_BODY(2)
}
