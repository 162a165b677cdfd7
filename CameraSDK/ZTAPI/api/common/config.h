// Process-wide configuration store of the camera library: the parameter
// root with its index of per-camera directories, whole-file text helpers,
// the JSON validity check and the calibration array reader.
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "ov_rwlock.h"

namespace ZTAPI {

class Config {
 public:
  static Config* getInstance();

  // Normalises root in place (empty: "./params/"; a final "\" becomes "/",
  // a missing final separator is added), stores it and indexes the
  // directories directly under it with their regular files.
  void Init(std::string& root);
  // Directory of a GigE-class camera: "camera_<model>_<id>_<index>" under the
  // root, else the model's default directory "camera_<model>".
  bool GetGigeParamPath(const std::string& id, int index, int32_t device_type, std::string& out);
  // Path of a file in a Jel6 camera's directory, else in "camera_Jel6".
  bool GetJel6ParamPath(const std::string& camera_key, const std::string& file_name, std::string& out);
  // Default directory of a camera key: the key cut at its second underscore.
  bool DefaultDirOf(const std::string& camera_key, std::string& out) const;
  bool Initialised() const { return initialised.load(); }
  const std::string& Root() const { return root; }
  const std::map<std::string, std::vector<std::string>>& DirectoryIndex() const { return directory_index; }

  // Numbers of the array under `key` of a JSON object text into dest[0..17]:
  // count is set to 0 first and counts what was stored (at most 18).
  // -2 (dest and count untouched) when the text is no object, lacks the key
  // or the key holds no array; -1 when the text does not parse.
  int GetIntrJsonValue(const std::string& json, const std::string& key, float* dest, int& count);
  // Sets "ZoneIndex" of an algorithm parameter text to `index` when "Zones"
  // holds that zone; the text is rewritten compactly. False: unchanged.
  bool ModifyObstacleJsonFile(std::string& json, int index);
  // Sets "map_name" of an algorithm parameter text when the name is among
  // the device's map names. False: unchanged.
  bool ModifyLocationJsonFile(std::string& json, std::string map_name, std::string all_map_names);
  // Writes text to path (created or truncated), or reads the whole file into
  // text. 0 when done; -1 when the file cannot be opened, read or written
  // (a failed read leaves text empty).
  int OperateFileString(std::string& text, std::string& path, bool write);
  // True when the whole text is one strict JSON value.
  static bool OnlyCheckJsonFile(const std::string& text);

 private:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::atomic<bool> initialised{false};
  std::string root;
  std::map<std::string, std::vector<std::string>> directory_index;
};

}  // namespace ZTAPI
