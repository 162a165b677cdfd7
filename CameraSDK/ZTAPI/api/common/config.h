// Process-wide configuration store of the camera library: the parameter
// root with its index of per-camera directories, whole-file text helpers,
// the JSON validity check and the calibration array reader.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filter_param.h"
#include "ov_rwlock.h"

// The XML and matrix types of the camera.xml readers stay out of this header;
// camera_param.h has the records.
namespace pugi {
class xml_node;
}

namespace ZTAPI {

struct Pav_CameraParam;
struct Nok_CameraParam;
struct CameraParamMaps;
enum NokInitParam : int;
enum NokInitCamParam : int;

// Converts count characters, four at a time, into 16-bit words (first
// character most significant); characters that are no hex digit count 0.
void DecChar2HexChar(const char* text, uint16_t* words, int count);
// Pieces of text between separators; runs of separators give no empty piece.
std::vector<std::string> SplitChar(const std::string& text, char separator);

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
  // The same name without the root; false for a key without an underscore.
  static bool DefaultNameOf(const std::string& camera_key, std::string& out);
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

  // camera.xml of the Pav series: loads the record named by param.name from
  // its directory (else the model's default one) and keeps a copy.
  bool LoadPavCameraParam(Pav_CameraParam& param);
  bool LoadPav6Params(Pav_CameraParam& param, const std::vector<std::string>& files);
  bool LoadPav7Params(Pav_CameraParam& param, const std::vector<std::string>& files);
  bool LoadPav9Params(Pav_CameraParam& param, const std::vector<std::string>& files);
  bool LoadJel6Params(Pav_CameraParam& param, const std::vector<std::string>& files);
  bool IsInPavParamMap(const std::string& key, Pav_CameraParam& param);

  // camera.xml and calibration files of the Nok series; name, tof_conf_num
  // and linetof_conf_num of the record are inputs.
  bool LoadNokCameraParam(Nok_CameraParam& param);
  bool LoadNok5Params(Nok_CameraParam& param, const std::vector<std::string>& files);
  bool LoadRin5Params(std::string key, const std::vector<std::string>& files);
  bool IsInNokParamMap(const std::string& key, Nok_CameraParam& param);

  // filter.json loaders: the file is read only when its whole-second
  // modification time differs from the record's; the result goes into the
  // series' store and back into the record.
  void loadPavFilterParmIntenal(PavRin_CameraFilterParam& param);
  void loadNokFilterParmIntenal(Nok_CameraFilterParam& param);
  void loadRinFilterParmIntenal(Rin5_CameraFilterParam& param);
  // An empty path is looked up in the camera's directory (else the model's
  // default one) and handed back.
  bool AloneLoadPavFilterParam(const std::string& name, std::string& path, int width, int height);
  bool AloneLoadNokFilterParam(const std::string& name, std::string& path);
  // reload: read the file again when it changed; else copy the stored record.
  bool ReLoadPavFilterParam(PavRin_CameraFilterParam& param, bool reload);
  bool ReLoadNokFilterParam(Nok_CameraFilterParam& param, bool reload);
  bool ReLoadRinFilterParam(Rin5_CameraFilterParam& param, bool reload);
  // Carries register_cmd_changed into the stored record of part.caminfoid.
  int UpdateFilterParam(const CameraFilterParam& part, bool pavrin);

  // Writes the record as a filter.json; false when it cannot be written.
  bool SaveJsonFile(const PavRin_CameraFilterParam& param, std::string path);
  // Reads a filter JSON text straight into the record; values only where present.
  bool OnlyParseJsonFile(const std::string& text, PavRin_CameraFilterParam& param);

 private:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Directory of a camera key: its own, else the default one, with the
  // operation's messages; null when neither is indexed.
  const std::vector<std::string>* findCameraDir(const std::string& key, const char* missing,
                                                const char* try_default, const char* missing_default) const;
  // First "filter.json" of the camera's (or default) directory for the alone loaders.
  bool findFilterFile(const std::string& name, const char* op, std::string& path) const;
  void readPav7CameraFile(Pav_CameraParam& param, const pugi::xml_node& e, const pugi::xml_node& r,
                          const std::string& path);
  void loadNok5RegisterBuffer(const pugi::xml_node& e, NokInitParam key, Nok_CameraParam& param);
  void loadNok5RegisterBuffer(const pugi::xml_node& e, NokInitCamParam key, Nok_CameraParam& param);
  void loadNok5Camera(const pugi::xml_node& e, const std::string& path, Nok_CameraParam& param);
  void loadNok5Cnt_ClipParam(const pugi::xml_node& e, Nok_CameraParam& param);
  void loadNok5StartImgRowIndex(const pugi::xml_node& e, Nok_CameraParam& param);
  void loadNok5PctAngleParam(const pugi::xml_node& e, Nok_CameraParam& param);

  std::atomic<bool> initialised{false};
  std::string root;
  std::map<std::string, std::vector<std::string>> directory_index;
  // Pav and Nok camera maps with their mutexes (camera_param.h).
  std::unique_ptr<CameraParamMaps> camera_maps;
  OV_RWLock pavrin_filter_lock;
  std::map<std::string, PavRin_CameraFilterParam> pavrin_filter_params;
  OV_RWLock nok_filter_lock;
  std::map<std::string, Nok_CameraFilterParam> nok_filter_params;
  OV_RWLock rin5_filter_lock;
  std::map<std::string, Rin5_CameraFilterParam> rin5_filter_params;
};

}  // namespace ZTAPI
