// Camera model of the depth-processing library: distortion models, ray
// tables, ROI/binning, undistortion maps, remapping and RGB-D registration.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

// Model code of a calibration: 16 omnidirectional, 15 fisheye, 5 or 14 pinhole.
int TestDistortModel(cv::Mat K, cv::Mat D);
// Distorted pixel positions to undistorted normalised coordinates (z = 1).
void Undistort(std::vector<cv::Point_<float>>& src, std::vector<cv::Point_<float>>& dst,
               cv::Mat& K, cv::Mat& D);
// Ray table (x, y, 1/|(x, y, 1)|) per pixel from fx, fy, cx, cy, k1..k6, p1, p2, tp1..tp4
// packed as fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6, tp1, tp2, tp3, tp4.
void Undistort(float* rays, int width, int height, float* params);
