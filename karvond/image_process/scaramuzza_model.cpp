/*
 * Converts between image points and viewing rays for a camera whose ray height is a polynomial in
 * the distance from the image centre. Back-projection undoes the affine part of K and evaluates
 * the polynomial at the resulting radius. Projection and map building go the other way and need
 * that radius as the root of a quartic, which is split into two quadratics with the help of a
 * cubic. K and D pass through AsDouble before they are read, because coefficients are indexed as
 * one run of doubles.
 */
#include "scaramuzza_model.h"

#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>

namespace {

constexpr double kEps = 2.220446049250313e-16;
// Also the radius used when no root qualifies: an off-axis point then lands far outside the image
// instead of raising an error.
constexpr double kNoRoot = 1e10;

// The inverse of the affine block [[c, d], [e, 1]] of K.
cv::Matx22d AffineInverse(const cv::Mat& K) {
  cv::Mat A = K(cv::Rect(0, 0, 2, 2)).clone();
  cv::Mat inv;
  // SVD gives a pseudo-inverse if the block is singular. K(1,1) is used as stored here, while
  // projection and map building take it as 1, so the two directions agree only when it is 1.
  cv::invert(A, inv, cv::DECOMP_SVD);
  return cv::Matx22d(inv);
}

// Polynomial value over every coefficient from index 2 on (a1 is not part of the model).
double PolyValue(const cv::Mat& D, double rho) {
  const double* a = D.ptr<double>();
  const int n = static_cast<int>(D.total());
  double z = n > 0 ? a[0] : 0.0;
  // p is multiplied before it is used, so a[2] meets rho^2: D = {-100, 0, 0.01} at rho 10 gives
  // -99.
  double p = rho;
  for (int i = 2; i < n; ++i) {
    p *= rho;
    z += a[i] * p;
  }
  return z;
}

// Smallest positive real root below 1e10 of a4 r^4 + a3 r^3 + a2 r^2 - k r + a0.
double SmallestPositiveRoot(const double* a, double k) {
  // The equation states f(r) = k r, where k is the ray's height per unit of planar distance.
  // HasQuartic must have passed, as a4 is a divisor.
  const double a4 = a[4];
  const double c3 = a[3] / a4, c2 = a[2] / a4, c1 = -k / a4, c0 = a[0] / a4;
  double best = kNoRoot;
  for (double r : solve_quartic(c3, c2, c1, c0))
    if (r > 0 && r < best) best = r;
  return best;
}

// The result may share the caller's pixels, so treat it as read-only.
cv::Mat AsDouble(const cv::Mat& m) {
  cv::Mat out;
  if (m.depth() == CV_64F)
    out = m;
  else
    m.convertTo(out, CV_64F);
  return out.isContinuous() ? out : out.clone();
}

// The polynomial of projection and map building needs a0..a4 with a4 != 0.
bool HasQuartic(const cv::Mat& D) { return D.total() >= 5 && D.ptr<double>()[4] != 0.0; }

}  // namespace

// Divides by the signed height, so a negative f(rho) mirrors the point through the centre. points
// and out must be different vectors, because out is cleared before points is read.
void undistort_points_scaramuzza(const std::vector<cv::Point_<float>>& points, std::vector<cv::Point_<float>>& out,
                                 cv::Mat K, cv::Mat D) {
  out.clear();
  out.reserve(points.size());
  K = AsDouble(K);
  D = AsDouble(D);
  const cv::Matx22d inv = AffineInverse(K);
  const double xc = K.at<double>(0, 2), yc = K.at<double>(1, 2);
  for (const auto& p : points) {
    const double du = p.x - xc, dv = p.y - yc;
    const double x = inv(0, 0) * du + inv(0, 1) * dv;
    const double y = inv(1, 0) * du + inv(1, 1) * dv;
    const double z = PolyValue(D, std::sqrt(x * x + y * y));
    // A vanishing polynomial value has no finite ray; give the centre ray as
    // the 3-D form does instead of dividing by zero.
    if (std::fabs(static_cast<float>(z)) <= 1e-6f) {
      out.emplace_back(0.f, 0.f);
      continue;
    }
    out.emplace_back(static_cast<float>(x / z), static_cast<float>(y / z));
  }
}

// Divides by the magnitude of the height, so the third component is 1 or -1: ray (3, 4, -2) gives
// (1.5, 2, -1), where the 2-D form gives (-1.5, -2).
void undistort_points_scaramuzza(const std::vector<cv::Point_<float>>& points, std::vector<cv::Point3_<float>>& out,
                                 cv::Mat K, cv::Mat D) {
  out.clear();
  out.reserve(points.size());
  K = AsDouble(K);
  D = AsDouble(D);
  const cv::Matx22d inv = AffineInverse(K);
  const double xc = K.at<double>(0, 2), yc = K.at<double>(1, 2);
  for (const auto& p : points) {
    const double du = p.x - xc, dv = p.y - yc;
    const double x = inv(0, 0) * du + inv(0, 1) * dv;
    const double y = inv(1, 0) * du + inv(1, 1) * dv;
    const float zf = static_cast<float>(PolyValue(D, std::sqrt(x * x + y * y)));
    const float az = std::fabs(zf);
    if (az > 1e-6f) {
      const float s = 1.0f / az;
      out.emplace_back(static_cast<float>(x) * s, static_cast<float>(y) * s, zf * s);
    } else {
      out.emplace_back(0.f, 0.f, 0.f);
    }
  }
}

void projectPoints_scaramuzza(std::vector<cv::Point3_<float>> points, cv::Mat rotation, cv::Mat translation, cv::Mat K,
                              cv::Mat D, std::vector<cv::Point_<float>>& out) {
  out.resize(points.size());
  if (points.empty()) return;
  cv::Mat R;
  if (rotation.total() == 9)
    R = AsDouble(rotation).clone().reshape(1, 3);
  else
    cv::Rodrigues(AsDouble(rotation), R);
  R = AsDouble(R);
  cv::Mat T = AsDouble(translation).reshape(1, 3);
  K = AsDouble(K);
  D = AsDouble(D);
  const cv::Matx33d r(R);
  const cv::Vec3d t(T.at<double>(0), T.at<double>(1), T.at<double>(2));
  const double c = K.at<double>(0, 0), d = K.at<double>(0, 1), e = K.at<double>(1, 0);
  const double xc = K.at<double>(0, 2), yc = K.at<double>(1, 2);
  const bool quartic = HasQuartic(D);
  for (size_t i = 0; i < points.size(); ++i) {
    const cv::Vec3d P(points[i].x, points[i].y, points[i].z);
    const cv::Vec3d p = r * P + t;
    double n = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    // On the optical axis p[0] and p[1] are 0; the floor avoids 0/0, and the point maps to (xc,
    // yc) whatever root is found.
    if (n < kEps) n = kEps;
    const double rho = quartic ? SmallestPositiveRoot(D.ptr<double>(), p[2] / n) : kNoRoot;
    const double x = (p[0] / n) * rho, y = (p[1] / n) * rho;
    out[i] = cv::Point_<float>(static_cast<float>(c * x + d * y + xc), static_cast<float>(e * x + y + yc));
  }
}

int initundistortMap_scaramuzza(cv::Mat K, cv::Mat D, cv::Size size, cv::Mat& map_x, cv::Mat& map_y, cv::Mat& new_K) {
  K = AsDouble(K);
  D = AsDouble(D);
  // On this return map_x, map_y and new_K are still as the caller passed them.
  if (!HasQuartic(D)) return -4;
  if (new_K.empty()) new_K = getOptimalNewCameraMatrix_scaramuzza(K, D, size, 3.0);
  cv::Mat nk = AsDouble(new_K);
  const double f = nk.at<double>(0, 0), cxn = nk.at<double>(0, 2), cyn = nk.at<double>(1, 2);
  const double c = K.at<double>(0, 0), d = K.at<double>(0, 1), e = K.at<double>(1, 0);
  const double xc = K.at<double>(0, 2), yc = K.at<double>(1, 2);
  cv::Mat mx = cv::Mat::zeros(size.height, size.width, CV_32FC1);
  cv::Mat my = cv::Mat::zeros(size.height, size.width, CV_32FC1);
  const double* a = D.ptr<double>();
  for (int r = 0; r < size.height; ++r) {
    float* px = mx.ptr<float>(r);
    float* py = my.ptr<float>(r);
    for (int col = 0; col < size.width; ++col) {
      const double dy = r - cyn, dx = col - cxn;
      double n = std::sqrt(dx * dx + dy * dy);
      if (n < kEps) n = kEps;
      // With a0 = -300 and f = -100, a pixel 50 from the centre has slope -2; if the higher terms
      // are small, rho is near 150.
      const double rho = SmallestPositiveRoot(a, f / n);
      const double x = (dx / n) * rho, y = (dy / n) * rho;
      px[col] = static_cast<float>(c * x + d * y + xc);
      py[col] = static_cast<float>(e * x + y + yc);
    }
  }
  map_x = mx;
  map_y = my;
  return 0;
}

// The focal entry keeps the sign of a0, on which the slopes in the map builder depend. scale must
// not be 0.
cv::Mat getOptimalNewCameraMatrix_scaramuzza(cv::Mat /*K*/, cv::Mat D, cv::Size size, double scale) {
  cv::Mat d = AsDouble(D);
  cv::Mat out = cv::Mat::eye(3, 3, CV_64F);
  const double a0 = d.empty() ? 0.0 : d.ptr<double>()[0];
  out.at<double>(0, 0) = a0 / scale;
  out.at<double>(1, 1) = a0 / scale;
  out.at<double>(0, 2) = size.width * 0.5;
  out.at<double>(1, 2) = size.height * 0.5;
  return out;
}

int solveP3(double* x, double a, double b, double c) {
  const double a2 = a * a;
  double q = (a2 - 3 * b) / 9;
  const double r = (a * (2 * a2 - 9 * b) + 27 * c) / 54;
  const double r2 = r * r;
  const double q3 = q * q * q;
  if (r2 < q3) {
    double t = r / std::sqrt(q3);
    // Rounding can push the ratio just past 1 in magnitude, where acos would return NaN.
    if (t < -1) t = -1;
    if (t > 1) t = 1;
    t = std::acos(t);
    const double a3 = a / 3;
    const double m = -2 * std::sqrt(q);
    const double two_pi = 6.283185307179586;
    x[0] = m * std::cos(t / 3) - a3;
    x[1] = m * std::cos((t + two_pi) / 3) - a3;
    x[2] = m * std::cos((t - two_pi) / 3) - a3;
    return 3;
  }
  double A = std::pow(std::fabs(r) + std::sqrt(r2 - q3), 0.3333333333333333);
  if (r >= 0) A = -A;
  // A is 0 for a triple root such as (y - 1)^3, where q / A would be 0/0.
  const double B = (A == 0) ? 0 : q / A;
  const double a3 = a / 3;
  x[0] = (A + B) - a3;
  x[1] = -0.5 * (A + B) - a3;
  const double w = 0.8660254037844386 * (A - B);
  if (std::fabs(w) < kEps) {
    x[2] = x[1];
    return 2;
  }
  x[2] = w;
  return 1;
}

// Takes y = q1 + q2 from the cubic, then factors into (x^2 + p1 x + q1)(x^2 + p2 x + q2). For x^4
// - 5x^2 + 4 the cubic has roots -5, 4 and -4; y = -5 gives q1 = -1, q2 = -4, p1 = p2 = 0 and the
// roots 1, -1, 2, -2.
std::vector<double> solve_quartic(const double& a, const double& b, const double& c, const double& d) {
  const double a3 = -b;
  const double b3 = a * c - 4 * d;
  const double c3 = -a * a * d - c * c + 4 * b * d;
  double x3[3];
  const int n = solveP3(x3, a3, b3, c3);
  double y = x3[0];
  // With n = 1 the other two entries describe a complex pair and are no candidates. Otherwise the
  // largest magnitude gives D1 its largest value before the square root.
  if (n != 1) {
    for (int i = 1; i < 3; ++i)
      if (std::fabs(x3[i]) > std::fabs(y)) y = x3[i];
  }
  double q1, q2, p1, p2;
  const double D1 = y * y - 4 * d;
  // Equal q1 and q2 would make the divisions below fail, so p1 and p2 come from their sum a and
  // product b - y.
  if (std::fabs(D1) < kEps) {
    q1 = q2 = y * 0.5;
    const double D2 = a * a - 4 * (b - y);
    if (std::fabs(D2) < kEps) {
      p1 = p2 = a * 0.5;
    } else {
      const double s = std::sqrt(D2);
      p1 = (a + s) * 0.5;
      p2 = (a - s) * 0.5;
    }
  } else {
    const double s = std::sqrt(D1);
    q1 = (y + s) * 0.5;
    q2 = (y - s) * 0.5;
    p1 = (a * q1 - c) / (q1 - q2);
    p2 = (c - a * q2) / (q1 - q2);
  }
  std::vector<double> roots;
  roots.reserve(4);
  for (int k = 0; k < 2; ++k) {
    const double p = k == 0 ? p1 : p2, q = k == 0 ? q1 : q2;
    const double disc = p * p - 4 * q;
    // A NaN from a negative square root above fails this test too, so that factor adds no roots. A
    // double root is pushed twice.
    if (disc >= 0) {
      const double s = std::sqrt(disc);
      roots.push_back((s - p) * 0.5);
      roots.push_back((-p - s) * 0.5);
    }
  }
  return roots;
}

std::vector<double> solveQuartic(double a, double b, double c, double d, double e) {
  // a must not be 0, since every coefficient is divided by it.
  const double bb = b / a, cc = c / a, dd = d / a, ee = e / a;
  return solve_quartic(bb, cc, dd, ee);
}

double Mycbrt(const double& x) { return std::pow(x, 0.3333333333333333); }
