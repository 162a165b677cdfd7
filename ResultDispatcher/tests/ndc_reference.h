// The nine path points of an NDC docking path computed independently with
// Eigen, in millimetres truncated toward zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Geometry>

#include "wire/NdcProtocol.h"

namespace rdtest {

// Takes the pallet pose relative to the vehicle, angles in radians and lengths in metres, and
// returns 18 values, x then y for each point.
inline std::vector<int32_t> EigenPathPoints(const result_dispatcher::ndc::Pose& v,
                                            const result_dispatcher::ndc::Pose& pallet, double k, double b) {
  const Eigen::Vector2d V(v.x, v.y);
  const Eigen::Rotation2Dd rt(v.heading);
  const Eigen::Vector2d P = V + rt * Eigen::Vector2d(pallet.x, pallet.y);
  const double s = v.heading + pallet.heading;
  const Eigen::Vector2d ut = rt * Eigen::Vector2d::UnitX();
  const Eigen::Vector2d us = Eigen::Rotation2Dd(s) * Eigen::Vector2d::UnitX();
  const Eigen::Vector2d U = P + (b - k) * us;
  const double f = (P - V).dot(ut);
  // The sign of f, the pallet's distance along the vehicle heading, picks the side: with b = 2 and
  // k = 0.5, U lies 1.5 past P along us, and W lies 4 past P, or on P itself when f is negative.
  const Eigen::Vector2d W = U + ((f < 0 ? -b : b) + k) * us;
  const Eigen::Vector2d pts[9] = {V - k * ut, V, V + k * ut, U - k * us, U, U + k * us, W - k * us, W, W + k * us};
  std::vector<int32_t> mm;
  for (const auto& q : pts) {
    // Truncation makes -1.2346 m into -1234, where floor would give -1235.
    mm.push_back(static_cast<int32_t>(std::trunc(q.x() * 1000.0)));
    mm.push_back(static_cast<int32_t>(std::trunc(q.y() * 1000.0)));
  }
  return mm;
}

}  // namespace rdtest
