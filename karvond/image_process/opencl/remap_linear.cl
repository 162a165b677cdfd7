// Bilinear remapping with fractions quantised to 1/32. T1 is the element type,
// cn the channel count, WT the working type, convertToT / convertToWT casts.

#if cn == 1
#define LOADPIX(p) convertToWT(*(p))
#define STOREPIX(v, p) (*(p) = convertToT(v))
#elif cn == 3
#define LOADPIX(p) convertToWT(vload3(0, p))
#define STOREPIX(v, p) vstore3(convertToT(v), 0, p)
#elif cn == 4
#define LOADPIX(p) convertToWT(vload4(0, p))
#define STOREPIX(v, p) vstore4(convertToT(v), 0, p)
#else
#define LOADPIX(p) convertToWT(vload2(0, p))
#define STOREPIX(v, p) vstore2(convertToT(v), 0, p)
#endif

#define CPIX(base, step, x, y) \
  ((__global const T1*)((base) + (size_t)(y) * (step)) + (size_t)(x) * cn)
#define PIX(base, step, x, y) ((__global T1*)((base) + (size_t)(y) * (step)) + (size_t)(x) * cn)

inline WT fetch(__global const uchar* src, int step, int rows, int cols, int x, int y) {
  if (x < 0 || x >= cols || y < 0 || y >= rows) return (WT)0;
  return LOADPIX(CPIX(src, step, x, y));
}

inline void linear_at(__global const uchar* src, __global uchar* dst, int src_step, int dst_step,
                      int src_rows, int src_cols, int x0, int y0, float ax, float ay, int x,
                      int y) {
  WT p00 = fetch(src, src_step, src_rows, src_cols, x0, y0);
  WT p10 = fetch(src, src_step, src_rows, src_cols, x0 + 1, y0);
  WT p01 = fetch(src, src_step, src_rows, src_cols, x0, y0 + 1);
  WT p11 = fetch(src, src_step, src_rows, src_cols, x0 + 1, y0 + 1);
  WT v = p00 * (WT)((1.f - ax) * (1.f - ay)) + p10 * (WT)(ax * (1.f - ay)) +
         p01 * (WT)((1.f - ax) * ay) + p11 * (WT)(ax * ay);
  STOREPIX(v, PIX(dst, dst_step, x, y));
}

// 16-bit depth: zeros are no measurement; at depth edges the nearer surface wins.
inline void linear_ushort_at(__global const uchar* src, __global uchar* dst, int src_step,
                             int dst_step, int src_rows, int src_cols, int x0, int y0, float ax,
                             float ay, int x, int y) {
  const int xs[4] = {x0, x0 + 1, x0, x0 + 1};
  const int ys[4] = {y0, y0, y0 + 1, y0 + 1};
  const float ws[4] = {(1.f - ax) * (1.f - ay), ax * (1.f - ay), (1.f - ax) * ay, ax * ay};
  float sum = 0.f, wsum = 0.f, vmin = 65536.f, vmax = -1.f;
  for (int i = 0; i < 4; ++i) {
    float v = 0.f;
    if (xs[i] >= 0 && xs[i] < src_cols && ys[i] >= 0 && ys[i] < src_rows)
      v = (float)(*(__global const ushort*)(src + (size_t)ys[i] * src_step + (size_t)xs[i] * sizeof(T1) * cn));
    if (v > 0.0001f) {
      sum += v * ws[i];
      wsum += ws[i];
      vmin = fmin(vmin, v);
      vmax = fmax(vmax, v);
    }
  }
  float r = 0.f;
  if (wsum > 0.f) {
    r = sum / wsum;
    if (vmax - vmin > 20.f + 0.05f * r) r = vmin;
  }
  *(__global ushort*)(dst + (size_t)y * dst_step + (size_t)x * sizeof(T1) * cn) = convert_ushort_rtz(r);
}

#define FLOAT_COORDS                                                     \
  int x = get_global_id(0);                                              \
  int y = get_global_id(1);                                              \
  if (x >= dst_cols || y >= dst_rows) return;                            \
  float mx = ((__global const float*)(map_x + (size_t)y * mx_step))[x];  \
  float my = ((__global const float*)(map_y + (size_t)y * my_step))[x];  \
  float flx = floor(mx), fly = floor(my);                                \
  int x0 = convert_int_sat(flx), y0 = convert_int_sat(fly);              \
  float ax = rint((mx - flx) * 32.f) / 32.f;                             \
  float ay = rint((my - fly) * 32.f) / 32.f;

// OpenCV's fixed-point form: integer pair plus a 5+5-bit fraction index.
#define FIXED_COORDS(with_frac)                                                      \
  int x = get_global_id(0);                                                          \
  int y = get_global_id(1);                                                          \
  if (x >= dst_cols || y >= dst_rows) return;                                        \
  short2 p = ((__global const short2*)(map_x + (size_t)y * mx_step))[x];             \
  int x0 = p.x, y0 = p.y;                                                            \
  float ax = 0.f, ay = 0.f;                                                          \
  if (with_frac) {                                                                   \
    int f = ((__global const ushort*)(map_y + (size_t)y * my_step))[x] & 1023;       \
    ax = (f & 31) / 32.f;                                                            \
    ay = (f >> 5) / 32.f;                                                            \
  }

#define ARGS                                                                              \
  __global const uchar *src, __global uchar *dst, __global const uchar *map_x,            \
      __global const uchar *map_y, int src_step, int dst_step, int mx_step, int my_step,  \
      int src_rows, int src_cols, int dst_rows, int dst_cols

__kernel void remap_2_32FC1_LINEAR(ARGS) {
  FLOAT_COORDS
  linear_at(src, dst, src_step, dst_step, src_rows, src_cols, x0, y0, ax, ay, x, y);
}

__kernel void remap_2_32FC1_LINEAR_ushort(ARGS) {
  FLOAT_COORDS
  linear_ushort_at(src, dst, src_step, dst_step, src_rows, src_cols, x0, y0, ax, ay, x, y);
}

__kernel void remap_16SC2_LINEAR(ARGS) {
  FIXED_COORDS(0)
  linear_at(src, dst, src_step, dst_step, src_rows, src_cols, x0, y0, ax, ay, x, y);
}

__kernel void remap_16SC2_LINEAR_ushort(ARGS) {
  FIXED_COORDS(0)
  linear_ushort_at(src, dst, src_step, dst_step, src_rows, src_cols, x0, y0, ax, ay, x, y);
}

__kernel void remap_16SC2_16UC1_LINEAR(ARGS) {
  FIXED_COORDS(1)
  linear_at(src, dst, src_step, dst_step, src_rows, src_cols, x0, y0, ax, ay, x, y);
}

__kernel void remap_16SC2_16UC1_LINEAR_ushort(ARGS) {
  FIXED_COORDS(1)
  linear_ushort_at(src, dst, src_step, dst_step, src_rows, src_cols, x0, y0, ax, ay, x, y);
}
