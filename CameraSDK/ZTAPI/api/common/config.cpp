/*
 * Finds the parameter directory of a camera and reads, checks or edits JSON texts. Init lists the
 * directories directly under the root, with their files, into directory_index; the path lookups
 * work on that index and try a camera's own directory before the default one of its model.
 * GetGigeParamPath and GetJel6ParamPath fail until Init has finished. The JSON methods work on
 * text held by the caller and do not need Init; OperateFileString moves such text to and from
 * disk.
 */
#include "config.h"

#include <cfloat>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "camera_param.h"
#include "common.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
const char* modelDirName(int32_t type) {
  switch (type) {
    case 1003: return "camera_Pav8Elite";
    case 1004: return "camera_Pav8Grand";
    case 1005: return "camera_Pav8";
    case 2002: return "camera_Rin6";
    case 6001: return "camera_Yat5Elite";
    default: return nullptr;
  }
}
}  // namespace

Config::Config() : camera_maps(new CameraParamMaps) {}
Config::~Config() = default;

Config* Config::getInstance() {
  static Config instance;
  return &instance;
}

// Normalises the caller's path in place: an empty one becomes "./params/" and "conf" becomes
// "conf/". The final slash matters because index keys and lookups are both formed by joining root
// and a directory name, and must come out as the same text. The flag is set last, once the index
// is filled.
void Config::Init(std::string& path) {
  if (path.empty()) path = "./params/";
  if (path.back() == '\\') path.back() = '/';
  if (path.back() != '/') path += "/";
  root = path;
  std::vector<std::string> dirs;
  GetAllDirUnderPath(root, dirs);
  for (const auto& d : dirs) {
    std::vector<std::string> files;
    GetAllFileNameUnderPath(d, files, false);
    directory_index[d] = std::move(files);
  }
  initialised.store(true);
}

// For id "A1", index 0 and type 1005 it tries root + "camera_Pav8_A1_0", then root +
// "camera_Pav8"; an empty id goes straight to the model's directory. An unknown type gives false,
// and out is written only on success.
bool Config::GetGigeParamPath(const std::string& id, int index, int32_t device_type, std::string& out) {
  if (!initialised.load()) return false;
  const char* model = modelDirName(device_type);
  if (!model) return false;
  std::string def = root + model;
  std::string dir = def;
  if (!id.empty()) dir += "_" + id + "_" + std::to_string(index);
  if (directory_index.count(dir)) {
    out = dir;
    return true;
  }
  OV_LOG_RAW(LOG_ERROR) << "GetGigeParamPath failed, camfinddir:" << dir << " try find default conf dir:" << def;
  if (directory_index.count(def)) {
    out = def;
    return true;
  }
  OV_LOG_RAW(LOG_ERROR) << "GetGigeParamPath failed, find default conf dir failed";
  return false;
}

bool Config::GetJel6ParamPath(const std::string& key, const std::string& file_name, std::string& out) {
  if (!initialised.load()) return false;
  static const std::string kJel6 = "camera_Jel6";
  std::string dir = root + key;
  if (!directory_index.count(dir)) {
    if (key.find(kJel6) == std::string::npos) {
      OV_LOG_RAW(LOG_ERROR) << "GetJel6ParamPath failed, camid not find camera_Jel6";
      return false;
    }
    std::string def = root + key.substr(0, kJel6.size());
    OV_LOG_RAW(LOG_ERROR) << "GetJel6ParamPath failed, camfinddir:" << dir << " try find default conf dir:" << def;
    if (!directory_index.count(def)) {
      OV_LOG_RAW(LOG_ERROR) << "GetJel6ParamPath failed, find default conf dir failed";
      return false;
    }
    dir = def;
  }
  std::string wanted = dir + "/" + file_name;
  // The name is looked up in the list taken by Init, not on disk, so a file added later is not
  // found.
  for (const auto& f : directory_index[dir]) {
    if (f.find(wanted) != std::string::npos) {
      out = wanted;
      return true;
    }
  }
  OV_LOG_RAW(LOG_ERROR) << "GetJel6ParamPath failed, find defaultfile error, defaultfindfile:" << wanted;
  return false;
}

// Keeps the text before the second underscore: "camera_Pav8_A1_0" gives "camera_Pav8", and
// "camera_Pav8" stays whole. Without an underscore it returns false and leaves out untouched.
bool Config::DefaultNameOf(const std::string& key, std::string& out) {
  size_t first = key.find('_');
  if (first == std::string::npos) return false;
  size_t second = key.find('_', first + 1);
  out = second == std::string::npos ? key : key.substr(0, second);
  return true;
}

bool Config::DefaultDirOf(const std::string& key, std::string& out) const {
  std::string name;
  if (!DefaultNameOf(key, name)) return false;
  out = root + name;
  return true;
}

// The pointer leads into directory_index, so it belongs to Config and holds only while that entry
// exists. Null means that neither the camera's directory nor the default one is indexed; the three
// texts serve only the log.
const std::vector<std::string>* Config::findCameraDir(const std::string& key, const char* missing,
                                                      const char* try_default,
                                                      const char* missing_default) const {
  auto it = directory_index.find(root + key);
  if (it != directory_index.end()) return &it->second;
  std::string def;
  DefaultDirOf(key, def);
  OV_LOG_RAW(LOG_ERROR) << missing << root << key << try_default << def;
  it = directory_index.find(def);
  if (it != directory_index.end()) return &it->second;
  OV_LOG_RAW(LOG_ERROR) << missing_default << def;
  return nullptr;
}

// Copies at most 18 numbers, so dest must have room for 18 floats. Elements that are not numbers
// are skipped without leaving a gap: [1,"x",2] gives 1 and 2 with count 2. Returns 0 on success,
// -2 when the key or its array is absent, and -1 when parsing throws.
int Config::GetIntrJsonValue(const std::string& json, const std::string& key, float* dest, int& count) {
  try {
    nlohmann::json doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return -2;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return -2;
    count = 0;
    for (const auto& v : *it) {
      if (count >= 18) break;
      if (!v.is_number()) continue;
      // Beyond the float range a number saturates, as the conversion must not.
      double d = v.get<double>();
      dest[count++] = d > FLT_MAX ? HUGE_VALF : d < -FLT_MAX ? -HUGE_VALF : static_cast<float>(d);
    }
    return 0;
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "occured std::exception ," << e.what()
                          << " : parse input_json failed, input_json:" << json;
  } catch (...) {
    OV_LOG_RAW(LOG_ERROR) << "occured exception parse jsonfile failed, jsonfile:" << json;
  }
  return -1;
}

namespace {
// Runs `edit` on the parsed text and, when it applies, stores the compact
// form back; parse failures are logged and leave the text as it was.
template <typename F>
bool editJsonText(std::string& json, F edit) {
  try {
    nlohmann::json doc = nlohmann::json::parse(json);
    if (!edit(doc)) return false;
    // The text is replaced only after dump has succeeded, so an exception there, as for a name
    // that is not valid UTF-8, leaves it unchanged. Object keys come back in sorted order.
    json = doc.dump();
    return true;
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "ocured std::exception ," << e.what() << " : parse input_json failed, input_json:" << json;
  } catch (...) {
    OV_LOG_RAW(LOG_ERROR) << "ocured exception parse jsonfile failed, jsonfile:" << json;
  }
  return false;
}
}  // namespace

bool Config::ModifyObstacleJsonFile(std::string& json, int index) {
  return editJsonText(json, [index](nlohmann::json& doc) {
    if (!doc.is_object() || !doc.contains("Zones") || !doc.contains("ZoneIndex")) return false;
    const nlohmann::json& zones = doc["Zones"];
    // Zone keys are decimal text, so index 2 needs a key "2", while ZoneIndex is stored as a
    // number.
    if (!zones.is_object() || !zones.contains(std::to_string(index))) return false;
    doc["ZoneIndex"] = index;
    return true;
  });
}

bool Config::ModifyLocationJsonFile(std::string& json, std::string map_name, std::string all_map_names) {
  if (all_map_names.find(map_name) == std::string::npos) {
    OV_LOG_RAW(LOG_ERROR) << " not find set_map_name:" << map_name << " in all_map_name:" << all_map_names;
    return false;
  }
  return editJsonText(json, [&map_name](nlohmann::json& doc) {
    if (!doc.is_object() || !doc.contains("map_name")) return false;
    doc["map_name"] = map_name;
    return true;
  });
}

int Config::OperateFileString(std::string& text, std::string& path, bool write) {
  try {
    if (write) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (!out) return -1;
      out << text;
      out.close();
      // Output is buffered, so a write error may show only at close; the stream is therefore
      // tested after it.
      return out ? 0 : -1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      text.clear();
      return -1;
    }
    std::ostringstream s;
    s << in.rdbuf();
    // Testing bad() on the input lets an empty file count as success with empty text; copying
    // nothing sets the fail bit of s, not of in.
    if (in.bad()) {
      text.clear();
      return -1;
    }
    text = s.str();
    return 0;
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "occured std::exception ," << e.what() << " input_string:" << text
                          << ", input_path:" << path;
  } catch (...) {
    OV_LOG_RAW(LOG_ERROR) << "occured exception ,"
                          << " input_string:" << text << ", input_path:" << path;
  }
  return -1;
}

// Any complete JSON value passes, a lone number included. The last parse argument keeps comments
// from being ignored, so a text containing them is rejected.
bool Config::OnlyCheckJsonFile(const std::string& text) {
  try {
    (void)nlohmann::json::parse(text, nullptr, true, false);
    return true;
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "ocured std::exception ," << e.what() << " : parse jsonfile failed, jsonfile:" << text;
  } catch (...) {
    OV_LOG_RAW(LOG_ERROR) << "ocured exception parse jsonfile failed, jsonfile:" << text;
  }
  return false;
}

}  // namespace ZTAPI
