/*
 * Provides the steps from a server connection to a measured top face. connectLoop obtains a client
 * that answers, requestMasks sends the image, and splitByScore and maskOfResult turn the results
 * into mask views. checkMaskContour judges one mask by position and shape, extractTopFace cuts a
 * flat cluster out of the XYZ image, and occlusionCheck counts the points of clearly smaller z.
 * Mask views borrow the results' bytes, so recycleMasks belongs after the last use of a mask.
 */
#include "sam3_shared.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include <thrift/Thrift.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "ovapp3d/PipelineDetector.h"
#include "sam3_client.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/segment.h"
#include "selvatrix/visualization.h"
#include "xlog_stream.h"

namespace sorbanet {

namespace {
// Connect loops wait between attempts here, so a detector being destroyed
// ends its loop at once instead of after the rest of the pause.
std::mutex g_connect_wait_mutex;
std::condition_variable g_connect_wait;
}  // namespace

// The flag changes under the mutex that connectLoop holds while testing it. Without the lock, the
// store and notify could fall between that test and the sleep, and the loop would sleep out its
// pause.
void stopConnectLoop(std::atomic<bool>& stop) {
  {
    std::lock_guard<std::mutex> lock(g_connect_wait_mutex);
    stop.store(true);
  }
  // The loops share one condition variable, so all are woken; those whose own flag is still false
  // go back to waiting.
  g_connect_wait.notify_all();
}

// Tries until the server answers "pong" or stop is set. client is written without a lock and
// connected is stored after it, so another thread can use client once it reads true.
void connectLoop(const std::string& who, const std::string& host, int port, std::shared_ptr<SAM3ThriftClient>& client,
                 std::atomic<bool>& connected, const std::atomic<bool>& stop) {
  SLOG(1) << who << " 启动 Thrift 服务连接线程...";
  for (;;) {
    if (stop.load()) {
      SLOG(1) << who << " 连接线程被停止。";
      return;
    }
    try {
      if (!client) {
        client = std::make_shared<SAM3ThriftClient>(host, port, 50000);
        SLOG(1) << who << " 已创建 Thrift 客户端，尝试 ping...";
      }
      bool ok = false;
      try {
        std::string answer;
        // The client's constructor catches Thrift errors itself, so a refused connection is
        // noticed here, when the ping throws.
        client->client->ping(answer);
        ok = answer == "pong";
      } catch (const apache::thrift::TException& e) {
        std::cerr << "Ping failed: " << e.what() << std::endl;
      }
      if (ok) {
        SLOG(1) << who << " 连接 Thrift 服务端成功！";
        connected.store(true);
        return;
      }
      SLOG(2) << who << " ping 返回 false，服务端可能未准备好";
    } catch (const std::exception& e) {
      SLOG(3) << who << " 连接 Thrift 服务端失败: " << e.what();
    } catch (...) {
      SLOG(3) << who << " 连接 Thrift 服务端未知异常";
    }
    // Only the constructor opens a connection, so the client is dropped to make the next round
    // connect afresh.
    client.reset();
    connected.store(false);
    std::unique_lock<std::mutex> lock(g_connect_wait_mutex);
    g_connect_wait.wait_for(lock, std::chrono::seconds(1), [&stop] { return stop.load(); });
  }
}

// Guards the later xyz.at<cv::Vec3f> reads, which need this element type and share pixel
// coordinates with the colour image. code is written only on failure.
bool xyzFitsColour(const cv::Mat& xyz, const cv::Mat& colour, int& code) {
  if (xyz.type() == CV_32FC3 && xyz.size() == colour.size()) return true;
  code = -1;
  SLOG(3) << "XYZ image must be CV_32FC3 of the colour image's size";
  return false;
}

void requestMasks(SAM3ThriftClient& client, const cv::Mat& image, const std::string& prompt,
                  std::vector<SAM3Result>& results) {
  // The channel count is fixed at 3, so image must hold three one-byte channels. step[0] is the
  // real row stride, which lets a cropped view with gaps between its rows work.
  const ImageData& request = client.request(image.data, image.cols, image.rows, 3, image.step[0]);
  client.client->detect(results, request, prompt, false);
}

// Without a client there is no pool to take the buffers, so they are simply freed.
void recycleMasks(const std::shared_ptr<SAM3ThriftClient>& client, std::vector<SAM3Result>& results) {
  if (client)
    client->recycle(results);
  else
    results.clear();
}

// A score of exactly 0.5 counts as low. With keepWhole the two lists stay untouched and only the
// counts are logged.
void splitByScore(std::vector<SAM3Result>& results, bool keepWhole, std::vector<SAM3Result>& high,
                  std::vector<SAM3Result>& low) {
  size_t above = 0;
  for (const auto& r : results) above += r.score > 0.5 ? 1 : 0;
  if (!keepWhole) {
    high.reserve(above);
    low.reserve(results.size() - above);
    for (auto& r : results) (r.score > 0.5 ? high : low).push_back(std::move(r));
  }
  SLOG(1) << "high_score_results size: " << above;
  // Moving elements out does not shorten results, so its size is still the full count here.
  SLOG(1) << "low_score_results size: " << results.size() - above;
}

// mask becomes a header over r's own bytes, not a copy, so it is valid only while r.mask.data is
// neither resized nor recycled. An empty debug image skips the drawing.
bool maskOfResult(SAM3Result& r, size_t i, cv::Mat& debug, cv::Mat& mask) {
  SLOG(1) << "mask [" << i << "] score: " << r.score;
  ImageData& m = r.mask;
  if (m.data.empty() || m.width <= 0 || m.height <= 0) return false;
  // Multiplied in 64 bits so that large sizes cannot overflow int; a 640 x 480 mask needs exactly
  // 307200 bytes.
  const std::uint64_t need = static_cast<std::uint64_t>(m.width) * static_cast<std::uint64_t>(m.height);
  if (need != m.data.size()) {
    SLOG(2) << "mask [" << i << "] data length " << m.data.size() << " differs from " << m.width << " x " << m.height
            << ", skipped";
    return false;
  }
  mask = cv::Mat(m.height, m.width, CV_8UC1, &m.data[0]);
  if (debug.empty()) return true;
  cv::rectangle(debug, cv::Rect(toPixel(r.cx - r.w * 0.5), toPixel(r.cy - r.h * 0.5), toPixel(r.w), toPixel(r.h)),
                cv::Scalar(200, 10, 10), 2, cv::LINE_AA);
  torVan::put_cross(debug, cv::Point(toPixel(r.cx), toPixel(r.cy)), 8, cv::Scalar(0, 215, 255), 2);
  std::error_code ec;
  std::filesystem::create_directories("debug", ec);
  try {
    cv::imwrite("debug/sam3_res.jpg", debug);
  } catch (const cv::Exception&) {
    // A debug image that cannot be written is not a detection failure.
  }
  return true;
}

// Largest means most boundary points, not most area: CHAIN_APPROX_NONE keeps every boundary pixel,
// so a long ragged outline can beat a compact one. On a tie the earlier contour stays.
bool largestOuterContour(const cv::Mat& mask, std::vector<cv::Point>& contour) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  if (contours.empty()) {
    SLOG(2) << "-----------------> No contour after erode & dilate!";
    return false;
  }
  size_t best = 0;
  for (size_t i = 1; i < contours.size(); ++i)
    if (contours[i].size() > contours[best].size()) best = i;
  contour = contours[best];
  return true;
}

// Integer division drops the fraction, so x values 10 and 11 give 21 / 2 = 10. An empty contour
// gives (0, 0) because the divisor is at least 1.
cv::Point2f integerMean(const std::vector<cv::Point>& contour) {
  std::int64_t sx = 0, sy = 0;
  for (const auto& p : contour) {
    sx += p.x;
    sy += p.y;
  }
  const auto n = std::max<std::int64_t>(1, static_cast<std::int64_t>(contour.size()));
  return cv::Point2f(static_cast<float>(sx / n), static_cast<float>(sy / n));
}

// Returns 0 for an accepted contour, 99 when its mean point lies outside the x and y limits, 1
// when that point's z is below 0.1, 2 when there is no contour or a rejected one has a side of at
// most 20 pixels, and 3 for other rejected shapes. fill_rate is written only once the position
// tests have passed.
int checkMaskContour(const cv::Mat& mask, const cv::Mat& xyz, const cv::Point3f& aoi_min, const cv::Point3f& aoi_max,
                     float fill_thr, const ContourRules& rules, std::vector<cv::Point>& contour, float* fill_rate) {
  if (!largestOuterContour(mask, contour)) return 2;
  const cv::Point2f mean = integerMean(contour);
  const cv::Point3f q = windowMean3D(xyz, mean, rules.lookup_radius, rules.ties_to_even);
  if (q.x < aoi_min.x || q.y < aoi_min.y || q.x > aoi_max.x || q.y > aoi_max.y) {
    if (rules.log_point)
      SLOG(0) << "this counter  out of aoi !! q:" << q.x << q.y << q.z << ">>>>>>>>>>";
    else
      SLOG(0) << "this counter  out of aoi !!";
    return 99;
  }
  if (static_cast<double>(q.z) < 0.1) {
    SLOG(0) << "this counter q.z(): " << q.z;
    return 1;
  }
  const cv::RotatedRect r = cv::minAreaRect(contour);
  const double area = cv::contourArea(contour);
  const float w = r.size.width, h = r.size.height;
  // Sides are cut to whole pixels before dividing: 120.7 x 30.2 gives 120 / 30 = 4. A contour that
  // is a straight line has a short side of 0, and the resulting infinity or NaN fails the ratio
  // test below.
  const int lng = static_cast<int>(std::max(w, h)), sht = static_cast<int>(std::min(w, h));
  const float ratio = static_cast<float>(lng) / static_cast<float>(sht);
  const float fill = static_cast<float>(area / (w * h));
  if (fill_rate) *fill_rate = fill;
  SLOG(1) << "hw " << ratio << ", size ="
          << "[" << w << " x " << h << "]"
          << ", fill: " << fill;
  if (fill_thr < fill && ratio < 5.1f) return 0;
  SLOG(2) << rules.discarded << fill;
  return (lng <= 20 || sht <= 20) ? 2 : 3;
}

// Returns -1 on success; 1 means no usable points, 2 a contour or cluster that is too small.
// Contour pixels are sampled on a grid, looked up in xyz, reduced to points whose normal fits the
// z axis, and clustered. center is set as soon as the contour is long enough, even if a later step
// fails.
int extractTopFace(const std::vector<cv::Point>& contour, cv::Size image_size, int id, const cv::Mat& xyz,
                   const cv::Point3f& aoi_min, const cv::Point3f& aoi_max, int min_cluster_size,
                   torVan::SegmentEuclidean& segmenter, const CloudRGBPtr& result_cloud, const TopFaceRules& rules,
                   cv::Point2f& center, TopFace& face) {
  if (contour.size() < rules.min_contour) {
    SLOG(0) << "contour=" << contour.size() << rules.small_contour;
    return 2;
  }
  const cv::Scalar colour = PipelineDetector::getRandColor(id);
  center = integerMean(contour);

  const std::vector<cv::Point> pixels = getPointsInsideContour(image_size, contour, rules.grid_step);
  SLOG(1) << "区域有效点_" << pixels.size();
  auto valid = std::make_shared<CloudRGB>();
  // Runs parallel to valid: kept[i] is the pixel of point i, which is how inlier indices find
  // their way back to the image.
  std::vector<cv::Point> kept;
  for (const auto& px : pixels) {
    if (px.x >= xyz.cols || px.y >= xyz.rows) continue;
    const cv::Vec3f& P = xyz.at<cv::Vec3f>(px.y, px.x);
    const bool inside = !rules.work_volume || (P[0] >= aoi_min.x && P[0] <= aoi_max.x && P[1] >= aoi_min.y &&
                                               P[1] <= aoi_max.y && P[2] >= aoi_min.z && P[2] <= aoi_max.z);
    // A NaN depth fails this comparison too, so missing measurements are dropped here.
    if (inside && P[2] > 0.1f) {
      pcl::PointXYZRGB q;
      q.x = P[0];
      q.y = P[1];
      q.z = P[2];
      q.b = static_cast<std::uint8_t>(colour[0]);
      q.g = static_cast<std::uint8_t>(colour[1]);
      q.r = static_cast<std::uint8_t>(colour[2]);
      q.a = 255;
      valid->push_back(q);
      kept.push_back(px);
    }
  }
  if (valid->empty() && !rules.go_on_without_points) {
    SLOG(2) << "idx: " << id << " Out of AOI!";
    return 1;
  }

  pcl::PointCloud<pcl::Normal> normals;
  torVan::computeNormals(valid, normals, 0.0f, 24);
  auto normals_ptr = std::make_shared<pcl::PointCloud<pcl::Normal>>(std::move(normals));
  std::vector<int> inliers;
  if (!normals_ptr->empty())
    torVan::normalFilter(normals_ptr, inliers, rules.normal_angle, Eigen::Vector3f(0.f, 0.f, 1.f), false);
  SLOG(0) << id << " normal inliers: " << inliers.size() << " of " << valid->size();
  std::vector<cv::Point> plane_pixels;
  for (int i : inliers) {
    auto& p = (*valid)[static_cast<size_t>(i)];
    // Marks plane points by a colour shift that wraps at 256: green 230 becomes 29, red 30 becomes
    // 231. face.region shares this cloud and shows the marks.
    p.g = static_cast<std::uint8_t>(p.g + 55);
    p.r = static_cast<std::uint8_t>(p.r - 55);
    plane_pixels.push_back(kept[static_cast<size_t>(i)]);
  }
  auto idx_ptr = std::make_shared<pcl::PointIndices>();
  idx_ptr->indices = inliers;
  face.plane = std::make_shared<CloudRGB>(torVan::extractPointCloud(valid, idx_ptr, false));
  face.region = valid;

  segmenter.setInputCloud(face.plane);
  // The upper limit is the whole plane, so only min_cluster_size can rule a cluster out by size.
  segmenter.setParameter(min_cluster_size, static_cast<int>(face.plane->size()), 25.0f);
  const std::vector<pcl::PointIndices> clusters = segmenter.getClusters();
  if (clusters.empty()) {
    if (result_cloud) *result_cloud += *valid;
    SLOG(0) << "too few plane points: " << plane_pixels.size() << ", 2 small tag=2";
    return 2;
  }
  face.top = clusters[0];
  face.pixels.clear();
  face.xy.clear();
  // Cluster indices refer to face.plane, and plane_pixels must have the same order, so that pixels
  // and xy describe the same point at each position.
  for (int j : face.top.indices) {
    face.pixels.push_back(plane_pixels[static_cast<size_t>(j)]);
    const auto& p = (*face.plane)[static_cast<size_t>(j)];
    face.xy.emplace_back(p.x, p.y);
  }
  const cv::RotatedRect metric = cv::minAreaRect(face.xy);
  // width is always the longer side, whichever way minAreaRect assigned them.
  face.size =
      cv::Size2f(std::max(metric.size.width, metric.size.height), std::min(metric.size.width, metric.size.height));
  return -1;
}

// Turns the rectangle's angle into that of its longer side. For 20 x 50 at 30 degrees, 30 + 90 =
// 120 exceeds 90 and becomes -60; at -30 degrees the result is 60.
float longSideAngle(const cv::RotatedRect& r) {
  float a = r.angle;
  if (r.size.width < r.size.height) {
    a += 90.f;
    if (a > 90.f) a -= 180.f;
  }
  return a;
}

// Returns true when fewer than 600 points have z below top_z - safe_distance; a null aoi_cloud
// therefore passes. scene_cloud is overwritten only on failure.
bool occlusionCheck(float top_z, int safe_distance, const CloudRGBPtr& aoi_cloud,
                    const std::shared_ptr<torVan::CloudProject>& project, cv::Mat& image,
                    const CloudRGBPtr& scene_cloud, int fail_code) {
  const float safety_z = top_z - static_cast<float>(safe_distance);
  CloudRGB copy;
  if (aoi_cloud) copy = *aoi_cloud;
  CloudRGB occluders;
  for (const auto& p : copy.points)
    if (p.z < safety_z) occluders.push_back(p);
  // Every ninth point gets a cross, which limits the drawing but not the count.
  if (project && !image.empty())
    for (size_t i = 0; i < occluders.size(); i += 9) {
      const cv::Point2f uv = project->project(occluders[i]);
      const cv::Point c = nearestPixel(uv);
      cv::line(image, cv::Point(c.x - 4, c.y), cv::Point(c.x + 4, c.y), cv::Scalar(110, 231, 222), 1, cv::LINE_8);
      cv::line(image, cv::Point(c.x, c.y - 4), cv::Point(c.x, c.y + 4), cv::Scalar(110, 231, 222), 1, cv::LINE_8);
    }
  SLOG(4) << "Occluded cloud size:" << occluders.size();
  if (occluders.size() < 600) {
    SLOG(1) << "Safe!";
    return true;
  }
  if (!image.empty()) {
    cv::putText(image, cv::format("err code=%d", fail_code), cv::Point(20, 40), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(0, 0, 255), 2, cv::LINE_8);
    cv::putText(image, "!!FAILED WARNING!!", cv::Point(20, 200), cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(0, 0, 255),
                3, cv::LINE_8);
  }
  // Added after the verdict, only to fill out scene_cloud: with top_z 1500 and safe_distance 100,
  // points from 1400 up to but not including 1480 join.
  for (const auto& p : copy.points)
    if (p.z >= safety_z && p.z < top_z - 20.f) occluders.push_back(p);
  if (scene_cloud) {
    scene_cloud->points = occluders.points;
    scene_cloud->width = occluders.width;
    scene_cloud->height = occluders.height;
    scene_cloud->is_dense = occluders.is_dense;
    scene_cloud->sensor_origin_ = occluders.sensor_origin_;
    scene_cloud->sensor_orientation_ = occluders.sensor_orientation_;
    scene_cloud->header = occluders.header;
  }
  SLOG(2) << "NOT Safe ...";
  return false;
}

// Converting a double beyond int's range is undefined, so values are clamped first: 3e9 becomes
// 1000000. NaN and infinities give 0, and fractions are cut, 12.9 to 12.
int toPixel(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::max(-1e6, std::min(1e6, v)));
}

}  // namespace sorbanet
