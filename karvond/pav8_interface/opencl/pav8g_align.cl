// Every depth pixel projected into the colour camera, without a depth test.
// One work item: 8 consecutive pixels; `total` is the ToF pixel count.
#pragma OPENCL FP_CONTRACT OFF

__kernel void align_pav8g(__global const ushort* srcptr, __global ushort* dstptr, __global const float* ray_x,
                          __global const float* ray_y, __global const float* ray_z, float fx, float fy, float cx,
                          float cy, float t0, float t1, float t2, int res_h, int res_w, int total) {
  const int first = 8 * get_global_id(0);
  for (int p = first; p < first + 8 && p < total; ++p) {
    const ushort z = srcptr[p];
    const float zf = (float)z;
    const float Z = fma(ray_z[p], zf, t2);
    const float X = fma(ray_x[p], zf, t0) / Z;
    const float Y = fma(ray_y[p], zf, t1) / Z;
    const ushort px = convert_ushort_sat_rtz(fx * X + cx);
    const ushort py = convert_ushort_sat_rtz(fy * Y + cy);
    const ushort pz = convert_ushort_sat_rtz(Z);
    if (px > 0 && py > 0 && px < res_w && py < res_h && z != 0 && z < 65530) dstptr[py * res_w + px] = pz;
  }
}
