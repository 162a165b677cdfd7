/*
 * Spreads the channels of a key-point output over the pixels of their cells and lists the
 * positions whose score reaches minConfThresh. process takes a softmax across the channels,
 * rearranges the result into one plane, builds a table of x, y and score and passes it to fastNMS.
 * On the way it prints figures of the intermediate arrays and writes 0.npy and 1.npy into the
 * working directory, so each call replaces the files of the one before.
 */
#include "SuperPoint.h"

#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>
#include <xtensor/xio.hpp>
#include <xtensor/xmanipulation.hpp>
#include <xtensor/xmath.hpp>
#include <xtensor/xnpy.hpp>
#include <xtensor/xreducer.hpp>
#include <xtensor/xview.hpp>

#include "ShadowTensorXarray.h"

namespace xt {

void print_shape(const xt::xarray<float>& a) {
  for (auto d : a.shape()) std::cout << static_cast<unsigned long>(d) << " ";
  std::cout << " " << std::endl;
}

void print_sum(const xt::xarray<float>& a) {
  float sum = 0.0f;
  for (float v : a) sum += v;
  std::cout << xt::xarray<float>(sum) << std::endl;
}

void print_min_max(const xt::xarray<float>& a) {
  float lo = std::numeric_limits<float>::max();
  // lowest() is the most negative float; min() would be the smallest positive one and would win
  // over an array of negative values.
  float hi = std::numeric_limits<float>::lowest();
  for (float v : a) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  std::cout << xt::xarray<float>(lo) << " : " << xt::xarray<float>(hi) << std::endl;
}

std::shared_ptr<xt::xarray<float>> softmax(const xt::xarray<float>& a, std::size_t axis) {
  xt::xarray<float> e = xt::exp(a);
  xt::xarray<float> s = xt::sum(e, {axis});
  auto out = std::make_shared<xt::xarray<float>>(xt::xarray<float>::from_shape(a.shape()));
  // Walk every element with the index of its line's sum (axis removed).
  const auto& shape = a.shape();
  // For shape {65, 2, 3} and axis 0, outer is 1, len 65 and inner 6. Element (2, 1, 0) then sits
  // at 2 * 6 + 3 = 15 and its sum at 3.
  size_t outer = 1, inner = 1;
  for (size_t d = 0; d < axis; ++d) outer *= shape[d];
  for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
  const size_t len = shape[axis];
  for (size_t o = 0; o < outer; ++o)
    for (size_t k = 0; k < len; ++k)
      for (size_t i = 0; i < inner; ++i) {
        const size_t at = (o * len + k) * inner + i;
        // The added constant keeps the divisor above zero even when every exponential underflows,
        // at the price of results that add up to slightly less than 1.
        const double denom = static_cast<double>(s.data()[o * inner + i]) + 0.0001;
        out->data()[at] = static_cast<float>(static_cast<double>(e.data()[at]) / denom);
      }
  return out;
}

}  // namespace xt

namespace ZORVU_LITE {

using json = nlohmann::json;

SuperPoint::SuperPoint(const json& cfg) {
  initBaseConfig(cfg);
  cell = 8;
}

namespace {

void printStats(const xt::xarray<float>& a) {
  xt::print_sum(a);
  xt::print_min_max(a);
  xt::print_shape(a);
}

}  // namespace

std::shared_ptr<ResultList> SuperPoint::process(const std::vector<ShadowTensor<float>>& outputs) {
  xt::xarray<float> semi = *ShadowTensorToXarray(outputs.at(0));
  xt::dump_npy("0.npy", semi);
  auto results = std::make_shared<ResultList>();
  // Read before the squeeze, while rows and columns are still dimensions 2 and 3.
  const int h = static_cast<int>(semi.shape()[2]), w = static_cast<int>(semi.shape()[3]);
  const int H = h * cell, W = w * cell;

  semi = xt::squeeze(semi);
  printStats(semi);
  xt::xarray<float> dense = *xt::softmax(semi, 0);
  dense = xt::squeeze(dense);
  printStats(dense);
  // Channels past the first 64 are cut after the softmax, so they still count in its divisor. The
  // reshape below needs exactly cell * cell = 64 channels.
  const size_t keep = std::min<size_t>(64, dense.shape()[0]);
  xt::xarray<float> nodust = xt::view(dense, xt::range(0, keep));
  printStats(nodust);

  xt::xarray<float> heat = xt::transpose(nodust, {1, 2, 0});
  heat.reshape({size_t(H / cell), size_t(W / cell), size_t(cell), size_t(cell)});
  // Brings the row inside a cell next to the cell row, so the final reshape interleaves
  // neighbouring cells. Channel 10 of cell (1, 2) lands at row 1 * 8 + 1 = 9, column 2 * 8 + 2 =
  // 18.
  heat = xt::transpose(heat, {0, 2, 1, 3});
  heat.reshape({size_t(H / cell) * cell, size_t(W / cell) * cell});
  xt::dump_npy("1.npy", heat);

  std::vector<size_t> hits;
  for (size_t p = 0; p < heat.size(); ++p)
    if (heat.data()[p] >= minConfThresh) hits.push_back(p);
  if (hits.empty()) return results;

  const size_t cols = heat.shape()[1];
  xt::xarray<float> table = xt::zeros<float>({size_t(3), hits.size()});
  for (size_t k = 0; k < hits.size(); ++k) {
    // Splits the flat position: with 640 columns, 1285 becomes x = 5 and y = 2.
    table(0, k) = static_cast<float>(hits[k] % cols);
    table(1, k) = static_cast<float>(hits[k] / cols);
    table(2, k) = heat.data()[hits[k]];
  }
  fastNMS(table, H, W);
  return nullptr;
}

std::shared_ptr<ResultList> SuperPoint::fastNMS(const xt::xarray<float>& candidates, int H, int W) {
  xt::xarray<int> grid = xt::zeros<int>({size_t(H), size_t(W)});
  xt::xarray<int> inds = xt::zeros<int>({size_t(H), size_t(W)});
  (void)grid;
  (void)inds;
  printStats(candidates);
  return nullptr;
}

}  // namespace ZORVU_LITE
