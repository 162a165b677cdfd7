// The device description a camera keeps in memory, read the way opening reads
// it (DeviceGige::get_zip_info: the first-URL text, the zip package it names,
// its XML entry through unzip_from_buff, extract_entry and parse_xml_file),
// from an emulated camera on loopback. A fresh device object and work folder
// per input. Input: one mode byte, then either the package (mode even: the
// camera names it "desc.zip" at its real address and length) or the first-URL
// text, a zero byte and the package (mode odd). Checks: the only file written
// is the package under its plain name in the work folder, byte for byte; a
// description reported read is an XML entry libzip and pugixml read as well;
// every function item is named "<first>##OV##<second>".
#include <ftw.h>
#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "device_gige.h"
#include "emulator_device_files.h"
#include "fuzz_camera.h"

namespace fs = std::filesystem;

namespace {

int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The entry libzip reads from the package, parsed by pugixml.
bool independentRead(const std::vector<uint8_t>& package, const std::string& entry) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &err);
  zip_t* a = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  zip_error_fini(&err);
  if (a == nullptr) {
    if (src) zip_source_free(src);
    return false;
  }
  bool ok = false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(a, entry.c_str(), 0, &st) == 0) {
    std::vector<uint8_t> bytes(st.size);
    zip_file_t* f = zip_fopen(a, entry.c_str(), 0);
    if (f && zip_fread(f, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size())) {
      pugi::xml_document doc;
      ok = static_cast<bool>(doc.load_buffer(bytes.data(), bytes.size()));
    }
    if (f) zip_fclose(f);
  }
  zip_discard(a);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Quiet();
  if (size < 1) return 0;
  ovemu::GigeEmulator& emu = fuzzcam::FreshCamera();
  const bool raw_url = data[0] & 1;
  std::string url = "desc.zip";
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  if (raw_url) {
    const uint8_t* zero = std::find(p, end, 0);
    url.assign(reinterpret_cast<const char*>(p), zero - p);
    p = zero == end ? end : zero + 1;
  }
  const std::vector<uint8_t> package(p, end);
  if (package.empty()) return 0;
  ovemu::InstallDescription(emu, "desc.zip", package);
  if (raw_url) ovemu::SetFirstUrl(emu, url);

  char tmpl[] = "/tmp/ov_fuzz_desc_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 0;
  const fs::path root(tmpl), work = root / "a" / "work";
  fs::create_directories(work);
  bool read = false;
  std::map<std::string, ZTAPI::TXmlFuncItem> items;
  {
    int32_t type = 1005;
    ZTAPI::DeviceGige dev(type, 0);
    dev.set_work_dir(work.string());
    if (dev.control()->connect("127.0.0.1", emu.Port(), "") != OV_SUCCESS) __builtin_trap();
    read = dev.get_zip_info(ovemu::kFirstUrlRegister);
    items = dev.func_items();
    dev.control()->stop();
  }
  // Nothing but the package, under a plain name, inside the work folder.
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.push_back(e.path());
  if (files.size() > 1 || (files.size() == 1 && files[0].parent_path() != work)) __builtin_trap();
  if (!raw_url && read) {
    if (files.size() != 1) __builtin_trap();
    std::ifstream in(files[0], std::ios::binary);
    const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (saved != package || !independentRead(package, "desc.xml")) __builtin_trap();
  }
  for (const auto& item : items)
    if (item.first.find("##OV##") == std::string::npos) __builtin_trap();
  nftw(tmpl, removeOne, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
