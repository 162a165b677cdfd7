// Radial distance to Z: z = fma(d, ratio, offset), cleared outside
// [min_depth, max_depth] and where d is 0. Each work item converts eight
// pixels; the item past the last whole group converts the remaining ones.
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

inline ushort convert_one(ushort d, float r, float fmin, float fmax, float off) {
  float z = fma((float)d, r, off);
  if (d == 0 || z < fmin || z > fmax) return 0;
  return convert_ushort_sat(z);
}

__kernel void distance2z(__global const ushort* src, __global ushort* dst, __global const float* ratio,
                         int min_depth, int max_depth, int offset, int count) {
  const int i = get_global_id(0);
  const int groups = count / 8;
  const float fmin = (float)min_depth;
  const float fmax = (float)max_depth;
  const float off = (float)offset;
  if (i < groups) {
    const ushort8 d = vload8(i, src);
    const float8 r = vload8(i, ratio);
    const float8 z = fma(convert_float8(d), r, (float8)(off));
    const int8 keep = (convert_int8(d) != (int8)(0)) & (z >= (float8)(fmin)) & (z <= (float8)(fmax));
    const ushort8 v = convert_ushort8_sat(z);
    vstore8(select((ushort8)(0), v, convert_short8(keep)), i, dst);
  } else if (i == groups) {
    for (int k = groups * 8; k < count; ++k) dst[k] = convert_one(src[k], ratio[k], fmin, fmax, off);
  }
}
