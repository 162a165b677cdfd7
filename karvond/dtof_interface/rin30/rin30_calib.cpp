// Rin30 peak calibration: peak positions in 1/64 bin become millimetres with
// a per-pixel zero offset, a global delay, a laser and SPAD temperature
// compensation per region of 3600 pixels and an optional amplitude term.
#include <algorithm>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>
#include <opencv2/core/fast_math.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "rin30_module.h"

using nlohmann::json;

namespace {

// Loads calibration records from calib.json and rewrites the peak planes of a pack in place. init
// picks the histogram layout from the work mode and reads offsets, temperature curves and
// amplitude coefficients; update_param sets the bin times and may smooth the first record's
// offsets, for which it has to follow init. work derives one temperature offset per region,
// matches histograms to records, checks them all and then runs CalibrateHistogram on each. Whole
// groups of eight pixels use truncated integer offsets, while the leftover pixels use float
// offsets and other limits.
constexpr int kRoiPixels = 3600;
constexpr int kRois = 12;

// A list of number lists: absent gives empty, so does any element that is
// not a list.
std::vector<std::vector<float>> ReadNumberLists(const json& parent, const char* key) {
  if (!parent.is_object() || !parent.contains(key)) return {};
  const json& v = parent[key];
  if (!v.is_array()) return {};
  std::vector<std::vector<float>> out;
  for (const json& row : v) {
    if (!row.is_array()) return {};
    std::vector<float> r;
    for (const json& x : row) r.push_back(x.get<float>());
    out.push_back(std::move(r));
  }
  return out;
}

// Zero offsets: each value truncated toward zero, low 16 bits.
std::vector<int16_t> ReadOffsets(const json& parent) {
  std::vector<int16_t> out;
  if (!parent.is_object() || !parent.contains("zero_offset")) return out;
  const json& v = parent["zero_offset"];
  // Null and {} count as no offsets, while any other value that is not a list throws and ends the
  // loading in init.
  if (v.is_null() || (v.is_object() && v.empty())) return out;
  if (!v.is_array()) throw json::type_error::create(302, "zero_offset must be a list", &v);
  out.reserve(v.size());
  for (const json& x : v) {
    if (x.is_array()) return {};
    // Values outside the signed 16-bit range wrap: 70000 becomes 4464, while -3 stays -3.
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(dtof::JsonInteger(x, INT64_MIN, INT64_MAX) & 0xFFFF)));
  }
  return out;
}

// A row is a flat list of bound, slope and intercept triples. Values after the last whole triple
// are ignored, and a missing row contributes 0.
float CurveAt(const std::vector<std::vector<float>>& rows, unsigned row, float x) {
  if (row >= rows.size()) return 0.0f;
  return piecewise_linear(x, rows[row].data(), static_cast<int>(rows[row].size() / 3));
}

// Subtracts each curve's value at the reference temperature from its
// intercepts (12 ROIs), or reports why it cannot.
void Normalise(std::vector<std::vector<float>>& spad, const std::vector<float>& laser, float reference) {
  if (spad.size() != laser.size())
    R30LOG(2, "spad_temp_param size not match laser_temp_param :", spad.size(), "!=", laser.size());
  if (laser.size() != static_cast<size_t>(kRois)) {
    R30LOG(2, "roi_spad_param size unsupported: ", laser.size());
    return;
  }
  for (unsigned i = 0; i < static_cast<unsigned>(kRois) && i < spad.size(); ++i) {
    // Computed before any intercept changes. A segment with slope 2 and intercept 10 gives c = 60
    // at reference 25, so its intercept becomes -50 and the curve yields 0 at 25 and 10 at 30.
    const float c = CurveAt(spad, i, reference);
    for (size_t k = 0; k + 2 < spad[i].size(); k += 3) spad[i][k + 2] -= c;
  }
}

// Nearest integer, ties to even, saturated to 0 .. 65535 (NaN 0).
int RoundSat16(float v) {
  // The negated comparison catches NaN as well.
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return cvRound(v);  // ties to even
}

// Truncated toward zero, low 16 bits as a signed value (NaN 0).
int16_t Low16(float v) {
  const float t = std::trunc(v);
  // The clamp keeps the cast within int64, since converting a larger float is undefined. For
  // example, -1.7 gives -1 and 40000 gives -25536.
  const int64_t i = t == t ? static_cast<int64_t>(std::max(-9.2e18f, std::min(9.2e18f, t))) : 0;
  return static_cast<int16_t>(static_cast<uint16_t>(i & 0xFFFF));
}

}  // namespace

float piecewise_linear(float x, const float* table, int n) {
  if (table == nullptr || n <= 0) return 0.0f;
  // Takes the first segment whose bound lies above x, or the last one whatever its bound. With
  // segments (10, 1, 0) and (20, 2, -10), x = 5 gives 5, x = 10 already uses the second and gives
  // 10, and x = 25 gives 40.
  int k = 0;
  while (k + 1 < n && !(x < table[3 * k])) ++k;
  return std::fma(table[3 * k + 1], x, table[3 * k + 2]);
}

float calib_peak_rin30::roi_spad_temp_comp(float x, unsigned row) { return CurveAt(spad_coeff, row, x); }
float calib_peak_rin30::roi_spad_temp_comp1(float x, unsigned row) { return CurveAt(spad_coeff1, row, x); }

float calib_peak_rin30::AmpPolynomial(const std::vector<float>& amp, float a) const {
  // The sum starts at k = 1, so amp[0] has no effect, and coefficients missing from a short list
  // count as 0. With ploy_fit 3, coefficients (5, 2, 0.5) and a = 4 it is 2 * 4 + 0.5 * 16 = 16.
  float sum = 0.0f, power = a;
  for (int k = 1; k < ploy_fit; ++k) {
    if (static_cast<size_t>(k) < amp.size()) sum += amp[static_cast<size_t>(k)] * power;
    power *= a;
  }
  return sum;
}

void calib_peak_rin30::ReadCalibration(const json& doc) {
  // Numbering starts at 1 and stops at the first gap: with only hist1_coeff and hist3_coeff
  // present, just the first is read. It lands at index 0, the index work uses.
  for (int n = 1; doc.is_object(); ++n) {
    const std::string key = "hist" + std::to_string(n) + "_coeff";
    if (!doc.contains(key)) break;
    const json& o = doc[key];
    hist_coeffs.emplace_back();
    distance_coeff& r = hist_coeffs.back();
    r.zero_offset = ReadOffsets(o);
    r.amp_param = dtof::ReadNumberList(o, "amp_param");
    r.nonlinear_comp = dtof::ReadNumberList(o, "nonlinear_comp");
    if (o.is_object() && o.contains("global_delay")) r.global_delay = o["global_delay"].get<float>();
    if (o.is_object() && o.contains("amp_k")) r.amp_k = o["amp_k"].get<float>();
  }
  // Without the key, the check below reads amp_param as piecewise segments, and CalibrateHistogram
  // applies no amplitude term.
  ploy_fit = -1;
  if (doc.is_object() && doc.contains("ploy_fit"))
    ploy_fit = static_cast<int>(dtof::JsonInteger(doc["ploy_fit"], INT32_MIN, INT32_MAX));
  for (distance_coeff& r : hist_coeffs) {
    if (r.amp_param.empty()) continue;
    // Samples the amplitude term at 0, 100 and so on up to 9900, and drops a list whose values all
    // truncate to 0. With ploy_fit 2, a linear coefficient of 0.00005 reaches only 0.495 and is
    // cleared, while 0.001 reaches 9.9 and stays.
    double sum = 0.0;
    for (int x = 0; x < 10000; x += 100) {
      const float fx = static_cast<float>(x);
      float f = 0.0f;
      if (ploy_fit <= 0)
        f = piecewise_linear(fx, r.amp_param.data(), static_cast<int>(r.amp_param.size() / 3));
      else if (ploy_fit >= 2)
        f = AmpPolynomial(r.amp_param, fx);
      // Truncated and squared in 64 bits; values beyond 32 bits already make
      // the sum exceed 1, so they are clamped before squaring.
      const double t = std::trunc(std::max(-2147483647.0, std::min(2147483647.0, static_cast<double>(f))));
      const int64_t ti = f == f ? static_cast<int64_t>(t) : 0;
      sum += static_cast<double>(ti * ti);
    }
    if (sum < 1.0) r.amp_param.clear();
  }
  if (!doc.is_object() || !doc.contains("temp_param")) return;
  if (doc.contains("reference_laser_temp")) reference_laser_temp = doc["reference_laser_temp"].get<float>();
  if (doc.contains("reference_spad_temp")) reference_spad_temp = doc["reference_spad_temp"].get<float>();
  laser_coeff = dtof::ReadNumberList(doc["temp_param"], "laser_coeff");
  spad_coeff = ReadNumberLists(doc["temp_param"], "spad_coeff");
  // Depends on reference_spad_temp, so the reference has to be read first.
  Normalise(spad_coeff, laser_coeff, reference_spad_temp);
  if (doc.contains("temp_param1")) {
    laser_coeff1 = dtof::ReadNumberList(doc["temp_param1"], "laser_coeff");
    spad_coeff1 = ReadNumberLists(doc["temp_param1"], "spad_coeff");
    Normalise(spad_coeff1, laser_coeff1, reference_spad_temp);
  } else {
    // Copied after Normalise, so a shift made there is already included.
    spad_coeff1 = spad_coeff;
    laser_coeff1 = laser_coeff;
  }
}

int calib_peak_rin30::init(const json&, std::string dir, const InputInfo& info, void*) {
  if (info.sensor_id != 1) {
    R30LOG(2, "not supported");
    return -4;
  }
  std::string mode;
  dtof::WorkmodeText(info, &mode);
  if (mode == "A1B1" || mode == "A1") {
    // Tells work whether pack 0 carries a second histogram, which also moves the record index of
    // the later packs.
    extra_hist_a = 0;
  } else if (mode == "A2" || mode == "A2B1") {
    extra_hist_a = 1;
  } else {
    R30LOG(2, "work mode not supported");
    return -4;
  }
  extra_hist_b = 0;
  rows = info.raw_width;
  cols = info.raw_height;
  const std::string path = dir + "/calib.json";
  // A standard exception, from empty text to a wrong value type, ends the reading but not init,
  // which still returns 0. Records read up to then remain, and work answers -4 where one it needs
  // is missing or too short.
  try {
    std::string text, line;
    std::ifstream f(path);
    while (std::getline(f, line)) text += line;
    const json doc = json::parse(text);
    ReadCalibration(doc);
    if (doc.is_object() && doc.contains("bad_pixel")) bad_pixel = ReadNumberLists(doc, "bad_pixel");
  } catch (const std::exception&) {
    R30LOG(2, "load json failed! ", path);
  }
  return 0;
}

std::shared_ptr<dtof_operator_param_base> calib_peak_rin30::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int calib_peak_rin30::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "bin_time1", &p->bin_time1);
  dtof::ReadInt(params, "bin_time2", &p->bin_time2);
  dtof::ReadInt(params, "smooth_offset1", &p->smooth_offset1);
  const size_t n = rows > 0 && cols > 0 ? static_cast<size_t>(rows) * cols : 0;
  // The smoothed mark limits the filter to one pass. Setting smooth_offset1 back to 0 later does
  // not restore the offsets, because they are overwritten in the operator and not in param.
  if (p->smooth_offset1 == 0 || hist_coeffs.size() < 2 || n == 0 || hist_coeffs[0].zero_offset.size() < n ||
      hist_coeffs[0].smoothed)
    return 0;
  std::vector<int16_t>& z = hist_coeffs[0].zero_offset;
  // The filter overwrites z while later pixels still need their neighbours' original values, hence
  // the copy.
  const std::vector<int16_t> src(z.begin(), z.begin() + static_cast<long>(n));
  int16_t v[9];
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int k = 0;
      for (int y = std::max(r - 1, 0); y <= std::min(r + 1, rows - 1); ++y)
        for (int x = std::max(c - 1, 0); x <= std::min(c + 1, cols - 1); ++x)
          v[k++] = src[static_cast<size_t>(y) * cols + x];
      for (int a = 1; a < k; ++a)  // at most nine values
        for (int b = a; b > 0 && v[b] < v[b - 1]; --b) std::swap(v[b], v[b - 1]);
      // Nine values give the middle one; an even count gives the upper of the two middle values,
      // so a corner window of 1, 2, 3, 10 yields 3.
      z[static_cast<size_t>(r) * cols + c] = v[k / 2];
    }
  hist_coeffs[0].smoothed = 1;
  return 0;
}

namespace {

// A histogram to calibrate: its scale from bin words to millimetres and its
// calibration record.
struct CalibHist {
  float s;
  size_t record;
};

// bin_time is in picoseconds, and the large factor is close to half the speed of light in mm/s,
// for the way there and back. A bin_time of 1000 gives about 149.9 mm per bin and 2.342 mm per
// word step.
float BinScale(int bin_time) { return static_cast<float>(bin_time * 1e-12 * 149896232960.0 * 0.015625); }

// (int16) truncate(global_delay - (int16) truncate(roi_comp)) per ROI: the
// offset the eight-pixel path adds to the zero offsets.
void GroupOffsets(float global_delay, const float* roi_comp, int16_t* out) {
  for (int i = 0; i < kRois; ++i) {
    // Both steps truncate: a delay of 100.7 and a compensation of 20.9 give 100.7 - 20 = 80.7,
    // stored as 80.
    const float comp16 = static_cast<float>(Low16(roi_comp[i]));
    out[i] = Low16(global_delay - comp16);
  }
}

#if CV_SIMD128_64F
// Eight pixels from j without the amplitude term: d x s + t in double is
// exact, one rounding to float, then ties-to-even conversion and saturation,
// as the scalar rule.
void CalibrateEight(const int16_t* zero_offset, int16_t o, float s, const uint16_t* flag, uint16_t* a1, uint16_t* d1,
                    uint16_t* a2, uint16_t* d2, size_t j) {
  // This addition saturates, as the clamp of t in the scalar loop does.
  const cv::v_int16x8 t16 = cv::v_load(zero_offset + j) + cv::v_setall_s16(o);
  cv::v_int32x4 t32[2];
  cv::v_expand(t16, t32[0], t32[1]);
  const cv::v_float64x2 s64 = cv::v_setall_f64(static_cast<double>(s));
  const cv::v_uint16x8 invalid = cv::v_load(flag + j) == cv::v_setall_u16(0xFFFF);
  const cv::v_uint16x8 zero = cv::v_setzero_u16();
  auto peaks = [&](uint16_t* ap, uint16_t* dp) {
    const cv::v_uint16x8 a = cv::v_load(ap + j);
    cv::v_uint32x4 d32[2];
    cv::v_expand(cv::v_load(dp + j), d32[0], d32[1]);
    cv::v_int32x4 n32[2];
    for (int h2 = 0; h2 < 2; ++h2) {
      const cv::v_int32x4 di = cv::v_reinterpret_as_s32(d32[h2]);
      const cv::v_float64x2 lo = cv::v_cvt_f64(di) * s64 + cv::v_cvt_f64(t32[h2]);
      const cv::v_float64x2 hi = cv::v_cvt_f64_high(di) * s64 + cv::v_cvt_f64_high(t32[h2]);
      cv::v_float32x4 v = cv::v_cvt_f32(lo, hi);
      // Limiting before v_round keeps large values from overflowing the 32-bit conversion.
      v = cv::v_min(cv::v_max(v, cv::v_setzero_f32()), cv::v_setall_f32(65535.0f));
      n32[h2] = cv::v_round(v);
    }
    const cv::v_uint16x8 n = cv::v_pack_u(n32[0], n32[1]);
    // Amplitude and distance of a peak are kept or cleared together. The flag clears both peaks of
    // a pixel, while a zero in one peak leaves the other alone.
    const cv::v_uint16x8 keep = ~((n == zero) | (a == zero) | invalid);
    cv::v_store(dp + j, n & keep);
    cv::v_store(ap + j, a & keep);
  };
  peaks(a1, d1);
  peaks(a2, d2);
}
#endif

}  // namespace

void calib_peak_rin30::CalibrateHistogram(const distance_coeff& r, float s, std::vector<cv::Mat>& planes, size_t h,
                                          const float* roi_comp, size_t N) const {
  const bool poly = !r.amp_param.empty() && ploy_fit >= 2;
  // Each histogram owns eight consecutive planes, so h = 1 uses 8, 10, 11, 13 and 15. h counts
  // histograms within the pack and is not the record index.
  uint16_t* a1 = planes[8 * h + 0].ptr<uint16_t>();
  uint16_t* d1 = planes[8 * h + 2].ptr<uint16_t>();
  uint16_t* a2 = planes[8 * h + 3].ptr<uint16_t>();
  uint16_t* d2 = planes[8 * h + 5].ptr<uint16_t>();
  const uint16_t* flag = planes[8 * h + 7].ptr<uint16_t>();
  int16_t group_offset[kRois];
  GroupOffsets(r.global_delay, roi_comp, group_offset);
  size_t j = 0;
  for (; j + 8 <= N; j += 8) {
    // One offset serves the group because 3600 is a multiple of 8, so no group crosses a region
    // border. Pixel 7200 falls in region 2, and pixels from 43200 on share region 11.
    const int16_t o = group_offset[std::min(j / kRoiPixels, static_cast<size_t>(kRois - 1))];
#if CV_SIMD128_64F
    if (!poly) {
      CalibrateEight(r.zero_offset.data(), o, s, flag, a1, d1, a2, d2, j);
      continue;
    }
#endif
    for (size_t q = j; q < j + 8; ++q) {
      const int t = std::max(-32768, std::min(32767, r.zero_offset[q] + o));
      auto peak = [&](uint16_t& a, uint16_t& d) {
        // d x s + t is exact in double (16-bit d, float s, 16-bit t), so
        // its one rounding to float is the fused multiply-add's.
        float v = static_cast<float>(static_cast<double>(d) * static_cast<double>(s) + t);
        // Uses the amplitude before the branch below may clear it.
        if (poly) v += AmpPolynomial(r.amp_param, static_cast<float>(a));
        const int n = RoundSat16(v);
        if (n > 0 && a > 0 && flag[q] != 0xFFFF) {
          d = static_cast<uint16_t>(n);
        } else {
          d = 0;
          a = 0;
        }
      };
      peak(a1[q], d1[q]);
      peak(a2[q], d2[q]);
    }
  }
  // The last pixels of a frame that is no whole number of eights.
  for (; j < N; ++j) {
    if (flag[j] == 0xFFFF) {
      a1[j] = d1[j] = a2[j] = d2[j] = 0;
      continue;
    }
    // Fractions are kept here: zero offset 10, delay 100.7 and compensation 20.9 give 89.8, where
    // a group of eight would use 90.
    const float off = static_cast<float>(r.zero_offset[j]) + r.global_delay -
                      roi_comp[std::min(j / kRoiPixels, static_cast<size_t>(kRois - 1))];
    auto peak = [&](uint16_t& a, uint16_t& d) {
      // Unlike in the groups of eight, a peak without amplitude keeps its distance word.
      if (a == 0) return;
      float v = static_cast<float>(d) * s + off;
      if (poly) v += AmpPolynomial(r.amp_param, static_cast<float>(a));
      // Results of 50 or less, and NaN, become 50 instead of being cleared.
      d = v > 50.0f ? PeakWord(v) : 50;
    };
    peak(a1[j], d1[j]);
    peak(a2[j], d2[j]);
  }
}

int calib_peak_rin30::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                           std::shared_ptr<dtof_operator_param_base> param, void*) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p || pp.nhist < 0 || static_cast<size_t>(pp.nhist) >= packs.size()) return -4;
  PackDataHistogram& e = packs[static_cast<size_t>(pp.nhist)];
  const bool first = pp.nhist == 0;
  const std::vector<float>& laser = first ? laser_coeff : laser_coeff1;
  const std::vector<std::vector<float>>& spad = first ? spad_coeff : spad_coeff1;
  float roi_comp[kRois];
  for (int i = 0; i < kRois; ++i) {
    // A laser 10 degrees above its reference with a coefficient of 0.5 gives L = 5; a region
    // without a coefficient gets 0.
    const float L = static_cast<size_t>(i) < laser.size() ? (pp.laser_temp - reference_laser_temp) * laser[i] : 0.0f;
    roi_comp[i] = L + CurveAt(spad, static_cast<unsigned>(i), pp.tof_temp);
  }
  std::vector<CalibHist> hists;
  if (first) {
    hists.push_back({BinScale(p->bin_time1), 0});
    if (extra_hist_a == 1) hists.push_back({BinScale(p->bin_time2), 1});
  } else {
    // Pack 0 takes record 0 and, with extra_hist_a set, record 1, so the later packs start at
    // record 1 or 2.
    hists.push_back({BinScale(p->bin_time1), static_cast<size_t>(1 + extra_hist_a)});
    if (extra_hist_b == 1) hists.push_back({BinScale(p->bin_time2), static_cast<size_t>(2 + extra_hist_a)});
  }
  const size_t N = rows > 0 && cols > 0 ? static_cast<size_t>(rows) * cols : 0;
  // Everything a histogram needs is checked before any plane is written.
  for (size_t h = 0; h < hists.size(); ++h) {
    if (hists[h].record >= hist_coeffs.size() || hist_coeffs[hists[h].record].zero_offset.size() < N) {
      R30LOG(2, "calibration record ", hists[h].record, " missing or its zero_offset shorter than ", N);
      return -4;
    }
    // These are the planes CalibrateHistogram touches; a second histogram therefore needs at least
    // 16 planes in the pack.
    for (int w : {0, 2, 3, 5, 7}) {
      const size_t idx = 8 * h + static_cast<size_t>(w);
      if (idx >= e.planes.size() || e.planes[idx].type() != CV_16UC1 || !e.planes[idx].isContinuous() ||
          e.planes[idx].total() < N) {
        R30LOG(2, "peak plane ", idx, " missing or not of ", rows, " x ", cols, " 16-bit values");
        return -4;
      }
    }
  }
  // The planes now hold millimetres, so a second run on the same pack would scale values already
  // converted.
  for (size_t h = 0; h < hists.size(); ++h)
    CalibrateHistogram(hist_coeffs[hists[h].record], hists[h].s, e.planes, h, roi_comp, N);
  R30LOG(-1, "done.");
  return 0;
}

static AutoRegister reg_calib_peak_rin30("calib_peak", "rin30", []() { return std::make_shared<calib_peak_rin30>(); });
