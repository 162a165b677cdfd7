// Holes of the projected depth filled with the nearest neighbouring depth:
// the 3 x 3 minimum with empty pixels as 65535. One work item: a 4 x 4 block;
// each of its six source rows is read once as a 4-vector and two neighbours.
inline ushort4 pav8g_far4(ushort4 v) { return select(v, (ushort4)(65535), v == (ushort4)(0)); }
inline ushort pav8g_far(ushort v) { return v == 0 ? (ushort)65535 : v; }

// Horizontal 3-minimum of the row's pixels gx .. gx + 3 (columns clamped).
inline ushort4 pav8g_row_min(__global const ushort* p, int gx, int cols) {
  const ushort4 c = gx + 3 < cols ? vload4(0, p + gx)
                                  : (ushort4)(p[gx], p[min(gx + 1, cols - 1)], p[min(gx + 2, cols - 1)],
                                              p[min(gx + 3, cols - 1)]);
  const ushort4 m = pav8g_far4(c);
  const ushort l = pav8g_far(p[max(gx - 1, 0)]), r = pav8g_far(p[min(gx + 4, cols - 1)]);
  return min(min((ushort4)(l, m.s012), m), (ushort4)(m.s123, r));
}

__kernel void refine_pav8g(__global const ushort* srcptr, __global ushort* dstptr, int rows, int cols) {
  const int gx = 4 * get_global_id(0), gy = 4 * get_global_id(1);
  if (gy >= rows || gx >= cols) return;
#define PAV8G_ROW(k) pav8g_row_min(srcptr + clamp(gy - 1 + (k), 0, rows - 1) * cols, gx, cols)
  const ushort4 h0 = PAV8G_ROW(0), h1 = PAV8G_ROW(1), h2 = PAV8G_ROW(2), h3 = PAV8G_ROW(3), h4 = PAV8G_ROW(4),
                h5 = PAV8G_ROW(5);
#undef PAV8G_ROW
  const ushort4 out[4] = {min(min(h0, h1), h2), min(min(h1, h2), h3), min(min(h2, h3), h4), min(min(h3, h4), h5)};
  for (int k = 0; k < 4 && gy + k < rows; ++k) {
    const ushort4 v = select(out[k], (ushort4)(0), out[k] == (ushort4)(65535));
    __global ushort* d = dstptr + (gy + k) * cols + gx;
    if (gx + 3 < cols) {
      vstore4(v, 0, d);
    } else {
      d[0] = v.s0;
      if (gx + 1 < cols) d[1] = v.s1;
      if (gx + 2 < cols) d[2] = v.s2;
    }
  }
}
