#pragma once

#include <Eigen/Core>

namespace torVan {
// Rotation by a about x, then b about y, then c about z (radians):
// Rz(c)·Ry(b)·Rx(a), composed as unit quaternions.
Eigen::Matrix3f fromEulers(float a, float b, float c);
}  // namespace torVan
