// Depth (and amplitude) samples projected onto a target grid. One work item per
// 8 consecutive pixels of the row-major sequence; the last item takes the tail.
// k holds the colour lens coefficients for the distortion variants.

#define LENS_NONE 0
#define LENS_PINHOLE 1
#define LENS_FISHEYE 2

inline void register_sample(int lens, ushort d, ushort a, __global ushort* ddst,
                            __global ushort* adst, __global const float* k, float rx, float ry,
                            float rz, float fx, float fy, float cx, float cy, float tx, float ty,
                            float tz, int res_h, int res_w, float depth_ratio) {
  if (d == 0 || d >= 65530) return;
  float h = (float)d / depth_ratio;
  float X = fma(rx, h, tx);
  float Y = fma(ry, h, ty);
  float Z = fma(rz, h, tz);
  // A point at or behind the target camera has no meaningful projection.
  if (!(Z > 0.f)) return;
  float x, y;
  if (lens == LENS_NONE || Z > 1.17549435e-38f) {
    x = X / Z;
    y = Y / Z;
  } else {
    x = X;
    y = Y;
  }
  if (lens == LENS_PINHOLE) {
    float r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
    float radial = (1.f + k[0] * r2 + k[1] * r4 + k[4] * r6) / (1.f + k[5] * r2 + k[6] * r4 + k[7] * r6);
    float xd = x * radial + 2.f * k[2] * x * y + k[3] * (r2 + 2.f * x * x) + k[8] * r2 + k[9] * r4;
    float yd = y * radial + k[2] * (r2 + 2.f * y * y) + 2.f * k[3] * x * y + k[10] * r2 + k[11] * r4;
    x = xd;
    y = yd;
  } else if (lens == LENS_FISHEYE) {
    float r = sqrt(x * x + y * y);
    float th = atan(r);
    float t2 = th * th;
    float poly = fma(fma(fma(fma(k[3], t2, k[2]), t2, k[1]), t2, k[0]), t2, 1.f);
    float thd = th * poly;
    float f = r > 1e-8f ? thd / r : 1.f;
    x *= f;
    y *= f;
  }
  float col = fma(x, fx, cx);
  float row = fma(y, fy, cy);
  float value = Z * depth_ratio;
  // Column and row 0 are never written; values beyond 16 bits are dropped.
  if (!(col >= 1.f && row >= 1.f && col < (float)res_w && row < (float)res_h)) return;
  if (!(value < 65536.f)) return;
  size_t idx = (size_t)(int)row * res_w + (size_t)(int)col;
  ddst[idx] = convert_ushort_rtz(value);
  if (adst) adst[idx] = a;
}

inline void register_group(int lens, __global const ushort* dsrc, __global ushort* ddst,
                           __global const ushort* asrc, __global ushort* adst,
                           __global const float* rays, __global const float* k, float fx,
                           float fy, float cx, float cy, float tx, float ty, float tz, int res_h,
                           int res_w, float depth_ratio, int count) {
  int start = get_global_id(0) * 8;
  if (start >= count) return;
  int end = min(start + 8, count);
  for (int i = start; i < end; ++i) {
    ushort a = asrc ? asrc[i] : (ushort)0;
    register_sample(lens, dsrc[i], a, ddst, adst, k, rays[3 * i], rays[3 * i + 1],
                    rays[3 * i + 2], fx, fy, cx, cy, tx, ty, tz, res_h, res_w, depth_ratio);
  }
}

__kernel void align_to_rgb(__global const ushort* dsrc, __global ushort* ddst,
                           __global const float* rays, float fx, float fy, float cx, float cy,
                           float tx, float ty, float tz, int res_h, int res_w, float depth_ratio,
                           int count) {
  register_group(LENS_NONE, dsrc, ddst, 0, 0, rays, 0, fx, fy, cx, cy, tx, ty, tz, res_h, res_w,
                 depth_ratio, count);
}

__kernel void align_to_rgb_all(__global const ushort* dsrc, __global ushort* ddst,
                               __global const ushort* asrc, __global ushort* adst,
                               __global const float* rays, float fx, float fy, float cx,
                               float cy, float tx, float ty, float tz, int res_h, int res_w,
                               float depth_ratio, int count) {
  register_group(LENS_NONE, dsrc, ddst, asrc, adst, rays, 0, fx, fy, cx, cy, tx, ty, tz, res_h,
                 res_w, depth_ratio, count);
}

__kernel void align_to_rgb_with_distort_pinhole(__global const ushort* dsrc, __global ushort* ddst,
                                                __global const float* rays,
                                                __global const float* k, float fx, float fy,
                                                float cx, float cy, float tx, float ty, float tz,
                                                int res_h, int res_w, float depth_ratio,
                                                int count) {
  register_group(LENS_PINHOLE, dsrc, ddst, 0, 0, rays, k, fx, fy, cx, cy, tx, ty, tz, res_h,
                 res_w, depth_ratio, count);
}

__kernel void align_to_rgb_with_distort_fisheye(__global const ushort* dsrc, __global ushort* ddst,
                                                __global const float* rays,
                                                __global const float* k, float fx, float fy,
                                                float cx, float cy, float tx, float ty, float tz,
                                                int res_h, int res_w, float depth_ratio,
                                                int count) {
  register_group(LENS_FISHEYE, dsrc, ddst, 0, 0, rays, k, fx, fy, cx, cy, tx, ty, tz, res_h,
                 res_w, depth_ratio, count);
}

__kernel void align_to_rgb_with_distort_pinhole_all(
    __global const ushort* dsrc, __global ushort* ddst, __global const ushort* asrc,
    __global ushort* adst, __global const float* rays, __global const float* k, float fx,
    float fy, float cx, float cy, float tx, float ty, float tz, int res_h, int res_w,
    float depth_ratio, int count) {
  register_group(LENS_PINHOLE, dsrc, ddst, asrc, adst, rays, k, fx, fy, cx, cy, tx, ty, tz,
                 res_h, res_w, depth_ratio, count);
}

__kernel void align_to_rgb_with_distort_fisheye_all(
    __global const ushort* dsrc, __global ushort* ddst, __global const ushort* asrc,
    __global ushort* adst, __global const float* rays, __global const float* k, float fx,
    float fy, float cx, float cy, float tx, float ty, float tz, int res_h, int res_w,
    float depth_ratio, int count) {
  register_group(LENS_FISHEYE, dsrc, ddst, asrc, adst, rays, k, fx, fy, cx, cy, tx, ty, tz,
                 res_h, res_w, depth_ratio, count);
}
