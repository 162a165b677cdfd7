/*
 * Copies the package into device memory and publishes its place as a 512-byte text padded with
 * zeros, so no older text shows through.
 */
#include "emulator_device_files.h"

#include <cstdio>

namespace ovemu {

void InstallDescription(GigeEmulator& emu, const std::string& name, const std::vector<uint8_t>& package,
                        uint32_t address) {
  emu.AddMemory(address, package.size());
  emu.SetMemory(address, package);
  char url[512];
  // 4096 bytes at 0x20000000 give "Local:<name>;20000000;1000".
  std::snprintf(url, sizeof(url), "Local:%s;%X;%zX", name.c_str(), address, package.size());
  SetFirstUrl(emu, url);
}

void SetFirstUrl(GigeEmulator& emu, const std::string& url) {
  std::vector<uint8_t> bytes(512, 0);
  for (size_t i = 0; i < url.size() && i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(url[i]);
  emu.SetMemory(kFirstUrlRegister, bytes);
}

}  // namespace ovemu
