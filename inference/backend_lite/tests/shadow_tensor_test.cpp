// The tensor type that crosses between the lite back end and the runner.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <numeric>

#include "ShadowTensorXarray.h"
#include "zorvu_lite/ShadowTensor.h"

// Besides the member order this checks what the generate functions fill in. Moving a member would
// shift the offsets that separately built users of the type rely on.
TEST(ShadowTensor, MembersAreDeclaredInStorageOrderAndReadByName) {
  // dim1, dim2, dim3, dim0, rank, dynamic, name, dtype, data.
  using T = ShadowTensor<float>;
  EXPECT_LT(offsetof(T, dim1), offsetof(T, dim2));
  EXPECT_LT(offsetof(T, dim3), offsetof(T, dim0));
  EXPECT_LT(offsetof(T, dim0), offsetof(T, rank));
  EXPECT_LT(offsetof(T, dynamic), offsetof(T, name));
  EXPECT_LT(offsetof(T, name), offsetof(T, dtype));
  EXPECT_LT(offsetof(T, dtype), offsetof(T, data));
  EXPECT_EQ(sizeof(ShadowDtype), 4u);

  uint8_t src[18];
  // The bytes run from 1 to 18 and 1 * 2 * 3 * 3 = 18, so data[17] == 18 shows that the last
  // element was copied too.
  std::iota(src, src + 18, 1);
  auto t = generateShadowTensorUint8(src, 1, 2, 3, 3);
  EXPECT_EQ(t->dim1, 2);
  EXPECT_EQ(t->dim2, 3);
  EXPECT_EQ(t->dim3, 3);
  EXPECT_EQ(t->dim0, 1);
  EXPECT_EQ(t->rank, 4);
  EXPECT_FALSE(t->dynamic);
  EXPECT_TRUE(t->name.empty());
  EXPECT_EQ(t->dtype, ShadowUint8);
  EXPECT_EQ(t->data[17], 18);
  // The tensor has its own buffer, so the source array may go away afterwards.
  EXPECT_NE(t->data.get(), src);

  // A null source is allowed and still yields a tensor of the right type.
  EXPECT_EQ(generateShadowTensorFloat32(nullptr, 1, 1, 1, 1)->dtype, ShadowFloat32);
  EXPECT_EQ(generateShadowTensorFloat16(nullptr, 1, 1, 1, 1)->dtype, ShadowFloat16);
  EXPECT_EQ(generateShadowTensorInt8(nullptr, 1, 1, 1, 1)->dtype, ShadowInt8);
  // A zero dimension: empty buffer, nothing read from the (bogus) source.
  auto empty = generateShadowTensorUint8(reinterpret_cast<void*>(16), 1, 0, 3, 3);
  EXPECT_EQ(empty->count(), 0);
}

TEST(ShadowTensor, CopiesShareTheBuffer) {
  auto first = std::make_unique<ShadowTensor<float>>(nullptr, 1, 1, 2, 2, ShadowFloat32);
  first->data[0] = 1.0f;
  first->name = "a";
  ShadowTensor<float> copy = *first;
  EXPECT_EQ(copy.data.get(), first->data.get());
  EXPECT_EQ(copy.name, "a");
  copy.data[0] = 7.0f;
  EXPECT_EQ(first->data[0], 7.0f);
  EXPECT_EQ(first->data.use_count(), 2);
  first.reset();
  // The copy keeps the buffer alive after the first tensor is gone.
  EXPECT_EQ(copy.data.use_count(), 1);
  EXPECT_EQ(copy.data[0], 7.0f);
  std::vector<ShadowTensor<float>> list{copy, copy};
  std::vector<ShadowTensor<float>> byValue = list;
  // One owner is copy itself, two are in list and two in byValue; the temporaries used to fill
  // list are already destroyed.
  EXPECT_EQ(copy.data.use_count(), 5);
  EXPECT_EQ(byValue[1].data.get(), copy.data.get());
}

// A dimension of -1 makes the count -4. The wider element types must report it as a bad array
// length and the one-byte types as a plain allocation failure. In the last case 65536 * 65536 * 2
// is 2^33, whose low 32 bits are all 0.
TEST(ShadowTensor, BadCountsThrowTheAllocationErrors) {
  EXPECT_THROW(ShadowTensor<float>(nullptr, 1, -1, 2, 2, ShadowFloat32), std::bad_array_new_length);
  EXPECT_THROW(ShadowTensor<uint16_t>(nullptr, 1, -1, 2, 2, ShadowFloat16), std::bad_array_new_length);
  EXPECT_THROW(ShadowTensor<uint8_t>(nullptr, -1, 1, 2, 2, ShadowUint8), std::bad_alloc);
  EXPECT_THROW(ShadowTensor<int8_t>(nullptr, -1, 1, 2, 2, ShadowInt8), std::bad_alloc);
  // A product past the 32-bit range is refused, not wrapped to a small buffer.
  EXPECT_THROW(ShadowTensor<uint8_t>(nullptr, 65536, 65536, 1, 2, ShadowUint8), std::bad_alloc);
}

TEST(ShadowTensor, XarrayCopyHasTheLogicalShape) {
  auto t = generateShadowTensorFloat32(nullptr, 1, 2, 3, 4);
  for (int i = 0; i < 24; ++i) t->data[i] = float(i);
  auto a = ShadowTensorToXarray(*t);
  EXPECT_EQ(a->shape(), (xt::xarray<float>::shape_type{1, 2, 3, 4}));
  EXPECT_EQ((*a)(0, 1, 2, 3), 23.0f);
  // Row-major position: 1 * 12 + 0 * 4 + 2 = 14.
  EXPECT_EQ((*a)(0, 1, 0, 2), 14.0f);
  (*a)(0, 0, 0, 0) = 99.0f;
  // Writing to the array leaves the tensor as it was, so the two do not share memory.
  EXPECT_EQ(t->data[0], 0.0f);
}
