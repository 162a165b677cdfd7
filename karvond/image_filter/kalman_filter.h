// Temporal Kalman filter: per-pixel constant-velocity state kept in the
// processing handle, on the GPU (KalmanFilter_CL) or the CPU (KalmanCpu).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"

struct real_kalman {
  float x[2] = {0.0f, 0.0f};
  float P[4] = {1000000.0f, 0.0f, 0.0f, 1000000.0f};
  float err_array[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float EMA = 10.0f;
  int32_t err_array_idx = 0;
};

// One frame's update of one pixel; returns the value to output (before the
// 16-bit conversion). d_double selects the CPU engine's scaled error.
float KalmanUpdate(real_kalman& k, float z, float s);

class KalmanCpu : public qv::param_handle_base {
 public:
  explicit KalmanCpu(size_t n) : records(n) {}
  ~KalmanCpu() override {}
  std::vector<real_kalman> records;
};

class KalmanFilter_CL : public Kernel_Param {
 public:
  KalmanFilter_CL();
  ~KalmanFilter_CL() override;
  int work(cv::Mat& in, cv::Mat* out, float rest_diff);
  int initial_memory();
  void uninitial_memory();
  static std::string& kalman();

  int64_t cols = 0;
  int64_t rows = 0;
  cl_mem P_buf = nullptr;
  cl_mem x_buf = nullptr;
  cl_mem EMA_buf = nullptr;
  cl_mem err_array_buf = nullptr;
  cl_mem err_array_idx_buf = nullptr;
};
