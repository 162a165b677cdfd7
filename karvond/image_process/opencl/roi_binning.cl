// Binning by the top-left pixel of each bin x bin block, cut to a ROI given in
// output pixels. T is the element depth type, TSIZE the pixel size in bytes.

__kernel void binning_mono(__global const uchar* src, __global uchar* dst, int x0, int y0, int w,
                           int h, int width, int height, int bin) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= w || y >= h) return;
  size_t s = ((size_t)(y + y0) * width + (size_t)(x + x0)) * bin * TSIZE;
  size_t d = ((size_t)y * w + x) * TSIZE;
  *(__global T*)(dst + d) = *(__global const T*)(src + s);
}

__kernel void binning_rgb(__global const uchar* src, __global uchar* dst, int x0, int y0, int w,
                          int h, int width, int height, int bin) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= w || y >= h) return;
  size_t s = ((size_t)(y + y0) * width + (size_t)(x + x0)) * bin * TSIZE;
  size_t d = ((size_t)y * w + x) * TSIZE;
  vstore3(vload3(0, (__global const T*)(src + s)), 0, (__global T*)(dst + d));
}

// Packed 4:2:2: one work-item per output pixel pair (four bytes); whole frame only.
__kernel void binning_yuv422(__global const uchar* src, __global uchar* dst, int x0, int y0, int w,
                             int h, int width, int height, int bin) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= w / 2 || y >= h) return;
  int sw = w * bin;
  int sx = (int)round((x + 0.5f) * bin - 0.5f);
  int sy = (int)round((y + 0.5f) * bin - 0.5f);
  sx = clamp(sx, 0, sw / 2 - 1);
  sy = clamp(sy, 0, h * bin - 1);
  uchar4 v = vload4(0, src + (size_t)sy * sw * 2 + (size_t)sx * 4);
  vstore4(v, 0, dst + (size_t)y * w * 2 + (size_t)x * 4);
}
