// The measured pixels of a rendered XYZ image as a point cloud with z up
// (z negated), grey, in pixel order: the input the 3-D soft-pack segmenter
// receives. A template over the cloud type keeps PCL out of this library.
#pragma once
#include <opencv2/core.hpp>

namespace scene_synth {

template <class Cloud>
void toZUpCloud(const cv::Mat& xyz, Cloud& out) {
  out.clear();
  for (int v = 0; v < xyz.rows; ++v)
    for (int u = 0; u < xyz.cols; ++u) {
      const cv::Vec3f& p = xyz.at<cv::Vec3f>(v, u);
      if (!(p[2] > 0.1f)) continue;
      typename Cloud::PointType q;
      q.x = p[0];
      q.y = p[1];
      q.z = -p[2];
      q.r = q.g = q.b = 200;
      out.push_back(q);
    }
}

}  // namespace scene_synth
