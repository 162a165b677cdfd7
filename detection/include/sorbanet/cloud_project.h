// Projection of 3-D points into the pixels of the detectors' result views.
#pragma once
#include <cmath>

#include <opencv2/core.hpp>

namespace torVan {

struct CloudProject {
  float center[3] = {0.f, 0.f, 0.f};
  cv::Size image_size;
  cv::Mat color_view;
  cv::Mat gray_view;
  float resolution = 1.0f;
  int plane_mode = 0;

  // Plane mode 0 (x, y), 1 (x, -y), 2 (x, z), 3 (-z, -y); others map to the
  // image centre. Offsets are rounded, divided by the resolution and rounded.
  cv::Point2f project(float x, float y, float z) const {
    float e = 0.f, d = 0.f;
    switch (plane_mode) {
      case 0:
        e = x - center[0];
        d = y - center[1];
        break;
      case 1:
        e = x - center[0];
        d = -(y - center[1]);
        break;
      case 2:
        e = x - center[0];
        d = z - center[2];
        break;
      case 3:
        e = -(z - center[2]);
        d = -(y - center[1]);
        break;
      default: break;
    }
    const long ei = std::lrintf(e), di = std::lrintf(d);
    const long u = std::lrintf(static_cast<float>(ei) / resolution) + image_size.width / 2;
    const long v = image_size.height / 2 - std::lrintf(static_cast<float>(di) / resolution);
    return cv::Point2f(static_cast<float>(u), static_cast<float>(v));
  }
  cv::Point2f project(const cv::Point3f& p) const { return project(p.x, p.y, p.z); }
  template <typename PointT>
  cv::Point2f project(const PointT& p) const {
    return project(p.x, p.y, p.z);
  }
};

}  // namespace torVan
