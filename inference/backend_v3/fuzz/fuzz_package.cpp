// Feeds arbitrary bytes to the model package decoder. The first byte picks
// the suffix (and so the back end the package must name); a refusal is an
// exception, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ModelPackage.h"

using zorvu::v3::internal::ModelPackage;
using zorvu::v3::internal::PackageLocation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  PackageLocation where;
  where.packagePath = (data[0] & 1) ? "model.zorvu3" : "model.zorvur3";
  if (data[0] & 2) {
    where.fixedInputWidth = 640;
    where.fixedInputHeight = 640;
  }
  try {
    ModelPackage p = ModelPackage::decode(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), where);
    (void)p;
  } catch (const std::exception&) {}
  return 0;
}
