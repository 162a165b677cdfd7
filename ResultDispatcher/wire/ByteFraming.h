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

// The kind of a framing mode text ("raw" and "packet" are whole packets;
// unknown texts cut lines), and the one builder that sets both.
FrameKind FrameKindOf(const std::string& mode);
void SetFrameMode(FrameIn& rule, const std::string& mode);

// Cuts the next frame at pos, moving pos past what it consumed (also past
// bytes dropped as oversize or malformed); false when no frame is complete.
// The buffer itself is not changed, so a run of frames costs one pass.
// searched (optional, delimiter mode): where an earlier unsuccessful search
// of the same bytes ended, so bytes arriving piece by piece are searched once.
bool CutFrame(const std::string& buffer, size_t& pos, const FrameIn& rule, std::string& frame,
              size_t* searched = nullptr);
// Cuts the next frame from the front of buffer; false when none is complete
// (or the buffered bytes were dropped as oversize or malformed).
bool PopFrameFromBuffer(std::string& buffer, const FrameIn& rule, std::string& frame);
// Cuts every complete frame, appends them to frames and deletes the consumed
// prefix once; returns the number of frames cut.
size_t PopFrames(std::string& buffer, const FrameIn& rule, std::vector<std::string>& frames);
std::string EncodeFrame(const std::string& payload, const FrameOut& rule, bool* truncated = nullptr);

std::string DecodeBytesLiteral(const std::string& text);
std::string BytesToHex(const std::string& bytes);
std::string HexToBytes(const std::string& text);
std::vector<std::string> SplitChar(const std::string& text, char sep);

}  // namespace rule
}  // namespace result_dispatcher
