// Process-wide configuration store of the camera library. Holds so far what
// the device layer needs of it: the calibration array reader and the whole
// file text helper.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "ov_rwlock.h"

namespace ZTAPI {

class Config {
 public:
  static Config* getInstance();

  // Numbers of the array under `key` of a JSON object text into dest[0..17]:
  // count is set to 0 first and counts what was stored (at most 18).
  // -2 (dest and count untouched) when the text is no object, lacks the key
  // or the key holds no array.
  int GetIntrJsonValue(const std::string& json, const std::string& key, float* dest, int& count);
  // Writes text to path (created or truncated), or reads the whole file into
  // text (empty when it cannot be opened). Always 0.
  int OperateFileString(std::string& text, std::string& path, bool write);

  std::string param_root;
  std::map<std::string, std::vector<std::string>> text_lists;

 private:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
};

}  // namespace ZTAPI
