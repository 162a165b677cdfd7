// Rin31 mask removal: the lens model's rectangle and border margins, pixels
// without a zero-offset calibration, and a distance-dependent band at the
// right image edge.
#include <cmath>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ov_algo_params.h"
#include "ov_image_process_impl.h"
#include "rin31_module.h"

using nlohmann::json;

namespace {

constexpr const char* kSrc = "rin31_module.cpp";

// Unit viewing ray of every pixel under the fisheye model.
cv::Mat PixelRays(const cv::Mat& K, const cv::Mat& D, int rows, int cols) {
  std::vector<cv::Point2f> px;
  px.reserve(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) px.emplace_back(static_cast<float>(c), static_cast<float>(r));
  std::vector<cv::Point2f> uv;
  // Without R and P arguments, undistortPoints returns normalised coordinates, so (u, v, 1) is the
  // viewing direction of the pixel. The fisheye model takes exactly four coefficients, hence the
  // first four rows of D.
  cv::fisheye::undistortPoints(px, uv, K, D.rowRange(0, 4));
  cv::Mat rays(rows, cols, CV_32FC3);
  cv::Vec3f* out = rays.ptr<cv::Vec3f>();
  for (size_t i = 0; i < uv.size(); ++i) {
    const float u = uv[i].x, v = uv[i].y;
    // Scales (u, v, 1) to length one. The third component is then the cosine of the angle to the
    // optical axis, which work needs to turn a distance along the ray into a depth.
    const float inv = 1.0f / std::sqrt(u * u + v * v + 1.0f);
    out[i] = cv::Vec3f(u * inv, v * inv, inv);
  }
  return rays;
}

}  // namespace

// Offsets (negated) and right-edge coefficients from dir; clears the pixels
// without calibration in auto_mask. Errors in the files are logged and end
// the reading with what was read so far; the result names the error.
std::string remove_mask_rin31::LoadCalibration(const std::string& dir, std::vector<float>* offsets) {
  const std::string calib_path = dir + "/calib.json";
  try {
    const json doc = dtof::LoadJsonOrNull(calib_path);
    const std::string png_path = dir + "/zero_offset.png";
    const cv::Mat png = cv::imread(png_path, cv::IMREAD_UNCHANGED);
    if (png.empty()) return {};
    if (png.type() != CV_16UC1 || png.rows != rows || png.cols != cols) {
      RLOG(2, "zero_offset.png is not a 16-bit ", cols, " x ", rows, " image: ", png_path);
      return {};
    }
    const std::vector<uint16_t> values = rin31::ZeroOffsetValues(doc, png);
    offsets->resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) (*offsets)[i] = -static_cast<float>(values[i]);
    if (doc.is_object() && doc.contains("right_edges")) {
      const json& list = doc["right_edges"];
      // Gathered aside and moved into right_edges after the last element, so a list that throws
      // half-way leaves the member as it was. A null or a nested list ends as an empty one, which
      // means no band in work.
      std::vector<int> edges;
      if (!list.is_null()) {
        if (!list.is_array()) throw json::type_error::create(302, "right_edges must be a list", &list);
        for (const json& v : list) {
          if (v.is_array()) {
            edges.clear();
            break;
          }
          edges.push_back(static_cast<int>(dtof::JsonInteger(v, INT32_MIN, INT32_MAX)));
        }
      }
      right_edges = std::move(edges);
    }
    for (int r = 0; r < rows; ++r) {
      uint8_t* m = auto_mask.ptr<uint8_t>(r);
      for (int c = 0; c < cols; ++c) {
        const float o = (*offsets)[static_cast<size_t>(r) * cols + c];
        // The offsets are negated: a stored 0 stays zero and a stored 65535 becomes -65535, and
        // both clear the pixel. Stored values from 1 to 65534 lie within the limits and keep it.
        if (o < -65534.0f || o > -1.1920929e-7f) m[c] = 0;
      }
    }
  } catch (const std::exception& e) {
    RLOG(2, "load calib.json failed! ", calib_path);
    return e.what();
  }
  return {};
}

int remove_mask_rin31::init(const json&, std::string dir, const InputInfo& info, void* handle) {
  std::unique_lock<std::recursive_mutex> lock;
  const qv::IntrInfo* intr = LockModel(handle, info, &lock);
  if (intr == nullptr) return -16;
  // Must run before LoadCalibration, which clears further pixels in the auto_mask made here.
  const int r = dtof::EdgePolygonMask(*intr, rows, cols, false, false, kSrc, &auto_mask);
  if (r != 0) return r;
  rays = PixelRays(intr->intr_tof, intr->dist_tof, rows, cols);
  std::vector<float> offsets;
  const std::string failure = LoadCalibration(dir, &offsets);
  // The offsets decide, not the error text: a failure after they were filled, say in right_edges,
  // has been logged and does not stop the set-up.
  if (offsets.empty()) {
    // A calib.json that fails before the offsets are read refuses the set-up.
    if (!failure.empty())
      RLOG(2, "zero offsets not loaded, calib.json is corrupt: ", failure);
    else
      RLOG(2, "load zero_offset fail,please check: ", dir);
    return -4;
  }
  return 0;
}

int remove_mask_rin31::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                            std::shared_ptr<dtof_operator_param_base> param, void*) {
  if (pp.nhist < 0 || static_cast<size_t>(pp.nhist) >= packs.size()) return -1;
  PackDataHistogram& e = packs[static_cast<size_t>(pp.nhist)];
  if (e.depth.data == nullptr || e.depth.empty() || e.amplitude.data == nullptr || e.amplitude.empty() ||
      mask.empty()) {
    RLOG(-1, "src img empty");
    return -1;
  }
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -4;
  if (p->mask_enable == 0) return 0;
  if (!dtof::ApplyMask(mask, e.depth, e.amplitude, kSrc)) return -4;
  if (!right_edges.empty() && rays.size() == mask.size()) {
    const int band_rows = std::min(rows, static_cast<int>(right_edges.size()));  // rows beyond the list: no band
    for (int r = 0; r < band_rows; ++r) {
      uint16_t* d = e.depth.ptr<uint16_t>(r);
      uint16_t* a = e.amplitude.ptr<uint16_t>(r);
      const cv::Vec3f* ray = rays.ptr<cv::Vec3f>(r);
      const int coeff = right_edges[static_cast<size_t>(r)];
      // Only the last ten columns can fall in a band.
      for (int c = std::max(cols - 10, 0); c < cols; ++c) {
        // Distance along the ray times the ray's third component is the depth along the optical
        // axis. A zero result is skipped, as it would divide by zero below.
        const uint16_t z = PeakWord(static_cast<float>(d[c]) * ray[c][2]);
        if (z == 0) continue;
        // Dividing twice equals dividing by z squared, but cannot overflow int. With coeff
        // 40000000 a depth of 2000 gives 10, so the last ten columns are in the band; 3000 gives
        // 13333 / 3000 = 4, the last four.
        const int w = coeff / z / z;
        const int band = w <= 10 ? w : 10;
        // Each pixel is tested with the band of its own depth, so neighbours in a row can fare
        // differently. A zero or negative band clears nothing.
        if (c >= cols - band) d[c] = a[c] = 0;
      }
    }
  }
  // Smaller images have no row 48 or column 120 to read.
  if (rows > 48 && cols > 120)
    RLOG(-1, "remove_mask(120,48):d:", e.depth.at<uint16_t>(48, 120), ",a:", e.amplitude.at<uint16_t>(48, 120));
  return 0;
}

RIN31_AUTO_REGISTER();
