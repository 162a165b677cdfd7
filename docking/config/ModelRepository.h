// The model repository: one directory per algorithm and per model under a
// root (QZ5_MODEL_ROOT, default "models"), with conversion of the older flat
// layout and imports of outside model directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace algPlatform::models {

struct Binding {
  int32_t type;
  const char* name;
};
extern const Binding bindings[4];

std::mutex& RepositoryMutex();

std::filesystem::path Root();
bool ValidName(const std::string& name);
std::filesystem::path Directory(const std::string& algorithm);
std::filesystem::path ModelDirectory(const std::string& algorithm, const std::string& name);
std::string SelectedPath(const std::string& algorithm, const std::filesystem::path& base, const std::string& requested);
void MigrateFlat(const std::string& algorithm);
std::string Bind(const std::string& algorithm, const std::filesystem::path& base, const std::string& requested,
                 bool allowImport);
bool BindParameters(nlohmann::json& document, const std::string& algorithm, const std::filesystem::path& base,
                    bool allowImport);
nlohmann::json Inspect(const std::string& algorithm, const std::string& name);
void AddMetadata(nlohmann::json& document, const std::string& algorithm, bool ready, const std::string& error);

// 64-bit FNV-1a over the bytes of a text, from the repository's own starting value.
uint64_t ImportHash(const std::string& text);

}  // namespace algPlatform::models

namespace fernovask {
nlohmann::json ModelClasses(const nlohmann::json& config);
}  // namespace fernovask
