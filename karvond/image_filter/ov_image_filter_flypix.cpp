// Flying-pixel removal: a pixel whose window spans more depth than
// v * k1 + k0 is cleared.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core/hal/intrin.hpp>
#include <vector>

#include "cl_params.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_simd_fma.h"
#include "ov_thread_slot.h"

extern const char ovcl_rmflypixel_filter[];

using qv::filt::Empty;

std::string& RmFlyPixelProgramText() { return RmFlyPixelFilter_CL::rmFlyPixel(); }

std::string& RmFlyPixelFilter_CL::rmFlyPixel() {
  static std::string kernels(ovcl_rmflypixel_filter);
  return kernels;
}

int RmFlyPixelFilter_CL::run(cv::Mat& in, cv::Mat* out, int ksize, float k1, float k0) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (in.channels() != 1 || Empty(in)) {
    FLOG_E("input illegal");
    return -4;
  }
  const std::string tn = GetCvTypeName(in.type());
  if (tn != "ushort") return -1;
  if (!qv::filt::FitsBlockKernel(in, out)) return -1;
  int ret =
      Init(rmFlyPixel(), ksize == 3 ? "rmFlyPixelFilter3_u" : "rmFlyPixelFilter5_u", FilterTypeOptions(tn, 1), tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  cv::Mat src = out->data == in.data ? in.clone() : in;
  if ((ret = qv::filt::BindBlockImages(*this, src, *out)) != 0 || (ret = SetKernelArg(6, sizeof(float), &k1)) != 0 ||
      (ret = SetKernelArg(7, sizeof(float), &k0)) != 0 || (ret = RunKernel(16, 16, src.cols / 4, src.rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  return GetOutputImage(*out, 1, OV_CL_WRITE_ONLY);
}

namespace {

// Candidates are kept as signed 16-bit codes whose order is the order the
// window needs, so each window is plain signed minima and maxima:
// MinCode(s) = s + 32767 puts zeros (the minimum's 65535) on top and keeps
// 1..65535 in order below; MaxCode(s) = s + 1 keeps 0..32766 in order as
// 1..32767 and sends 32767 and above to 0 or below, under a zero's code 1.
inline int16_t MinCode(uint16_t s) { return static_cast<int16_t>(static_cast<uint16_t>(s + 32767)); }
inline int16_t MaxCode(uint16_t s) { return static_cast<int16_t>(static_cast<uint16_t>(s + 1)); }
constexpr int16_t kMinNeutral = 32767;  // a zero's code, the largest
constexpr int16_t kMaxNeutral = 1;      // code of 0, the floor of every maximum

// The decision in integers. A spread g = mx - mn (mx <= 32766 and mn >= 1
// whenever mx >= mn, so g <= 32765) is exact in float, and float(g) > t
// holds exactly for the integers g >= Limit(t): floor(t) + 1 for t in
// [0, 32767), 0 below zero (every spread is larger), and kNoLimit for NaN
// (the comparison is false, nothing is cleared) and from 32767 up.
constexpr uint16_t kNoLimit = 32767;

uint16_t Limit(float t) {
  if (std::isnan(t) || t >= static_cast<float>(kNoLimit)) return kNoLimit;
  if (t < 0.0f) return 0;
  return static_cast<uint16_t>(static_cast<int>(t) + 1);  // t >= 0: truncation is floor
}

// Whether v * k1 + k0 is exact in double for every 16-bit v: both terms are
// multiples of the smaller of the two ulps (v is an integer), so the sum is
// exact while its bound stays within 52 bits of that step (one bit of margin
// for the rounding of the bound itself).
bool ThresholdSumExact(float k1, float k0) {
  if (!std::isfinite(k1) || !std::isfinite(k0)) return false;
  int step = INT_MAX;
  if (k1 != 0.0f) step = std::min(step, std::ilogb(k1) - 23);  // subnormals: smaller still, safe
  if (k0 != 0.0f) step = std::min(step, std::ilogb(k0) - 23);
  if (step == INT_MAX) return true;
  const double bound = 65535.0 * std::fabs(static_cast<double>(k1)) + std::fabs(static_cast<double>(k0));
  return bound == 0.0 || std::ilogb(bound) + 1 - step <= 52;
}

// The limit of every depth for one (k1, k0), and a band around it that
// eight lanes test without a table look-up: with m = (v * slope) >> 16,
// m + lo <= Limit(v) <= m + hi for every depth v >= 1 (both offsets taken
// from the table itself, so the band holds by construction; saturating
// 16-bit sums keep it, as Limit is within [0, 32767]). A spread below the
// band is kept, one at or above it cleared; only spreads inside it need the
// table.
struct FlyLimits {
  uint32_t k1_bits = 0, k0_bits = 0;
  uint16_t slope = 0;
  uint16_t lo_add = 0, lo_sub = 0, hi_add = 0, hi_sub = 0;
  std::vector<uint16_t> limit;  // 65536 entries, by depth
};

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

std::shared_ptr<const FlyLimits> BuildLimits(float k1, float k0) {
  auto lim = std::make_shared<FlyLimits>();
  lim->k1_bits = Bits(k1);
  lim->k0_bits = Bits(k0);
  lim->limit.resize(65536);
  uint16_t* out = lim->limit.data();
  int v = 0;
#ifdef OV_SIMD_FMA_F32
  const bool sum_exact = ThresholdSumExact(k1, k0);
  const cv::v_float32x4 vk1 = cv::v_setall_f32(k1), vk0 = cv::v_setall_f32(k0), four = cv::v_setall_f32(4.0f);
  cv::v_float32x4 fv(0.0f, 1.0f, 2.0f, 3.0f);
  for (; v < 65536; v += 4, fv = fv + four) {
    float t[4];
    bool exact = true;
    cv::v_store(t, sum_exact ? qv::simd::FmaF32Exact(fv, vk1, vk0) : qv::simd::FmaF32(fv, vk1, vk0, exact));
    for (int i = 0; i < 4; ++i) out[v + i] = Limit(exact ? t[i] : std::fmaf(static_cast<float>(v + i), k1, k0));
  }
#endif
  for (; v < 65536; ++v) out[v] = Limit(std::fmaf(static_cast<float>(v), k1, k0));

  // slope: k1 in 16-bit fixed point, clamped to what a 16-bit factor holds
  const double s = static_cast<double>(k1) * 65536.0;
  lim->slope = s > 0.0 ? static_cast<uint16_t>(std::min(65535.0, std::floor(s + 0.5))) : 0;
  int lo = INT_MAX, hi = INT_MIN;
  for (v = 1; v < 65536; ++v) {
    const int e = out[v] - static_cast<int>((static_cast<uint32_t>(v) * lim->slope) >> 16);
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
  lim->lo_add = static_cast<uint16_t>(std::max(lo, 0));
  lim->lo_sub = static_cast<uint16_t>(std::max(-lo, 0));
  lim->hi_add = static_cast<uint16_t>(std::max(hi, 0));
  lim->hi_sub = static_cast<uint16_t>(std::max(-hi, 0));
  return lim;
}

// The tables of the last few parameter pairs, shared by every thread: a
// filter chain or preset calls with the same few pairs frame after frame.
std::shared_ptr<const FlyLimits> LimitsFor(float k1, float k0) {
  constexpr size_t kKept = 4;
  // never destroyed: a thread still filtering at exit may reach them
  static std::mutex& mu = *new std::mutex;
  static std::vector<std::shared_ptr<const FlyLimits>>& kept =
      *new std::vector<std::shared_ptr<const FlyLimits>>;  // most recent first
  const uint32_t b1 = Bits(k1), b0 = Bits(k0);
  {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < kept.size(); ++i)
      if (kept[i]->k1_bits == b1 && kept[i]->k0_bits == b0) {
        std::shared_ptr<const FlyLimits> hit = kept[i];
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
        kept.insert(kept.begin(), hit);
        return hit;
      }
  }
  std::shared_ptr<const FlyLimits> made = BuildLimits(k1, k0);  // outside the lock
  std::lock_guard<std::mutex> lock(mu);
  kept.insert(kept.begin(), made);
  if (kept.size() > kKept) kept.pop_back();
  return made;
}

// The decision for pixels [from, to) of one row from the padded column
// codes: a pixel whose window spans more than fmaf(v, k1, k0), or whose
// window holds no candidate, is cleared.
void RmFlyPixelDecide(const uint16_t* s, const int16_t* cmin, const int16_t* cmax, uint16_t* d, int from, int to, int r,
                      const uint16_t* limit) {
  for (int x = from; x < to; ++x) {
    const uint16_t v = s[x];
    if (v == 0) {
      d[x] = 0;
      continue;
    }
    int16_t cmn = kMinNeutral, cmx = kMaxNeutral;
    for (int k = -r; k <= r; ++k) {
      cmn = std::min(cmn, cmin[x + k]);
      cmx = std::max(cmx, cmax[x + k]);
    }
    const int mn = cmn == kMinNeutral ? 65535 : static_cast<uint16_t>(cmn - 32767);
    const int mx = static_cast<uint16_t>(cmx - 1);
    d[x] = (mx < mn || mx - mn >= limit[v]) ? 0 : v;
  }
}

// One stripe of rows. R > 0 is the radius known when compiling (the loops
// unroll); R < 0 takes any radius r >= 0 at run time. Rows go in pairs: the
// 2r rows both windows share are reduced once.
template <int R>
void RmFlyPixelStripe(const uint16_t* const* rowp, int rows, int cols, uint16_t* const* outp, int r_any,
                      const FlyLimits& lim, cv::Range range) {
  const int r = R > 0 ? R : r_any;
  const uint16_t* limit = lim.limit.data();
  const size_t padded = static_cast<size_t>(cols) + 2 * r;
  std::vector<int16_t> buffers(4 * padded);
  int16_t* cmin[2] = {buffers.data() + r, buffers.data() + r + 2 * padded};  // column minimum codes, padded
  int16_t* cmax[2] = {cmin[0] + padded, cmin[1] + padded};                   // column maximum codes, padded
  for (int i = 0; i < 2; ++i) {
    std::fill(cmin[i] - r, cmin[i], kMinNeutral);
    std::fill(cmin[i] + cols, cmin[i] + cols + r, kMinNeutral);
    std::fill(cmax[i] - r, cmax[i], kMaxNeutral);
    std::fill(cmax[i] + cols, cmax[i] + cols + r, kMaxNeutral);
  }
  for (int y = range.start; y < range.end; y += 2) {
    const int n = std::min(2, range.end - y);  // output rows this round
    // rows both windows hold, and the one only the first / the second adds
    const int a = std::max(0, y + n - 1 - r), b = std::min(rows - 1, y + r);
    const uint16_t* first = y - r >= 0 && y - r < a ? rowp[y - r] : nullptr;
    const uint16_t* second = n == 2 && y + 1 + r < rows && y + 1 + r > b ? rowp[y + 1 + r] : nullptr;
    int x = 0;
#if CV_SIMD128
    const cv::v_uint16x8 min_bias = cv::v_setall_u16(32767), max_bias = cv::v_setall_u16(1);
    // eight candidates of a row into running minimum and maximum codes
    const auto add_row = [&](const uint16_t* p, cv::v_int16x8& mn, cv::v_int16x8& mx) {
      const cv::v_uint16x8 v = cv::v_load(p);
      mn = cv::v_min(mn, cv::v_reinterpret_as_s16(cv::v_add_wrap(v, min_bias)));
      mx = cv::v_max(mx, cv::v_reinterpret_as_s16(cv::v_add_wrap(v, max_bias)));
    };
    for (; x + 8 <= cols; x += 8) {
      cv::v_int16x8 mn = cv::v_setall_s16(kMinNeutral), mx = cv::v_setall_s16(kMaxNeutral);
      for (int yy = a; yy <= b; ++yy) add_row(rowp[yy] + x, mn, mx);
      cv::v_int16x8 mn0 = mn, mx0 = mx;
      if (first) add_row(first + x, mn0, mx0);
      cv::v_store(cmin[0] + x, mn0);
      cv::v_store(cmax[0] + x, mx0);
      if (second) add_row(second + x, mn, mx);
      cv::v_store(cmin[1] + x, mn);
      cv::v_store(cmax[1] + x, mx);
    }
#endif
    for (; x < cols; ++x) {
      int16_t mn = kMinNeutral, mx = kMaxNeutral;
      for (int yy = a; yy <= b; ++yy) {
        mn = std::min(mn, MinCode(rowp[yy][x]));
        mx = std::max(mx, MaxCode(rowp[yy][x]));
      }
      cmin[0][x] = first ? std::min(mn, MinCode(first[x])) : mn;
      cmax[0][x] = first ? std::max(mx, MaxCode(first[x])) : mx;
      cmin[1][x] = second ? std::min(mn, MinCode(second[x])) : mn;
      cmax[1][x] = second ? std::max(mx, MaxCode(second[x])) : mx;
    }
    for (int i = 0; i < n; ++i) {
      const uint16_t* s = rowp[y + i];
      uint16_t* d = outp[y + i];
      const int16_t *cn = cmin[i], *cx = cmax[i];
      x = 0;
#if CV_SIMD128
      const cv::v_uint16x8 slope = cv::v_setall_u16(lim.slope), zero = cv::v_setzero_u16();
      const cv::v_uint16x8 lo_add = cv::v_setall_u16(lim.lo_add), lo_sub = cv::v_setall_u16(lim.lo_sub);
      const cv::v_uint16x8 hi_add = cv::v_setall_u16(lim.hi_add), hi_sub = cv::v_setall_u16(lim.hi_sub);
      for (; x + 8 <= cols; x += 8) {
        cv::v_int16x8 wmn = cv::v_load(cn + x - r), wmx = cv::v_load(cx + x - r);
        for (int k = -r + 1; k <= r; ++k) {
          wmn = cv::v_min(wmn, cv::v_load(cn + x + k));
          wmx = cv::v_max(wmx, cv::v_load(cx + x + k));
        }
        // h = mx - mn, or 65535 when mx < mn: (mx + 1) - mn saturates to 0
        // there, and the maximum's code is mx + 1. A window of zeros gives
        // anything, but its centre is 0.
        const cv::v_uint16x8 mn = cv::v_sub_wrap(cv::v_reinterpret_as_u16(wmn), min_bias);
        const cv::v_uint16x8 h = cv::v_sub_wrap(cv::v_reinterpret_as_u16(wmx) - mn, max_bias);
        const cv::v_uint16x8 v = cv::v_load(s + x);
        // cleared where h >= limit, that is where limit - h saturates to 0
        const cv::v_uint16x8 m = cv::v_mul_hi(v, slope);
        const cv::v_uint16x8 not_below = ((m + lo_add) - lo_sub - h) == zero;
        const cv::v_uint16x8 above = ((m + hi_add) - hi_sub - h) == zero;
        cv::v_uint16x8 clear = not_below;
        if (cv::v_check_any(not_below & ~(above | (v == zero)))) {
          const cv::v_uint16x8 at(limit[s[x]], limit[s[x + 1]], limit[s[x + 2]], limit[s[x + 3]], limit[s[x + 4]],
                                  limit[s[x + 5]], limit[s[x + 6]], limit[s[x + 7]]);
          clear = (at - h) == zero;
        }
        cv::v_store(d + x, v & ~clear);
      }
#endif
      RmFlyPixelDecide(s, cn, cx, d, x, cols, r, limit);
    }
  }
}

// Candidates (zeros out of the minimum, values of 32767 or more out of the
// maximum), the square window's minimum and maximum (windows clipped at the
// image edge, as OpenCV's rectangular erode / dilate), then the decision,
// fused into one pass over rows: each stripe keeps padded row buffers of
// column minima and maxima and writes its output rows at once, eight values
// at a time. Any radius is safe. src and dst must differ.
void RmFlyPixelCpu(const cv::Mat& src, cv::Mat& dst, int r, const FlyLimits& lim) {
  const int rows = src.rows, cols = src.cols;
  std::vector<const uint16_t*> rowp(rows);
  std::vector<uint16_t*> outp(rows);
  for (int y = 0; y < rows; ++y) {
    rowp[y] = src.ptr<uint16_t>(y);
    outp[y] = dst.ptr<uint16_t>(y);
  }
  const auto stripe = r == 1 ? RmFlyPixelStripe<1> : r == 2 ? RmFlyPixelStripe<2> : RmFlyPixelStripe<-1>;
  qv::ParallelRows(rows, [&](cv::Range range) { stripe(rowp.data(), rows, cols, outp.data(), r, lim, range); });
}

}  // namespace

extern "C" OV_EXPORT int ApplyRmflypixelFilter(OvMat* in, OvMat* out, int r, float k1, float k0) {
  FLOG_T("");
  if (in == nullptr || out == nullptr || in->data == nullptr || in->depth != CV_16U || in->channels != 1) return -4;
  if (r < 0) {
    *out = *in;
    FLOG_D("input r not correct");
    return 0;
  }
  OvTime timer;
  cv::Mat src = OvMat2CvMat(*in);
  if (Empty(src)) return -4;
  if (out->data == nullptr) *out = *in;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(src, dst)) {
    FLOG_E("input illegal");
    return -4;
  }
  RmFlyPixelFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->rmflypix_cl);
  if (kernel.run(src, &dst, r == 2 ? 5 : 3, k1, k0) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D("r:", r, " k0:", k0, " k1:", k1, " ", timer.GetTotalTime(), " ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  const std::shared_ptr<const FlyLimits> limits = LimitsFor(k1, k0);
  // A window reaching past the image on every side is the whole image: a
  // larger radius (from a filter text) changes nothing but the work buffers.
  const int r_cpu = std::min(r, std::max(src.rows, src.cols));
  if (dst.data != src.data) {
    RmFlyPixelCpu(src, dst, r_cpu, *limits);
  } else {
    // in place: later rows' windows read this frame, so the output goes
    // to a work image this thread keeps between calls
    thread_local cv::Mat tmp;
    tmp.create(src.rows, src.cols, CV_16UC1);
    RmFlyPixelCpu(src, tmp, r_cpu, *limits);
    tmp.copyTo(src);
    *out = CvMat2OvMat(src, true);
  }
  FLOG_D("r:", r, " k0:", k0, " k1:", k1, " ", timer.GetTotalTime(), " ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyRmflypixelFilter2(void* handle, int r, float k1, float k0) {
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::rmflypix_out,
                               [=](OvMat* in, OvMat* out) { return ApplyRmflypixelFilter(in, out, r, k1, k0); });
}
