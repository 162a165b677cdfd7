// Rin31 shared routines on histogram frames and on depth, amplitude and mask
// images.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "rin31_module.h"

namespace {

// Takes an int so that the sum of two 16-bit values is formed without overflow and clamped
// afterwards.
inline int16_t Sat16(int v) { return static_cast<int16_t>(std::min(32767, std::max(-32768, v))); }

}  // namespace

// rows is the full image height even when only a part is computed, because the border is clamped
// against it and not against the range. Each call writes only its own output rows, so separate
// ranges can be filled independently. src and dst must not overlap.
void fast_hist3x3binning_rows(const int16_t* src, int rows, int cols, const uint8_t* table, int16_t* dst, int row_begin,
                              int row_end) {
  const size_t row_words = static_cast<size_t>(cols) * kRin31Bins;
  for (int i = row_begin; i < row_end; ++i) {
    // The neighbours are taken in output order and then mapped through table, so rows i - 1 and i
    // + 1 may lie far apart in src. The table needs an entry for each of the rows.
    const int16_t* rs[3] = {src + table[std::max(i - 1, 0)] * row_words, src + table[i] * row_words,
                            src + table[std::min(i + 1, rows - 1)] * row_words};
    int16_t* out = dst + static_cast<size_t>(i) * row_words;
    for (int x = 0; x < cols; ++x) {
      // An offset of 0 at the left or right border adds the pixel's own histogram a second time,
      // which replicates the border.
      const ptrdiff_t lo = x > 0 ? -kRin31Bins : 0;
      const ptrdiff_t ro = x < cols - 1 ? kRin31Bins : 0;
      const size_t k0 = static_cast<size_t>(x) * kRin31Bins;
#if CV_SIMD128
      // 96 words are twelve whole vectors; '+' saturates on 16-bit lanes.
      for (int w = 0; w < kRin31Bins; w += 8) {
        const size_t k = k0 + w;
        cv::v_int16x8 h[3];
        for (int r = 0; r < 3; ++r) {
          const int16_t* p = rs[r] + k;
          // Saturating sums depend on their order: 30000 + 10000 - 10000 gives 22767, not 30000.
          // Both branches therefore add left, centre and right first and then the three rows from
          // top to bottom; keep the two in step.
          h[r] = (cv::v_load(p + lo) + cv::v_load(p)) + cv::v_load(p + ro);
        }
        cv::v_store(out + k, (h[0] + h[1]) + h[2]);
      }
#else
      for (int w = 0; w < kRin31Bins; ++w) {
        const size_t k = k0 + w;
        int16_t h[3];
        for (int r = 0; r < 3; ++r) {
          const int16_t* p = rs[r] + k;
          h[r] = Sat16(Sat16(p[lo] + p[0]) + p[ro]);
        }
        out[k] = Sat16(Sat16(h[0] + h[1]) + h[2]);
      }
#endif
    }
  }
}

void fast_hist3x3binning(const int16_t* src, int rows, int cols, const uint8_t* table, int16_t* dst) {
  fast_hist3x3binning_rows(src, rows, cols, table, dst, 0, rows);
}

std::vector<uint16_t> meanFilter(const std::vector<uint16_t>& img, int width, int height, int k) {
  if (k <= 0 || width <= 0 || height <= 0 || img.size() != static_cast<size_t>(width) * height) return {};
  const int r = k / 2;
  const int w1 = width + 1;
  // Summed-area tables of the values and of the non-zero counts, with an extra zero row and column
  // so that windows touching the top or left border need no special case.
  std::vector<uint32_t> sum(static_cast<size_t>(w1) * (height + 1), 0);
  std::vector<uint32_t> cnt(sum.size(), 0);
  for (int y = 0; y < height; ++y) {
    uint32_t rs = 0, rc = 0;
    for (int x = 0; x < width; ++x) {
      const uint16_t v = img[static_cast<size_t>(y) * width + x];
      rs += v;
      rc += v != 0;
      sum[static_cast<size_t>(y + 1) * w1 + x + 1] = sum[static_cast<size_t>(y) * w1 + x + 1] + rs;
      cnt[static_cast<size_t>(y + 1) * w1 + x + 1] = cnt[static_cast<size_t>(y) * w1 + x + 1] + rc;
    }
  }
  std::vector<uint16_t> out(img.size());
  for (int y = 0; y < height; ++y) {
    const int y0 = std::max(y - r, 0), y1 = std::min(y + r, height - 1) + 1;
    for (int x = 0; x < width; ++x) {
      const int x0 = std::max(x - r, 0), x1 = std::min(x + r, width - 1) + 1;
      // Four corner reads give the window total whatever its size. Unsigned wrap-around in the
      // tables cancels out here as long as the total of one window fits 32 bits.
      auto box = [&](const std::vector<uint32_t>& t) {
        return t[static_cast<size_t>(y1) * w1 + x1] - t[static_cast<size_t>(y0) * w1 + x1] -
               t[static_cast<size_t>(y1) * w1 + x0] + t[static_cast<size_t>(y0) * w1 + x0];
      };
      const uint32_t n = box(cnt);
      // Zeros do not pull the mean down: 0, 100 and 201 give 301 / 2 = 150, rounded down. A zero
      // pixel with non-zero neighbours is filled with their mean, and a window of zeros stays 0.
      out[static_cast<size_t>(y) * width + x] = n ? static_cast<uint16_t>(box(sum) / n) : 0;
    }
  }
  return out;
}

void getSobelGradientDirection(const cv::Mat& src, cv::Mat& grad_x, cv::Mat& grad_y, cv::Mat& direction) {
  cv::Sobel(src, grad_x, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_DEFAULT);
  cv::Sobel(src, grad_y, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_DEFAULT);
  // Angles come out in degrees from 0 to 360, and since rows grow downwards, 90 means that depth
  // increases towards the bottom. FlyingPointNeighbour relies on this convention.
  cv::phase(grad_x, grad_y, direction, true);
}

void cannyOnU16ConvertToU8(const cv::Mat& src, cv::Mat& u8, cv::Mat& edges, double low, double high) {
  double mn = 0, mx = 0;
  cv::minMaxLoc(src, &mn, &mx);
  if (mx - mn > 0) {
    const double s = 255.0 / (mx - mn);
    // Maps the smallest value to 0 and the largest to 255: for 1000 to 3550 the scale is 0.1, and
    // 2000 becomes 100. The Canny thresholds are thus relative to the frame's own range, and a
    // single zero pixel widens it.
    src.convertTo(u8, CV_8U, s, -255.0 * mn / (mx - mn));
  } else {
    // A constant image has no contrast to stretch.
    u8.create(src.size(), CV_8UC1);
    u8.setTo(0);
  }
  cv::Canny(u8, edges, low, high, 3, false);
}

int minamp_process(int rows, int cols, uint16_t* depth, uint16_t* amplitude, int min_amp) {
  if (rows <= 0 || cols <= 0) return 0;
  // The first pass only marks pixels and the second clears them. Clearing at once would change the
  // sums of neighbours still to be examined, also across threads. One byte per pixel lets threads
  // mark different pixels without sharing a word.
  std::vector<uint8_t> mask(static_cast<size_t>(rows) * cols, 0);
  cv::parallel_for_(cv::Range(0, rows), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      for (int y = range.start; y < range.end; ++y) {
                        for (int x = 0; x < cols; ++x) {
                          const int c = depth[static_cast<size_t>(y) * cols + x];
                          if (c == 0) continue;
                          int a = amplitude[static_cast<size_t>(y) * cols + x];
                          // Nearer pixels get a larger weight, and the window sum below adds the
                          // pixel's own amplitude once more. At depth 800 an amplitude of 10
                          // counts 4 x 10 + 10 = 50 before any neighbour, or 20 + 10 = 30 on the
                          // border.
                          a *= c < 500 ? 6 : c < 1000 ? 4 : c < 2000 ? 3 : 2;
                          if (y == 0 || x == 0 || y == rows - 1 || x == cols - 1) a >>= 1;
                          int64_t total = a;
                          for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, rows - 1); ++yy)
                            for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, cols - 1); ++xx) {
                              const size_t i = static_cast<size_t>(yy) * cols + xx;
                              if (std::abs(static_cast<int>(depth[i]) - c) <= 199) total += amplitude[i];
                            }
                          if (total < min_amp) mask[static_cast<size_t>(y) * cols + x] = 1;
                        }
                      }
                    }),
                    static_cast<double>(qv::g_qv_thread_num));
  const int n = rows * cols;
  cv::parallel_for_(cv::Range(0, n), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      for (int i = range.start; i < range.end; ++i)
                        if (mask[i]) depth[i] = amplitude[i] = 0;
                    }),
                    static_cast<double>(qv::g_qv_thread_num));
  return 0;
}

int minamp_process_fast(int rows, int cols, uint16_t* depth, uint16_t* amplitude, int min_amp) {
  if (rows <= 0 || cols <= 0 || rows % 8 != 0 || cols % 8 != 0) return -4;
  const int64_t thr64 = 2 * static_cast<int64_t>(min_amp);
  if (thr64 <= 0) return 0;  // S - a is never below 0
  // The sums below saturate at 65535, so a larger threshold can never be reached and every pixel
  // is cleared. This starts at a min_amp of 32768.
  const bool all = thr64 > 65535;
  const uint16_t thr = static_cast<uint16_t>(std::min<int64_t>(thr64, 65535));
  std::vector<uint8_t> mask(static_cast<size_t>(rows) * cols, 0);
  // Rows padded by one replicated pixel on each side.
  std::vector<uint16_t> pd(3 * static_cast<size_t>(cols + 2)), pa(pd.size());
  // Slots 0, 1 and 2 hold the rows above, at and below y. The padding keeps the last block's
  // eight-lane loads inside the row, which works because cols is a multiple of 8. On a border the
  // padding repeats the pixel itself, so it then counts among its own neighbours.
  auto load_row = [&](int slot, int y) {
    uint16_t* d = &pd[slot * static_cast<size_t>(cols + 2)];
    uint16_t* a = &pa[slot * static_cast<size_t>(cols + 2)];
    std::copy(depth + static_cast<size_t>(y) * cols, depth + static_cast<size_t>(y + 1) * cols, d + 1);
    std::copy(amplitude + static_cast<size_t>(y) * cols, amplitude + static_cast<size_t>(y + 1) * cols, a + 1);
    d[0] = d[1], d[cols + 1] = d[cols];
    a[0] = a[1], a[cols + 1] = a[cols];
  };
  for (int y = 0; y < rows; ++y) {
    load_row(0, std::max(y - 1, 0));
    load_row(1, y);
    load_row(2, std::min(y + 1, rows - 1));
    for (int x = 0; x < cols; x += 8) {
      uint8_t* m = &mask[static_cast<size_t>(y) * cols + x];
      if (all) {
        std::fill(m, m + 8, 1);
        continue;
      }
      const size_t w = cols + 2;
#if CV_SIMD128
      const cv::v_uint16x8 c = cv::v_load(&pd[w + 1 + x]);
      const cv::v_uint16x8 own = cv::v_load(&pa[w + 1 + x]);
      const cv::v_uint16x8 limit = cv::v_setall_u16(200);
      cv::v_uint16x8 s = cv::v_setzero_u16();
      for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) {
          if (dy == 1 && dx == 1) continue;
          const cv::v_uint16x8 nd = cv::v_load(&pd[dy * w + x + dx]);
          const cv::v_uint16x8 na = cv::v_load(&pa[dy * w + x + dx]);
          // The comparison yields all ones or all zeros per lane, so the AND keeps an amplitude
          // only where the depths differ by less than 200.
          s = s + (na & (cv::v_absdiff(nd, c) < limit));  // saturating add
        }
      const cv::v_uint16x8 low = (s - own) < cv::v_setall_u16(thr);  // saturating subtract
      uint16_t flags[8];
      cv::v_store(flags, low);
      for (int k = 0; k < 8; ++k) m[k] = flags[k] ? 1 : 0;
#else
      for (int k = 0; k < 8; ++k) {
        const int c = pd[w + 1 + x + k];
        int s = 0;
        for (int dy = 0; dy < 3; ++dy)
          for (int dx = 0; dx < 3; ++dx)
            if (!(dy == 1 && dx == 1) && std::abs(pd[dy * w + x + k + dx] - c) < 200)
              s = std::min(65535, s + pa[dy * w + x + k + dx]);
        m[k] = std::max(0, s - pa[w + 1 + x + k]) < thr ? 1 : 0;
      }
#endif
    }
  }
  // Clearing waits until all rows are marked, because load_row still reads the unmodified images
  // for the following rows.
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) depth[i] = amplitude[i] = 0;
  return 0;
}

// Only mask values equal to 1 count as set, and the result holds 0 or 1. A row pass followed by a
// column pass gives the full (2 rx + 1) x (2 ry + 1) rectangle at a cost per pixel that does not
// grow with the radii.
std::vector<uint8_t> dilate_mask_fast(const std::vector<uint8_t>& mask, int width, int height, int rx, int ry) {
  if (mask.empty()) return {};
  std::vector<uint8_t> out(mask.size(), 0);
  // A negative radius clips every window to nothing: no pixel is set.
  if (height <= 0 || width <= 0 || rx < 0 || ry < 0) return out;
  std::vector<uint8_t> tmp(mask.size(), 0);
  // Running count of set pixels inside the window, row pass then column pass.
  for (int y = 0; y < height; ++y) {
    const uint8_t* m = &mask[static_cast<size_t>(y) * width];
    uint8_t* t = &tmp[static_cast<size_t>(y) * width];
    int count = 0;
    // Preloads all but the last column of the first window. With rx = 2 it counts columns 0 and 1,
    // x = 0 adds column 2, and x = 3 adds column 5 and drops column 0.
    for (int x = 0; x <= std::min(rx - 1, width - 1); ++x) count += m[x] == 1;
    for (int x = 0; x < width; ++x) {
      if (x + rx < width) count += m[x + rx] == 1;
      if (x - rx - 1 >= 0) count -= m[x - rx - 1] == 1;
      t[x] = count > 0;
    }
  }
  for (int x = 0; x < width; ++x) {
    int count = 0;
    for (int y = 0; y <= std::min(ry - 1, height - 1); ++y) count += tmp[static_cast<size_t>(y) * width + x];
    for (int y = 0; y < height; ++y) {
      if (y + ry < height) count += tmp[static_cast<size_t>(y + ry) * width + x];
      if (y - ry - 1 >= 0) count -= tmp[static_cast<size_t>(y - ry - 1) * width + x];
      out[static_cast<size_t>(y) * width + x] = count > 0;
    }
  }
  return out;
}

// Returns the maximum of each pixel's window, not a list of positions: a non-zero pixel is a local
// maximum where img equals the returned value, and on a plateau several pixels qualify. An even k
// acts like k + 1.
std::vector<uint16_t> findLocalMaxima(const std::vector<uint16_t>& img, int rows, int cols, int k) {
  std::vector<uint16_t> out(img.size(), 0);
  const int r = k / 2;
  if (r < 0 || rows <= 0 || cols <= 0) return out;
  cv::Mat src(rows, cols, CV_16UC1, const_cast<uint16_t*>(img.data()));
  // dst wraps out's memory. Its size and type already match what dilate produces, so the result is
  // written straight into out.
  cv::Mat dst(rows, cols, CV_16UC1, out.data());
  // Pixels outside the image never win: a constant 0 border.
  cv::dilate(src, dst, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1)), cv::Point(-1, -1), 1,
             cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}

void savebin(const std::string& path, const void* data, size_t len) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A file that cannot be opened is skipped silently, and the caller gets no sign of it. An
  // existing file is replaced, and empty data leaves an empty file.
  if (!f) return;
  if (len && data) std::fwrite(data, 1, len, f);
  std::fclose(f);
}
