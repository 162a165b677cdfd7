// Steps that the SAM3 detectors (boxes, soft packs) share: the connection
// thread, the mask contour check, the 3-D top-face extraction and the
// occlusion check. Each detector passes what differs as parameters.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

class SAM3ThriftClient;
class SAM3Result;
namespace torVan {
class SegmentEuclidean;
struct CloudProject;
}  // namespace torVan

namespace sorbanet {

using CloudRGB = pcl::PointCloud<pcl::PointXYZRGB>;
using CloudRGBPtr = std::shared_ptr<CloudRGB>;

// Pings the service once per second until it answers "pong" or `stop` is
// raised. `who` prefixes every log line ("[BoxDetector]").
void connectLoop(const std::string& who, const std::string& host, int port, std::shared_ptr<SAM3ThriftClient>& client,
                 std::atomic<bool>& connected, const std::atomic<bool>& stop);
// Raises `stop` and wakes the loop if it is pausing between attempts.
void stopConnectLoop(std::atomic<bool>& stop);

// The XYZ image must be CV_32FC3 of the colour image's size; otherwise the
// code becomes -1 with a level-3 line.
bool xyzFitsColour(const cv::Mat& xyz, const cv::Mat& colour, int& code);

// One detection by the service: the image (8-bit, three channels) and the
// prompt go out from storage kept with the client, and the masks come back
// in storage kept with it (see recycleMasks). Throws what the call throws.
void requestMasks(SAM3ThriftClient& client, const cv::Mat& image, const std::string& prompt,
                  std::vector<SAM3Result>& results);
// Gives the masks' storage back to the client for the next detection and
// empties the list; without a client the list is only emptied.
void recycleMasks(const std::shared_ptr<SAM3ThriftClient>& client, std::vector<SAM3Result>& results);
// Logs how many results score above 0.5 ("high") and how many do not; unless
// the list is kept whole, moves them into the two lists in reply order.
void splitByScore(std::vector<SAM3Result>& results, bool keepWhole, std::vector<SAM3Result>& high,
                  std::vector<SAM3Result>& low);
// Result i's mask as an image over the result's own bytes (no copy), after
// its score line; its box and centre drawn on `debug`, which is written to
// "debug/sam3_res.jpg". False when the mask is empty or its byte count
// differs from width x height.
bool maskOfResult(SAM3Result& result, size_t i, cv::Mat& debug, cv::Mat& mask);

// The outer contour of the mask with the most points (every boundary pixel);
// false, with a level-2 line and `contour` untouched, when there is none.
bool largestOuterContour(const cv::Mat& mask, std::vector<cv::Point>& contour);
// Mean of the contour points, per axis an integer sum divided by the count.
cv::Point2f integerMean(const std::vector<cv::Point>& contour);

struct ContourRules {
  int lookup_radius;      // window of the 3-D look-up at the contour's mean point
  bool ties_to_even;      // rounding of that mean point to a pixel
  bool log_point;         // the out-of-volume line carries the point
  const char* discarded;  // text before the fill rate of a rejection
};

// Outer contour of the mask, judged by depth, work volume, fill rate and
// aspect: 0 valid, 1 no depth, 2 no contour or small and badly shaped,
// 3 badly shaped, 99 outside the work volume in x or y.
int checkMaskContour(const cv::Mat& mask, const cv::Mat& xyz, const cv::Point3f& aoi_min, const cv::Point3f& aoi_max,
                     float fill_thr, const ContourRules& rules, std::vector<cv::Point>& contour, float* fill_rate);

struct TopFaceRules {
  float normal_angle;         // plane points: normal within this of the Z axis
  bool go_on_without_points;  // an empty work-volume cloud still reaches the clustering
  const char* small_contour;  // text after the count of a too-short contour
  size_t min_contour = 100;   // fewest contour points measured
  int grid_step = 3;          // pixel grid inside the contour
  bool work_volume = true;    // only points inside the work volume count
};

struct TopFace {
  CloudRGBPtr region;             // measured points of the grid, tinted
  CloudRGBPtr plane;              // plane points, index order
  pcl::PointIndices top;          // the largest cluster, indices into `plane`
  std::vector<cv::Point> pixels;  // its pixels
  std::vector<cv::Point2f> xy;    // its metric (x, y)
  cv::Size2f size;                // long, short side of the metric rectangle
};

// The mask's measured points (every grid_step-th pixel, in the work volume
// unless the rules say otherwise), their plane
// points and the largest Euclidean cluster of those. Returns -1 with `face`
// filled, otherwise the tag of the rejection (1 no point, 2 too small or no
// cluster); without a cluster the tinted points go to `result_cloud`.
int extractTopFace(const std::vector<cv::Point>& contour, cv::Size image_size, int id, const cv::Mat& xyz,
                   const cv::Point3f& aoi_min, const cv::Point3f& aoi_max, int min_cluster_size,
                   torVan::SegmentEuclidean& segmenter, const CloudRGBPtr& result_cloud, const TopFaceRules& rules,
                   cv::Point2f& center, TopFace& face);

// Angle of the rectangle's long side against the image x axis, in (-90, 90].
float longSideAngle(const cv::RotatedRect& r);

// Occlusion check above the top pick point: fewer than 600 work points more
// than safe_distance above it is safe. Draws crosses (every ninth point) and,
// on failure, the code and warning; on failure also replaces `scene_cloud`
// with the occluding points (plus the band down to 20 above the top).
bool occlusionCheck(float top_z, int safe_distance, const CloudRGBPtr& aoi_cloud,
                    const std::shared_ptr<torVan::CloudProject>& project, cv::Mat& image,
                    const CloudRGBPtr& scene_cloud, int fail_code);

// A pixel coordinate from outside data: non-finite or absurd values clamp.
// Moves the result cloud and the picked poses back out of the frame a pose
// correction brought the XYZ image into.
template <class Picked>
void undoCorrection(const Eigen::Affine3f& T, pcl::PointCloud<pcl::PointXYZRGB>* cloud, std::vector<Picked>& picked) {
  Eigen::Affine3f inv = Eigen::Affine3f::Identity();
  inv.linear() = T.linear().inverse();
  inv.translation() = -(inv.linear() * T.translation());
  if (cloud)
    for (auto& p : cloud->points) p.getVector3fMap() = inv * p.getVector3fMap();
  for (auto& b : picked) b.pose = inv * b.pose;
}

int toPixel(double v);
inline cv::Point nearestPixel(const cv::Point2f& p) {
  return cv::Point(toPixel(std::nearbyint(static_cast<double>(p.x))),
                   toPixel(std::nearbyint(static_cast<double>(p.y))));
}

}  // namespace sorbanet
