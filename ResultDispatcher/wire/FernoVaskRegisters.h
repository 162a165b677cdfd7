// The stock-state result ("FernoVask") as holding registers for PLCs: one
// register per numbered slot, in slot order, holding the legacy state code
// plus one (65535 for a negative code). Pure function, shared by the legacy
// Modbus server, its benchmark and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace result_dispatcher {

constexpr uint16_t kFernoVaskInvalidRegister = 0xFFFF;

// Invalid JSON, a root that is no object, or no numbered slot: empty. A
// "result" or "results" member holding the object as JSON text stands for
// the root.
std::vector<uint16_t> ExtractFernoVaskRegisters(const std::string& text);

}  // namespace result_dispatcher
