// Calibration JSON text through InitIntriFromJsonString: a camera model is
// built or the text is refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ov_image_process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  void* handle = nullptr;
  InitIntriFromJsonString(&handle, text.c_str(), 64, 48, 96, 72);
  if (handle != nullptr) ReleaseHandle(&handle);
  return 0;
}
