#include "config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ZTAPI {

Config* Config::getInstance() {
  static Config instance;
  return &instance;
}

int Config::GetIntrJsonValue(const std::string& json, const std::string& key, float* dest, int& count) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return -2;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return -2;
  count = 0;
  for (const auto& v : *it) {
    if (count >= 18) break;
    if (!v.is_number()) continue;
    dest[count++] = v.get<float>();
  }
  return 0;
}

int Config::OperateFileString(std::string& text, std::string& path, bool write) {
  if (write) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return 0;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    text.clear();
    return 0;
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return 0;
}

}  // namespace ZTAPI
