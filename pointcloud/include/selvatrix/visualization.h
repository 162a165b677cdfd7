// Debug drawing: geometry appended as coloured sample points.
#pragma once
#include <vector>

#include <pcl/Vertices.h>
#include <pcl/correspondence.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "selvatrix/base_3d.h"
#include "selvatrix/export.h"
#include "selvatrix/types.h"

namespace torVan {

// The cloud argument is a reference to the smart pointer itself, so this signature allows the
// caller's pointer to be replaced as well as its cloud to be extended. Overloads that take the
// pointer by const reference can change only the cloud it points to.
SELVATRIX_API void add_line(selvatrix::CloudRGBPtr& cloud, Eigen::Vector3f p1, Eigen::Vector3f p2,
                            Eigen::Vector3i color, float step);
// A pcl::Vertices entry holds point indices, not coordinates, so the polygons are meaningful only
// together with the cloud they index.
SELVATRIX_API void add_polygons(selvatrix::CloudRGBPtr& cloud, const std::vector<pcl::Vertices>& polygons,
                                const selvatrix::CloudRGBPtr& vertices, Eigen::Vector3i color, float step);
SELVATRIX_API void add_arrow(selvatrix::CloudRGBPtr& cloud, Eigen::Vector3f tail, Eigen::Vector3f tip,
                             Eigen::Vector3i color, float step, float headLength, float headAngle);
SELVATRIX_API void add_axis(selvatrix::CloudRGBPtr& cloud, Eigen::Vector3f xAxis, Eigen::Vector3f yAxis,
                            Eigen::Vector3f zAxis, Eigen::Vector3f origin, float length, float step);
SELVATRIX_API void add_axis(selvatrix::CloudRGBPtr& cloud, const Eigen::Matrix3f& rotation, Eigen::Vector3f origin,
                            float length, float step);
SELVATRIX_API void add_axis(const selvatrix::CloudRGBPtr& cloud, pcl::PointXYZ origin, float length);
// The pose is a non-const reference, so a temporary such as the product of two transforms cannot
// be passed; it has to be stored in a named variable first.
SELVATRIX_API void add_axis(const selvatrix::CloudRGBPtr& cloud, Eigen::Affine3f& pose, float length);
SELVATRIX_API void add_axis2(const selvatrix::CloudRGBPtr& cloud, Eigen::Affine3f& pose, float length);
SELVATRIX_API void add_AABB(selvatrix::CloudRGBPtr& cloud, Eigen::Vector3f a, Eigen::Vector3f b, float step,
                            const Eigen::Vector3i& color);
// Replaces `out` with a sampled box; a step <= 0 leaves it empty.
SELVATRIX_API void createOBBCloud(Eigen::Vector3f size, const Eigen::Affine3f& pose,
                                  pcl::PointCloud<pcl::PointXYZRGB>& out, float step);
// A box made by getOBB has corners symmetric about zero and needs its rotation and position to be
// placed: a corner lies at position + rotation * corner. Half sizes (2, 1, 3) mean min_point (-2,
// -1, -3) and max_point (2, 1, 3).
SELVATRIX_API void add_OBB(selvatrix::CloudRGBPtr& cloud, const OBB& box, float step, const Eigen::Vector3i& color);
// A step <= 0 or a stride < 1 draws nothing.
SELVATRIX_API void addCorrespondences(selvatrix::CloudRGBPtr& cloud, const selvatrix::CloudRGBPtr& source,
                                      const selvatrix::CloudRGBPtr& target, const pcl::Correspondences& correspondences,
                                      float step, float stride, const Eigen::Vector3i& color);
SELVATRIX_API void addCoverPointCloud(selvatrix::CloudRGBPtr& cloud, const selvatrix::CloudRGBPtr& input,
                                      const Eigen::Vector3i& color);
SELVATRIX_API void renderCloud(selvatrix::CloudRGBPtr& cloud, Eigen::Vector3i color, const std::vector<int>& indices);
SELVATRIX_API void getVOCColor(int n, std::vector<Eigen::Vector3i>& colors);

}  // namespace torVan
