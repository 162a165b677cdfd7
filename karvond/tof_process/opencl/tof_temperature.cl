// Uniform temperature offset: one work item per pixel. The sum is formed in
// float and truncated and saturated as on the host, so both paths agree.
#pragma OPENCL FP_CONTRACT OFF
__kernel void temprate(__global ushort* img, int count, float offset, ushort skip) {
  const int i = get_global_id(0);
  if (i >= count) return;
  const ushort v = img[i];
  if (v == skip || v == 32767) return;
  const float s = (float)v + offset;
  img[i] = !(s > 0.0f) ? (ushort)0 : (s >= 65535.0f ? (ushort)65535 : (ushort)(uint)s);
}
