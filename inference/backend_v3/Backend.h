// NPU execution back end of the V3 model object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <xtensor/xarray.hpp>

namespace zorvu::v3::internal {

// The array has a shape of its own; nothing here keeps it equal to the shape field, so whoever
// fills one must fill the other.
struct Tensor {
  std::vector<int64_t> shape;
  xt::xarray<float> values;
};

class Backend {
 public:
  // Needed because createBackend hands out implementations through a pointer to this base.
  virtual ~Backend() = default;
  virtual std::vector<Tensor> forward(const cv::Mat& image) = 0;
  virtual void setDebug(bool debug) = 0;
  virtual void setThreads(int threads) = 0;
  virtual std::string name() const = 0;
};

std::unique_ptr<Backend> createBackend(const std::string& model, int inputWidth, int inputHeight, bool debug);

}  // namespace zorvu::v3::internal
