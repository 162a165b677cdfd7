// do not process this cl file!
// JPEG back end on the GPU: dequantisation and float inverse DCT per 8 x 8
// block, then YCbCr blocks to interleaved blue-green-red pixels.
#pragma OPENCL FP_CONTRACT OFF

typedef struct {
  int max_x_sample, max_y_sample, YW, YH, UW, UH, UOffset, VW, VH, VOffset, blocksInMCU, MCU_Per_Row;
} ComponentInfo;

#define IDCT_1D(d0, d1, d2, d3, d4, d5, d6, d7, x0, x1, x2, x3, x4, x5, x6, x7) \
  {                                                                           \
    float a0 = d0 + d4, a1 = d0 - d4, a3 = d2 + d6;                           \
    float a2 = (d2 - d6) * 1.414213562f - a3;                                 \
    float e0 = a0 + a3, e3 = a0 - a3, e1 = a1 + a2, e2 = a1 - a2;             \
    float z13 = d5 + d3, z10 = d5 - d3, z11 = d1 + d7, z12 = d1 - d7;         \
    float o7 = z11 + z13;                                                     \
    float b1 = (z11 - z13) * 1.414213562f;                                    \
    float z5 = (z10 + z12) * 1.847759065f;                                    \
    float b0 = 1.082392200f * z12 - z5;                                       \
    float b2 = -2.613125930f * z10 + z5;                                      \
    float o6 = b2 - o7, o5 = b1 - o6, o4 = b0 + o5;                           \
    x0 = e0 + o7; x7 = e0 - o7; x1 = e1 + o6; x6 = e1 - o6;                   \
    x2 = e2 + o5; x5 = e2 - o5; x4 = e3 + o4; x3 = e3 - o4;                   \
  }

__kernel void idct_float(__global const short* input, __global uchar* output, __global const float* dequantilize_table,
                         __global const int* order, int blocks_per_mcu, int totalblocks) {
  int n = get_global_id(0);
  if (n >= totalblocks) return;
  __global const float* q = dequantilize_table + 64 * order[n % blocks_per_mcu];
  __global const short* in = input + 64 * n;
  float w[64];
  for (int i = 0; i < 64; ++i) w[i] = (float)in[i] * q[i];
  for (int c = 0; c < 8; ++c) {
    float x0, x1, x2, x3, x4, x5, x6, x7;
    IDCT_1D(w[c], w[8 + c], w[16 + c], w[24 + c], w[32 + c], w[40 + c], w[48 + c], w[56 + c], x0, x1, x2, x3, x4, x5,
            x6, x7)
    w[c] = x0; w[8 + c] = x1; w[16 + c] = x2; w[24 + c] = x3;
    w[32 + c] = x4; w[40 + c] = x5; w[48 + c] = x6; w[56 + c] = x7;
  }
  __global uchar* out = output + 64 * n;
  for (int r = 0; r < 8; ++r) {
    float x[8];
    float* d = w + 8 * r;
    IDCT_1D(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7])
    for (int c = 0; c < 8; ++c) out[8 * r + c] = (uchar)clamp(x[c] / 8.0f + 128.0f, 0.0f, 255.0f);
  }
}

__kernel void yuv_rgb(__global const uchar* yuvbuffer, __global uchar* rgba, ComponentInfo info, int output_stride,
                      int output_height, int x_blocks) {
  int x = get_global_id(0), y = get_global_id(1);
  if (x >= x_blocks || y >= output_height) return;
  int r = y % 8, k = y / 8;
  int mcu_col = x / info.max_x_sample, mcu_row = k / info.max_y_sample;
  __global const uchar* mcu = yuvbuffer + 64 * info.blocksInMCU * (info.MCU_Per_Row * mcu_row + mcu_col);
  __global const uchar* Y = mcu + 64 * ((x % info.YW) + info.YW * (k % info.YH)) + 8 * r;
  __global const uchar* U = mcu + 64 * ((x % info.UW) + info.UW * (k % info.UH) + info.UOffset) + 8 * r;
  __global const uchar* V = mcu + 64 * ((x % info.VW) + info.VW * (k % info.VH) + info.VOffset) + 8 * r;
  __global uchar* o = rgba + 3 * (output_stride * y + 8 * x);
  for (int i = 0; i < 8; ++i) {
    float yy = Y[i], u = (float)U[i] - 128.0f, v = (float)V[i] - 128.0f;
    float R = yy + 1.402f * v;
    float G = yy - 0.34414f * u - 0.71414f * v;
    float B = yy + 1.772f * u;
    o[3 * i] = (uchar)clamp(B, 0.0f, 255.0f);
    o[3 * i + 1] = (uchar)clamp(G, 0.0f, 255.0f);
    o[3 * i + 2] = (uchar)clamp(R, 0.0f, 255.0f);
  }
}
