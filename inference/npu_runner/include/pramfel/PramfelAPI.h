// Exported functions of libPramfel, the NPU runner. The lite back end loads
// the library by file name and binds these names; the declarations give the
// signatures to bind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorvu_lite/ShadowTensor.h"

#define PRAMFEL_API extern "C" __attribute__((visibility("default")))

// weight: a serialized RKV2Weight message.
PRAMFEL_API std::shared_ptr<void> RKV2Init(const std::string& weight, bool debug);
PRAMFEL_API std::shared_ptr<std::vector<ShadowTensor<float>>> RKV2ForwardUInt8(
    const std::shared_ptr<void>& handle, const std::vector<ShadowTensor<unsigned char>>& inputs);
PRAMFEL_API std::shared_ptr<std::vector<ShadowTensor<float>>> RKV2ForwardFloat32(
    const std::shared_ptr<void>& handle, const std::vector<ShadowTensor<float>>& inputs);
PRAMFEL_API void RKV2SetDebugFlag(const std::shared_ptr<void>& handle, bool flag);
