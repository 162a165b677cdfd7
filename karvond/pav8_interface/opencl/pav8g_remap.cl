// Undistortion of a UYVY image by bilinear sampling through per-pixel source
// maps. One work item: one 4-byte group (two output pixels).
inline void pav8g_sample(__global const uchar* src, int rows, int cols, float sx, float sy, float* Y, float* U,
                         float* V) {
  const int x0 = (int)sx, y0 = (int)sy;
  const int x1 = min(x0 + 1, cols - 1), y1 = min(y0 + 1, rows - 1);
  const float dx = sx - x0, dy = sy - y0;
  const int xs[4] = {x0, x0, x1, x1}, ys[4] = {y0, y1, y0, y1};
  const float w[4] = {(1 - dx) * (1 - dy), (1 - dx) * dy, dx * (1 - dy), dx * dy};
  *Y = 0.0f;
  *U = 0.0f;
  *V = 0.0f;
  for (int i = 0; i < 4; ++i) {
    __global const uchar* g = src + ys[i] * cols * 2 + (xs[i] / 2) * 4;
    *Y += w[i] * (float)g[(xs[i] & 1) ? 3 : 1];
    *U += w[i] * (float)g[0];
    *V += w[i] * (float)g[2];
  }
}

__kernel void remap_uyvy_linear(__global const uchar* src_uyvy, __global uchar* dst_uyvy, __global const float* map_x,
                                __global const float* map_y, const int rows, const int cols) {
  const int dst_x = 2 * get_global_id(0), dst_y = get_global_id(1);
  // Whole groups only: UYVY rows have an even width.
  if (dst_x + 1 >= cols || dst_y >= rows) return;
  int y[2], u[2], v[2];
  bool inside[2];
  for (int k = 0; k < 2; ++k) {
    const int p = dst_y * cols + dst_x + k;
    const float sx = map_x[p], sy = map_y[p];
    inside[k] = !(sx < 0.0f || sx >= cols - 1 || sy < 0.0f || sy >= rows - 1);
    y[k] = 0;
    u[k] = 128;
    v[k] = 128;
    if (inside[k]) {
      float Y, U, V;
      pav8g_sample(src_uyvy, rows, cols, sx, sy, &Y, &U, &V);
      y[k] = convert_uchar_sat_rte(Y);
      u[k] = convert_uchar_sat_rte(U);
      v[k] = convert_uchar_sat_rte(V);
    }
  }
  __global uchar* out = dst_uyvy + (dst_y * cols + dst_x) * 2;
  if (!inside[0] && !inside[1]) {
    out[0] = 128;
    out[1] = 0;
    out[2] = 128;
    out[3] = 0;
    return;
  }
  out[0] = (uchar)((u[0] + u[1]) / 2);
  out[1] = (uchar)y[0];
  out[2] = (uchar)((v[0] + v[1]) / 2);
  out[3] = (uchar)y[1];
}
