// Geometry of the images a Pav8 frame leaves: sizes, intrinsics, extrinsics
// and point images of the global handle, asked with the process flag and the
// camera that the frame's switches imply; plus the system time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace qv {
namespace pav8 {
namespace {

// Flag and camera of the intrinsics of the images the frame produced.
int IntrinsicFlag(const VariableParam& vp, int* camera) {
  // The camera is input and output: modes 1 to 3 overwrite it, any other mode keeps the caller's
  // choice.
  int flag = vp.enable_roi != 0 ? ENABLE_ROI_BINNING : 0;
  switch (vp.enable_align_rgbtodepth) {
    case 1:
      flag |= ENABLE_RGBD;
      *camera = IMAGE_RGB;
      break;
    case 2:
      flag |= ENABLE_RGB_TO_D;
      *camera = IMAGE_TOF;
      break;
    case 3:
      flag |= ENABLE_RGBD_SPARSE;
      *camera = IMAGE_RGB;
      break;
    default: break;
  }
  // Has to follow the switch, since the camera set there decides which undistortion switch counts.
  // A caller asking for IMAGE_TOF in mode 1 ends with IMAGE_RGB, so enable_rgb_undistort is tested
  // and enable_undistort is ignored.
  if ((*camera == IMAGE_TOF && vp.enable_undistort != 0) || (*camera == IMAGE_RGB && vp.enable_rgb_undistort != 0))
    flag |= ENABLE_UNDISTORT;
  return flag;
}

// Modes 1 and 3 share ENABLE_RGBD here, unlike in IntrinsicFlag, and undistortion plays no part.
// ROI on with mode 3 gives ENABLE_ROI_BINNING | ENABLE_RGBD.
int SizeFlag(const VariableParam& vp) {
  const int mode = vp.enable_align_rgbtodepth;
  return (vp.enable_roi != 0 ? ENABLE_ROI_BINNING : 0) | (mode == 1 || mode == 3 ? ENABLE_RGBD : 0) |
         (mode == 2 ? ENABLE_RGB_TO_D : 0);
}

// Depends on the alignment mode alone; ROI and undistortion are left out.
int ExtrinsicFlag(const VariableParam& vp) {
  const int mode = vp.enable_align_rgbtodepth;
  return mode == 2 ? ENABLE_RGB_TO_D : (mode == 1 || mode == 3) ? ENABLE_RGBD : 0;
}

// Keeps modes 1 and 3 apart, and mode 2 adds no flag. Undistortion follows the depth switch in
// every mode.
int CloudFlag(const VariableParam& vp) {
  const int mode = vp.enable_align_rgbtodepth;
  return (vp.enable_roi != 0 ? ENABLE_ROI_BINNING : 0) | (vp.enable_undistort != 0 ? ENABLE_UNDISTORT : 0) |
         (mode == 1 ? ENABLE_RGBD : 0) | (mode == 3 ? ENABLE_RGBD_SPARSE : 0);
}

// Intrinsics as GetIntrinMat gives them, and the camera they describe.
int IntrinsicOf(OvMat* k, OvMat* d, int* camera, const VariableParam& vp) {
  LOGD("enable_align_rgbtodepth:", vp.enable_align_rgbtodepth);
  // Runs before the handle check, so the camera is already rewritten when -3 is returned.
  // FiveCoefficients relies on that for its fallback.
  const int flag = IntrinsicFlag(vp, camera);
  ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  int model = 0;
  return GetIntrinsicGeneric(p, static_cast<IMAGE_SELECT>(*camera), k, d, &model, flag);
}

// Intrinsics with exactly five distortion coefficients: the model's own, or
// the calibration file's five-coefficient model of the camera described.
int FiveCoefficients(OvMat* k, OvMat* d, int camera, const VariableParam& vp) {
  OvMat km, dm;
  // The result code is not used: the shape of dm decides, and the camera, now the one described,
  // selects the fallback.
  IntrinsicOf(&km, &dm, &camera, vp);
  // The product accepts a row as well as a column of five. A model with eight coefficients, for
  // example, goes on to the fallback.
  if (dm.data != nullptr && dm.rows * dm.cols == 5) {
    *k = km;
    *d = dm;
    return 0;
  }
  // In modes other than 1 to 3 the camera is still the caller's number, which can be anything.
  if (camera != IMAGE_TOF && camera != IMAGE_RGB) return -4;
  const bool tof = camera == IMAGE_TOF;
  // The records assigned below are views into these vectors, not copies, so they last only until
  // the next calibration file replaces the vectors.
  if ((tof ? Intr_TOF_5 : Intr_RGB_5).empty() || (tof ? distCoeffs_TOF_5 : distCoeffs_RGB_5).empty()) return -1;
  *k = tof ? Intr_TOF_5M : Intr_RGB_5M;
  *d = tof ? distCoeffs_TOF_5M : distCoeffs_RGB_5M;
  return 0;
}

// Up to n values of a record as doubles, row-major, whatever its element type.
int ValuesOf(const OvMat& m, double* out, int n) {
  // Zero tells the caller that the record has no data; entries of out beyond the returned count
  // are left untouched.
  if (m.data == nullptr) return 0;
  cv::Mat values;
  // One row with one channel lets a single pointer walk all values; the conversion writes to a new
  // buffer and leaves the record's data alone.
  OvMat2CvMat(m).reshape(1, 1).convertTo(values, CV_64F);
  const int have = std::min(n, static_cast<int>(values.total()));
  std::copy_n(values.ptr<double>(), have, out);
  return have;
}

// Fills twelve doubles: nine of the rotation, row by row, then three of the translation. They are
// gathered in a local array first, so out is unchanged when GetExtrinsic fails.
int ExtrinsicArray(double* out, int flag) {
  if (out == nullptr) return -4;
  OvMat r, t;
  const int ret = GetExtrinsic(g_handle.load(), &r, &t, flag);
  if (ret != 0) return StageFailed(ret);
  double values[12] = {0};
  ValuesOf(r, values, 9);
  ValuesOf(t, values + 9, 3);
  std::copy_n(values, 12, out);
  return 0;
}

}  // namespace

// Either pointer may be null. For t = 2500000007 the results are 2 s and 500000007 ns; the
// remainder stays below 1000000000 and so fits an int.
void SplitEpochNs(uint64_t t, int* seconds, int* nanoseconds) {
  const uint64_t s = t / 1000000000u;
  // Seconds beyond 32 bits keep their low 32 bits.
  if (seconds != nullptr) *seconds = static_cast<int>(static_cast<uint32_t>(s));
  if (nanoseconds != nullptr) *nanoseconds = static_cast<int>(t - s * 1000000000u);
}

}  // namespace pav8
}  // namespace qv

extern "C" {

// The handle is checked before the pointers, so without a handle the result is -3 even for null
// pointers.
int GetSize(int* width, int* height, int camera, VariableParam variable_param) {
  using namespace qv::pav8;
  LOGD("enable_align_rgbtodepth:", variable_param.enable_align_rgbtodepth);
  qv::ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  if (width == nullptr || height == nullptr) return -4;
  return GetImageSize(p, static_cast<IMAGE_SELECT>(camera), width, height, SizeFlag(variable_param));
}

// The camera is passed by value, so the caller is not told when the mode replaces it: a request
// for IMAGE_TOF in mode 1 yields the values of IMAGE_RGB.
int GetIntrinMat(OvMat* intrinsic, OvMat* distortion, int camera, VariableParam variable_param) {
  if (intrinsic == nullptr || distortion == nullptr) return -4;
  return qv::pav8::IntrinsicOf(intrinsic, distortion, &camera, variable_param);
}

int GetIntrinMat5(OvMat* intrinsic, OvMat* distortion, int camera, VariableParam variable_param) {
  if (intrinsic == nullptr || distortion == nullptr) return -4;
  return qv::pav8::FiveCoefficients(intrinsic, distortion, camera, variable_param);
}

// The array needs room for nine doubles: four from the matrix, then five distortion coefficients.
// On failure only the last entry has been set, to 0.
int GetIntrinParam(double* params, int camera, VariableParam variable_param) {
  using namespace qv::pav8;
  if (params == nullptr) return -4;
  params[8] = 0.0;
  OvMat k, d;
  const int ret = FiveCoefficients(&k, &d, camera, variable_param);
  if (ret != 0) return StageFailed(ret);
  double km[9];
  if (ValuesOf(k, km, 9) != 9) return StageFailed(-4);
  double dist[5] = {0};
  ValuesOf(d, dist, 5);
  // Picks fx, fy, cx, cy from the row-major 3 x 3 matrix. The matrix 400, 0, 320, 0, 400, 240, 0,
  // 0, 1 gives 400, 400, 320, 240.
  const double out[9] = {km[0], km[4], km[2], km[5], dist[0], dist[1], dist[2], dist[3], dist[4]};
  std::copy_n(out, 9, params);
  return 0;
}

// The camera argument is unnamed and has no effect; the mode alone selects the transform.
int GetExtrinMat(OvMat* rotation, OvMat* translation, int, VariableParam variable_param) {
  if (rotation == nullptr || translation == nullptr) return -4;
  return GetExtrinsic(qv::pav8::g_handle.load(), rotation, translation, qv::pav8::ExtrinsicFlag(variable_param));
}

int getExtrinParam(double* params) { return qv::pav8::ExtrinsicArray(params, -1); }

int getExtrinParam2(double* params, VariableParam variable_param) {
  return qv::pav8::ExtrinsicArray(params, qv::pav8::ExtrinsicFlag(variable_param));
}

// The buffer must hold three floats per pixel of the current depth image; 640 x 480 needs 921600
// floats. Its length is not passed, so the caller has to know the image size.
int GetXYZ(float* xyz) {
  using namespace qv::pav8;
  qv::ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  if (xyz == nullptr) return -4;
  // Size and cloud from the same depth image.
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  OvMat rec;
  rec.rows = p->cur_depth.rows;
  rec.cols = p->cur_depth.cols;
  rec.depth = CV_32F;
  rec.channels = 3;
  rec.step = 0;
  rec.flag = 1;
  rec.data = xyz;
  return GetPointCloud(p, &rec, -1);
}

int GetCloud(OvMat* cloud, VariableParam variable_param) {
  if (cloud == nullptr) return -4;
  return GetPointCloud(qv::pav8::g_handle.load(), cloud, qv::pav8::CloudFlag(variable_param));
}

// Uses the system clock, which can jump when the system time is set, so differences between two
// calls are not reliable durations.
void getTimeStampNS(int* seconds, int* nanoseconds) {
  const uint64_t t = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  qv::pav8::SplitEpochNs(t, seconds, nanoseconds);
}

}  // extern "C"
