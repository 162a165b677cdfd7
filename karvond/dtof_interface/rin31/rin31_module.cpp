// Rin31 peak calibration and peak selection, the helpers the Rin31 operators
// share, and the registration of the Rin31 operators.
#include "rin31_module.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ov_algo_params.h"
#include "ov_image_process_impl.h"
#include "ov_simd_fma.h"

using nlohmann::json;

namespace {

// An unsigned 64-bit value of calib.json; fractions truncate, values out of
// range clamp instead of overflowing the conversion.
uint64_t JsonU64(const json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Written as a negated comparison so that NaN gives 0 too, like zero and negative values.
    if (!(d > 0)) return 0;
    // As a double the literal rounds to 2^64, so every value the cast could not hold takes the
    // clamp.
    return d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(d);
  }
  // Negative integers wrap instead of clamping: -1 becomes UINT64_MAX. A 64-bit digest written as
  // a signed number therefore still compares equal bit for bit.
  if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<uint64_t>(v.get<int64_t>());
  return v.get<uint64_t>();
}

// Shifts the whole curve down by c by changing the third number of each triple; bounds and slopes
// stay. An incomplete triple at the end is left alone.
void NormaliseIntercepts(std::vector<float>& coeff, float c) {
  for (size_t k = 0; k + 2 < coeff.size(); k += 3) coeff[k + 2] -= c;
}

}  // namespace

namespace rin31 {

// Piecewise linear curve stored as triples of upper bound, slope and intercept. The first triple
// whose bound lies above t applies, and the last one serves everything beyond. With bounds 20, 40
// and 60, t = 20 already uses the second triple and t = 75 the third. An empty curve gives 0, that
// is, no compensation.
float EvalCurve(const std::vector<float>& coeff, float t) {
  const size_t triples = coeff.size() / 3;
  if (triples == 0) return 0.0f;
  size_t k = 0;
  while (k + 1 < triples && !(coeff[3 * k] > t)) ++k;
  return coeff[3 * k + 1] * t + coeff[3 * k + 2];
}

uint64_t Fnv1a64(const void* data, size_t len, uint64_t hash) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) {
    // FNV-1a mixes the byte in before multiplying; the other order would give different digests,
    // and the hash_png values in calib.json would no longer match.
    hash ^= p[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

uint64_t Fnv1a64(const cv::Mat& img) {
  // An image without pixels gives 0, not the start value of the hash.
  if (img.data == nullptr || img.total() == 0) return 0;
  uint64_t h = 0xcbf29ce484222325ULL;
  const size_t row_bytes = static_cast<size_t>(img.cols) * img.elemSize();
  // Passing h back in continues one hash over all rows. Going row by row leaves out any padding
  // between them, so the digest depends on the pixels alone.
  for (int r = 0; r < img.rows; ++r) h = Fnv1a64(img.ptr(r), row_bytes, h);
  return h;
}

// Expects a single-channel 16-bit png, as it reads cols words from each row; its callers test the
// type first. Undecodable base64 content throws, and both callers catch that.
std::vector<uint16_t> ZeroOffsetValues(const json& doc, const cv::Mat& png) {
  std::vector<uint16_t> values;
  values.reserve(png.total());
  for (int r = 0; r < png.rows; ++r) {
    const uint16_t* p = png.ptr<uint16_t>(r);
    values.insert(values.end(), p, p + png.cols);
  }
  if (!doc.is_object() || !doc.contains("base64")) return values;
  const std::vector<uint8_t> bytes = base64_decode(doc["base64"].get<std::string>());
  // Empty input skips imdecode, so missing bytes and an undecodable image both end in the same
  // exception below.
  cv::Mat escapes = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  if (escapes.empty()) throw std::runtime_error("PNG decompression failed!");
  if (escapes.depth() != CV_16U) escapes.convertTo(escapes, CV_16U);
  std::vector<uint16_t> list;
  for (int r = 0; r < escapes.rows; ++r) {
    const uint16_t* p = escapes.ptr<uint16_t>(r);
    // Channels are flattened, so a PNG with several of them yields that many list entries for each
    // pixel.
    list.insert(list.end(), p, p + static_cast<size_t>(escapes.cols) * escapes.channels());
  }
  if (doc.contains("base64_length") && list.size() != JsonU64(doc["base64_length"]))
    std::cerr << "Warning: Data length mismatch!" << std::endl;
  // 0xFFFF marks a pixel whose value is in the list, taken in row order: 5, 0xFFFF, 7, 0xFFFF with
  // the list 300, 9 becomes 5, 300, 7, 9. If the list runs short, the remaining marks stay 0xFFFF
  // and the callers' range tests treat them as uncalibrated.
  size_t next = 0;
  for (uint16_t& v : values)
    if (v == 0xFFFF && next < list.size()) v = list[next++];
  return values;
}

bool SensorSupported(const InputInfo& info) {
  if (info.sensor_id == 2 && info.type == RAW_HIST) return true;
  qv::LogLine(2, "rin31_module.cpp", __LINE__, "init", "not supported sensor ID", info.sensor_id, " _InputInfo.type",
              info.type);
  return false;
}

PackDataHistogram* RawHistElement(std::vector<PackDataHistogram>& packs, const ProcessParams& pp) {
  PackDataHistogram& e = packs[pp.nhist];
  // A pack of another type gives null, which both work methods turn into -1 before they touch a
  // record.
  if (e.info.type == RAW_HIST) return &e;
  if (qv::g_qv_log_level <= -1) qv::LogLine(-1, "rin31_module.cpp", __LINE__, "work", "type!=RAW_HIST skip");
  return nullptr;
}

PeakResult* PeakRecords(PackDataHistogram& e, int rows, int cols) {
  // The cast comes first so that the whole product is computed in size_t. The row loops index the
  // records without further checks and rely on this test.
  const size_t need = static_cast<size_t>(rows) * cols * sizeof(PeakResult);
  if (e.peak_data == nullptr || e.peak_bytes < need) {
    qv::LogLine(2, "rin31_module.cpp", __LINE__, "work", "peak_data missing or too short: ", e.peak_bytes, " bytes, ",
                need, " needed");
    return nullptr;
  }
  // The pointer leads into the pack's own buffer, so the operators change the records in place and
  // a later one sees what an earlier one wrote.
  return static_cast<PeakResult*>(e.peak_data);
}

}  // namespace rin31

// ---------------------------------------------------------------------------
// calib_peak_rin31

float calib_peak_rin31::laser_temp_comp(float t) { return rin31::EvalCurve(laser_coeff, t); }
float calib_peak_rin31::spad_temp_comp(float t) { return rin31::EvalCurve(spad_coeff, t); }

// Fills zero_offset from calib.json's list or from zero_offset.png; 0 or -4.
int calib_peak_rin31::LoadZeroOffset(const json& doc, const std::string& dir) {
  // The const operator[] must not be given a missing key; init has made sure that this one exists.
  const json& hc = doc["hist1_coeff"];
  const size_t pixels = static_cast<size_t>(rows) * cols;
  // A list in calib.json wins over the PNG and is taken as it stands, so its values must already
  // be negative. Those from the PNG are negated below.
  zero_offset = dtof::ReadNumberList(hc, "zero_offset");
  if (!zero_offset.empty()) {
    if (zero_offset.size() != pixels) {
      RLOG(2, "load zero_offset fail,please check: ", dir, " (", zero_offset.size(), " values, ", pixels, " pixels)");
      zero_offset.clear();
      return -4;
    }
    return 0;
  }
  const std::string png = dir + "/zero_offset.png";
  const cv::Mat img = cv::imread(png, cv::IMREAD_UNCHANGED);
  if (!img.empty()) {
    // The digest covers the decoded pixels, not the bytes of the file, so a PNG compressed again
    // without loss still passes. Without hash_png the image is accepted unchecked.
    if (hc.is_object() && hc.contains("hash_png")) {
      const uint64_t digest = rin31::Fnv1a64(img);
      if (digest != JsonU64(hc["hash_png"])) {
        RLOG(2, "zero_offset png, hash check fail: ", digest, ",\n png_file:", png);
        return -4;
      }
    }
    // ZeroOffsetValues reads 16-bit words, and work indexes one offset per pixel, so type and size
    // must both fit here.
    if (img.type() != CV_16UC1 || img.rows != rows || img.cols != cols) {
      RLOG(2, "load zero_offset fail,please check: ", dir, " (zero_offset.png is not a 16-bit ", cols, " x ", rows,
           " image)");
      return -4;
    }
    const std::vector<uint16_t> values = rin31::ZeroOffsetValues(doc, img);
    zero_offset.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) zero_offset[i] = -static_cast<float>(values[i]);
  }
  if (zero_offset.empty()) {
    RLOG(2, "load zero_offset fail,please check: ", dir);
    return -4;
  }
  return 0;
}

int calib_peak_rin31::init(const json&, std::string dir, const InputInfo& info, void*) {
  if (!rin31::SensorSupported(info)) return -4;
  rows = info.raw_height;
  cols = info.raw_width;
  const std::string calib_path = dir + "/calib.json";
  const json doc = dtof::LoadJsonOrNull(calib_path);
  try {
    if (doc.is_object() && doc.contains("hist1_coeff")) {
      // A result of -4 refuses the set-up, whereas an exception from a malformed value is logged
      // below and init goes on with what was read up to then. Without hist1_coeff no offsets are
      // loaded here.
      if (LoadZeroOffset(doc, dir) != 0) return -4;
      amp_param = dtof::ReadNumberList(doc["hist1_coeff"], "amp_param");
    }
    if (doc.is_object() && doc.contains("temp_param")) {
      if (doc.contains("reference_laser_temp")) reference_laser_temp = doc["reference_laser_temp"].get<float>();
      if (doc.contains("reference_spad_temp")) reference_spad_temp = doc["reference_spad_temp"].get<float>();
      spad_coeff = dtof::ReadNumberList(doc["temp_param"], "spad_coeff");
    }
    // The laser curve is read just where there is a spad curve to go with it.
    if (!spad_coeff.empty()) {
      laser_coeff = dtof::ReadNumberList(doc["temp_param"], "laser_coeff");
      // The argument is evaluated before the shift, so each curve becomes zero at its reference
      // temperature. A single triple with slope 2 and intercept 5 gives 45 at a reference of 20;
      // the intercept becomes -40, and 25 degrees then yields 10.
      NormaliseIntercepts(laser_coeff, laser_temp_comp(reference_laser_temp));
      NormaliseIntercepts(spad_coeff, spad_temp_comp(reference_spad_temp));
    }
  } catch (const std::exception&) {
    RLOG(2, "load calib.json failed! ", calib_path);
  }
  // Reset first, so that a missing or unreadable offset_value.json means no extra offset, even on
  // a repeated init.
  offset_value = 0;
  const std::string offset_path = dir + "/offset_value.json";
  try {
    const json off = qv::load_json_safe(offset_path.c_str());
    if (off.is_object() && off.contains("offset_value")) {
      offset_value = static_cast<int>(dtof::JsonInteger(off["offset_value"], INT32_MIN, INT32_MAX));
      RLOG(0, "offset_value:", offset_value);
    }
  } catch (const std::exception&) {
    RLOG(-1, "load offset_value.json failed! ", offset_path);
  }
  return 0;
}

std::shared_ptr<dtof_operator_param_base> calib_peak_rin31::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int calib_peak_rin31::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "bin_time1", &p->bin_time1);
  dtof::ReadInt(params, "bin_time2", &p->bin_time2);
  dtof::ReadInt(params, "enable_remove_high_amp", &p->enable_remove_high_amp);
  RLOG(0, "calib_peak_rin31 >>>> bin_time1:", p->bin_time1, ",bin_time2:", p->bin_time2,
       ",enable_remove_high_amp:", p->enable_remove_high_amp);
  return 0;
}

namespace {

// What the calibration of one frame does to every pixel.
struct CalibRule {
  // Distances are multiplied by scale; offset is added and comp subtracted. All four hold for the
  // whole frame.
  float scale = 0.0f, comp = 0.0f, offset = 0.0f, centre = 0.0f;
  // Borrowed from the operator's zero_offset, which must not be resized while a frame is being
  // calibrated.
  const float* zero = nullptr;  // per-pixel zero offsets, null without
  bool use_amp = false, remove_high = false;
  // The index is the power of the amplitude the factor belongs to; element 0 is not used.
  float amp_k[6] = {0, 0, 0, 0, 0, 0};
};

// The offset of pixel i: offset value plus zero offset (the centre pixel's
// where the stored one is out of range) minus the compensation.
float PixelOffset(const CalibRule& k, size_t i) {
  float l = -k.comp;
  if (k.zero != nullptr) {
    float z = k.zero[i];
    // The limits reject a stored 0 or 65535, as in the mask operator, but here the pixel is kept
    // and borrows the centre's offset.
    if (z < -65534.0f || z > -1.1920929e-7f) z = k.centre;
    l = z - k.comp;
  }
  // With an offset value of 10, a zero offset of -120 and a compensation of 3 this is 10 + (-120 -
  // 3) = -113. CalibrateFour groups the terms the same way; float sums depend on the order, so
  // change both together.
  return k.offset + l;
}

void CalibratePeak(const CalibRule& k, float o, uint16_t& amp, uint16_t& dist) {
  if (amp == 0) {  // no return: nothing to calibrate
    dist = 0;
    return;
  }
  const float a = amp;
  // The fused form rounds once. The vector code uses a matching operation, and a plain product and
  // sum here could make the two paths differ in the last bit.
  float t = std::fma(static_cast<float>(dist), k.scale, o);
  if (k.use_amp) {
    const float a2 = a * a, a3 = a2 * a, a4 = a3 * a, a5 = a4 * a;
    // Polynomial in the amplitude without a constant term, built from the lowest power up. Its
    // order of operations is repeated in CalibrateFour.
    float s = k.amp_k[1] * a;
    s = std::fma(k.amp_k[2], a2, s);
    s = std::fma(k.amp_k[3], a3, s);
    s = std::fma(k.amp_k[4], a4, s);
    s = std::fma(k.amp_k[5], a5, s);
    t += s;
  }
  // A distance that comes out at zero, below it or as NaN clears the peak's amplitude as well, so
  // no amplitude is left without a distance.
  if (a > 0 && t > 0) {
    dist = PeakWord(t);
  } else {
    amp = dist = 0;
  }
}

void CalibratePixel(const CalibRule& k, PeakResult& rec, size_t i) {
  const float o = PixelOffset(k, i);
  CalibratePeak(k, o, rec.amp1, rec.dist1);
  CalibratePeak(k, o, rec.amp2, rec.dist2);
  if (k.remove_high) {
    // Each peak is tested alone, so one can go while the other stays. An amplitude of exactly 9206
    // is kept.
    if (rec.amp1 > 9206) rec.amp1 = rec.dist1 = 0;
    if (rec.amp2 > 9206) rec.amp2 = rec.dist2 = 0;
  }
}

#if CV_SIMD128 && defined(OV_SIMD_FMA_F32)
// Records i .. i + 3 as CalibratePixel does them, the words taken as 32-bit
// pairs: amplitude 1 and position 1 are the low halves of pairs 0 and 1,
// amplitude 2 and position 2 the high halves of pairs 1 and 2. False, with
// nothing written, when a distance reaches 2^31 (left to the scalar rule).
bool CalibrateFour(const CalibRule& k, PeakResult* recs, size_t i) {
  const cv::v_uint32x4 lo = cv::v_setall_u32(0xFFFF), hi = cv::v_setall_u32(0xFFFF0000u);
  uint32_t* p = reinterpret_cast<uint32_t*>(recs + i);
  cv::v_uint32x4 w01, w23, w45, w67;
  // Relies on a record being eight 16-bit words, sixteen bytes, on a little-endian machine.
  // Reordering the fields of PeakResult would make the masks here and in SelectFour pick the wrong
  // words.
  cv::v_load_deinterleave(p, w01, w23, w45, w67);
  cv::v_float32x4 l = cv::v_setall_f32(-k.comp);
  if (k.zero != nullptr) {
    cv::v_float32x4 z = cv::v_load(k.zero + i);
    const cv::v_float32x4 bad = (z < cv::v_setall_f32(-65534.0f)) | (z > cv::v_setall_f32(-1.1920929e-7f));
    z = cv::v_select(bad, cv::v_setall_f32(k.centre), z);
    l = z - cv::v_setall_f32(k.comp);
  }
  const cv::v_float32x4 o = cv::v_setall_f32(k.offset) + l;
  cv::v_uint32x4 amp[2] = {w01 & lo, cv::v_shr<16>(w23)}, dist[2] = {w23 & lo, cv::v_shr<16>(w45)};
  for (int pk = 0; pk < 2; ++pk) {
    // The words are at most 65535, so reading them as signed for the conversion does not change
    // them.
    const cv::v_float32x4 a = cv::v_cvt_f32(cv::v_reinterpret_as_s32(amp[pk]));
    cv::v_float32x4 t =
        qv::simd::FmaF32Rounded(cv::v_cvt_f32(cv::v_reinterpret_as_s32(dist[pk])), cv::v_setall_f32(k.scale), o);
    if (k.use_amp) {
      const cv::v_float32x4 a2 = a * a, a3 = a2 * a, a4 = a3 * a, a5 = a4 * a;
      cv::v_float32x4 s = cv::v_setall_f32(k.amp_k[1]) * a;
      s = qv::simd::FmaF32Rounded(cv::v_setall_f32(k.amp_k[2]), a2, s);
      s = qv::simd::FmaF32Rounded(cv::v_setall_f32(k.amp_k[3]), a3, s);
      s = qv::simd::FmaF32Rounded(cv::v_setall_f32(k.amp_k[4]), a4, s);
      s = qv::simd::FmaF32Rounded(cv::v_setall_f32(k.amp_k[5]), a5, s);
      t = t + s;
    }
    // Larger values do not fit the 32-bit truncation below. The records are stored at the very
    // end, so leaving here for either peak lets the caller redo all four from untouched data.
    if (cv::v_check_any(t >= cv::v_setall_f32(2147483648.0f))) return false;
    const cv::v_uint32x4 valid =
        ~(amp[pk] == cv::v_setzero_u32()) & cv::v_reinterpret_as_u32(t > cv::v_setzero_f32());
    // Truncates, then keeps the low 16 bits: 70000.9 becomes 70000 - 65536 = 4464. Lanes with no
    // amplitude or a distance not above zero are masked to 0.
    dist[pk] = cv::v_reinterpret_as_u32(cv::v_trunc(t)) & lo & valid;
    amp[pk] = amp[pk] & valid;
  }
  if (k.remove_high) {
    for (int pk = 0; pk < 2; ++pk) {
      const cv::v_uint32x4 high = amp[pk] > cv::v_setall_u32(9206);
      amp[pk] = amp[pk] & ~high;
      dist[pk] = dist[pk] & ~high;
    }
  }
  // The other halves of w01 and w45 hold the widths and must go back unchanged; w23 consists of
  // two calibrated words and is built anew.
  w01 = (w01 & hi) | amp[0];
  w23 = dist[0] | cv::v_shl<16>(amp[1]);
  w45 = (w45 & lo) | cv::v_shl<16>(dist[1]);
  cv::v_store_interleave(p, w01, w23, w45, w67);
  return true;
}
#endif

}  // namespace

int calib_peak_rin31::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                           std::shared_ptr<dtof_operator_param_base> param, void*) {
  PackDataHistogram* hist = rin31::RawHistElement(packs, pp);
  if (hist == nullptr) return -1;
  PackDataHistogram& e = *hist;
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  PeakResult* recs = rin31::PeakRecords(e, rows, cols);
  if (!p || recs == nullptr) return -4;
  CalibRule k;
  // Computed in double and narrowed once. A bin_time1 of 1000 gives about 2.342, so a raw position
  // of 640 becomes about 1499 before the offset.
  k.scale = static_cast<float>(p->bin_time1 * 1e-12 * 149896232960.0 * 0.015625);
  // One compensation for every 20 rows; all twelve alike.
  k.comp = spad_temp_comp(pp.tof_temp) + laser_temp_comp(pp.laser_temp);
  k.offset = static_cast<float>(offset_value);
  if (!zero_offset.empty()) {
    k.zero = zero_offset.data();
    // With 4 rows of 6 columns the index is 12 - 3 = 9, which is row 1, column 3.
    k.centre = zero_offset[static_cast<size_t>(rows) * cols / 2 - cols / 2];
  }
  // Just the value 1 switches this on, unlike the flags of SelectRule, where anything but 0 does.
  k.remove_high = p->enable_remove_high_amp == 1;
  // Missing factors stay 0, entry 0 is skipped and entries after the sixth are ignored.
  for (size_t i = 1; i < 6 && i < amp_param.size(); ++i) k.amp_k[i] = amp_param[i];
  k.use_amp = !amp_param.empty();

  // Rows can run in parallel because each writes its own records and the rule is only read.
  cv::parallel_for_(cv::Range(0, rows), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      for (int r = range.start; r < range.end; ++r) {
                        const size_t row = static_cast<size_t>(r) * cols;
                        int x = 0;
#if CV_SIMD128 && defined(OV_SIMD_FMA_F32)
                        for (; x + 4 <= cols; x += 4)
                          if (!CalibrateFour(k, recs, row + x))
                            for (int q = x; q < x + 4; ++q) CalibratePixel(k, recs[row + q], row + q);
#endif
                        // Takes the columns left over from the groups of four, or the whole row
                        // where the vector code is not built.
                        for (; x < cols; ++x) CalibratePixel(k, recs[row + x], row + x);
                        if (r == 48 && cols > 120) {
                          const PeakResult& rec = recs[row + 120];
                          RLOG(-1, "calib_peak_rin31(120,48):temp_comp:", -k.comp,
                               ",offset:", k.zero != nullptr ? k.zero[row + 120] : 0.0f, ",peak1_amp:", rec.amp1,
                               ",peak1_dist:", rec.dist1, ",peak2_amp:", rec.amp2, ",peak2_dist:", rec.dist2);
                        }
                      }
                    }));
  return 0;
}

// ---------------------------------------------------------------------------
// select_peak_rin31

int select_peak_rin31::init(const json&, std::string, const InputInfo& info, void* handle) {
  if (!rin31::SensorSupported(info)) return -4;
  rows = info.raw_height;
  cols = info.raw_width;
  // Allocated once and reused by work for every frame.
  depth_buffer = cv::Mat::zeros(rows, cols, CV_16UC1);
  amplitude_buffer = cv::Mat::zeros(rows, cols, CV_16UC1);
  qv::ALGO_PARAMS* h = static_cast<qv::ALGO_PARAMS*>(handle);
  if (h == nullptr) {
    RLOG(2, "(select_peak_rin31)intr module uninitialized or empty Intric :");
    return -16;
  }
  // Held while the model's matrices are examined through a plain pointer. Nothing of them is kept:
  // this operator just insists that they are present.
  std::lock_guard<std::recursive_mutex> lock(h->mutex);
  const qv::IntrInfo* intr = h->intr_info.get();
  if (intr == nullptr || intr->intr_tof.empty() || intr->dist_tof.empty()) {
    if (intr == nullptr)
      RLOG(2, "(select_peak_rin31)intr module uninitialized or empty Intric :");
    else
      RLOG(2, "(select_peak_rin31)intr module uninitialized or empty Intric :", intr->intr_tof, " ", intr->dist_tof);
    return -16;
  }
  return 0;
}

std::shared_ptr<dtof_operator_param_base> select_peak_rin31::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int select_peak_rin31::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "enable_strong_peak", &p->enable_strong_peak);
  dtof::ReadInt(params, "enable_remove_dust", &p->enable_remove_dust);
  dtof::ReadInt(params, "enable_peakwidth", &p->enable_peakwidth);
  dtof::ReadInt(params, "peakw", &p->peakw);
  dtof::ReadInt(params, "remove_min_dep", &p->remove_min_dep);
  dtof::ReadInt(params, "remove_min_dep_amp", &p->remove_min_dep_amp);
  RLOG(0, "select_peak_rin31 >>>> enable_strong_peak:", p->enable_strong_peak,
       ",enable_remove_dust:", p->enable_remove_dust, ",enable_peakwidth:", p->enable_peakwidth, ",peakw:", p->peakw,
       ",remove_min_dep:", p->remove_min_dep, ",remove_min_dep_amp:", p->remove_min_dep_amp);
  return 0;
}

namespace {

// The selection's limits, clamped to the range of the 16-bit words they are
// compared with (the results stay those of the plain comparisons).
struct SelectRule {
  int md, ma, ma3, peakw;
  bool strong, width;
  // -1 lies below every 16-bit word and 65536 above every one, so clamping changes no comparison.
  // The threefold limit is formed in 64 bits, since 3 x 1000000000 would overflow an int.
  explicit SelectRule(const select_peak_rin31::custom_param& p)
      : md(std::min(std::max(p.remove_min_dep, -1), 65536)),
        ma(std::min(std::max(p.remove_min_dep_amp, -1), 65536)),
        ma3(static_cast<int>(std::min(std::max(3LL * p.remove_min_dep_amp, -1LL), 65536LL))),
        peakw(std::min(std::max(p.peakw, -1), 65536)),
        strong(p.enable_strong_peak != 0),
        width(p.enable_peakwidth != 0) {}
  // In strong mode a tie goes to the second peak. Otherwise the first peak wins whenever it still
  // has an amplitude and a distance, so the noise test has to come first.
  bool First(const PeakResult& rec) const { return strong ? rec.amp2 < rec.amp1 : (rec.amp1 != 0 && rec.dist1 != 0); }
};

void SelectPixel(const SelectRule& k, PeakResult& rec, uint16_t& depth, uint16_t& amplitude) {
  auto near_noise = [&](uint16_t& a, uint16_t& d) {
    // With md 200 and ma 50, a peak at distance 100 goes at amplitude 40 but stays at 60. At
    // distance 20 the threefold limit of 150 applies, and 60 goes too.
    if ((d < k.md && a < k.ma) || (d < 30 && a < k.ma3)) a = d = 0;
  };
  // Both peaks are cleaned in the record itself before the choice, so a cleared first peak can
  // give way to the second.
  near_noise(rec.amp1, rec.dist1);
  near_noise(rec.amp2, rec.dist2);
  const bool first = k.First(rec);
  const uint16_t w = first ? rec.width1 : rec.width2;
  depth = first ? rec.dist1 : rec.dist2;
  // Taken from the record's signal whichever peak is chosen, so it can remain where the depth is
  // 0; just the width test below clears both.
  amplitude = rec.signal;
  if (k.width && static_cast<int>(w) > k.peakw) depth = amplitude = 0;
}

#if CV_SIMD128
// Records x .. x + 3 of a row as SelectPixel does them, the words taken as
// 32-bit pairs (0, 1), (2, 3), (4, 5), (6, 7).
void SelectFour(const SelectRule& k, PeakResult* recs, uint16_t* depth, uint16_t* amplitude) {
  const cv::v_uint32x4 lo = cv::v_setall_u32(0xFFFF), hi = cv::v_setall_u32(0xFFFF0000u);
  uint32_t* p = reinterpret_cast<uint32_t*>(recs);
  cv::v_uint32x4 w01, w23, w45, w67;
  cv::v_load_deinterleave(p, w01, w23, w45, w67);
  // Signed lanes are needed because the limits can be -1, which an unsigned comparison would take
  // for a huge number.
  cv::v_int32x4 amp[2] = {cv::v_reinterpret_as_s32(w01 & lo), cv::v_reinterpret_as_s32(cv::v_shr<16>(w23))};
  cv::v_int32x4 dist[2] = {cv::v_reinterpret_as_s32(w23 & lo), cv::v_reinterpret_as_s32(cv::v_shr<16>(w45))};
  for (int pk = 0; pk < 2; ++pk) {
    const cv::v_int32x4 noise = ((dist[pk] < cv::v_setall_s32(k.md)) & (amp[pk] < cv::v_setall_s32(k.ma))) |
                                ((dist[pk] < cv::v_setall_s32(30)) & (amp[pk] < cv::v_setall_s32(k.ma3)));
    amp[pk] = amp[pk] & ~noise;
    dist[pk] = dist[pk] & ~noise;
  }
  const cv::v_int32x4 zero = cv::v_setzero_s32();
  const cv::v_int32x4 first = k.strong ? amp[1] < amp[0] : ~(amp[0] == zero) & ~(dist[0] == zero);
  // The high half of w01 is the first peak's width, the low half of w45 the second's.
  const cv::v_int32x4 width = cv::v_select(first, cv::v_reinterpret_as_s32(cv::v_shr<16>(w01)),
                                           cv::v_reinterpret_as_s32(w45 & lo));
  cv::v_int32x4 d = cv::v_select(first, dist[0], dist[1]);
  cv::v_int32x4 a = cv::v_reinterpret_as_s32(w67 & lo);
  if (k.width) {
    const cv::v_int32x4 wide = width > cv::v_setall_s32(k.peakw);
    d = d & ~wide;
    a = a & ~wide;
  }
  // Writes exactly four 16-bit values, so the last group does not run past the row. The lanes are
  // within 0 to 65535 and do not saturate.
  cv::v_pack_u_store(depth, d);
  cv::v_pack_u_store(amplitude, a);
  // The cleared peaks go back into the records, as SelectPixel does through its reference; the
  // widths are put back as they were.
  w01 = (w01 & hi) | cv::v_reinterpret_as_u32(amp[0]);
  w23 = cv::v_reinterpret_as_u32(dist[0]) | cv::v_shl<16>(cv::v_reinterpret_as_u32(amp[1]));
  w45 = (w45 & lo) | cv::v_shl<16>(cv::v_reinterpret_as_u32(dist[1]));
  cv::v_store_interleave(p, w01, w23, w45, w67);
}
#endif

}  // namespace

int select_peak_rin31::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                            std::shared_ptr<dtof_operator_param_base> param, void*) {
  PackDataHistogram* hist = rin31::RawHistElement(packs, pp);
  if (hist == nullptr) return -1;
  PackDataHistogram& e = *hist;
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  PeakResult* recs = rin31::PeakRecords(e, rows, cols);
  if (!p || recs == nullptr) return -4;
  const SelectRule k(*p);
  cv::parallel_for_(cv::Range(0, rows), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      for (int y = range.start; y < range.end; ++y) {
                        uint16_t* drow = depth_buffer.ptr<uint16_t>(y);
                        uint16_t* arow = amplitude_buffer.ptr<uint16_t>(y);
                        PeakResult* row = recs + static_cast<size_t>(y) * cols;
                        int x = 0;
#if CV_SIMD128
                        for (; x + 4 <= cols; x += 4) SelectFour(k, row + x, drow + x, arow + x);
#endif
                        for (; x < cols; ++x) SelectPixel(k, row[x], drow[x], arow[x]);
                        if (y == 48 && cols > 120) {
                          const PeakResult& rec = row[120];  // after the near-return test
                          const bool first = k.First(rec);
                          // Shows the chosen peak's own amplitude, not the signal that goes into
                          // the image, and ignores the width test, so it can differ from the
                          // output pixel.
                          RLOG(-1, "select_peak_rin31(120,48):d:", first ? rec.dist1 : rec.dist2,
                               ",a:", first ? rec.amp1 : rec.amp2);
                        }
                      }
                    }));
  // Assigning a Mat shares its pixels. The next call of work writes into the same buffers, so
  // whoever needs this frame's images longer has to clone them.
  e.depth = depth_buffer;
  e.amplitude = amplitude_buffer;
  return 0;
}

RIN31_AUTO_REGISTER();
