// Wiggling table correction of one sub-frame block of a unified depth image.
// Work item (x, y) corrects the element at y * step + x + offset.
__kernel void wiggling(__global ushort* img, __global const int* table, int cols, int rows, int step, int offset,
                       int n) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= cols || y >= rows) return;
  const size_t i = (size_t)y * step + x + offset;
  int v = (short)img[i];
  if (v == 32767) return;
  if (v < 0)
    v += n;
  else if (v >= n)
    v -= n;
  if (v < 0 || v >= n) return;
  img[i] = convert_ushort_sat(table[v]);
}
