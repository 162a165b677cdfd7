// Kept as written (multi-line macros): do not process this cl file!
// Per-pixel temporal Kalman filter; the state stays on the device.
#pragma OPENCL FP_CONTRACT OFF

inline float fakeExp(float x) {
  float x2 = x * x;
  return x2 * x2;
}

__kernel void KalmanFilterInit(__global float* P_ptr, __global float* x_ptr, __global float* EMA_ptr,
                               __global float* err_array_ptr, __global int* err_array_idx_ptr) {
  int j = get_global_id(0);
  P_ptr[4 * j] = 1000000.0f;
  P_ptr[4 * j + 1] = 0.0f;
  P_ptr[4 * j + 2] = 0.0f;
  P_ptr[4 * j + 3] = 1000000.0f;
  x_ptr[2 * j] = 0.0f;
  x_ptr[2 * j + 1] = 0.0f;
  EMA_ptr[j] = 10.0f;
  for (int i = 0; i < 4; ++i) err_array_ptr[4 * j + i] = 0.0f;
  err_array_idx_ptr[j] = 0;
}

__kernel void KalmanFilter(__global const ushort* input_ptr, __global ushort* out_ptr, __global float* P_ptr,
                           __global float* x_ptr, __global float* EMA_ptr, __global float* err_array_ptr,
                           __global int* err_array_idx_ptr, float sigma) {
  int j = get_global_id(0);
  float z = (float)input_ptr[j];
  if (z >= 65530.0f) {
    out_ptr[j] = input_ptr[j];
    return;
  }
  float s = sigma;
  float x0 = x_ptr[2 * j], x1 = x_ptr[2 * j + 1];
  float P00 = P_ptr[4 * j], P01 = P_ptr[4 * j + 1], P10 = P_ptr[4 * j + 2], P11 = P_ptr[4 * j + 3];
  x0 = x0 + x1;
  P00 = P00 + (((P01 + P10) + P11) + 1.0f);
  P01 = P01 + P11;
  P10 = P10 + P11;
  P11 = P11 + 1.0f;
  float y = z - x0;
  if (P00 < 10000.0f) {
    int idx = err_array_idx_ptr[j];
    err_array_ptr[4 * j + idx] = y;
    err_array_idx_ptr[j] = (idx + 1) & 3;
    float sum = err_array_ptr[4 * j] + err_array_ptr[4 * j + 1];
    sum = sum + err_array_ptr[4 * j + 2];
    sum = sum + err_array_ptr[4 * j + 3];
    if (fabs(sum) > z * s * 3.0f) {
      x_ptr[2 * j] = x0;
      x_ptr[2 * j + 1] = x1;
      P_ptr[4 * j] = 1000000.0f;
      P_ptr[4 * j + 1] = 0.0f;
      P_ptr[4 * j + 2] = 0.0f;
      P_ptr[4 * j + 3] = 1000000.0f;
      for (int i = 0; i < 4; ++i) err_array_ptr[4 * j + i] = 0.0f;
      out_ptr[j] = (ushort)z;
      return;
    }
  }
  float ema = EMA_ptr[j] * 0.5f + fabs(y) * 0.5f;
  EMA_ptr[j] = ema;
  float d = fabs(ema) / (z * s) - 0.5f;
  if (isnan(d)) d = 10.0f;
  d = min(10.0f, d);
  float wR = fakeExp(10.0f - d);
  float wQ = fakeExp(d);
  float S = P00 + wR + 1.0f;
  float k0 = P00 / S, k1 = P10 / S;
  x0 = x0 + k0 * y;
  x1 = x1 + k1 * y;
  float nP00 = (1.0f - k0) * P00 + wQ;
  float nP01 = (1.0f - k0) * P01;
  float nP10 = P10 - k1 * P00;
  float nP11 = P11 - k1 * P01 + wQ;
  x_ptr[2 * j] = x0;
  x_ptr[2 * j + 1] = x1;
  P_ptr[4 * j] = nP00;
  P_ptr[4 * j + 1] = nP01;
  P_ptr[4 * j + 2] = nP10;
  P_ptr[4 * j + 3] = nP11;
  float v = (nP00 > 10000.0f || fabs(z - x0) > 5.0f * z * s) ? z : x0;
  out_ptr[j] = (ushort)clamp(v, 0.0f, 65535.0f);
}
