// Synthetic pallet scenes for the docking tests: a forward-looking pinhole
// camera (x right, y down, z forward, mm) over a ground plane at y = ground_y,
// with pallets made of axis-aligned boards and blocks in their own frame.
// Every pixel's ray is intersected exactly with the boxes and the ground.
#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "scene_synth/scene_synth.h"

namespace scene_synth {

// A box in the pallet frame: u lateral (right), v up from the pallet's base
// (so v grows the other way than camera y), w away from the front face.
struct PalletPart {
  double u0 = 0, u1 = 0, v0 = 0, v1 = 0, w0 = 0, w1 = 0;
  cv::Vec3b bgr{40, 110, 160};
  bool labelled = true;  // false: not part of the pallet's label (a load)
};

struct Pallet {
  // Front-face centre at the base of the pallet (camera frame, mm): the base
  // rests at camera y = ground_y - lift.
  double x = 0, z = 2000;
  double lift = 0;
  double yaw_deg = 0;   // the front face turns toward +z on the right for yaw > 0
  double roll_deg = 0;  // about the viewing axis; the right side rises for roll > 0
  std::vector<PalletPart> parts;
  std::vector<double> block_u;  // centres of the visible blocks (for the truth)
  double block_height = 78, board_height = 22, deck_height = 22;
};

// Face layouts (mm). Block centres of a EUR pallet's 1200 side and 800 side.
enum class PalletFace { Eur1200, Eur800, FourBlock };

struct PalletOptions {
  PalletFace face = PalletFace::Eur1200;
  int hidden_block = -1;  // a block left out (two legs show)
  double block_width = 145;
  double depth = 100;      // depth of every board and block
  double load_height = 0;  // a load box on the deck when > 0
  double load_width = 900;
  double load_setback = 0;  // from the front face
};

Pallet makePallet(double x, double z, double yaw_deg, double roll_deg = 0, const PalletOptions& opt = {});

struct PalletScene {
  Camera camera{640, 480, 525.0, 525.0, 319.5, 239.5};
  double ground_y = 600;  // 0 or less: no ground
  std::vector<Pallet> pallets;
  double noise_sigma = 0;  // Gaussian noise along the ray (mm of depth)
  double dropout = 0;
  unsigned seed = 1;
};

// The 320 x 240 camera of the same optics.
inline Camera halfCamera() { return Camera{320, 240, 262.5, 262.5, 159.5, 119.5}; }

struct PalletTruth {
  std::vector<cv::Point3d> legs;  // front-face centres of the blocks at the slice height
  cv::Point3d middle_leg;         // the middle (or inner-midpoint) leg position
  double beam_lower_y = 0;        // camera y of the crossbeam's lower edge above the middle leg
  double yaw_deg = 0;
};

struct PalletFrame {
  cv::Mat bgr;     // CV_8UC3 shaded
  cv::Mat xyz;     // CV_32FC3 mm, zero where the ray hits nothing
  cv::Mat labels;  // CV_8UC1: pallet k's own parts are k + 1, everything else 0
  std::vector<PalletTruth> truth;
  std::string truth_json;
};

// slice_above_base: height of the truth's leg centres above each pallet's base.
PalletFrame renderPallets(const PalletScene& scene, double slice_above_base = 55.0);

// Camera-frame position of a point given in a pallet's own frame.
cv::Point3d palletToCamera(const Pallet& p, double ground_y, double u, double v, double w);

}  // namespace scene_synth
