// do not process this cl file!
// 5 x 3 rectangular-window filter. One work item computes a 4 x 4 block;
// window rows are clamped into the image; pixels whose five columns leave the
// row are written as 0.
#pragma OPENCL FP_CONTRACT OFF

inline float rect_pixel(float w[3][8], int c, float thr_fill, float thr_avg) {
  float z = w[1][c + 2];
  int n = 0;
  float S = 0.0f;
  if (z < 0.00001f) {
    int D = 0;
    float mx = 0.0f, mn = 65535.0f;
    for (int r = 0; r < 3; ++r)
      for (int dx = -2; dx <= 2; ++dx) {
        float v = w[r][c + 2 + dx];
        if (v > 0.0f) {
          ++n;
          S += v;
          D += dx;
          mx = max(mx, v);
          mn = min(mn, v);
        }
      }
    if (n >= 7 && abs(D) <= 3 && mx - mn <= thr_fill) return S / (float)n;
    return 0.0f;
  }
  float f = z / 1000.0f;
  for (int r = 0; r < 3; ++r)
    for (int dx = -2; dx <= 2; ++dx) {
      float v = w[r][c + 2 + dx];
      float tol = 0.5f + (float)abs(dx) * thr_avg;
      if (v > 0.0f && fabs(v - z) < f * tol) {
        ++n;
        S += v;
      }
    }
  return n >= 7 ? S / (float)n : 0.0f;
}

#define RECT_BODY(TYPE)                                                          \
  int gx = get_global_id(0) * 4, gy = get_global_id(1) * 4;                      \
  if (gx >= cols || gy >= rows) return;                                          \
  for (int k = 0; k < 4 && gy + k < rows; ++k) {                                 \
    float w[3][8];                                                               \
    for (int r = 0; r < 3; ++r) {                                                \
      int y = clamp(gy + k - 1 + r, 0, rows - 1);                                \
      for (int c = 0; c < 8; ++c) {                                              \
        int x = gx - 2 + c;                                                      \
        w[r][c] = (x >= 0 && x < cols) ? (float)srcptr[y * cols + x] : 0.0f;     \
      }                                                                          \
    }                                                                            \
    for (int c = 0; c < 4 && gx + c < cols; ++c) {                               \
      int x = gx + c;                                                            \
      float v = (x >= 2 && x < cols - 2) ? rect_pixel(w, c, threshold_fill, threshold_avg) : 0.0f; \
      dstptr[(gy + k) * cols + x] = (TYPE)v;                                     \
    }                                                                            \
  }

__kernel void rectfilter(__global const float* srcptr, __global float* dstptr, int cols, int rows,
                         float threshold_fill, float threshold_avg) {
  RECT_BODY(float)
}

__kernel void rectfilter_short(__global const ushort* srcptr, __global ushort* dstptr, int cols, int rows,
                               float threshold_fill, float threshold_avg) {
  RECT_BODY(ushort)
}
