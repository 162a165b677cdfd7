/*
 * Runs the backbone through a runner library that is loaded at run time. StackedModule checks the
 * device, parses the weight file and passes the weight inside it to RKV2API, which creates the
 * handle. Each forward() call then goes through that handle.
 */
#include "StackedModule.h"

#include <dlfcn.h>

#include <fstream>

#include "OS.h"
#include "zorvu_instance.pb.h"

namespace ZORVU_LITE {

RKV2API::RKV2API(const std::string& weight, bool dbg) {
  // Must come first: rkv2Init has no target until the library is loaded and its symbols are bound.
  initRKV2();
  debug = dbg;
  handle = rkv2Init(weight, debug);
}

namespace {

template <typename Fn>
Fn* bind(void* lib, const char* name) {
  // Clears any older error, so the text read after a failed dlsym() belongs to this lookup.
  dlerror();
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    const char* err = dlerror();
    OS::errorMessage(err ? err : std::string("undefined symbol: ") + name);
  }
  // Nothing checks the signature, so Fn must match the exported function exactly.
  return reinterpret_cast<Fn*>(sym);
}

}  // namespace

void RKV2API::initRKV2() {
  // The runner stays loaded for the life of the process: later handles reuse
  // the mapping, and tensors it made may outlive every handle.
  lib = dlopen("libPramfel.so", RTLD_LAZY);
  if (lib == nullptr) {
    const char* err = dlerror();
    OS::errorMessage(err ? err : "cannot load libPramfel.so");
  }
  rkv2Init = bind<InitFn>(lib, "RKV2Init");
  rkv2ForwardUInt8 = bind<ForwardFn>(lib, "RKV2ForwardUInt8");
  rkv2SetDebugFlag = bind<SetDebugFn>(lib, "RKV2SetDebugFlag");
}

std::shared_ptr<TensorList> RKV2API::forward(const std::vector<ShadowTensor<unsigned char>>& inputs) {
  return rkv2ForwardUInt8(handle, inputs);
}

StackedModule::StackedModule(const std::string& device, const std::string& weightPath, bool dbg)
    : infDevice(device), debug(dbg) {
  if (infDevice != "RKV2") OS::errorMessage("inf device type" + infDevice + " not supported!");
  loadRKV2Weight(weightPath);
}

void StackedModule::loadRKV2Weight(const std::string& weightPath) {
  std::ifstream in(weightPath, std::ios::binary);
  ZorvuWeight w;
  // Covers both a file that does not open and one that does not parse.
  if (!in || !w.ParseFromIstream(&in)) OS::errorMessage("Failed to parse zorvu weight! " + weightPath);
  api = std::make_shared<RKV2API>(w.weight(), debug);
}

std::shared_ptr<TensorList> StackedModule::forward(const std::vector<ShadowTensor<unsigned char>>& inputs) {
  return api->forward(inputs);
}

}  // namespace ZORVU_LITE
