// Infinite lines and planes.
#pragma once
#include <vector>

#include <Eigen/Core>

#include "selvatrix/export.h"

namespace torVan {

// The direction must be a unit vector; nothing normalises it.
struct SELVATRIX_API Line3D {
  Eigen::Vector3f point;
  Eigen::Vector3f direction;

  float distance(const Eigen::Vector3f& p) const;
  bool onLine(const Eigen::Vector3f& p) const;
  Eigen::Vector3f projectOnto(const Eigen::Vector3f& p) const;
};

// a*x + b*y + c*z + d = 0.
struct SELVATRIX_API Plane {
  Eigen::Vector4f coefficients = Eigen::Vector4f::Zero();

  Plane() = default;
  Plane(Eigen::Vector4f coeffs);
  // Least-squares fit of z over x and y; a zero normal marks a failed fit.
  Plane(const std::vector<Eigen::Vector3f>& points, int unused);

  Eigen::Vector3f projectOnto(const Eigen::Vector3f& p) const;
  float signedDistance(const Eigen::Vector3f& p);
};

}  // namespace torVan
