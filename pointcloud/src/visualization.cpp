/*
 * Draws shapes into a coloured point cloud by sampling them as rows of points. Lines, arrows,
 * polygons and boxes given by corners go through add_line to sampleSegment, while axes have their
 * own sampling loops. Most functions append to the target and do nothing if it is null;
 * createOBBCloud replaces its output, and renderCloud recolours points in place. The step sets the
 * spacing, so the point count grows as it shrinks, and steps that are not positive are refused
 * before a loop starts.
 */
#include "selvatrix/visualization.h"

#include <cmath>

#include <pcl/common/transforms.h>

namespace torVan {

using selvatrix::CloudRGB;
using selvatrix::CloudRGBPtr;
using selvatrix::NormalsPtr;

namespace {

using PointT = pcl::PointXYZRGB;

// Keeps the low 8 bits of each channel, so 256 wraps to 0 and -1 to 255.
inline PointT makePoint(const Eigen::Vector3f& v, int r, int g, int b) {
  PointT p;
  p.x = v.x();
  p.y = v.y();
  p.z = v.z();
  p.r = static_cast<uint8_t>(r & 0xff);
  p.g = static_cast<uint8_t>(g & 0xff);
  p.b = static_cast<uint8_t>(b & 0xff);
  p.a = 255;
  return p;
}

inline PointT makePoint(const Eigen::Vector3f& v, const Eigen::Vector3i& c) { return makePoint(v, c[0], c[1], c[2]); }

// Samples p + t*u for t = 0, s, 2s, ... while t <= |q - p|.
void sampleSegment(pcl::PointCloud<PointT>& cloud, const Eigen::Vector3f& p, const Eigen::Vector3f& q,
                   const Eigen::Vector3i& color, float step) {
  const Eigen::Vector3f d = q - p;
  const float L = d.norm();
  // With p equal to q the direction stays zero instead of dividing by zero, and the loop adds a
  // single point at p.
  const Eigen::Vector3f u = d.squaredNorm() > 0 ? Eigen::Vector3f(d / L) : d;
  if (!(step > 0)) return;  // callers guard; a loop without advance never ends
  // The end point is hit just when the length is a multiple of step: length 1 with step 0.4 gives
  // samples at 0, 0.4 and 0.8.
  for (float t = 0.f; t <= L; t += step) cloud.push_back(makePoint(p + t * u, color));
}

inline Eigen::Vector3f unitOrZero(Eigen::Vector3f v) {
  if (v.squaredNorm() > 0) v /= v.norm();
  return v;
}

// The axes are normalised here, so length holds even for scaled input. A zero axis puts its
// samples on the origin.
void axesAlong(pcl::PointCloud<PointT>& cloud, const Eigen::Vector3f& x, const Eigen::Vector3f& y,
               const Eigen::Vector3f& z, const Eigen::Vector3f& origin, float length, float step) {
  if (length <= 0 || step <= 0) return;
  const Eigen::Vector3f ux = unitOrZero(x), uy = unitOrZero(y), uz = unitOrZero(z);
  for (float t = 0.f; t <= length; t += step) {
    cloud.push_back(makePoint(origin + t * ux, 255, 0, 0));
    cloud.push_back(makePoint(origin + t * uy, 0, 255, 0));
    cloud.push_back(makePoint(origin + t * uz, 0, 0, 255));
  }
}

// Fixed 0.4 spacing from `start`; a negative length runs backwards.
void fixedAxes(pcl::PointCloud<PointT>& cloud, const Eigen::Matrix3f& axes, const Eigen::Vector3f& origin, float length,
               float start, bool inclusive, const Eigen::Vector3i cols[3]) {
  const float bound = std::fabs(length);
  const float sign = length > 0 ? 1.f : -1.f;
  // With length 1, a start of 0.1 gives t = 0.1, 0.5 and 0.9, so nine points over the three axes.
  // A length shorter than start draws nothing. The axis columns are used unscaled, so a scaled
  // pose stretches the drawing.
  for (float t = start; inclusive ? t <= bound : t < bound; t = static_cast<float>(static_cast<double>(t) + 0.4)) {
    for (int a = 0; a < 3; ++a) cloud.push_back(makePoint(origin + sign * t * axes.col(a), cols[a]));
  }
}

}  // namespace

void add_line(CloudRGBPtr& cloud, Eigen::Vector3f p1, Eigen::Vector3f p2, Eigen::Vector3i color, float step) {
  if (!cloud || !(step > 0)) return;
  sampleSegment(*cloud, p1, p2, color, step);
}

// The modulo closes each outline: three vertices give edges 0-1, 1-2 and 2-0. An edge shared by
// two polygons is drawn twice. vertices must not be null, and an index outside it throws.
void add_polygons(CloudRGBPtr& cloud, const std::vector<pcl::Vertices>& polygons, const CloudRGBPtr& vertices,
                  Eigen::Vector3i color, float step) {
  for (const auto& poly : polygons) {
    const size_t k = poly.vertices.size();
    for (size_t i = 0; i < k; ++i) {
      const auto& a = vertices->points.at(poly.vertices[i]);
      const auto& b = vertices->points.at(poly.vertices[(i + 1) % k]);
      add_line(cloud, a.getVector3fMap(), b.getVector3fMap(), color, step);
    }
  }
}

// Draws a shaft and two barbs, with headAngle in degrees between shaft and barb. A headLength of 0
// or less becomes 5% of the shaft. From (0, 0, 0) to (10, 0, 0) at 30 degrees, h = 0.5 and the
// barbs start at (9.567, 0.25, 0) and (9.567, -0.25, 0). w lies in the xy plane, so for a shaft
// along z it is zero and the barbs fall on the shaft.
void add_arrow(CloudRGBPtr& cloud, Eigen::Vector3f tail, Eigen::Vector3f tip, Eigen::Vector3i color, float step,
               float headLength, float headAngle) {
  Eigen::Vector3f u = tail - tip;
  const float L = u.norm();
  if (u.squaredNorm() > 0) u /= L;
  Eigen::Vector3f w(u.y(), -u.x(), 0.f);
  w = unitOrZero(w);
  const float h = headLength > 0 ? headLength : static_cast<float>(0.05 * static_cast<double>(L));
  const double ang = static_cast<double>(headAngle) * M_PI / 180.0;
  const float ch = static_cast<float>(h * std::cos(ang)), sh = static_cast<float>(h * std::sin(ang));
  add_line(cloud, tail, tip, color, step);
  add_line(cloud, tip + ch * u + sh * w, tip, color, step);
  add_line(cloud, tip + ch * u - sh * w, tip, color, step);
}

void add_axis(CloudRGBPtr& cloud, Eigen::Vector3f xAxis, Eigen::Vector3f yAxis, Eigen::Vector3f zAxis,
              Eigen::Vector3f origin, float length, float step) {
  if (!cloud) return;
  axesAlong(*cloud, xAxis, yAxis, zAxis, origin, length, step);
}

void add_axis(CloudRGBPtr& cloud, const Eigen::Matrix3f& rotation, Eigen::Vector3f origin, float length, float step) {
  if (!cloud) return;
  axesAlong(*cloud, rotation.col(0), rotation.col(1), rotation.col(2), origin, length, step);
}

void add_axis(const CloudRGBPtr& cloud, pcl::PointXYZ origin, float length) {
  if (!cloud) return;
  static const Eigen::Vector3i cols[3] = {{255, 1, 1}, {1, 255, 1}, {1, 1, 255}};
  fixedAxes(*cloud, Eigen::Matrix3f::Identity(), origin.getVector3fMap(), length, 0.001f, false, cols);
}

void add_axis(const CloudRGBPtr& cloud, Eigen::Affine3f& pose, float length) {
  if (!cloud) return;
  static const Eigen::Vector3i cols[3] = {{255, 1, 1}, {1, 255, 1}, {1, 1, 255}};
  fixedAxes(*cloud, pose.linear(), pose.translation(), length, 0.1f, true, cols);
}

// Same sampling as the pose overload of add_axis but other colours, so two poses in one cloud can
// be told apart.
void add_axis2(const CloudRGBPtr& cloud, Eigen::Affine3f& pose, float length) {
  if (!cloud) return;
  static const Eigen::Vector3i cols[3] = {{225, 215, 10}, {81, 225, 81}, {81, 81, 225}};
  fixedAxes(*cloud, pose.linear(), pose.translation(), length, 0.1f, true, cols);
}

// a and b are any two opposite corners; they need not be sorted into minimum and maximum, since
// the edges are drawn from corner to corner.
void add_AABB(CloudRGBPtr& cloud, Eigen::Vector3f a, Eigen::Vector3f b, float step, const Eigen::Vector3i& color) {
  using V = Eigen::Vector3f;
  const V edges[12][2] = {
      {V(a.x(), a.y(), a.z()), V(a.x(), b.y(), a.z())}, {V(a.x(), a.y(), a.z()), V(b.x(), a.y(), a.z())},
      {V(a.x(), a.y(), a.z()), V(a.x(), a.y(), b.z())}, {V(a.x(), a.y(), b.z()), V(a.x(), b.y(), b.z())},
      {V(a.x(), a.y(), b.z()), V(b.x(), a.y(), b.z())}, {V(a.x(), b.y(), a.z()), V(b.x(), b.y(), a.z())},
      {V(a.x(), b.y(), a.z()), V(a.x(), b.y(), b.z())}, {V(a.x(), b.y(), b.z()), V(b.x(), b.y(), b.z())},
      {V(b.x(), a.y(), a.z()), V(b.x(), a.y(), b.z())}, {V(b.x(), a.y(), a.z()), V(b.x(), b.y(), a.z())},
      {V(b.x(), b.y(), a.z()), V(b.x(), b.y(), b.z())}, {V(b.x(), a.y(), b.z()), V(b.x(), b.y(), b.z())}};
  for (const auto& e : edges) add_line(cloud, e[0], e[1], color, step);
}

// Builds the wireframe centred on the origin with full edge lengths size, then moves it by pose.
// Edges along x are red, along y green and along z violet. A step that is not positive leaves the
// output empty.
void createOBBCloud(Eigen::Vector3f size, const Eigen::Affine3f& pose, pcl::PointCloud<pcl::PointXYZRGB>& out,
                    float step) {
  out.points.clear();
  out.width = 0;
  out.height = 0;
  // Without a positive step the loops below would never end.
  if (!(step > 0)) return;
  const float hx = size.x() / 2.f, hy = size.y() / 2.f, hz = size.z() / 2.f;
  for (float z : {hz, -hz}) {
    for (float x = -hx; x <= hx; x += step) {
      out.push_back(makePoint(Eigen::Vector3f(x, hy, z), 222, 2, 2));
      out.push_back(makePoint(Eigen::Vector3f(x, -hy, z), 222, 2, 2));
    }
    for (float y = -hy; y <= hy; y += step) {
      out.push_back(makePoint(Eigen::Vector3f(hx, y, z), 2, 222, 2));
      out.push_back(makePoint(Eigen::Vector3f(-hx, y, z), 2, 222, 2));
    }
  }
  for (float z = -hz; z <= hz; z += step) {
    out.push_back(makePoint(Eigen::Vector3f(-hx, -hy, z), 104, 38, 244));
    out.push_back(makePoint(Eigen::Vector3f(-hx, hy, z), 104, 38, 244));
    out.push_back(makePoint(Eigen::Vector3f(hx, hy, z), 104, 38, 244));
    out.push_back(makePoint(Eigen::Vector3f(hx, -hy, z), 104, 38, 244));
  }
  // Has to come last, because the loops work in the box's own axes. The final argument keeps the
  // colours along with the moved coordinates.
  pcl::transformPointCloud(out, out, pose, true);
}

// The edges are drawn in the box's own frame in a separate cloud, so that the rotation and shift
// do not also move points already in the target.
void add_OBB(CloudRGBPtr& cloud, const OBB& box, float step, const Eigen::Vector3i& color) {
  if (!cloud) return;
  CloudRGBPtr edges(new pcl::PointCloud<PointT>);
  add_AABB(edges, box.min_point.getVector3fMap(), box.max_point.getVector3fMap(), step, color);
  Eigen::Matrix4f T = Eigen::Matrix4f::Identity();
  T.block<3, 3>(0, 0) = box.rotation;
  T.block<3, 1>(0, 3) = box.position.getVector3fMap();
  pcl::transformPointCloud(*edges, *edges, T, true);
  *cloud += *edges;
}

void addCorrespondences(CloudRGBPtr& cloud, const CloudRGBPtr& source, const CloudRGBPtr& target,
                        const pcl::Correspondences& correspondences, float step, float stride,
                        const Eigen::Vector3i& color) {
  if (!cloud || correspondences.empty()) return;
  // Non-positive steps and strides below 1 would never advance.
  if (!(step > 0) || !(stride >= 1.f)) return;
  // The colour (-1, -1, -1) is a marker for the default pale yellow, so it is tested before the
  // channels are masked.
  const Eigen::Vector3i c = color == Eigen::Vector3i(-1, -1, -1) ? Eigen::Vector3i(255, 255, 153) : color;
  // The sum is truncated to an index on each pass, so a stride of 2.5 visits 0, 2, 4, 6 and acts
  // like 2.
  for (size_t k = 0; k < correspondences.size(); k = static_cast<size_t>(static_cast<float>(k) + stride)) {
    const auto& m = correspondences[k];
    // index_query refers to source and index_match to target. A negative index turns into a huge
    // one, and at() throws.
    const auto& s = source->points.at(static_cast<size_t>(m.index_query));
    const auto& t = target->points.at(static_cast<size_t>(m.index_match));
    sampleSegment(*cloud, s.getVector3fMap(), t.getVector3fMap(), c, step);
  }
}

// The colour (-1, -1, -1) appends the input with its own colours; any other value recolours the
// copies and leaves input untouched.
void addCoverPointCloud(CloudRGBPtr& cloud, const CloudRGBPtr& input, const Eigen::Vector3i& color) {
  if (!cloud || !input || input->empty()) return;
  if (color == Eigen::Vector3i(-1, -1, -1)) {
    *cloud += *input;
    return;
  }
  for (const auto& p : input->points) {
    PointT q = p;
    q.r = static_cast<uint8_t>(color[0] & 0xff);
    q.g = static_cast<uint8_t>(color[1] & 0xff);
    q.b = static_cast<uint8_t>(color[2] & 0xff);
    cloud->push_back(q);
  }
}

// An empty index list means the whole cloud, not no points. An index out of range throws, and
// points painted before it keep the new colour.
void renderCloud(CloudRGBPtr& cloud, Eigen::Vector3i color, const std::vector<int>& indices) {
  if (!cloud) return;
  auto paint = [&](PointT& p) {
    p.r = static_cast<uint8_t>(color[0] & 0xff);
    p.g = static_cast<uint8_t>(color[1] & 0xff);
    p.b = static_cast<uint8_t>(color[2] & 0xff);
  };
  if (indices.empty()) {
    for (auto& p : cloud->points) paint(p);
  } else {
    for (int i : indices) paint(cloud->points.at(static_cast<size_t>(i)));
  }
}

// Builds a palette by dealing the bits of i to r, g and b in turn, highest channel bit first, so
// nearby numbers get clearly different colours. Index 0 is black, 1 is (128, 0, 0), 3 is (128,
// 128, 0), and 8 has its fourth bit set, giving (64, 0, 0). The same index yields the same colour
// whatever n is.
void getVOCColor(int n, std::vector<Eigen::Vector3i>& colors) {
  colors.clear();
  for (int i = 0; i < n; ++i) {
    int r = 0, g = 0, b = 0;
    for (int j = 0; j < 8; ++j) {
      r |= ((i >> (3 * j)) & 1) << (7 - j);
      g |= ((i >> (3 * j + 1)) & 1) << (7 - j);
      b |= ((i >> (3 * j + 2)) & 1) << (7 - j);
    }
    colors.emplace_back(r, g, b);
  }
}

}  // namespace torVan
