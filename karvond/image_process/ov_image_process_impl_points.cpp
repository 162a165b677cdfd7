// Distortion-model detection and point undistortion (pinhole, fisheye,
// omnidirectional) used to build the per-pixel ray tables.
#include <cmath>

#include "ov_image_process_impl.h"
#include "scaramuzza_model.h"

namespace {

// Turns pixel positions into normalised ray coordinates by inverting the lens distortion
// numerically. TestDistortModel picks the model from the shape and values of K and D, and the
// point-list Undistort sends each point to the matching inverse. The table Undistort skips
// detection and applies the pinhole inverse to each pixel. Coefficients start at zero, so a short
// or empty D simply switches the missing terms off.
struct PinholeCoeffs {
  double k[14] = {0};
};

// Fixed-point inversion of the rational + tangential + thin-prism model; the
// estimate that made the error grow is kept, and a divergent estimate falls
// back to the distorted position.
inline void PinholeInverse(double u, double v, double fx, double fy, double cx, double cy, double ifx, double ify,
                           const double* k, double& ox, double& oy) {
  const double k1 = k[0], k2 = k[1], p1 = k[2], p2 = k[3], k3 = k[4], k4 = k[5], k5 = k[6], k6 = k[7], s1 = k[8],
               s2 = k[9], s3 = k[10], s4 = k[11];
  const double x0 = (u - cx) * ifx, y0 = (v - cy) * ify;
  double x = x0, y = y0;
  double prev = 100000.0;
  // Each round divides out the distortion at the current estimate, then distorts the result again
  // to measure the error in pixels. With only k1 = 0.1, x0 = 0.5 and fx = 500, the first round
  // gives x = 0.4878, which maps back about 0.29 pixels off, so another round follows. The 1e-10
  // terms keep an exactly zero denominator from dividing.
  for (int it = 0; it < 20; ++it) {
    double r2 = x * x + y * y;
    const double icdist = (1 + ((k6 * r2 + k5) * r2 + k4) * r2) / (1 + ((k3 * r2 + k2) * r2 + k1) * r2 + 1e-10);
    const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x) + s1 * r2 + s2 * r2 * r2;
    const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y + s3 * r2 + s4 * r2 * r2;
    x = (x0 - dx) * icdist;
    y = (y0 - dy) * icdist;
    r2 = x * x + y * y;
    const double c = (1 + ((k3 * r2 + k2) * r2 + k1) * r2) / (1 + ((k6 * r2 + k5) * r2 + k4) * r2 + 1e-10);
    const double xd = x * c + 2 * p1 * x * y + p2 * (r2 + 2 * x * x) + s1 * r2 + s2 * r2 * r2;
    const double yd = y * c + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y + s3 * r2 + s4 * r2 * r2;
    const double ex = xd * fx + cx - u, ey = yd * fy + cy - v;
    const double e = std::sqrt(ex * ex + ey * ey);
    if (it == 19) break;
    if (e < 0.01) break;
    if (e > prev) break;
    prev = e;
  }
  // The limit is in normalised units, not pixels, and one coordinate beyond it resets both.
  if (std::fabs(x - x0) > 1 || std::fabs(y - y0) > 1) {
    x = x0;
    y = y0;
  }
  ox = x;
  oy = y;
}

inline void FisheyeInverse(double u, double v, double cx, double cy, double ifx, double ify, const double* k,
                           double& ox, double& oy) {
  const double x0 = (u - cx) * ifx, y0 = (v - cy) * ify;
  double theta_d = std::sqrt(x0 * x0 + y0 * y0);
  theta_d = std::min(std::max(theta_d, -1.5707963), 1.5707963);
  double scale = 1.0;
  // Near the centre the ratio tends to 1, and skipping the division avoids 0 / 0 at the centre
  // itself.
  if (theta_d > 1e-8) {
    double theta = theta_d;
    // Newton's method on the angle polynomial, with fp as its derivative. With all coefficients
    // zero, theta stays 0.5 for x0 = 0.5, y0 = 0, and the scale tan(0.5) / 0.5 = 1.0926 gives ox =
    // 0.5463.
    for (int j = 0; j < 20; ++j) {
      const double t2 = theta * theta, t4 = t2 * t2, t6 = t4 * t2, t8 = t6 * t2;
      const double f = theta * (1 + k[0] * t2 + k[1] * t4 + k[2] * t6 + k[3] * t8) - theta_d;
      const double fp = 1 + 3 * k[0] * t2 + 5 * k[1] * t4 + 7 * k[2] * t6 + 9 * k[3] * t8;
      const double step = f / fp;
      theta -= step;
      if (std::fabs(step) < 1e-8) break;
    }
    scale = std::tan(theta) / theta_d;
  }
  ox = x0 * scale;
  oy = y0 * scale;
}

}  // namespace

// The order of the tests matters: a K with 1 at (1, 1) gives 16 whatever D holds, and a
// coefficient above 1e10 marks fisheye before the count is looked at. That marker has to sit
// behind the first four coefficients, since FisheyeInverse uses those as they are. An empty D
// yields 14.
int TestDistortModel(cv::Mat K, cv::Mat D) {
  cv::Mat k, d;
  K.convertTo(k, CV_64F);
  if (std::fabs(k.at<double>(1, 1) - 1.0) < 1e-5) return 16;
  if (!D.empty()) {
    D.convertTo(d, CV_64F);
    if (!d.isContinuous()) d = d.clone();
    const double* p = d.ptr<double>();
    for (size_t i = 0; i < d.total(); ++i)
      if (p[i] > 1e10) return 15;
  }
  if (D.total() == 5) return 5;
  return 14;
}

void Undistort(std::vector<cv::Point_<float>>& src, std::vector<cv::Point_<float>>& dst, cv::Mat& K, cv::Mat& D) {
  dst.resize(src.size());
  cv::Mat k;
  K.convertTo(k, CV_64F);
  PinholeCoeffs c;
  if (!D.empty()) {
    cv::Mat d;
    D.convertTo(d, CV_64F);
    if (!d.isContinuous()) d = d.clone();
    // Up to 14 values are copied, of which the pinhole inverse reads the first 12 and the fisheye
    // inverse the first 4.
    const size_t n = std::min<size_t>(d.total(), 14);
    for (size_t i = 0; i < n; ++i) c.k[i] = d.ptr<double>()[i];
  }
  const int model = TestDistortModel(K, D);
  if (model == 16) {
    cv::Mat d;
    D.convertTo(d, CV_64F);
    undistort_points_scaramuzza(src, dst, k, d);
    return;
  }
  const double fx = k.at<double>(0, 0), fy = k.at<double>(1, 1);
  const double cx = k.at<double>(0, 2), cy = k.at<double>(1, 2);
  const double ifx = 1.0 / fx, ify = 1.0 / fy;
  for (size_t i = 0; i < src.size(); ++i) {
    double x, y;
    if (model == 15)
      FisheyeInverse(src[i].x, src[i].y, cx, cy, ifx, ify, c.k, x, y);
    else
      PinholeInverse(src[i].x, src[i].y, fx, fy, cx, cy, ifx, ify, c.k, x, y);
    dst[i] = cv::Point_<float>(static_cast<float>(x), static_cast<float>(y));
  }
}

// params holds 16 floats: fx, fy, cx, cy and 12 coefficients in the pinhole order. rays must have
// room for 3 * width * height floats.
void Undistort(float* rays, int width, int height, float* params) {
  const double fx = params[0], fy = params[1], cx = params[2], cy = params[3];
  double k[12];
  for (int i = 0; i < 12; ++i) k[i] = params[4 + i];
  const double ifx = 1.0 / fx, ify = 1.0 / fy;
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      double x, y;
      PinholeInverse(j, i, fx, fy, cx, cy, ifx, ify, k, x, y);
      float* r = rays + 3 * (static_cast<size_t>(i) * width + j);
      r[0] = static_cast<float>(x);
      r[1] = static_cast<float>(y);
      // The third value is the inverse length of (x, y, 1), not a z of 1. For x = 0, y = 0.75 it
      // is 0.8, and multiplying (x, y, 1) by it gives the unit ray.
      r[2] = static_cast<float>(1.0 / std::sqrt(x * x + y * y + 1));
    }
  }
}
