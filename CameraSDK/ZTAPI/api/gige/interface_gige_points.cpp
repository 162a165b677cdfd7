// Point clouds of the GigE interface: the per-pixel ray table, the points
// of the processed depth image and their text, PLY and PCD files.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

#include "image_feature_ids.h"
#include "interface_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// Pinhole projection with the radial, tangential and thin-prism terms.
void project(const double* k, double x, double y, double& px, double& py) {
  // r2 is the squared distance from the optical axis. k[0], k[1] and k[4] weight the numerator of
  // the radial ratio, k[5] to k[7] its denominator, k[2] and k[3] the tangential part and k[8] to
  // k[11] the thin prism. Undistort's inverse step must use the same order.
  const double r2 = x * x + y * y;
  // With k[5] to k[7] zero the denominator is 1 up to the tiny constant, so a five-coefficient
  // camera goes through the same formula.
  const double radial = (1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2) /
                        (1 + k[5] * r2 + k[6] * r2 * r2 + k[7] * r2 * r2 * r2 + 1e-10);
  px = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x) + k[8] * r2 + k[9] * r2 * r2;
  py = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y + k[10] * r2 + k[11] * r2 * r2;
}

}  // namespace

// Writes three floats per pixel in row order, so the table must hold 3 * width * height of them.
// Models 5, 14 and 15 are solved pixel by pixel. The other numbers from 1 to 16 return success and
// leave the table as the caller passed it.
int InterfaceGige::Undistort(float* table, const OvIntrinsicParameters& rec) {
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " distortion_model:" << rec.distortion_model;
  if (!table || !rec.distortion || rec.width <= 0 || rec.height <= 0) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " undistort invalid arguments, width:" << rec.width
                          << " height:" << rec.height;
    return OV_E_INPUT_ILLEGAL;
  }
  if (rec.distortion_model < 1 || rec.distortion_model > 16) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " distortion model unsupported:" << rec.distortion_model;
    return OV_E_INPUT_ILLEGAL;
  }
  // Zero-filled so that a shorter coefficient list works with the full formulas: with five given,
  // k[5] and up stay 0 and their terms vanish.
  double k[14] = {};
  for (int i = 0; i < std::min<int>(rec.distortion_count, 14); ++i) k[i] = rec.distortion[i];
  const double fx = rec.intrinsic[0], fy = rec.intrinsic[4], cx = rec.intrinsic[2], cy = rec.intrinsic[5];
  // Both focal lengths divide the pixel offset below, so a zero has to be turned away before the
  // loops.
  if (fx == 0 || fy == 0) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " undistort invalid arguments, width:" << rec.width
                          << " height:" << rec.height;
    return OV_E_INPUT_ILLEGAL;
  }
  const int model = rec.distortion_model;
  if (model != 5 && model != 14 && model != 15) return OV_SUCCESS;
  for (int v = 0; v < rec.height; ++v) {
    for (int u = 0; u < rec.width; ++u) {
      // Pixel to normalized coordinates: with cx 320 and fx 500, column 420 gives x0 = 0.2. These
      // are still distorted, and the solve below starts from them.
      const double x0 = (u - cx) / fx, y0 = (v - cy) / fy;
      double x = x0, y = y0;
      if (model == 15) {
        // For model 15 the radius in the normalized plane is the distorted angle, capped at a
        // quarter turn. Newton's method finds the true angle t, and the ray's radius is then
        // tan(t). With all coefficients zero t equals td, so td = 0.5 gives a scale of about
        // 1.093.
        const double td = std::min(std::sqrt(x0 * x0 + y0 * y0), M_PI / 2);
        double scale = 1;
        // On the optical axis td is 0 and tan(t) / td would be 0 / 0, so the scale stays 1 there.
        if (td > 1e-8) {
          double t = td;
          for (int i = 0; i < 20; ++i) {
            const double t2 = t * t, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
            // The divisor is the derivative of the dividend with respect to t. A term added to one
            // must be added to the other, or the steps stop converging on the root.
            const double step = (t * (1 + k[0] * t2 + k[1] * t4 + k[2] * t6 + k[3] * t8) - td) /
                                (1 + 3 * k[0] * t2 + 5 * k[1] * t4 + 7 * k[2] * t6 + 9 * k[3] * t8);
            t -= step;
            if (std::fabs(step) < 1e-8) break;
          }
          scale = std::tan(t) / td;
        }
        x = x0 * scale, y = y0 * scale;
      } else {
        // Large enough that the first pass is not normally taken for a rise in error by the test
        // that ends the loop.
        double previous = 100000;
        for (int i = 0; i < 20; ++i) {
          // Fixed-point iteration: the tangential and prism shift at the current estimate is taken
          // off the measured point, then the radial factor is divided out. icdist is the inverse
          // of the ratio in project.
          const double r2 = x * x + y * y;
          const double icdist =
              (1 + ((k[7] * r2 + k[6]) * r2 + k[5]) * r2) / (1 + ((k[4] * r2 + k[1]) * r2 + k[0]) * r2 + 1e-10);
          const double dx = 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x) + k[8] * r2 + k[9] * r2 * r2;
          const double dy = k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y + k[10] * r2 + k[11] * r2 * r2;
          x = (x0 - dx) * icdist;
          y = (y0 - dy) * icdist;
          double px, py;
          project(k, x, y, px, py);
          // The estimate is projected back to pixels and compared with the pixel it came from. The
          // loop ends below a hundredth of a pixel, or as soon as the error grows, which shows
          // that the iteration has begun to diverge.
          const double error = std::hypot(px * fx + cx - u, py * fy + cy - v);
          if (error < 0.01 || error > previous) break;
          previous = error;
        }
        // The difference is truncated first, so a shift of 1.9 is kept and one of 2.0 is rejected.
        // A rejected pixel falls back to its uncorrected ray.
        if (std::abs(std::trunc(x - x0)) > 1 || std::abs(std::trunc(y - y0)) > 1) x = x0, y = y0;
      }
      // Widening v before the multiplication keeps the index out of int arithmetic for large
      // images.
      float* e = table + 3 * (size_t(v) * rec.width + u);
      e[0] = static_cast<float>(x);
      e[1] = static_cast<float>(y);
      // This is the cosine of the angle between the ray (x, y, 1) and the optical axis, the factor
      // that turns a distance along the ray into depth. makePoints works from depth and reads just
      // the first two values.
      e[2] = static_cast<float>(1 / std::sqrt(x * x + y * y + 1));
    }
  }
  return OV_SUCCESS;
}

// Hands out a pointer into the frame's own point buffer, so the caller must not free it. count is
// the number of floats, not of points: 640 x 480 gives 921600. On failure out is null and count is
// left alone.
bool InterfaceGige::GetXYZ(float*& out, int& width, int& height, int& count) {
  out = nullptr;
  static thread_local int s_device[3] = {};
  if (deviceChecks("GetXYZ", s_device, 3, false)) return false;
  // No frame is processed meanwhile: the current frame stays current and
  // the library keeps the depth it holds.
  std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);
  // Holds the caller's share of the frame during the call. soleCurrent allows for it as the second
  // of its two shares.
  FrameRef keep;
  Frame* f = viewFrame(keep, 1);
  if (!f || !pointsOf(*f, soleCurrent(f), out, width, height)) return false;
  count = 3 * width * height;
  return true;
}

// Tells whether the frame's points may be rebuilt in place. That is refused inside a frame
// callback, for a frame that is no longer current, and when a third holder exists, since that
// holder may be reading the buffer.
bool InterfaceGige::soleCurrent(const Frame* f) {
  if (FrameOfCallback(this)) return false;
  // Shares are made only under this lock: m_current's and the caller's.
  std::lock_guard<std::mutex> g(m_frame_mutex);
  return f && m_current.get() == f && m_current.use_count() <= 2;
}

// Points are kept with their frame: a frame callback and other threads
// asking for them read the same, unchanged points.
bool InterfaceGige::pointsOf(Frame& f, bool remake, float*& out, int& width, int& height) {
  // Held while the points are tested, made and read out, so two threads cannot build them at once.
  // The mutex is not recursive, so a caller must not already hold it.
  std::lock_guard<std::mutex> g(f.derived);
  // Points made from the library's cloud stay once it holds another frame's depth.
  if (remake && f.points_ok && (m_process_mv_up & 0xf) && f.depth_to_library && f.sequence != m_cloud_of)
    remake = false;
  if (!f.points_made || remake) {
    const auto start = std::chrono::steady_clock::now();
    // Set before the result is known, so a failure is remembered too: later calls return false at
    // once unless they may remake.
    f.points_made = true;
    f.points_ok = makePoints(f);
    if (f.points_ok)
      OV_LOG_RAW(LOG_INFO)
          << m_log_prefix << " GetXYZ "
          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
          << " ms";
  }
  if (!f.points_ok) return false;
  width = f.points.width();
  height = f.points.height();
  out = f.points.data<float>();
  return out != nullptr;
}

// Fills f.points by one of two routes, both ending in put, so unit and axis order are applied
// alike. pointsOf calls it with f.derived held.
bool InterfaceGige::makePoints(Frame& f) {
  static thread_local int s_pc = 0;
  const ImageProcessInfo& ip = m_image_process_info;
  // A frame without depth has no points, whatever the library still holds.
  if (!f.depth_out) return false;
  // A nonzero xyz_unit divides the values by 1000, so a depth of 1500 becomes 1.5.
  const float scale = ip.xyz_unit != 0 ? 0.001f : 1.0f;
  const bool axes = ip.xyz_coordinate == 0;
  // Any nonzero xyz_coordinate stores (z, -x, -y): the point (1, 2, 3) is written as (3, -1, -2).
  // Depth then sits in the first value, which makeXYZIRT has to allow for.
  auto put = [axes](float* d, float x, float y, float z) {
    if (axes)
      d[0] = x, d[1] = y, d[2] = z;
    else
      d[0] = z, d[1] = -x, d[2] = -y;
  };
  // Of a frame whose depth the library took, the library's cloud; else
  // (the camera finished the depth) rays times the depth.
  if ((m_process_mv_up & 0xf) && f.depth_to_library) {
    if (!qv_GetPointCloud) {
      countedError(s_pc, "GetXYZ", " qv_GetPointCloud is NULL", false);
      return false;
    }
    countedOk(s_pc, "GetXYZ", " qv_GetPointCloud is NULL");
    // The library makes the cloud of the depth it was given last: that of
    // this frame only while no later frame gave it another.
    if (f.sequence != m_cloud_of) return false;
    OvMat cloud;
    if (qv_GetPointCloud(m_process_handle, &cloud, static_cast<int>(ip.tof_process_flag)) != 0 || !cloud.data ||
        cloud.rows <= 0 || cloud.cols <= 0) {
      OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " GetPointCloud failed ";
      return false;
    }
    OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " GetPointCloud:" << cloud.cols << "," << cloud.rows;
    float* d = f.points.shape<float>(cloud.cols, cloud.rows, 3);
    // Read as tightly packed float triples, one for each cell, which is why data, rows and cols
    // are checked before this point.
    const float* src = static_cast<const float*>(cloud.data);
    for (size_t i = 0; i < size_t(cloud.cols) * size_t(cloud.rows); ++i)
      put(d + 3 * i, scale * src[3 * i], scale * src[3 * i + 1], scale * src[3 * i + 2]);
    return true;
  }
  const int width = f.info.depth_data.width, height = f.info.depth_data.height;
  // A negative size counts as 0, so n becomes 0 and the next test rejects the frame instead of
  // wrapping to a huge count.
  const size_t n = size_t(std::max(0, width)) * size_t(std::max(0, height));
  const uint16_t* depth = static_cast<const uint16_t*>(f.depth_out);
  // The ray table may be larger than the image but not smaller, or the loop would read past its
  // end.
  if (!depth || n == 0 || !f.rays || 3 * n > f.rays->size()) return false;
  const float* ray = f.rays->data();
  float* d = f.points.shape<float>(width, height, 3);
  for (size_t p = 0; p < n; ++p) {
    const float z = scale * depth[p];
    // Depth 0 marks a pixel without a measurement; even depth 1 at the 0.001 scale passes. Such
    // pixels are written as zeros, not dropped, so point p still belongs to pixel p.
    if (!(z > 1e-6f)) {
      d[3 * p] = d[3 * p + 1] = d[3 * p + 2] = 0.0f;
      continue;
    }
    // A ray of (0.2, -0.1) at depth 1.5 gives x = 0.3, y = -0.15, z = 1.5.
    put(d + 3 * p, ray[3 * p] * z, ray[3 * p + 1] * z, z);
  }
  return true;
}

int InterfaceGige::SaveXYZ(const std::string& name) {
  // One counter for each failure cause, kept per thread. countedError gets it when the check fails
  // and countedOk when it passes.
  static thread_local int s_null = 0, s_ready = 0, s_conn = 0, s_name = 0, s_xyz = 0, s_open = 0;
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " begin save xyz, file_name: " << name;
  if (!m_device) {
    countedError(s_null, "SaveXYZ", " device is NULL", false);
    return OV_E_INPUT_ILLEGAL;
  }
  countedOk(s_null, "SaveXYZ", " device is NULL");
  if (!m_frame_ready.load()) {
    countedError(s_ready, "SaveXYZ", " call OV_CMD_GET_NEW_FRAME before this function", false);
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  countedOk(s_ready, "SaveXYZ", " call OV_CMD_GET_NEW_FRAME before this function");
  if (!m_connected.load()) {
    countedError(s_conn, "SaveXYZ", " device is reconnecting", false);
    return OV_E_RECONNECTING;
  }
  countedOk(s_conn, "SaveXYZ", " device is reconnecting");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    countedError(s_name, "SaveXYZ", " Error Filename ", false);
    return OV_E_INPUT_ILLEGAL;
  }
  countedOk(s_name, "SaveXYZ", " Error Filename ");
  float* points = nullptr;
  int w = 0, h = 0, count = 0;
  if (!GetXYZ(points, w, h, count) || !points) {
    countedError(s_xyz, "SaveXYZ", " GetXYZ failed", false);
    return OV_ERROR;
  }
  countedOk(s_xyz, "SaveXYZ", " GetXYZ failed");
  std::ofstream file(name, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    countedError(s_open, "SaveXYZ", " Open File Error", false);
    return OV_E_FILE_INVALID;
  }
  countedOk(s_open, "SaveXYZ", " Open File Error");
  std::string ext = name.substr(dot);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  // "scan.v2.PLY" yields ".ply".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t n = size_t(std::max(0, w)) * size_t(std::max(0, h));
  auto valid = [&](size_t p) { return std::fabs(points[3 * p + 2]) >= 1e-6f; };
  // The PLY and PCD headers state the number of points ahead of the rows, so they are counted
  // first. The writing loop must use the same test or header and rows disagree.
  size_t valid_count = 0;
  for (size_t p = 0; p < n; ++p) valid_count += valid(p);
  if (ext == ".ply") {
    // The header declares exactly the three coordinates the rows carry.
    file << "ply\nformat ascii 1.0\ncomment PCL generated\nelement vertex " << valid_count
         << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  } else if (ext == ".pcd") {
    // With invalid points dropped the image grid is gone, so the cloud is declared as a single
    // row: WIDTH equals POINTS and HEIGHT is 1.
    file << "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
            "COUNT 1 1 1\nWIDTH "
         << valid_count << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << valid_count << "\nDATA ascii\n";
  } else if (ext != ".txt") {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " not support this filetype";
    return OV_E_NOT_SUPPORT;
  }
  // The rows are the same for all three formats, and .txt has no header. The stream's default
  // precision applies, six significant digits, so 1234.5678 is written as 1234.57.
  for (size_t p = 0; p < n; ++p)
    if (valid(p))
      file << static_cast<double>(points[3 * p]) << " " << static_cast<double>(points[3 * p + 1]) << " "
           << static_cast<double>(points[3 * p + 2]) << "\n";
  file.close();
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " save xyz to " << name << ",points size:" << valid_count;
  return OV_SUCCESS;
}

namespace {

// ROI scan timing of the depth sensor with the fallbacks applied.
struct RoiTiming {
  uint16_t scan_mode = 0;
  // The counts start at 1 because makeXYZIRT divides by them. All ones describe a single region
  // over the whole image, where every point gets ring 0.
  uint32_t horizontal = 1, vertical = 1, horizontal_once = 1, vertical_once = 1;
  uint32_t roi_interval = 0, second_interval = 0, hdr_interval = 50000, exposures = 1;
};

// Takes the timing the camera reported when it is valid, otherwise fixed values for the device
// type. An unlisted type keeps the one-region defaults.
RoiTiming roiTiming(const RoiTimestampConfig& c, OV_DEVICE_TYPE type) {
  RoiTiming t;
  auto one = [](uint32_t v) { return v == 0 ? 1u : v; };
  if (c.valid) {
    t.scan_mode = c.tof_roi_scan_mode;
    t.horizontal = one(c.horizontal_ROI_nums);
    t.vertical = one(c.vertical_ROI_nums);
    t.horizontal_once = one(c.horizontal_ROI_nums_once);
    t.vertical_once = one(c.vertical_ROI_nums_once);
    t.roi_interval = c.roi_interval_us;
    // A zero step or HDR interval counts as not reported: the step falls back to the ROI interval,
    // the HDR interval to 50000.
    t.second_interval = c.roi_time_step_us ? c.roi_time_step_us : c.roi_interval_us;
    t.hdr_interval = c.hdr_interval_time_us ? c.hdr_interval_time_us : 50000;
    t.exposures = c.multi_exposure_times;
    return t;
  }
  switch (type) {
    case OV_DEVICE_RIN30ELITE:
    case OV_DEVICE_RIN30APEX:
    case OV_DEVICE_RIN30:
      // Twelve column strips shot one after another. On a 640 wide image a strip is 54 columns, so
      // column 600 is in strip 11 and gets the time 11 * 3830 = 42130.
      t.scan_mode = 1, t.horizontal = 12, t.roi_interval = 3830;
      t.exposures = type == OV_DEVICE_RIN30 ? 1 : 2;
      break;
    case OV_DEVICE_RIN31: t.scan_mode = 2, t.vertical = 12, t.roi_interval = 4000; break;
    default: break;
  }
  t.second_interval = t.roi_interval;
  return t;
}

// Rounding up keeps the last index below the number of regions: 640 / 12 gives 54 and column 639
// lands in 11, whereas 53 would put it in 12. For a positive n the result is at least 1, so it can
// serve as a divisor.
uint32_t ceilDiv(int n, uint32_t d) { return static_cast<uint32_t>(std::ceil(static_cast<float>(n) / d)); }

}  // namespace

// Returns a pointer to the set stored in the frame, so the caller does not own it. It builds on
// the same points as GetXYZ and fails whenever those are not available.
int InterfaceGige::GetXYZIRT(void** out) {
  *out = nullptr;
  if (!cachedParam(feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM)) return OV_ERROR;
  static thread_local int s_device[3] = {};
  if (deviceChecks("GetXYZ", s_device, 3, false)) return OV_ERROR;
  std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);  // as GetXYZ
  FrameRef keep;
  Frame* f = viewFrame(keep, 1);
  float* points = nullptr;
  int w = 0, h = 0;
  // Asked once, and the answer serves both steps, so the set is rebuilt whenever the points under
  // it may have been.
  const bool remake = soleCurrent(f);
  if (!f || !pointsOf(*f, remake, points, w, h)) return OV_ERROR;
  // pointsOf has released this mutex by now. Taking it any earlier would deadlock.
  std::lock_guard<std::mutex> g(f->derived);
  if (!f->xyzirt_made || remake) {
    f->xyzirt_made = true;
    f->xyzirt_ok = makeXYZIRT(*f);
  }
  if (!f->xyzirt_ok) return OV_ERROR;
  *out = &f->xyzirt;
  return OV_SUCCESS;
}

// The frame's points with intensity, ring and time, from its points.
bool InterfaceGige::makeXYZIRT(Frame& f) {
  const bool amp_on = cachedParam(feature::OV_BOOL_ENABLE_3D_AMP_STREAM) != 0;
  const float* points = f.points.data<float>();
  const int w = f.points.width(), h = f.points.height();
  const RoiTiming t = roiTiming(m_roi_timestamp, m_device_type);
  bool exact_time = false;
  {
    std::lock_guard<std::mutex> g(m_func_cap_mutex);
    // Looked up with find so that a missing entry is not inserted; it counts as 0.
    auto it = m_func_cap.find(1754);
    exact_time = it != m_func_cap.end() && it->second != 0;
  }
  const uint64_t stamp = f.info.depth_data.sensor_timestamp;
  // The set starts at the first exposure; a stamp earlier than that gives 0.
  const uint64_t before = exact_time ? 0 : uint64_t(t.hdr_interval) * t.exposures;
  f.xyzirt.timestamp = stamp > before ? stamp - before : 0;
  // Cleared before the early return, so a frame without points yields an empty set and not the
  // previous one. That case still counts as success.
  f.xyzirt.count = 0;
  f.xyzirt.points = nullptr;
  if (w <= 0 || h <= 0 || !points) return true;
  // hr is the width of one region, hc the width after which the simultaneously shot pattern
  // repeats. With w = 640, 12 regions and 2 at once, hr is 54 and hc is 320, so columns 80 and 400
  // both fall in step 1. The rows work the same way.
  const uint32_t hc = ceilDiv(w, t.horizontal_once), hr = ceilDiv(w, t.horizontal);
  const uint32_t vc = ceilDiv(h, t.vertical_once), vr = ceilDiv(h, t.vertical);
  const uint32_t kh = t.horizontal / t.horizontal_once, kv = t.vertical / t.vertical_once;
  const size_t n = size_t(w) * size_t(h);
  // Sized for the case that every pixel is valid. k counts the entries really filled, and readers
  // must go by count.
  f.xyzirt_points.resize(n);
  // Intensities come from the amplitude image only when it has the points' grid.
  const bool same_grid = w == f.info.amp_data.width && h == f.info.amp_data.height;
  const uint16_t* amp = amp_on && same_grid ? static_cast<const uint16_t*>(f.amp_out) : nullptr;
  // The depth axis decides validity: the third value with camera axes, the
  // first with (z, -x, -y).
  const int depth_axis = m_image_process_info.xyz_coordinate == 0 ? 2 : 0;
  uint32_t k = 0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const size_t p = size_t(r) * w + c;
      const float* q = points + 3 * p;
      if (q[depth_axis] < 1e-6f) continue;
      const uint32_t a = (uint32_t(c) % hc) / hr;
      // ring is the position in the shooting order. Mode 3 steps through rows first, counted from
      // the bottom of the image; the other modes step through columns first, from the top.
      const uint32_t ring =
          t.scan_mode == 3 ? kv * a + (uint32_t(h - 1 - r) % vc) / vr : kh * ((uint32_t(r) % vc) / vr) + a;
      OvPointXYZIRT& o = f.xyzirt_points[k++];
      o.x = q[0], o.y = q[1], o.z = q[2];
      o.intensity = amp ? amp[p] : 0;
      o.time = ring * t.roi_interval;
      // An odd intensity marks a point as taken from the last exposure. With two exposures, ring
      // 3, a step of 3830 and an interval of 50000, its time is 11490 + 50000 = 61490.
      if (amp && t.exposures > 1 && (o.intensity & 1))
        o.time = ring * t.second_interval + (t.exposures - 1) * t.hdr_interval;
      o.ring = static_cast<uint8_t>(ring);
      o.row = static_cast<uint16_t>(r);
      o.col = static_cast<uint16_t>(c);
      o.reserved = 0;
    }
  }
  f.xyzirt.count = k;
  // Set after the resize, which may have moved the storage.
  f.xyzirt.points = f.xyzirt_points.data();
  return true;
}

}  // namespace ZTAPI
