// Temperature readings of the emulated camera: the device temperature and
// the limit register, as IEEE floats in the register words.
#include <cstring>

#include "gige_emulator.h"

namespace ovemu {

namespace {
uint32_t floatWord(float f) {
  uint32_t w = 0;
  std::memcpy(&w, &f, sizeof(w));
  return w;
}
}  // namespace

void GigeEmulator::SetTemperature(float device_celsius, float limit_celsius) {
  SetRegister(kTemperatureReg, floatWord(device_celsius));
  SetRegister(kTemperatureLimitReg, floatWord(limit_celsius));
}

}  // namespace ovemu
