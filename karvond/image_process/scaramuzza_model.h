// Omnidirectional polynomial camera model: back-projection, projection,
// undistortion maps and the polynomial root solvers they rely on.
// K holds the affine terms [[c, d, xc], [e, 1, yc]]; D holds a0, (unused), a2,
// a3, a4, ... of f(rho) = a0 + a2 rho^2 + a3 rho^3 + a4 rho^4 + ...
#pragma once

#include <vector>

#include <opencv2/core.hpp>

void undistort_points_scaramuzza(const std::vector<cv::Point_<float>>& points, std::vector<cv::Point_<float>>& out,
                                 cv::Mat K, cv::Mat D);
void undistort_points_scaramuzza(const std::vector<cv::Point_<float>>& points, std::vector<cv::Point3_<float>>& out,
                                 cv::Mat K, cv::Mat D);

void projectPoints_scaramuzza(std::vector<cv::Point3_<float>> points, cv::Mat rotation, cv::Mat translation, cv::Mat K,
                              cv::Mat D, std::vector<cv::Point_<float>>& out);

// Returns 0; -4 when D has fewer than 5 coefficients or a4 is 0 (no quartic).
int initundistortMap_scaramuzza(cv::Mat K, cv::Mat D, cv::Size size, cv::Mat& map_x, cv::Mat& map_y, cv::Mat& new_K);

cv::Mat getOptimalNewCameraMatrix_scaramuzza(cv::Mat K, cv::Mat D, cv::Size size, double scale);

// Real roots of y^3 + a y^2 + b y + c = 0. Returns 3 (three real roots), 2
// (x[1] is a double root) or 1 (x[1] +- i x[2] is a complex pair).
int solveP3(double* x, double a, double b, double c);
// Real roots of x^4 + a x^3 + b x^2 + c x + d = 0.
std::vector<double> solve_quartic(const double& a, const double& b, const double& c, const double& d);
// Real roots of a x^4 + b x^3 + c x^2 + d x + e = 0.
std::vector<double> solveQuartic(double a, double b, double c, double d, double e);
double Mycbrt(const double& x);
