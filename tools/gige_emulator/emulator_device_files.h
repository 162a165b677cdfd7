// Device files of the emulated camera: the description package in device
// memory with the first-URL text that names it, and the JSON texts the host
// reads from and writes to device memory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gige_emulator.h"

namespace ovemu {

constexpr uint32_t kFirstUrlRegister = 0x0200;
constexpr uint32_t kDescriptionAddress = 0x20000000;

// Places `package` at `address` and writes "Local:<name>;<address>;<length>"
// (hexadecimal) into the first-URL register.
void InstallDescription(GigeEmulator& emu, const std::string& name, const std::vector<uint8_t>& package,
                        uint32_t address = kDescriptionAddress);
// Writes a raw first-URL text (for malformed ones).
void SetFirstUrl(GigeEmulator& emu, const std::string& url);

}  // namespace ovemu
