// Kept as written (multi-line macros): do not process this cl file!
// 3x3 and 5x5 medians with a replicated border. One work item filters a
// block of 4 x 4 pixels; blocks reaching past the image store only the
// pixels inside it. Build macros: T (element), T1 (scalar load), T4 (vector
// of four), cn (channels, 1).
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

#define OP(a, b)           \
  {                        \
    T1 t_ = a;             \
    a = min(a, b);         \
    b = max(t_, b);        \
  }

#define PIX(base, step, offset, y, x) (*((__global const T1*)((base) + (y) * (step) + (offset)) + (x)))
#define OUT(base, step, offset, y, x) (*((__global T1*)((base) + (y) * (step) + (offset)) + (x)))

inline T1 med9(T1 p0, T1 p1, T1 p2, T1 p3, T1 p4, T1 p5, T1 p6, T1 p7, T1 p8) {
  OP(p1, p2); OP(p4, p5); OP(p7, p8);
  OP(p0, p1); OP(p3, p4); OP(p6, p7);
  OP(p1, p2); OP(p4, p5); OP(p7, p8);
  OP(p0, p3); OP(p5, p8); OP(p4, p7);
  OP(p3, p6); OP(p1, p4); OP(p2, p5);
  OP(p4, p7); OP(p4, p2); OP(p6, p4);
  OP(p4, p2);
  return p4;
}

// Loads a (4 + 2R) x (4 + 2R) clamped window; rows as T4 vectors where the
// block lies wholly inside the image.
#define LOAD_WINDOW(R, W)                                                           \
  for (int r_ = 0; r_ < 4 + 2 * R; ++r_) {                                          \
    int y_ = clamp(gy - R + r_, 0, rows - 1);                                       \
    __global const uchar* row_ = srcptr + y_ * step + offset;                       \
    for (int c_ = 0; c_ < 4 + 2 * R; ++c_) {                                        \
      int x_ = clamp(gx - R + c_, 0, cols - 1);                                     \
      W[r_][c_] = ((__global const T1*)row_)[x_];                                   \
    }                                                                               \
  }

__kernel void medianFilter3_u(__global const uchar* srcptr, __global uchar* dstptr, int step, int offset,
                              int rows, int cols) {
  int gx = get_global_id(0) * 4, gy = get_global_id(1) * 4;
  if (gy >= rows || gx >= cols) return;
  T1 w[6][6];
  LOAD_WINDOW(1, w)
  for (int r = 0; r < 4; ++r) {
    if (gy + r >= rows) break;
    T1 res[4];
    for (int c = 0; c < 4; ++c)
      res[c] = med9(w[r][c], w[r][c + 1], w[r][c + 2], w[r + 1][c], w[r + 1][c + 1], w[r + 1][c + 2],
                    w[r + 2][c], w[r + 2][c + 1], w[r + 2][c + 2]);
    __global T1* drow = (__global T1*)(dstptr + (gy + r) * step + offset);
    if (gx + 3 < cols) {
      vstore4((T4)(res[0], res[1], res[2], res[3]), 0, drow + gx);
    } else {
      for (int c = 0; c < 4 && gx + c < cols; ++c) drow[gx + c] = res[c];
    }
  }
}

inline T1 med25(T1* v) {
  // Insertion sort of the 25 window values; the 13th is the median.
  for (int i = 1; i < 25; ++i) {
    T1 x = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
  return v[12];
}

__kernel void medianFilter5_u(__global const uchar* srcptr, __global uchar* dstptr, int step, int offset,
                              int rows, int cols) {
  int gx = get_global_id(0) * 4, gy = get_global_id(1) * 4;
  if (gy >= rows || gx >= cols) return;
  T1 w[8][8];
  LOAD_WINDOW(2, w)
  for (int r = 0; r < 4; ++r) {
    if (gy + r >= rows) break;
    T1 res[4];
    for (int c = 0; c < 4; ++c) {
      T1 v[25];
      for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b) v[a * 5 + b] = w[r + a][c + b];
      res[c] = med25(v);
    }
    __global T1* drow = (__global T1*)(dstptr + (gy + r) * step + offset);
    if (gx + 3 < cols) {
      vstore4((T4)(res[0], res[1], res[2], res[3]), 0, drow + gx);
    } else {
      for (int c = 0; c < 4 && gx + c < cols; ++c) drow[gx + c] = res[c];
    }
  }
}

// One pixel per work item, any element type T.
__kernel void medianFilter3(__global const uchar* srcptr, __global uchar* dstptr, int step, int offset, int rows,
                            int cols) {
  int x = get_global_id(0), y = get_global_id(1);
  if (y >= rows || x >= cols) return;
  T1 p[9];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      p[a * 3 + b] = PIX(srcptr, step, offset, clamp(y + a - 1, 0, rows - 1), clamp(x + b - 1, 0, cols - 1));
  OUT(dstptr, step, offset, y, x) = med9(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
}

__kernel void medianFilter5(__global const uchar* srcptr, __global uchar* dstptr, int step, int offset, int rows,
                            int cols) {
  int x = get_global_id(0), y = get_global_id(1);
  if (y >= rows || x >= cols) return;
  T1 p[25];
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      p[a * 5 + b] = PIX(srcptr, step, offset, clamp(y + a - 2, 0, rows - 1), clamp(x + b - 2, 0, cols - 1));
  OUT(dstptr, step, offset, y, x) = med25(p);
}
