// Tensor value exchanged between the lite back end and the NPU runner.
//
// Both libraries are built from this one definition: lists of tensors cross
// the runner's exported functions by value, so the layout below is part of
// that interface. Dimensions are given and taken in logical order
// (dim0, dim1, dim2, dim3) although the members are declared in another one;
// the buffer is dense and row-major in logical order and is shared by copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

enum ShadowDtype : int32_t {
  ShadowUint8 = 100,
  ShadowFloat32 = 101,
  ShadowFloat16 = 102,
  ShadowInt8 = 103,
};

template <typename T>
class ShadowTensor {
 public:
  int32_t dim1;
  int32_t dim2;
  int32_t dim3;
  int32_t dim0;
  int32_t rank;
  bool dynamic;
  std::string name;
  ShadowDtype dtype;
  std::shared_ptr<T[]> data;

  // Allocates dim0*dim1*dim2*dim3 elements and copies them from src when it
  // is not null (left uninitialised otherwise).
  ShadowTensor(void* src, int dim0, int dim1, int dim2, int dim3, const ShadowDtype& dtype);

  // Element count, or -1 when the product does not fit a signed 32-bit int.
  int64_t count() const;
};

extern template class ShadowTensor<float>;
extern template class ShadowTensor<uint16_t>;
extern template class ShadowTensor<uint8_t>;
extern template class ShadowTensor<int8_t>;

std::shared_ptr<ShadowTensor<float>> generateShadowTensorFloat32(void* src, int dim0, int dim1, int dim2, int dim3);
std::shared_ptr<ShadowTensor<uint16_t>> generateShadowTensorFloat16(void* src, int dim0, int dim1, int dim2, int dim3);
std::shared_ptr<ShadowTensor<uint8_t>> generateShadowTensorUint8(void* src, int dim0, int dim1, int dim2, int dim3);
std::shared_ptr<ShadowTensor<int8_t>> generateShadowTensorInt8(void* src, int dim0, int dim1, int dim2, int dim3);
