/*
 * Turns a model's output tensors into result objects measured in source-image pixels. One of two
 * decoders, for ten separate segmentation tensors or for a single prediction tensor, makes
 * candidates that restore maps back to the source image; nms then sorts and thins them. For mask
 * tasks the kept candidates' coefficients are projected over the prototypes, every map is warped
 * into the image and cut at zero, and acceptMask drops overlapping masks in score order. restore
 * must run before nms, because it fills the corners and area that the box overlap reads. The
 * result counter is the one piece of mutable state that outlives a call.
 */
#include "Postprocess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace zorvu::v3::internal {
namespace {

using Clock = std::chrono::steady_clock;
// Comparing a magnitude against this with <= is false for infinity and for NaN alike, so one test
// rejects both.
constexpr float kMaxFloat = std::numeric_limits<float>::max();
constexpr float kPi = 3.1415927f;

// Shared by every call in the process, so result IDs keep rising from one image or package to the
// next.
std::atomic<uint64_t> gResultCounter{0};

// Counting in nanoseconds and dividing as double keeps the fraction: 1500000 ns becomes 1.5 ms.
double msSince(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

// A [1, P, N] or [1, N, P] prediction read through one index rule.
struct Prediction {
  // Borrowed from a tensor's values, so that tensor must outlive the view.
  const float* data = nullptr;
  bool channelFirst = true;
  uint64_t P = 0;
  uint64_t N = 0;
  // With P = 84 and N = 8400, anchor 10 and channel 4 lie at 4 * 8400 + 10 = 33610 when channels
  // come first, and at 10 * 84 + 4 = 844 when they come last.
  float at(uint64_t anchor, uint64_t channel) const {
    return channelFirst ? data[channel * N + anchor] : data[anchor * P + channel];
  }
};

// One rounding per multiply-add, as std::fma rounds it, four lanes at a time.
// Where the vector unit fuses (64-bit Arm, x86 built with FMA) that is v_fma.
// Elsewhere the product of two floats is exact in double and the sum is
// rounded to double first. Rounding that to float is the single rounding
// unless the double sum fell exactly on a midpoint between two floats (or
// near float's subnormals, where the grid is coarser); only then is the sum
// redone rounded to odd (the two-sum error term picks the last bit), whose
// rounding to float is exact because double holds more than twice float's
// precision plus two bits.
#if CV_SIMD128 && (CV_FMA3 || (CV_NEON && defined(__aarch64__)))
#define V3_SIMD_FMA 1
// Holds the weight already spread over the lanes, so projectRow pays for that once per coefficient
// and not once per step.
struct FusedWeight {
  cv::v_float32x4 f;
  explicit FusedWeight(float w) : f(cv::v_setall_f32(w)) {}
};

inline cv::v_float32x4 fusedMulAdd(const FusedWeight& w, const cv::v_float32x4& b, const cv::v_float32x4& c) {
  return cv::v_fma(w.f, b, c);
}
#elif CV_SIMD128 && CV_SIMD128_64F
// The first macro switches on the vector loops; the second only changes which cost constants
// boxPathCheaper works with.
#define V3_SIMD_FMA 1
#define V3_SIMD_FMA_EMULATED 1
// Keeps the weight in double, so the products for both halves of a float vector can use it without
// another conversion.
struct FusedWeight {
  cv::v_float64x2 d;
  explicit FusedWeight(float w) : d(cv::v_setall_f64(w)) {}
};

// Returns x + y rounded to odd, so that a later rounding to float acts as if it were the only one.
inline cv::v_float64x2 sumRoundedToOdd(const cv::v_float64x2& x, const cv::v_float64x2& y) {
  const cv::v_float64x2 s = x + y;
  const cv::v_float64x2 yy = s - x;
  // Two-sum: s + err equals x + y exactly, whichever operand is larger. It depends on the
  // operations running in the written order; a compiler allowed to reassociate floating point
  // could fold err to zero and lose the correction.
  const cv::v_float64x2 err = (x - (s - yy)) + (y - yy);
  // An inexact sum with an even last bit steps one unit toward the exact
  // value: up in magnitude when the error has the sum's sign. A NaN error
  // (infinite operands) leaves the sum alone.
  const cv::v_uint64x2 one = cv::v_setall_u64(1), zero = cv::v_setzero_u64();
  // The second comparison is false for a NaN error, which masks that lane out.
  const cv::v_uint64x2 inexact = cv::v_reinterpret_as_u64((err != cv::v_setzero_f64()) & (err == err));
  const cv::v_uint64x2 bits = cv::v_reinterpret_as_u64(s);
  // The top bit of the xor is 0 when error and sum have the same sign, giving 1 - 0 = +1, and 1
  // when they differ, giving 1 - 2 = -1. Added to the bit pattern as an integer, that moves the
  // magnitude one unit up or down for either sign of the sum.
  const cv::v_uint64x2 step = one - (cv::v_shr<63>(cv::v_reinterpret_as_u64(err) ^ bits) << 1);  // +1 or -1
  // Subtracting 1 from zero gives all ones, which lets the step through. Sums that are exact or
  // already odd give 0 and stay as they are.
  const cv::v_uint64x2 due = zero - (~bits & one & inexact);                                     // all ones or 0
  return cv::v_reinterpret_as_f64(bits + (step & due));
}

inline cv::v_float32x4 fusedMulAdd(const FusedWeight& w, const cv::v_float32x4& b, const cv::v_float32x4& c) {
  const cv::v_float64x2 plo = w.d * cv::v_cvt_f64(b), clo = cv::v_cvt_f64(c);
  const cv::v_float64x2 phi = w.d * cv::v_cvt_f64_high(b), chi = cv::v_cvt_f64_high(c);
  const cv::v_float64x2 lo = plo + clo, hi = phi + chi;
  // This result is rounded twice, to double and then to float; the test below finds the lanes
  // where that could differ from one rounding.
  const cv::v_float32x4 r = cv::v_cvt_f32(lo, hi);
  // At risk: a double sum whose 29 bits below float's last one are 1000…0
  // (they lie in the low 32-bit word of each double), and results below
  // twice the smallest normal float, zero included.
  const cv::v_uint32x4 lowBits(0x1FFFFFFFu, 0, 0x1FFFFFFFu, 0), midpoint(0x10000000u, 1, 0x10000000u, 1);
  // Half a float unit is bit 28 of the low word: 1 + 2^-24 lies midway between two floats and has
  // exactly 0x10000000 there. The odd lanes are masked to 0 and compared with 1, so the high words
  // never match.
  const cv::v_uint32x4 risk = ((cv::v_reinterpret_as_u32(lo) & lowBits) == midpoint) |
                              ((cv::v_reinterpret_as_u32(hi) & lowBits) == midpoint) |
                              cv::v_reinterpret_as_u32(cv::v_abs(r) < cv::v_setall_f32(0x1p-125f));
  // One lane at risk sends all four through the slower sum. That does no harm to the others, since
  // rounding to odd gives them the same float.
  if (!cv::v_check_any(risk)) return r;
  return cv::v_cvt_f32(sumRoundedToOdd(plo, clo), sumRoundedToOdd(phi, chi));
}
#endif

// dst[x] = fma(coef[j], src[j * stride + x], dst[x]) for j = 0 … k - 1 in
// order, for x in [0, n): the same roundings as the plain loop.
void projectRow(const float* coef, size_t k, const float* src, size_t stride, float* dst, int n) {
  // Walks one plane at a time and adds it onto dst, so the caller must have set dst beforehand;
  // projectMasks clears its maps for this.
  for (size_t j = 0; j < k; ++j) {
    const float w = coef[j];
    const float* p = src + j * stride;
    int x = 0;
#ifdef V3_SIMD_FMA
    const FusedWeight vw(w);
    // For n = 13 this loop handles 8 values, the next one 4 and the scalar loop the last. All
    // three round alike, so a value does not depend on which loop computed it.
    for (; x + 8 <= n; x += 8) {
      const cv::v_float32x4 d0 = fusedMulAdd(vw, cv::v_load(p + x), cv::v_load(dst + x));
      const cv::v_float32x4 d1 = fusedMulAdd(vw, cv::v_load(p + x + 4), cv::v_load(dst + x + 4));
      cv::v_store(dst + x, d0);
      cv::v_store(dst + x + 4, d1);
    }
    for (; x + 4 <= n; x += 4) cv::v_store(dst + x, fusedMulAdd(vw, cv::v_load(p + x), cv::v_load(dst + x)));
#endif
    for (; x < n; ++x) dst[x] = std::fma(w, p[x], dst[x]);
  }
}

// As projectRow for channel-last prototypes, whose k values of a pixel are
// consecutive: four pixels at a time, four channels of them turned into four
// vectors of one channel each, each pixel's sum in the same order. Two groups
// of four run side by side so that their chains of dependent steps overlap.
#ifdef V3_SIMD_FMA
struct PixelQuad {
  // Starts of four neighbouring pixels, k floats apart; acc carries one running sum for each of
  // them.
  const float* p[4];
  cv::v_float32x4 acc;
  PixelQuad(const float* src, size_t k, const float* dst) : p{src, src + k, src + 2 * k, src + 3 * k} {
    acc = cv::v_load(dst);
  }
  // Reads channels j to j + 3 of every pixel, so j + 4 must not exceed k.
  void channels(const float* coef, size_t j) {
    cv::v_float32x4 c0, c1, c2, c3;
    // Before the transpose a vector holds four channels of one pixel; after it, c0 holds channel j
    // of all four pixels, which a single weight can multiply.
    cv::v_transpose4x4(cv::v_load(p[0] + j), cv::v_load(p[1] + j), cv::v_load(p[2] + j), cv::v_load(p[3] + j), c0, c1,
                       c2, c3);
    // The four steps stay separate and in channel order, because another order of additions would
    // round differently from the scalar loop.
    acc = fusedMulAdd(FusedWeight(coef[j]), c0, acc);
    acc = fusedMulAdd(FusedWeight(coef[j + 1]), c1, acc);
    acc = fusedMulAdd(FusedWeight(coef[j + 2]), c2, acc);
    acc = fusedMulAdd(FusedWeight(coef[j + 3]), c3, acc);
  }
  // Serves the channels left over when k is not a multiple of four, gathering the lanes one by one
  // so that nothing past a pixel's last channel is read.
  void channel(const float* coef, size_t j) {
    acc = fusedMulAdd(FusedWeight(coef[j]), cv::v_float32x4(p[0][j], p[1][j], p[2][j], p[3][j]), acc);
  }
};
#endif

void projectPixels(const float* coef, size_t k, const float* src, float* dst, int n) {
  int x = 0;
#ifdef V3_SIMD_FMA
  // For k = 34 this is 32: eight rounds of four channels, then channels 32 and 33 singly.
  const size_t k4 = k - k % 4;
  for (; x + 8 <= n; x += 8) {
    // The index is widened before multiplying, so the offset into a large prototype tensor is not
    // computed in int.
    PixelQuad a(src + static_cast<size_t>(x) * k, k, dst + x), b(src + static_cast<size_t>(x + 4) * k, k, dst + x + 4);
    size_t j = 0;
    for (; j < k4; j += 4) {
      a.channels(coef, j);
      b.channels(coef, j);
    }
    for (; j < k; ++j) {
      a.channel(coef, j);
      b.channel(coef, j);
    }
    cv::v_store(dst + x, a.acc);
    cv::v_store(dst + x + 4, b.acc);
  }
  for (; x + 4 <= n; x += 4) {
    PixelQuad a(src + static_cast<size_t>(x) * k, k, dst + x);
    size_t j = 0;
    for (; j < k4; j += 4) a.channels(coef, j);
    for (; j < k; ++j) a.channel(coef, j);
    cv::v_store(dst + x, a.acc);
  }
#endif
  // Takes the up to three pixels the vector loops leave, or the whole row when there is no vector
  // support.
  for (; x < n; ++x) {
    const float* p = src + static_cast<size_t>(x) * k;
    float acc = dst[x];
    for (size_t j = 0; j < k; ++j) acc = std::fma(coef[j], p[j], acc);
    dst[x] = acc;
  }
}

// Accepts a batch of one only, since the index rule of Prediction has no batch term.
bool dims3(const Tensor& t) { return t.shape.size() == 3 && t.shape[0] == 1; }

float logistic(float v) {
  // Each branch hands exp an argument that is not positive, so it cannot overflow. Minus infinity
  // gives 0, and NaN falls to the second branch and stays NaN.
  if (v >= 0.0f) return 1.0f / (1.0f + std::exp(-v));
  float e = std::exp(v);
  return e / (e + 1.0f);
}

bool finite(float v) { return std::fabs(v) <= kMaxFloat; }

// Best class per anchor: running maximum from -inf, replaced only by a
// strictly larger value, so ties keep the lower class and NaN never wins.
void classScan(const Prediction& pred, uint64_t classCount, std::vector<float>& best, std::vector<int32_t>& bestIdx) {
  const uint64_t N = pred.N;
  best.assign(N, -std::numeric_limits<float>::infinity());
  bestIdx.assign(N, 0);
  float* b = best.data();
  int32_t* bi = bestIdx.data();
  if (pred.channelFirst) {
    typedef float v4f __attribute__((vector_size(16)));
    typedef int32_t v4i __attribute__((vector_size(16)));
    // For N = 2100 this is 2096, leaving four anchors to the scalar loop.
    const uint64_t N16 = N - N % 16;
    for (uint64_t c = 0; c < classCount; ++c) {
      const float* row = pred.data + (4 + c) * N;
      const int32_t ci = static_cast<int32_t>(c);
      const v4i civ = {ci, ci, ci, ci};
      // Sixteen anchors per step as four 4-lane vectors; strict ">" keeps
      // the first class on ties and never lets NaN win, as the scalar rule.
      for (uint64_t a = 0; a < N16; a += 16) {
        for (int q = 0; q < 4; ++q) {
          v4f v, m;
          v4i idx;
          // Copying through memcpy allows rows that are not aligned to 16 bytes, which a direct
          // vector load through a cast pointer would not.
          std::memcpy(&v, row + a + 4 * q, sizeof(v));
          std::memcpy(&m, b + a + 4 * q, sizeof(m));
          std::memcpy(&idx, bi + a + 4 * q, sizeof(idx));
          // The comparison yields all ones or all zeros per lane, and the two selections below use
          // it to update score and class together.
          const v4i gt = v > m;
          m = gt ? v : m;
          idx = gt ? civ : idx;
          std::memcpy(b + a + 4 * q, &m, sizeof(m));
          std::memcpy(bi + a + 4 * q, &idx, sizeof(idx));
        }
      }
      for (uint64_t a = N16; a < N; ++a) {
        const float v = row[a];
        const bool gt = v > b[a];
        b[a] = gt ? v : b[a];
        bi[a] = gt ? ci : bi[a];
      }
    }
  } else {
    for (uint64_t a = 0; a < N; ++a) {
      const float* row = pred.data + a * pred.P + 4;
      float m = -std::numeric_limits<float>::infinity();
      int32_t mi = 0;
      for (uint64_t c = 0; c < classCount; ++c) {
        if (row[c] > m) {
          m = row[c];
          mi = static_cast<int32_t>(c);
        }
      }
      b[a] = m;
      bi[a] = mi;
    }
  }
}

// Recognises ten tensors: box, score and coefficients for each of three levels, then the
// prototypes. The views filled into raw point into outputs, so outputs must outlive raw. On false,
// raw may be partly filled and must not be used.
bool rawSegmentForm(const std::vector<Tensor>& outputs, uint64_t nc, RawSegmentOutputs& raw) {
  if (outputs.size() != 10) return false;
  uint64_t k0 = 0, prevH = 0, prevW = 0, H0 = 0, W0 = 0;
  for (int level = 0; level < 3; ++level) {
    const Tensor& bt = outputs[3 * level];
    if (bt.shape.size() != 4 || bt.shape[0] != 1) return false;
    Tensor4DView box;
    box.tensor = &bt;
    box.channels = 4;
    // When both axis 1 and axis 3 have size 4, the channel-first reading wins.
    if (bt.shape[1] == 4) {
      box.channelFirst = true;
      box.height = bt.shape[2];
      box.width = bt.shape[3];
    } else if (bt.shape[3] == 4) {
      box.channelFirst = false;
      box.height = bt.shape[1];
      box.width = bt.shape[2];
    } else {
      return false;
    }
    Tensor4DView score;
    if (!viewWithChannels(outputs[3 * level + 1], nc, score) || score.height != box.height || score.width != box.width)
      return false;
    const Tensor& ct = outputs[3 * level + 2];
    if (ct.shape.size() != 4 || ct.shape[0] != 1) return false;
    Tensor4DView coef;
    coef.tensor = &ct;
    coef.height = box.height;
    coef.width = box.width;
    // The coefficient count is not known in advance, so the layout is found by matching height and
    // width against the box tensor; the axis left over is the count.
    if (uint64_t(ct.shape[2]) == box.height && uint64_t(ct.shape[3]) == box.width) {
      coef.channelFirst = true;
      coef.channels = ct.shape[1];
    } else if (uint64_t(ct.shape[1]) == box.height && uint64_t(ct.shape[2]) == box.width) {
      coef.channelFirst = false;
      coef.channels = ct.shape[3];
    } else {
      return false;
    }
    if (coef.channels == 0) return false;
    // The first level sets the reference size and coefficient count; each later level must be
    // exactly half the one before, as in 80, 40, 20, and have the same count.
    if (level == 0) {
      k0 = coef.channels;
      H0 = box.height;
      W0 = box.width;
    } else if (prevH != 2 * box.height || prevW != 2 * box.width || coef.channels != k0) {
      return false;
    }
    prevH = box.height;
    prevW = box.width;
    raw.boxes[level] = box;
    raw.scores[level] = score;
    raw.coefficients[level] = coef;
    // Grids of 80 x 80, 40 x 40 and 20 x 20 add up to 6400 + 1600 + 400 = 8400 anchors.
    raw.anchorCount += box.height * box.width;
  }
  // The prototypes must be twice the first level's size, so 160 x 160 for an 80 x 80 grid, with
  // one plane per coefficient.
  if (!viewWithChannels(outputs[9], k0, raw.prototypes) || raw.prototypes.height != 2 * H0 ||
      raw.prototypes.width != 2 * W0)
    return false;
  return true;
}

// Expects a candidate that has been through restore, as its box is copied out unchanged as source
// pixels. The mask is used only by the two segmentation kinds.
void buildResult(const Candidate& c, const ModelPackage& package, const ImageTransform& t, cv::Mat mask,
                 ResultList& out) {
  std::shared_ptr<ZORVU_V3::BBoxResultE> box;
  switch (package.task) {
    case 1: {
      auto r = std::make_shared<ZORVU_V3::BBoxResultE>();
      r->type = "BBoxResult";
      box = r;
      break;
    }
    case 2: {
      auto r = std::make_shared<ZORVU_V3::InstanceSegmentationResultE>();
      r->type = "InstanceSegmentationResult";
      r->segmat = mask;
      box = r;
      break;
    }
    case 3: {
      auto r = std::make_shared<ZORVU_V3::RBBoxResultE>();
      r->type = "RBBoxResult";
      r->angle = c.angle;
      box = r;
      break;
    }
    // Any task other than 1, 2 or 3 ends here and carries both an angle and a mask.
    default: {
      auto r = std::make_shared<ZORVU_V3::RotatedInstanceSegmentationResultE>();
      r->type = "RotatedInstanceSegmentationResult";
      r->angle = c.angle;
      r->segmat = mask;
      box = r;
      break;
    }
  }
  box->cx = c.cx;
  box->cy = c.cy;
  box->width = c.width;
  box->height = c.height;
  box->score = c.score;
  box->classIndex = c.classIndex;
  box->raw_width = t.sourceWidth;
  box->raw_height = t.sourceHeight;
  // The index is not checked here, so classIndex must already be below the number of labels.
  box->className = package.labels[static_cast<size_t>(c.classIndex)];
  // fetch_add returns the value before the addition, so the first ID is 1, and threads building
  // results at once never get the same number.
  uint64_t id = gResultCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%" PRIu64, id);
  box->ID = std::string("zorvuv3-") + buf;
  box->head_info = package.name;
  out.push_back(std::move(box));
}

cv::RotatedRect rotatedOf(const Candidate& c) {
  // The candidate's angle is in radians and cv::RotatedRect wants degrees: 1.5707964 becomes 90.
  return cv::RotatedRect(cv::Point2f(c.cx, c.cy), cv::Size2f(c.width, c.height), c.angle * 180.0f / kPi);
}

}  // namespace

// On a 4-channel 80 x 80 view, channel 1 at y = 2, x = 3 is value (1 * 80 + 2) * 80 + 3 = 6563
// with channels first, and (2 * 80 + 3) * 4 + 1 = 653 with channels last.
float Tensor4DView::at(uint64_t c, uint64_t y, uint64_t x) const {
  const float* d = tensor->values.data();
  return channelFirst ? d[(c * height + y) * width + x] : d[(y * width + x) * channels + c];
}

// Tests axis 1 before axis 3, so a tensor that fits both ways is read as channel-first. The view
// is left untouched when neither fits, and it keeps a pointer to t.
bool viewWithChannels(const Tensor& t, uint64_t channels, Tensor4DView& view) {
  if (t.shape.size() != 4 || t.shape[0] != 1) return false;
  if (uint64_t(t.shape[1]) == channels) {
    view = Tensor4DView{&t, true, channels, uint64_t(t.shape[2]), uint64_t(t.shape[3])};
    return true;
  }
  if (uint64_t(t.shape[3]) == channels) {
    view = Tensor4DView{&t, false, channels, uint64_t(t.shape[1]), uint64_t(t.shape[2])};
    return true;
  }
  return false;
}

// Undoes the scaling and padding of the input image. With padY = 140 and a vertical scale of 0.5,
// a centre at 320 returns to (320 - 140) / 0.5 = 360. The angle is passed through.
Candidate restore(Candidate c, const ImageTransform& t) {
  const float sy = verticalScale(t);
  c.cx = (c.cx - t.padX) / t.scale;
  c.cy = (c.cy - t.padY) / sy;
  c.width = c.width / t.scale;
  c.height = c.height / sy;
  const float sw = static_cast<float>(t.sourceWidth), sh = static_cast<float>(t.sourceHeight);
  if (c.cx > sw) c.cx = sw;
  // Written as a negated comparison so that NaN becomes 0 along with negative values; the checks
  // below do the same.
  if (!(c.cx > 0.0f)) c.cx = 0.0f;
  if (c.cy > sh) c.cy = sh;
  if (!(c.cy > 0.0f)) c.cy = 0.0f;
  if (c.width > sw) c.width = sw;
  if (!(c.width > 0.0f)) c.width = 0.0f;
  if (c.height > sh) c.height = sh;
  if (!(c.height > 0.0f)) c.height = 0.0f;
  // Centre and size are clamped but the corners are not: cx = 10 with width 40 gives x1 = -10.
  // Code that needs pixel bounds has to clip again, as candidateOutputRoi does.
  c.x1 = c.cx - c.width * 0.5f;
  c.x2 = c.cx + c.width * 0.5f;
  c.y1 = c.cy - c.height * 0.5f;
  c.y2 = c.cy + c.height * 0.5f;
  c.area = c.width * c.height;
  return c;
}

float boxIou(const Candidate& a, const Candidate& b, bool rotated) {
  if (!rotated) {
    float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    // Both sides are cut at zero first; otherwise two boxes apart in both directions would
    // multiply two negatives into a positive overlap.
    float inter = std::max(w, 0.0f) * std::max(h, 0.0f);
    float uni = a.area + b.area - inter;
    // Two 10 x 10 boxes shifted by 5 along one axis share 50 of 150, giving 0.33. Boxes without
    // area give 0, not a division by zero.
    return uni > 0.0f ? inter / uni : 0.0f;
  }
  std::vector<cv::Point2f> poly;
  cv::rotatedRectangleIntersection(rotatedOf(a), rotatedOf(b), poly);
  // Fewer than three corners means the rectangles are apart or merely touch, so there is no shared
  // area.
  if (poly.size() < 3) return 0.0f;
  float inter = static_cast<float>(std::fabs(cv::contourArea(poly)));
  float uni = std::fma(a.width, a.height, b.width * b.height) - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

std::vector<Candidate> nms(std::vector<Candidate> candidates, float threshold, uint64_t maxCount, bool rotated,
                           bool suppress) {
  // Equal scores fall back to the anchor number, since std::sort does not keep the order of equal
  // items. The comparison needs scores that are not NaN; both decoders filter those out.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.anchor < b.anchor;
  });
  std::vector<Candidate> kept;
  const uint64_t limit = std::min<uint64_t>(candidates.size(), maxCount);
  kept.reserve(limit);
  // Without suppression the best-scoring candidates are taken as they are, overlaps included.
  if (!suppress) {
    for (uint64_t i = 0; i < limit; ++i) kept.push_back(candidates[i]);
    return kept;
  }
  for (const Candidate& c : candidates) {
    bool drop = false;
    // Compares with kept boxes only, so a box that was itself dropped cannot remove others.
    // Overlap counts only within a class, and one exactly equal to the threshold is allowed.
    for (const Candidate& k : kept) {
      if (k.classIndex == c.classIndex && boxIou(c, k, rotated) > threshold) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(c);
    // Stopping here also ends the overlap tests, leaving lower-scoring candidates unexamined.
    if (kept.size() >= maxCount) break;
  }
  return kept;
}

// Decodes grids whose box channels are distances to the left, top, right and bottom edge, measured
// in cells from the cell centre.
std::vector<Candidate> decodeRawSegmentCandidates(const RawSegmentOutputs& raw, const ImageTransform& t,
                                                  float confidence, uint64_t nc) {
  std::vector<Candidate> out;
  out.reserve(raw.anchorCount);
  uint64_t n = 0;
  for (int level = 0; level < 3; ++level) {
    const Tensor4DView& box = raw.boxes[level];
    const Tensor4DView& sc = raw.scores[level];
    const Tensor4DView& cf = raw.coefficients[level];
    const uint64_t H = box.height, W = box.width;
    // Input pixels per cell: an input width of 640 over 80 columns gives 8.
    const float sx = static_cast<float>(t.inputWidth) / static_cast<float>(W);
    const float sy = static_cast<float>(t.inputHeight) / static_cast<float>(H);
    for (uint64_t j = 0; j < H; ++j) {
      // n advances for skipped cells too, so anchor numbers stay unique and in grid order across
      // the levels, which nms relies on to break ties.
      for (uint64_t i = 0; i < W; ++i, ++n) {
        float best = -std::numeric_limits<float>::infinity();
        int32_t bestIdx = 0;
        for (uint64_t c = 0; c < nc; ++c) {
          float v = sc.at(c, j, i);
          if (v > best) {
            best = v;
            bestIdx = static_cast<int32_t>(c);
          }
        }
        // The logistic function never reverses an order, so applying it to the best raw score
        // alone picks the same class as applying it to all.
        float score = logistic(best);
        if (!(score <= kMaxFloat && score >= confidence)) continue;
        const float ax = (static_cast<float>(i) + 0.5f) * sx;
        const float ay = (static_cast<float>(j) + 0.5f) * sy;
        // At 8 pixels per cell, column 10 has its centre at 84. A left distance of 2 and a right
        // distance of 3 give x1 = 68 and x2 = 108, so cx = 88 and width = 40.
        const float x1 = std::fma(-box.at(0, j, i), sx, ax);
        const float y1 = std::fma(-box.at(1, j, i), sy, ay);
        const float x2 = std::fma(box.at(2, j, i), sx, ax);
        const float y2 = std::fma(box.at(3, j, i), sy, ay);
        Candidate c;
        c.cx = (x1 + x2) * 0.5f;
        c.cy = (y1 + y2) * 0.5f;
        c.width = x2 - x1;
        c.height = y2 - y1;
        // Has to come before restore, whose clamps would turn a NaN into an ordinary 0.
        if (!finite(c.cx) || !finite(c.cy) || !finite(c.width) || !finite(c.height)) continue;
        c.score = score;
        c.classIndex = bestIdx;
        c.anchor = n;
        // The candidate takes its own copy of the coefficients, because nms reorders candidates
        // and projectMasks later reads them without the grid.
        c.coefficients.resize(cf.channels);
        for (uint64_t k = 0; k < cf.channels; ++k) c.coefficients[k] = cf.at(k, j, i);
        out.push_back(restore(std::move(c), t));
      }
    }
  }
  return out;
}

namespace {

// What the decoding of one set of outputs hands to suppression and masks,
// with the marks the timings are read from.
struct DecodedOutputs {
  std::vector<Candidate> candidates;
  // Points into the caller's outputs; stays null for tasks without masks.
  const Tensor* prototypes = nullptr;
  bool suppress = true;
  float threshold = 0;
  uint64_t anchors = 0, channels = 0;
  bool channelFirst = true;
  // Start to scan is reported as class scanning, and scan to decode as candidate decoding. The
  // ten-tensor form sets the first two equal, so its scan time reads as zero.
  Clock::time_point startMark, scanMark, decodeMark;
};

// The prediction tensor's layout as the package's task describes it.
struct PredictionLayout {
  Prediction pred;
  uint64_t w0 = 0;    // channels before the mask coefficients
  uint64_t base = 0;  // w0 plus the angle of a rotated task
  uint64_t k = 0;     // mask coefficients
  bool inlineCoef = true;
  // Filled only when inlineCoef is false.
  Prediction coefPred;
};

// Takes the first tensor with four dimensions, whatever its channel count; the count is matched
// against the prediction later.
const Tensor* findPrototypes(const std::vector<Tensor>& outputs) {
  for (const Tensor& o : outputs)
    if (o.shape.size() == 4) return &o;
  throw std::runtime_error("segmentation model returned no prototype tensor");
}

// The [1, P, N] or [1, N, P] prediction: the first whose channel count is the
// task's, else the first whose count also holds mask coefficients.
PredictionLayout locatePrediction(const std::vector<Tensor>& outputs, const ModelPackage& package, bool masks,
                                  bool rotated, const Tensor* prototypes, const Tensor** predOut) {
  PredictionLayout l;
  const uint64_t nc = package.labels.size();
  // With 80 classes this is 84, and a rotated task adds one more for the angle. End-to-end output
  // has 6 channels instead: four for the box, then score and class.
  l.w0 = package.endToEnd ? 6 : 4 + nc;
  l.base = l.w0 + (rotated ? 1 : 0);
  const uint64_t base = l.base;
  // The prototypes are read only when masks is set, as they may be null otherwise, and c > base
  // keeps the unsigned difference from wrapping. With base 84 and 32 prototypes, 84 and 116 are
  // accepted.
  auto acceptable = [&](uint64_t c) {
    if (c == base) return true;
    return masks && c > base &&
           (c - base == uint64_t(prototypes->shape[1]) || c - base == uint64_t(prototypes->shape[3]));
  };
  const Tensor* predT = nullptr;
  const Tensor* remembered = nullptr;
  // An exact match ends the search, even if a tensor with added coefficients came earlier; that
  // one is remembered only as a fallback.
  for (const Tensor& o : outputs) {
    if (!dims3(o)) continue;
    const uint64_t a = o.shape[1], b = o.shape[2];
    if (a == base || b == base) {
      predT = &o;
      break;
    }
    if (masks && remembered == nullptr && (acceptable(a) || acceptable(b))) remembered = &o;
  }
  if (predT == nullptr) predT = remembered;
  if (predT == nullptr) throw std::runtime_error("prediction shape does not match the packaged YOLO26 task metadata");
  l.pred.data = predT->values.data();
  // Axis 1 is tried first. If it does not fit, axis 2 must, since the tensor was chosen because
  // one of them does.
  l.pred.channelFirst = acceptable(uint64_t(predT->shape[1]));
  l.pred.P = l.pred.channelFirst ? predT->shape[1] : predT->shape[2];
  l.pred.N = l.pred.channelFirst ? predT->shape[2] : predT->shape[1];
  *predOut = predT;
  return l;
}

// Mask coefficients inside the prediction, or else a separate [1, k, N] or
// [1, N, k] tensor whose k is a prototype count.
void locateCoefficients(const std::vector<Tensor>& outputs, const Tensor* predT, const Tensor* prototypes,
                        PredictionLayout& l) {
  // Cannot wrap, since locatePrediction accepts no channel count below base. A count of 116 with
  // base 84 leaves 32 inline coefficients; 0 means they must be in another tensor.
  l.k = l.pred.P - l.base;
  if (l.k != 0) return;
  l.inlineCoef = false;
  for (const Tensor& o : outputs) {
    if (&o == predT || !dims3(o)) continue;
    const uint64_t a = o.shape[1], b = o.shape[2];
    uint64_t kk = 0;
    bool cf = true;
    // Coefficients belong to anchors by position, so one axis must equal the prediction's anchor
    // count.
    if (b == l.pred.N) {
      kk = a;
    } else if (a == l.pred.N) {
      kk = b;
      cf = false;
    } else {
      continue;
    }
    if (kk == 0 || (kk != uint64_t(prototypes->shape[1]) && kk != uint64_t(prototypes->shape[3]))) continue;
    l.k = kk;
    l.coefPred = Prediction{o.values.data(), cf, kk, l.pred.N};
    return;
  }
  throw std::runtime_error("segmentation prediction has no mask coefficient tensor");
}

// Score and class of anchor n; false when it is no candidate.
bool anchorClass(const Prediction& pred, const ModelPackage& package, uint64_t nc, uint64_t n,
                 const std::vector<float>& best, const std::vector<int32_t>& bestIdx, float* score, int64_t* cls) {
  // Scores per class were already reduced by classScan; end-to-end output instead stores a score
  // in channel 4 and a class number as a float in channel 5.
  if (!package.endToEnd) {
    *score = best[n];
    *cls = bestIdx[n];
    return true;
  }
  *score = pred.at(n, 4);
  const float cv = pred.at(n, 5);
  // Must precede the conversion below, because turning NaN or infinity into an integer is
  // undefined.
  if (!finite(cv)) return false;
  const float r = std::round(cv);
  // With 80 labels, 79.4 rounds to 79 and passes, while 79.6 rounds to 80 and is refused.
  if (r < 0.0f || r >= static_cast<float>(nc)) return false;
  *cls = static_cast<int64_t>(r);
  return true;
}

// The box of anchor n in model input pixels; false when it is not finite.
bool anchorBox(const PredictionLayout& l, const ModelPackage& package, bool rotated, uint64_t n, Candidate& c) {
  const Prediction& pred = l.pred;
  const float sx = package.normalizedBoxes ? static_cast<float>(package.inputWidth) : 1.0f;
  const float sy = package.normalizedBoxes ? static_cast<float>(package.inputHeight) : 1.0f;
  const float b0 = pred.at(n, 0) * sx, b1 = pred.at(n, 1) * sy;
  const float b2 = pred.at(n, 2) * sx, b3 = pred.at(n, 3) * sy;
  // End-to-end boxes without rotation are corner pairs: (100, 50, 300, 150) becomes centre (200,
  // 100) and size 200 x 100. Other outputs already hold centre and size.
  if (package.endToEnd && !rotated) {
    c.cx = (b0 + b2) * 0.5f;
    c.cy = (b1 + b3) * 0.5f;
    c.width = b2 - b0;
    c.height = b3 - b1;
  } else {
    c.cx = b0;
    c.cy = b1;
    c.width = b2;
    c.height = b3;
  }
  // The angle follows inline mask coefficients: with w0 = 84 and k = 32 it is channel 116 of 117.
  // Without inline coefficients it sits directly at w0.
  if (rotated) c.angle = pred.at(n, l.inlineCoef ? l.w0 + l.k : l.w0);
  // Non-finite boxes are dropped; clamping would park them on the border.
  return finite(c.cx) && finite(c.cy) && finite(c.width) && finite(c.height) && finite(c.angle);
}

void decodePrediction(const std::vector<Tensor>& outputs, const ModelPackage& package, const ImageTransform& t,
                      float confidence, DecodedOutputs& d) {
  const bool rotated = package.task == 3 || package.task == 4;
  const bool masks = package.task == 2 || package.task == 4;
  const uint64_t M = static_cast<uint32_t>(package.maxDetections);
  const uint64_t nc = package.labels.size();
  if (masks) d.prototypes = findPrototypes(outputs);
  const Tensor* predT = nullptr;
  PredictionLayout l = locatePrediction(outputs, package, masks, rotated, d.prototypes, &predT);
  const Prediction& pred = l.pred;
  d.anchors = pred.N;
  d.channels = pred.P;
  d.channelFirst = pred.channelFirst;
  // Must follow locatePrediction, whose channel and anchor counts it needs, and precede the loop,
  // which reads the coefficients and the angle through the result.
  if (masks) locateCoefficients(outputs, predT, d.prototypes, l);

  // Taken after the tensors are located, so the lookup is not part of the reported times.
  d.startMark = Clock::now();
  std::vector<float> best;
  std::vector<int32_t> bestIdx;
  if (!package.endToEnd) classScan(pred, nc, best, bestIdx);
  d.scanMark = Clock::now();

  // Only a starting capacity, 2400 for a limit of 300; the vector still grows if more anchors
  // pass.
  d.candidates.reserve(std::min<uint64_t>(pred.N, static_cast<uint32_t>(8u * static_cast<uint32_t>(M))));
  for (uint64_t n = 0; n < pred.N; ++n) {
    float score;
    int64_t cls;
    if (!anchorClass(pred, package, nc, n, best, bestIdx, &score, &cls)) continue;
    // Refuses NaN and infinite scores and keeps the class inside the label list, which buildResult
    // indexes unchecked.
    if (!(std::fabs(score) <= kMaxFloat && score >= confidence && cls >= 0 && uint64_t(cls) < nc)) continue;
    if (!package.endToEnd && pred.P < 4 + nc + (rotated ? 1 : 0))
      throw std::runtime_error("prediction channel count does not match package labels");
    Candidate c;
    if (!anchorBox(l, package, rotated, n, c)) continue;
    if (masks) {
      c.coefficients.resize(l.k);
      // Inline coefficients start at w0, not at base, because the angle comes after them.
      for (uint64_t j = 0; j < l.k; ++j) c.coefficients[j] = l.inlineCoef ? pred.at(n, l.w0 + j) : l.coefPred.at(n, j);
    }
    c.score = score;
    c.classIndex = static_cast<int32_t>(cls);
    c.anchor = n;
    d.candidates.push_back(restore(std::move(c), t));
  }
  d.decodeMark = Clock::now();
}

// Where the time of the mask stages went, for the timings.
struct MaskStageTimes {
  double projectionMs = 0, resizeMs = 0, regionMs = 0, maskNmsMs = 0;
  uint64_t suppressed = 0;
};

// Masks of the kept candidates, decoded in parallel, then suppressed by mask
// overlap in score order; the survivors become results.
void buildMaskResults(const Tensor& prototypes, const std::vector<Candidate>& kept, const ModelPackage& package,
                      const ImageTransform& t, float iou, bool rotated, bool timed, ResultList& results,
                      MaskStageTimes& times) {
  const Clock::time_point p0 = Clock::now();
  // May come back empty, for instance when there are no coefficients; the loop below then hands an
  // empty map to decodeProjectedMask.
  std::vector<cv::Mat> projected = projectMasks(prototypes, kept, t, rotated);
  times.projectionMs = msSince(p0, Clock::now());
  const size_t n = kept.size();
  std::vector<cv::Mat> decoded(n);
  std::vector<cv::Rect> regions(n);
  std::vector<MaskDecodeTimings> maskTimes(n);
  const Clock::time_point d0 = Clock::now();
  // An iteration writes just to its own index in the three vectors, which were sized beforehand,
  // so no lock is needed.
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      cv::Mat proj = static_cast<size_t>(i) < projected.size() ? projected[i] : cv::Mat();
      decoded[i] = decodeProjectedMask(proj, kept[i], t, rotated, timed ? &maskTimes[i] : nullptr, &regions[i]);
      // An unusable projection still yields an image-size empty mask.
      if (decoded[i].empty()) decoded[i] = cv::Mat::zeros(t.sourceHeight, t.sourceWidth, CV_8UC1);
    }
  });
  // Times per mask add up over threads and can exceed the elapsed time, so only their ratio is
  // used: sums of 30 and 10 ms in 12 ms of wall time are reported as 9 and 3.
  const double wall = msSince(d0, Clock::now());
  if (timed) {
    double rs = 0, gs = 0;
    for (const auto& mt : maskTimes) {
      rs += mt.resizeMs;
      gs += mt.regionMs;
    }
    if (rs + gs > 0) {
      times.resizeMs = wall * rs / (rs + gs);
      times.regionMs = wall * gs / (rs + gs);
    } else {
      times.resizeMs = wall;
    }
  }
  std::vector<AcceptedMask> accepted;
  // Runs on one thread and in order, because each decision depends on the masks accepted so far
  // and the better-scoring mask has to come first.
  for (size_t i = 0; i < n; ++i) {
    const Clock::time_point s0 = Clock::now();
    // Uses the caller's overlap threshold even for end-to-end packages, whose boxes skipped
    // suppression.
    const bool ok = acceptMask(decoded[i], regions[i], kept[i].classIndex, iou, accepted);
    times.maskNmsMs += msSince(s0, Clock::now());
    if (!ok) {
      ++times.suppressed;
      continue;
    }
    buildResult(kept[i], package, t, decoded[i], results);
  }
}

}  // namespace

ResultList postprocess(const std::vector<Tensor>& outputs, const ModelPackage& package, const ImageTransform& t,
                       float confidence, float iou, PostprocessTimings* timings) {
  const bool rotated = package.task == 3 || package.task == 4;
  const bool masks = package.task == 2 || package.task == 4;
  const uint64_t M = static_cast<uint32_t>(package.maxDetections);
  const uint64_t nc = package.labels.size();

  DecodedOutputs d;
  RawSegmentOutputs raw;
  // Checked first; other tasks, and outputs that do not have this form, go to the prediction
  // decoder.
  if (package.task == 2 && rawSegmentForm(outputs, nc, raw)) {
    d.prototypes = &outputs[9];
    d.startMark = d.scanMark = Clock::now();
    d.candidates = decodeRawSegmentCandidates(raw, t, confidence, nc);
    d.decodeMark = Clock::now();
    d.threshold = iou;
    d.anchors = raw.anchorCount;
    d.channels = nc + 4;
  } else {
    d.suppress = !package.endToEnd;
    // No overlap ratio reaches 1.1, so the value matches suppression being off. It is also what
    // the timings report.
    d.threshold = package.endToEnd ? 1.1f : iou;
    decodePrediction(outputs, package, t, confidence, d);
  }

  // Read here because the next line moves the vector away.
  const uint64_t candidateCount = d.candidates.size();
  std::vector<Candidate> kept = nms(std::move(d.candidates), d.threshold, M, rotated, d.suppress);
  const Clock::time_point nmsMark = Clock::now();

  ResultList results;
  results.reserve(kept.size());
  MaskStageTimes mt;
  if (masks) {
    buildMaskResults(*d.prototypes, kept, package, t, iou, rotated, timings != nullptr, results, mt);
  } else {
    for (const Candidate& c : kept) buildResult(c, package, t, cv::Mat(), results);
  }
  const Clock::time_point endMark = Clock::now();

  if (timings) {
    timings->classScanMs = msSince(d.startMark, d.scanMark);
    timings->candidateDecodeMs = msSince(d.scanMark, d.decodeMark);
    timings->nmsMs = msSince(d.decodeMark, nmsMark);
    // Spans the mask stages as well, so the mask times below are part of it and must not be added
    // to it.
    timings->resultBuildMs = msSince(nmsMark, endMark);
    timings->maskProjectionMs = mt.projectionMs;
    timings->maskResizeMs = mt.resizeMs;
    timings->maskRegionMs = mt.regionMs;
    timings->maskNmsMs = mt.maskNmsMs;
    timings->candidates = candidateCount;
    // Covers candidates cut off by the count limit as well as those dropped for overlap.
    timings->boxNmsSuppressed = candidateCount - kept.size();
    timings->maskNmsSuppressed = mt.suppressed;
    timings->nmsThreshold = d.threshold;
    timings->anchors = d.anchors;
    timings->channels = d.channels;
    timings->channelFirst = d.channelFirst;
    timings->optimized = true;
    timings->neon = true;
  }
  return results;
}

// ---------------------------------------------------------------- masks

cv::Rect candidateOutputRoi(const Candidate& c, const ImageTransform& t, bool rotated) {
  const int SW = t.sourceWidth, SH = t.sourceHeight;
  int left, top, right, bottom;
  if (!rotated) {
    // Rounding both edges up includes pixel p when x1 <= p < x2: edges at 2.3 and 5 give pixels 3
    // and 4. Two boxes sharing an edge therefore never share a pixel.
    left = std::clamp(cvCeil(c.x1), 0, SW);
    top = std::clamp(cvCeil(c.y1), 0, SH);
    right = std::clamp(cvCeil(c.x2), 0, SW);
    bottom = std::clamp(cvCeil(c.y2), 0, SH);
    if (left < right && top < bottom) return cv::Rect(left, top, right - left, bottom - top);
    return cv::Rect();
  }
  cv::Point2f pts[4];
  rotatedOf(c).points(pts);
  // The upright box around the turned one; decodeProjectedMask later cuts away the corners outside
  // the polygon.
  cv::Rect b = cv::boundingRect(std::vector<cv::Point2f>(pts, pts + 4));
  left = std::max(b.x, 0);
  top = std::max(b.y, 0);
  right = std::min(b.x + b.width, SW);
  bottom = std::min(b.y + b.height, SH);
  if (right - left >= 1 && bottom - top >= 1) return cv::Rect(left, top, right - left, bottom - top);
  return cv::Rect();
}

// The part of the prototype map that the later warp reads for this candidate. Its mapping must
// stay equal to the matrix in decodeProjectedMask, or the warp would sample cells that were never
// computed.
cv::Rect prototypeRect(const Candidate& c, const ImageTransform& t, bool rotated, int H, int W) {
  const cv::Rect R = candidateOutputRoi(c, t, rotated);
  if (R.empty()) return cv::Rect();
  const double sy = verticalScale(t);
  const double fx = double(W) / t.inputWidth, fy = double(H) / t.inputHeight;
  // With a 160-wide map, 640 input, scale 0.5 and no padding, a region at x = 100 of width 50 runs
  // from u0 = 12.0625 to u1 = 18.1875. Linear sampling needs cells 12 to 19; the margins below
  // give 11 to 20.
  const double u0 = fx * (t.padX + (R.x + 0.5) * t.scale) - 0.5;
  const double u1 = u0 + (fx * t.scale) * (R.width - 1);
  const double r0 = fy * (t.padY + (R.y + 0.5) * sy) - 0.5;
  const double r1 = r0 + (fy * sy) * (R.height - 1);
  const int left = std::max(int(std::floor(std::min(u0, u1))) - 1, 0);
  const int top = std::max(int(std::floor(std::min(r0, r1))) - 1, 0);
  const int right = std::min(int(std::floor(std::max(u0, u1))) + 3, W);
  const int bottom = std::min(int(std::floor(std::max(r0, r1))) + 3, H);
  if (left >= right || top >= bottom) return cv::Rect();
  return cv::Rect(left, top, right - left, bottom - top);
}

// Costs in units of one multiply-add of the matrix product (OpenCV's gemm, one
// thread), measured with the mask benchmark on 32 planes of 160 x 160: one
// multiply-add of the box way, its extra for channel-last pixels, clearing one
// map value, and the share of each further thread the box rows gain (four
// threads ran the rows 2.4 to 2.9 times as fast on four cores of their own;
// the product is not spread over threads).
#if defined(V3_SIMD_FMA) && !defined(V3_SIMD_FMA_EMULATED)
constexpr double kBoxMulAdd = 0.42;  // fused vector unit
constexpr double kBoxChannelLast = 0.12;
#elif defined(V3_SIMD_FMA)
constexpr double kBoxMulAdd = 2.9;  // single rounding through double
constexpr double kBoxChannelLast = 0.9;
#else
constexpr double kBoxMulAdd = 4.3;  // std::fma per value
constexpr double kBoxChannelLast = 0.9;
#endif
constexpr double kMapClear = 0.55;
constexpr double kThreadGain = 0.5;

// Ten boxes with 4000 cells in total, 32 coefficients, a 25600-cell plane, channels first and four
// threads cost about 21504 + 140800 with the 0.42 constant, against 8192000 for the matrix
// product. Clearing is not divided by the speedup, as it runs on one thread.
bool boxPathCheaper(uint64_t rectArea, uint64_t count, uint64_t plane, uint64_t k, bool channelFirst, int threads) {
  const double speedup = 1.0 + kThreadGain * std::max(threads - 1, 0);
  const double box = double(rectArea) * double(k) * (kBoxMulAdd + (channelFirst ? 0.0 : kBoxChannelLast)) / speedup +
                     double(count) * double(plane) * kMapClear;
  const double matrix = double(count) * double(plane) * double(k);
  return box <= matrix;
}

// Gives one H x W float map per kept candidate, in the same order, or no maps when there are no
// candidates, no coefficients or no four-dimensional prototypes. The box way computes only what
// the warp reads and leaves the rest zero; the matrix way computes every cell.
std::vector<cv::Mat> projectMasks(const Tensor& proto, const std::vector<Candidate>& kept, const ImageTransform& t,
                                  bool rotated, MaskPath path) {
  std::vector<cv::Mat> maps;
  if (kept.empty()) return maps;
  const size_t k = kept.front().coefficients.size();
  if (proto.shape.size() != 4 || k == 0) return maps;
  const uint64_t a = proto.shape[1], b = proto.shape[2], c = proto.shape[3];
  if (a != k && c != k) throw std::runtime_error("mask prototype channels do not match YOLO26 mask coefficients");
  const bool cf = a == k;
  const int H = static_cast<int>(cf ? b : a), W = static_cast<int>(cf ? c : b);
  const int N = static_cast<int>(kept.size());
  cv::Mat coef(N, static_cast<int>(k), CV_32F);
  for (int i = 0; i < N; ++i) {
    // Every candidate fills one row of the same matrix, so their counts must agree.
    if (kept[i].coefficients.size() != k) throw std::runtime_error("inconsistent YOLO26 mask coefficient count");
    std::copy(kept[i].coefficients.begin(), kept[i].coefficients.end(), coef.ptr<float>(i));
  }
  const float* protoData = proto.values.data();
  const size_t plane = static_cast<size_t>(H) * W;
  if (path != MaskPath::Matrix) {
    // Rows of all rectangles, numbered one after another.
    std::vector<cv::Rect> rects(N);
    // Running totals of rectangle heights: 5, 0 and 3 give 0, 5, 5, 8. Work is shared out by row,
    // not by mask, so one large box can still spread over several threads.
    std::vector<int> firstRow(N + 1, 0);
    uint64_t area = 0;
    for (int i = 0; i < N; ++i) {
      rects[i] = prototypeRect(kept[i], t, rotated, H, W);
      area += static_cast<uint64_t>(rects[i].area());
      firstRow[i + 1] = firstRow[i] + rects[i].height;
    }
    if (path == MaskPath::Box || boxPathCheaper(area, N, plane, k, cf, cv::getNumThreads())) {
      maps.resize(N);
      // The zeros are needed, since the projection adds onto what the map holds.
      for (int i = 0; i < N; ++i) maps[i] = cv::Mat::zeros(H, W, CV_32F);
      const int rows = firstRow[N];
      // Up to four stripes per thread even out rows of unequal width; the lower bound of one
      // covers the case where every rectangle is empty.
      const int stripes = std::max(1, std::min(rows, cv::getNumThreads() * 4));
      cv::parallel_for_(
          cv::Range(0, rows),
          [&](const cv::Range& range) {
            // A stripe can begin inside any rectangle. With totals 0, 5, 5, 8, row 6 finds the
            // entry 8 at index 3 and so belongs to rectangle 2, passing over the empty one.
            int i =
                static_cast<int>(std::upper_bound(firstRow.begin(), firstRow.end(), range.start) - firstRow.begin()) -
                1;
            for (int r = range.start; r < range.end; ++r) {
              while (r >= firstRow[i + 1]) ++i;
              const cv::Rect& R = rects[i];
              // Each numbered row maps to its own row of one map, so stripes never write to the
              // same memory.
              const int y = R.y + (r - firstRow[i]);
              float* dst = maps[i].ptr<float>(y) + R.x;
              // The pixel's position within one plane; channel-last data has k values per pixel,
              // hence the factor k below.
              const size_t first = static_cast<size_t>(y) * W + R.x;
              if (cf)
                projectRow(coef.ptr<float>(i), k, protoData + first, plane, dst, R.width);
              else
                projectPixels(coef.ptr<float>(i), k, protoData + first * k, dst, R.width);
            }
          },
          stripes);
      return maps;
    }
  }
  cv::Mat protoMat;
  cv::Mat product;
  if (cf) {
    // Wraps the tensor's memory without copying. The const_cast only satisfies the constructor, as
    // gemm just reads this operand.
    protoMat = cv::Mat(static_cast<int>(k), static_cast<int>(plane), CV_32F, const_cast<float*>(protoData));
    cv::gemm(coef, protoMat, 1.0, cv::noArray(), 0.0, product);
  } else {
    protoMat = cv::Mat(static_cast<int>(plane), static_cast<int>(k), CV_32F, const_cast<float*>(protoData));
    // Channel-last prototypes form a plane x k matrix, so the flag transposes them to give the
    // same N x plane product.
    cv::gemm(coef, protoMat, 1.0, cv::noArray(), 0.0, product, cv::GEMM_2_T);
  }
  maps.reserve(N);
  // The maps are views into the product; OpenCV's reference count keeps its memory alive after
  // this function returns.
  for (int i = 0; i < N; ++i) maps.push_back(product.row(i).reshape(1, H));
  return maps;
}

// Yields an image-size mask of 0 and 255, or an empty one when the projection is missing or not
// single-channel float. Outside the region the mask stays 0, which lets acceptMask count pixels
// there alone.
cv::Mat decodeProjectedMask(const cv::Mat& projected, const Candidate& c, const ImageTransform& t, bool rotated,
                            MaskDecodeTimings* timings, cv::Rect* region) {
  if (projected.empty() || projected.type() != CV_32FC1) return cv::Mat();
  const Clock::time_point t0 = Clock::now();
  const cv::Rect R = candidateOutputRoi(c, t, rotated);
  std::vector<cv::Point> poly;
  if (rotated) {
    cv::Point2f pts[4];
    rotatedOf(c).points(pts);
    for (const auto& p : pts) poly.emplace_back(static_cast<int>(lrintf(p.x)), static_cast<int>(lrintf(p.y)));
  }
  cv::Mat mask = cv::Mat::zeros(t.sourceHeight, t.sourceWidth, CV_8UC1);
  // Set before the early return, so an empty region reaches the caller too.
  if (region) *region = R;
  if (R.empty()) return mask;
  const double W = projected.cols, H = projected.rows;
  const double fx = W / t.inputWidth, fy = H / t.inputHeight;
  const double sy = verticalScale(t);
  // Maps a region pixel to map coordinates, as WARP_INVERSE_MAP expects. The halves line up pixel
  // centres; with scale 0.5, a 160-wide map for 640 input and R.x = 100, pixel 0 reads from
  // 12.0625 and pixel 8 from 13.0625.
  cv::Matx23d m(t.scale * fx, 0, fx * (t.padX + (R.x + 0.5) * t.scale) - 0.5,  //
                0, sy * fy, fy * (t.padY + (R.y + 0.5) * sy) - 0.5);
  cv::Mat warped;
  cv::warpAffine(projected, warped, m, R.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE,
                 cv::Scalar(0));
  // A view into the mask. The comparison has the same size and type, so OpenCV writes through it
  // and does not allocate a new matrix.
  cv::Mat roi = mask(R);
  // The logistic of a value exceeds 0.5 exactly when the value exceeds 0, so no exponentials are
  // needed.
  cv::compare(warped, 0.0, roi, cv::CMP_GT);
  const Clock::time_point t1 = Clock::now();
  if (rotated) {
    cv::Mat inside = cv::Mat::zeros(R.size(), CV_8UC1);
    // The corners are in image coordinates, while the fill works on a matrix that starts at the
    // region's corner.
    for (auto& p : poly) p -= R.tl();
    cv::fillConvexPoly(inside, poly, cv::Scalar(255), cv::LINE_8, 0);
    cv::bitwise_and(roi, inside, roi);
  }
  const Clock::time_point t2 = Clock::now();
  if (timings) {
    timings->resizeMs += msSince(t0, t1);
    timings->regionMs += msSince(t1, t2);
  }
  return mask;
}

// Appends the mask and returns true, or returns false and leaves the list alone when an accepted
// mask of the same class overlaps it by more than the threshold.
bool acceptMask(const cv::Mat& mask, const cv::Rect& region, int32_t classIndex, float threshold,
                std::vector<AcceptedMask>& accepted) {
  int32_t area = 0;
  cv::Rect box;
  if (region.width >= 1 && region.height >= 1 && !mask.empty()) {
    area = cv::countNonZero(mask(region));
    // A mask without set pixels keeps an empty box, overlaps nothing below and is accepted.
    if (area > 0) box = region;
  }
  for (const AcceptedMask& acc : accepted) {
    if (acc.classIndex != classIndex) continue;
    const int l = std::max(acc.box.x, box.x), tp = std::max(acc.box.y, box.y);
    const int r = std::min(acc.box.x + acc.box.width, box.x + box.width);
    const int b = std::min(acc.box.y + acc.box.height, box.y + box.height);
    const int ow = r - l, oh = b - tp;
    if (ow <= 0 || oh <= 0) continue;
    // The shared area cannot exceed either mask or the common rectangle. Areas of 100 and 400 with
    // a common rectangle of 50 give at most 50 / 450 = 0.11, so at a threshold of 0.7 the pixels
    // need not be compared.
    const int64_t bound = std::min<int64_t>({acc.area, area, int64_t(ow) * oh});
    const int64_t lowerUnion = int64_t(acc.area) + area - bound;
    if (lowerUnion < 1) continue;
    if (static_cast<float>(bound) <= static_cast<float>(lowerUnion) * threshold) continue;
    const cv::Rect overlap(l, tp, ow, oh);
    cv::Mat both;
    // Counts only the common rectangle, since neither mask has set pixels in common with the other
    // outside it.
    cv::bitwise_and(mask(overlap), acc.mask(overlap), both);
    const int64_t inter = cv::countNonZero(both);
    const int64_t uni = int64_t(area) + acc.area - inter;
    const float iou = uni > 0 ? static_cast<float>(inter) / static_cast<float>(uni) : 0.0f;
    if (iou > threshold) return false;
  }
  accepted.push_back(AcceptedMask{mask, box, area, classIndex});
  return true;
}

}  // namespace zorvu::v3::internal
