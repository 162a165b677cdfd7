// Camera model set-up: intrinsics, distortion models, extrinsics, stereo
// rectification and the per-pixel ray table.
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "ov_image_process_impl_priv.h"
#include "scaramuzza_model.h"

namespace qv {

namespace {

// Column of doubles with at least 5 entries (one-row vectors are transposed).
cv::Mat ToDistColumn(const cv::Mat& D) {
  // The length stays as given; IntakeIntrinsics extends short vectors through PadTo5 afterwards.
  cv::Mat d = D.rows == 1 ? D.t() : D;
  cv::Mat out;
  d.convertTo(out, CV_64F);
  return out;
}

// Expects CV_64F. Missing coefficients become 0, so four given values k1, k2, p1, p2 get k3 = 0.
// Vectors of five or more come back as they are, sharing their data.
cv::Mat PadTo5(const cv::Mat& d) {
  if (d.total() >= 5) return d;
  cv::Mat out = cv::Mat::zeros(5, 1, CV_64F);
  cv::Mat c = d.isContinuous() ? d : d.clone();
  for (size_t i = 0; i < d.total(); ++i) out.at<double>(static_cast<int>(i)) = c.ptr<double>()[i];
  return out;
}

// Reads element i in row order from a CV_64F matrix, so in a 3x3 camera matrix 0, 4, 2 and 5 are
// fx, fy, cx and cy. Past the end it gives 0, which lets the logs ask for a sixth coefficient of a
// vector of five.
double At(const cv::Mat& m, int i) {
  cv::Mat c = m.isContinuous() ? m : m.clone();
  return i < static_cast<int>(c.total()) ? c.ptr<double>()[i] : 0.0;
}

// T given in metres (every component below 1) becomes millimetres.
void MetresToMillimetres(cv::Mat& T) {
  if (T.total() < 3) return;
  // All three components must be below 1: (0.025, 0, 0.001) becomes (25, 0, 1), while (25, 0, 0.5)
  // is taken as millimetres already and stays.
  if (std::fabs(At(T, 0)) < 1 && std::fabs(At(T, 1)) < 1 && std::fabs(At(T, 2)) < 1) T = T * 1000.0;
}

}  // namespace

// Both constructors start here, so an empty K or D passed later still leaves a CV_64F matrix of
// the right shape to read. The extrinsics start as identity and zero, meaning both cameras
// coincide.
void IntrInfo::SetDefaults() {
  intr_tof = cv::Mat::zeros(3, 3, CV_64F);
  dist_tof = cv::Mat::zeros(5, 1, CV_64F);
  intr_rgb = cv::Mat::zeros(3, 3, CV_64F);
  dist_rgb = cv::Mat::zeros(5, 1, CV_64F);
  rot_tof_to_rgb = cv::Mat::eye(3, 3, CV_64F);
  trans_tof_to_rgb = cv::Mat::zeros(3, 1, CV_64F);
  intr_tof_roi = cv::Mat::zeros(3, 3, CV_64F);
  intr_rgb_roi = cv::Mat::zeros(3, 3, CV_64F);
  intr_tof_undist = cv::Mat::zeros(3, 3, CV_64F);
  intr_rgb_undist = cv::Mat::zeros(3, 3, CV_64F);
  intr_tof_undist_roi = cv::Mat::zeros(3, 3, CV_64F);
  intr_rgb_undist_roi = cv::Mat::zeros(3, 3, CV_64F);
  dist_zero = cv::Mat::zeros(5, 1, CV_64F);
  rot_identity = cv::Mat::eye(3, 3, CV_64F);
  trans_zero = cv::Mat::zeros(3, 1, CV_64F);
}

IntrInfo::IntrInfo() { SetDefaults(); }

IntrInfo::~IntrInfo() = default;

// An empty K or D keeps the stored value; an empty K also clears the camera's valid flag.
// Conversion to CV_64F comes first because At and PadTo5 read doubles.
void IntrInfo::IntakeIntrinsics(bool tof, cv::Mat K, cv::Mat D, bool log_undistort) {
  cv::Mat& intr = tof ? intr_tof : intr_rgb;
  cv::Mat& dist = tof ? dist_tof : dist_rgb;
  if (!K.empty())
    K.convertTo(intr, CV_64F);
  else
    (tof ? tof_intr_valid : rgb_intr_valid) = false;
  if (!D.empty()) dist = ToDistColumn(D);
  if (dist.total() < 5) dist = PadTo5(dist);
  // The first two coefficients alone decide whether the camera counts as distorted; the rest are
  // not looked at.
  if (std::fabs(At(dist, 0)) < 1e-5 && std::fabs(At(dist, 1)) < 1e-5) {
    (tof ? tof_distorted : rgb_distorted) = false;
    if (log_undistort) LOGI((tof ? "not enable tof undistort" : "not enable rgb undistort"));
  }
}

// Stores the resolved model code; false for an unsupported one.
bool IntrInfo::ResolveModel(bool tof, int code) {
  // Code 0 asks for the model to be worked out from the calibration, so K and D must have been
  // taken in before this call.
  if (code == 0) code = TestDistortModel(tof ? intr_tof : intr_rgb, tof ? dist_tof : dist_rgb);
  // Codes 6 to 14 share one model, so 8 is stored as 14, while 5, 15 and 16 keep their own code.
  // The code is stored before the range test so that callers can log a refused one.
  if (code >= 6 && code <= 14) code = 14;
  (tof ? tof_dist_model : rgb_dist_model) = code;
  if (code < 1 || code > 16) return false;
  // The omnidirectional projection solves a quartic in a4; without it there is none.
  if (code == 16 && At(tof ? dist_tof : dist_rgb, 4) == 0.0) {
    LOGE("omnidirectional model needs a4 != 0");
    return false;
  }
  return true;
}

// Needs the ToF size, the intrinsics, the padded distortion and the resolved model code to be set
// already. It replaces both rays and ray_inv_norm.
void IntrInfo::BuildTofRays() {
  const int W = tof_width, H = tof_height;
  // Pixels are listed row by row, so entry i belongs to row i / W and column i % W; the single
  // loop at the end relies on this order.
  std::vector<cv::Point2f> grid;
  grid.reserve(static_cast<size_t>(W) * H);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) grid.emplace_back(static_cast<float>(c), static_cast<float>(r));
  std::vector<cv::Point2f> xy;
  if (tof_dist_model == 16) {
    std::vector<cv::Point3f> p3;
    undistort_points_scaramuzza(grid, p3, intr_tof, dist_tof);
    xy.reserve(p3.size());
    for (const auto& p : p3) xy.emplace_back(p.x, p.y);
  } else if (tof_dist_model == 15) {
    // The fisheye model takes exactly four coefficients, while dist_tof was padded to at least
    // five, hence the cut.
    if (!grid.empty()) cv::fisheye::undistortPoints(grid, xy, intr_tof, dist_tof.rowRange(0, 4));
  } else {
    Undistort(grid, xy, intr_tof, dist_tof);
  }
  // Newly allocated matrices are continuous, so one pointer can run over all the rows.
  ray_inv_norm = cv::Mat::zeros(H, W, CV_32FC1);
  rays = cv::Mat::zeros(H, W, CV_32FC3);
  float* w = ray_inv_norm.ptr<float>();
  cv::Vec3f* r = rays.ptr<cv::Vec3f>();
  for (size_t i = 0; i < xy.size(); ++i) {
    const float x = xy[i].x, y = xy[i].y;
    // For x = 0.75, y = 0 the factor is 1 / sqrt(1.5625) = 0.8, so a radial distance of 1000 lies
    // 800 along the axis.
    w[i] = 1.0f / std::sqrt(x * x + y * y + 1.0f);
    r[i] = cv::Vec3f(x, y, 1.0f);
  }
}

// The ROI and undistorted matrices start equal to the raw one. Each is a clone, because cv::Mat
// assignment would share the data and a change to one would show in the others.
void IntrInfo::CopyIntrinsics(bool tof) {
  if (tof) {
    intr_tof_roi = intr_tof.clone();
    intr_tof_undist = intr_tof.clone();
    intr_tof_undist_roi = intr_tof.clone();
  } else {
    intr_rgb_roi = intr_rgb.clone();
    intr_rgb_undist = intr_rgb.clone();
    intr_rgb_undist_roi = intr_rgb.clone();
  }
}

// A refused model returns early with tof_inited and rgb_inited still false, so the object exists
// but has no ray table. Callers learn of this through the flags.
IntrInfo::IntrInfo(cv::Mat tof_K, cv::Mat tof_D, cv::Mat rgb_K, cv::Mat rgb_D, cv::Mat R, cv::Mat T, int tof_w,
                   int tof_h, int rgb_w, int rgb_h, int tof_model, int rgb_model) {
  SetDefaults();
  IntakeIntrinsics(true, tof_K, tof_D, true);
  IntakeIntrinsics(false, rgb_K, rgb_D, true);
  R.convertTo(rot_tof_to_rgb, CV_64F);
  T.convertTo(trans_tof_to_rgb, CV_64F);
  // If either the rotation or the translation is missing, both go back to the defaults; a lone one
  // is dropped.
  if (rot_tof_to_rgb.empty() || trans_tof_to_rgb.empty()) {
    rot_tof_to_rgb = cv::Mat::eye(3, 3, CV_64F);
    trans_tof_to_rgb = cv::Mat::zeros(3, 1, CV_64F);
  }
  MetresToMillimetres(trans_tof_to_rgb);
  LOGI("raw_width: ", tof_w, " raw_height: ", tof_h, " rgb raw_width: ", rgb_w, " raw_height: ", rgb_h,
       " intr tof: ", At(intr_tof, 0), " ", At(intr_tof, 4), " ", At(intr_tof, 2), " ", At(intr_tof, 5),
       " tof distort: ", At(dist_tof, 0), " ", At(dist_tof, 1), " ", At(dist_tof, 2), " ", At(dist_tof, 3), " ",
       At(dist_tof, 4), " intr rgb: ", At(intr_rgb, 0), " ", At(intr_rgb, 4), " ", At(intr_rgb, 2), " ",
       At(intr_rgb, 5), " rgb distort: ", At(dist_rgb, 0), " ", At(dist_rgb, 1), " ", At(dist_rgb, 2), " ",
       At(dist_rgb, 3), " ", At(dist_rgb, 4), " T: ", At(trans_tof_to_rgb, 0), " ", At(trans_tof_to_rgb, 1), " ",
       At(trans_tof_to_rgb, 2));
  if (!ResolveModel(true, tof_model)) {
    LOGE("unsupported tof distort_model:", tof_dist_model);
    return;
  }
  if (!ResolveModel(false, rgb_model)) {
    LOGE("unsupported rgb distort_model:", rgb_dist_model);
    return;
  }
  // Without stereo rectification the source size and the processed size are the same; InitStereo
  // can set them apart.
  tof_width = src_width = tof_w;
  tof_height = src_height = tof_h;
  rgb_width = rgb_w;
  rgb_height = rgb_h;
  // Comes after the sizes and the resolved model, which it reads.
  BuildTofRays();
  CopyIntrinsics(true);
  CopyIntrinsics(false);
  tof_inited = true;
  rgb_inited = true;
}

// The ready flag drops first and rises last, so every early return leaves the ToF side marked
// unready, even though K and D may already have been replaced.
void IntrInfo::InitTof(cv::Mat K, cv::Mat D, int width, int height, int model) {
  tof_inited = false;
  tof_dist_model = model;
  IntakeIntrinsics(true, K, D, false);
  if (width == 0 || height == 0) {
    LOGE("input size is zero");
    return;
  }
  LOGW("init raw_width: ", width, " raw_height: ", height, " intr tof: ", At(intr_tof, 0), " ", At(intr_tof, 4), " ",
       At(intr_tof, 2), " ", At(intr_tof, 5), " tof distort: ", At(dist_tof, 0), " ", At(dist_tof, 1), " ",
       At(dist_tof, 2), " ", At(dist_tof, 3), " ", At(dist_tof, 4), " ", At(dist_tof, 5));
  if (!ResolveModel(true, model)) {
    LOGE("unsupported distort_model:", tof_dist_model);
    return;
  }
  tof_width = src_width = width;
  tof_height = src_height = height;
  BuildTofRays();
  CopyIntrinsics(true);
  tof_inited = true;
}

// An empty R or T keeps the stored extrinsics. No ray table is built, since BuildTofRays depends
// on the ToF camera alone.
void IntrInfo::InitRgb(cv::Mat K, cv::Mat D, cv::Mat R, cv::Mat T, int width, int height, int model) {
  rgb_inited = false;
  rgb_dist_model = model;
  IntakeIntrinsics(false, K, D, false);
  if (!R.empty()) R.convertTo(rot_tof_to_rgb, CV_64F);
  if (!T.empty()) {
    // Only a translation passed in this call can be in metres; a stored one
    // is already in millimetres and is never scaled again.
    T.convertTo(trans_tof_to_rgb, CV_64F);
    MetresToMillimetres(trans_tof_to_rgb);
  }
  LOGW("init rgb raw_width: ", width, " raw_height: ", height, " intr rgb: ", At(intr_rgb, 0), " ", At(intr_rgb, 4),
       " ", At(intr_rgb, 2), " ", At(intr_rgb, 5), " T: ", At(trans_tof_to_rgb, 0), " ", At(trans_tof_to_rgb, 1), " ",
       At(trans_tof_to_rgb, 2), " rgb distort: ", At(dist_rgb, 0), " ", At(dist_rgb, 1), " ", At(dist_rgb, 2), " ",
       At(dist_rgb, 3), " ", At(dist_rgb, 4), " ", At(dist_rgb, 5));
  if (width == 0 || height == 0) {
    LOGE("input size is zero");
    return;
  }
  rgb_width = width;
  rgb_height = height;
  // Runs before the model check, so the derived matrices follow the new K even when the model is
  // refused; rgb_inited then stays false.
  CopyIntrinsics(false);
  if (!ResolveModel(false, model)) {
    LOGE("unsupported rgb distort_model:", rgb_dist_model);
    return;
  }
  rgb_inited = true;
}

// Rectifies a stereo pair and turns the ToF side of the model into the rectified pinhole camera:
// remap tables, Q, intrinsics and rays all come from the same adjusted projection.
void IntrInfo::InitStereo(cv::Mat K_L, cv::Mat D_L, cv::Mat K_R, cv::Mat D_R, cv::Mat R, cv::Mat T, int raw_w,
                          int raw_h, int out_w, int out_h) {
  tof_inited = false;
  if (K_L.empty() || K_R.empty() || R.empty() || T.empty()) {
    LOGE("input params empty");
    return;
  }
  if (raw_w == 0 || raw_h == 0) {
    LOGE("input size is zero");
    return;
  }
  cv::Mat kl, kr, dl, dr, r, t;
  K_L.convertTo(kl, CV_64F);
  K_R.convertTo(kr, CV_64F);
  R.convertTo(r, CV_64F);
  T.convertTo(t, CV_64F);
  if (D_L.empty())
    dl = cv::Mat::zeros(5, 1, CV_64F);
  else
    D_L.convertTo(dl, CV_64F);
  if (D_R.empty())
    dr = cv::Mat::zeros(5, 1, CV_64F);
  else
    D_R.convertTo(dr, CV_64F);
  LOGW("init raw_width: ", raw_w, " raw_height: ", raw_h, " dst_width: ", out_w, " dst_height: ", out_h,
       " intr left: ", At(kl, 0), " ", At(kl, 4), " ", At(kl, 2), " ", At(kl, 5), " distort left:", At(dl, 0), " ",
       At(dl, 1), " ", At(dl, 2), " ", At(dl, 3), " ", At(dl, 4), " ", At(dl, 5), " intr right: ", At(kr, 0), " ",
       At(kr, 4), " ", At(kr, 2), " ", At(kr, 5), " distort right:", At(dr, 0), " ", At(dr, 1), " ", At(dr, 2), " ",
       At(dr, 3), " ", At(dr, 4), " ", At(dr, 5), " T: ", At(t, 0), " ", At(t, 1), " ", At(t, 2));
  // An output size that is zero or exceeds the raw frame in either direction is replaced as a
  // whole: raw 640 x 480 with output 800 x 400 gives 640 x 480.
  if (out_w == 0 || out_h == 0 || out_w > raw_w || out_h > raw_h) {
    out_w = raw_w;
    out_h = raw_h;
  }
  src_width = raw_w;
  src_height = raw_h;
  tof_width = out_w;
  tof_height = out_h;
  // Only pinhole codes pass, because stereoRectify and initUndistortRectifyMap use that model;
  // fisheye and omnidirectional calibrations are refused. The left camera's calibration is the one
  // tested.
  const int code = TestDistortModel(kl, dl);
  if (code < 5 || code > 14) {
    LOGE("unsupported stereo distort_model:", code);
    return;
  }
  // Estimates the radial distortion at the left or right image edge. With width 640 and fx 400, rr
  // is 0.8 and r2 is 0.64; k1 = -0.2 and k2 = 0.05 give s of about 0.108, just enough for the
  // branch with the shifted principal points.
  const float rr = static_cast<float>(raw_w / 2) / static_cast<float>(kl.at<double>(0, 0));
  const float k1 = static_cast<float>(At(dl, 0)), k2 = static_cast<float>(At(dl, 1));
  const double r2 = static_cast<double>(rr) * rr;
  const float s = std::fabs(static_cast<float>(k1 * r2 + k2 * r2 * r2));
  const cv::Size raw(raw_w, raw_h);
  cv::Mat R1, R2, P1, P2, Q;
  cv::Rect roi1, roi2;
  if (s > 0.1f || dl.total() > 5) {
    // Alpha 0.5 lies halfway between showing valid pixels only (0) and keeping every source pixel
    // (1); the other branch passes -1 for OpenCV's default scaling.
    cv::stereoRectify(kl, dl, kr, dr, raw, r, t, R1, R2, P1, P2, Q, 0, 0.5, raw, &roi1, &roi2);
    int dy = (roi1.y + roi2.y) / 2;
    // Keeps the out_h rows inside the raw frame: tops of 30 and 50 give dy = 40, but with raw_h
    // 480 and out_h 460 it is lowered to 20.
    if (dy + out_h > raw_h) dy = raw_h - out_h;
    // Both cameras must move by the same dy, or matching points would no longer share a row. Q
    // holds -cy, so it changes with the opposite sign.
    P1.at<double>(1, 2) -= dy;
    P2.at<double>(1, 2) -= dy;
    Q.at<double>(1, 3) += dy;
    P1.at<double>(0, 2) -= roi1.x;
    Q.at<double>(0, 3) += roi1.x;
    P2.at<double>(0, 2) += raw_w - roi2.width;
    // Q(3,3) is (cx1 - cx2) / Tx and Q(3,2) is -1 / Tx. The shifts change cx1 - cx2 by minus their
    // sum, so adding that sum times Q(3,2) keeps disparity and depth consistent.
    Q.at<double>(3, 3) += (roi1.x + raw_w - roi2.width) * Q.at<double>(3, 2);
  } else {
    cv::stereoRectify(kl, dl, kr, dr, raw, r, t, R1, R2, P1, P2, Q, 0, -1, raw, &roi1, &roi2);
  }
  init_roi = cv::Rect(0, 0, out_w, out_h);
  // Must follow the shifts of P1 and P2, which the maps take in. Entries 0 and 1 are the left x
  // and y maps, 2 and 3 the right ones.
  cv::initUndistortRectifyMap(kl, dl, R1, P1, raw, CV_32FC1, stereo_map[0], stereo_map[1]);
  cv::initUndistortRectifyMap(kr, dr, R2, P2, raw, CV_32FC1, stereo_map[2], stereo_map[3]);
  for (int k = 0; k < 4; ++k) {
    // The full maps keep all raw rows; the working maps keep the first out_h rows at full raw
    // width.
    stereo_map_full[k] = stereo_map[k].clone();
    stereo_map[k] = stereo_map[k].rowRange(0, out_h).clone();
  }
  stereo_q_full = Q.clone();
  // Q stores the principal point negated, hence the signs.
  const double cx = -Q.at<double>(0, 3), cy = -Q.at<double>(1, 3), f = Q.at<double>(2, 3);
  intr_tof = (cv::Mat_<double>(3, 3) << f, 0, cx, 0, f, cy, 0, 0, 1);
  // Rectified images have no lens distortion left, so the new intrinsics go with zero
  // coefficients.
  dist_tof = cv::Mat::zeros(1, 5, CV_64F);
  stereo_q = Q;
  rays.create(out_h, out_w, CV_32FC3);
  for (int row = 0; row < out_h; ++row) {
    cv::Vec3f* p = rays.ptr<cv::Vec3f>(row);
    // Each ray is ((col - cx) / f, (row - cy) / f, 1): with cx = 320 and f = 400, column 480 gives
    // x = 0.4.
    for (int col = 0; col < out_w; ++col)
      p[col] = cv::Vec3f(static_cast<float>((col + Q.at<double>(0, 3)) / Q.at<double>(2, 3)),
                         static_cast<float>((row + Q.at<double>(1, 3)) / Q.at<double>(2, 3)), 1.f);
  }
  CopyIntrinsics(true);
  tof_inited = true;
}

// The flags are tested in order: 0x14 picks the colour rays, then 2 the undistorted ones, then 1
// the raw ones. With none of these bits set, the raw table is returned without ROI or binning.
cv::Mat IntrInfo::GetRays(int flags) {
  cv::Mat src;
  RoiBinningParam* param = nullptr;
  if (flags & 0x14) {
    src = rays_rgb;
    param = rgb_roi_param;
  } else if (flags & 2) {
    src = rays_undist;
    param = tof_roi_param;
  } else if (flags & 1) {
    src = rays;
    param = tof_roi_param;
  } else {
    rays_out = rays;
    return rays_out;
  }
  if (param == nullptr) {
    // No ROI/binning setting stored yet: the table as it stands.
    rays_out = src;
    return rays_out;
  }
  cv::Mat out = rays_out;
  // A negative result falls back to the uncut table, so the caller gets rays at the original size
  // instead of an error.
  if (param->apply(src, &out, false, 1) < 0) out = src;
  rays_out = out;
  return rays_out;
}

// The caller must size dst beforehand, as its size is checked against the ROI and not adjusted.
int IntrInfo::applyInitRoi(cv::Mat& src, cv::Mat& dst) {
  const cv::Rect r = init_roi;
  if (r.width != 0 && r.height != 0) {
    if (dst.cols != r.width || dst.rows != r.height) {
      LOGE("image size not correct.", geom::SizeText(dst), " [", r.width, " x ", r.height, " from (", r.x, ", ", r.y,
           ")]");
      return -11;
    }
    // Checked first because taking a cv::Mat region that reaches outside the image throws.
    if (src.rows < r.y + r.height || src.cols < r.x + r.width) {
      LOGE("image size not correct.", geom::SizeText(src), " [", r.width, " x ", r.height, " from (", r.x, ", ", r.y,
           ")]");
      return -11;
    }
    src(r).copyTo(dst);
    return 0;
  }
  if (src.rows == dst.rows && src.cols == dst.cols) {
    LOGD("not apply");
    // Without an ROI nothing is copied: dst becomes a header on the pixels of src, so writing to
    // one changes the other.
    if (&dst != &src) dst = src;
    return 0;
  }
  LOGE("image size not match");
  return -11;
}

// A state set from outside is used as it is and not owned. Otherwise one is made on first use and
// held by own_state_, which keeps the raw pointer valid as long as the model lives.
ALGO_PARAMS* IntrInfo::State() {
  if (align_state == nullptr) {
    own_state_ = std::make_shared<ALGO_PARAMS>();
    align_state = own_state_.get();
  }
  return align_state;
}

}  // namespace qv
