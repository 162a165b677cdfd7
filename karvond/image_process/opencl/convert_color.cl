// do not process this cl file!
// YUV to 8-bit colour, ITU-R BT.601 studio range, truncated to 8 bits.
#pragma OPENCL FP_CONTRACT OFF

inline uchar3 yuv_px(float y, float u, float v) {
  float yy = 1.164f * (y - 16.0f), uu = u - 128.0f, vv = v - 128.0f;
  float r = yy + 1.596f * vv;
  float g = yy - 0.391f * uu - 0.813f * vv;
  float b = yy + 2.018f * uu;
  return (uchar3)((uchar)clamp(r, 0.0f, 255.0f), (uchar)clamp(g, 0.0f, 255.0f), (uchar)clamp(b, 0.0f, 255.0f));
}

// Two pixels per work item from U Y0 V Y1; code 108 writes B, G, R.
__kernel void uyvy_to_rgb888(__global const uchar* uyvy_input, __global uchar* rgb_output, int code, int width,
                             int height) {
  int x = get_global_id(0) * 2, y = get_global_id(1);
  if (x >= width || y >= height) return;
  uchar4 q = vload4(0, uyvy_input + y * width * 2 + 2 * x);
  uchar3 p0 = yuv_px(q.s1, q.s0, q.s2), p1 = yuv_px(q.s3, q.s0, q.s2);
  __global uchar* o = rgb_output + y * width * 3 + 3 * x;
  if (code == 108) {
    p0 = p0.s210;
    p1 = p1.s210;
  }
  vstore3(p0, 0, o);
  if (x + 1 < width) vstore3(p1, 0, o + 3);
}

// One pixel per work item; the first chroma plane after Y is read as U.
// Code 98 writes B, G, R.
__kernel void yv12_to_rgb888(__global const uchar* yuv_input, __global uchar* rgb_output, int code, int width,
                             int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (x >= width || y >= height) return;
  int S = width * height, Q = S / 4;
  int c = (y / 2) * (width / 2) + x / 2;
  uchar3 p = yuv_px(yuv_input[y * width + x], yuv_input[S + c], yuv_input[S + Q + c]);
  if (code == 98) p = p.s210;
  vstore3(p, 0, rgb_output + (y * width + x) * 3);
}
