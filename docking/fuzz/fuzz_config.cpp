// Configuration documents from hosts and from the configuration file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto instance = qhfuzz::freshInstance("config");
  algPlatform_QH::QuorlHarbent* obj = instance.get();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int rc = obj->setParam(text);
  if (rc == 0) {
    // An accepted configuration reads back as an accepted document.
    auto doc = nlohmann::json::parse(*obj->getParam());
    doc["save"] = false;
    if (obj->setParam(doc.dump()) != 0) __builtin_trap();
  }
  return 0;
}
