// Key-point head and the array helpers it prints with. No model type of the
// inferencer builds this head; it decodes a key-point output into a
// full-resolution heat map and collects the candidates.
#pragma once

#include <xtensor/xarray.hpp>

#include "FCN.h"

namespace ZORVU_LITE {

class SuperPoint : public VirtualHead {
 public:
  explicit SuperPoint(const nlohmann::json& cfg);
  std::shared_ptr<ResultList> process(const std::vector<ShadowTensor<float>>& outputs) override;
  // Suppression of neighbouring candidates; prints the table's statistics.
  std::shared_ptr<ResultList> fastNMS(const xt::xarray<float>& candidates, int H, int W);

  int32_t cell = 8;
  int32_t border = 4;  // not read by any step
};

}  // namespace ZORVU_LITE

namespace xt {
void print_shape(const xt::xarray<float>& a);
void print_sum(const xt::xarray<float>& a);
void print_min_max(const xt::xarray<float>& a);
// exp(a) / (sum of exp(a) along axis + 0.0001); the maximum is not subtracted.
std::shared_ptr<xt::xarray<float>> softmax(const xt::xarray<float>& a, std::size_t axis);
}  // namespace xt
