// Hole fill, over-exposure marking and the depth-range filter.
#include <algorithm>
#include <functional>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ov_image_filter_priv.h"

using qv::filt::Empty;

namespace {

// Nearest non-zero value along the four axes (largest of the first ring that
// has one) for the hole at (y, x).
inline void FillOne(const cv::Mat& in, uint16_t* d, int y, int x, int r) {
  const uint16_t* row = in.ptr<uint16_t>(y);
  const size_t step = in.step1();
  for (int s = 1; s <= r; ++s) {
    const uint16_t a = row[x + s], b = row[x - static_cast<ptrdiff_t>(s * step)];
    const uint16_t c = row[x - s], e = row[x + static_cast<ptrdiff_t>(s * step)];
    if (a || b || c || e) {
      d[x] = std::max(std::max(a, b), std::max(c, e));
      break;
    }
  }
}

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
  if (rows - r <= r) return;
  qv::ParallelRows(rows - 2 * r, [&](cv::Range range) {
    for (int y = range.start + r; y < range.end + r; ++y) {
      const uint8_t* h = hole.ptr<uint8_t>(y);
      uint16_t* d = dst.ptr<uint16_t>(y);
      for (int x = r; x < cols - r; ++x)
        if (h[x] != 0) FillOne(in, d, y, x, r);
    }
  });
}

// Bit row x -> bit (x & 63) of word (x >> 6). `fill` stands for the columns
// beyond both ends of the row.
inline void ShiftOr(const uint64_t* v, uint64_t* out, int words, int r, uint64_t fill, bool conj) {
  for (int w = 0; w < words; ++w) {
    uint64_t acc = v[w];
    const uint64_t prev = w > 0 ? v[w - 1] : fill, next = w + 1 < words ? v[w + 1] : fill;
    for (int s = 1; s <= r; ++s) {
      const uint64_t lo = (v[w] << s) | (prev >> (64 - s));  // column x - s
      const uint64_t hi = (v[w] >> s) | (next << (64 - s));  // column x + s
      acc = conj ? (acc & lo & hi) : (acc | lo | hi);
    }
    out[w] = acc;
  }
}

// Closing of the validity mask on packed bits: dilation sees zeros outside
// the image, erosion ones, as OpenCV's constant border does for each.
void FillHolesBits(const cv::Mat& in, cv::Mat& dst, int r) {
  const int rows = in.rows, cols = in.cols;
  const int words = (cols + 63) / 64;
  const uint64_t tail = (cols & 63) ? ((uint64_t{1} << (cols & 63)) - 1) : ~uint64_t{0};
  std::vector<uint64_t> valid(static_cast<size_t>(rows) * words), a(valid.size()), b(valid.size());
  // Each pass writes only its own rows from the previous pass's rows, so
  // every pass is split over the library's threads.
  const auto each_row = [&](const std::function<void(int)>& row) {
    qv::ParallelRows(rows, [&](cv::Range range) {
      for (int y = range.start; y < range.end; ++y) row(y);
    });
  };
  each_row([&](int y) {
    const uint16_t* s = in.ptr<uint16_t>(y);
    uint64_t* v = &valid[static_cast<size_t>(y) * words];
    int x = 0;
#if CV_SIMD128
    const cv::v_uint16x8 zero = cv::v_setzero_u16();
    for (; x + 16 <= cols; x += 16) {
      // All-ones lanes where the depth is 0, packed to one byte a pixel.
      const cv::v_uint8x16 z = cv::v_pack(cv::v_load(s + x) == zero, cv::v_load(s + x + 8) == zero);
      const uint64_t m = static_cast<uint16_t>(~cv::v_signmask(cv::v_reinterpret_as_s8(z)));
      v[x >> 6] |= m << (x & 63);
    }
#endif
    for (; x < cols; ++x)
      if (s[x] != 0) v[x >> 6] |= uint64_t{1} << (x & 63);
  });
  // Dilation: rows, then columns.
  each_row([&](int y) {
    uint64_t* o = &a[static_cast<size_t>(y) * words];
    ShiftOr(&valid[static_cast<size_t>(y) * words], o, words, r, 0, false);
    o[words - 1] &= tail;
  });
  each_row([&](int y) {
    uint64_t* o = &b[static_cast<size_t>(y) * words];
    for (int w = 0; w < words; ++w) o[w] = 0;
    for (int t = std::max(0, y - r); t <= std::min(rows - 1, y + r); ++t) {
      const uint64_t* s = &a[static_cast<size_t>(t) * words];
      for (int w = 0; w < words; ++w) o[w] |= s[w];
    }
    o[words - 1] |= ~tail;
  });
  // Erosion: rows, then columns.
  each_row([&](int y) {
    ShiftOr(&b[static_cast<size_t>(y) * words], &a[static_cast<size_t>(y) * words], words, r, ~uint64_t{0}, true);
  });
  if (rows - r <= r) return;
  qv::ParallelRows(rows - 2 * r, [&](cv::Range range) {
    std::vector<uint64_t> closed(words);
    for (int y = range.start + r; y < range.end + r; ++y) {
      for (int w = 0; w < words; ++w) closed[w] = ~uint64_t{0};
      for (int t = y - r; t <= y + r; ++t) {
        const uint64_t* s = &a[static_cast<size_t>(t) * words];
        for (int w = 0; w < words; ++w) closed[w] &= s[w];
      }
      const uint64_t* v = &valid[static_cast<size_t>(y) * words];
      uint16_t* d = dst.ptr<uint16_t>(y);
      for (int w = 0; w < words; ++w) {
        uint64_t h = closed[w] & ~v[w];
        while (h) {
          const int x = w * 64 + __builtin_ctzll(h);
          h &= h - 1;
          if (x >= r && x < cols - r) FillOne(in, d, y, x, r);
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
  if (in.data != dst.data) in.copyTo(dst);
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
