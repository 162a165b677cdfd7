// do not process this cl file!
// Cross-window consistency filters. One work item computes a 4 x 4 block;
// rows outside the image are the edge rows; a horizontal pair is used only
// where both partners lie inside the row.
#pragma OPENCL FP_CONTRACT OFF

#define CROSS_BODY(TYPE, WINDOW, INVALID)                                                   \
  int gx = get_global_id(0) * 4, gy = get_global_id(1) * 4;                                 \
  if (gx >= cols || gy >= rows) return;                                                     \
  for (int k = 0; k < 4 && gy + k < rows; ++k) {                                            \
    int y = gy + k;                                                                         \
    for (int j = 0; j < 4 && gx + j < cols; ++j) {                                          \
      int x = gx + j;                                                                       \
      float c = (float)srcptr[y * cols + x];                                                \
      float sum = c;                                                                        \
      int count = 1, tested;                                                                \
      if (WINDOW) {                                                                         \
        for (int d = 2; d >= 1; --d) {                                                      \
          float u = (float)srcptr[clamp(y - d, 0, rows - 1) * cols + x];                    \
          float b = (float)srcptr[clamp(y + d, 0, rows - 1) * cols + x];                    \
          if (fabs(u - c) < param && fabs(b - c) < param) {                                 \
            sum += u + b;                                                                   \
            count += 2;                                                                     \
          }                                                                                 \
        }                                                                                   \
        for (int r = -2; r <= 2; ++r) {                                                     \
          int yy = clamp(y + r, 0, rows - 1);                                               \
          for (int d = 4; d >= 1; --d) {                                                    \
            if (x - d < 0 || x + d >= cols) continue;                                       \
            float l = (float)srcptr[yy * cols + x - d], rr = (float)srcptr[yy * cols + x + d]; \
            float t = (float)d * param;                                                     \
            if (fabs(l - c) < t && fabs(rr - c) < t) {                                      \
              sum += l + rr;                                                                \
              count += 2;                                                                   \
            }                                                                               \
          }                                                                                 \
        }                                                                                   \
        tested = count;                                                                     \
      } else {                                                                              \
        for (int d = 4; d >= 1; --d) {                                                      \
          if (x - d < 0 || x + d >= cols) continue;                                         \
          float l = (float)srcptr[y * cols + x - d], rr = (float)srcptr[y * cols + x + d];  \
          float t = (float)d * param;                                                       \
          if (fabs(l - c) < t && fabs(rr - c) < t) {                                        \
            sum += l + rr;                                                                  \
            count += 2;                                                                     \
          }                                                                                 \
        }                                                                                   \
        tested = count;                                                                     \
        for (int d = 2; d >= 1; --d) {                                                      \
          float u = (float)srcptr[clamp(y - d, 0, rows - 1) * cols + x];                    \
          float b = (float)srcptr[clamp(y + d, 0, rows - 1) * cols + x];                    \
          if (fabs(u - c) < param && fabs(b - c) < param) {                                 \
            sum += u + b;                                                                   \
            count += 2;                                                                     \
          }                                                                                 \
        }                                                                                   \
      }                                                                                     \
      float mean = sum / (float)count;                                                      \
      dstptr[y * cols + x] = (fabs(mean - c) < 1.5f && tested > min_count_in_range) ? (TYPE)mean : INVALID; \
    }                                                                                       \
  }

__kernel void cross_filter_window(__global const float* srcptr, __global float* dstptr, int cols, int rows,
                                  float param, int min_count_in_range) {
  CROSS_BODY(float, 1, NAN)
}

__kernel void cross_filter_line(__global const float* srcptr, __global float* dstptr, int cols, int rows, float param,
                                int min_count_in_range) {
  CROSS_BODY(float, 0, NAN)
}

__kernel void cross_filter_line_ushort(__global const ushort* srcptr, __global ushort* dstptr, int cols, int rows,
                                       float param, int min_count_in_range) {
  CROSS_BODY(ushort, 0, (ushort)0)
}
