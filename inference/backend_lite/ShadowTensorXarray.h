// Copy of a float tensor into an xtensor array (the heads work on arrays).
#pragma once

#include <memory>

#include <xtensor/xarray.hpp>

#include "zorvu_lite/ShadowTensor.h"

// Shape (dim0, dim1, dim2, dim3), row-major; the array owns its own copy.
std::shared_ptr<xt::xarray<float>> ShadowTensorToXarray(const ShadowTensor<float>& tensor);
