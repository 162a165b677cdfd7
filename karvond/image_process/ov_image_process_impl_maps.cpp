// Undistortion maps, undistorted ray tables and the products that tie the
// ToF and the colour camera together.
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "ov_image_process_impl_priv.h"
#include "scaramuzza_model.h"

namespace qv {

namespace {

// Equal focal lengths for estimates that came out skewed or off-centre.
void EqualiseFocal(cv::Mat& K, int W, int H, float scale, double c, double m) {
  // Works in place on a CV_64F matrix and changes only the two focal lengths, never the centre.
  // With c = 0.01, fx = 500 and fy = 512 the difference 12 exceeds 10.12, so both become 506 for a
  // scale from 0.011 up, or 512 * m below it.
  const double fx = K.at<double>(0, 0), fy = K.at<double>(1, 1);
  const double cx = K.at<double>(0, 2), cy = K.at<double>(1, 2);
  if (std::fabs(fx - fy) > c * (fx + fy) || std::fabs(cx - W / 2) > 0.2 * W || std::fabs(cy - H / 2) > 0.2 * H) {
    // The float scale is compared at its exact value: 0.011f lies below 0.011.
    const double f = static_cast<double>(scale) >= 0.011 ? (fx + fy) / 2 : std::max(fx, fy) * m;
    LOGI("newfx:", fx, " newfy:", fy, ".use intr:", f);
    K.at<double>(0, 0) = f;
    K.at<double>(1, 1) = f;
  }
}

// Rows from h on hold the 4:2:0 chroma planes: each block is resampled from the
// matching block of a source of size ws x hs.
void ChromaBlocks(cv::Mat& mx, cv::Mat& my, int w, int h, int ws, int hs) {
  // Both maps must already be CV_32F with 1.5 * h rows, w even and h divisible by 4, or the four
  // blocks leave cells uncovered. Each chroma plane occupies h / 4 full-width rows, its two halves
  // lying side by side, hence four blocks of w / 2 x h / 4.
  cv::Mat rx, ry;
  cv_resize(mx.rowRange(0, h), rx, cv::Size(w / 2, h / 4), 0, 0, 1);
  cv_resize(my.rowRange(0, h), ry, cv::Size(w / 2, h / 4), 0, 0, 1);
  const cv::Point origin[4] = {{0, h}, {0, h + h / 4}, {w / 2, h}, {w / 2, h + h / 4}};
  const cv::Point offset[4] = {{0, 0}, {0, hs / 4}, {ws / 2, 0}, {ws / 2, hs / 4}};
  for (int b = 0; b < 4; ++b) {
    const cv::Rect region(origin[b].x, origin[b].y, w / 2, h / 4);
    cv::Mat tx = mx(region), ty = my(region);
    // The region already has the right size and type, so convertTo writes straight into the map.
    // For a 640 x 480 source, luma position (100, 200) becomes (50, 530) in the first block and
    // (370, 650) in the last.
    rx.convertTo(tx, CV_32F, 0.5, offset[b].x);
    ry.convertTo(ty, CV_32F, 0.25, hs + offset[b].y);
  }
}

void BuildMaps(int model, const cv::Mat& K, const cv::Mat& D, const cv::Mat& newK, cv::Size size, cv::Mat& mx,
               cv::Mat& my) {
  // A failure of the omnidirectional builder is raised as an exception so that it leaves through
  // generateMap's handler like OpenCV's own errors. The fisheye call takes exactly four
  // coefficients, so D must be a column with at least four rows.
  if (model == 16) {
    cv::Mat nk = newK;
    if (initundistortMap_scaramuzza(K, D, size, mx, my, nk) != 0)
      CV_Error(cv::Error::StsBadArg, "omnidirectional model without a4");
  } else if (model == 15) {
    cv::fisheye::initUndistortRectifyMap(K, D.rowRange(0, 4), cv::Mat::eye(3, 3, CV_64F), newK, size, CV_32FC1, mx, my);
  } else {
    cv::initUndistortRectifyMap(K, D, cv::Mat::eye(3, 3, CV_64F), newK, size, CV_32FC1, mx, my);
  }
}

// Chooses the camera matrix of the undistorted image. Without distortion, or with a scale up to
// 1e-5, the result is a plain copy of K; the exception is an omnidirectional ToF camera, which
// gets a computed matrix at any scale. There the factor is 1 + scale / 10, so 0.5 gives 1.05.
cv::Mat NewMatrix(int model, bool distorted, float scale, const cv::Mat& K, const cv::Mat& D, cv::Size size, bool tof) {
  if (model == 16 && (tof || (distorted && scale > 1e-5f))) {
    cv::Mat nk = getOptimalNewCameraMatrix_scaramuzza(K, D, size, 1.0f + scale / 10.0f);
    if (!tof) EqualiseFocal(nk, size.width, size.height, scale, 0.01, 1.01);
    return nk;
  }
  // A deep copy, because the focal lengths may be rewritten below and K must keep the calibrated
  // values.
  cv::Mat nk = K.clone();
  if (!distorted || scale <= 1e-5f) return nk;
  if (model == 15) {
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(K, D.rowRange(0, 4), size, cv::Mat::zeros(3, 1, CV_64F), nk,
                                                            scale, cv::Size(), 1.0);
    if (!tof) EqualiseFocal(nk, size.width, size.height, scale, 0.01, 1.01);
  } else {
    nk = cv::getOptimalNewCameraMatrix(K, D, size, scale, cv::Size(), nullptr, false);
    // ToF tolerates a larger focal difference, 5 % of the sum against 1 % for colour, and its
    // small-scale fallback takes the larger focal length without enlarging it.
    if (tof)
      EqualiseFocal(nk, size.width, size.height, scale, 0.05, 1.0);
    else
      EqualiseFocal(nk, size.width, size.height, scale, 0.01, 1.01);
  }
  return nk;
}

}  // namespace

// Rebuilds what depends on one camera's scale and region, then lets UpdateCross refresh the
// products of both cameras. The roi must not be null, and its pointer is kept: a later call for
// the other camera reads it again in UpdateCross, so it has to outlive those calls.
int IntrInfo::generateMap(IMAGE_SELECT select, float scale, RoiBinningParam* roi) {
  const int sel = static_cast<int>(select);
  if ((sel == 0 || sel == 2) && !tof_inited) return -25;
  if ((sel == 1 || sel == 3) && !rgb_inited) return -25;
  try {
    if (sel == 0) {
      LOGD("update tof intrinsic");
      tof_undistort_scale = scale;
      tof_roi_param = roi;
      const cv::Size size(tof_width, tof_height);
      intr_tof_undist = NewMatrix(tof_dist_model, tof_distorted, scale, intr_tof, dist_tof, size, true);
      const float fx = static_cast<float>(intr_tof_undist.at<double>(0, 0));
      const float fy = static_cast<float>(intr_tof_undist.at<double>(1, 1));
      const float cx = static_cast<float>(intr_tof_undist.at<double>(0, 2));
      const float cy = static_cast<float>(intr_tof_undist.at<double>(1, 2));
      // This table covers the full sensor, not the region, because UpdateCross applies the region
      // and binning itself. With fx = 500 and cx = 320, column 420 gets x = 0.2; z stays 1, so the
      // rays are not unit length.
      cv::Mat ru(tof_height, tof_width, CV_32FC3);
      std::vector<float> xs(tof_width);
      for (int x = 0; x < tof_width; ++x) xs[x] = (static_cast<float>(x) - cx) / fx;
      for (int y = 0; y < tof_height; ++y) {
        cv::Vec3f* p = ru.ptr<cv::Vec3f>(y);
        const float yv = (static_cast<float>(y) - cy) / fy;
        for (int x = 0; x < tof_width; ++x) p[x] = cv::Vec3f(xs[x], yv, 1.f);
      }
      rays_undist = ru;
      // The region is applied to both matrices only after the new one was derived from the full
      // image size, so cropping does not alter the chosen focal length.
      intr_tof_roi = roi->apply_on_intr(intr_tof);
      intr_tof_undist_roi = roi->apply_on_intr(intr_tof_undist);
      BuildMaps(tof_dist_model, intr_tof_roi, dist_tof, intr_tof_undist_roi, cv::Size(roi->roi.width, roi->roi.height),
                map_tof_x, map_tof_y);
      // ov_remap_kept rebuilds its offset table only when the size or type differs, so a table
      // from earlier maps of equal size would go on being used if it were not dropped here.
      map_tof_offsets.release();
    } else if (sel == 1 || sel == 3) {
      LOGD("update rgb intrinsic");
      rgb_roi_param = roi;
      rgb_undistort_scale = scale;
      const cv::Size size(rgb_width, rgb_height);
      intr_rgb_undist = NewMatrix(rgb_dist_model, rgb_distorted, scale, intr_rgb, dist_rgb, size, false);
      intr_rgb_roi = roi->apply_on_intr(intr_rgb);
      intr_rgb_undist_roi = roi->apply_on_intr(intr_rgb_undist);
      const int w = roi->roi.width, h = roi->roi.height;
      // The map has 1.5 * h rows for a 4:2:0 image, 720 for h = 480. The rows from h on first hold
      // plain continuations of the luma map and are replaced by ChromaBlocks.
      BuildMaps(rgb_dist_model, intr_rgb_roi, dist_rgb, intr_rgb_undist_roi, cv::Size(w, static_cast<int>(1.5 * h)),
                map_rgb_x, map_rgb_y);
      ChromaBlocks(map_rgb_x, map_rgb_y, w, h, w, h);
      const double fx = intr_rgb_undist_roi.at<double>(0, 0), fy = intr_rgb_undist_roi.at<double>(1, 1);
      const double cx = intr_rgb_undist_roi.at<double>(0, 2), cy = intr_rgb_undist_roi.at<double>(1, 2);
      // Unlike the ToF table, this one has the size of the region and uses the region's
      // intrinsics.
      rays_rgb = cv::Mat::zeros(h, w, CV_32FC3);
      std::vector<float> xs(w);
      for (int x = 0; x < w; ++x) xs[x] = static_cast<float>((x - cx) / fx);
      for (int y = 0; y < h; ++y) {
        cv::Vec3f* p = rays_rgb.ptr<cv::Vec3f>(y);
        const float yv = static_cast<float>((y - cy) / fy);
        for (int x = 0; x < w; ++x) p[x] = cv::Vec3f(xs[x], yv, 1.f);
      }
      t_fx = trans_tof_to_rgb.at<double>(0) * intr_tof_undist_roi.at<double>(0, 0);
      t_fy = trans_tof_to_rgb.at<double>(1) * intr_tof_undist_roi.at<double>(1, 1);
    } else if (sel == 2) {
      LOGD("update stereo intrinsic");
      tof_roi_param = roi;
      // No undistortion in this mode: the matrix is copied unchanged and rays_undist shares the
      // data of rays. The ToF remap maps are left as they were.
      intr_tof_undist = intr_tof.clone();
      intr_tof_roi = roi->apply_on_intr(intr_tof);
      rays_undist = rays;
      intr_tof_undist_roi = roi->apply_on_intr(intr_tof_undist);
    }
    return UpdateCross();
  }
  OV_CATCH_AS_RESULT
}

// Returns 0 also when it has nothing to do yet, so the cameras can be set up in either order;
// whichever generateMap call comes second fills in the shared products.
int IntrInfo::UpdateCross() {
  if (!rgb_inited || !tof_inited) return 0;
  if (intr_tof_undist_roi.empty()) return 0;
  cv::Mat Kt = intr_tof_undist_roi.clone();
  const cv::Mat zero5 = cv::Mat::zeros(1, 5, CV_64F);
  if (!intr_rgb_undist_roi.empty() && rgb_roi_param) {
    LOGD("update tof to rgb extri");
    // For each colour pixel this gives a position in the undistorted ToF image. It uses intrinsics
    // alone, with an identity rotation and no translation.
    cv::initUndistortRectifyMap(Kt, zero5, cv::Mat::eye(3, 3, CV_64F), intr_rgb_undist_roi,
                                cv::Size(rgb_roi_param->roi.width, rgb_roi_param->roi.height), CV_32FC1,
                                map_tof_to_rgb_x, map_tof_to_rgb_y);
  }
  if (intr_rgb.empty() || !tof_roi_param || !rgb_roi_param) return 0;
  LOGD("update rgb to tof extri");
  const int w = tof_roi_param->roi.width, h = tof_roi_param->roi.height;
  // OpenCV inverts the rotation it is given, so passing the inverse makes each ToF ray turn by
  // rot_tof_to_rgb before it is projected with intr_rgb.
  cv::initUndistortRectifyMap(intr_rgb, zero5, rot_tof_to_rgb.inv(cv::DECOMP_LU), Kt,
                              cv::Size(w, static_cast<int>(1.5 * h)), CV_32FC1, map_rgb_to_tof_x, map_rgb_to_tof_y);
  ChromaBlocks(map_rgb_to_tof_x, map_rgb_to_tof_y, w, h, rgb_roi_param->roi.width, rgb_roi_param->roi.height);
  cv::Mat Rf;
  rot_tof_to_rgb.convertTo(Rf, CV_32F);
  // Rays are stored as rows, so multiplying by the transposed rotation on the right equals R * v
  // for each ray. A 320 x 240 table becomes 76800 x 3 and is folded back into 240 rows of three
  // channels. The reshape needs continuous data, hence the clone, and the product needs Rf in
  // float like the table.
  auto rotate = [&](cv::Mat& table, cv::Mat& out) {
    cv::Mat binned;
    if (tof_roi_param->apply(table, &binned, false, 1) != 0) binned = table;
    cv::Mat flat = binned.isContinuous() ? binned : binned.clone();
    cv::Mat n3 = flat.reshape(1, static_cast<int>(flat.total()));
    cv::Mat turned = n3 * Rf.t();
    turned.reshape(3, h).copyTo(out);
  };
  rotate(rays, rays_rot);
  rotate(rays_undist, rays_undist_rot);
  return 0;
}

}  // namespace qv
