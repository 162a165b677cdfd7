// Undistortion of a UYVY image by bilinear sampling through per-pixel source
// maps. One work item: one 4-byte group (two output pixels).

// Y, U and V of pixel x of a UYVY row.
inline float3 pav8g_yuv(__global const uchar* row, int x) {
  __global const uchar* g = row + (x >> 1) * 4;
  return (float3)((float)g[(x & 1) ? 3 : 1], (float)g[0], (float)g[2]);
}

inline float3 pav8g_sample(__global const uchar* src, int rows, int cols, float sx, float sy) {
  const int x0 = (int)sx, y0 = (int)sy;
  const int x1 = min(x0 + 1, cols - 1), y1 = min(y0 + 1, rows - 1);
  const float dx = sx - x0, dy = sy - y0;
  __global const uchar* r0 = src + y0 * cols * 2;
  __global const uchar* r1 = src + y1 * cols * 2;
  return (1 - dx) * (1 - dy) * pav8g_yuv(r0, x0) + (1 - dx) * dy * pav8g_yuv(r1, x0) +
         dx * (1 - dy) * pav8g_yuv(r0, x1) + dx * dy * pav8g_yuv(r1, x1);
}

__kernel void remap_uyvy_linear(__global const uchar* src_uyvy, __global uchar* dst_uyvy, __global const float* map_x,
                                __global const float* map_y, const int rows, const int cols) {
  const int dst_x = 2 * get_global_id(0), dst_y = get_global_id(1);
  // Whole groups only: UYVY rows have an even width.
  if (dst_x + 1 >= cols || dst_y >= rows) return;
  const int p = dst_y * cols + dst_x;
  const float2 sx = vload2(0, map_x + p), sy = vload2(0, map_y + p);
  const bool in0 = !(sx.s0 < 0.0f || sx.s0 >= cols - 1 || sy.s0 < 0.0f || sy.s0 >= rows - 1);
  const bool in1 = !(sx.s1 < 0.0f || sx.s1 >= cols - 1 || sy.s1 < 0.0f || sy.s1 >= rows - 1);
  __global uchar* out = dst_uyvy + p * 2;
  if (!in0 && !in1) {
    vstore4((uchar4)(128, 0, 128, 0), 0, out);
    return;
  }
  int3 a = (int3)(0, 128, 128), b = (int3)(0, 128, 128);
  if (in0) a = convert_int3(convert_uchar3_sat_rte(pav8g_sample(src_uyvy, rows, cols, sx.s0, sy.s0)));
  if (in1) b = convert_int3(convert_uchar3_sat_rte(pav8g_sample(src_uyvy, rows, cols, sx.s1, sy.s1)));
  vstore4((uchar4)((uchar)((a.s1 + b.s1) / 2), (uchar)a.s0, (uchar)((a.s2 + b.s2) / 2), (uchar)b.s0), 0, out);
}
