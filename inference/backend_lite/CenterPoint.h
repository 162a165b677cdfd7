// Centre-point head: one point per strict 3 x 3 peak of the class heat map.
#pragma once

#include <xtensor/xarray.hpp>

#include "FCN.h"

namespace ZORVU_LITE {

class CenterPoint : public VirtualHead {
 public:
  explicit CenterPoint(const nlohmann::json& cfg);
  std::shared_ptr<ResultList> process(const std::vector<ShadowTensor<float>>& outputs) override;
  // True where a cell is strictly greater than its eight neighbours; cells
  // outside the map count as 0.0. Every [n, c] plane is taken by itself.
  std::shared_ptr<xt::xarray<bool>> getLocalMaximun(const xt::xarray<float>& peaks);

  int32_t stride = 16;
};

}  // namespace ZORVU_LITE
