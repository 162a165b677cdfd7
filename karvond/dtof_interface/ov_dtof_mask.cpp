// Edge masks: the lens model's rectangle as a polygon, border margins and the
// masking pass; the remove_mask_auto operator.
#include "ov_dtof_mask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_algo_params.h"
#include "ov_image_process_impl.h"
#include "scaramuzza_model.h"

using nlohmann::json;

namespace {

// Log lines here appear under this name, while the line number logged beside it comes from this
// file.
constexpr const char* kSrc = "ov_dtof_common.cpp";

// Pixel coordinate of a projected point, truncated toward zero. Points far
// off the image (or not finite) are pulled in to a range the polygon filler
// handles without overflow; the part of the polygon inside the image keeps
// its shape for every vertex within that range.
int PixelCoord(float v) {
  // Only NaN differs from itself. Without this test the clamp would turn it into -30000, because
  // max keeps its first argument when the comparison is false. Infinities do go through the clamp,
  // to -30000 or 30000.
  if (!(v == v)) return 0;
  return static_cast<int>(std::min(30000.0f, std::max(-30000.0f, v)));
}

enum class Lens { kFisheye, kPinhole, kOmni, kNone };

// Model 16 counts only when the caller accepts the omni lens; otherwise it falls to kNone like any
// unlisted number, and EdgePolygonMask refuses it.
Lens LensOf(int model, bool omni) {
  if (model == 15) return Lens::kFisheye;
  if (model >= 5 && model <= 14) return Lens::kPinhole;
  if (model == 16 && omni) return Lens::kOmni;
  return Lens::kNone;
}

}  // namespace

namespace dtof {

// Keys that are absent, or params that is not an object, leave the record's values standing, so a
// custom file may name only the margins it changes.
void ReadMaskParams(const json& params, mask_param* p, const char* src) {
  if (params.is_object()) {
    ReadInt(params, "mask_enable", &p->mask_enable);
    ReadInt(params, "max_amp", &p->max_amp);
    ReadInt(params, "left_mask", &p->left_mask);
    ReadInt(params, "right_mask", &p->right_mask);
    ReadInt(params, "up_mask", &p->up_mask);
    ReadInt(params, "down_mask", &p->down_mask);
  }
  if (qv::g_qv_log_level <= 0)
    qv::LogLine(0, src, __LINE__, "update_param", "remove_mask >>>> mask_enable:", p->mask_enable,
                ",max_amp:", p->max_amp, ",left_mask:", p->left_mask, ",right_mask:", p->right_mask,
                ",up_mask:", p->up_mask, ",down_mask:", p->down_mask);
}

// Returns a pointer borrowed from the handle, or nullptr after an error line when the handle, the
// model or either matrix is missing. The caller keeps the handle's mutex locked while using it, as
// LockModel arranges.
const qv::IntrInfo* CameraModel(void* handle, const char* src) {
  const qv::ALGO_PARAMS* h = static_cast<const qv::ALGO_PARAMS*>(handle);
  const qv::IntrInfo* intr = h != nullptr ? h->intr_info.get() : nullptr;
  if (intr != nullptr && !intr->intr_tof.empty() && !intr->dist_tof.empty()) return intr;
  if (intr == nullptr)
    qv::LogLine(2, src, __LINE__, "init", "intr module uninitialized or empty Intric :");
  else
    qv::LogLine(2, src, __LINE__, "init", "intr module uninitialized or empty Intric :", intr->intr_tof, " ",
                intr->dist_tof);
  return nullptr;
}

// Undistorts the midpoints of the four image edges, spans an upright rectangle through them,
// projects its outline back through the lens and fills the resulting shape with 255. Returns 0, or
// -16 for an unsupported model; with catch_errors, later stages give -26 for an OpenCV exception
// and -1 for any other.
int EdgePolygonMask(const qv::IntrInfo& intr, int rows, int cols, bool omni, bool catch_errors, const char* src,
                    cv::Mat* out) {
  const Lens lens = LensOf(intr.tof_dist_model, omni);
  if (lens == Lens::kNone) {
    qv::LogLine(2, src, __LINE__, "init", "unsupport distort model");
    return -16;
  }
  const cv::Mat& K = intr.intr_tof;
  const cv::Mat& D = intr.dist_tof;
  const int h = rows, w = cols;
  // The order left, right, top, bottom is relied on below. For 320 x 240 the points are (0,120),
  // (320,120), (160,0) and (160,240).
  const std::vector<cv::Point2f> mid = {{0.0f, static_cast<float>(h / 2)},
                                        {static_cast<float>(w), static_cast<float>(h / 2)},
                                        {static_cast<float>(w / 2), 0.0f},
                                        {static_cast<float>(w / 2), static_cast<float>(h)}};
  std::vector<cv::Point2f> u;
  switch (lens) {
    // OpenCV's fisheye model takes exactly four coefficients, so D must be a column with at least
    // four rows.
    case Lens::kFisheye: cv::fisheye::undistortPoints(mid, u, K, D.rowRange(0, 4)); break;
    case Lens::kPinhole: cv::undistortPoints(mid, u, K, D); break;
    default: undistort_points_scaramuzza(mid, u, K, D); break;
  }
  // With no new camera matrix given, OpenCV returns normalised coordinates, which is why the
  // outline below lies on the plane z = 1.
  const float xl = u[0].x, xr = u[1].x, yt = u[2].y, yb = u[3].y;
  std::vector<cv::Point3f> outline;
  outline.reserve(44);
  // Lens distortion bends straight edges, so each side is sampled at 11 points rather than at its
  // corners alone. With xl = -0.5 and xr = 0.5, k = 3 gives x = -0.2. The sides follow one another
  // around the rectangle, which fillPoly needs for a simple outline; the corners appear twice,
  // making 44 points.
  for (int k = 0; k <= 10; ++k) outline.emplace_back(xl + ((xr - xl) * k) / 10, yt, 1.0f);
  for (int k = 0; k <= 10; ++k) outline.emplace_back(xr, yt + ((yb - yt) * k) / 10, 1.0f);
  for (int k = 0; k <= 10; ++k) outline.emplace_back(xr - ((xr - xl) * k) / 10, yb, 1.0f);
  for (int k = 0; k <= 10; ++k) outline.emplace_back(xl, yb - ((yb - yt) * k) / 10, 1.0f);

  // The three stages after the undistortion share one error rule.
  auto guarded = [&](auto&& stage) -> int {
    // Without catch_errors an exception passes on to the caller unchanged.
    if (!catch_errors) {
      stage();
      return 0;
    }
    try {
      stage();
    } catch (const cv::Exception& e) {
      qv::LogLine(2, src, __LINE__, "init", e.what());
      return -26;
    } catch (...) {
      qv::LogLine(2, src, __LINE__, "init", "unknow error");
      return -1;
    }
    return 0;
  };
  std::vector<cv::Point2f> projected;
  int r = guarded([&]() {
    // Zero rotation and translation, because the outline is already in the camera's own frame.
    const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
    switch (lens) {
      case Lens::kFisheye: cv::fisheye::projectPoints(outline, projected, zero, zero, K, D.rowRange(0, 4), 0); break;
      case Lens::kPinhole: cv::projectPoints(outline, zero, zero, K, D, projected); break;
      default: projectPoints_scaramuzza(outline, zero, zero, K, D, projected); break;
    }
  });
  if (r != 0) return r;
  std::vector<cv::Point> poly;
  poly.reserve(projected.size());
  for (const cv::Point2f& p : projected) poly.emplace_back(PixelCoord(p.x), PixelCoord(p.y));
  // The mask is drawn in a local image and handed over at the very end, so a failed stage leaves
  // *out unchanged.
  cv::Mat m;
  r = guarded([&]() { m = cv::Mat::zeros(h, w, CV_8UC1); });
  if (r != 0) return r;
  r = guarded([&]() {
    const std::vector<std::vector<cv::Point>> polys{poly};
    cv::fillPoly(m, polys, cv::Scalar(255), cv::LINE_8, 0, cv::Point());
  });
  if (r != 0) return r;
  *out = m;
  return 0;
}

// Works on a clone so that auto_mask stays available for other margins. The left and upper limits
// are inclusive, the right and lower ones count pixels: with 320 columns, left = 2 and right = 2
// clear columns 0 to 2 and 318 to 319.
cv::Mat MarginMask(const cv::Mat& auto_mask, int left, int right, int up, int down) {
  cv::Mat m = auto_mask.clone();
  // 64-bit because margins may hold any int value: rows - down would overflow int for down =
  // INT_MIN.
  const int64_t rows = m.rows, cols = m.cols;
  for (int64_t y = 0; y < rows; ++y) {
    uint8_t* row = m.ptr<uint8_t>(static_cast<int>(y));
    const bool whole = y <= up || y >= rows - down;
    for (int64_t x = 0; x < cols; ++x)
      if (whole || x <= left || x >= cols - right) row[x] = 0;
  }
  return m;
}

// Sixteen mask bytes widened to 16-bit lanes, each non-zero byte to all ones.
void MaskSpan(const uint8_t* m, uint16_t* d, uint16_t* a, size_t n) {
  size_t i = 0;
#if CV_SIMD128
  // A mask byte of 255 widens to 0x00FF, and the comparison turns it into 0xFFFF, so the AND keeps
  // the pixel; 0 stays 0 and clears it. For n = 35 two blocks run here and the last three pixels
  // go to the scalar loop.
  for (; i + 16 <= n; i += 16) {
    const cv::v_uint16x8 zero = cv::v_setzero_u16();
    cv::v_uint16x8 lo, hi;
    cv::v_expand(cv::v_load(m + i), lo, hi);
    lo = lo != zero;
    hi = hi != zero;
    cv::v_store(d + i, cv::v_load(d + i) & lo);
    cv::v_store(d + i + 8, cv::v_load(d + i + 8) & hi);
    cv::v_store(a + i, cv::v_load(a + i) & lo);
    cv::v_store(a + i + 8, cv::v_load(a + i + 8) & hi);
  }
#endif
  for (; i < n; ++i)
    if (m[i] == 0) d[i] = a[i] = 0;
}

// Clears depth and amplitude in place wherever the mask is 0. Types and sizes are checked first
// because MaskSpan works on raw pointers with the mask's length.
bool ApplyMask(const cv::Mat& mask, cv::Mat& depth, cv::Mat& amplitude, const char* src) {
  if (mask.type() != CV_8UC1 || depth.type() != CV_16UC1 || amplitude.type() != CV_16UC1 ||
      depth.size() != mask.size() || amplitude.size() != mask.size()) {
    qv::LogLine(2, src, __LINE__, "work", "image size not match mask: depth ", depth.cols, " x ", depth.rows,
                ", amplitude ", amplitude.cols, " x ", amplitude.rows, ", mask ", mask.cols, " x ", mask.rows);
    return false;
  }
  // Without gaps between rows the images can be treated as one run and split at any pixel. Stripes
  // cover separate ranges, so they need no locking.
  if (mask.isContinuous() && depth.isContinuous() && amplitude.isContinuous()) {
    const int n = static_cast<int>(mask.total());
    const uint8_t* m = mask.ptr<uint8_t>();
    uint16_t* d = depth.ptr<uint16_t>();
    uint16_t* a = amplitude.ptr<uint16_t>();
    cv::parallel_for_(cv::Range(0, n), qv::LambdaParallelLoopBody([&](cv::Range r) {
                        MaskSpan(m + r.start, d + r.start, a + r.start, static_cast<size_t>(r.end - r.start));
                      }));
  } else {
    // With padding between rows in any of the three images, each row has to be addressed on its
    // own.
    for (int y = 0; y < mask.rows; ++y)
      MaskSpan(mask.ptr<uint8_t>(y), depth.ptr<uint16_t>(y), amplitude.ptr<uint16_t>(y),
               static_cast<size_t>(mask.cols));
  }
  return true;
}

}  // namespace dtof

// ---------------------------------------------------------------------------
// Mask operators

std::shared_ptr<dtof_operator_param_base> dtof_mask_operator::init_param(const json& params) {
  // MakeParamRecord calls update_param, so making a record also builds mask. auto_mask must
  // therefore have been filled by init beforehand.
  return dtof::MakeParamRecord(*this, params);
}

// Returns -1 for a record of another type. The mask is rebuilt from auto_mask rather than from the
// previous mask, so margins do not add up: going from 10 to 5 brings the pixels between back.
int dtof_mask_operator::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  dtof::ReadMaskParams(params, p.get(), src_);
  mask = dtof::MarginMask(auto_mask, p->left_mask, p->right_mask, p->up_mask, p->down_mask);
  return 0;
}

// The lock is handed to the caller because the returned model is only borrowed and must stay
// guarded while it is in use. rows and cols are set only on success.
const qv::IntrInfo* dtof_mask_operator::LockModel(void* handle, const InputInfo& info,
                                                  std::unique_lock<std::recursive_mutex>* lock) {
  qv::ALGO_PARAMS* h = static_cast<qv::ALGO_PARAMS*>(handle);
  if (h != nullptr) *lock = std::unique_lock<std::recursive_mutex>(h->mutex);
  const qv::IntrInfo* intr = dtof::CameraModel(handle, src_);
  if (intr == nullptr) return nullptr;
  rows = info.raw_height;
  cols = info.raw_width;
  return intr;
}

// ---------------------------------------------------------------------------
// remove_mask_auto

int remove_mask_auto::init(const json&, std::string, const InputInfo& info, void* handle) {
  // Declared here so that the handle stays locked until the polygon mask is finished.
  std::unique_lock<std::recursive_mutex> lock;
  const qv::IntrInfo* intr = LockModel(handle, info, &lock);
  if (intr == nullptr) return -16;
  return dtof::EdgePolygonMask(*intr, rows, cols, true, true, kSrc, &auto_mask);
}

int remove_mask_auto::work(std::vector<PackDataHistogram>& packs, const ProcessParams&,
                           std::shared_ptr<dtof_operator_param_base>, void*) {
  // The first pack is masked because dtof_module_impl::work publishes its depth and amplitude as
  // the frame's result.
  if (packs.empty()) return -4;
  PackDataHistogram& e = packs[0];
  return dtof::ApplyMask(mask, e.depth, e.amplitude, kSrc) ? 0 : -4;
}

// Constructed when the library loads, which makes the key "remove_mask_auto" available to pipeline
// files. Each create call returns a new operator.
static AutoRegister reg_remove_mask_auto("remove_mask", "auto", []() { return std::make_shared<remove_mask_auto>(); });
