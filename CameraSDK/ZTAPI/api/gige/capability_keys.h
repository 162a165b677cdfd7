// Keys of the capability texts a GigE camera keeps in its memory, in the
// order in which they are tried: of one element only the first key found
// applies.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ZTAPI {

struct ParamCapKey {
  const char* key;
  int32_t feature;
  bool is_float;
};

struct FuncCapKey {
  const char* key;
  int32_t feature;  // kAvoidIndex: no entry, sets the avoid-index flag
};

constexpr int32_t kAvoidIndex = -1;

extern const ParamCapKey kParamCapKeys[];
extern const size_t kParamCapKeyCount;
extern const FuncCapKey kFuncCapKeys[];
extern const size_t kFuncCapKeyCount;

}  // namespace ZTAPI
