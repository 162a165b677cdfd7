/*
 * Turns parameter text and an XYZ image into filtered point clouds and a top-down picture, and
 * adds free helpers for window means, cluster pairing and mask projection. updatePara stores
 * settings in members; runPipeline reads those members together with the host's images, so a
 * change takes effect at the next run. The shared clouds and the projection object are created in
 * the constructor and only refilled afterwards, which keeps pointers to them usable between runs.
 * The helpers keep no state apart from ProjectToPlane, whose origin and index raster are read from
 * its members after project.
 */
#include "ovapp3d/PipelineDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "selvatrix/segment.h"
#include "sorbanet/cloud_project.h"
#include "torvan_util/xlog.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// On false, out is untouched, so callers can pass a member directly and keep its previous value. A
// missing key is silent, while a wrong type is logged.
template <typename T>
bool readNumber(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (!it->is_number()) {
    XLOG_INIT_Log(1, 2, std::string("PipelineDetector: key ") + key + " is not a number");
    return false;
  }
  if constexpr (std::is_integral_v<T>) {
    // A float outside the int's range has no defined conversion.
    if (it->is_number_float()) {
      const double v = it->get<double>();
      // The conversion truncates toward zero, so the open bounds lie one beyond the type's limits:
      // for a 32-bit int 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is
      // refused. The negated form also refuses NaN.
      if (!(v > static_cast<double>(std::numeric_limits<T>::min()) - 1.0 &&
            v < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)) {
        XLOG_INIT_Log(1, 2, std::string("PipelineDetector: key ") + key + " is out of range");
        return false;
      }
    }
  }
  out = it->get<T>();
  return true;
}

// Pixel values from floats, clamped to a range every drawing call can take.
int pixelOf(float v) { return std::isfinite(v) ? static_cast<int>(std::max(-1e6f, std::min(1e6f, v))) : 0; }

// N comes from the caller's array, so a float[3] demands exactly three elements. The whole list is
// checked before the first write, so out is never half filled.
template <size_t N>
bool readFloats(const nlohmann::json& j, const char* key, float (&out)[N]) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (!it->is_array() || it->size() != N ||
      !std::all_of(it->begin(), it->end(), [](const nlohmann::json& v) { return v.is_number(); })) {
    XLOG_INIT_Log(1, 2, std::string("PipelineDetector: key ") + key + " needs " + std::to_string(N) + " numbers");
    return false;
  }
  for (size_t i = 0; i < N; ++i) out[i] = (*it)[i].get<float>();
  return true;
}

}  // namespace

PipelineDetector::PipelineDetector()
    : aoi_cloud_(std::make_shared<Cloud>()), segmenter_(std::make_shared<torVan::SegmentEuclidean>()) {
  result_code_ = -100;
  scene_cloud_ = std::make_shared<Cloud>();
  result_cloud_ = std::make_shared<Cloud>();
  cloud_project_ = std::make_shared<torVan::CloudProject>();
  cloud_project_->plane_mode = 1;
  // updatePara changes only resolution_; runPipeline copies it into the projection again on each
  // run.
  cloud_project_->resolution = resolution_;
}

PipelineDetector::~PipelineDetector() = default;

// The text is ignored here; in this class settings enter through updatePara.
void PipelineDetector::init(const std::string&) {}

// Writes the members' current values, so after updatePara the text shows the changed settings and
// not the initial ones.
std::string PipelineDetector::exportDefaultSettings() {
  nlohmann::json j;
  j["detector_key"] = name_;
  j["rotation"] = {rotation_[0], rotation_[1], rotation_[2]};
  j["translation"] = {translation_[0], translation_[1], translation_[2]};
  // This is the configured rectangle, because aoi_rect_ holds the version clipped to the last
  // image.
  j["aoi_rect"] = {aoi_rect_setting_.x, aoi_rect_setting_.y, aoi_rect_setting_.width, aoi_rect_setting_.height};
  j["aoi_min"] = {aoi_min_.x, aoi_min_.y, aoi_min_.z};
  j["aoi_max"] = {aoi_max_.x, aoi_max_.y, aoi_max_.z};
  j["resolution"] = resolution_;
  j["debug_level"] = debug_level;
  j["min_cluster_size"] = min_cluster_size_;
  return j.dump();
}

void PipelineDetector::computePose() {}

// Settings whose keys are absent keep their values, so successive calls add up, while para_json_
// is replaced as a whole each time.
void PipelineDetector::updatePara(const std::string& json) {
  // The last argument turns parse exceptions off; a bad text comes back as a discarded value,
  // which is replaced by null below.
  para_json_ = nlohmann::json::parse(json, nullptr, false);
  if (para_json_.is_discarded()) {
    para_json_ = nullptr;
    XLOG_INIT_Log(1, 3, "PipelineDetector: parameter text is not JSON");
    return;
  }
  // Valid JSON such as a list or a number stays in para_json_, but no setting is read from it.
  if (!para_json_.is_object()) return;
  const auto& j = para_json_;
  float v3[3];
  if (readFloats(j, "rotation", v3)) rotation_ = Eigen::Vector3f(v3[0], v3[1], v3[2]);
  if (readFloats(j, "translation", v3)) translation_ = Eigen::Vector3f(v3[0], v3[1], v3[2]);
  if (readFloats(j, "aoi_min", v3)) aoi_min_ = cv::Point3f(v3[0], v3[1], v3[2]);
  if (readFloats(j, "aoi_max", v3)) aoi_max_ = cv::Point3f(v3[0], v3[1], v3[2]);
  float r4[4];
  if (readFloats(j, "aoi_rect", r4))
    aoi_rect_setting_ = cv::Rect(pixelOf(r4[0]), pixelOf(r4[1]), pixelOf(r4[2]), pixelOf(r4[3]));
  // Reading into a local keeps zero, negative and infinite values away from resolution_, which
  // runPipeline divides by.
  float res = resolution_;
  if (readNumber(j, "resolution", res)) {
    if (res > 0.f && std::isfinite(res))
      resolution_ = res;
    else
      XLOG_INIT_Log(1, 2, "PipelineDetector: resolution must be positive");
  }
  readNumber(j, "debug_level", debug_level);
  readNumber(j, "min_cluster_size", min_cluster_size_);
  readNumber(j, "pipeline_option", pipeline_option_);
  auto c = j.find("client");
  if (c != j.end() && c->is_string()) client = c->get<std::string>();
  float lo[2];
  if (readFloats(j, "label_origin", lo)) label_origin_ = cv::Point(pixelOf(lo[0]), pixelOf(lo[1]));
}

// Reads the unmodified images and collects into fresh local clouds, so a second run neither
// appends to the first nor applies the correction twice.
void PipelineDetector::runPipeline() {
  auto scene = std::make_shared<Cloud>();
  auto aoi = std::make_shared<Cloud>();
  const cv::Rect whole(0, 0, xyz_image_.cols, xyz_image_.rows);
  // The operator intersects rectangles: (30, 20, 20, 20) on a 40 x 30 image becomes (30, 20, 10,
  // 10).
  aoi_rect_ = aoi_rect_setting_ & whole;
  if (aoi_rect_.area() <= 0) aoi_rect_ = whole;

  const bool correct = rotation_.norm() > 0.01f || translation_.norm() > 0.01f;
  const Eigen::Affine3f T = correct ? getTransform() : Eigen::Affine3f::Identity();
  // Colour is taken only when the images match pixel for pixel; otherwise the points are still
  // built, in a uniform grey.
  const bool colour =
      !color_image_.empty() && color_image_.size() == xyz_image_.size() && color_image_.type() == CV_8UC3;
  // The type has to be checked before rows are read as Vec3f. With a wrong type or no image the
  // clouds end up empty and the remaining steps still run.
  if (!xyz_image_.empty() && xyz_image_.type() == CV_32FC3) {
    for (int y = 0; y < xyz_image_.rows; ++y) {
      const cv::Vec3f* row = xyz_image_.ptr<cv::Vec3f>(y);
      for (int x = 0; x < xyz_image_.cols; ++x) {
        // Written as a negation so that a NaN depth is skipped too. The test uses the raw Z,
        // before the correction.
        if (!(row[x][2] > 0.1f)) continue;
        Eigen::Vector3f p(row[x][0], row[x][1], row[x][2]);
        if (correct) p = T * p;
        pcl::PointXYZRGB q;
        q.x = p.x();
        q.y = p.y();
        q.z = p.z();
        if (colour) {
          const cv::Vec3b& c = color_image_.at<cv::Vec3b>(y, x);
          q.b = c[0];
          q.g = c[1];
          q.r = c[2];
        } else {
          q.r = q.g = q.b = 200;
        }
        q.a = 255;
        scene->push_back(q);
        // The rectangle is tested in image pixels, the box in corrected coordinates with both
        // limits included. A point measured at Z 1000 and shifted by -100 is therefore compared as
        // 900.
        if (aoi_rect_.contains(cv::Point(x, y)) && q.x >= aoi_min_.x && q.x <= aoi_max_.x && q.y >= aoi_min_.y &&
            q.y <= aoi_max_.y && q.z >= aoi_min_.z && q.z <= aoi_max_.z)
          aoi->push_back(q);
      }
    }
  } else if (!xyz_image_.empty()) {
    XLOG_INIT_Log(1, 3, "PipelineDetector: XYZ image must be CV_32FC3");
  }
  // Keep the objects the detectors hold pointers to; replace their contents.
  *scene_cloud_ = *scene;
  *aoi_cloud_ = *aoi;
  *result_cloud_ = *aoi;

  auto& cp = *cloud_project_;
  cp.plane_mode = 1;
  cp.resolution = resolution_;
  cv::Point3f lo(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0.f);
  cv::Point3f hi(-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0.f);
  for (const auto& p : aoi->points) {
    lo.x = std::min(lo.x, p.x);
    lo.y = std::min(lo.y, p.y);
    hi.x = std::max(hi.x, p.x);
    hi.y = std::max(hi.y, p.y);
  }
  // Without this reset an empty cloud would leave the inverted start values, and the size
  // computation below would convert a huge negative float to int.
  if (aoi->empty()) lo = hi = cv::Point3f(0.f, 0.f, 0.f);
  // The centre follows the extent of the points found in this frame, not the limits aoi_min_ and
  // aoi_max_, so it can move from frame to frame.
  cp.center[0] = 0.5f * (lo.x + hi.x);
  cp.center[1] = 0.5f * (lo.y + hi.y);
  cp.center[2] = 0.f;
  // Extent in pixels plus a margin, held between a minimum and 4096: 600 mm at 2 mm per pixel
  // gives 300 + 80 = 380 columns, while 18 mm gives 89 and is raised to 320.
  const int w = std::min(4096, std::max(320, static_cast<int>((hi.x - lo.x) / resolution_) + 80));
  const int h = std::min(4096, std::max(240, static_cast<int>((hi.y - lo.y) / resolution_) + 64));
  cp.image_size = cv::Size(w, h);
  cp.color_view = cv::Mat::zeros(h, w, CV_8UC3);
  for (const auto& p : aoi->points) {
    const cv::Point2f uv = cp.project(p);
    const int u = static_cast<int>(uv.x), v = static_cast<int>(uv.y);
    // Points beyond a capped image are dropped. There is no depth test, so the last point written
    // to a pixel wins.
    if (u >= 0 && v >= 0 && u < w && v < h) cp.color_view.at<cv::Vec3b>(v, u) = cv::Vec3b(p.b, p.g, p.r);
  }
  cv::cvtColor(cp.color_view, cp.gray_view, cv::COLOR_BGR2GRAY);
  // The clone lets detectors draw on result_image_ without changing color_view.
  result_image_ = cp.color_view.clone();
}

cv::Scalar PipelineDetector::getRandColor(int index) {
  // A fixed, well-spread table; the same index always gives the same colour.
  static const unsigned char table[16][3] = {{255, 56, 56},  {255, 157, 151}, {255, 112, 31}, {255, 178, 29},
                                             {207, 210, 49}, {72, 249, 10},   {146, 204, 23}, {61, 219, 134},
                                             {26, 147, 52},  {0, 212, 187},   {44, 153, 168}, {0, 194, 255},
                                             {52, 69, 147},  {100, 115, 255}, {0, 24, 236},   {132, 56, 255}};
  // The unsigned cast keeps negative indices inside the table: -1 maps to entry 15, and 16 wraps
  // to entry 0.
  const unsigned k = static_cast<unsigned>(index) % 16u;
  return cv::Scalar(table[k][0], table[k][1], table[k][2]);
}

// A zero vector means that nothing was measured or the input was unusable, so callers should test
// z before using the point.
Eigen::Vector3f getPoint3D(const cv::Mat& xyz, cv::Point2f pixel, int r) {
  if (xyz.empty() || xyz.type() != CV_32FC3 || r < 0 || !std::isfinite(pixel.x) || !std::isfinite(pixel.y))
    return Eigen::Vector3f::Zero();
  const int cx = static_cast<int>(std::lround(pixel.x)), cy = static_cast<int>(std::lround(pixel.y));
  // Half-size 3 around (5, 5) covers 2 to 8 in both directions; a window wholly outside the image
  // becomes empty and the loops do not run.
  const cv::Rect win = cv::Rect(cx - r, cy - r, 2 * r + 1, 2 * r + 1) & cv::Rect(0, 0, xyz.cols, xyz.rows);
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  int n = 0;
  for (int y = win.y; y < win.y + win.height; ++y)
    for (int x = win.x; x < win.x + win.width; ++x) {
      const cv::Vec3f& p = xyz.at<cv::Vec3f>(y, x);
      // One NaN coordinate would turn the whole mean into NaN, so x and y are tested as well.
      if (p[2] > 0.1f && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
        sum += Eigen::Vector3d(p[0], p[1], p[2]);
        ++n;
      }
    }
  if (n == 0) return Eigen::Vector3f::Zero();
  return (sum / n).cast<float>();
}

void getNeiborCloud(const cv::Mat& xyz, cv::Point pixel, pcl::PointCloud<pcl::PointXYZRGB>& out, int r) {
  // Cleared before the input checks, so a refused call leaves no points from an earlier one.
  out.clear();
  if (xyz.empty() || xyz.type() != CV_32FC3 || r < 0) return;
  const cv::Rect win = cv::Rect(pixel.x - r, pixel.y - r, 2 * r + 1, 2 * r + 1) & cv::Rect(0, 0, xyz.cols, xyz.rows);
  for (int y = win.y; y < win.y + win.height; ++y)
    for (int x = win.x; x < win.x + win.width; ++x) {
      const cv::Vec3f& p = xyz.at<cv::Vec3f>(y, x);
      if (!(p[2] > 0.1f)) continue;
      pcl::PointXYZRGB q;
      q.x = p[0];
      q.y = p[1];
      q.z = p[2];
      q.r = q.g = q.b = 255;
      out.push_back(q);
    }
}

// First computes a centroid per cluster, then tests the ordered pairs of them against both ranges.
// On failure pair stays empty, but centres is filled whenever there is a cloud.
int findClusterPair(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> cloud,
                    const std::vector<pcl::PointIndices>& clusters, std::vector<Eigen::Vector3f>& centres,
                    std::vector<int>& pair, float gap_min, float gap_max, float angle_min, float angle_max) {
  centres.clear();
  pair.clear();
  if (!cloud) return -1;
  for (const auto& c : clusters) {
    Eigen::Vector3d s = Eigen::Vector3d::Zero();
    int n = 0;
    for (int i : c.indices) {
      // Indices outside the cloud are left out of both the sum and the count, so they do not
      // distort the mean.
      if (i < 0 || static_cast<size_t>(i) >= cloud->size()) continue;
      const auto& p = (*cloud)[i];
      s += Eigen::Vector3d(p.x, p.y, p.z);
      ++n;
    }
    // The zero entry for a cluster without usable points keeps centres[i] matched to clusters[i],
    // which the pair search relies on.
    centres.push_back(n ? Eigen::Vector3f((s / n).cast<float>()) : Eigen::Vector3f::Zero());
  }
  const float mid = 0.5f * (gap_min + gap_max);
  float best = std::numeric_limits<float>::max();
  int bl = -1, br = -1;
  for (size_t i = 0; i < centres.size(); ++i)
    for (size_t j = 0; j < centres.size(); ++j) {
      if (i == j || clusters[i].indices.empty() || clusters[j].indices.empty()) continue;
      const Eigen::Vector3f d = centres[j] - centres[i];
      if (d.x() <= 0.f) continue;  // i left of j
      // Radians to degrees: dx 1000 and dz 100 give about 5.7. As dx is positive here, the angle
      // stays between -90 and 90.
      const float angle = std::atan2(d.z(), d.x()) * 57.29578f;
      if (d.x() < gap_min || d.x() > gap_max || angle < angle_min || angle > angle_max) continue;
      // For a gap range of 900 to 1150 the middle is 1025, so a gap of 1000 (25 off) beats 1060
      // (35 off). On a tie the pair found first stays.
      if (std::abs(d.x() - mid) < best) {
        best = std::abs(d.x() - mid);
        bl = static_cast<int>(i);
        br = static_cast<int>(j);
      }
    }
  if (bl < 0) return -1;
  pair = {bl, br};
  return 0;
}

namespace torVan {

ProjectToPlane::ProjectToPlane(float scale_, int border_, float flag_) : scale(scale_), border(border_), flag(flag_) {}
ProjectToPlane::~ProjectToPlane() = default;

// Finds the extent in a first pass and draws in a second. Both outputs are released first, so an
// empty image tells the caller that nothing was projected.
void ProjectToPlane::project(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, cv::Mat& image,
                             const pcl::PointIndices::Ptr& indices) {
  image.release();
  index_raster.release();
  if (!cloud || !(scale > 0.f) || border < 0) return;
  std::vector<int> idx;
  if (indices) {
    for (int i : indices->indices)
      if (i >= 0 && static_cast<size_t>(i) < cloud->size()) idx.push_back(i);
  } else {
    idx.resize(cloud->size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>(i);
  }
  float minx = std::numeric_limits<float>::max(), miny = minx, maxx = -minx, maxy = -minx;
  // Only these points reach the integer conversions below, which are undefined for NaN or
  // infinity.
  std::vector<int> finite;
  for (int i : idx) {
    const auto& p = (*cloud)[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    finite.push_back(i);
    minx = std::min(minx, p.x);
    miny = std::min(miny, p.y);
    maxx = std::max(maxx, p.x);
    maxy = std::max(maxy, p.y);
  }
  if (finite.empty()) return;
  origin_x = minx;
  origin_y = miny;
  // The extra 1 gives the outermost point its own column: 8 mm at scale 0.5 with border 4 makes 4
  // + 8 + 1 = 13. Doubles allow the limit check before the conversion to int.
  const double wd = static_cast<double>(maxx - minx) * scale + 2.0 * border + 1.0;
  const double hd = static_cast<double>(maxy - miny) * scale + 2.0 * border + 1.0;
  if (wd > 16384.0 || hd > 16384.0) {
    XLOG_INIT_Log(1, 3, "ProjectToPlane: projection larger than 16384 pixels");
    return;
  }
  image = cv::Mat::zeros(static_cast<int>(hd), static_cast<int>(wd), CV_8UC1);
  for (int i : finite) {
    const auto& p = (*cloud)[i];
    const int u = static_cast<int>((p.x - minx) * scale) + border;
    const int v = static_cast<int>((p.y - miny) * scale) + border;
    if (u < image.cols && v < image.rows) image.at<uchar>(v, u) = 255;
  }
  // A 3 x 3 square applied once fills gaps up to two pixels wide. Outside the image counts as
  // background, so with border 0 the erosion would wipe points on the rim.
  if (close_size > 0 && close_iterations > 0)
    cv::morphologyEx(image, image, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(close_size, close_size)), cv::Point(-1, -1),
                     close_iterations, cv::BORDER_CONSTANT, cv::Scalar(0));
  if (flag == 1.0f) {
    const double rw = static_cast<double>(maxx - minx) + 2.0 * border + 1.0;
    const double rh = static_cast<double>(maxy - miny) + 2.0 * border + 1.0;
    // The raster ignores scale, so it can be too large when the mask fits: 20000 mm at scale 0.5
    // is 10000 mask pixels but 20000 here. The mask is then delivered and index_raster stays
    // empty.
    if (rw > 16384.0 || rh > 16384.0) return;
    index_raster = cv::Mat::zeros(static_cast<int>(rh), static_cast<int>(rw), CV_32SC1);
    for (int i : finite) {
      const auto& p = (*cloud)[i];
      const int u = static_cast<int>(p.x - minx) + border;
      const int v = static_cast<int>(p.y - miny) + border;
      // The index refers to the whole cloud even when an index list was given; subtract 1 to use
      // it. Where points share a pixel, the later one replaces the earlier.
      if (u < index_raster.cols && v < index_raster.rows) index_raster.at<int>(v, u) = i + 1;
    }
  }
}

}  // namespace torVan
