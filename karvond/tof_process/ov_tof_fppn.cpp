// FPPN calibration: loading and table building, CPU loops, kernel host side.
#include "ov_tof_fppn.h"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "load_cv_func.h"
#include "ov_tof_json.h"
#include "ov_tof_simd.h"

extern const char ovcl_tof_fppn[];

namespace qv {

namespace {

// Marks a raw sample that is missing. The loader turns 0 into it, so a sample of 65535 in the data
// also counts as missing.
constexpr uint16_t kNoSample = 65535;
// Longest distance-to-segment table: no 16-bit Z reaches beyond it.
constexpr int kMaxReverseMap = 1 << 17;

// A missing key and any value other than 1 both mean false.
bool ReadFlag(const nlohmann::json& js, const char* key) { return js.contains(key) && JsonInt<int32_t>(js[key]) == 1; }

// The tables hold, in this order, slope and offset below the knee, slope and offset from the knee
// on, and the knee itself. With these values a pixel comes out unchanged on either side.
void SetIdentity(std::vector<cv::Mat>& t, int i) {
  t[0].at<float>(i) = 1.0f;
  t[1].at<float>(i) = 0.0f;
  t[2].at<float>(i) = 1.0f;
  t[3].at<float>(i) = 0.0f;
  t[4].at<float>(i) = 1.0f;
}

std::vector<cv::Mat> IdentityTables(int n) {
  std::vector<cv::Mat> t(5);
  for (auto& m : t) m.create(n, 1, CV_32FC1);
  for (int i = 0; i < n; ++i) SetIdentity(t, i);
  return t;
}

// Every non-zero pixel through fn(v, f) -> float, stored saturated.
template <typename F>
void ForEachPixel(cv::Mat& depth, const cv::Mat& factor, F&& fn) {
  const int cols = depth.cols;
  // Rows run in parallel, so fn must not change shared state. The index it receives counts pixels
  // row by row, as the calibration tables do. Zero pixels are skipped and stay zero.
  ParallelRows(depth.rows, [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      uint16_t* p = depth.ptr<uint16_t>(r);
      const float* f = factor.ptr<float>(r);
      for (int c = 0; c < cols; ++c)
        if (p[c] != 0) p[c] = FppnStore(fn(r * cols + c, p[c], f[c]));
    }
  });
}

// One row of the CPU table loop from pixel index i0 (multiply, then add;
// the line of the pixel's side of the knee; radial output divides).
void TableRow(uint16_t* p, const float* f, const float* const* t, int i0, int cols, bool to_z) {
  // The table pointers are moved to the row's first entry, so c indexes pixels and tables alike.
  const float *sl = t[0] + i0, *ol = t[1] + i0, *sh = t[2] + i0, *oh = t[3] + i0, *kn = t[4] + i0;
  int c = 0;
#if CV_SIMD128
  for (; c + 8 <= cols; c += 8) {
    const cv::v_uint16x8 v = cv::v_load(p + c);
    cv::v_float32x4 fv[2];
    WidenU16(v, fv[0], fv[1]);
    for (int h = 0; h < 2; ++h) {
      const int k = c + 4 * h;
      const cv::v_float32x4 low = fv[h] * cv::v_load(sl + k) + cv::v_load(ol + k);
      const cv::v_float32x4 high = fv[h] * cv::v_load(sh + k) + cv::v_load(oh + k);
      // Both lines are computed and one is picked per lane. A value equal to the knee takes the
      // upper line, as in the scalar loop below, and the two comparisons must stay alike.
      fv[h] = cv::v_select(fv[h] < cv::v_load(kn + k), low, high);
      if (!to_z) fv[h] = fv[h] / cv::v_load(f + k);
    }
    cv::v_store(p + c, StoreNonZero(v, fv[0], fv[1]));
  }
#endif
  // Finishes what the vector loop left over, such as the last 5 of 645 columns, or does the whole
  // row in a build without SIMD.
  for (; c < cols; ++c) {
    if (p[c] == 0) continue;
    const float fv = p[c];
    float r;
    if (fv < kn[c]) {
      const float m = fv * sl[c];
      r = m + ol[c];
    } else {
      const float m = fv * sh[c];
      r = m + oh[c];
    }
    // The lines yield Z; dividing by the ray factor turns it back into radial distance.
    p[c] = FppnStore(to_z ? r : r / f[c]);
  }
}

// Without the GPU there is nothing to map, which counts as success.
int MapToHost(const cv::Mat& m) { return IsGpuEnable() == 1 ? CL_CONTEXT::GetInstance()->MapToCPUMem(m) : 0; }

}  // namespace

std::string& FppnParam::fppn_cl() {
  static std::string text(ovcl_tof_fppn);
  return text;
}

// Leaves no half-built data behind. With fppn_images empty, calib applies no correction and at
// most converts to Z.
void FppnParam::Reject() {
  status = -4;
  fppn_images.clear();
  tables.clear();
  fppn_distances_reverseMap.clear();
}

// Accepts three kinds of data: fixed offsets per pixel, four encoded images that describe a line
// with a knee, or raw samples per distance. Status 0 is set only at the end of a complete load;
// JSON errors leave as exceptions, which MakeCalibration turns into status -4.
FppnParam::FppnParam(const char* source, bool from_text) {
  const nlohmann::json js = ReadCalibrationJson(source, from_text, "fppn_param", "fppn");
  if (!js.is_object()) {
    LOGE("fppn not contain 'distance'");
    status = -4;
    return;
  }
  isRaw = ReadFlag(js, "isRaw");
  is_interp = ReadFlag(js, "is_interp");
  is_fixed_offset = ReadFlag(js, "is_fixed_offset") ? 1 : 0;
  // This kind needs no distances and returns early. fppn_images stays empty, and that is how calib
  // finds its way to the offsets.
  if (is_fixed_offset == 1) {
    const nlohmann::json images = js.contains("images") ? js["images"] : nlohmann::json::array();
    fixed_offsets.create(static_cast<int>(images.size()), 1, CV_16SC1);
    int i = 0;
    for (const auto& e : images) fixed_offsets.at<int16_t>(i++) = static_cast<int16_t>(JsonInt<int64_t>(e));
    status = 0;
    return;
  }
  if (!js.contains("distances")) {
    LOGE("fppn not contain 'distance'");
    status = -4;
    return;
  }
  const nlohmann::json& dist = js["distances"];
  if (dist.empty()) {
    LOGE("distances empty");
    status = -4;
    return;
  }
  if (!js.contains("images") || js["images"].empty()) {
    LOGE("images empty");
    status = -4;
    return;
  }
  const nlohmann::json& images = js["images"];
  // Raw data has one image per distance, and index j links the two lists later on.
  if (isRaw && images.size() != dist.size()) {
    LOGE("js_images ", images.size(), " js_distances ", dist.size());
    status = -4;
    return;
  }
  if (!isRaw && images.size() != 4) {
    LOGE("js_images not correct ", images.size());
    status = -4;
    return;
  }
  std::string text;
  for (const auto& d : dist) {
    distances.push_back(static_cast<float>(JsonInt<int32_t>(d)));
    text += std::to_string(static_cast<int>(distances.back())) + " ";
  }
  // For the knee kind the entries stay empty images, but the vector's size matters: calib treats
  // an empty vector as having no calibration and would not look at the tables.
  fppn_images.resize(images.size());
  LOGI("is Raw ", isRaw ? 1 : 0, " fppn distances:", text);
  if (!isRaw) {
    std::vector<cv::Mat> knee;
    for (const auto& e : images) {
      const std::vector<uint8_t> bytes = base64_decode(e.get<std::string>());
      cv::Mat img;
      try {
        // An image that fails to decode is dropped here, and the count of four below then rejects
        // the whole calibration.
        if (!bytes.empty()) img = cv_imdecode(bytes, -1);  // unchanged depth and channels
      } catch (const cv::Exception& ex) {
        LOGE(ex.what());
      }
      if (!img.empty()) knee.push_back(img);
    }
    if (knee.size() != 4) {
      LOGE("fppn_images.size()!=4");
      Reject();
      return;
    }
    if (!BuildKneeTables(knee)) {
      Reject();
      return;
    }
  } else {
    int n = -1;
    for (size_t j = 0; j < images.size(); ++j) {
      const nlohmann::json& arr = images[j];
      if (!arr.is_array()) throw nlohmann::json::type_error::create(302, "fppn image is not an array", &arr);
      if (n >= 0 && static_cast<int>(arr.size()) != n) {
        // Every distance must sample every pixel.
        LOGE("fppn image not match image size");
        Reject();
        return;
      }
      n = static_cast<int>(arr.size());
      cv::Mat m(n, 1, CV_16UC1);
      for (int i = 0; i < n; ++i) {
        const int64_t v = JsonInt<int64_t>(arr[i]);
        m.at<uint16_t>(i) = v == 0 ? kNoSample : static_cast<uint16_t>(v);
      }
      fppn_images[j] = m;
    }
    // Interpolation works on the samples themselves, so no tables are built and calib does not use
    // the kernel for this kind.
    if (is_interp) {
      BuildReverseMap();
      LOGI("fppn_distances_reverseMap.size ", fppn_distances_reverseMap.size());
      status = 0;
      return;
    }
    BuildLinearTables();
  }
  // Comes last because the tables are filled by the host; from here on they are handed to the
  // device.
  for (auto& t : tables) CL_CONTEXT::GetInstance()->MapToGPUMem(t);
  status = 0;
}

bool FppnParam::BuildKneeTables(const std::vector<cv::Mat>& knee) {
  for (const cv::Mat& m : knee)
    if (m.type() != CV_16UC1 || m.size() != knee[0].size()) {
      LOGE("fppn image type not correct");
      return false;
    }
  // All pixels become one column in row order, the indexing used by the tables.
  const int n = static_cast<int>(knee[0].total());
  tables = IdentityTables(n);
  const float d_first = distances.front(), d_last = distances.back();
  cv::Mat k0 = knee[0].reshape(1, n), k1 = knee[1].reshape(1, n), k2 = knee[2].reshape(1, n),
          k3 = knee[3].reshape(1, n);
  for (int i = 0; i < n; ++i) {
    // Raw values at the first distance, the last distance and the knee, then the true distance at
    // the knee. With distances 500 to 4000 and 600, 3900, 1400, 1500, the lower line has slope
    // 1000 / 800 = 1.25 and offset -250, the upper slope 1 and offset 100. Both give 1500 at raw
    // 1400.
    const float r0 = k0.at<uint16_t>(i), r1 = k1.at<uint16_t>(i), r2 = k2.at<uint16_t>(i), t = k3.at<uint16_t>(i);
    // No reference or coinciding raw values: no line can be drawn.
    if (t == 0.0f || r2 == r0 || r1 == r2) continue;
    const float slope_low = (t - d_first) / (r2 - r0);
    const float slope_high = (d_last - t) / (r1 - r2);
    tables[0].at<float>(i) = slope_low;
    tables[1].at<float>(i) = d_first - slope_low * r0;
    tables[2].at<float>(i) = slope_high;
    tables[3].at<float>(i) = t - slope_high * r2;
    tables[4].at<float>(i) = r2;
  }
  return true;
}

// Draws one line per pixel through its first and last valid samples; those between are only
// counted. Samples 1000 at distance 500 and 3000 at distance 3000 give slope 1.25 and offset -750.
// Both sides of the knee get this line, so the knee value has no effect.
void FppnParam::BuildLinearTables() {
  const int n = static_cast<int>(fppn_images[0].total());
  tables = IdentityTables(n);
  for (int i = 0; i < n; ++i) {
    int count = 0;
    float a_first = 0, b_first = 0, a_last = 0, b_last = 0;
    for (size_t j = 0; j < fppn_images.size(); ++j) {
      const uint16_t s = fppn_images[j].at<uint16_t>(i);
      if (s == kNoSample) continue;
      if (count == 0) a_first = s, b_first = distances[j];
      a_last = s;
      b_last = distances[j];
      ++count;
    }
    // Too few samples or a zero divisor leaves the pixel at identity.
    if (count < 4 || a_last == a_first) continue;
    const float slope = (b_last - b_first) / (a_last - a_first);
    const float offset = b_last - slope * a_last;
    tables[0].at<float>(i) = slope;
    tables[1].at<float>(i) = offset;
    tables[2].at<float>(i) = slope;
    tables[3].at<float>(i) = offset;
    tables[4].at<float>(i) = a_last;
  }
}

void FppnParam::BuildReverseMap() {
  const size_t n = distances.size();
  const float end = distances.back() + 2000.0f;
  // Goes 2000 past the last distance, within the cap, so that values somewhat beyond the
  // calibrated range still find an entry.
  for (int d = 0; static_cast<float>(d) < end && d < kMaxReverseMap; ++d) {
    int best = -1;
    int best_value = 800;
    for (size_t k = 1; k < n; ++k) {
      // Twice the gap between d and the segment's middle, so the limit of 800 means 400 units.
      // With distances 500, 1000 and 1500, d = 700 gives 100 for k = 1 and 1100 for k = 2, so 1 is
      // stored. d = 1700 gives 900 at best and is stored as -1. On a tie the lower segment stays.
      const float gap = std::fabs(std::trunc(distances[k - 1] + distances[k] - 2.0f * static_cast<float>(d)));
      if (gap < static_cast<float>(best_value)) {
        best_value = static_cast<int>(gap);
        best = static_cast<int>(k);
      }
    }
    fppn_distances_reverseMap.push_back(best);
  }
}

// Results steer calib: 0 means corrected, -1 means the CPU loop must do the work, and -27 means
// the kernel was launched but the host cannot get the depth back.
int FppnParam::calib_cl(cv::Mat& depth, const cv::Mat& z_factor, bool is_depth_to_z) {
  if (!fppn_kernel) fppn_kernel = std::make_shared<Kernel_Param>();
  Kernel_Param& k = *fppn_kernel;
  if (!k.usable || IsGpuEnable() != 1 || !depth.isContinuous()) return -1;
  const int count = static_cast<int>(depth.total());
  // Each step runs only if the ones before it succeeded, so ret keeps the first error.
  int ret = k.Init(fppn_cl(), "fppn", "", "ushort");
  if (ret == 0) ret = k.SetInputImage(depth, 0, OV_CL_READ_WRITE);
  for (int t = 0; ret == 0 && t < 5; ++t) ret = k.SetInputImage(tables[t], 1 + t, OV_CL_READ_ONLY);
  if (ret == 0) ret = k.SetKernelArg(6, sizeof(int), &count);
  if (ret == 0) ret = k.RunKernel(16, 0, count, 0);
  if (ret != 0) {
    LOGE("queuing kernel for execution.", ret);
    MapToHost(depth);
    return -1;
  }
  k.GetOutputImage(depth, 0, OV_CL_READ_WRITE);
  for (int t = 0; t < 5; ++t) k.GetOutputImage(tables[t], 1 + t, OV_CL_READ_ONLY);
  // Must not be reported as -1: the CPU loop would then correct a depth that the kernel may
  // already have changed.
  if (MapToHost(depth) != 0) {
    LOGE("clFinish.");
    return -27;
  }
  // The kernel stores Z, so radial output takes a second pass on the host. The value passes
  // through 16 bits in between, while the CPU loop divides the float before storing, so the two
  // paths can differ slightly.
  if (!is_depth_to_z) ForEachPixel(depth, z_factor, [](int, uint16_t v, float f) { return v / f; });
  LOGD("fppn OPENCL");
  return 0;
}

// Returns whether the depth holds Z afterwards, not whether the correction succeeded. Rejected
// input gives false with the depth unconverted.
bool FppnParam::calib(cv::Mat& depth, const cv::Mat& z_factor, bool to_z) {
  if (depth.type() != CV_16UC1 || z_factor.type() != CV_32FC1 || depth.size() != z_factor.size()) {
    LOGE("input illegal");
    return false;
  }
  if (MapToHost(depth) != 0 || MapToHost(z_factor) != 0) return false;
  const int count = static_cast<int>(depth.total());
  if (fppn_images.empty()) {
    if (is_fixed_offset == 1) {
      if (static_cast<int>(fixed_offsets.total()) != count) {
        LOGE("fppn image not match image size");
        return false;
      }
      const int16_t* o = fixed_offsets.ptr<int16_t>();
      ForEachPixel(depth, z_factor, [&](int i, uint16_t v, float f) {
        // Offsets apply to the radial value and the result stops at zero: 30 with offset 50 gives
        // 0, while 1000 with offset -20 gives 1020. Z is made only on request, unlike the tables,
        // whose lines already yield it.
        const float r = v < o[i] ? 0.0f : static_cast<float>(v - o[i]);
        return to_z ? r * f : r;
      });
      return to_z;
    }
    // Without calibration data the requested conversion still takes place, and the return value
    // says so.
    if (to_z) ForEachPixel(depth, z_factor, [](int, uint16_t v, float f) { return v * f; });
    LOGE("fppn_images empty");
    return to_z;
  }
  if (!is_interp) {
    LOGD("fppn is_interp:", 0);
    if (tables.size() != 5 || static_cast<int>(tables[0].total()) != count) {
      LOGE("fppn image not match image size");
      return false;
    }
    const int ret = calib_cl(depth, z_factor, to_z);
    // Only this code ends the call. Any other failure falls through to the CPU loop below.
    if (ret == -27) return false;
    if (ret == 0) return to_z;
    const float* t[5] = {tables[0].ptr<float>(), tables[1].ptr<float>(), tables[2].ptr<float>(), tables[3].ptr<float>(),
                         tables[4].ptr<float>()};
    ParallelRows(depth.rows, [&](const cv::Range& rows) {
      for (int r = rows.start; r < rows.end; ++r)
        TableRow(depth.ptr<uint16_t>(r), z_factor.ptr<float>(r), t, r * depth.cols, depth.cols, to_z);
    });
    LOGD("fppn cpu");
    return to_z;
  }
  LOGD("fppn is_interp:", 1);
  // The first image is an empty one if the file held knee images together with is_interp; that
  // combination ends here.
  if (fppn_images[0].empty() || static_cast<int>(fppn_images[0].total()) != count) {
    LOGE("fppn image not match image size");
    return false;
  }
  const int len = static_cast<int>(fppn_distances_reverseMap.size());
  ForEachPixel(depth, z_factor, [&](int i, uint16_t v, float f) {
    // A first Z estimate that only selects the segment, and remains the result if no segment fits.
    // With f = 0.875 and v = 1300 it is 1137.
    float z = std::trunc(f * v);
    const int k = (z >= 0.0f && z < static_cast<float>(len)) ? fppn_distances_reverseMap[static_cast<int>(z)] : -1;
    if (k != -1) {
      // The raw value, not z, is placed between the two samples. With samples 1040 and 1560 at
      // distances 1000 and 1500, v = 1300 lies halfway and gives 1250; radial output is then 1250
      // / 0.875, cut to 1428.
      const float u = fppn_images[k - 1].at<uint16_t>(i), a = fppn_images[k].at<uint16_t>(i);
      // Equal bracketing samples give no line: the Z value stays.
      if (u != kNoSample && a != kNoSample && a != u)
        z = std::trunc(std::fma((v - u) / (a - u), distances[k] - distances[k - 1], distances[k - 1]));
    }
    return to_z ? z : std::trunc(z / f);
  });
  return to_z;
}

}  // namespace qv
