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

#include "rin30_module.h"
#include "rin31_module.h"

using nlohmann::json;

namespace {

constexpr int kBlock = 8;
constexpr int kTile = 2;

// e^q from the exponent bits; beyond q = 88 the bits would overflow, the
// value is then the largest finite float.
float ExpBits(int q) {
  if (q > 88) return FLT_MAX;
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

// Largest amplitude of each pixel, and the pixels far below their
// neighbourhood's mean of non-zero maxima (local contrast under 0.2, or no
// mean at all). The 5 x 5 sums of values and of non-zero pixels cover only
// pixels inside the frame; their floor quotient is exact in float (sums
// below 2^24, quotients below 2^16 whose fractions are at least 1/25).
void AmplitudeMaxima(const PeakResult* rec, int rows, int cols, cv::Mat& amax, cv::Mat& low) {
  amax.create(rows, cols, CV_16UC1);
  low.create(rows, cols, CV_8UC1);
  for (int y = 0; y < rows; ++y) {
    uint16_t* a = amax.ptr<uint16_t>(y);
    const PeakResult* r = rec + static_cast<size_t>(y) * cols;
    for (int x = 0; x < cols; ++x) a[x] = std::max(r[x].amp1, r[x].amp2);
  }
  cv::Mat sum, count, nonzero;
  cv::boxFilter(amax, sum, CV_32S, cv::Size(5, 5), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
  cv::compare(amax, 0, nonzero, cv::CMP_NE);
  cv::boxFilter(nonzero / 255, count, CV_32S, cv::Size(5, 5), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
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

// Energy, amplitude-weighted centre and depth of every whole 8 x 8 block.
void BlockEnergies(const PeakResult* rec, const cv::Mat& amax_image, int rows, int cols, int highlight_scale,
                   std::vector<glare_block>& blocks) {
  const uint16_t* amax = amax_image.ptr<uint16_t>();
  const int bx = cols / kBlock, by = rows / kBlock;
  blocks.assign(static_cast<size_t>(bx) * by, glare_block{});
  // The column weight 1 + 0.0001 (x - 119.5)^2, and e^q for every quotient.
  std::vector<float> column(static_cast<size_t>(bx) * kBlock);
  for (size_t x = 0; x < column.size(); ++x) {
    const double dc = static_cast<double>(x) - 119.5;
    column[x] = static_cast<float>(std::fma(static_cast<double>(0.0001f), dc * dc, 1.0));
  }
  const Divider div(highlight_scale);
  const int q_lo = std::min(div(0), div(65535)), q_hi = std::max(div(0), div(65535));
  // Small scales reach many quotients: those are worked out per pixel.
  const bool table = q_hi - q_lo < 4096;
  std::vector<float> exp_q(table ? static_cast<size_t>(q_hi - q_lo) + 1 : 0);
  for (size_t k = 0; k < exp_q.size(); ++k) exp_q[k] = ExpBits(q_lo + static_cast<int>(k));
  for (int bi = 0; bi < by; ++bi) {
    for (int bj = 0; bj < bx; ++bj) {
      float energy = 0.0f, a_sum = 1.0f, col_sum = 0.0f, row_sum = 0.0f, best = 0.0f;
      size_t best_i = 0;
      for (int y = bi * kBlock; y < bi * kBlock + kBlock; ++y) {
        for (int x = bj * kBlock; x < bj * kBlock + kBlock; ++x) {
          const size_t i = static_cast<size_t>(y) * cols + x;
          const float v = amax[i];
          const int q = div(amax[i]);
          energy = std::fma(column[static_cast<size_t>(x)], table ? exp_q[static_cast<size_t>(q - q_lo)] : ExpBits(q),
                            energy);
          a_sum += v;
          col_sum += static_cast<float>(x * static_cast<int>(amax[i]));
          row_sum += static_cast<float>(y * static_cast<int>(amax[i]));
          if (v > best) best = v, best_i = i;
        }
      }
      glare_block& b = blocks[static_cast<size_t>(bi) * bx + bj];
      b.depth = static_cast<float>(rec[best_i].amp1) == best ? rec[best_i].dist1 : rec[best_i].dist2;
      b.energy = static_cast<float>(energy / 40 * 1.2 * 0.25);
      b.centre_x = col_sum / a_sum;
      b.centre_y = row_sum / a_sum;
    }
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

// Main and second surface of every 2 x 2 tile and the glare predicted at each.
void TileSurfaces(const PeakResult* rec, int rows, int cols, const GlareModel& glare, std::vector<glare_tile>& tiles) {
  const int tiles_x = static_cast<int>(std::ceil(cols * 0.5f));
  const int tiles_y = static_cast<int>(std::ceil(rows * 0.5f));
  tiles.assign(static_cast<size_t>(tiles_x) * tiles_y, glare_tile{});
  cv::parallel_for_(cv::Range(0, tiles_y), qv::LambdaParallelLoopBody([&](cv::Range range) {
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
}

// Clears the returns of each tile's pixels that fall in a window around a
// surface of the tile and stay below the glare predicted there.
void RemoveTileGlare(PeakResult* rec, int rows, int cols, const std::vector<glare_tile>& tiles) {
  const int tiles_x = static_cast<int>(std::ceil(cols * 0.5f));
  const int tiles_y = static_cast<int>(std::ceil(rows * 0.5f));
  cv::parallel_for_(cv::Range(0, tiles_y), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      std::vector<std::pair<int, int>> pairs;
                      std::vector<glare_window> windows;
                      for (int ty = range.start; ty < range.end; ++ty)
                        for (int tx = 0; tx < tiles_x; ++tx) {
                          pairs.clear();
                          dtof_glare::AddTilePairs(tiles[static_cast<size_t>(ty) * tiles_x + tx], &pairs);
                          if (pairs.empty()) continue;
                          dtof_glare::BuildWindows(pairs, 100, &windows);
                          const int y0 = ty * kTile, x0 = tx * kTile;
                          for (int y = y0; y < std::min(y0 + kTile, rows); ++y)
                            for (int x = x0; x < std::min(x0 + kTile, cols); ++x) {
                              PeakResult& r = rec[static_cast<size_t>(y) * cols + x];
                              dtof_glare::RemoveInWindows(windows, &r.amp1, &r.dist1, 5000);
                              dtof_glare::RemoveInWindows(windows, &r.amp2, &r.dist2, 5000);
                            }
                        }
                    }));
}

// Reflectivity d x (a / 10^6) x d of one return.
float Reflectivity(uint16_t amp, uint16_t dist) {
  const float d = dist;
  return d * ((static_cast<float>(amp) * 0.000001f) * d);
}

// Returns below the reflectivity floor and pixels of low local contrast are
// cleared. A return the windows cleared has reflectivity 0 and stays cleared,
// so the floor may be judged after them.
void ApplyFloors(PeakResult* rec, const cv::Mat& low, int rows, int cols, float floor) {
  cv::parallel_for_(cv::Range(0, rows), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      for (int y = range.start; y < range.end; ++y) {
                        PeakResult* r = rec + static_cast<size_t>(y) * cols;
                        const uint8_t* l = low.ptr<uint8_t>(y);
                        for (int x = 0; x < cols; ++x) {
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
  AmplitudeMaxima(rec, rows, cols, amax_, low_);
  std::vector<glare_block> blocks;
  BlockEnergies(rec, amax_, rows, cols, p->highlight_scale, blocks);
  const GlareModel glare(*p, blocks, rows, cols);
  std::vector<glare_tile> tiles;
  TileSurfaces(rec, rows, cols, glare, tiles);
  RemoveTileGlare(rec, rows, cols, tiles);
  ApplyFloors(rec, low_, rows, cols, static_cast<float>(p->min_reflectivity));
  return 0;
}

RIN31_AUTO_REGISTER();
