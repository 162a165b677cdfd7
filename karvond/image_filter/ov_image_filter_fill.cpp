// Hole fill, over-exposure marking and the depth-range filter.
#include <algorithm>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ov_image_filter_priv.h"

using qv::filt::Empty;

namespace {

// Nearest non-zero value along the four axes (largest of the first ring that
// has one) for the hole at column x of `row`; `step` is the row pitch in
// pixels. The result stays 0 when no ring up to r has a value.
inline uint16_t NearestOnAxes(const uint16_t* row, ptrdiff_t step, int x, int r) {
  for (int s = 1; s <= r; ++s) {
    const ptrdiff_t v = s * step;
    const uint16_t a = row[x + s], b = row[x - v], c = row[x - s], e = row[x + v];
    if (a | b | c | e) return std::max(std::max(a, b), std::max(c, e));
  }
  return 0;
}

#if CV_SIMD128
// Largest of the four pixels at distance s along the axes, eight columns.
inline cv::v_uint16x8 Ring8(const uint16_t* p, ptrdiff_t step, int s) {
  const ptrdiff_t v = s * step;
  return cv::v_max(cv::v_max(cv::v_load(p + s), cv::v_load(p - v)), cv::v_max(cv::v_load(p - s), cv::v_load(p + v)));
}

// The fill of the eight pixels from column x of `row` (none nearer than r to
// the row's ends) where `bits` marks holes: every lane searches the rings
// together, nearest first, until each marked lane has a value or the rings
// run out; unmarked lanes keep the input.
inline void FillBlock8(const uint16_t* row, ptrdiff_t step, uint16_t* d, int x, int r, unsigned bits) {
  const cv::v_uint16x8 zero = cv::v_setzero_u16();
  const cv::v_uint16x8 lane(1, 2, 4, 8, 16, 32, 64, 128);
  const cv::v_uint16x8 hole = (cv::v_setall_u16(static_cast<uint16_t>(bits)) & lane) != zero;
  const uint16_t* p = row + x;
  cv::v_uint16x8 f = Ring8(p, step, 1);
  for (int s = 2; s <= r && !cv::v_check_all((f != zero) | ~hole); ++s)
    f = cv::v_select(f == zero, Ring8(p, step, s), f);
  cv::v_store(d + x, cv::v_select(hole, f, cv::v_load(p)));
}
#endif

// Large windows: closing of the validity mask with OpenCV.
void FillHolesMorph(const cv::Mat& in, cv::Mat& dst, int r) {
  const int rows = in.rows, cols = in.cols;
  cv::Mat valid;
  cv::compare(in, 0, valid, cv::CMP_NE);
  cv::Mat closed, hole;
  cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1));
  cv::morphologyEx(valid, closed, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
  cv::subtract(closed, valid, hole);
  if (in.data != dst.data) in.copyTo(dst);
  if (rows - r <= r) return;
  const ptrdiff_t step = static_cast<ptrdiff_t>(in.step1());
  qv::ParallelRows(rows - 2 * r, [&](cv::Range range) {
    for (int y = range.start + r; y < range.end + r; ++y) {
      const uint8_t* h = hole.ptr<uint8_t>(y);
      const uint16_t* s = in.ptr<uint16_t>(y);
      uint16_t* d = dst.ptr<uint16_t>(y);
      for (int x = r; x < cols - r; ++x)
        if (h[x] != 0) d[x] = NearestOnAxes(s, step, x, r);
    }
  });
}

// Bit row x -> bit (x & 63) of word (x >> 6). `fill` stands for the columns
// beyond both ends of the row. Conj: erosion (and), else dilation (or).
template <bool Conj>
inline void ShiftOr(const uint64_t* v, uint64_t* out, int words, int r, uint64_t fill) {
  for (int w = 0; w < words; ++w) {
    const uint64_t cur = v[w], prev = w > 0 ? v[w - 1] : fill, next = w + 1 < words ? v[w + 1] : fill;
    uint64_t acc = cur;
    for (int s = 1; s <= r; ++s) {
      const uint64_t lo = (cur << s) | (prev >> (64 - s));  // column x - s
      const uint64_t hi = (cur >> s) | (next << (64 - s));  // column x + s
      acc = Conj ? (acc & lo & hi) : (acc | lo | hi);
    }
    out[w] = acc;
  }
}

// Validity bits of one depth row: bit x is set where the depth is non-zero.
inline void PackValid(const uint16_t* s, uint64_t* v, int cols) {
  const int words = (cols + 63) / 64;
  int x = 0;
#if CV_SIMD128
  const cv::v_uint16x8 zero = cv::v_setzero_u16();
  for (; x + 64 <= cols; x += 64) {
    uint64_t word = 0;
    for (int k = 0; k < 64; k += 16) {
      // All-ones lanes where the depth is 0, packed to one byte a pixel.
      const cv::v_uint8x16 z = cv::v_pack(cv::v_load(s + x + k) == zero, cv::v_load(s + x + k + 8) == zero);
      word |= static_cast<uint64_t>(static_cast<uint16_t>(~cv::v_signmask(cv::v_reinterpret_as_s8(z)))) << k;
    }
    v[x >> 6] = word;
  }
#endif
  for (int w = x >> 6; w < words; ++w) v[w] = 0;
  for (; x < cols; ++x)
    if (s[x] != 0) v[x >> 6] |= uint64_t{1} << (x & 63);
}

// Work rows of one stripe, kept by each thread from call to call.
struct FillWork {
  std::vector<uint64_t> valid, a, b;
};

// Closing of the validity mask on packed bits (dilation sees zeros outside
// the image, erosion ones, as OpenCV's constant border does for each), then
// the fill of the pixels it closes. Each stripe of output rows works from
// its own copy of the 2r rows of mask around it, so the whole call is one
// pass over the library's threads. The stripe also copies its rows of the
// input when the output is a separate buffer.
void FillHolesBits(const cv::Mat& in, cv::Mat& dst, int r) {
  const int rows = in.rows, cols = in.cols;
  const int words = (cols + 63) / 64;
  const uint64_t tail = (cols & 63) ? ((uint64_t{1} << (cols & 63)) - 1) : ~uint64_t{0};
  const ptrdiff_t step = static_cast<ptrdiff_t>(in.step[0] / sizeof(uint16_t));
  const bool copy = in.data != dst.data;
  qv::ParallelRows(rows, [&](cv::Range range) {
    thread_local FillWork work;
    const int y0 = range.start, y1 = range.end;
    // Mask rows [v0, v1) feed the dilated rows [b0, b1), which feed the
    // closed rows [y0, y1).
    const int v0 = std::max(0, y0 - 2 * r), v1 = std::min(rows, y1 + 2 * r);
    const int b0 = std::max(0, y0 - r), b1 = std::min(rows, y1 + r);
    const size_t n = static_cast<size_t>(v1 - v0) * words;
    if (work.valid.size() < n) {
      work.valid.resize(n);
      work.a.resize(n);
      work.b.resize(n);
    }
    const auto at = [&](std::vector<uint64_t>& m, int y) { return &m[static_cast<size_t>(y - v0) * words]; };
    for (int y = v0; y < v1; ++y) {
      PackValid(in.ptr<uint16_t>(y), at(work.valid, y), cols);
      // Dilation along the row.
      uint64_t* o = at(work.a, y);
      ShiftOr<false>(at(work.valid, y), o, words, r, 0);
      o[words - 1] &= tail;
    }
    for (int y = b0; y < b1; ++y) {
      // Dilation along the column, then erosion along the row.
      uint64_t* o = at(work.b, y);
      for (int w = 0; w < words; ++w) o[w] = 0;
      for (int t = std::max(0, y - r); t <= std::min(rows - 1, y + r); ++t) {
        const uint64_t* s = at(work.a, t);
        for (int w = 0; w < words; ++w) o[w] |= s[w];
      }
      o[words - 1] |= ~tail;
    }
    for (int y = b0; y < b1; ++y) ShiftOr<true>(at(work.b, y), at(work.a, y), words, r, ~uint64_t{0});
    for (int y = y0; y < y1; ++y) {
      const uint16_t* s = in.ptr<uint16_t>(y);
      uint16_t* d = dst.ptr<uint16_t>(y);
      if (copy) std::copy(s, s + cols, d);
      // The margin of width r is never filled; r = 0 closes nothing.
      if (r == 0 || y < r || y >= rows - r) continue;
      const uint64_t* v = at(work.valid, y);
      for (int w = 0; w < words; ++w) {
        // Erosion along the column.
        uint64_t h = ~v[w];
        for (int t = y - r; t <= y + r && h; ++t) h &= at(work.a, t)[w];
        if (h == 0) continue;
#if CV_SIMD128
        // Whole blocks of eight clear of the margin go through the vector
        // search (pairs of blocks without a hole are passed over); the rest
        // one hole at a time.
        for (int b = 0, x0 = w * 64; b < 64; b += 8, x0 += 8) {
          const unsigned bits = static_cast<unsigned>(h >> b) & 0xFFu;
          if (((h >> (b & ~15)) & 0xFFFF) == 0 || x0 < r || x0 + 8 + r > cols) continue;
          FillBlock8(s, step, d, x0, r, bits);
          h &= ~(uint64_t{0xFF} << b);
        }
#endif
        while (h) {
          const int x = w * 64 + __builtin_ctzll(h);
          h &= h - 1;
          if (x >= r && x < cols - r) d[x] = NearestOnAxes(s, step, x, r);
        }
      }
    }
  });
}

}  // namespace

extern "C" OV_EXPORT int ApplyFillFilter(OvMat depth, OvMat* out, int32_t r) {
  FLOG_T("");
  if (depth.data == nullptr || out == nullptr) return -4;
  OvTime timer;
  cv::Mat src = OvMat2CvMat(depth);
  if (Empty(src) || src.type() != CV_16UC1) return -4;
  // The closing and the margin need a whole structuring element.
  if (r < 0 || src.rows < 2 * r + 1 || src.cols < 2 * r + 1) {
    FLOG_E("input illegal r:", r);
    return -4;
  }
  if (out->data == nullptr) *out = depth;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(dst, src)) {
    FLOG_E("input illegal");
    return -4;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  // The fill searches read a snapshot, so in-place results equal separate ones.
  cv::Mat in = src.data == dst.data ? src.clone() : src;
  if (r <= 63) {
    FillHolesBits(in, dst, r);
  } else {
    FillHolesMorph(in, dst, r);
  }
  FLOG_D("r:", r, " ", timer.GetTotalTime(), "ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyFillFilter2(void* handle, int32_t r) {
  if (handle != nullptr && r != 1 && r != 2 && r != 3) {
    qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(handle);
    std::lock_guard<std::recursive_mutex> lk(p->mutex);
    if (!Empty(p->cur_depth)) {
      FLOG_E("r only support 1、2、3");
      return -4;
    }
  }
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::fillhole_out,
                               [=](OvMat* in, OvMat* out) { return ApplyFillFilter(*in, out, r); });
}

extern "C" OV_EXPORT int OverExposureFilter(OvMat reference, OvMat depth, int32_t threshold, int32_t r) {
  FLOG_T("");
  OvTime timer;
  if (r < 1) {
    FLOG_E("input illegal over_exposure_r:", r);
    return -4;
  }
  cv::Mat d = OvMat2CvMat(depth);
  if (Empty(d) || d.type() != CV_16UC1) {
    FLOG_E("image empty");
    return -4;
  }
  cv::Mat marks;
  cv::Mat ref = OvMat2CvMat(reference);
  if (threshold != 0 && !Empty(ref)) {
    if (ref.rows != d.rows || ref.cols != d.cols || ref.channels() != 1) {
      FLOG_E("input illegal");
      return -4;
    }
    cv::Mat rf = ref;
    if (rf.depth() == CV_16U || rf.depth() == CV_16S || rf.depth() == CV_32S) rf.convertTo(rf, CV_32F);
    cv::threshold(rf, marks, threshold - 1, 1, cv::THRESH_BINARY);
  } else {
    cv::Mat df;
    d.convertTo(df, CV_32F);
    cv::threshold(df, marks, 32766, 1, cv::THRESH_BINARY);
  }
  cv::Mat spread;
  cv::boxFilter(marks, spread, CV_8U, cv::Size(r, r), cv::Point(-1, -1), false, cv::BORDER_REFLECT_101);
  d.setTo(32767, spread != 0);
  FLOG_D(timer.GetTotalTime(), "ms");
  return 0;
}

extern "C" OV_EXPORT int OverExposureFilter2(void* handle, int32_t threshold, int32_t r) {
  if (handle == nullptr) {
    FLOG_E("input PARAMS_HANDLE is NULL! ", "handle");
    return -3;
  }
  qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(handle);
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  if (Empty(p->cur_depth)) {
    FLOG_E("image empty");
    return -4;
  }
  if (!p->cur_depth.isContinuous()) p->cur_depth = p->cur_depth.clone();
  OvMat amp = p->cur_ampt.isContinuous() ? CvMat2OvMat(p->cur_ampt, true) : OvMat();
  OvMat dep = CvMat2OvMat(p->cur_depth, true);
  int ret = OverExposureFilter(amp, dep, threshold, r);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  return 0;
}

extern "C" OV_EXPORT int DepthValueFilter(OvMat* depth, int32_t offset, int32_t minimum_depth, int32_t maximum_depth,
                                          bool valid2zero) {
  if (depth == nullptr || depth->data == nullptr) {
    FLOG_E("image empty");
    return -4;
  }
  minimum_depth = std::max(minimum_depth, 0);
  maximum_depth = std::min(maximum_depth, 32767);
  OvTime timer;
  cv::Mat d = OvMat2CvMat(*depth);
  if (Empty(d) || d.depth() != CV_16U) {
    FLOG_E("image empty");
    return -4;
  }
  if (qv::filt::MapForCpu({&d}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  const int n = d.cols * d.channels();
  qv::ParallelRows(d.rows, [&](cv::Range range) {
    for (int y = range.start; y < range.end; ++y) {
      uint16_t* row = d.ptr<uint16_t>(y);
      for (int x = 0; x < n; ++x) {
        if (row[x] == 0) continue;
        const int v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int16_t>(row[x]) + offset));
        row[x] = (v >= minimum_depth && v <= maximum_depth) ? static_cast<uint16_t>(v) : 0;
      }
    }
  });
  FLOG_D("offset ", offset, " minimum_depth ", minimum_depth, " maximum_depth ", maximum_depth, " valid2zero ",
         valid2zero ? 1 : 0, " ", timer.GetTotalTime(), "ms");
  return 0;
}
