// One source for the tensor type, compiled into the runner and the lite back end.
#include "zorvu_lite/ShadowTensor.h"

#include <climits>
#include <cstring>
#include <new>

#include "ShadowTensorXarray.h"

// With a null src the elements of these plain types stay uninitialised, so the caller must fill
// the buffer before reading it, as Inferencer::preprocessRKV2() does. A zero dimension gives an
// empty buffer.
template <typename T>
ShadowTensor<T>::ShadowTensor(void* src, int d0, int d1, int d2, int d3, const ShadowDtype& type)
    : dim1(d1), dim2(d2), dim3(d3), dim0(d0), rank(4), dynamic(false), dtype(type) {
  const int64_t n = count();
  if (n < 0) {
    // Same outcome as an array new of a negative length.
    if (sizeof(T) > 1) throw std::bad_array_new_length();
    throw std::bad_alloc();
  }
  data = std::shared_ptr<T[]>(new T[static_cast<size_t>(n)]);
  if (src != nullptr && n > 0) std::memcpy(data.get(), src, static_cast<size_t>(n) * sizeof(T));
}

template <typename T>
int64_t ShadowTensor<T>::count() const {
  // Computed in 64 bits so that a product outside int32 is refused, not wrapped.
  const int64_t n = int64_t(dim0) * dim1 * dim2 * dim3;
  // For 1 x 3 x 30000 x 30000 the product is 2,700,000,000, above INT32_MAX, so the result is -1
  // and the constructor throws.
  if (n > INT32_MAX || n < INT32_MIN) return -1;
  return n;
}

// The member bodies above are templates defined in this source, so a further element type needs
// its own line here to link.
template class ShadowTensor<float>;
template class ShadowTensor<uint16_t>;
template class ShadowTensor<uint8_t>;
template class ShadowTensor<int8_t>;

// These four functions pair each element type with its matching dtype tag.
std::shared_ptr<ShadowTensor<float>> generateShadowTensorFloat32(void* src, int d0, int d1, int d2, int d3) {
  return std::make_shared<ShadowTensor<float>>(src, d0, d1, d2, d3, ShadowFloat32);
}
// Half floats travel as raw 16-bit patterns; src is copied without conversion.
std::shared_ptr<ShadowTensor<uint16_t>> generateShadowTensorFloat16(void* src, int d0, int d1, int d2, int d3) {
  return std::make_shared<ShadowTensor<uint16_t>>(src, d0, d1, d2, d3, ShadowFloat16);
}
std::shared_ptr<ShadowTensor<uint8_t>> generateShadowTensorUint8(void* src, int d0, int d1, int d2, int d3) {
  return std::make_shared<ShadowTensor<uint8_t>>(src, d0, d1, d2, d3, ShadowUint8);
}
std::shared_ptr<ShadowTensor<int8_t>> generateShadowTensorInt8(void* src, int d0, int d1, int d2, int d3) {
  return std::make_shared<ShadowTensor<int8_t>>(src, d0, d1, d2, d3, ShadowInt8);
}

std::shared_ptr<xt::xarray<float>> ShadowTensorToXarray(const ShadowTensor<float>& t) {
  using shape_t = xt::xarray<float>::shape_type;
  auto a = std::make_shared<xt::xarray<float>>(shape_t{size_t(t.dim0), size_t(t.dim1), size_t(t.dim2), size_t(t.dim3)},
                                               0.0f);
  // The byte count comes from the dimensions and not from count(), so they must still describe the
  // buffer. An empty array skips the copy.
  if (a->size() > 0) std::memcpy(a->data(), t.data.get(), a->size() * sizeof(float));
  return a;
}
