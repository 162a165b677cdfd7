// Capability tables built from the three texts a camera keeps in memory
// (parameter capabilities, function capabilities, filter JSON): the input
// holds the three texts separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <spdlog/spdlog.h>
#include "interface_gige.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  std::string texts[3];
  int part = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && part < 2) {
      ++part;
      continue;
    }
    texts[part].push_back(static_cast<char>(data[i]));
  }
  ZTAPI::InterfaceGige gige;
  gige.m_cap_file = texts[0];
  gige.m_func_cap_file = texts[1];
  gige.m_filter_file = texts[2];
  gige.m_fw_after_231220 = size % 2 == 0;
  gige.InitCapilityList();
  return 0;
}
