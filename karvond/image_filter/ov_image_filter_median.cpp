// Median filter: 3x3 / 5x5, OpenCL first, OpenCV's median otherwise; the
// 3x3 median of 16-bit depth has its own row loop over the library's threads.
#include <algorithm>
#include <climits>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

#include "cl_params.h"
#include "load_cv_func.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_thread_slot.h"

extern const char ovcl_median_filter[];

using qv::filt::Empty;

namespace {

// The 3x3 median from sorted columns: with each column's three values sorted
// into (lo, mid, hi), the median of the nine is the median of the largest lo,
// the median mid and the smallest hi of the three columns. Each column is
// sorted once for the three windows that share it.
template <typename T>
inline void Sort3(T& a, T& b, T& c) {
  T t = std::min(a, b);
  b = std::max(a, b);
  a = t;
  t = std::min(b, c);
  c = std::max(b, c);
  b = t;
  t = std::min(a, b);
  b = std::max(a, b);
  a = t;
}

template <typename T>
inline T Med3(const T& a, const T& b, const T& c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The lanes the loops sort: the 16-bit values as they are, or offset by
// 0x8000 and compared as signed numbers, which keeps the order; plain SSE2
// has single-instruction minimum and maximum only for signed 16-bit lanes.
template <bool Signed>
struct Lanes {
  using T = uint16_t;
  static T Key(uint16_t v) { return v; }
  static uint16_t Value(T k) { return k; }
#if CV_SIMD128
  using V = cv::v_uint16x8;
  static V Load(const uint16_t* p) { return cv::v_load(p); }
  static void Store(uint16_t* p, const V& v) { cv::v_store(p, v); }
#endif
};

template <>
struct Lanes<true> {
  using T = int16_t;
  static T Key(uint16_t v) { return static_cast<int16_t>(v ^ 0x8000u); }
  static uint16_t Value(T k) { return static_cast<uint16_t>(static_cast<uint16_t>(k) ^ 0x8000u); }
#if CV_SIMD128
  using V = cv::v_int16x8;
  static V Load(const uint16_t* p) { return cv::v_reinterpret_as_s16(cv::v_load(p) ^ cv::v_setall_u16(0x8000)); }
  static void Store(uint16_t* p, const V& v) { cv::v_store(p, cv::v_reinterpret_as_u16(v) ^ cv::v_setall_u16(0x8000)); }
#endif
};

#if CV_SIMD128
inline cv::v_uint16x8 Min(const cv::v_uint16x8& a, const cv::v_uint16x8& b) { return cv::v_min(a, b); }
inline cv::v_uint16x8 Max(const cv::v_uint16x8& a, const cv::v_uint16x8& b) { return cv::v_max(a, b); }
inline cv::v_int16x8 Min(const cv::v_int16x8& a, const cv::v_int16x8& b) { return cv::v_min(a, b); }
inline cv::v_int16x8 Max(const cv::v_int16x8& a, const cv::v_int16x8& b) { return cv::v_max(a, b); }

template <typename V>
inline void Sort3V(V& a, V& b, V& c) {
  V t = Min(a, b);
  b = Max(a, b);
  a = t;
  t = Min(b, c);
  c = Max(b, c);
  b = t;
  t = Min(a, b);
  b = Max(a, b);
  a = t;
}

template <typename V>
inline V Med3V(const V& a, const V& b, const V& c) {
  return Max(Min(a, b), Min(Max(a, b), c));
}
#endif

// One output row from the rows above, at and below it (replicated at the
// image border). lo, mid, hi: work rows of cols + 2 lanes, the columns'
// sorted values with the border column replicated on each side.
template <bool Signed>
void Median3Row(const uint16_t* up, const uint16_t* at, const uint16_t* down, uint16_t* out, int cols,
                typename Lanes<Signed>::T* lo, typename Lanes<Signed>::T* mid, typename Lanes<Signed>::T* hi) {
  using L = Lanes<Signed>;
  using T = typename L::T;
  int x = 0;
#if CV_SIMD128
  using V = typename L::V;
  for (; x + 8 <= cols; x += 8) {
    V a = L::Load(up + x), b = L::Load(at + x), c = L::Load(down + x);
    Sort3V(a, b, c);
    cv::v_store(lo + 1 + x, a);
    cv::v_store(mid + 1 + x, b);
    cv::v_store(hi + 1 + x, c);
  }
#endif
  for (; x < cols; ++x) {
    T a = L::Key(up[x]), b = L::Key(at[x]), c = L::Key(down[x]);
    Sort3(a, b, c);
    lo[1 + x] = a;
    mid[1 + x] = b;
    hi[1 + x] = c;
  }
  lo[0] = lo[1];
  mid[0] = mid[1];
  hi[0] = hi[1];
  lo[cols + 1] = lo[cols];
  mid[cols + 1] = mid[cols];
  hi[cols + 1] = hi[cols];
  x = 0;
#if CV_SIMD128
  for (; x + 8 <= cols; x += 8) {
    const V low = Max(Max(cv::v_load(lo + x), cv::v_load(lo + x + 1)), cv::v_load(lo + x + 2));
    const V high = Min(Min(cv::v_load(hi + x), cv::v_load(hi + x + 1)), cv::v_load(hi + x + 2));
    const V middle = Med3V(cv::v_load(mid + x), cv::v_load(mid + x + 1), cv::v_load(mid + x + 2));
    L::Store(out + x, Med3V(low, middle, high));
  }
#endif
  for (; x < cols; ++x) {
    const T low = std::max(std::max(lo[x], lo[x + 1]), lo[x + 2]);
    const T high = std::min(std::min(hi[x], hi[x + 1]), hi[x + 2]);
    out[x] = L::Value(Med3(low, Med3(mid[x], mid[x + 1], mid[x + 2]), high));
  }
}

template <bool Signed>
void Median3Rows(const cv::Mat& src, cv::Mat& dst) {
  using T = typename Lanes<Signed>::T;
  const int rows = src.rows, cols = src.cols;
  qv::ParallelRows(rows, [&](cv::Range range) {
    std::vector<T> work(3 * static_cast<size_t>(cols + 2));
    T* lo = work.data();
    T* mid = lo + cols + 2;
    T* hi = mid + cols + 2;
    for (int y = range.start; y < range.end; ++y)
      Median3Row<Signed>(src.ptr<uint16_t>(std::max(y - 1, 0)), src.ptr<uint16_t>(y),
                         src.ptr<uint16_t>(std::min(y + 1, rows - 1)), dst.ptr<uint16_t>(y), cols, lo, mid, hi);
  });
}

// True while cv_medianBlur is the linked OpenCV's own median: an outside
// OpenCV build bound by SetLoadOpenCV keeps every median.
bool OwnMedianAllowed() {
  const MedianBlurFn* f = cv_medianBlur.target<MedianBlurFn>();
  return f != nullptr && *f == BuiltinMedianBlur();
}

}  // namespace

namespace qv {
namespace filt {

void Median3x3U16(const cv::Mat& src, cv::Mat& dst, bool signed_lanes) {
  CV_Assert(src.type() == CV_16UC1 && dst.type() == CV_16UC1 && src.size() == dst.size() && src.data != dst.data);
  if (signed_lanes)
    Median3Rows<true>(src, dst);
  else
    Median3Rows<false>(src, dst);
}

}  // namespace filt
}  // namespace qv

std::string& MedianProgramText() { return MedianFilter_CL::median(); }

std::string& MedianFilter_CL::median() {
  static std::string kernels(ovcl_median_filter);
  return kernels;
}

int MedianFilter_CL::run(cv::Mat& in, cv::Mat* out, int ksize) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (in.channels() != 1 || Empty(in)) {
    FLOG_E("input illegal");
    return -4;
  }
  // Partial 4 x 4 blocks and strided images take the CPU path.
  if (!qv::filt::FitsBlockKernel(in, out)) return -1;
  const std::string tn = GetCvTypeName(in.type());
  int ret = Init(median(), ksize == 3 ? "medianFilter3_u" : "medianFilter5_u", FilterTypeOptions(tn, 1), tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  // In place the kernel still reads the unfiltered image.
  cv::Mat src = out->data == in.data ? in.clone() : in;
  if ((ret = qv::filt::BindBlockImages(*this, src, *out)) != 0 ||
      (ret = RunKernel(16, 16, src.cols / 4, src.rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  return GetOutputImage(*out, 1, OV_CL_WRITE_ONLY);
}

extern "C" OV_EXPORT int ApplyMedianFilter(OvMat* in, OvMat* out, int r) {
  FLOG_T("");
  if (in == nullptr || in->data == nullptr || out == nullptr) return -4;
  OvTime timer;
  // 2r overflows 32 bits from here on; such a radius is no size at all.
  if (r >= (1 << 30)) {
    FLOG_E("input illegal ", r);
    return -4;
  }
  if (r <= 0 || 2LL * r >= in->rows || 2LL * r >= in->cols) {
    *out = *in;
    return 0;
  }
  const int ksize = r == 1 ? 3 : 5;
  cv::Mat src = OvMat2CvMat(*in);
  if (Empty(src)) return -4;
  if (out->data == nullptr) *out = *in;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(src, dst)) {
    FLOG_E("input illegal");
    return -4;
  }
  MedianFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->median_cl);
  if (kernel.run(src, &dst, ksize) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D("r:", r, " ", timer.GetTotalTime(), " ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  cv::Mat source = src.data == dst.data ? src.clone() : src;
  if (ksize == 3 && source.type() == CV_16UC1 && OwnMedianAllowed())
    qv::filt::Median3x3U16(source, dst);
  else
    cv_medianBlur(source, dst, ksize);
  FLOG_D("r:", r, " ", timer.GetTotalTime(), " ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyMedianFilter2(void* handle, int r) {
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::median_out,
                               [r](OvMat* in, OvMat* out) { return ApplyMedianFilter(in, out, r); });
}
