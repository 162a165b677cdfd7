/*
 * Casts one ray per pixel against the boxes of each pallet and the ground plane, and the nearest
 * hit sets the pixel's colour, label and XYZ. makePallet lays the boxes out in the pallet's own
 * frame, and frameOf turns its pose into a rotation and an origin. hitPart uses these to bring
 * rays into that frame, toCamera to bring points out of it. Ray directions have z = 1, so a ray
 * parameter is also a depth in mm. The truth comes from the same frames, before noise or dropout.
 */
#include "scene_synth/pallet_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace scene_synth {
namespace {

constexpr double kDeg = M_PI / 180.0;
// Doubles as "no hit": it loses each t < best comparison, so callers need no separate flag.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rotation from the pallet's frame (u right, y down, w forward) to the camera's.
struct Frame3 {
  // Column i is the pallet's axis i in camera coordinates; since R is a rotation, its transpose is
  // its inverse.
  double R[3][3];
  double o[3];
};

// With yaw 30 and no roll, a point 100 mm to the right of the centre moves to x + 86.6 and z + 50.
Frame3 frameOf(const Pallet& p, double ground_y) {
  const double cy = std::cos(p.yaw_deg * kDeg), sy = std::sin(p.yaw_deg * kDeg);
  const double cr = std::cos(p.roll_deg * kDeg), sr = std::sin(p.roll_deg * kDeg);
  // Ry(yaw) * Rz(-roll): the right side rises for a positive roll, turns away for a positive yaw.
  const double Rz[3][3] = {{cr, sr, 0}, {-sr, cr, 0}, {0, 0, 1}};
  const double Ry[3][3] = {{cy, 0, -sy}, {0, 1, 0}, {sy, 0, cy}};
  Frame3 f{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      f.R[i][j] = 0;
      for (int k = 0; k < 3; ++k) f.R[i][j] += Ry[i][k] * Rz[k][j];
    }
  f.o[0] = p.x;
  // Camera y grows downward, so lifting subtracts: ground_y 600 and lift 100 put the base at y =
  // 500.
  f.o[1] = ground_y - p.lift;
  f.o[2] = p.z;
  return f;
}

// Nearest positive hit of the ray t*d (from the camera origin) with a part; axis of the face hit.
double hitPart(const Frame3& f, const PalletPart& b, const double d[3], int& axis) {
  double od[3], oo[3];
  for (int i = 0; i < 3; ++i) {
    // The swapped indices apply the transpose of R, taking the ray into the pallet frame. The
    // camera sits at the origin, so its local position is just -o rotated. Nothing is scaled, so t
    // means the same in both frames.
    od[i] = f.R[0][i] * d[0] + f.R[1][i] * d[1] + f.R[2][i] * d[2];
    oo[i] = -(f.R[0][i] * f.o[0] + f.R[1][i] * f.o[1] + f.R[2][i] * f.o[2]);
  }
  // Local y grows downward: v in [v0, v1] is y in [-v1, -v0].
  const double lo[3] = {b.u0, -b.v1, b.w0}, hi[3] = {b.u1, -b.v0, b.w1};
  // Slab test: the ray is inside the box where its intervals for the three axes overlap. Starting
  // at 0 cuts off what lies behind the camera.
  double tmin = 0, tmax = kInf;
  axis = -1;
  for (int i = 0; i < 3; ++i) {
    // A ray parallel to this pair of faces never crosses them: it misses if it starts outside
    // them, otherwise the axis sets no limit. This also avoids dividing by almost zero.
    if (std::abs(od[i]) < 1e-15) {
      if (oo[i] < lo[i] || oo[i] > hi[i]) return kInf;
      continue;
    }
    double t1 = (lo[i] - oo[i]) / od[i], t2 = (hi[i] - oo[i]) / od[i];
    if (t1 > t2) std::swap(t1, t2);
    // The last pair of faces entered holds the face that is hit, so the axis changes only when the
    // entry moves further along the ray.
    if (t1 > tmin) {
      tmin = t1;
      axis = i;
    }
    tmax = std::min(tmax, t2);
    if (tmin > tmax) return kInf;
  }
  // An entry still at 0 means the camera is in or on the box, which counts as no hit.
  return tmin > 0 ? tmin : kInf;
}

// Here y is the local downward axis, so callers pass a height above the base negated.
cv::Point3d toCamera(const Frame3& f, double u, double y, double w) {
  return {f.o[0] + f.R[0][0] * u + f.R[0][1] * y + f.R[0][2] * w,
          f.o[1] + f.R[1][0] * u + f.R[1][1] * y + f.R[1][2] * w,
          f.o[2] + f.R[2][0] * u + f.R[2][1] * y + f.R[2][2] * w};
}

nlohmann::json pointJson(const cv::Point3d& p) { return {p.x, p.y, p.z}; }

}  // namespace

// Stacks the parts upward from the base: with the default heights the bottom board spans v 0 to
// 22, the blocks 22 to 100 and the deck 100 to 122.
Pallet makePallet(double x, double z, double yaw_deg, double roll_deg, const PalletOptions& opt) {
  Pallet p;
  p.x = x;
  p.z = z;
  p.yaw_deg = yaw_deg;
  p.roll_deg = roll_deg;
  double half = 600;
  switch (opt.face) {
    // With the default block width of 145 the outer blocks end flush with the boards: 527.5 + 72.5
    // = 600.
    case PalletFace::Eur1200: p.block_u = {-527.5, 0.0, 527.5}; break;
    case PalletFace::Eur800:
      p.block_u = {-327.5, 0.0, 327.5};
      half = 400;
      break;
    case PalletFace::FourBlock:
      p.block_u = {-600.0, -200.0, 200.0, 600.0};
      // The outer block centres are at 600, so the boards run half a block further, to 672.5 by
      // default.
      half = 600 + opt.block_width / 2;
      break;
  }
  const double bw = opt.block_width / 2, D = opt.depth;
  const double base = p.board_height, top = p.board_height + p.block_height;
  p.parts.push_back({-half, half, 0, base, 0, D, {40, 100, 150}});
  std::vector<double> shown;
  for (size_t i = 0; i < p.block_u.size(); ++i) {
    // The default of -1 matches no index and keeps all blocks.
    if (static_cast<int>(i) == opt.hidden_block) continue;
    shown.push_back(p.block_u[i]);
    p.parts.push_back({p.block_u[i] - bw, p.block_u[i] + bw, base, top, 0, D, {50, 120, 170}});
  }
  // The truth's legs are read from this list, so a hidden block must leave it as well as the
  // parts.
  p.block_u = shown;
  p.parts.push_back({-half, half, top, top + p.deck_height, 0, D, {60, 130, 180}});
  // The load gets label 0 but still hides whatever is behind it.
  if (opt.load_height > 0) {
    const double v0 = top + p.deck_height;
    p.parts.push_back({-opt.load_width / 2,
                       opt.load_width / 2,
                       v0,
                       v0 + opt.load_height,
                       opt.load_setback,
                       opt.load_setback + 600,
                       {160, 160, 60},
                       false});
  }
  return p;
}

cv::Point3d palletToCamera(const Pallet& p, double ground_y, double u, double v, double w) {
  return toCamera(frameOf(p, ground_y), u, -v, w);
}

PalletFrame renderPallets(const PalletScene& scene, double slice_above_base) {
  const Camera& cam = scene.camera;
  // Written as !(f > 0) so that a NaN focal length is refused too.
  if (cam.width <= 0 || cam.height <= 0 || cam.width > 16384 || cam.height > 16384 || !(cam.fx > 0) || !(cam.fy > 0))
    throw std::invalid_argument("scene_synth: bad camera");
  PalletFrame out;
  out.bgr = cv::Mat(cam.height, cam.width, CV_8UC3, cv::Scalar(0, 0, 0));
  out.xyz = cv::Mat::zeros(cam.height, cam.width, CV_32FC3);
  out.labels = cv::Mat::zeros(cam.height, cam.width, CV_8UC1);
  std::vector<Frame3> frames;
  for (const auto& p : scene.pallets) frames.push_back(frameOf(p, scene.ground_y));
  std::mt19937 rng(scene.seed);
  // The distribution needs a positive sigma; the 1.0 is never drawn from, as noise is added only
  // when noise_sigma > 0.
  std::normal_distribution<double> noise(0.0, scene.noise_sigma > 0 ? scene.noise_sigma : 1.0);
  std::uniform_real_distribution<double> uni(0.0, 1.0);

  for (int v = 0; v < cam.height; ++v) {
    cv::Vec3b* bgr = out.bgr.ptr<cv::Vec3b>(v);
    cv::Vec3f* xyz = out.xyz.ptr<cv::Vec3f>(v);
    uchar* label = out.labels.ptr<uchar>(v);
    for (int u = 0; u < cam.width; ++u) {
      const double d[3] = {(u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy, 1.0};
      double best = kInf;
      cv::Vec3b colour;
      double shade = 1.0;
      int owner = 0;
      for (size_t k = 0; k < scene.pallets.size(); ++k)
        for (const auto& part : scene.pallets[k].parts) {
          int axis = -1;
          const double t = hitPart(frames[k], part, d, axis);
          // On equal depth the part listed first wins.
          if (t < best) {
            best = t;
            colour = part.bgr;
            shade = axis == 2 ? 1.0 : axis == 1 ? 0.8 : 0.6;  // front faces brightest
            // Labels are 8-bit, so the number is capped at 255 instead of wrapping round to 0.
            owner = part.labelled ? static_cast<int>(std::min<size_t>(k + 1, 255)) : 0;
          }
        }
      // Only rays below the horizon reach the ground. With the default camera and ground_y 600,
      // row 479 has d[1] = 0.456 and meets it at about 1315 mm.
      if (scene.ground_y > 0 && d[1] > 0) {
        const double t = scene.ground_y / d[1];
        if (t < best) {
          best = t;
          colour = cv::Vec3b(90, 90, 90);
          shade = 1.0;
          owner = 0;
        }
      }
      if (!std::isfinite(best)) continue;
      label[u] = static_cast<uchar>(owner);
      for (int c = 0; c < 3; ++c) bgr[u][c] = cv::saturate_cast<uchar>(colour[c] * shade);
      double z = best;
      // Noise changes the depth before x and y are scaled by it, so the point stays on its pixel's
      // ray.
      if (scene.noise_sigma > 0) z += noise(rng);
      // Colour and label are already written, so a dropped pixel loses only its XYZ.
      if (scene.dropout > 0 && uni(rng) < scene.dropout) continue;
      xyz[u] = cv::Vec3f(static_cast<float>(d[0] * z), static_cast<float>(d[1] * z), static_cast<float>(z));
    }
  }

  nlohmann::json pallets = nlohmann::json::array();
  for (size_t k = 0; k < scene.pallets.size(); ++k) {
    const Pallet& p = scene.pallets[k];
    PalletTruth t;
    for (double bu : p.block_u) t.legs.push_back(toCamera(frames[k], bu, -slice_above_base, 0));
    // Without exactly three shown blocks the pallet's centre line is used, which for four blocks
    // is midway between -200 and 200.
    double mid = 0;
    if (p.block_u.size() == 3) mid = p.block_u[1];
    t.middle_leg = toCamera(frames[k], mid, -slice_above_base, 0);
    // The deck's underside is the top of the blocks, v = 100 by default; on the ground at 600
    // without roll that is y = 500.
    t.beam_lower_y = toCamera(frames[k], mid, -(p.board_height + p.block_height), 0).y;
    t.yaw_deg = p.yaw_deg;
    nlohmann::json legs = nlohmann::json::array();
    for (const auto& l : t.legs) legs.push_back(pointJson(l));
    pallets.push_back({{"legs", legs},
                       {"middle_leg", pointJson(t.middle_leg)},
                       {"beam_lower_y", t.beam_lower_y},
                       {"yaw_deg", t.yaw_deg},
                       {"roll_deg", p.roll_deg}});
    out.truth.push_back(t);
  }
  nlohmann::json truth;
  truth["camera"] = {{"width", cam.width}, {"height", cam.height}, {"fx", cam.fx},
                     {"fy", cam.fy},       {"cx", cam.cx},         {"cy", cam.cy}};
  truth["ground_y"] = scene.ground_y;
  truth["pallets"] = pallets;
  out.truth_json = truth.dump(1);
  return out;
}

}  // namespace scene_synth
