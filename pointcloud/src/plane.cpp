/*
 * Provides distance and projection for 3D lines and planes, plus a least-squares plane fit. The
 * formulas never divide by a vector's length, so the line direction and plane normal must already
 * have unit length.
 */
#include "selvatrix/plane.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace torVan {

// The cross product with a unit direction has the length of the perpendicular offset: for v = (3,
// 4, 0) and direction (1, 0, 0) it is 4.
float Line3D::distance(const Eigen::Vector3f& p) const {
  const Eigen::Vector3f v = p - point;
  return v.cross(direction).norm();
}

bool Line3D::onLine(const Eigen::Vector3f& p) const { return static_cast<double>(distance(p)) < 1e-6; }

Eigen::Vector3f Line3D::projectOnto(const Eigen::Vector3f& p) const {
  const float t = direction.dot(p - point);
  return point + t * direction;
}

// The coefficients are stored as given, without normalising them.
Plane::Plane(Eigen::Vector4f coeffs) : coefficients(coeffs) {}

// Fits z as a linear function of x and y, minimising the error along z, so the normal always has a
// positive z part. For points on z = x it is about (-0.707, 0, 0.707).
Plane::Plane(const std::vector<Eigen::Vector3f>& points, int /*unused*/) {
  coefficients = Eigen::Vector4f::Zero();
  if (points.size() < 3) {
    std::cout << "At least 3 point need to plane fitting." << std::endl;
    return;
  }
  Eigen::Vector3f c = Eigen::Vector3f::Zero();
  for (const auto& p : points) c += p;
  c /= static_cast<float>(points.size());
  float sxx = 0, sxy = 0, syy = 0, sxz = 0, syz = 0;
  for (const auto& p : points) {
    const float dx = p.x() - c.x(), dy = p.y() - c.y(), dz = p.z() - c.z();
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
    sxz += dx * dz;
    syz += dy * dz;
  }
  const float det = sxx * syy - sxy * sxy;
  // The determinant vanishes when the points lie on one line as seen along z, which includes every
  // vertical plane. Those cases, and a NaN determinant, end up with a zero normal that callers can
  // test for.
  if (std::fabs(static_cast<double>(det)) > 1e-6) {
    float nx = (sxz * syy - sxy * syz) * (-1.0f / det);
    float ny = (-1.0f / det) * (sxx * syz - sxy * sxz);
    float nz = 1.0f;
    const float len = std::sqrt(nx * nx + ny * ny + 1.0f);
    nx /= len;
    ny /= len;
    nz /= len;
    const float d = -(nz * c.z()) - (nx * c.x() + ny * c.y());
    coefficients << nx, ny, nz, d;
  } else {
    coefficients << 0.f, 0.f, 0.f, -(0.f * c.z()) - (0.f * c.x() + 0.f * c.y());
    std::printf("[Warning] Input Cloud has singularities. Det: %f.\n", static_cast<double>(det));
    std::fflush(stdout);
  }
}

// With plane (0, 0, 1, -2) and p = (1, 1, 5), p0 is (0, 0, 2), t is 3 and the result is (1, 1, 2).
Eigen::Vector3f Plane::projectOnto(const Eigen::Vector3f& p) const {
  const Eigen::Vector3f n = coefficients.head<3>();
  const float d = coefficients[3];
  const Eigen::Vector3f p0 = -d * n;
  const float t = n.dot(p - p0);
  return p - t * n;
}

// Positive on the side the normal points to.
float Plane::signedDistance(const Eigen::Vector3f& p) { return coefficients.head<3>().dot(p) + coefficients[3]; }

}  // namespace torVan
