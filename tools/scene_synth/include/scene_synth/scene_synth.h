// Synthetic depth-camera scenes with an exact answer: a pinhole camera
// looking down (camera frame: x right, y down, z away from the camera, mm)
// over a floor and objects. Every pixel's ray is cast exactly against the
// objects, giving a BGR image, an XYZ image (CV_32FC3, zero where the ray
// hits nothing), 16-bit labels (0 floor or nothing, object i -> its label)
// and a truth JSON.
#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace scene_synth {

struct Camera {
  int width = 1920;
  int height = 1080;
  double fx = 1033.5131;
  double fy = 1033.7904;
  double cx = 940.0;
  double cy = 565.073;
};

enum class Kind {
  Cuboid,  // box: size = length (x), width (y), height (z)
  Bag,     // dome-topped sack: an ellipsoid's upper half over its footprint
  Bar,     // thin long cuboid
  Beam,    // long cuboid
  Plate,   // flat cuboid
};

struct Object {
  Kind kind = Kind::Cuboid;
  // Centre of the top face (for a bag: the top of the dome), camera frame mm.
  double x = 0, y = 0, top_z = 1500;
  double length = 480, width = 300, height = 200;
  double yaw_deg = 0;   // about the camera z axis, long side from +x
  double tilt_deg = 0;  // about the object's own x axis
  // Bag footprint exponent: |x/a|^n + |y/b|^n + (z/c)^2 = 1. 2 is the
  // ellipsoid; larger values give the squarer outline of a filled sack.
  double squareness = 2;
  cv::Vec3b bgr{60, 120, 180};
  int label = 1;  // 0 draws the object without a label
};

struct Scene {
  Camera camera;
  double floor_z = 2500;  // 0: no floor
  cv::Vec3b floor_bgr{90, 90, 90};
  std::vector<Object> objects;
  double noise_sigma = 0;  // Gaussian noise added to Z (mm)
  double dropout = 0;      // fraction of measured pixels dropped to zero
  unsigned seed = 1;
};

struct Frame {
  cv::Mat bgr;     // CV_8UC3
  cv::Mat xyz;     // CV_32FC3, mm, zero = no measurement
  cv::Mat labels;  // CV_16UC1
  std::string truth_json;
};

Frame render(const Scene& scene);

// Pixel of a camera-frame point.
cv::Point2d projectPoint(const Camera& cam, double x, double y, double z);
// Camera-frame point seen at pixel (u, v) at depth z.
cv::Point3d backProject(const Camera& cam, double u, double v, double z);

// Scene description as JSON text (same keys as the truth file's "scene").
std::string toJson(const Scene& scene);
Scene sceneFromJson(const std::string& text);

}  // namespace scene_synth
