// One leg cluster of a slice (mm): centre x, slice y, mean z, width.
#pragma once

#include <Eigen/Core>

namespace algPlatform_QH {

struct LegCandidate : public Eigen::Vector4f {
  LegCandidate() : Eigen::Vector4f(Eigen::Vector4f::Zero()) {}
  LegCandidate(float cx, float sy, float mz, float w) : Eigen::Vector4f(cx, sy, mz, w) {}
  float& center_x() { return (*this)[0]; }
  float& slice_y() { return (*this)[1]; }
  float& mean_z() { return (*this)[2]; }
  float& width() { return (*this)[3]; }
  float center_x() const { return (*this)[0]; }
  float slice_y() const { return (*this)[1]; }
  float mean_z() const { return (*this)[2]; }
  float width() const { return (*this)[3]; }
};

}  // namespace algPlatform_QH
