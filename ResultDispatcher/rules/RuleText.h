// Small helpers shared by the rule classes: lenient readers of rule-file JSON,
// ASCII trimming and case folding, numeric reading, clock text, log previews
// and the one logger every rule class writes to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace spdlog {
class logger;
}

namespace result_dispatcher {
namespace rule {

bool PickBool(const nlohmann::json& obj, const std::string& key, bool def);
int32_t PickInt(const nlohmann::json& obj, const std::string& key, int32_t def);
std::string PickString(const nlohmann::json& obj, const std::string& key, const std::string& def);
std::string AsTemplate(const nlohmann::json& value);

std::string TrimAscii(const std::string& text);
std::string LowerAscii(std::string text);
inline std::string TrimText(const std::string& text) { return TrimAscii(text); }
inline std::string LowerText(std::string text) { return LowerAscii(std::move(text)); }

double NumberArg(const std::vector<std::string>& args, size_t pos, double def);
std::string NowFormatted(const char* format);
int32_t ToInt(const std::string& text, int32_t fallback);
std::string Preview(const std::string& text);

// The shared module logger "ResultDispatcherRule"; may be null.
std::shared_ptr<spdlog::logger> RuleLogger();

}  // namespace rule
}  // namespace result_dispatcher
