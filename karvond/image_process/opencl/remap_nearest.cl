// Nearest-neighbour remapping. T1 is the element type, cn the channel count.
// Pointers are byte addresses; rows are addressed through the steps.

#define PIX(base, step, x, y) ((__global T1*)((base) + (size_t)(y) * (step)) + (size_t)(x) * cn)
#define CPIX(base, step, x, y) \
  ((__global const T1*)((base) + (size_t)(y) * (step)) + (size_t)(x) * cn)

inline void copy_or_zero(__global const uchar* src, __global uchar* dst, int src_step,
                         int dst_step, int src_rows, int src_cols, int sx, int sy, int x, int y) {
  __global T1* d = PIX(dst, dst_step, x, y);
  if (sx < 0 || sx >= src_cols || sy < 0 || sy >= src_rows) {
    for (int c = 0; c < cn; ++c) d[c] = (T1)0;
  } else {
    __global const T1* s = CPIX(src, src_step, sx, sy);
    for (int c = 0; c < cn; ++c) d[c] = s[c];
  }
}

__kernel void remap_2_32FC1(__global const uchar* src, __global uchar* dst,
                            __global const uchar* map_x, __global const uchar* map_y,
                            int src_step, int dst_step, int mx_step, int my_step, int src_rows,
                            int src_cols, int dst_rows, int dst_cols) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= dst_cols || y >= dst_rows) return;
  float fx = ((__global const float*)(map_x + (size_t)y * mx_step))[x];
  float fy = ((__global const float*)(map_y + (size_t)y * my_step))[x];
  copy_or_zero(src, dst, src_step, dst_step, src_rows, src_cols, convert_int_sat_rte(fx),
               convert_int_sat_rte(fy), x, y);
}

// Fixed-point maps: integer (x, y) pairs; a fraction table adds nothing to nearest sampling.
__kernel void remap_16SC2(__global const uchar* src, __global uchar* dst,
                          __global const uchar* map_x, __global const uchar* map_y, int src_step,
                          int dst_step, int mx_step, int my_step, int src_rows, int src_cols,
                          int dst_rows, int dst_cols) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= dst_cols || y >= dst_rows) return;
  short2 p = ((__global const short2*)(map_x + (size_t)y * mx_step))[x];
  copy_or_zero(src, dst, src_step, dst_step, src_rows, src_cols, p.x, p.y, x, y);
}

__kernel void remap_16SC2_16UC1(__global const uchar* src, __global uchar* dst,
                                __global const uchar* map_x, __global const uchar* map_y,
                                int src_step, int dst_step, int mx_step, int my_step,
                                int src_rows, int src_cols, int dst_rows, int dst_cols) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= dst_cols || y >= dst_rows) return;
  short2 p = ((__global const short2*)(map_x + (size_t)y * mx_step))[x];
  copy_or_zero(src, dst, src_step, dst_step, src_rows, src_cols, p.x, p.y, x, y);
}
