// Piles of filled sacks (760 x 460, dome 150 thick, squarish outline) for
// the soft-pack detector's tests and benchmarks.
#pragma once
#include <vector>

#include "scene_synth/scene_synth.h"

namespace scene_synth {

inline Object sack(double x, double y, double yaw_deg, double top_z, int label) {
  Object o;
  o.kind = Kind::Bag;
  o.x = x;
  o.y = y;
  o.top_z = top_z;
  o.length = 760;
  o.width = 460;
  o.height = 150;
  o.squareness = 4;
  o.yaw_deg = yaw_deg;
  o.label = label;
  o.bgr = cv::Vec3b(static_cast<uchar>(40 + 20 * label), 120, 180);
  return o;
}

// Five sacks in the 3 + 2 layout around (cx, cy), `gap` mm apart: three
// standing (long side along y) and two lying. Variant 0 has the three at
// small y, variant 1 at large y. Labels first_label .. first_label + 4.
inline std::vector<Object> sackLayer(int variant, double gap, double top_z, int first_label, double cx = 0,
                                     double cy = 0) {
  const double h = 760 + gap + 460, y0 = -h / 2;
  double ys = y0 + 380, yl = y0 + 760 + gap + 230;
  if (variant == 1) {
    ys = -ys;
    yl = -yl;
  }
  std::vector<Object> v;
  for (int i = -1; i <= 1; ++i) v.push_back(sack(cx + i * (460 + gap), cy + ys, 90, top_z, first_label + i + 1));
  v.push_back(sack(cx - (380 + gap / 2), cy + yl, 0, top_z, first_label + 3));
  v.push_back(sack(cx + (380 + gap / 2), cy + yl, 0, top_z, first_label + 4));
  return v;
}

}  // namespace scene_synth
