// Soft-pack detector with point prompts: parameters, seed selection and the
// 3-D bag check (the cycle that uses them is in lvm_softpack_detect.cpp).
#include "sorbanet/lvm_softpack.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/pose_estimate.h"
#include "selvatrix/segment.h"
#include "selvatrix/visualization.h"
#include "xlog_stream.h"

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

LvmSoftPack::LvmSoftPack() {
  name_ = "lvm_softpack";
  version_ = "2.0.1 Apr 23 2026";
  pipeline_option_ = 4;
  // The path must be set before initModel(), which takes no argument.
  sam_wrapper_.model_path_ = kDefaultSamWeightPath;
  sam_wrapper_.initModel();
}

LvmSoftPack::~LvmSoftPack() = default;

// Reads the keys in a fixed order and stops at the first exception, so values taken over before a
// wrongly typed key stay in force and the keys after it keep their old values.
void LvmSoftPack::updatePara(const std::string& json) {
  PipelineDetector::updatePara(json);
  try {
    const nlohmann::json& j = para_json_;
    const bool obj = j.is_object();
    // A wrong type throws, but a wrong count just returns false: [300] for min_size_2d has one
    // value instead of two and leaves the old setting. v is shared scratch space, valid until the
    // next call.
    auto floats = [&j](const char* key, size_t n, std::vector<float>& out) {
      out = j.at(key).get<std::vector<float>>();
      return out.size() == n;
    };
    std::vector<float> v;
    if (obj) {
      if (j.contains("seed_distance")) {
        const int sd = sorbanet::jsonInt(j.at("seed_distance"));
        // The grid steps by the spacing and the random prompt divides by it.
        if (sd > 0) {
          seed_distance_ = sd;
          SLOG(1) << "seed_distance_ updated to: " << seed_distance_;
        } else {
          SLOG(2) << "seed_distance " << sd << " ignored: it must be positive";
        }
      }
      if (j.contains("min_size_2d") && floats("min_size_2d", 2, v)) {
        // The first value is compared with the longer side of the mask rectangle, the second with
        // the shorter one, both in pixels of the working image.
        min_size_2d_ = cv::Vec2i(sorbanet::checkedInt(v[0]), sorbanet::checkedInt(v[1]));
        SLOG(1) << "min_size_2d updated to: [" << min_size_2d_[0] << " x " << min_size_2d_[1] << "]";
      }
      if (j.contains("length_range") && floats("length_range", 2, v)) {
        // Minimum and maximum of the bag length, in the units of the XYZ image.
        length_range_ = cv::Vec2i(sorbanet::checkedInt(v[0]), sorbanet::checkedInt(v[1]));
        SLOG(1) << "length_range updated to: [" << length_range_[0] << ", " << length_range_[1] << "]";
      }
      if (j.contains("fill_limit")) {
        fill_limit_ = j.at("fill_limit").get<float>();
        SLOG(1) << "fill_limit updated to: " << fill_limit_;
      }
      if (j.contains("ratio_limit") && floats("ratio_limit", 2, v)) {
        ratio_limit_ = cv::Vec2f(v[0], v[1]);
        SLOG(1) << "ratio_limit updated to: \n" << ratio_limit_[0] << "\n" << ratio_limit_[1];
      }
      if (j.contains("layer_threshold")) layer_threshold_ = j.at("layer_threshold").get<float>();
    }
    if (!sam_wrapper_.initialized_) sam_wrapper_.initModel();
    if (obj && j.contains("aligned_intric") && floats("aligned_intric", 4, v)) {
      // The order follows the projection u = X * [0] / Z + [2], v = Y * [1] / Z + [3]. New values
      // also replace the centre shift that getSeedPoints() has added up so far.
      aligned_intric_ = cv::Vec4f(v[0], v[1], v[2], v[3]);
      SLOG(1) << "aligned_intric updated to: " << aligned_intric_[2] << ", " << aligned_intric_[3]
              << "\nf: " << aligned_intric_[0] << ", " << aligned_intric_[1];
    }
  } catch (const std::exception& e) {
    SLOG(2) << "updatePara exception catched: " << e.what();
  }
}

// Fits a plane to the points in a square window; half 6 and step 2 give offsets -6 to 6, so at
// most 7 x 7 = 49 points. The fallback (1, 0, 0) lies at 90 degrees to the z axis, so the tilt
// test in getSeedPoints() rejects a seed without enough depth around it. The caller settles the
// sign.
Eigen::Vector3f LvmSoftPack::getNormalByPoint(cv::Point p, int half, int step) {
  std::vector<Eigen::Vector3f> pts;
  // A step below 1 would keep the loops from ending, and at<cv::Vec3f> needs exactly this image
  // type.
  if (step < 1 || xyz_image_.type() != CV_32FC3) return Eigen::Vector3f(1.f, 0.f, 0.f);
  for (int y = p.y - half; y <= p.y + half; y += step) {
    if (y < 0 || y >= xyz_image_.rows) continue;  // the window is clipped to the image
    for (int x = p.x - half; x <= p.x + half; x += step) {
      if (x < 0 || x >= xyz_image_.cols) continue;
      const cv::Vec3f& P = xyz_image_.at<cv::Vec3f>(y, x);
      // Pixels without depth would pull the plane towards the origin.
      if (P[2] < 0.1f) continue;
      pts.emplace_back(P[0], P[1], P[2]);
    }
  }
  // A plane needs three points.
  if (pts.size() <= 2) return Eigen::Vector3f(1.f, 0.f, 0.f);
  const Eigen::VectorXf c = torVan::planeFitting(pts, 100.1f, true);
  return Eigen::Vector3f(c[0], c[1], c[2]);
}

// Samples a grid, keeps points in the work area with a nearly level surface, sorts them from the
// top down and cuts the list to the upper layers. It also shifts the image centre in
// aligned_intric_, which checkBag3D() projects with, so it has to run before the bags are checked.
std::vector<SeedPoint> LvmSoftPack::getSeedPoints() {
  // The drawings are only ever seen in "seeds.jpg".
  const bool draw = debug_level != 0;
  cv::Mat work = draw ? color_image_.clone() : cv::Mat();
  if (!result_cloud_) result_cloud_ = std::make_shared<Cloud>();
  std::vector<SeedPoint> seeds;
  const int sd = std::max(1, seed_distance_);
  const int half = sd / 2;
  // The grid starts half a spacing from the border: with spacing 40 and 640 columns, x runs 20,
  // 60, ... 580, which makes 15 columns.
  for (int y = half; y < color_image_.rows - half; y += sd) {
    for (int x = half; x < color_image_.cols - half; x += sd) {
      const cv::Vec3f& P = xyz_image_.at<cv::Vec3f>(y, x);
      SeedPoint s;
      s.pt = cv::Point(x, y);
      s.xyz = cv::Point3f(P[0], P[1], P[2]);
      // Written as a negated chain so that NaN coordinates, which fail every comparison, are
      // skipped too.
      if (!(aoi_min_.z < P[2] && P[2] < aoi_max_.z && aoi_min_.x < P[0] && P[0] < aoi_max_.x && aoi_min_.y < P[1] &&
            P[1] < aoi_max_.y))
        continue;
      Eigen::Vector3f n = getNormalByPoint(s.pt, 6, 2);
      if (n.z() < 0.f) n = -n;
      // The clamp stops rounding from pushing the value beyond 1, where acos gives NaN. A normal
      // with z = 0.8 tilts about 36.9 degrees and passes the limit below; z = 0.7 gives about 45.6
      // and does not.
      const float tilt = std::acos(std::max(-1.f, std::min(1.f, n.z()))) * 57.29578f;
      Eigen::Affine3f triad = Eigen::Affine3f::Identity();
      // Builds a right-handed frame around the normal; for n = (0, 0, 1) it yields y = (0, 1, 0)
      // and x = (1, 0, 0).
      const Eigen::Vector3f ay = n.cross(Eigen::Vector3f::UnitX()).normalized();
      triad.linear().col(0) = ay.cross(n).normalized();
      triad.linear().col(1) = ay;
      triad.linear().col(2) = n;
      triad.translation() = Eigen::Vector3f(P[0], P[1], P[2]);
      if (tilt < 40.1f) {
        torVan::add_axis(result_cloud_, triad, 12.f);
        if (draw) torVan::put_cross(work, s.pt, 8, cv::Scalar(0, 100, 0), 1);
        s.id = static_cast<int>(seeds.size());
        seeds.push_back(s);
      } else {
        torVan::add_axis2(result_cloud_, triad, 6.2f);
        if (draw) torVan::put_cross(work, s.pt, 4, cv::Scalar(0, 100, 0), 1);
      }
    }
  }
  // Smaller z is nearer to the camera, so the highest seed comes first and the passes start with
  // the top bags.
  std::sort(seeds.begin(), seeds.end(), [](const SeedPoint& a, const SeedPoint& b) { return a.xyz.z < b.xyz.z; });
  SLOG(1) << "total seeds after sorting: " << seeds.size();
  // Drops stray high points that would set a false top. With layer_threshold_ 100 the allowed gap
  // is 80: for z = 1000, 1100, 1110, 1115, 1120 the first seed goes, and the loop ends because
  // four seeds always remain.
  while (seeds.size() > 4) {
    const float d1 = seeds[1].xyz.z - seeds[0].xyz.z, d2 = seeds[2].xyz.z - seeds[1].xyz.z;
    std::cout << "dist 1,2: " << d1 << ", " << d2 << std::endl;
    if (!(d1 > 0.8f * layer_threshold_ || d2 > 0.8f * layer_threshold_)) break;
    SLOG(0) << "remove top seed: " << seeds[0].xyz.z;
    seeds.erase(seeds.begin());
  }
  // Saved before the layer cut, so renderResult() can show more seeds than are returned.
  seeds_ = seeds;
  if (seeds.size() > 1) {
    // A top seed at 1100 and a layer of 100 give 1305. As the list is sorted, the first seed at or
    // beyond the limit ends it, and the rest is erased in one go.
    const float limit = static_cast<float>(seeds[0].xyz.z + 2.05 * layer_threshold_);
    for (size_t i = 0; i < seeds.size(); ++i) {
      if (seeds[i].xyz.z >= limit) {
        seeds.erase(seeds.begin() + static_cast<long>(i), seeds.end());
        break;
      }
      seeds[i].id = static_cast<int>(i);
      cv::putText(work, cv::format("%d", static_cast<int>(i)), seeds[i].pt + cv::Point(8, 2), cv::FONT_HERSHEY_SIMPLEX,
                  0.7, cv::Scalar(42, 42, 165), 2, cv::LINE_8);
      torVan::put_cross(work, seeds[i].pt, 8, cv::Scalar(0, 100, 0), 2);
    }
  }
  if (!seeds.empty()) {
    SLOG(1) << "run_cx, cy rectification";
    const cv::Point pt = seeds[0].pt;
    std::cout << "pt: [" << pt.x << ", " << pt.y << "]" << std::endl;
    const cv::Vec3f& P = xyz_image_.at<cv::Vec3f>(pt.y, pt.x);
    float u = 0.f, v = 0.f;
    if (P[2] > 0.1f) {
      u = P[0] * aligned_intric_[0] / P[2] + aligned_intric_[2];
      v = P[1] * aligned_intric_[1] / P[2] + aligned_intric_[3];
    }
    // aligned_intric_ refers to an image twice the working size, hence the factor 2. If a seed at
    // x = 300 projects to 612, du is 12 and the centre moves by -12, so that the seed lands on
    // 600. The shift persists into later cycles.
    const float du = u - 2.f * static_cast<float>(pt.x), dv = v - 2.f * static_cast<float>(pt.y);
    SLOG(1) << "delta cxcy: [" << du << ", " << dv << "]";
    aligned_intric_[2] -= du;
    aligned_intric_[3] -= dv;
  }
  if (draw) cv::imwrite("seeds.jpg", work);
  return seeds;
}

// Measures the bag on the 3-D points inside its contour. On success bag.rect becomes the projected
// 3-D rectangle and cloud holds the first cluster; on failure bag.rect is untouched and cloud gets
// no points. The failure value is an ordinary size of 10 per side, which the caller judges by the
// same limits as a real one.
cv::Vec3i LvmSoftPack::checkBag3D(BagInfo5D& bag, pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud) {
  const cv::Vec3i fail(10, 10, 10);
  if (!cloud) cloud = std::make_shared<Cloud>();
  const std::vector<cv::Point> pixels = getPointsInsideContour(color_image_.size(), bag.contour, 2);
  auto raw = std::make_shared<Cloud>();
  for (const auto& p : pixels) {
    if (p.x >= xyz_image_.cols || p.y >= xyz_image_.rows) continue;
    const cv::Vec3f& P = xyz_image_.at<cv::Vec3f>(p.y, p.x);
    // The negated form also skips NaN depths.
    if (!(P[2] > 0.1f)) continue;
    const cv::Vec3b& c = color_image_.at<cv::Vec3b>(p.y, p.x);
    pcl::PointXYZRGB q;
    q.x = P[0];
    q.y = P[1];
    q.z = P[2];
    q.b = c[0];
    q.g = c[1];
    q.r = c[2];
    q.a = 255;
    raw->push_back(q);
  }
  auto thin = std::make_shared<Cloud>();
  if (!raw->empty()) torVan::voxelFilter(raw, *thin, resolution_);
  auto normals = std::make_shared<pcl::PointCloud<pcl::Normal>>();
  torVan::computeNormals(thin, *normals, 0.f, 24);
  auto up = std::make_shared<pcl::PointIndices>();
  if (!normals->empty()) torVan::normalFilter(normals, up->indices, 45.f, Eigen::Vector3f(0.f, 0.f, 1.f), false);
  // From here on the points selected by their normals replace the full set, so the measured size
  // rests on them and not on the whole mask.
  thin = std::make_shared<Cloud>(torVan::extractPointCloud(thin, up, false));
  SLOG(1) << "区域有效点_" << pixels.size() << ", 3D: " << raw->size();
  if (thin->size() <= 40) {
    SLOG(2) << "bag cloud too small: " << thin->size();
    return fail;
  }
  // The second value follows the current cloud, so the parameters have to be set anew for each
  // bag.
  segmenter_->setParameter(80, static_cast<int>(thin->size()), 2.f * resolution_);
  segmenter_->setInputCloud(thin);
  const std::vector<pcl::PointIndices> clusters = segmenter_->getClusters();
  if (clusters.empty()) {
    SLOG(2) << "no cluster found";
    return fail;
  }
  const CloudElementary bagEl(thin, clusters[0]);
  const Eigen::Vector4f extent = bagEl.max_pt - bagEl.min_pt;
  const float cz = bagEl.centroid.z();
  // Height is rounded to tens, so 47 becomes 50 and 44 becomes 40; length and width are cut to
  // whole numbers instead.
  const int height = static_cast<int>(std::round(extent.z() / 10.f) * 10.f);
  std::vector<cv::Point2f> xy;
  xy.reserve(clusters[0].indices.size());
  for (int i : clusters[0].indices)
    xy.emplace_back((*thin)[static_cast<size_t>(i)].x, (*thin)[static_cast<size_t>(i)].y);
  // The rectangle is fitted in x and y alone, so a tilted bag measures shorter than along its
  // surface.
  const cv::RotatedRect R = cv::minAreaRect(xy);
  cv::Point2f corners[4];
  R.points(corners);
  std::vector<cv::Point2f> projected;
  for (const auto& c : corners) {
    // All corners use the depth of the centroid. With x = 200, focal length 1200, cz = 1500 and
    // centre 640, u is 160 + 640 = 800, and halving gives column 400 of the working image.
    if (cz > 0.1f)
      projected.emplace_back((c.x * aligned_intric_[0] / cz + aligned_intric_[2]) / 2.f,
                             (c.y * aligned_intric_[1] / cz + aligned_intric_[3]) / 2.f);
    else
      projected.emplace_back(0.f, 0.f);
  }
  auto printRect = [](const char* what, const cv::RotatedRect& r) {
    std::cout << what << "[" << r.center.x << ", " << r.center.y << "], [" << r.size.width << " x " << r.size.height
              << "]" << std::endl;
  };
  printRect("rect 0: ", bag.rect);
  bag.rect = cv::minAreaRect(projected);
  printRect("rect 1: ", bag.rect);
  int length = static_cast<int>(R.size.width), width = static_cast<int>(R.size.height);
  // minAreaRect() may report either side as the width, while the limits expect length to be the
  // longer one.
  if (length < width) std::swap(length, width);
  auto keep = std::make_shared<pcl::PointIndices>(clusters[0]);
  *cloud = torVan::extractPointCloud(thin, keep, false);
  const int w = static_cast<int>(
      std::max({std::to_string(length).size(), std::to_string(width).size(), std::to_string(height).size()}));
  SLOG(1) << "___in cm: " << std::setw(w) << length << " " << std::setw(w) << width << " " << std::setw(w) << height;
  return cv::Vec3i(length, width, height);
}
