// Stock-state result model: the one place that reads the per-slot result of
// the stock-state algorithm ("FernoVask") and its legacy form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace result_dispatcher {
namespace fernovask {

int LegacyState(const nlohmann::json& entry);
bool ValidBox(const nlohmann::json& box);
nlohmann::json Slot(int state, const nlohmann::json& coverage, int type);
nlohmann::json Details(const nlohmann::json& result, const std::string& slot);
// What Details copies, in place: the slot object's box list, or the one
// legacy box (both null when the slot has none). Valid while result lives.
struct DetailsView {
  const nlohmann::json* list = nullptr;
  const nlohmann::json* single = nullptr;
};
DetailsView FindDetails(const nlohmann::json& result, const std::string& slot);
nlohmann::json RepresentativeBox(const nlohmann::json& details);
nlohmann::json LegacyResult(const nlohmann::json& result);
bool IsSlot(const std::string& name, const nlohmann::json& value);

}  // namespace fernovask
}  // namespace result_dispatcher
