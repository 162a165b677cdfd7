// The backbone on the NPU: the runner library, loaded at run time, and the
// runner handle made from the backbone weight file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorvu_lite/ShadowTensor.h"

namespace ZORVU_LITE {

using TensorList = std::vector<ShadowTensor<float>>;

// Reaches the runner through three function pointers typed by the aliases below; tensors go in as
// unsigned char and come back as float. The defaulted destructor releases handle but does not
// close lib, which is a raw pointer.
class RKV2API {
 public:
  using InitFn = std::shared_ptr<void>(const std::string&, bool);
  using ForwardFn = std::shared_ptr<TensorList>(const std::shared_ptr<void>&,
                                                const std::vector<ShadowTensor<unsigned char>>&);
  using SetDebugFn = void(const std::shared_ptr<void>&, bool);

  RKV2API(const std::string& weight, bool debug);
  virtual ~RKV2API() = default;
  void initRKV2();
  std::shared_ptr<TensorList> forward(const std::vector<ShadowTensor<unsigned char>>& inputs);

  void* lib = nullptr;
  std::shared_ptr<void> handle;
  bool debug = false;
  // This pointer and the two after it start null, and a call through a null function pointer is
  // undefined. zorvuSetDebugFlag calls one without a check, so set-up has to fill them first.
  InitFn* rkv2Init = nullptr;
  ForwardFn* rkv2ForwardUInt8 = nullptr;
  SetDebugFn* rkv2SetDebugFlag = nullptr;
};

class StackedModule {
 public:
  StackedModule(const std::string& infDevice, const std::string& weightPath, bool debug);
  void loadRKV2Weight(const std::string& weightPath);
  std::shared_ptr<TensorList> forward(const std::vector<ShadowTensor<unsigned char>>& inputs);

  std::string infDevice;
  std::shared_ptr<RKV2API> api;
  bool debug = false;
};

}  // namespace ZORVU_LITE
