// The Rin31 glare removal as a plain per-pixel loop: the reference the
// operator's result must match word for word.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "rin30_module.h"
#include "rin31_module.h"

namespace glare_ref {

constexpr int kBlock = 8;
constexpr int kTile = 2;

// Approximates e to the power q by building the float's bits: q is scaled into the exponent field
// and added to the bits of 1.0, so q = 0 gives exactly 1. From 89 on the bits would pass those of
// infinity and read as NaN.
inline float ExpBits(int q) {
  if (q > 88) return FLT_MAX;
  const int32_t i = static_cast<int32_t>(q * 12102203.0) + 0x3F800000;
  float f;
  std::memcpy(&f, &i, sizeof f);
  return f;
}

// Amplitude and distance are cleared together, so no half-valid peak remains.
inline void Remove(PeakResult& r, int peak) {
  if (peak == 0)
    r.amp1 = r.dist1 = 0;
  else
    r.amp2 = r.dist2 = 0;
}

// Works in place on rec. Brightness, reflectivity and block data are taken first, from the
// untouched peaks; then tiles collect glare levels, peaks inside the glare windows are removed,
// and the reflectivity and mask tests run last. Moving a removal earlier would change the inputs
// of the later steps.
inline void RemoveGlare(PeakResult* rec, int rows, int cols, const remove_glare_rin31::custom_param& p) {
  const size_t n = static_cast<size_t>(rows) * cols;

  std::vector<uint16_t> amax(n);
  cv::parallel_for_(cv::Range(0, rows), ([&](cv::Range range) {
                      for (size_t i = static_cast<size_t>(range.start) * cols;
                           i < static_cast<size_t>(range.end) * cols; ++i)
                        amax[i] = std::max(rec[i].amp1, rec[i].amp2);
                    }));
  std::vector<float> ref1(n), ref2(n);
  for (size_t i = 0; i < n; ++i) {
    const float d1 = rec[i].dist1, d2 = rec[i].dist2;
    // Amplitude times squared distance, scaled by one millionth: 500 at 2000 gives 2000. The
    // grouping of the products fixes the float rounding, which matters for a word-for-word match.
    ref1[i] = d1 * ((static_cast<float>(rec[i].amp1) * 0.000001f) * d1);
    ref2[i] = d2 * ((static_cast<float>(rec[i].amp2) * 0.000001f) * d2);
  }
  const std::vector<uint16_t> mean = meanFilter(amax, cols, rows, 5);
  std::vector<uint8_t> mask(n, 0);
  for (size_t i = 0; i < n && i < mean.size(); ++i) {
    // A pixel below a fifth of its local mean is masked: 15 against 100 gives 0.15. A zero mean
    // gives 0 and is masked too.
    const float rel = mean[i] != 0 ? static_cast<float>(amax[i]) / static_cast<float>(mean[i]) : 0.0f;
    mask[i] = rel < 0.2f ? 1 : 0;
  }
  // The lower depth limit is made negative whichever sign the parameter has, so 500 and -500 act
  // alike.
  const int dep_low = p.dep_thr1 > 0 ? -p.dep_thr1 : p.dep_thr1;

  // Blocks: whole 8 x 8 blocks only; pixels beyond them belong to none.
  const int bx = cols / kBlock, by = rows / kBlock;
  std::vector<glare_block> blocks(static_cast<size_t>(bx) * by);
  for (int bi = 0; bi < by; ++bi) {
    for (int bj = 0; bj < bx; ++bj) {
      // a_sum starts at 1 so that a dark block does not divide by zero; its centre becomes 0, 0.
      float energy = 0.0f, a_sum = 1.0f, col_sum = 0.0f, row_sum = 0.0f, best = 0.0f;
      size_t best_i = 0;
      for (int y = bi * kBlock; y < bi * kBlock + kBlock; ++y) {
        for (int x = bj * kBlock; x < bj * kBlock + kBlock; ++x) {
          const size_t i = static_cast<size_t>(y) * cols + x;
          const float v = amax[i];
          const int q = p.highlight_scale != 0 ? amax[i] / p.highlight_scale : 0;
          const double dc = x - 119.5;
          // The gain grows from the middle of 240 columns toward the sides, reaching about 2.43 at
          // column 0. The fused operations here and below round once, so splitting them could
          // change the last bit.
          const float f = static_cast<float>(std::fma(static_cast<double>(0.0001f), dc * dc, 1.0));
          energy = std::fma(f, ExpBits(q), energy);
          a_sum += v;
          col_sum += static_cast<float>(x * static_cast<int>(amax[i]));
          row_sum += static_cast<float>(y * static_cast<int>(amax[i]));
          // The first of equally bright pixels wins. In a dark block best_i stays 0, but with 240
          // columns its energy is near 1 at most, so it is not listed as bright and its depth goes
          // unused.
          if (v > best) best = v, best_i = i;
        }
      }
      glare_block& b = blocks[static_cast<size_t>(bi) * bx + bj];
      b.depth = static_cast<float>(rec[best_i].amp1) == best ? rec[best_i].dist1 : rec[best_i].dist2;
      // The factors amount to 0.0075, so the floor of 20 below needs a gained sum of about 2667.
      b.energy = static_cast<float>(energy / 40 * 1.2 * 0.25);
      b.centre_x = col_sum / a_sum;
      b.centre_y = row_sum / a_sum;
    }
  }

  // Only blocks above the energy floor can cast glare; list them per block row.
  std::vector<std::vector<int>> bright(static_cast<size_t>(by));
  for (int bi = 0; bi < by; ++bi)
    for (int bj = 0; bj < bx; ++bj)
      if (blocks[static_cast<size_t>(bi) * bx + bj].energy > 20.0f) bright[bi].push_back(bj);

  // Rounding up keeps a partial tile at an odd edge, so the last row and column are covered.
  const int tiles_x = static_cast<int>(std::ceil(cols * 0.5f));
  const int tiles_y = static_cast<int>(std::ceil(rows * 0.5f));
  std::vector<glare_tile> tiles(static_cast<size_t>(tiles_x) * tiles_y);
  // Adds up the glare that bright blocks in the tile's own block row and the two adjacent ones
  // cast at depth t. Blocks in any column count, as long as their depth is close enough to t.
  auto glare = [&](int t, int x0, int y0) {
    const int xc = x0 + 1, yc = y0 + 1, b_row = (y0 + 1) / kBlock;
    float sum = 0.0f;
    for (int bi = std::max(b_row - 1, 0); bi < std::min(b_row + 2, by); ++bi) {
      for (int bj : bright[bi]) {
        const glare_block& b = blocks[static_cast<size_t>(bi) * bx + bj];
        const int rel = t - b.depth;
        if (!(dep_low < rel && rel < p.dep_thr2)) continue;
        const int dx = static_cast<int>(std::fabs(b.centre_x - static_cast<float>(xc)));
        const int dy = static_cast<int>(std::fabs(b.centre_y - static_cast<float>(yc)));
        // Estimates the straight-line distance without a root: offsets 3 and 4 give about 5.04
        // instead of 5.
        const float r = static_cast<float>(0.9604 * std::max(dx, dy) + 0.3978 * std::min(dx, dy));
        const float w0 = 1.0f / (r + 1.0f) + static_cast<float>(p.xishu) / (r * r + 1.0f);
        // This term peaks when the block lies 120 columns from the tile; the added 2 keeps the
        // divisor above zero.
        double wd = static_cast<double>(w0) + 0.05 / static_cast<double>(static_cast<float>(std::abs(dx - 120)) + 2.0f);
        if (yc >= 40 && yc <= 64) {
          // ed is zero when block and tile mirror each other about column 120, such as columns 30
          // and 210, and then adds 0.3.
          const float ed = std::fabs(b.centre_x + static_cast<float>(xc) - 240.0f);
          wd += static_cast<double>(4.5f / (ed * ed + 15.0f));
        }
        // The cap limits one block to half its energy, however close it is.
        float c = b.energy * std::min(static_cast<float>(wd), 0.5f);
        if (bi != b_row) c *= p.ratio;
        sum += c;
      }
    }
    return dtof_glare::GlareLevel(sum);
  };

  // This pass reads rec and writes one tile per step, so the row ranges can run in parallel.
  cv::parallel_for_(cv::Range(0, tiles_y), ([&](cv::Range range) {
                      std::vector<std::pair<int, int>> pairs;
                      for (int ty = range.start; ty < range.end; ++ty)
                        for (int tx = 0; tx < tiles_x; ++tx) {
                          const int y0 = ty * kTile, x0 = tx * kTile;
                          pairs.clear();
                          for (int y = y0; y < std::min(y0 + kTile, rows); ++y)
                            for (int x = x0; x < std::min(x0 + kTile, cols); ++x) {
                              const PeakResult& r = rec[static_cast<size_t>(y) * cols + x];
                              if (r.dist1) pairs.push_back({r.amp1, r.dist1});
                              if (r.dist2) pairs.push_back({r.amp2, r.dist2});
                            }
                          tiles[static_cast<size_t>(ty) * tiles_x + tx] =
                              dtof_glare::MakeTile(pairs, 100, [&](int t) { return glare(t, x0, y0); });
                        }
                    }));

  cv::parallel_for_(cv::Range(0, tiles_y), ([&](cv::Range range) {
                      std::vector<std::pair<int, int>> pairs;
                      std::vector<glare_window> windows;
                      for (int ty = range.start; ty < range.end; ++ty)
                        for (int tx = 0; tx < tiles_x; ++tx) {
                          pairs.clear();
                          dtof_glare::AddTilePairs(tiles[static_cast<size_t>(ty) * tiles_x + tx], &pairs);
                          // A tile with no pairs leaves its pixels untouched.
                          if (pairs.empty()) continue;
                          dtof_glare::BuildWindows(pairs, 100, &windows);
                          const int y0 = ty * kTile, x0 = tx * kTile;
                          // Tiles do not overlap, so parallel ranges write separate pixels.
                          for (int y = y0; y < std::min(y0 + kTile, rows); ++y)
                            for (int x = x0; x < std::min(x0 + kTile, cols); ++x) {
                              PeakResult& r = rec[static_cast<size_t>(y) * cols + x];
                              dtof_glare::RemoveInWindows(windows, &r.amp1, &r.dist1, 5000);
                              dtof_glare::RemoveInWindows(windows, &r.amp2, &r.dist2, 5000);
                            }
                        }
                    }));

  const float floor = static_cast<float>(p.min_reflectivity);
  cv::parallel_for_(cv::Range(0, rows), ([&](cv::Range range) {
                      for (size_t i = static_cast<size_t>(range.start) * cols;
                           i < static_cast<size_t>(range.end) * cols; ++i) {
                        // The test uses reflectivity from before the glare removal. An absent peak
                        // has 0 there, and clearing a peak twice changes nothing.
                        if (ref1[i] < floor) Remove(rec[i], 0);
                        if (ref2[i] < floor) Remove(rec[i], 1);
                        if (mask[i]) Remove(rec[i], 0), Remove(rec[i], 1);
                      }
                    }));
}

}  // namespace glare_ref
