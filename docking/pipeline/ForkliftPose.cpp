// Camera-to-forklift pose and the installation rotation.
#include <cmath>

#include "ForkliftPose.h"
#include "QuorlHarbent.h"

namespace torVan {

namespace {
// Angle-axis form of a unit quaternion (w, v): the sign of w folds into the axis.
void toAngleAxis(float w, const Eigen::Vector3f& v, float& angle, Eigen::Vector3f& axis) {
  const float n = v.norm();
  if (n == 0.0f) {
    angle = 0.0f;
    axis = Eigen::Vector3f::UnitX();
    return;
  }
  angle = 2.0f * std::atan2(n, std::fabs(w));
  axis = (w < 0.0f ? -v : v) / n;
}

// q := (cw, s·e_k) · q for a rotation of t about the k-th axis.
void leftMultiply(float t, int k, float& angle, Eigen::Vector3f& axis) {
  const float w1 = std::cos(angle / 2.0f);
  const Eigen::Vector3f v1 = std::sin(angle / 2.0f) * axis;
  const float w2 = std::cos(t / 2.0f);
  Eigen::Vector3f v2 = Eigen::Vector3f::Zero();
  v2[k] = std::sin(t / 2.0f);
  const float w = w2 * w1 - v2.dot(v1);
  const Eigen::Vector3f v = w2 * v1 + w1 * v2 + v2.cross(v1);
  toAngleAxis(w, v, angle, axis);
}
}  // namespace

Eigen::Matrix3f fromEulers(float a, float b, float c) {
  float angle = a;
  Eigen::Vector3f axis = Eigen::Vector3f::UnitX();
  if (std::fabs(static_cast<double>(b)) > 1e-6) leftMultiply(b, 1, angle, axis);
  if (std::fabs(static_cast<double>(c)) > 1e-6) leftMultiply(c, 2, angle, axis);
  const float ct = std::cos(angle), st = std::sin(angle);
  Eigen::Matrix3f cross;
  cross << 0.0f, -axis.z(), axis.y(), axis.z(), 0.0f, -axis.x(), -axis.y(), axis.x(), 0.0f;
  Eigen::Matrix3f r = ct * Eigen::Matrix3f::Identity();
  r += (1.0f - ct) * (axis * axis.transpose());
  r += st * cross;
  return r;
}

}  // namespace torVan

namespace algPlatform_QH {

ForkliftPose QuorlHarbent::getPoseInForklift(const PalletPose& pose) const {
  const float k = 0.017453292f;
  const float psi = pose.yaw * k;
  const float s = std::sin(psi), c = std::cos(psi);
  const float dx = static_cast<float>(-static_cast<double>(forkInsert) * static_cast<double>(c));
  const float dy = static_cast<float>(-static_cast<double>(forkInsert) * static_cast<double>(s));
  ForkliftPose out{};
  out[0] = installationT[2] + (dx - pose.z);
  out[1] = (pose.x + dy) + installationT[0];
  out[2] = installationT[1] - pose.y;
  out[3] = std::fma(forkAngle, k, std::atan2(s, c));
  out[4] = pose.pitch * k;
  out[5] = pose.roll * k;
  return out;
}

Eigen::Matrix3f QuorlHarbent::getInstallationRotationMatrix() const {
  float r[3];
  for (int i = 0; i < 3; ++i)
    r[i] = static_cast<float>(static_cast<double>(installationR[i]) * 0.017453293);
  return torVan::fromEulers(r[0], r[1], r[2]);
}

}  // namespace algPlatform_QH
