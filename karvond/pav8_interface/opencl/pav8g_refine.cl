// Holes of the projected depth filled with the nearest neighbouring depth:
// the 3 x 3 minimum with empty pixels as 65535. One work item: a 4 x 4 block.
__kernel void refine_pav8g(__global const ushort* srcptr, __global ushort* dstptr, int rows, int cols) {
  const int gx = 4 * get_global_id(0), gy = 4 * get_global_id(1);
  if (gy >= rows || gx >= cols) return;
  for (int y = gy; y < gy + 4 && y < rows; ++y)
    for (int x = gx; x < gx + 4 && x < cols; ++x) {
      uint m = 65535u;
      for (int dy = -1; dy <= 1; ++dy) {
        const int r = clamp(y + dy, 0, rows - 1);
        for (int dx = -1; dx <= 1; ++dx) {
          const int c = clamp(x + dx, 0, cols - 1);
          const uint v = srcptr[r * cols + c];
          m = min(m, v == 0u ? 65535u : v);
        }
      }
      dstptr[y * cols + x] = m == 65535u ? (ushort)0 : (ushort)m;
    }
}
