// The four exported functions of the runner.
#include <iostream>

#include "OS.h"
#include "Pramfel.h"
#include "pramfel/PramfelAPI.h"

// The handle remembers its real type, so dropping the last copy runs the PramfelV2 destructor and
// releases the runtime context. A failed load throws before the message is printed.
std::shared_ptr<void> RKV2Init(const std::string& weight, bool debug) {
  auto module = std::make_shared<PramfelV2>(weight, debug);
  std::cout << "RKV2 Module Loaded!" << std::endl;
  return module;
}

std::shared_ptr<std::vector<ShadowTensor<float>>> RKV2ForwardUInt8(
    const std::shared_ptr<void>& handle, const std::vector<ShadowTensor<unsigned char>>& inputs) {
  // The cast is unchecked, so the handle must come from RKV2Init.
  auto* module = static_cast<PramfelV2*>(handle.get());
  // The result holds float tensors, so a pass-through module cannot hand uint8 inputs back as they
  // are.
  if (module->skip()) OS::fail("Cannot skip ShadowTensor of dtype uint8 in RKV2 module");
  return module->forward(inputs);
}

std::shared_ptr<std::vector<ShadowTensor<float>>> RKV2ForwardFloat32(const std::shared_ptr<void>& handle,
                                                                     const std::vector<ShadowTensor<float>>& inputs) {
  auto* module = static_cast<PramfelV2*>(handle.get());
  // A pass-through module hands back its inputs, sharing their buffers.
  if (module->skip()) return std::make_shared<std::vector<ShadowTensor<float>>>(inputs);
  return module->forward(inputs);
}

void RKV2SetDebugFlag(const std::shared_ptr<void>& handle, bool flag) {
  static_cast<PramfelV2*>(handle.get())->setDebug(flag);
}
