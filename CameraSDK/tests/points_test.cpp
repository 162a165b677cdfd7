// Point clouds of the GigE interface: the ray table against OpenCV's
// undistortion, points of a plane against the closed form, and the files
// read back by PCL.
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>
#include <pcl/point_types.h>

#include <cmath>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "acquisition_fixture.h"

namespace {

using namespace ZTAPI;
using camtest::Acquisition;

OvIntrinsicParameters Record(int w, int h, int model, float* coefficients, int count) {
  OvIntrinsicParameters r;
  r.width = w, r.height = h;
  float k[9] = {500, 0, 319.5f, 0, 500, 239.5f, 0, 0, 1};
  std::copy(k, k + 9, r.intrinsic);
  r.distortion_model = model;
  r.distortion = coefficients;
  r.distortion_count = static_cast<uint8_t>(count);
  return r;
}

}  // namespace

TEST(RayTable, PinholeAgainstOpenCv) {
  InterfaceGige gige;
  float k[14] = {-0.12f, 0.05f, 0.001f, -0.002f, 0.01f, 0.02f, -0.01f, 0.005f, 0.0005f, -0.0003f, 0.0004f, 0.0002f};
  struct Case {
    int model, count;
  } cases[] = {{5, 5}, {14, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    OvIntrinsicParameters r = Record(64, 48, c.model, k, c.count);
    // The principal point sits in the image's middle for this small grid.
    r.intrinsic[2] = 31.5f, r.intrinsic[5] = 23.5f, r.intrinsic[0] = r.intrinsic[4] = 50;
    std::vector<float> table(3 * 64 * 48, -9);
    ASSERT_EQ(OV_SUCCESS, gige.Undistort(table.data(), r));
    std::vector<cv::Point2f> pixels, normal;
    for (int v = 0; v < 48; ++v)
      for (int u = 0; u < 64; ++u) pixels.emplace_back(static_cast<float>(u), static_cast<float>(v));
    cv::Matx33d K(50, 0, 31.5, 0, 50, 23.5, 0, 0, 1);
    std::vector<double> dist(k, k + c.count);
    cv::undistortPoints(pixels, normal, K, dist, cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-12));
    double worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      worst =
          std::max(worst, static_cast<double>(std::hypot(table[3 * i] - normal[i].x, table[3 * i + 1] - normal[i].y)));
      EXPECT_NEAR(1 / std::sqrt(table[3 * i] * table[3 * i] + table[3 * i + 1] * table[3 * i + 1] + 1),
                  table[3 * i + 2], 1e-6);
    }
    // The iteration stops at 0.01 px reprojection error; 0.015 px at f = 50.
    EXPECT_LT(worst, 3e-4);
  }
}

TEST(RayTable, FisheyeAndRefusedRecords) {
  camtest::LogCapture log;
  InterfaceGige gige;
  float zero[4] = {0, 0, 0, 0};
  OvIntrinsicParameters r = Record(640, 480, 15, zero, 4);
  std::vector<float> table(3 * 640 * 480, -9);
  ASSERT_EQ(OV_SUCCESS, gige.Undistort(table.data(), r));
  // Principal point (319.5, 239.5) lies between pixels; pixel (0, 0) is a corner.
  const double x0 = -319.5 / 500, y0 = -239.5 / 500, td = std::hypot(x0, y0), s = std::tan(td) / td;
  EXPECT_NEAR(x0 * s, table[0], 1e-6);
  EXPECT_NEAR(y0 * s, table[1], 1e-6);
  r.width = 1, r.height = 1;
  r.intrinsic[2] = 0, r.intrinsic[5] = 0;
  ASSERT_EQ(OV_SUCCESS, gige.Undistort(table.data(), r));
  EXPECT_EQ(0.0f, table[0]);
  EXPECT_EQ(0.0f, table[1]);
  EXPECT_EQ(1.0f, table[2]);

  std::vector<float> untouched(12, -9);
  OvIntrinsicParameters bad = Record(2, 2, 17, zero, 4);
  EXPECT_NE(OV_SUCCESS, gige.Undistort(untouched.data(), bad));
  bad = Record(0, 2, 5, zero, 4);
  EXPECT_NE(OV_SUCCESS, gige.Undistort(untouched.data(), bad));
  EXPECT_EQ(std::vector<float>(12, -9), untouched);
  EXPECT_EQ(1u, log.Count(" distortion model unsupported:17"));
  EXPECT_EQ(1u, log.Count(" undistort invalid arguments, width:0 height:2"));
}

namespace {
// Publishes a frame of `depth` (and `amp`) of the processed size, its depth
// taken at `stamp`.
void Publish(InterfaceGige& gige, const std::vector<uint16_t>& depth, const std::vector<uint16_t>& amp = {},
             uint64_t stamp = 0) {
  const ImageProcessInfo& ip = gige.m_image_process_info;
  Frame& f = *gige.workFrame();
  if (!depth.empty())
    f.depth_out = std::copy(depth.begin(), depth.end(), f.depth.shape<uint16_t>(ip.tof_width, ip.tof_height)) -
                  depth.size();
  if (!amp.empty())
    f.amp_out = std::copy(amp.begin(), amp.end(), f.amp.shape<uint16_t>(ip.tof_width, ip.tof_height)) - amp.size();
  f.info.depth_data.sensor_timestamp = stamp;
  f.placed = true;
  gige.publishWork(OV_SUCCESS);
  gige.m_frame_ready = true;
}

// A plane z = 1500 mm seen by K = [500, 500, 319.5, 239.5] without distortion.
void PlaneFrame(InterfaceGige& gige, std::vector<uint16_t>& depth, int w = 640, int h = 480) {
  static float none[5] = {0, 0, 0, 0, 0};
  ImageProcessInfo& ip = gige.m_image_process_info;
  ip.tof_width = w, ip.tof_height = h;
  ip.tof_intrinsic = Record(w, h, 5, none, 5);
  depth.assign(size_t(w) * h, 1500);
  depth[0] = 0;  // one pixel without depth
  gige.m_process_mv_up = 0;
  auto rays = std::make_shared<std::vector<float>>(3 * size_t(w) * h);
  ASSERT_EQ(OV_SUCCESS, gige.Undistort(rays->data(), ip.tof_intrinsic));
  gige.m_rays = rays;
  Publish(gige, depth);
}
}  // namespace

TEST_F(Acquisition, PointsOfAPlane) {
  Open();
  std::vector<uint16_t> depth;
  PlaneFrame(gige, depth);
  struct Case {
    int unit, coordinate;
    double scale;
  } cases[] = {{0, 0, 1.0}, {1, 0, 0.001}, {0, 1, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.unit) + "/" + std::to_string(c.coordinate));
    gige.m_image_process_info.xyz_unit = c.unit;
    gige.m_image_process_info.xyz_coordinate = c.coordinate;
    float* p = nullptr;
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(gige.GetXYZ(p, w, h, n));
    ASSERT_EQ(640, w);
    ASSERT_EQ(480, h);
    ASSERT_EQ(3 * 640 * 480, n);
    double worst = 0;
    for (int v = 0; v < 480; ++v)
      for (int u = 0; u < 640; ++u) {
        const float* q = p + 3 * (v * 640 + u);
        if (u == 0 && v == 0) {
          EXPECT_EQ(0.0f, q[0] + q[1] + q[2]);
          continue;
        }
        const double z = 1500, x = (u - 319.5) / 500 * z, y = (v - 239.5) / 500 * z;
        const double e[3] = {c.coordinate ? z : x, c.coordinate ? -x : y, c.coordinate ? -y : z};
        for (int i = 0; i < 3; ++i) worst = std::max(worst, std::fabs(q[i] / c.scale - e[i]));
      }
    EXPECT_LT(worst, 1.0) << "within 1 mm";
  }
  void* served = nullptr;
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6004, &served));
  EXPECT_EQ(gige.m_current->points.data<float>(), served);
  Publish(gige, {});
  float* p = nullptr;
  int w, h, n;
  EXPECT_FALSE(gige.GetXYZ(p, w, h, n));
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6004, &served));
}

TEST_F(Acquisition, PointFilesLoadWithPcl) {
  Open();
  std::vector<uint16_t> depth;
  PlaneFrame(gige, depth);
  const size_t valid = 640 * 480 - 1;
  ASSERT_EQ(OV_SUCCESS, gige.SaveXYZ("plane.PCD"));
  pcl::PointCloud<pcl::PointXYZ> pcd;
  ASSERT_EQ(0, pcl::io::loadPCDFile("plane.PCD", pcd));
  ASSERT_EQ(valid, pcd.size());
  EXPECT_NEAR((1 - 319.5) / 500 * 1500, pcd[0].x, 0.01);
  EXPECT_NEAR(1500, pcd[0].z, 1e-3);
  ASSERT_EQ(OV_SUCCESS, gige.SaveXYZ("plane.ply"));
  pcl::PointCloud<pcl::PointXYZ> ply;
  ASSERT_EQ(0, pcl::io::loadPLYFile("plane.ply", ply));
  ASSERT_EQ(valid, ply.size());
  EXPECT_NEAR(pcd.back().y, ply.back().y, 1e-3);
  ASSERT_EQ(OV_SUCCESS, gige.SaveXYZ("plane.txt"));
  std::ifstream txt("plane.txt");
  size_t lines = 0;
  for (std::string l; std::getline(txt, l);) ++lines;
  EXPECT_EQ(valid, lines);

  camtest::LogCapture log;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.SaveXYZ("plane"));
  EXPECT_EQ(OV_E_NOT_SUPPORT, gige.SaveXYZ("plane.xyz"));
  std::ifstream other("plane.xyz");
  EXPECT_TRUE(other.good());
  EXPECT_EQ(EOF, other.peek()) << "the file stays empty";
  EXPECT_EQ(OV_E_FILE_INVALID, gige.SaveXYZ("no/such/dir/p.txt"));
  gige.m_frame_ready = false;
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.SaveXYZ("plane.txt"));
  EXPECT_EQ(1u, log.Count(" call OV_CMD_GET_NEW_FRAME before this function. start"));
}

namespace {
const OvXYZIRTData* Xyzirt(InterfaceGige& gige) {
  void* out = nullptr;
  EXPECT_EQ(OV_SUCCESS, gige.GetPtrValue(6020, &out));
  return static_cast<const OvXYZIRTData*>(out);
}
}  // namespace

// Rings and exposure times of the ROI-scanning cameras without a device
// configuration: 12 horizontal ROIs (Rin30 family) or 12 vertical ones (Rin31).
TEST_F(Acquisition, XyzirtByDeviceType) {
  Open();
  std::vector<uint16_t> depth, amp(240 * 96);
  PlaneFrame(gige, depth, 240, 96);
  for (size_t i = 0; i < amp.size(); ++i) amp[i] = static_cast<uint16_t>(100 + i % 7);
  Publish(gige, depth, amp, 5000000);
  struct Case {
    OV_DEVICE_TYPE type;
    uint64_t timestamp;
    int ring_of_pixel[4];  // pixels (r, c): (0, 19), (0, 20), (95, 239), (47, 120)
    uint32_t odd_extra;    // added to the time of odd intensities
    uint32_t interval;
  } cases[] = {
      {OV_DEVICE_RIN30, 5000000 - 50000, {0, 1, 11, 6}, 0, 3830},
      {OV_DEVICE_RIN30ELITE, 5000000 - 100000, {0, 1, 11, 6}, 50000, 3830},
      {OV_DEVICE_RIN30APEX, 5000000 - 100000, {0, 1, 11, 6}, 50000, 3830},
      {OV_DEVICE_RIN31, 5000000 - 50000, {0, 0, 11, 5}, 0, 4000},
      {1005, 5000000 - 50000, {0, 0, 0, 0}, 0, 0},
  };
  const int pix[4][2] = {{0, 19}, {0, 20}, {95, 239}, {47, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    gige.m_device_type = c.type;
    const OvXYZIRTData* x = Xyzirt(gige);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(c.timestamp, x->timestamp);
    ASSERT_EQ(240u * 96 - 1, x->count) << "all points but the one without depth";
    // Points follow the buffer order from pixel 1; every point keeps its pixel.
    for (int k = 0; k < 4; ++k) {
      const int r = pix[k][0], col = pix[k][1];
      const OvPointXYZIRT& p = x->points[r * 240 + col - 1];
      EXPECT_EQ(r, p.row);
      EXPECT_EQ(col, p.col);
      EXPECT_EQ(c.ring_of_pixel[k], p.ring) << r << "," << col;
      EXPECT_EQ(amp[r * 240 + col], p.intensity);
      const uint32_t expect =
          (p.intensity & 1) && c.odd_extra ? p.ring * c.interval + c.odd_extra : p.ring * c.interval;
      EXPECT_EQ(expect, p.time);
      EXPECT_NEAR(1500, p.z, 1e-3);
      EXPECT_NEAR((col - 319.5) / 500 * 1500, p.x, 1e-2);
      EXPECT_EQ(0, p.reserved);
    }
  }
  // The capability entry 1754 keeps the depth time stamp as it is.
  gige.m_func_cap[1754] = 1;
  gige.m_device_type = OV_DEVICE_RIN30ELITE;
  EXPECT_EQ(5000000u, Xyzirt(gige)->timestamp);
  // A depth stamp earlier than the exposures gives 0, not a wrapped time.
  gige.m_func_cap[1754] = 0;
  Publish(gige, depth, amp, 60000);
  EXPECT_EQ(0u, Xyzirt(gige)->timestamp);
  // Amplitude stream off: no intensities, times by ring alone.
  gige.device()->update_params({{3003, 0}});
  const OvXYZIRTData* x = Xyzirt(gige);
  for (uint32_t i = 0; i < x->count; ++i) ASSERT_EQ(0u, x->points[i].intensity);
  EXPECT_EQ(x->points[239].ring * 3830u, x->points[239].time);
  // Depth stream off, or no depth image: -1.
  gige.device()->update_params({{3002, 0}});
  void* out = &out;
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6020, &out));
  EXPECT_EQ(nullptr, out);
  gige.device()->update_params({{3002, 1}});
  Publish(gige, {});
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6020, &out));
}

// The device's own ROI timing, scan modes 1 and 3 on an 8 x 4 grid with
// 4 x 2 ROIs taken 2 x 1 at once; and (z, -x, -y) points keep every pixel.
TEST_F(Acquisition, XyzirtFromDeviceTiming) {
  Open();
  std::vector<uint16_t> depth;
  PlaneFrame(gige, depth, 8, 4);
  depth[0] = 1500;
  std::vector<uint16_t> amp(32, 3);  // odd everywhere
  Publish(gige, depth, amp);
  RoiTimestampConfig& t = gige.m_roi_timestamp;
  t.valid = 1;
  t.horizontal_ROI_nums = 4, t.horizontal_ROI_nums_once = 2;
  t.vertical_ROI_nums = 2, t.vertical_ROI_nums_once = 1;
  t.roi_interval_us = 100, t.roi_time_step_us = 0, t.hdr_interval_time_us = 0, t.multi_exposure_times = 2;
  struct Case {
    uint16_t mode;
    int rings[4][8];
  } cases[] = {
      {1, {{0, 0, 1, 1, 0, 0, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1}, {2, 2, 3, 3, 2, 2, 3, 3}, {2, 2, 3, 3, 2, 2, 3, 3}}},
      {3, {{1, 1, 3, 3, 1, 1, 3, 3}, {1, 1, 3, 3, 1, 1, 3, 3}, {0, 0, 2, 2, 0, 0, 2, 2}, {0, 0, 2, 2, 0, 0, 2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    t.tof_roi_scan_mode = c.mode;
    const OvXYZIRTData* x = Xyzirt(gige);
    ASSERT_EQ(32u, x->count);
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 8; ++col) {
        const OvPointXYZIRT& p = x->points[r * 8 + col];
        EXPECT_EQ(c.rings[r][col], p.ring) << r << "," << col;
        // Odd intensity, two exposures: second interval (the ROI interval
        // when unreported) plus one HDR interval (50000 when unreported).
        EXPECT_EQ(p.ring * 100u + 50000u, p.time);
      }
  }
  gige.m_image_process_info.xyz_coordinate = 1;
  const OvXYZIRTData* x = Xyzirt(gige);
  ASSERT_EQ(32u, x->count) << "points below the optical axis are kept too";
  for (uint32_t i = 0; i < x->count; ++i) EXPECT_NEAR(1500, x->points[i].x, 1e-3);
}
