/*
 * Renders a scene by casting one ray per pixel from the camera at the origin and keeping the
 * nearest object or the floor. pose prepares each object's rotation once; hit then turns the ray
 * into the object's frame and picks the box, ellipsoid or sack solver. Directions have z = 1, so
 * the ray parameter is the depth itself and can be compared with floor_z directly. sceneJson
 * serves both the truth file and toJson, and sceneFromJson reads the same keys back.
 */
#include "scene_synth/scene_synth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace scene_synth {
namespace {

constexpr double kDeg = M_PI / 180.0;

struct Posed {
  // Borrowed, not owned: the object must stay in place for as long as the pose is used. render
  // meets this by pointing into its const scene.
  const Object* obj;
  // Object frame: origin at the top-face centre, z down; R maps object to camera.
  double R[3][3];
};

// Tilt acts first, about the object's own x axis, then yaw. With yaw 90 the object's x axis
// becomes camera +y, so the long side runs down the image.
Posed pose(const Object& o) {
  const double cy = std::cos(o.yaw_deg * kDeg), sy = std::sin(o.yaw_deg * kDeg);
  const double ct = std::cos(o.tilt_deg * kDeg), st = std::sin(o.tilt_deg * kDeg);
  // R = Rz(yaw) * Rx(tilt)
  Posed p{&o, {{cy, -sy * ct, sy * st}, {sy, cy * ct, -cy * st}, {0, st, ct}}};
  return p;
}

// Ray origin o (camera frame: 0) and direction d, both turned into the object frame.
void toObject(const Posed& p, const double d[3], double od[3], double oo[3]) {
  const Object& o = *p.obj;
  const double rel[3] = {-o.x, -o.y, -o.top_z};
  for (int i = 0; i < 3; ++i) {
    // Indexing R by column multiplies by its transpose, which undoes the rotation. Lengths are
    // kept, so a t found in the object frame is valid in the camera frame.
    od[i] = p.R[0][i] * d[0] + p.R[1][i] * d[1] + p.R[2][i] * d[2];
    oo[i] = p.R[0][i] * rel[0] + p.R[1][i] * rel[1] + p.R[2][i] * rel[2];
  }
}

// Superellipsoid sack, |x/a|^n + |y/b|^n + ((z - c)/c)^2 <= 1 in the object
// frame (z down from the dome top): marched in 1 mm steps through its box,
// then bisected.
double hitSack(const Object& o, const double od[3], const double oo[3]) {
  // Half sizes; the solid reaches from z = 0 at the dome top down to 2c, the full height.
  const double a = o.length / 2, b = o.width / 2, c = o.height / 2;
  // Exponents below 1 are raised to 1.
  const double n = std::max(1.0, o.squareness);
  const auto inside = [&](double t) {
    // The absolute values keep std::pow defined for fractional exponents, where a negative base
    // would give NaN.
    const double x = std::abs((oo[0] + t * od[0]) / a), y = std::abs((oo[1] + t * od[1]) / b);
    const double z = (oo[2] + t * od[2] - c) / c;
    // This test runs at each marching step, so the exponent 4 that sack() sets is done by
    // multiplication instead of std::pow.
    const auto pw = [n](double v) { return n == 4 ? (v * v) * (v * v) : std::pow(v, n); };
    return pw(x) + pw(y) + z * z <= 1.0;
  };
  const double lo[3] = {-a, -b, 0}, hi[3] = {a, b, 2 * c};
  // Narrows the march to the stretch of ray inside the bounding box, [t0, t1], and returns early
  // when the ray misses the box. As t0 starts at 0, nothing behind the camera is searched.
  double t0 = 0, t1 = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) {
    if (std::abs(od[i]) < 1e-15) {
      if (oo[i] < lo[i] || oo[i] > hi[i]) return std::numeric_limits<double>::infinity();
      continue;
    }
    double u = (lo[i] - oo[i]) / od[i], w = (hi[i] - oo[i]) / od[i];
    if (u > w) std::swap(u, w);
    t0 = std::max(t0, u);
    t1 = std::min(t1, w);
    if (t0 > t1) return std::numeric_limits<double>::infinity();
  }
  const double len = std::sqrt(od[0] * od[0] + od[1] * od[1] + od[2] * od[2]);
  // The direction is not a unit vector, so 1 mm along the ray is 1 / len in t.
  const double step = 1.0 / len;
  for (double t = t0; t <= t1; t += step) {
    if (!inside(t)) continue;
    // The surface lies between the previous step, which was outside, and this one, which is
    // inside. The lower end is clamped to t0 so that the bracket does not leave the box.
    double out = std::max(t0, t - step), in = t;
    // Thirty halvings shrink a 1 mm bracket to about a millionth of a micron; the end that is
    // inside is returned.
    for (int k = 0; k < 30; ++k) {
      const double m = 0.5 * (out + in);
      (inside(m) ? in : out) = m;
    }
    return in > 0 ? in : std::numeric_limits<double>::infinity();
  }
  return std::numeric_limits<double>::infinity();
}

// Nearest positive ray parameter against the object, or +inf.
double hit(const Posed& p, const double d[3]) {
  double od[3], oo[3];
  toObject(p, d, od, oo);
  const Object& o = *p.obj;
  // Exponent 2 is a true ellipsoid and has the direct solution below, so only other exponents need
  // marching.
  if (o.kind == Kind::Bag && o.squareness != 2) return hitSack(o, od, oo);
  if (o.kind == Kind::Bag) {
    // Ellipsoid centred one half-height below the dome top; its upper half.
    const double a = o.length / 2, b = o.width / 2, c = o.height / 2;
    // Dividing by the half sizes turns the ellipsoid into a unit sphere, and |q + t e|^2 = 1
    // becomes the quadratic A t^2 + B t + C = 0.
    const double q[3] = {oo[0] / a, oo[1] / b, (oo[2] - c) / c};
    const double e[3] = {od[0] / a, od[1] / b, od[2] / c};
    const double A = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    const double B = 2 * (q[0] * e[0] + q[1] * e[1] + q[2] * e[2]);
    const double C = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] - 1;
    const double disc = B * B - 4 * A * C;
    if (disc < 0) return std::numeric_limits<double>::infinity();
    // The smaller root is where the ray enters. For a bag 150 high with top_z 1500 right below the
    // camera, A = 1/5625, B = -0.56 and C = 440, which gives t = 1500, the dome top.
    const double t = (-B - std::sqrt(disc)) / (2 * A);
    return t > 0 ? t : std::numeric_limits<double>::infinity();
  }
  // The origin is on the top face, so the box extends from 0 down to its height and is not centred
  // in z.
  const double lo[3] = {-o.length / 2, -o.width / 2, 0};
  const double hi[3] = {o.length / 2, o.width / 2, o.height};
  // Keeps the overlap of the three axis intervals. Looking straight down at a box with top_z 1500
  // and height 200, the z axis gives 1500 to 1700 and the hit is 1500.
  double tmin = 0, tmax = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) {
    if (std::abs(od[i]) < 1e-15) {
      if (oo[i] < lo[i] || oo[i] > hi[i]) return std::numeric_limits<double>::infinity();
      continue;
    }
    double t1 = (lo[i] - oo[i]) / od[i], t2 = (hi[i] - oo[i]) / od[i];
    if (t1 > t2) std::swap(t1, t2);
    tmin = std::max(tmin, t1);
    tmax = std::min(tmax, t2);
    if (tmin > tmax) return std::numeric_limits<double>::infinity();
  }
  // A value of 0 means the ray starts in or on the box, which is treated as a miss.
  return tmin > 0 ? tmin : std::numeric_limits<double>::infinity();
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Cuboid: return "cuboid";
    case Kind::Bag: return "bag";
    case Kind::Bar: return "bar";
    case Kind::Beam: return "beam";
    case Kind::Plate: return "plate";
  }
  // Reached only by a value outside the enum.
  return "cuboid";
}

Kind kindFrom(const std::string& s) {
  if (s == "cuboid") return Kind::Cuboid;
  if (s == "bag") return Kind::Bag;
  if (s == "bar") return Kind::Bar;
  if (s == "beam") return Kind::Beam;
  if (s == "plate") return Kind::Plate;
  // An unknown name stops the load, so a misspelt kind does not turn into a cuboid.
  throw std::invalid_argument("unknown object kind: " + s);
}

nlohmann::json sceneJson(const Scene& s) {
  nlohmann::json j;
  j["camera"] = {{"width", s.camera.width}, {"height", s.camera.height}, {"fx", s.camera.fx},
                 {"fy", s.camera.fy},       {"cx", s.camera.cx},         {"cy", s.camera.cy}};
  j["floor_z"] = s.floor_z;
  j["noise_sigma"] = s.noise_sigma;
  j["dropout"] = s.dropout;
  j["seed"] = s.seed;
  j["objects"] = nlohmann::json::array();
  for (const auto& o : s.objects)
    j["objects"].push_back({{"kind", kindName(o.kind)},
                            {"label", o.label},
                            {"centre", {o.x, o.y, o.top_z}},
                            {"size", {o.length, o.width, o.height}},
                            {"yaw_deg", o.yaw_deg},
                            {"tilt_deg", o.tilt_deg},
                            {"bgr", {o.bgr[0], o.bgr[1], o.bgr[2]}}});
  // Written only when it differs from 2, the value sceneFromJson assumes for a missing key. Index
  // i matches because the objects were appended in the same order.
  for (size_t i = 0; i < s.objects.size(); ++i)
    if (s.objects[i].squareness != 2) j["objects"][i]["squareness"] = s.objects[i].squareness;
  return j;
}

}  // namespace

cv::Point2d projectPoint(const Camera& cam, double x, double y, double z) {
  // z must not be 0; the caller has to ensure that.
  return cv::Point2d(cam.fx * x / z + cam.cx, cam.fy * y / z + cam.cy);
}

// Inverse of projectPoint at the same z, which is the depth along the camera axis and not the
// distance along the ray.
cv::Point3d backProject(const Camera& cam, double u, double v, double z) {
  return cv::Point3d((u - cam.cx) / cam.fx * z, (v - cam.cy) / cam.fy * z, z);
}

Frame render(const Scene& scene) {
  const Camera& cam = scene.camera;
  if (cam.width <= 0 || cam.height <= 0 || cam.width > 16384 || cam.height > 16384 || !(cam.fx > 0) || !(cam.fy > 0))
    throw std::invalid_argument("scene_synth: bad camera");
  Frame f;
  f.bgr = cv::Mat(cam.height, cam.width, CV_8UC3, cv::Scalar(0, 0, 0));
  f.xyz = cv::Mat::zeros(cam.height, cam.width, CV_32FC3);
  f.labels = cv::Mat::zeros(cam.height, cam.width, CV_16UC1);
  std::vector<Posed> posed;
  for (const auto& o : scene.objects) posed.push_back(pose(o));
  // A single generator is used in row order, so the same scene and seed repeat the same noise.
  // Changing the order of the draws below changes the output for existing seeds.
  std::mt19937 rng(scene.seed);
  std::normal_distribution<double> noise(0.0, scene.noise_sigma > 0 ? scene.noise_sigma : 1.0);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for (int v = 0; v < cam.height; ++v) {
    cv::Vec3b* bgr = f.bgr.ptr<cv::Vec3b>(v);
    cv::Vec3f* xyz = f.xyz.ptr<cv::Vec3f>(v);
    uint16_t* lab = f.labels.ptr<uint16_t>(v);
    for (int u = 0; u < cam.width; ++u) {
      const double d[3] = {(u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy, 1.0};
      double best = std::numeric_limits<double>::infinity();
      // An object's index, -1 for nothing hit or -2 for the floor.
      int who = -1;
      for (size_t k = 0; k < posed.size(); ++k) {
        const double t = hit(posed[k], d);
        // Objects at equal depth resolve to the one listed first.
        if (t < best) {
          best = t;
          who = static_cast<int>(k);
        }
      }
      // The floor is a plane of constant depth, so each ray meets it at t = floor_z. An object at
      // exactly that depth stays in front.
      if (scene.floor_z > 0 && scene.floor_z < best) {
        best = scene.floor_z;
        who = -2;
      }
      if (!std::isfinite(best)) continue;
      if (who >= 0) {
        const Object& o = scene.objects[static_cast<size_t>(who)];
        // A faint texture and darker rims keep neighbouring objects apart.
        const double z = best;
        // Offset of the hit from the object's centre, then turned back by the yaw to lie along its
        // length and width. At yaw 90 a point 100 mm along camera y gives lx = 100, ly = 0. Tilt
        // is not undone here.
        const double px = d[0] * z - o.x, py = d[1] * z - o.y;
        const double cyaw = std::cos(o.yaw_deg * kDeg), syaw = std::sin(o.yaw_deg * kDeg);
        const double lx = cyaw * px + syaw * py, ly = -syaw * px + cyaw * py;
        // Distance to the nearest edge of the footprint. On a 480 x 300 object, lx = 235 and ly =
        // 0 give min(5, 150) = 5, which is under 8 and so drawn at 60 % brightness.
        const double rim = std::min(o.length / 2 - std::abs(lx), o.width / 2 - std::abs(ly));
        const double shade = rim < 8 ? 0.6 : 1.0;
        for (int c = 0; c < 3; ++c) bgr[u][c] = cv::saturate_cast<uchar>(o.bgr[c] * shade);
        // A negative label becomes 0 here, as it would wrap to a large number in 16 bits.
        lab[u] = static_cast<uint16_t>(std::max(0, o.label));
      } else {
        bgr[u] = scene.floor_bgr;
      }
      double z = best;
      // Added before scaling by d, so noise moves the point along its ray and the pixel still
      // matches its XYZ.
      if (scene.noise_sigma > 0) z += noise(rng);
      // Skips only the XYZ write, leaving zero there; colour and label stay.
      if (scene.dropout > 0 && uni(rng) < scene.dropout) continue;
      xyz[u] = cv::Vec3f(static_cast<float>(d[0] * z), static_cast<float>(d[1] * z), static_cast<float>(z));
    }
  }
  nlohmann::json truth;
  truth["scene"] = sceneJson(scene);
  f.truth_json = truth.dump(1);
  return f;
}

std::string toJson(const Scene& scene) { return sceneJson(scene).dump(1); }

// Most keys are optional and fall back to defaults, but each object needs "centre" and "size",
// since at() throws when they are absent. Malformed text throws from parse.
Scene sceneFromJson(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  Scene s;
  if (j.contains("camera")) {
    // A camera block may be partial: each missing field keeps the default camera's value.
    const auto& c = j.at("camera");
    s.camera.width = c.value("width", s.camera.width);
    s.camera.height = c.value("height", s.camera.height);
    s.camera.fx = c.value("fx", s.camera.fx);
    s.camera.fy = c.value("fy", s.camera.fy);
    s.camera.cx = c.value("cx", s.camera.cx);
    s.camera.cy = c.value("cy", s.camera.cy);
  }
  s.floor_z = j.value("floor_z", s.floor_z);
  s.noise_sigma = j.value("noise_sigma", 0.0);
  s.dropout = j.value("dropout", 0.0);
  s.seed = j.value("seed", 1u);
  if (j.contains("objects"))
    for (const auto& o : j.at("objects")) {
      Object ob;
      ob.kind = kindFrom(o.value("kind", std::string("cuboid")));
      ob.label = o.value("label", 1);
      // The third number is the depth of the top face, not of the object's middle, matching what
      // sceneJson writes.
      const auto c = o.at("centre");
      ob.x = c.at(0);
      ob.y = c.at(1);
      ob.top_z = c.at(2);
      const auto z = o.at("size");
      ob.length = z.at(0);
      ob.width = z.at(1);
      ob.height = z.at(2);
      ob.yaw_deg = o.value("yaw_deg", 0.0);
      ob.tilt_deg = o.value("tilt_deg", 0.0);
      ob.squareness = o.value("squareness", 2.0);
      if (o.contains("bgr"))
        ob.bgr = cv::Vec3b(o["bgr"].at(0).get<uchar>(), o["bgr"].at(1).get<uchar>(), o["bgr"].at(2).get<uchar>());
      s.objects.push_back(ob);
    }
  return s;
}

}  // namespace scene_synth
