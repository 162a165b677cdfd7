// Geometry and drawing helpers shared by the detectors.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "sorbanet/cloud_project.h"

// Poisson-disc samples (Bridson) over width x height, at least r apart, k
// attempts per active sample; the generator is seeded from the time.
std::vector<cv::Point> generatePoissonSamples(double width, double height, double r, int k);
bool isValid_Possion(const cv::Point& candidate, const std::vector<std::vector<int>>& grid,
                     const std::vector<cv::Point>& samples, double r, double cell, int cols, int rows);
// Grid pixels (multiples of step) inside the filled contour, row-major;
// a step below 1 gives an empty list.
std::vector<cv::Point> getPointsInsideContour(cv::Size size, const std::vector<cv::Point>& contour, int step);
void drawRotatedRect(cv::Mat& image, const cv::RotatedRect& rect, const cv::Scalar& colour, int thickness);
Eigen::Vector3f rotMatrix2Eulers(const Eigen::Matrix3f& R);

struct CloudElementary {
  CloudElementary(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> cloud, pcl::PointIndices indices);
  CloudElementary(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> cloud, std::string name);

  std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> cloud;
  Eigen::Vector4f min_pt;
  Eigen::Vector4f max_pt;
  Eigen::Vector4f size;
  Eigen::Vector4f centroid;
  std::string name;
  pcl::PointIndices indices;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int64_t num_points = 0;
};

namespace torVan {
void put_cross(cv::Mat& image, cv::Point centre, int half_length, cv::Scalar colour, int thickness);
// R = Rz(c) * Ry(b) * Rx(a), radians; a Y or Z angle of at most 1e-6 is skipped.
Eigen::Matrix3f fromEulers(float a, float b, float c);

struct CloudLocProject : CloudProject {
  CloudLocProject(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, float resolution, cv::Size size,
                  Eigen::Vector3f center);
};
}  // namespace torVan

namespace sorbanet {
// A number truncated toward zero to int; std::out_of_range when it does not
// fit (a plain conversion would be undefined).
int checkedInt(double v);
// An int parameter from JSON: integers as the library converts them, floats
// through checkedInt; wrong types throw the library's type error.
int jsonInt(const nlohmann::json& j);
// Replaces every XYZ pixel whose Z exceeds 0.1 by T applied to it, in place
// (other pixels untouched). The image must be CV_32FC3.
void correctXyzInPlace(cv::Mat& xyz, const Eigen::Affine3f& T);
// Mean of the point-symmetric pixel pairs around p (window r x r per
// quadrant, both |z| > 1, at most about 50 samples); (0, 0, 0) when none.
// tiesToEven picks how a position half-way between pixels rounds.
cv::Point3f windowMean3D(const cv::Mat& xyz, cv::Point2f p, int r, bool tiesToEven);
// Intersection over union of two rotated rectangles, in [0, 1].
double calcRotatedRectIOU(const cv::RotatedRect& a, const cv::RotatedRect& b);
}  // namespace sorbanet
