// An emulated GigE camera with every feature register the device object
// reads present (0 unless set), including the IMU's.
#pragma once
#include <memory>

#include "device_component.h"
#include "gige_emulator.h"

namespace camtest {

inline std::unique_ptr<ovemu::GigeEmulator> EmulatedCamera(const ovemu::EmulatorConfig& cfg) {
  auto e = std::make_unique<ovemu::GigeEmulator>(cfg);
  for (const auto& p : ZTAPI::CUS_REG) {
    uint32_t v;
    if (!e->GetRegister(p.second, v)) e->SetRegister(p.second, 0);
  }
  for (uint32_t r : {0x10003100u, 0x10003230u, 0x10003234u, 0x10003238u}) e->SetRegister(r, 0);
  e->SetRegister(0x40002508, 1);  // an IMU of type 1
  return e;
}

}  // namespace camtest
