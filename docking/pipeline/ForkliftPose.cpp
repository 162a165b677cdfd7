// Camera-to-forklift pose and the installation rotation.
#include <cmath>

#include "ForkliftPose.h"
#include "QuorlHarbent.h"

namespace torVan {

// The rotation is kept as a unit quaternion (w, x, y, z) between the steps: the
// angle-axis form of each intermediate result has cos(angle/2) = |w| and
// sin(angle/2)·axis = sign(w)·v, so no conversion is needed until the end.
Eigen::Matrix3f fromEulers(float a, float b, float c) {
  float w = std::cos(a / 2.0f), x = std::sin(a / 2.0f), y = 0.0f, z = 0.0f;
  if (std::fabs(static_cast<double>(b)) > 1e-6) {
    const float cb = std::cos(b / 2.0f), sb = std::sin(b / 2.0f);
    // (cb, 0, sb, 0) · (w, x, y, z)
    const float nw = cb * w - sb * y, nx = cb * x + sb * z, ny = cb * y + sb * w, nz = cb * z - sb * x;
    w = nw, x = nx, y = ny, z = nz;
  }
  if (std::fabs(static_cast<double>(c)) > 1e-6) {
    const float cc = std::cos(c / 2.0f), sc = std::sin(c / 2.0f);
    // (cc, 0, 0, sc) · (w, x, y, z)
    const float nw = cc * w - sc * z, nx = cc * x - sc * y, ny = cc * y + sc * x, nz = cc * z + sc * w;
    w = nw, x = nx, y = ny, z = nz;
  }
  // R = cos θ·I + (1 − cos θ)·n nᵀ + sin θ·[n]×, written with the half-angle terms.
  const float n2 = w * w + x * x + y * y + z * z;
  const float s = n2 > 0.0f ? 2.0f / n2 : 0.0f;
  Eigen::Matrix3f r;
  r << 1.0f - s * (y * y + z * z), s * (x * y - w * z), s * (x * z + w * y), s * (x * y + w * z),
      1.0f - s * (x * x + z * z), s * (y * z - w * x), s * (x * z - w * y), s * (y * z + w * x),
      1.0f - s * (x * x + y * y);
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
  for (int i = 0; i < 3; ++i) r[i] = static_cast<float>(static_cast<double>(installationR[i]) * 0.017453293);
  return torVan::fromEulers(r[0], r[1], r[2]);
}

}  // namespace algPlatform_QH
