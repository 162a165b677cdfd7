// Camera model of the depth-processing library: distortion models, ray
// tables, ROI/binning, undistortion maps, remapping and RGB-D registration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ov_algo_params.h"
#include "ov_common_inside.h"

// Model code of a calibration: 16 omnidirectional, 15 fisheye, 5 or 14 pinhole.
int TestDistortModel(cv::Mat K, cv::Mat D);
// Distorted pixel positions to undistorted normalised coordinates (z = 1).
void Undistort(std::vector<cv::Point_<float>>& src, std::vector<cv::Point_<float>>& dst, cv::Mat& K, cv::Mat& D);
// Ray table (x, y, 1/|(x, y, 1)|) per pixel from the packed parameters
// fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6, tp1, tp2, tp3, tp4.
void Undistort(float* rays, int width, int height, float* params);

// Nearest-valid projection of depth (and amplitude) onto a target grid; the
// targets must have the output size, depth pre-filled with 65535, amplitude with 0.
template <typename D, typename A>
void align3d_remap(const cv::Mat& depth, cv::Mat* depth_dst, const cv::Mat& amp, cv::Mat* amp_dst, cv::Mat& rays,
                   cv::Vec3f t, const float* intr, float scale, bool block_mode);
// Fills single zero pixels between two close horizontal neighbours (16-bit only).
void FillHole(cv::Mat& image);
// Sparse projection of depth samples onto the colour grid (outputs cleared to 0).
template <typename D, typename A>
void align3d_sparse(const cv::Mat& depth, cv::Mat* out_depth, const cv::Mat& amp, cv::Mat* out_amplitude, cv::Mat& rays,
                    cv::Vec3f t, const float* intrinsics, cv::Mat& coefficients, int model, float depth_ratio);
// Colour pixels sampled onto the depth grid.
template <typename D, typename C>
void align2d(const cv::Mat& colour, const cv::Mat& depth, cv::Mat* out, cv::Mat& rays, cv::Vec3f T, const float* K,
             cv::Mat& dist, int model, bool yuv, float depth_ratio);

// Binning (top-left pixel of each block) and ROI cut in one pass.
class Resize_CL : public Kernel_Param {
 public:
  Resize_CL();
  ~Resize_CL() override;
  int binning_roi(cv::Mat& src, cv::Mat& dst, int bin, int x0, int y0, int w, int h);

  std::string program_source;
};

// Remapping through float coordinate maps; one per thread.
class REMAP_CL : public Kernel_Param {
 public:
  ~REMAP_CL() override = default;
  int remap(cv::Mat& src, cv::Mat* dst, cv::Mat& map_x, cv::Mat& map_y, int interp);
};

namespace qv {
// Per-thread OpenCL wrappers of this module (qv::PerThread<ImageProcessCL>()).
struct ImageProcessCL {
  std::shared_ptr<REMAP_CL> remap_cl;
};
}  // namespace qv

// Dense depth-to-colour projection with a refine / fill-hole post step.
class rgbd_CL : public Kernel_Param {
 public:
  rgbd_CL();
  ~rgbd_CL() override;
  int rgbd(cv::Mat& depth, cv::Mat* depth_dst, cv::Mat& amp, cv::Mat* amp_dst, cv::Mat& rays, cv::Vec3f t,
           const float* intr, float depth_ratio, int mode);
  static std::string& align_cl();
  static std::string& align_refine();

 private:
  size_t depth_buf_size = 0;
  void* depth_buf = nullptr;  // cl_mem
  size_t amp_buf_size = 0;
  void* amp_buf = nullptr;  // cl_mem
};

// Sparse depth-to-colour projection through the colour lens distortion.
class rgbd_sparse_CL : public Kernel_Param {
 public:
  ~rgbd_sparse_CL() override;
  int rgbd(cv::Mat& depth, cv::Mat* depth_out, cv::Mat& amp, cv::Mat* amp_out, cv::Mat& rays, cv::Vec3f t,
           float* intrinsics, cv::Mat& coefficients, int model, float depth_ratio);
  static std::string& align_cl();

  cv::Mat depth_dst;
  cv::Mat amp_dst;
};

namespace qv {

// Resamples src through (map_x, map_y); OpenCL first, then the CPU.
int ov_remap(cv::Mat& src, cv::Mat& dst, cv::Mat& map_x, cv::Mat& map_y, int interp);

// The same for an image whose maps stay: a 16-bit one-channel source on the
// CPU (taken nearest, as ov_remap takes it) is resampled through `offsets`,
// the maps turned once into the source index of each destination pixel
// (made here when empty; whoever changes the maps releases it). Everything
// else, and an outside OpenCV bound by SetLoadOpenCV, goes to ov_remap.
int ov_remap_kept(cv::Mat& src, cv::Mat& dst, cv::Mat& map_x, cv::Mat& map_y, cv::Mat& offsets, int interp);

// Nearest-neighbour source indices of (map_x, map_y) over a source of
// src_size: sy * cols + sx where cv::remap's rounded position lies inside
// the source, -1 where it takes the constant border.
void NearestOffsets(const cv::Mat& map_x, const cv::Mat& map_y, cv::Size src_size, cv::Mat& offsets);
// dst(y, x) = src[offsets(y, x)], 0 where the offset is -1; src continuous.
void RemapByOffsets(const cv::Mat& src, cv::Mat& dst, const cv::Mat& offsets);

// One camera's ROI and binning: scale the whole frame, then cut the ROI
// (given in scaled-frame pixels) out of it.
class RoiBinningParam : public param_handle_base {
 public:
  RoiBinningParam(int raw_width, int raw_height, float binning_scale, int lt_x, int lt_y, int br_x, int br_y);
  ~RoiBinningParam() override = default;
  // 0 applied, 1 not applied (*dst shares src), -26 / -1 / -27 on failure.
  int apply(cv::Mat& src, cv::Mat* dst, bool yuv420, int interpolation);
  cv::Mat apply_on_intr(cv::Mat& K);

  std::shared_ptr<Resize_CL> resizer;
  cv::Mat dst_first;
  cv::Mat dst_second;
  bool has_roi_binning = false;
  cv::Rect roi;
  cv::Rect roi_chroma;
  cv::Mat scaled_frame;
  int raw_width = 0;
  int raw_height = 0;
  float binning_scale = 1.0f;
};

// The camera model of a processing handle.
class IntrInfo : public param_handle_base {
 public:
  IntrInfo();
  IntrInfo(cv::Mat tof_K, cv::Mat tof_D, cv::Mat rgb_K, cv::Mat rgb_D, cv::Mat R, cv::Mat T, int tof_width,
           int tof_height, int rgb_width, int rgb_height, int tof_model, int rgb_model);
  ~IntrInfo() override;

  void InitTof(cv::Mat K, cv::Mat D, int width, int height, int model);
  void InitRgb(cv::Mat K, cv::Mat D, cv::Mat R, cv::Mat T, int width, int height, int model);
  void InitStereo(cv::Mat K_L, cv::Mat D_L, cv::Mat K_R, cv::Mat D_R, cv::Mat R, cv::Mat T, int raw_width,
                  int raw_height, int out_width, int out_height);
  cv::Mat GetRays(int flags);
  int generateMap(IMAGE_SELECT select, float scale, RoiBinningParam* roi);
  int applyInitRoi(cv::Mat& src, cv::Mat& dst);
  int alignTOFtoRGB(cv::Mat& depth, cv::Mat* depth_out, cv::Mat& amp, cv::Mat* amp_out, bool depth_undistorted,
                    float scale);
  int alignTOFtoRGBSparse(cv::Mat& depth, cv::Mat* depth_out, cv::Mat& amp, cv::Mat* amp_out, bool tof_undistort_done,
                          bool rgb_undistort_done, float depth_ratio);
  int alignRgbToTof(const cv::Mat& rgb, const cv::Mat& depth, cv::Mat* out, bool tof_undistort_done,
                    bool rgb_undistort_done, int rgb_type, float depth_ratio);

  ALGO_PARAMS* align_state = nullptr;
  bool rgb_inited = false;
  bool tof_inited = false;
  cv::Mat undist_depth;
  cv::Mat undist_amp;
  cv::Mat undist_rgb;
  cv::Mat rgbd_depth;
  cv::Mat rgbd_amp;
  cv::Mat rgb_on_tof;
  cv::Mat rgbd_depth_buf, rgbd_amp_buf;
  cv::Mat rgb_on_tof_buf;
  cv::Mat point_cloud;
  cv::Mat intr_tof;
  cv::Mat dist_tof;
  cv::Mat intr_rgb;
  cv::Mat dist_rgb;
  cv::Mat rot_tof_to_rgb;
  cv::Mat trans_tof_to_rgb;
  cv::Mat intr_tof_roi;
  cv::Mat intr_rgb_roi;
  bool tof_distorted = true;
  bool rgb_distorted = true;
  cv::Mat intr_tof_undist;
  cv::Mat intr_rgb_undist;
  cv::Mat intr_tof_undist_roi;
  cv::Mat intr_rgb_undist_roi;
  cv::Mat map_tof_x, map_tof_y;
  cv::Mat map_tof_offsets;  // map_tof_x/y as nearest source indices, made on first use
  cv::Mat map_rgb_x, map_rgb_y;
  cv::Mat stereo_map[4];
  cv::Mat stereo_q;
  cv::Mat stereo_map_full[4];
  cv::Mat stereo_q_full;
  cv::Mat map_tof_to_rgb_x, map_tof_to_rgb_y;
  cv::Mat map_rgb_to_tof_x, map_rgb_to_tof_y;
  cv::Mat rays_rot;
  cv::Mat rays_undist_rot;
  double t_fx = 0, t_fy = 0;
  cv::Mat ray_inv_norm;
  cv::Mat rays;
  cv::Mat rays_undist;
  cv::Mat rays_rgb;
  cv::Mat rays_out;
  cv::Rect init_roi;
  cv::Mat dist_zero;
  cv::Mat rot_identity;
  cv::Mat trans_zero;
  int tof_width = 0, tof_height = 0;
  int rgb_width = 0, rgb_height = 0;
  int src_width = 0, src_height = 0;
  float tof_undistort_scale = -1.f, rgb_undistort_scale = -1.f;
  float depth_ratio = 1.0f;
  RoiBinningParam* tof_roi_param = nullptr;
  RoiBinningParam* rgb_roi_param = nullptr;
  bool rgb_intr_valid = true;
  bool tof_intr_valid = true;
  int tof_dist_model = 0, rgb_dist_model = 0;

 private:
  void SetDefaults();
  void IntakeIntrinsics(bool tof, cv::Mat K, cv::Mat D, bool log_undistort);
  bool ResolveModel(bool tof, int code);
  void BuildTofRays();
  void CopyIntrinsics(bool tof);
  int UpdateCross();
  ALGO_PARAMS* State();

  // Processing state made here when no handle set align_state; owned by the model.
  std::shared_ptr<ALGO_PARAMS> own_state_;
};

}  // namespace qv
