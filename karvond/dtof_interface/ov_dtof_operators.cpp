// Common dToF operators: minimum-amplitude neighbourhood removal and peak
// reordering.
#include "ov_dtof_operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "ov_dtof_mask.h"

using nlohmann::json;

// Clears weak isolated returns from a depth and amplitude pair, and spreads interleaved per-pixel
// word records into one image per word. Both operators take their setup in init and change the
// packs in work. The removal turns the frame's minimum amplitude into a threshold and hands it to
// minamp_process_fast, which fills the operator's mask row by row and clears rejected pixels one
// row behind the tests. Vector and scalar loops apply the same rules to different columns or
// builds, so a change of rule has to be made in both.
#define CLOG(lvl, ...) DTOF_LOG_AS("ov_dtof_common.cpp", lvl, ##__VA_ARGS__)

namespace {

// Block-column rule for one pixel, the scalar form of the vector loop.
uint8_t BlockPixel(const uint16_t* d, const uint16_t* a, int rows, int cols, int r, int c, uint16_t t, uint16_t dt) {
  // Clamping makes border pixels stand in for missing neighbours: at column 0 the left neighbour
  // in row r is the pixel itself, so its own amplitude enters the sum.
  const int up = std::max(r - 1, 0), down = std::min(r + 1, rows - 1);
  const int left = std::max(c - 1, 0), right = std::min(c + 1, cols - 1);
  const int ys[3] = {up, r, down}, xs[3] = {left, c, right};
  const uint16_t dp = d[static_cast<size_t>(r) * cols + c];
  uint32_t s = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      if (i == 1 && j == 1) continue;
      const size_t q = static_cast<size_t>(ys[i]) * cols + xs[j];
      const uint16_t diff = d[q] > dp ? d[q] - dp : dp - d[q];
      // The cap after each addition matches the saturating 16-bit lanes of BlockVector. A dt of 0
      // admits no neighbour.
      if (diff < dt) s = std::min<uint32_t>(s + a[q], 65535);
    }
  const uint16_t ap = a[static_cast<size_t>(r) * cols + c];
  // Floored at 0 instead of wrapping: eight neighbours of 100 around a pixel of 100 score 700,
  // while a pixel of 500 with no neighbour in range scores 0 and fails any t above 0.
  const uint16_t score = s > ap ? static_cast<uint16_t>(s - ap) : 0;
  return score >= t ? 255 : 0;
}

#if CV_SIMD128
using v16 = cv::v_uint16x8;

// Eight block pixels of a row from column c; D and A point at the rows
// above, of and below the pixels (clamped). First: c is 0; Last: the block
// ends at the last column.
template <bool First, bool Last>
inline void BlockVector(const uint16_t* const* D, const uint16_t* const* A, int c, const v16& t, const v16& dt,
                        uint8_t* m) {
  const v16 dp = cv::v_load(D[1] + c);
  // Operators + and - on v16 saturate, so lanes cannot wrap. Comparisons give all ones or all
  // zeros, and the AND passes an amplitude or replaces it with 0.
  v16 s = cv::v_setzero_u16();
  for (int i = 0; i < 3; ++i) {
    const v16 dc = cv::v_load(D[i] + c), ac = cv::v_load(A[i] + c);
    // The left neighbour of column 0 and the right one of the last column
    // are the pixel itself.
    const v16 dl = First ? cv::v_extract<7>(cv::v_setall_u16(D[i][0]), dc) : cv::v_load(D[i] + c - 1);
    const v16 al = First ? cv::v_extract<7>(cv::v_setall_u16(A[i][0]), ac) : cv::v_load(A[i] + c - 1);
    // A plain load from c + 1 would read one column past the row here, so the lanes are shifted
    // down and the last column is repeated in lane 7.
    const v16 dr = Last ? cv::v_extract<1>(dc, cv::v_setall_u16(D[i][c + 7])) : cv::v_load(D[i] + c + 1);
    const v16 ar = Last ? cv::v_extract<1>(ac, cv::v_setall_u16(A[i][c + 7])) : cv::v_load(A[i] + c + 1);
    s = s + (al & (cv::v_absdiff(dl, dp) < dt));
    s = s + (ar & (cv::v_absdiff(dr, dp) < dt));
    if (i != 1) s = s + (ac & (cv::v_absdiff(dc, dp) < dt));
  }
  const v16 keep = (s - cv::v_load(A[1] + c)) >= t;
  // Packing saturates a 0xFFFF lane to the byte 255 and leaves 0 at 0, the same values BlockPixel
  // returns.
  cv::v_store_low(m + c, cv::v_pack(keep, keep));
}

// The block columns of row r.
void BlockRow(const uint16_t* d, const uint16_t* a, int rows, int cols, int r, int blocks, uint16_t t16, uint16_t dt16,
              uint8_t* m) {
  if (blocks == 0) return;
  const size_t at[3] = {static_cast<size_t>(std::max(r - 1, 0)) * cols, static_cast<size_t>(r) * cols,
                        static_cast<size_t>(std::min(r + 1, rows - 1)) * cols};
  const uint16_t* D[3] = {d + at[0], d + at[1], d + at[2]};
  const uint16_t* A[3] = {a + at[0], a + at[1], a + at[2]};
  const v16 t = cv::v_setall_u16(t16), dt = cv::v_setall_u16(dt16);
  if (cols == 8) {
    BlockVector<true, true>(D, A, 0, t, dt, m);
    return;
  }
  BlockVector<true, false>(D, A, 0, t, dt, m);
  int c = 8;
  // A middle block also reads column c + 8, hence the strict comparison. With 20 columns the block
  // at 8 runs here; with 16 columns it ends the row and needs the Last form below.
  for (; c + 8 < cols && c < blocks; c += 8) BlockVector<false, false>(D, A, c, t, dt, m);
  if (c < blocks) BlockVector<false, true>(D, A, c, t, dt, m);
}

// The remainder rule on the last eight columns of row r (cols of at least 9),
// written for columns from `from` on where the pixel has a depth.
void RemainderRow(const uint16_t* d, const uint16_t* a, int rows, int cols, int r, int from, int threshold, int dep_thr,
                  uint8_t* m) {
  // The window overlaps columns BlockRow has decided so that a full vector fits: with 20 columns
  // it starts at 12, and from being 16, only lanes 4 to 7 are written. The left neighbours are
  // loaded from c0 - 1, which is why nine columns are needed.
  const int c0 = cols - 8;
  const size_t p = static_cast<size_t>(r) * cols + c0;
  const v16 dp = cv::v_load(d + p), ap = cv::v_load(a + p);
  const v16 none = cv::v_setzero_u16();
  const v16 dt = cv::v_setall_u16(static_cast<uint16_t>(std::min(std::max(dep_thr, 0), 65535)));
  // Two 16-bit depths differ by at most 65535, so a larger dep_thr admits every neighbour; the
  // clamped lane value would still refuse that largest difference.
  const bool all = dep_thr > 65535;
  // Nine amplitudes can add up to 589815, so the sums need 32-bit lanes.
  cv::v_uint32x4 lo = cv::v_setzero_u32(), hi = cv::v_setzero_u32();
  auto add = [&](const v16& dq, const v16& aq) {
    const v16 term = all ? aq : (aq & (cv::v_absdiff(dq, dp) < dt));
    cv::v_uint32x4 l, h;
    cv::v_expand(term, l, h);
    lo = lo + l;
    hi = hi + h;
  };
  for (int y = std::max(r - 1, 0); y <= std::min(r + 1, rows - 1); ++y) {
    const uint16_t* dr = d + static_cast<size_t>(y) * cols + c0;
    const uint16_t* ar = a + static_cast<size_t>(y) * cols + c0;
    const v16 dc = cv::v_load(dr), ac = cv::v_load(ar);
    add(cv::v_load(dr - 1), cv::v_load(ar - 1));
    add(dc, ac);
    // Right of the last column is outside the image: no amplitude there.
    add(cv::v_extract<1>(dc, none), cv::v_extract<1>(ac, none));
  }
  cv::v_uint32x4 al, ah;
  cv::v_expand(ap, al, ah);
  const cv::v_int32x4 thr = cv::v_setall_s32(threshold);
  const cv::v_int32x4 el = cv::v_reinterpret_as_s32(lo) - cv::v_reinterpret_as_s32(al + al);
  const cv::v_int32x4 eh = cv::v_reinterpret_as_s32(hi) - cv::v_reinterpret_as_s32(ah + ah);
  const cv::v_int16x8 keep = cv::v_pack(el >= thr, eh >= thr);
  uint8_t out[16];
  cv::v_store(out, cv::v_pack(cv::v_reinterpret_as_u16(keep), cv::v_reinterpret_as_u16(keep)));
  for (int j = std::max(from - c0, 0); j < 8; ++j)
    if (d[p + j] != 0) m[c0 + j] = out[j];
}
#endif

// The remainder rule of pixel (r, c): only neighbours inside the image count,
// summed in int; a pixel without depth keeps its mask entry.
void RemainderPixel(const uint16_t* depth, const uint16_t* amplitude, int rows, int cols, int r, int c, int threshold,
                    int dep_thr, uint8_t* mask) {
  const size_t p = static_cast<size_t>(r) * cols + c;
  const int dp = depth[p];
  if (dp == 0) return;
  // Starts at minus twice the own amplitude because the loop below visits the pixel itself too.
  // With eight neighbours of 100 in range and an own 100, e ends at -200 + 900 = 700, the block
  // rule's score, but here it may also go negative.
  int e = -2 * amplitude[p];
  for (int y = std::max(r - 1, 0); y <= std::min(r + 1, rows - 1); ++y)
    for (int x = std::max(c - 1, 0); x <= std::min(c + 1, cols - 1); ++x) {
      const size_t q = static_cast<size_t>(y) * cols + x;
      if (std::abs(depth[q] - dp) < dep_thr) e += amplitude[q];
    }
  mask[p] = e >= threshold ? 255 : 0;
}

}  // namespace

int minamp_process_fast(int rows, int cols, uint16_t* depth, uint16_t* amplitude, int threshold,
                        std::vector<uint8_t>& mask, int dep_thr) {
  if (rows <= 0 || cols <= 0) return 0;
  const size_t n = static_cast<size_t>(rows) * cols;
  if (mask.size() < n) mask.resize(n, 0);
  const int blocks = cols / 8 * 8;
  const uint16_t t16 = static_cast<uint16_t>(threshold), dt16 = static_cast<uint16_t>(dep_thr);
  // Clearing a row before the next one is tested would take its amplitudes out of that row's sums
  // and make the result depend on the scan order.
  for (int r = 0; r < rows; ++r) {
    uint8_t* m = mask.data() + static_cast<size_t>(r) * cols;
    int c = 0;
#if CV_SIMD128
    BlockRow(depth, amplitude, rows, cols, r, blocks, t16, dt16, m);
    c = blocks;
#endif
    for (; c < blocks; ++c) m[c] = BlockPixel(depth, amplitude, rows, cols, r, c, t16, dt16);
#if CV_SIMD128
    // Widths below 9 fall through to RemainderPixel, since the vector window has no column to its
    // left there.
    if (blocks < cols && cols >= 9) {
      RemainderRow(depth, amplitude, rows, cols, r, blocks, threshold, dep_thr, m);
      c = cols;
    }
#endif
    for (; c < cols; ++c) RemainderPixel(depth, amplitude, rows, cols, r, c, threshold, dep_thr, mask.data());
    // No later row reads row r - 1: its removals are applied while it is hot.
    if (r > 0) {
      const size_t q = static_cast<size_t>(r - 1) * cols;
      dtof::MaskSpan(mask.data() + q, depth + q, amplitude + q, static_cast<size_t>(cols));
    }
  }
  // The loop clears only row r - 1, so the last row, or the sole row of a one-row image, is still
  // pending.
  const size_t last = n - static_cast<size_t>(cols);
  dtof::MaskSpan(mask.data() + last, depth + last, amplitude + last, static_cast<size_t>(cols));
  return 0;
}

// ---------------------------------------------------------------------------
// remove_minamp_neibor3x3

int remove_minamp_neibor3x3::init(const json&, std::string, const InputInfo& info, void*) {
  if (info.sensor_id != 1 && info.sensor_id != 2) return -16;
  rows = info.raw_height;
  cols = info.raw_width;
  // The product is formed only for positive sizes, so a negative one cannot turn into a huge
  // size_t.
  mask.resize(rows > 0 && cols > 0 ? static_cast<size_t>(rows) * cols : 0, 0);
  return 0;
}

std::shared_ptr<dtof_operator_param_base> remove_minamp_neibor3x3::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int remove_minamp_neibor3x3::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  if (params.is_object()) {
    dtof::ReadInt(params, "nhist", &p->nhist);
    auto it = params.find("minamp_radio");
    // An absent key keeps the current factor. A boolean counts as 1 or 0, and another type that is
    // not a number makes get throw.
    if (it != params.end()) p->minamp_radio = it->is_boolean() ? (it->get<bool>() ? 1.0f : 0.0f) : it->get<float>();
    dtof::ReadInt(params, "dep_thr", &p->dep_thr);
  }
  CLOG(-1, "update param:", " minamp_radio", p->minamp_radio, " _param->dep_thr ", p->dep_thr);
  return 0;
}

int remove_minamp_neibor3x3::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                                  std::shared_ptr<dtof_operator_param_base> param, void*) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p || packs.empty()) return -4;
  PackDataHistogram& e = packs[0];
  if (e.depth.empty()) return 0;
  // minamp_process_fast finds pixel (r, c) at r * cols + c from one pointer, so padded rows or
  // differing sizes would lead it to wrong pixels.
  if (e.depth.type() != CV_16UC1 || e.amplitude.type() != CV_16UC1 || e.amplitude.size() != e.depth.size() ||
      !e.depth.isContinuous() || !e.amplitude.isContinuous()) {
    CLOG(2, "depth and amplitude must be continuous 16-bit images of one size");
    return -4;
  }
  rows = e.depth.rows;
  cols = e.depth.cols;
  mask.resize(static_cast<size_t>(rows) * cols, 0);  // a frame of another size than init's
  // For example, min_amp 30 and minamp_radio 1.25 give 37.5, hence a threshold of 38. NaN is
  // unequal to itself and gives 0.
  const float t = static_cast<float>(pp.min_amp) * p->minamp_radio;
  // Nearest int, halves away from zero; values beyond int saturate.
  const int threshold = !(t == t)             ? 0
                        : t >= 2147483520.0f  ? INT32_MAX
                        : t <= -2147483648.0f ? INT32_MIN
                                              : static_cast<int>(std::lround(t));
  return minamp_process_fast(rows, cols, e.depth.ptr<uint16_t>(), e.amplitude.ptr<uint16_t>(), threshold, mask,
                             p->dep_thr);
}

// ---------------------------------------------------------------------------
// reorder_peak_default

int reorder_peak_default::init(const json&, std::string, const InputInfo& info, void*) {
  std::string mode;
  dtof::WorkmodeText(info, &mode);
  CLOG(0, "_InputInfo.workmode ", mode, "_InputInfo.sensor_id", info.sensor_id);
  // The flags choose 16 or 8 words per pixel record, one for histogram 0 and one for the later
  // ones; work picks between them by nhist.
  if (info.sensor_id == 1) {
    if (mode == "A1B1" || mode == "A1") {
      hist0_words16 = hist1_words16 = 0;
    } else if (mode == "A2B1") {
      hist0_words16 = hist1_words16 = 1;
    } else if (mode == "A2") {
      hist0_words16 = 1;
      hist1_words16 = 0;
    } else {
      CLOG(2, "unkown work mode");
      return -16;
    }
    // Rows come from raw_width and columns from raw_height, the reverse of
    // remove_minamp_neibor3x3.
    plane_rows = info.raw_width;
    plane_cols = info.raw_height;
    return 0;
  }
  if (info.sensor_id == 2) {
    if (mode != "A2") {
      CLOG(2, "unkown work mode");
      return -16;
    }
    hist0_words16 = hist1_words16 = 0;
    return 0;
  }
  CLOG(2, "unkown sensor_id");
  return -16;
}

int reorder_peak_default::update_param(const json&, std::shared_ptr<dtof_operator_param_base>) { return 0; }

int reorder_peak_default::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                               std::shared_ptr<dtof_operator_param_base>, void*) {
  const int k = pp.nhist;
  if (k < 0 || static_cast<size_t>(k) >= packs.size()) return -4;
  PackDataHistogram& e = packs[static_cast<size_t>(k)];
  const int n = (k != 0 ? hist1_words16 : hist0_words16) ? 16 : 8;
  const size_t pixels = plane_rows > 0 && plane_cols > 0 ? static_cast<size_t>(plane_rows) * plane_cols : 0;
  if (pixels != 0 && (e.peak_data == nullptr || e.peak_bytes < pixels * n * sizeof(uint16_t))) {
    CLOG(2, "peak_data missing or too short: ", e.peak_bytes, " bytes, ", pixels * n * sizeof(uint16_t), " needed");
    return -4;
  }
  e.planes.resize(static_cast<size_t>(n));
  // Planes that already have storage are kept and written into; only empty ones are allocated.
  for (cv::Mat& plane : e.planes)
    if (plane.data == nullptr || plane.empty()) plane.create(plane_rows, plane_cols, CV_16UC1);
  if (pixels == 0) return 0;
  for (const cv::Mat& plane : e.planes) {
    // The copy addresses planes by flat pixel index, so a kept plane may have another shape if it
    // is continuous, 16-bit and large enough.
    if (plane.total() < pixels || plane.type() != CV_16UC1 || !plane.isContinuous()) {
      CLOG(2, "plane not of ", plane_rows, " x ", plane_cols, " 16-bit values");
      return -4;
    }
  }
  const uint16_t* src = static_cast<const uint16_t*>(e.peak_data);
  uint16_t* dst[16];
  for (int j = 0; j < n; ++j) dst[j] = e.planes[static_cast<size_t>(j)].ptr<uint16_t>();
  size_t i = 0;
#if CV_SIMD128
  // Eight records at a time: each 8 x 8 block of words is transposed with
  // three rounds of interleaving (16-, 32-, then 64-bit lanes).
  for (; i + 8 <= pixels; i += 8) {
    // A 16-word record is handled as two halves of eight words, the second filling planes 8 to 15.
    for (int half = 0; half < n; half += 8) {
      cv::v_uint16x8 r[8], t[8];
      for (int k = 0; k < 8; ++k) r[k] = cv::v_load(src + (i + k) * n + half);
      // After this round t[0] alternates words 0 to 3 of records 0 and 1, and t[1] their words 4
      // to 7.
      for (int k = 0; k < 8; k += 2) cv::v_zip(r[k], r[k + 1], t[k], t[k + 1]);
      cv::v_uint32x4 u[8];
      for (int k = 0; k < 8; k += 4) {
        cv::v_zip(cv::v_reinterpret_as_u32(t[k]), cv::v_reinterpret_as_u32(t[k + 2]), u[k], u[k + 1]);
        cv::v_zip(cv::v_reinterpret_as_u32(t[k + 1]), cv::v_reinterpret_as_u32(t[k + 3]), u[k + 2], u[k + 3]);
      }
      // u[0..3] hold records 0-3 (words 0-1, 2-3, 4-5, 6-7), u[4..7] records 4-7.
      for (int w = 0; w < 4; ++w) {
        const cv::v_uint16x8 lo = cv::v_reinterpret_as_u16(u[w]), hi = cv::v_reinterpret_as_u16(u[4 + w]);
        // The low halves of u[0] and u[4] hold word 0 of records 0-3 and 4-7, which makes eight
        // consecutive pixels of one plane; the high halves hold word 1.
        cv::v_store(dst[half + 2 * w] + i, cv::v_combine_low(lo, hi));
        cv::v_store(dst[half + 2 * w + 1] + i, cv::v_combine_high(lo, hi));
      }
    }
  }
#endif
  // Takes the last pixels % 8 records, or all of them without vectors. With n = 8, word 2 of
  // record 3 is src[26] and goes to dst[2][3].
  for (; i < pixels; ++i)
    for (int j = 0; j < n; ++j) dst[j][i] = src[i * n + j];
  return 0;
}

// Each call of the factory makes a new operator, so instances do not share masks or sizes.
static AutoRegister reg_remove_minamp_neibor3x3("remove_minamp", "neibor3x3",
                                                []() { return std::make_shared<remove_minamp_neibor3x3>(); });
static AutoRegister reg_reorder_peak_default("reorder_peak", "default",
                                             []() { return std::make_shared<reorder_peak_default>(); });
