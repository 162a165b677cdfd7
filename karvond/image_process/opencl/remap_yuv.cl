// Packed UYVY (U Y0 V Y1 per pixel pair) remapping; images and maps are packed rows.

__kernel void remap_uyvy_nearest(__global const uchar* src, __global uchar* dst,
                                 __global const float* map_x, __global const float* map_y,
                                 int src_step, int dst_step, int mx_step, int my_step,
                                 int src_rows, int src_cols, int dst_rows, int dst_cols) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= dst_cols || y >= dst_rows) return;
  if (x & 1) return;
  size_t mi = (size_t)y * dst_cols + x;
  int sx = (int)(map_x[mi] + 0.5f);
  int sy = (int)(map_y[mi] + 0.5f);
  __global uchar* d = dst + ((size_t)y * dst_cols + x) * 2;
  if (sx < 0 || sx >= src_cols || sy < 0 || sy >= src_rows) {
    vstore4((uchar4)(128, 0, 128, 0), 0, d);
    return;
  }
  uchar4 b = vload4(0, src + (size_t)sy * src_cols * 2 + (size_t)(sx / 2) * 4);
  uchar l = (sx & 1) ? b.w : b.y;
  vstore4((uchar4)(b.x, l, b.z, l), 0, d);
}

inline void uyvy_sample(__global const uchar* src, int width, int height, float px, float py,
                        float* Y, float* U, float* V) {
  int x0 = (int)px, y0 = (int)py;
  int x1 = min(x0 + 1, width - 1), y1 = min(y0 + 1, height - 1);
  float dx = px - x0, dy = py - y0;
  const int xs[4] = {x0, x0, x1, x1};
  const int ys[4] = {y0, y1, y0, y1};
  const float ws[4] = {(1 - dx) * (1 - dy), (1 - dx) * dy, dx * (1 - dy), dx * dy};
  float y = 0, u = 0, v = 0;
  for (int i = 0; i < 4; ++i) {
    uchar4 b = vload4(0, src + (size_t)ys[i] * width * 2 + (size_t)(xs[i] / 2) * 4);
    y += ws[i] * ((xs[i] & 1) ? b.w : b.y);
    u += ws[i] * b.x;
    v += ws[i] * b.z;
  }
  *Y = y;
  *U = u;
  *V = v;
}

// One work-item per pixel pair; destination and maps have the source's size.
__kernel void remap_uyvy_linear(__global const uchar* src, __global uchar* dst,
                                __global const float* map_x, __global const float* map_y,
                                int src_step, int dst_step, int mx_step, int my_step,
                                int src_rows, int src_cols, int dst_rows, int dst_cols) {
  int x = 2 * get_global_id(0);
  int y = get_global_id(1);
  int width = src_cols, height = src_rows;
  if (x >= width || y >= height) return;
  size_t mi = (size_t)y * width + x;
  __global uchar* d = dst + ((size_t)y * width + x) * 2;
  int yv[2], uv[2], vv[2];
  int outside = 0;
  for (int k = 0; k < 2; ++k) {
    float px = map_x[mi + k], py = map_y[mi + k];
    if (px < 0 || px >= width - 1 || py < 0 || py >= height - 1) {
      yv[k] = 0;
      uv[k] = 128;
      vv[k] = 128;
      ++outside;
    } else {
      float Y, U, V;
      uyvy_sample(src, width, height, px, py, &Y, &U, &V);
      yv[k] = convert_uchar_sat_rte(Y);
      uv[k] = convert_uchar_sat_rte(U);
      vv[k] = convert_uchar_sat_rte(V);
    }
  }
  if (outside == 2) {
    vstore4((uchar4)(128, 0, 128, 0), 0, d);
    return;
  }
  vstore4((uchar4)((uv[0] + uv[1]) / 2, yv[0], (vv[0] + vv[1]) / 2, yv[1]), 0, d);
}
