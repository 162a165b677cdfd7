// Byte framing of rule-defined wire protocols: cutting received bytes into
// frames, wrapping payloads for sending, byte literals and hex text.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/RuleLint.h"
#include "rules/RuleModel.h"

namespace result_dispatcher {
namespace rule {

FrameIn ParseFrameIn(const nlohmann::json& value, const std::string& path, const Diag& diag);
FrameOut ParseFrameOut(const nlohmann::json& value, const std::string& path, const Diag& diag);

// Cuts the next frame from the front of buffer; false when none is complete
// (or the buffered bytes were dropped as oversize or malformed).
bool PopFrameFromBuffer(std::string& buffer, const FrameIn& rule, std::string& frame);
std::string EncodeFrame(const std::string& payload, const FrameOut& rule, bool* truncated = nullptr);

std::string DecodeBytesLiteral(const std::string& text);
std::string BytesToHex(const std::string& bytes);
std::string HexToBytes(const std::string& text);
std::vector<std::string> SplitChar(const std::string& text, char sep);

}  // namespace rule
}  // namespace result_dispatcher
