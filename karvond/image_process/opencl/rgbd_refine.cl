// Post steps of the dense registration, from a 16-bit buffer into the target.

#define ZEROTOMAX(v) ((v) == 0 ? (T)65535 : (v))
#define ZEROTOMAX_V(v) select((v), (T4)65535, (v) == (T4)0)

inline T4 load_row4(__global const T* src, int rows, int cols, int r, int c0) {
  r = clamp(r, 0, rows - 1);
  __global const T* p = src + (size_t)r * cols;
  T4 v;
  v.s0 = p[clamp(c0, 0, cols - 1)];
  v.s1 = p[clamp(c0 + 1, 0, cols - 1)];
  v.s2 = p[clamp(c0 + 2, 0, cols - 1)];
  v.s3 = p[clamp(c0 + 3, 0, cols - 1)];
  return v;
}

// Horizontal minimum of left, centre and right neighbours of four samples.
inline T4 row_min(__global const T* src, int rows, int cols, int r, int c0) {
  r = clamp(r, 0, rows - 1);
  __global const T* p = src + (size_t)r * cols;
  T left = ZEROTOMAX(p[clamp(c0 - 1, 0, cols - 1)]);
  T right = ZEROTOMAX(p[clamp(c0 + 4, 0, cols - 1)]);
  T4 mid = ZEROTOMAX_V(load_row4(src, rows, cols, r, c0));
  T4 l = (T4)(left, mid.s0, mid.s1, mid.s2);
  T4 rr = (T4)(mid.s1, mid.s2, mid.s3, right);
  return min(min(l, mid), rr);
}

// Each pixel: smallest non-zero value of its 3 x 3 neighbourhood (replicated border).
__kernel void align_refine(__global const T* src, __global T* dst, int rows, int cols) {
  int c0 = get_global_id(0) * 4;
  int r0 = get_global_id(1) * 4;
  if (c0 >= cols || r0 >= rows) return;
  T4 above = row_min(src, rows, cols, r0 - 1, c0);
  T4 cur = row_min(src, rows, cols, r0, c0);
  for (int r = r0; r < r0 + 4 && r < rows; ++r) {
    T4 below = row_min(src, rows, cols, r + 1, c0);
    T4 m = min(min(above, cur), below);
    m = select(m, (T4)0, m == (T4)65535);
    __global T* d = dst + (size_t)r * cols;
    d[c0] = m.s0;
    if (c0 + 1 < cols) d[c0 + 1] = m.s1;
    if (c0 + 2 < cols) d[c0 + 2] = m.s2;
    if (c0 + 3 < cols) d[c0 + 3] = m.s3;
    above = cur;
    cur = below;
  }
}

// A non-zero interior pixel between two close non-zero neighbours takes their mean.
__kernel void fill_hole(__global const T* src, __global T* dst, int rows, int cols) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= cols || y >= rows) return;
  size_t i = (size_t)y * cols + x;
  T v = src[i];
  T out = v;
  if (v != 0 && x > 0 && x < cols - 1 && y > 0 && y < rows - 1) {
    T L = src[i - 1], R = src[i + 1];
    if (L != 0 && R != 0 && fabs((float)L - (float)R) < (float)L * 0.05f + 20.f)
      out = (T)(((uint)L + (uint)R) / 2);
  }
  dst[i] = out;
}
