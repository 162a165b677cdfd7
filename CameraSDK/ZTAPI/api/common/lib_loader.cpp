#include "lib_loader.h"

#include <dlfcn.h>

namespace ZTAPI {

namespace {

void* openFirst(std::initializer_list<const char*> candidates, int extra_flags = 0) {
  for (const char* c : candidates)
    if (void* h = dlopen(c, RTLD_LAZY | extra_flags)) return h;
  return nullptr;
}

// A null handle is the process's global scope: a host that already provides
// a name gets it bound.
template <typename Sig>
std::function<Sig> bindKarvond(const char* name) {
  void* p = dlsym(LibKarvondLoader::GetInstance()->lib_handle, name);
  if (!p) return std::function<Sig>();
  return std::function<Sig>(reinterpret_cast<Sig*>(p));
}

MppEntry bindMpp(const char* name) {
  return reinterpret_cast<MppEntry>(dlsym(LibRkmppLoader::GetInstance()->lib_handle, name));
}

}  // namespace

// The close at exit leaves libKarvond mapped: the caches it keeps for the
// life of the process are reachable only from its own static data, and a
// leak check at exit must still see them referenced.
LibKarvondLoader::LibKarvondLoader() {
  lib_handle = openFirst({"libKarvond.so", "/opt/VESKO/lib/libKarvond.so"}, RTLD_NODELETE);
  tried = true;
}

LibKarvondLoader::~LibKarvondLoader() {
  if (lib_handle) dlclose(lib_handle);
}

LibKarvondLoader* LibKarvondLoader::GetInstance() {
  static std::unique_ptr<LibKarvondLoader> owner(new LibKarvondLoader());
  return owner.get();
}

LibRkmppLoader::LibRkmppLoader() {
  lib_handle = openFirst({"librockchip_mpp.so"});
  tried = true;
}

LibRkmppLoader::~LibRkmppLoader() {
  if (lib_handle) dlclose(lib_handle);
}

LibRkmppLoader* LibRkmppLoader::GetInstance() {
  static std::unique_ptr<LibRkmppLoader> owner(new LibRkmppLoader());
  return owner.get();
}

// Defined after the loaders' first use in this file, so that at exit the
// function objects go before the loaders close their libraries.
#define OV_DEFINE_QV(name, sig) std::function<sig> qv_##name = bindKarvond<sig>(#name);
OV_KARVOND_FUNCTIONS(OV_DEFINE_QV)
#undef OV_DEFINE_QV

#define OV_DEFINE_MPP(name) MppEntry name##_ = bindMpp(#name);
OV_MPP_FUNCTIONS(OV_DEFINE_MPP)
#undef OV_DEFINE_MPP

std::shared_ptr<WSAmanager> g_wsa_manager;

}  // namespace ZTAPI
