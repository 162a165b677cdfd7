// Rin30 point-spread glare prediction: the frame is condensed into 10 x 10
// blocks, every 8 x 8 tile predicts the glare those blocks cast at its
// surfaces, and returns weaker than the prediction of the window holding
// their distance are removed.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ov_common_inside.h"
#include "rin30_module.h"

namespace dtof_glare {

namespace {

// Stable insertion sort: the lists are a few dozen entries, sorted per tile.
template <class T, class Less>
void SmallStableSort(T* v, size_t n, Less less) {
  // The loop starts at the second entry, so lists of zero or one entries are left untouched.
  for (size_t i = 1; i < n; ++i) {
    T x = v[i];
    size_t j = i;
    // Shifting stops at an equal entry because less is strict. That keeps ties in their input
    // order, which the group choice in TileDepths relies on.
    for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

}  // namespace

bool TileDepths(int* dist, int n, int second_gap, int* main_depth, int* second_depth) {
  *main_depth = 0;
  *second_depth = 0;
  if (n <= 0) return false;
  // Distances within 100 of each other form one group: no second surface.
  int lo = dist[0], hi = dist[0];
  long sum = 0;
  for (int i = 0; i < n; ++i) lo = std::min(lo, dist[i]), hi = std::max(hi, dist[i]), sum += dist[i];
  // When the whole spread is at most 100, no two neighbours can be 101 apart, so the grouped path
  // would give the same single mean. This exit saves the sort.
  if (hi - lo < 101) {
    *main_depth = static_cast<int>(sum / n);
    return true;
  }
  SmallStableSort(dist, static_cast<size_t>(n), [](int a, int b) { return a < b; });
  // Sum and count per group: on the stack (left unset until used) for the
  // few distances of a small tile, else in a list kept by the thread.
  struct Group {
    long sum;
    int count;
  };
  constexpr int kFew = 16;
  Group few[kFew];
  thread_local std::vector<Group> many;
  Group* groups = few;
  // There can be at most one group per distance, so n entries are enough for either storage.
  if (n > kFew) {
    many.resize(static_cast<size_t>(n));
    groups = many.data();
  }
  int count = 0;
  for (int i = 0; i < n; ++i) {
    // Only the gap to the previous distance counts, so a group can span more than 100: 1000, 1090,
    // 1180 stay together, while 1300 after 1180 opens a new group.
    if (i == 0 || dist[i] - dist[i - 1] >= 101) groups[count++] = Group{0, 0};
    groups[count - 1].sum += dist[i];
    groups[count - 1].count += 1;
  }
  // Groups were created in ascending distance, so with a stable sort the nearer of two equally
  // populated groups comes first and becomes the main surface.
  SmallStableSort(groups, static_cast<size_t>(count), [](const Group& a, const Group& b) { return a.count > b.count; });
  *main_depth = static_cast<int>(groups[0].sum / groups[0].count);
  // Groups now run from most to least populated, so the first one far enough away is also the
  // largest such group. With a main mean of 1000 and a gap of 500, a mean of 1300 is passed over
  // and 1600 is taken.
  for (int g = 1; g < count; ++g) {
    const int mean = static_cast<int>(groups[g].sum / groups[g].count);
    if (std::abs(mean - *main_depth) >= second_gap) {
      *second_depth = mean;
      break;
    }
  }
  return true;
}

bool TileDepths(std::vector<std::pair<int, int>>& pairs, int second_gap, int* main_depth, int* second_depth) {
  // The distances are copied because the other overload may sort them; the caller's pairs keep
  // their order. The list stays with the thread, so its capacity is reused from tile to tile.
  thread_local std::vector<int> dist;
  dist.clear();
  for (const auto& p : pairs) dist.push_back(p.second);
  return TileDepths(dist.data(), static_cast<int>(dist.size()), second_gap, main_depth, second_depth);
}

int BuildWindows(std::pair<int, int>* level_dist, int n, int half, glare_window* out) {
  // A negative n would turn into a huge size_t, hence the lower limit of 0.
  SmallStableSort(level_dist, static_cast<size_t>(std::max(n, 0)),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const int d = level_dist[i].second;
    const uint16_t level = static_cast<uint16_t>(level_dist[i].first);
    // The test uses the previous distance, not the window's edge, so separate windows may overlap.
    // With half 500, distances 2000, 2080 and 2300 give (1500, 2580) and (1800, 2800).
    if (i > 0 && d < level_dist[i - 1].second + 101) {
      out[count - 1].upper = d + half;
      out[count - 1].level = std::max(out[count - 1].level, level);
    } else {
      out[count++] = {d - half, d + half, level};
    }
  }
  return count;
}

void BuildWindows(std::vector<std::pair<int, int>>& level_dist, int half, std::vector<glare_window>* out) {
  // Room for one window per pair must exist before the pointer version writes; the second resize
  // then trims the list to the number returned.
  out->resize(level_dist.size());
  out->resize(static_cast<size_t>(
      BuildWindows(level_dist.data(), static_cast<int>(level_dist.size()), half, out->data())));
}

bool RemoveInWindows(const glare_window* windows, int n, uint16_t* amp, uint16_t* dist, int amp_cap) {
  for (int i = 0; i < n; ++i) {
    const glare_window& w = windows[i];
    // Both bounds and the level are exclusive, so an amplitude equal to the level stays. A window
    // that holds the distance but has too low a level does not end the search: a later overlapping
    // one can still clear the return.
    if (w.lower < *dist && *dist < w.upper && *amp < w.level && *amp < amp_cap) {
      *amp = 0;
      *dist = 0;
      return true;
    }
  }
  return false;
}

uint16_t GlareLevel(float sum) {
  // Written as a negation so that NaN also gives 0; converting NaN or a value outside the 16-bit
  // range to an integer is undefined.
  if (!(sum > 0.0f)) return 0;
  if (sum >= 65535.0f) return 65535;
  return static_cast<uint16_t>(sum);
}

}  // namespace dtof_glare

namespace {

constexpr int kBlock = 10;
constexpr int kTile = 8;

// e^v from the exponent bits (selector 0 only).
float FastExp(float v) {
  // The factor is about 2^23 / ln 2: a float's exponent starts at bit 23, so adding v / ln 2 in
  // those units to the bit pattern of 1.0 approximates e^v. For v = 0 the result is exactly 1.0.
  const double q = static_cast<double>(v) * 12102203.0;
  const double bits = std::min(std::max(q, -1065353216.0), 1073741823.0 - 1065353216.0);
  const int32_t i = static_cast<int32_t>(bits) + 0x3F800000;
  float f;
  std::memcpy(&f, &i, sizeof f);
  return f;
}

float Weight(int dx, int dy, int fn) {
  // Approximates the Euclidean length without a square root: offsets 30 and 40 give 0.9604 * 40 +
  // 0.3978 * 30 = 50.35 instead of 50.
  const float r = static_cast<float>(0.9604 * std::max(dx, dy) + 0.3978 * std::min(dx, dy));
  const float w = 1.0f / (r + 1.0f) + 4.0f / (r * r + 1.0f);
  if (fn == 0) return w;
  double wd = w;
  // These terms add weight around horizontal offsets of 70, 120 and 90 whatever dy is; the + 1
  // keeps the divisors above zero. At dx = 90 they add about 0.308 in total.
  wd += 0.1 / (std::abs(dx - 70) + 1);
  wd += 0.1 / (std::abs(dx - 120) + 1);
  wd += 0.3 / (std::abs(dx - 90) + 1);
  return static_cast<float>(wd);
}

}  // namespace

int remove_glare_psf_rin30_impl(std::vector<cv::Mat>& images, float highlight_scale, int dep_thr1, int dep_thr2,
                                int fn) {
  if (images.empty() || images[0].empty()) {
    if (qv::g_qv_log_level <= 2) qv::LogLine(2, "rin30_module.cpp", __LINE__, __FUNCTION__, "empty image");
    return 1;
  }
  const int rows = images[0].rows, cols = images[0].cols;
  // The size is tested first, since begin() + 4 is valid only with four planes. The type test
  // matters because at<uint16_t> below reads the pixels as 16-bit values.
  if (images.size() < 4 || std::any_of(images.begin(), images.begin() + 4, [&](const cv::Mat& m) {
        return m.rows != rows || m.cols != cols || m.type() != CV_16UC1;
      })) {
    if (qv::g_qv_log_level <= 2)
      qv::LogLine(2, "rin30_module.cpp", __LINE__, __FUNCTION__, "empty image",
                  ": four 16-bit planes of one size needed");
    return 1;
  }
  cv::Mat& a1 = images[0];
  cv::Mat& d1 = images[1];
  cv::Mat& a2 = images[2];
  cv::Mat& d2 = images[3];
  // The lower limit is made non-positive whichever sign the caller uses: 300 and -300 both give
  // -300.
  const int dep_low = dep_thr1 > 0 ? -dep_thr1 : dep_thr1;

  // Blocks: only whole 10 x 10 blocks; pixels beyond them belong to none.
  const int bx = cols / kBlock, by = rows / kBlock;
  std::vector<glare_block> blocks(static_cast<size_t>(bx) * by);
  for (int bi = 0; bi < by; ++bi) {
    for (int bj = 0; bj < bx; ++bj) {
      float psf_sum = 0.0f, a_sum = 0.0f, x_sum = 0.0f, y_sum = 0.0f, best = 0.0f;
      int best_r = 0, best_c = 0;
      for (int y = bi * kBlock; y < bi * kBlock + kBlock; ++y) {
        for (int x = bj * kBlock; x < bj * kBlock + kBlock; ++x) {
          const uint16_t ai = std::max(a1.at<uint16_t>(y, x), a2.at<uint16_t>(y, x));
          const float a = ai;
          const float v = a / highlight_scale;
          psf_sum += fn == 0 ? FastExp(v) : v * v;
          a_sum += a;
          x_sum += static_cast<float>(static_cast<int64_t>(ai) * x);
          y_sum += static_cast<float>(static_cast<int64_t>(ai) * y);
          // The strict comparison keeps the first of equally bright pixels in row order.
          if (a > best) best = a, best_r = y, best_c = x;
        }
      }
      glare_block& b = blocks[static_cast<size_t>(bi) * bx + bj];
      // If both planes hold the same peak amplitude at that pixel, the distance comes from the
      // first plane.
      b.depth = static_cast<float>(a1.at<uint16_t>(best_r, best_c)) == best ? d1.at<uint16_t>(best_r, best_c)
                                                                            : d2.at<uint16_t>(best_r, best_c);
      // A psf_sum of 4000 gives 4000 / 40 * 1.2 * 0.25 = 30, which passes the energy limit of 20
      // in glare.
      b.energy = static_cast<float>(psf_sum / 40 * 1.2 * 0.25);
      // An all-zero block divides 0 by 0 here. Its energy is at most 0.75, so glare skips it
      // before the centre is converted to an integer.
      b.centre_x = x_sum / a_sum;
      b.centre_y = y_sum / a_sum;
    }
  }

  // 0.125 is 1 / kTile and must change with it. Rounding up gives a partial tile at the edge: 100
  // columns make 13 tiles, the last one 4 wide.
  const int tiles_x = static_cast<int>(std::ceil(cols * 0.125f));
  const int tiles_y = static_cast<int>(std::ceil(rows * 0.125f));
  std::vector<glare_tile> tiles(static_cast<size_t>(tiles_x) * tiles_y);

  auto glare = [&](int t, int x0, int y0) {
    // Blocks from up to three block rows around the tile count, over the full frame width. A tile
    // at y0 = 16 uses block rows 0 to 2.
    const int b_row = (y0 + 1) / kBlock;
    float sum = 0.0f;
    for (int bi = std::max(b_row - 1, 0); bi < std::min(b_row + 2, by); ++bi) {
      for (int bj = 0; bj < bx; ++bj) {
        const glare_block& b = blocks[static_cast<size_t>(bi) * bx + bj];
        // With limits of 300 and 600, a block at distance 2000 acts only on surfaces strictly
        // between 1700 and 2600.
        const int rel = t - b.depth;
        if (!(dep_low < rel && rel < dep_thr2 && b.energy > 20.0f)) continue;
        const int dx = static_cast<int>(std::fabs(b.centre_x - static_cast<float>(x0 + 4)));
        const int dy = static_cast<int>(std::fabs(b.centre_y - static_cast<float>(y0 + 4)));
        // The weight reaches 5 at zero offset, so the cap limits one block's share to half its
        // energy.
        sum = std::fma(b.energy, std::min(Weight(dx, dy, fn), 0.5f), sum);
      }
    }
    return dtof_glare::GlareLevel(sum);
  };

  // Each range writes only the tiles of its own rows and just reads the planes and blocks, so no
  // locking is needed.
  cv::parallel_for_(cv::Range(0, tiles_y), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      std::vector<std::pair<int, int>> pairs;
                      for (int ty = range.start; ty < range.end; ++ty) {
                        for (int tx = 0; tx < tiles_x; ++tx) {
                          const int y0 = ty * kTile, x0 = tx * kTile;
                          pairs.clear();
                          for (int y = y0; y < std::min(y0 + kTile, rows); ++y)
                            for (int x = x0; x < std::min(x0 + kTile, cols); ++x) {
                              if (d1.at<uint16_t>(y, x))
                                pairs.push_back({a1.at<uint16_t>(y, x), d1.at<uint16_t>(y, x)});
                              if (d2.at<uint16_t>(y, x))
                                pairs.push_back({a2.at<uint16_t>(y, x), d2.at<uint16_t>(y, x)});
                            }
                          tiles[static_cast<size_t>(ty) * tiles_x + tx] =
                              dtof_glare::MakeTile(500, [&](int t) { return glare(t, x0, y0); }, pairs);
                        }
                      }
                    }));

  const int n_tiles = tiles_x * tiles_y;
  // Removal is a separate pass because every prediction must come from unedited planes, and a tile
  // also needs records of the rows above and below, which another range may have filled.
  cv::parallel_for_(
      cv::Range(0, tiles_y), qv::LambdaParallelLoopBody([&](cv::Range range) {
        std::vector<std::pair<int, int>> pairs;
        std::vector<glare_window> windows;
        const int offsets[5] = {-1, 0, 1, -tiles_x, tiles_x};
        for (int ty = range.start; ty < range.end; ++ty) {
          for (int tx = 0; tx < tiles_x; ++tx) {
            const int i = ty * tiles_x + tx;
            pairs.clear();
            for (int o : offsets) {
              if (i + o < 0 || i + o >= n_tiles) continue;
              dtof_glare::AddTilePairs(tiles[static_cast<size_t>(i + o)], &pairs);
            }
            if (pairs.empty()) continue;
            dtof_glare::BuildWindows(pairs, 500, &windows);
            const int y0 = ty * kTile, x0 = tx * kTile;
            for (int y = y0; y < std::min(y0 + kTile, rows); ++y)
              for (int x = x0; x < std::min(x0 + kTile, cols); ++x) {
                // The cap of 65536 lies above every 16-bit amplitude, so only the window level
                // decides here.
                dtof_glare::RemoveInWindows(windows, &a1.at<uint16_t>(y, x), &d1.at<uint16_t>(y, x), 65536);
                dtof_glare::RemoveInWindows(windows, &a2.at<uint16_t>(y, x), &d2.at<uint16_t>(y, x), 65536);
              }
          }
        }
      }));
  return 0;
}
