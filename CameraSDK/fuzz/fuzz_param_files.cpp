// Camera parameter files from a camera's directory: camera.xml of the Pav
// and Nok series, Nok calibration files, and filter.json through the three
// loaders, the text parser and a save. The first byte picks the reader;
// the rest is the file.
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <pugixml.hpp>
#include <string>

#include "camera_param.h"
#include "ov_fuzz_tmp.h"
#include "config.h"

namespace {

// The camera's parameter folder, made anew for each input below the run's folder.
std::string freshCameraDir() {
  const std::string dir = ov_fuzz::FreshDir("params") + "/camera_Nok5_F/";
  mkdir(dir.c_str(), 0755);
  return dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  ZTAPI::Config* c = ZTAPI::Config::getInstance();
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  const std::string dir = freshCameraDir();
  if (mode == 0) {
    // Every element as a matrix, straight from memory.
    pugi::xml_document doc;
    if (doc.load_buffer(data, size)) {
      for (pugi::xml_node s = doc.child("opencv_storage"); s; s = s.next_sibling("opencv_storage"))
        for (pugi::xml_node e = s.first_child(); e; e = e.next_sibling()) {
          Eigen::MatrixXd m;
          if (ZTAPI::readMatrixXmlNode(e, m) && m.size() < 0) __builtin_trap();
        }
    }
    writeFile(dir + "camera.xml", data, size);
    ZTAPI::Pav_CameraParam p;
    p.name = "camera_Pav7_F";
    p.register_variant = size & 1;
    c->LoadPav7Params(p, {dir + "camera.xml"});
    if (p.register_words.size() > 28) __builtin_trap();
  } else if (mode == 1) {
    // The same bytes as camera file and as each calibration kind.
    writeFile(dir + "camera.xml", data, size);
    writeFile(dir + "tof_1.xml", data, size);
    writeFile(dir + "linetof_2.xml", data, size);
    writeFile(dir + "linergb.xml", data, size);
    ZTAPI::Nok_CameraParam p;
    p.name = "camera_Nok5_F";
    p.tof_conf_num = 1 + (size & 1);
    p.linetof_conf_num = 2;
    p.h_count_max = static_cast<int32_t>(size * 977);
    c->LoadNok5Params(p, {dir + "camera.xml", dir + "tof_1.xml", dir + "linetof_2.xml", dir + "linergb.xml"});
    // Sized by the first calibration file read, never beyond the configured count.
    if (!p.tof_calib.empty() && p.tof_calib.size() != size_t(p.tof_conf_num)) __builtin_trap();
  } else {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string path = dir + "filter.json";
    writeFile(path, data, size);
    ZTAPI::PavRin_CameraFilterParam pav;
    pav.common.caminfoid = "f";
    pav.common.file_path = path;
    pav.common.image_width = 640;
    pav.common.image_height = 480;
    c->loadPavFilterParmIntenal(pav);
    ZTAPI::Nok_CameraFilterParam nok;
    nok.common.caminfoid = "f";
    nok.common.file_path = path;
    c->loadNokFilterParmIntenal(nok);
    ZTAPI::Rin5_CameraFilterParam rin;
    rin.common.caminfoid = "f";
    rin.common.file_path = path;
    c->loadRinFilterParmIntenal(rin);
    ZTAPI::PavRin_CameraFilterParam parsed;
    parsed.common.image_width = 320;
    parsed.common.image_height = 240;
    c->OnlyParseJsonFile(text, parsed);
    if (mode == 3) {
      // What is saved parses back whole.
      if (!c->SaveJsonFile(parsed, path)) __builtin_trap();
      std::ifstream in(path);
      std::string saved((std::istreambuf_iterator<char>(in)), {});
      ZTAPI::PavRin_CameraFilterParam back;
      if (!c->OnlyParseJsonFile(saved, back)) __builtin_trap();
    }
  }
  return 0;
}
