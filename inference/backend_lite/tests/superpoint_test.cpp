// Key-point head: pixel shuffle, thresholds, the diagnostic .npy files (read
// back by the published NumPy format) and the array helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "SuperPoint.h"
#include "lite_test_util.h"

using namespace ZORVU_LITE;
using namespace litetest;
using json = nlohmann::json;

namespace {

// A version 1.0 .npy file: magic, version, little-endian header length, a
// Python dict literal padded with blanks to a 64-byte boundary and ending in
// a newline, then the data.
struct Npy {
  std::string descr;
  bool fortran = true;
  std::vector<size_t> shape;
  std::vector<float> data;
};

Npy readNpy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Npy n;
  EXPECT_GE(bytes.size(), 10u);
  EXPECT_EQ(bytes.substr(0, 6), "\x93NUMPY");
  EXPECT_EQ(bytes[6], 1);
  EXPECT_EQ(bytes[7], 0);
  const size_t hlen = uint8_t(bytes[8]) | size_t(uint8_t(bytes[9])) << 8;
  const std::string header = bytes.substr(10, hlen);
  EXPECT_EQ((10 + hlen) % 64, 0u);
  EXPECT_EQ(header.back(), '\n');
  std::smatch m;
  if (std::regex_search(header, m, std::regex("'descr': '([^']*)'"))) n.descr = m[1];
  n.fortran = header.find("'fortran_order': True") != std::string::npos;
  if (std::regex_search(header, m, std::regex("'shape': \\(([^)]*)\\)"))) {
    std::stringstream s(m[1]);
    for (std::string d; std::getline(s, d, ',');)
      if (d.find_first_not_of(' ') != std::string::npos) n.shape.push_back(std::stoul(d));
  }
  n.data.resize((bytes.size() - 10 - hlen) / 4);
  std::memcpy(n.data.data(), bytes.data() + 10 + hlen, n.data.size() * 4);
  return n;
}

SuperPoint head(float thresh) {
  return SuperPoint(json{{"class_names", {{"kp", 0}}}, {"conf_thresh", {{"kp", thresh}}}});
}

// Softmax over the 65 channels of one cell as the head computes it.
double cellProb(const ShadowTensor<float>& semi, int c, int i, int j) {
  const int h = semi.dim2, w = semi.dim3;
  double sum = 0;
  for (int k = 0; k < 65; ++k) sum += std::exp(semi.data[(size_t(k) * h + i) * w + j]);
  return std::exp(semi.data[(size_t(c) * h + i) * w + j]) / (sum + 0.0001);
}

}  // namespace

TEST(SuperPointHead, PixelShuffleAndDiagnosticFiles) {
  ShadowTensor<float> semi = floatTensor(1, 65, 60, 80);
  for (int64_t i = 0; i < semi.count(); ++i) semi.data[i] = float((i * 7919) % 13) * 0.1f;
  semi.data[(size_t(10) * 60 + 1) * 80 + 1] = 5.0f;  // channel 10 of cell (1, 1)
  SuperPoint h = head(2.0f);                         // above every probability: no candidates
  std::shared_ptr<ResultList> out;
  StdoutOf([&] { out = h.process({semi}); });
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->empty());

  const Npy raw = readNpy("0.npy");
  EXPECT_EQ(raw.descr, "<f4");
  EXPECT_FALSE(raw.fortran);
  EXPECT_EQ(raw.shape, (std::vector<size_t>{1, 65, 60, 80}));
  EXPECT_EQ(raw.data[123], semi.data[123]);
  const Npy heat = readNpy("1.npy");
  EXPECT_EQ(heat.shape, (std::vector<size_t>{480, 640}));
  ASSERT_EQ(heat.data.size(), 480u * 640u);
  EXPECT_NEAR(heat.data[9 * 640 + 10], cellProb(semi, 10, 1, 1), 1e-6);
  EXPECT_GT(heat.data[9 * 640 + 10], 0.5f);
  for (auto [y, x] : {std::pair{0, 0}, std::pair{479, 639}, std::pair{17, 300}})
    EXPECT_NEAR(heat.data[size_t(y) * 640 + x], cellProb(semi, (y % 8) * 8 + x % 8, y / 8, x / 8), 1e-6);
}

TEST(SuperPointHead, CandidatesAtTheLowestThresholdGoToSuppression) {
  ShadowTensor<float> semi = floatTensor(1, 65, 2, 3);  // all zero: every probability 1 / 65.0001
  const float p = float(1.0 / 65.0001);
  SuperPoint h = head(p);
  std::shared_ptr<ResultList> out;
  const std::string printed = StdoutOf([&] { out = h.process({semi}); });
  EXPECT_EQ(out, nullptr);  // the pass has no key points to return yet
  // Three statistics blocks, then the candidate table's: [3, 16 x 24].
  EXPECT_NE(printed.find("3 384  \n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("65 2 3  \n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("64 2 3  \n"), std::string::npos) << printed;
}

TEST(SuperPointHead, ShapesWithoutThreeAxesFail) {
  SuperPoint h = head(0.5f);
  std::string what;
  StdoutOf([&] { StderrOf([&] { h.process({floatTensor(1, 65, 1, 4)}); }, &what); });
  EXPECT_EQ(what, "Permutation does not have the same size as shape");
  EXPECT_EQ(h.getClasses(), nullptr);
  EXPECT_TRUE(h.modelType.empty());
}

TEST(ArrayHelpers, SoftmaxAndPrints) {
  xt::xarray<float> z = xt::zeros<float>({2, 1, 1});
  auto s = xt::softmax(z, 0);
  EXPECT_EQ(s->shape(), z.shape());
  EXPECT_FLOAT_EQ((*s)(0, 0, 0), float(1.0 / 2.0001));
  EXPECT_FLOAT_EQ((*s)(1, 0, 0), float(1.0 / 2.0001));
  // No maximum subtracted: an overflowing exponential gives NaN there, 0 beside it.
  xt::xarray<float> big = {{100.0f, 0.0f}};
  auto b = xt::softmax(big, 1);
  EXPECT_TRUE(std::isnan((*b)(0, 0)));
  EXPECT_EQ((*b)(0, 1), 0.0f);
  std::string what;
  StderrOf([&] { xt::softmax(z, 3); }, &what);
  EXPECT_EQ(what, "Axis 3 out of bounds for reduction.");

  EXPECT_EQ(StdoutOf([] { xt::print_shape(xt::xarray<float>(1.0f)); }), " \n");
  EXPECT_EQ(StdoutOf([] { xt::print_shape(xt::xarray<float>::from_shape({3, 17})); }), "3 17  \n");
  const std::string mm = StdoutOf([] { xt::print_min_max(xt::xarray<float>{{-2.5f, 4.0f}}); });
  EXPECT_NE(mm.find(" : "), std::string::npos);
  EXPECT_EQ(mm.rfind("-2.5", 0), 0u) << mm;
  EXPECT_EQ(StdoutOf([] { xt::print_sum(xt::xarray<float>{{1.5f, 2.0f}}); }), " 3.5\n");
}
