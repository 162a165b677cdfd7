// Tensors and packages for decoding tests, built by hand.
#pragma once

#include <vector>

#include "Backend.h"
#include "InferenceRecords.h"
#include "ModelPackage.h"

namespace pptest {

using namespace zorvu::v3::internal;

// Fills in storage order; missing values become zero and surplus ones are ignored, so an empty
// list gives an all-zero tensor.
inline Tensor makeTensor(std::vector<int64_t> shape, std::vector<float> values) {
  Tensor t;
  t.shape = shape;
  std::vector<size_t> s(shape.begin(), shape.end());
  t.values = xt::xarray<float>::from_shape(s);
  size_t n = t.values.size();
  for (size_t i = 0; i < n; ++i) t.values.data()[i] = i < values.size() ? values[i] : 0.0f;
  return t;
}

// rows[a] holds the channels of anchor a; builds [1, P, N] or [1, N, P].
inline Tensor prediction(const std::vector<std::vector<float>>& rows, bool channelFirst) {
  // The first row sets the channel count: at throws when there are no rows, and later rows must be
  // at least as long.
  const size_t N = rows.size(), P = rows.at(0).size();
  std::vector<float> v(N * P);
  // With 2 anchors of 6 channels, channel 1 of anchor 0 lands at 1 * 2 + 0 = 2 channel-first, or
  // at 0 * 6 + 1 = 1 otherwise.
  for (size_t a = 0; a < N; ++a)
    for (size_t c = 0; c < P; ++c) v[channelFirst ? c * N + a : a * P + c] = rows[a][c];
  return channelFirst ? makeTensor({1, int64_t(P), int64_t(N)}, v) : makeTensor({1, int64_t(N), int64_t(P)}, v);
}

inline ModelPackage package(int task, std::vector<std::string> labels, const std::string& name = "") {
  ModelPackage p;
  p.formatVersion = 3;
  p.task = task;
  p.backend = 1;
  p.labels = std::move(labels);
  p.name = !name.empty() ? name : task == 1 ? "OD26" : task == 2 ? "IS26" : task == 3 ? "RD26" : "RIS26";
  return p;
}

// Scale and padding keep their defaults.
inline ImageTransform identity(int w, int h) {
  ImageTransform t;
  t.sourceWidth = t.inputWidth = w;
  t.sourceHeight = t.inputHeight = h;
  return t;
}

}  // namespace pptest
