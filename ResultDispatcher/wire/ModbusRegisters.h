// Register images of rule-defined Modbus endpoints: a framed reply or a
// forwarded payload turned into 16-bit holding registers (pure functions,
// shared by the servers, the register writer and the fuzz target).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace result_dispatcher {
namespace rule {

// A number as one register: negatives 0, above 65535 saturated, NaN 0,
// otherwise truncated toward zero.
uint16_t ModbusRegisterOf(double x);
// Reply of a rule trigger: {"result":..,"pos":"a;b;.."}, other objects
// walked, arrays element by element, anything else a number list.
std::vector<uint16_t> ModbusReplyToRegisters(const std::string& reply);
// Payload of a rule publisher: modes "string", "text", "bytes" pack the bytes
// behind a length register; any other mode reads numbers.
std::vector<uint16_t> ModbusPayloadToRegisters(const std::string& payload, const std::string& mode);

// Text as registers: its length n (at most max_bytes) in the first, then the
// first n bytes two per register, the earlier byte high; an odd last byte
// gets a low half of 0.
std::vector<uint16_t> PackTextRegisters(const std::string& text, size_t max_bytes);

// A holding-register write as a Modbus server receives it.
struct ModbusWriteRequest {
  int function = 0;  // 6 or 16
  int address = 0;
  int quantity = 0;  // 1 for code 6; the quantity field of code 16
  std::vector<uint16_t> values;
};
// pdu starts at the function code. Code 16 carries min(quantity, byte
// count / 2) values, as far as the PDU reaches. false for any other code or
// a PDU shorter than its fixed fields.
bool ParseModbusWriteRequest(const uint8_t* pdu, size_t len, ModbusWriteRequest& out);

}  // namespace rule
}  // namespace result_dispatcher
