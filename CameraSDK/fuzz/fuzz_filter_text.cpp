// Filter JSON texts from cameras and callers: the filter list clean-up in
// every mode, the numeric filter values at their three places, and the JSON
// validity check. The first byte picks the modes.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "filter_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text = input, second;
  ZTAPI::OperateFilterStringValue(text, "filter_func", second, mode & 1, mode & 2);
  static const char* keys[] = {"filter_level", "smooth_level", "noise_level",
                               "time_level",   "fill_level",   "filter_mode"};
  std::string key = keys[(mode >> 2) % 6];
  std::string t = input;
  int i = 0;
  float f = 0;
  ZTAPI::GetFilterJsonValue(t, key, i);
  ZTAPI::GetFilterJsonValue(t, key, f);
  i = 3;
  f = 0.5f;
  ZTAPI::SetFilterJsonValue(t, key, i, mode & 0x40);
  ZTAPI::SetFilterJsonValue(t, key, f, mode & 0x80);
  ZTAPI::Config::OnlyCheckJsonFile(input);
  return 0;
}
