// A model folder's config.json as the back end resolves it (resolvePackage),
// each input in a fresh folder holding one package of each suffix. Checks: a
// resolved folder names a regular file directly inside it with a package
// suffix, fixed sizes that are positive and spelled in the text; a refusal
// is an exception of the standard kinds.
#include <ftw.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "ModelPackage.h"

namespace fs = std::filesystem;
using zorvu::v3::internal::PackageLocation;
using zorvu::v3::internal::resolvePackage;

namespace {
int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char tmpl[] = "/tmp/ov_fuzz_model_dir_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 0;
  const fs::path dir(tmpl);
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(dir / "config.json", std::ios::binary) << text;
  for (const char* f : {"model.zorvur3", "model.zorvu3", "model.txt"}) std::ofstream(dir / f) << "x";
  fs::create_directory(dir / "sub.zorvur3");
  try {
    const PackageLocation loc = resolvePackage(dir.string());
    const std::string ext = loc.packagePath.extension().string();
    if (loc.packagePath.parent_path() != dir || !fs::is_regular_file(loc.packagePath)) __builtin_trap();
    if (ext != ".zorvur3" && ext != ".zorvu3") __builtin_trap();
    if (!loc.fixedInputWidth || !loc.fixedInputHeight) __builtin_trap();
    for (const uint32_t v : {uint32_t(*loc.fixedInputWidth), uint32_t(*loc.fixedInputHeight)})
      if (v == 0 || text.find(std::to_string(v)) == std::string::npos) __builtin_trap();
  } catch (const std::exception&) {}
  nftw(tmpl, removeOne, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
