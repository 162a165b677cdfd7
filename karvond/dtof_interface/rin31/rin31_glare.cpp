// Rin31 glare removal: a point-spread prediction of the glare that bright
// 8 x 8 blocks cast on every 2 x 2 tile's surfaces, a reflectivity floor and
// a local-contrast test, all editing the frame's peak records in place.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_simd_fma.h"
#include "rin30_module.h"
#include "rin31_module.h"

using nlohmann::json;

namespace {

constexpr int kBlock = 8;
constexpr int kTile = 2;

// e^q from the exponent bits; beyond q = 88 the bits would overflow, the
// value is then the largest finite float. Below q = -88 they would turn
// negative (and the product leave int's range below q = -177): the value is
// then what e^q tends to, 0.
float ExpBits(int q) {
  if (q > 88) return FLT_MAX;
  if (q < -88) return 0.0f;
  const int32_t i = static_cast<int32_t>(q * 12102203.0) + 0x3F800000;
  float f;
  std::memcpy(&f, &i, sizeof f);
  return f;
}

void Remove(PeakResult& r, int peak) {
  if (peak == 0)
    r.amp1 = r.dist1 = 0;
  else
    r.amp2 = r.dist2 = 0;
}

}  // namespace

int remove_glare_rin31::init(const json&, std::string, const InputInfo& info, void*) {
  if (!rin31::SensorSupported(info)) return -4;
  rows = info.raw_height;
  cols = info.raw_width;
  return 0;
}

std::shared_ptr<dtof_operator_param_base> remove_glare_rin31::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int remove_glare_rin31::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  if (params.is_object()) {
    dtof::ReadInt(params, "enable_remove_glare", &p->enable_remove_glare);
    dtof::ReadInt(params, "condition_amp", &p->condition_amp);
    dtof::ReadInt(params, "condition_ref", &p->condition_ref);
    dtof::ReadInt(params, "ref_min_degree1", &p->ref_min_degree1);
    dtof::ReadInt(params, "ref_min_degree2", &p->ref_min_degree2);
    dtof::ReadInt(params, "min_reflectivity", &p->min_reflectivity);
    dtof::ReadInt(params, "ref_min_ultra", &p->ref_min_ultra);
    dtof::ReadInt(params, "high_num", &p->high_num);
    dtof::ReadInt(params, "reflect_dis", &p->reflect_dis);
    dtof::ReadInt(params, "min_reflectivity_near", &p->min_reflectivity_near);
    dtof::ReadInt(params, "col_rad1", &p->col_rad1);
    dtof::ReadInt(params, "row_rad1", &p->row_rad1);
    dtof::ReadInt(params, "col_rad2", &p->col_rad2);
    dtof::ReadInt(params, "row_rad2", &p->row_rad2);
    dtof::ReadInt(params, "highlight_scale", &p->highlight_scale);
    dtof::ReadInt(params, "dep_thr1", &p->dep_thr1);
    dtof::ReadInt(params, "dep_thr2", &p->dep_thr2);
    dtof::ReadInt(params, "xishu", &p->xishu);
    auto it = params.find("ratio");
    if (it != params.end() && !it->is_null())
      p->ratio = it->is_boolean() ? (it->get<bool>() ? 1.0f : 0.0f) : it->get<float>();
  }
  RLOG(0, "remove_glare_rin31 >>>> enable_remove_glare:", p->enable_remove_glare, ",condition_amp:", p->condition_amp,
       ",condition_ref:", p->condition_ref, ",ref_min_degree1:", p->ref_min_degree1,
       ",ref_min_degree2:", p->ref_min_degree2, ",min_reflectivity:", p->min_reflectivity,
       ",ref_min_ultra:", p->ref_min_ultra, ",high_num:", p->high_num, ",reflect_dis:", p->reflect_dis,
       ",min_reflectivity_near:", p->min_reflectivity_near, ",col_rad1:", p->col_rad1, ",row_rad1:", p->row_rad1,
       ",col_rad2:", p->col_rad2, ",row_rad2:", p->row_rad2, ",highlight_scale:", p->highlight_scale,
       ",dep_thr1:", p->dep_thr1, ",dep_thr2:", p->dep_thr2, ",xishu:", p->xishu, ",ratio:", p->ratio);
  return 0;
}

namespace {

using GlareParam = remove_glare_rin31::custom_param;

// Largest amplitude of each pixel, eight records at a time.
void Maxima(const PeakResult* rec, int rows, int cols, cv::Mat& amax) {
  amax.create(rows, cols, CV_16UC1);
  for (int y = 0; y < rows; ++y) {
    uint16_t* a = amax.ptr<uint16_t>(y);
    const PeakResult* r = rec + static_cast<size_t>(y) * cols;
    int x = 0;
#if CV_SIMD128
    // Words (0, 1), (2, 3), ... of four records as 32-bit lanes: amplitude 1
    // is the low half of the first, amplitude 2 the high half of the second.
    const cv::v_uint32x4 low16 = cv::v_setall_u32(0xFFFF);
    for (; x + 8 <= cols; x += 8) {
      cv::v_uint32x4 m[2];
      for (int h = 0; h < 2; ++h) {
        cv::v_uint32x4 w01, w23, w45, w67;
        cv::v_load_deinterleave(reinterpret_cast<const uint32_t*>(r + x + 4 * h), w01, w23, w45, w67);
        m[h] = cv::v_max(w01 & low16, cv::v_shr<16>(w23));
      }
      cv::v_store(a + x, cv::v_pack(m[0], m[1]));
    }
#endif
    for (; x < cols; ++x) a[x] = std::max(r[x].amp1, r[x].amp2);
  }
}

// The pixels far below their neighbourhood's mean of non-zero maxima (local
// contrast under 0.2, or no mean at all). The 5 x 5 sums of values and of
// non-zero pixels cover only pixels inside the frame; their floor quotient is
// exact in float (sums below 2^24, quotients below 2^16 whose fractions are
// at least 1/25).
void LowContrast(const cv::Mat& amax, cv::Mat& sum, cv::Mat& count, cv::Mat& nonzero, cv::Mat& low) {
  const int rows = amax.rows, cols = amax.cols;
  low.create(rows, cols, CV_8UC1);
  cv::boxFilter(amax, sum, CV_32S, cv::Size(5, 5), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
  cv::min(amax, 1, nonzero);
  cv::boxFilter(nonzero, count, CV_32S, cv::Size(5, 5), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
  for (int y = 0; y < rows; ++y) {
    const uint16_t* a = amax.ptr<uint16_t>(y);
    const int32_t* s = sum.ptr<int32_t>(y);
    const int32_t* c = count.ptr<int32_t>(y);
    uint8_t* out = low.ptr<uint8_t>(y);
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 zero = cv::v_setzero_f32(), fifth = cv::v_setall_f32(0.2f);
    for (; x + 8 <= cols; x += 8) {
      cv::v_uint32x4 a32[2];
      cv::v_expand(cv::v_load(a + x), a32[0], a32[1]);
      cv::v_int32x4 m32[2];
      for (int h = 0; h < 2; ++h) {
        const cv::v_float32x4 sf = cv::v_cvt_f32(cv::v_load(s + x + 4 * h));
        const cv::v_float32x4 cf = cv::v_cvt_f32(cv::v_load(c + x + 4 * h));
        const cv::v_float32x4 q = cv::v_select(cf == zero, zero, sf / cf);
        const cv::v_float32x4 mean = cv::v_cvt_f32(cv::v_floor(q));
        const cv::v_float32x4 rel = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a32[h])) / mean;
        m32[h] = cv::v_reinterpret_as_s32((mean == zero) | (rel < fifth)) & cv::v_setall_s32(1);
      }
      const cv::v_uint16x8 m16 = cv::v_pack_u(m32[0], m32[1]);
      cv::v_pack_store(out + x, m16);
    }
#endif
    for (; x < cols; ++x) {
      const int mean = c[x] != 0 ? s[x] / c[x] : 0;
      const float rel = mean != 0 ? static_cast<float>(a[x]) / static_cast<float>(mean) : 0.0f;
      out[x] = rel < 0.2f ? 1 : 0;
    }
  }
}

// amax / d truncated toward zero, for amax below 2^16, by one multiply: with
// m = ceil(2^32 / |d|) the error of n x m / 2^32 stays below 1 / |d|.
struct Divider {
  int d;
  uint64_t m = 0;
  explicit Divider(int divisor) : d(divisor) {
    const uint64_t a = d < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
    if (a != 0 && a < 65536) m = ((uint64_t{1} << 32) + a - 1) / a;
  }
  int operator()(uint16_t v) const {
    if (d == 0) return 0;
    if (m == 0) return 0;  // |d| beyond every amplitude
    const int q = static_cast<int>((v * m) >> 32);
    return d < 0 ? -q : q;
  }
};

// e^(a / highlight_scale) of every 16-bit amplitude a, one e^q per quotient.
void ExpOfAmplitudes(int highlight_scale, std::vector<float>& table) {
  table.resize(65536);
  const Divider div(highlight_scale);
  int q_last = div(0);
  float e = ExpBits(q_last);
  for (int a = 0; a < 65536; ++a) {
    const int q = div(static_cast<uint16_t>(a));
    if (q != q_last) q_last = q, e = ExpBits(q);
    table[static_cast<size_t>(a)] = e;
  }
}

// The running sums of one block, taken pixel by pixel in row-major order.
struct BlockSums {
  float energy = 0.0f, a_sum = 1.0f, col_sum = 0.0f, row_sum = 0.0f, best = 0.0f;
  int best_i = 0;
};

glare_block FinishBlock(const PeakResult* rec, const BlockSums& s) {
  glare_block b;
  const PeakResult& r = rec[s.best_i];
  b.depth = static_cast<float>(r.amp1) == s.best ? r.dist1 : r.dist2;
  b.energy = static_cast<float>(s.energy / 40 * 1.2 * 0.25);
  b.centre_x = s.col_sum / s.a_sum;
  b.centre_y = s.row_sum / s.a_sum;
  return b;
}

// The 8 x 8 block with top-left pixel (x0, y0); column holds each column's
// weight and exp_of_amp the exponential of each amplitude.
BlockSums OneBlock(const uint16_t* amax, int cols, int x0, int y0, const float* column, const float* exp_of_amp) {
  BlockSums s;
  for (int y = y0; y < y0 + kBlock; ++y) {
    for (int x = x0; x < x0 + kBlock; ++x) {
      const int i = y * cols + x;
      const float v = amax[i];
      s.energy = std::fma(column[x], exp_of_amp[amax[i]], s.energy);
      s.a_sum += v;
      s.col_sum += static_cast<float>(x * static_cast<int>(amax[i]));
      s.row_sum += static_cast<float>(y * static_cast<int>(amax[i]));
      if (v > s.best) s.best = v, s.best_i = i;
    }
  }
  return s;
}

#if CV_SIMD128 && defined(OV_SIMD_FMA_F32)
// Four neighbouring blocks from (x0, y0) on, one per lane: each lane adds its
// own block's pixels in the same order as OneBlock, so every sum is the same.
void FourBlocks(const uint16_t* amax, int cols, int x0, int y0, const float* column, const float* exp_of_amp,
                BlockSums* out) {
  cv::v_float32x4 energy = cv::v_setzero_f32(), a_sum = cv::v_setall_f32(1.0f), col_sum = cv::v_setzero_f32();
  cv::v_float32x4 row_sum = cv::v_setzero_f32(), best = cv::v_setzero_f32();
  cv::v_int32x4 best_i = cv::v_setzero_s32();
  for (int y = y0; y < y0 + kBlock; ++y) {
    const uint16_t* row = amax + static_cast<size_t>(y) * cols;
    const cv::v_int32x4 yv = cv::v_setall_s32(y), row_start = cv::v_setall_s32(y * cols);
    for (int x = x0; x < x0 + kBlock; ++x) {
      const uint16_t a[4] = {row[x], row[x + kBlock], row[x + 2 * kBlock], row[x + 3 * kBlock]};
      const cv::v_int32x4 ai(a[0], a[1], a[2], a[3]);
      const cv::v_int32x4 xi(x, x + kBlock, x + 2 * kBlock, x + 3 * kBlock);
      const cv::v_float32x4 f(column[x], column[x + kBlock], column[x + 2 * kBlock], column[x + 3 * kBlock]);
      const cv::v_float32x4 g(exp_of_amp[a[0]], exp_of_amp[a[1]], exp_of_amp[a[2]], exp_of_amp[a[3]]);
      energy = qv::simd::FmaF32Rounded(f, g, energy);
      const cv::v_float32x4 v = cv::v_cvt_f32(ai);
      a_sum = a_sum + v;
      col_sum = col_sum + cv::v_cvt_f32(xi * ai);
      row_sum = row_sum + cv::v_cvt_f32(yv * ai);
      const cv::v_float32x4 brighter = v > best;
      best = cv::v_select(brighter, v, best);
      best_i = cv::v_select(cv::v_reinterpret_as_s32(brighter), row_start + xi, best_i);
    }
  }
  float lanes[5][4];
  int index[4];
  cv::v_store(lanes[0], energy);
  cv::v_store(lanes[1], a_sum);
  cv::v_store(lanes[2], col_sum);
  cv::v_store(lanes[3], row_sum);
  cv::v_store(lanes[4], best);
  cv::v_store(index, best_i);
  for (int l = 0; l < 4; ++l) out[l] = BlockSums{lanes[0][l], lanes[1][l], lanes[2][l], lanes[3][l], lanes[4][l], index[l]};
}
#endif

// Energy, amplitude-weighted centre and depth of every whole 8 x 8 block.
void BlockEnergies(const PeakResult* rec, const cv::Mat& amax_image, const float* exp_of_amp,
                   std::vector<glare_block>& blocks) {
  const int rows = amax_image.rows, cols = amax_image.cols;
  const uint16_t* amax = amax_image.ptr<uint16_t>();
  const int bx = cols / kBlock, by = rows / kBlock;
  blocks.assign(static_cast<size_t>(bx) * by, glare_block{});
  // The column weight 1 + 0.0001 (x - 119.5)^2.
  float column[1024];
  std::vector<float> wide;
  float* col = column;
  if (bx * kBlock > 1024) {
    wide.resize(static_cast<size_t>(bx) * kBlock);
    col = wide.data();
  }
  for (int x = 0; x < bx * kBlock; ++x) {
    const double dc = static_cast<double>(x) - 119.5;
    col[x] = static_cast<float>(std::fma(static_cast<double>(0.0001f), dc * dc, 1.0));
  }
  for (int bi = 0; bi < by; ++bi) {
    glare_block* out = blocks.data() + static_cast<size_t>(bi) * bx;
    int bj = 0;
#if CV_SIMD128 && defined(OV_SIMD_FMA_F32)
    for (; bj + 4 <= bx; bj += 4) {
      BlockSums s[4];
      FourBlocks(amax, cols, bj * kBlock, bi * kBlock, col, exp_of_amp, s);
      for (int l = 0; l < 4; ++l) out[bj + l] = FinishBlock(rec, s[l]);
    }
#endif
    for (; bj < bx; ++bj) out[bj] = FinishBlock(rec, OneBlock(amax, cols, bj * kBlock, bi * kBlock, col, exp_of_amp));
  }
}

// The glare the bright blocks of the neighbouring block rows cast on a
// surface at distance t seen by the tile at (x0, y0).
struct GlareModel {
  const GlareParam& p;
  const std::vector<glare_block>& blocks;
  std::vector<std::vector<int>> bright;  // per block row, the blocks above the energy floor
  int bx, by, dep_low;

  GlareModel(const GlareParam& prm, const std::vector<glare_block>& b, int rows, int cols)
      : p(prm), blocks(b), bright(static_cast<size_t>(rows / kBlock)), bx(cols / kBlock), by(rows / kBlock) {
    dep_low = p.dep_thr1 > 0 ? -p.dep_thr1 : p.dep_thr1;
    for (int bi = 0; bi < by; ++bi)
      for (int bj = 0; bj < bx; ++bj)
        if (blocks[static_cast<size_t>(bi) * bx + bj].energy > 20.0f) bright[bi].push_back(bj);
  }

  uint16_t operator()(int t, int x0, int y0) const {
    const int xc = x0 + 1, yc = y0 + 1, b_row = (y0 + 1) / kBlock;
    float sum = 0.0f;
    for (int bi = std::max(b_row - 1, 0); bi < std::min(b_row + 2, by); ++bi) {
      for (int bj : bright[bi]) {
        const glare_block& b = blocks[static_cast<size_t>(bi) * bx + bj];
        const int rel = t - b.depth;
        if (!(dep_low < rel && rel < p.dep_thr2)) continue;
        const int dx = static_cast<int>(std::fabs(b.centre_x - static_cast<float>(xc)));
        const int dy = static_cast<int>(std::fabs(b.centre_y - static_cast<float>(yc)));
        const float r = static_cast<float>(0.9604 * std::max(dx, dy) + 0.3978 * std::min(dx, dy));
        const float w0 = 1.0f / (r + 1.0f) + static_cast<float>(p.xishu) / (r * r + 1.0f);
        double wd = static_cast<double>(w0) + 0.05 / static_cast<double>(static_cast<float>(std::abs(dx - 120)) + 2.0f);
        if (yc >= 40 && yc <= 64) {
          const float ed = std::fabs(b.centre_x + static_cast<float>(xc) - 240.0f);
          wd += static_cast<double>(4.5f / (ed * ed + 15.0f));
        }
        float c = b.energy * std::min(static_cast<float>(wd), 0.5f);
        if (bi != b_row) c *= p.ratio;
        sum += c;
      }
    }
    return dtof_glare::GlareLevel(sum);
  }
};

// Reflectivity d x (a / 10^6) x d of one return.
float Reflectivity(uint16_t amp, uint16_t dist) {
  const float d = dist;
  return d * ((static_cast<float>(amp) * 0.000001f) * d);
}

// Every 2 x 2 tile on its own: its main and second surface, the glare
// predicted at each, the windows around them and the removal of its returns
// inside them. A tile reads and writes only its own records, so the tiles
// need not wait for each other.
void RemoveByTiles(PeakResult* rec, int rows, int cols, const GlareModel& glare) {
  const int tiles_x = static_cast<int>(std::ceil(cols * 0.5f));
  const int tiles_y = static_cast<int>(std::ceil(rows * 0.5f));
  cv::parallel_for_(cv::Range(0, tiles_y), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      for (int ty = range.start; ty < range.end; ++ty) {
                        const int y0 = ty * kTile, y1 = std::min(y0 + kTile, rows);
                        for (int tx = 0; tx < tiles_x; ++tx) {
                          const int x0 = tx * kTile, x1 = std::min(x0 + kTile, cols);
                          int dist[2 * kTile * kTile];
                          int n = 0;
                          for (int y = y0; y < y1; ++y)
                            for (int x = x0; x < x1; ++x) {
                              const PeakResult& r = rec[static_cast<size_t>(y) * cols + x];
                              if (r.dist1) dist[n++] = r.dist1;
                              if (r.dist2) dist[n++] = r.dist2;
                            }
                          if (n == 0) continue;
                          std::pair<int, int> pairs[2];
                          glare_window windows[2];
                          const int count = dtof_glare::BuildWindows(
                              pairs,
                              dtof_glare::TilePairs(
                                  dtof_glare::MakeTile(100, [&](int t) { return glare(t, x0, y0); }, dist, n), pairs),
                              100, windows);
                          if (count == 0) continue;
                          for (int y = y0; y < y1; ++y)
                            for (int x = x0; x < x1; ++x) {
                              PeakResult& r = rec[static_cast<size_t>(y) * cols + x];
                              dtof_glare::RemoveInWindows(windows, count, &r.amp1, &r.dist1, 5000);
                              dtof_glare::RemoveInWindows(windows, count, &r.amp2, &r.dist2, 5000);
                            }
                        }
                      }
                    }));
}

// Returns below the reflectivity floor and pixels of low local contrast are
// cleared. A return the windows cleared has reflectivity 0 and stays cleared,
// so the floor may be judged after them.
void ApplyFloors(PeakResult* rec, const cv::Mat& low, int rows, int cols, float floor) {
  cv::parallel_for_(cv::Range(0, rows), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      for (int y = range.start; y < range.end; ++y) {
                        PeakResult* r = rec + static_cast<size_t>(y) * cols;
                        const uint8_t* l = low.ptr<uint8_t>(y);
                        int x = 0;
#if CV_SIMD128
                        // Four records as 32-bit word pairs: amplitude 1 and
                        // distance 1 are the low halves of pairs 0 and 1,
                        // amplitude 2 and distance 2 the high halves of
                        // pairs 1 and 2.
                        const cv::v_uint32x4 lo = cv::v_setall_u32(0xFFFF), hi = cv::v_setall_u32(0xFFFF0000u);
                        const cv::v_float32x4 f = cv::v_setall_f32(floor), micro = cv::v_setall_f32(0.000001f);
                        for (; x + 4 <= cols; x += 4) {
                          uint32_t* p = reinterpret_cast<uint32_t*>(r + x);
                          cv::v_uint32x4 w01, w23, w45, w67;
                          cv::v_load_deinterleave(p, w01, w23, w45, w67);
                          // The mask row starts anywhere when the width is
                          // no multiple of four; the four bytes are read as
                          // one aligned word.
                          alignas(4) uint8_t l4[4];
                          std::memcpy(l4, l + x, sizeof(l4));
                          const cv::v_uint32x4 masked = cv::v_load_expand_q(l4) != cv::v_setzero_u32();
                          auto below = [&](const cv::v_uint32x4& a, const cv::v_uint32x4& d) {
                            const cv::v_float32x4 df = cv::v_cvt_f32(cv::v_reinterpret_as_s32(d));
                            const cv::v_float32x4 af = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a));
                            return cv::v_reinterpret_as_u32(df * ((af * micro) * df) < f) | masked;
                          };
                          const cv::v_uint32x4 gone1 = below(w01 & lo, w23 & lo) & lo;
                          const cv::v_uint32x4 gone2 = below(cv::v_shr<16>(w23), cv::v_shr<16>(w45)) & hi;
                          w01 = w01 & ~gone1;
                          w23 = w23 & ~(gone1 | gone2);
                          w45 = w45 & ~gone2;
                          cv::v_store_interleave(p, w01, w23, w45, w67);
                        }
#endif
                        for (; x < cols; ++x) {
                          if (Reflectivity(r[x].amp1, r[x].dist1) < floor) Remove(r[x], 0);
                          if (Reflectivity(r[x].amp2, r[x].dist2) < floor) Remove(r[x], 1);
                          if (l[x]) Remove(r[x], 0), Remove(r[x], 1);
                        }
                      }
                    }));
}

}  // namespace

int remove_glare_rin31::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                             std::shared_ptr<dtof_operator_param_base> param, void*) {
  PackDataHistogram* e = rin31::RawHistElement(packs, pp);
  if (e == nullptr) return -1;
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -4;
  if (p->enable_remove_glare == 0) return 0;
  PeakResult* rec = rin31::PeakRecords(*e, rows, cols);
  if (rec == nullptr) return -4;
  Maxima(rec, rows, cols, amax_);
  LowContrast(amax_, sum_, count_, nonzero_, low_);
  if (exp_of_amp_.empty() || exp_scale_ != p->highlight_scale) {
    ExpOfAmplitudes(p->highlight_scale, exp_of_amp_);
    exp_scale_ = p->highlight_scale;
  }
  std::vector<glare_block> blocks;
  BlockEnergies(rec, amax_, exp_of_amp_.data(), blocks);
  RemoveByTiles(rec, rows, cols, GlareModel(*p, blocks, rows, cols));
  ApplyFloors(rec, low_, rows, cols, static_cast<float>(p->min_reflectivity));
  return 0;
}

RIN31_AUTO_REGISTER();
