// The Pav8 filter files read at load (outside input): the user's
// "filter.json" in the configuration folder and the factory copy in the
// constant folder, read by SetFilterString(nullptr) as the set-up calls it.
// Input: one byte (bit 0: the user file exists, bit 1: the factory file
// exists), two bytes of the user file's length (little-endian, cut at the
// input's end), the user file, then the factory file. Every input starts
// from the module's state at load time with folders of its own.
//
// Checks: the load succeeds exactly when one of the files holds an accepted
// text, the user's first, and then holds that text (else -4 and the default
// text); the files read are left as they were; the held text is accepted
// as it reads back, and a fresh module reading the user file it was saved
// to holds the same text with the same settings.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_pav8.h"
#include "ov_common_function.h"
#include "ov_fuzz_tmp.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace {

using pav8fuzz::HeldFilterText;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text a file gives when it holds an accepted one, else empty.
std::string AcceptedText(bool exists, const std::string& content) {
  if (!exists) return std::string();
  nlohmann::json js;
  try {
    js = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception&) {
    return std::string();
  }
  return qv::pav8::test_filter_json(js) ? js.dump() : std::string();
}

struct Settings {
  float overexp_r, overexp_thr;
  int32_t motion_blur_tolerance;
  bool operator==(const Settings& o) const {
    return overexp_r == o.overexp_r && overexp_thr == o.overexp_thr && motion_blur_tolerance == o.motion_blur_tolerance;
  }
};

Settings HeldSettings() {
  using namespace qv::pav8;
  return Settings{overexp_r.load(), overexp_thr.load(), motion_blur_tolerance.load()};
}

// A module as at load time, reading from user/ and factory/.
void FreshModule(const std::string& user, const std::string& factory) {
  qv::pav8::ResetModuleState();
  qv::G_QV_DEFAULT_PATH = user + "/";
  qv::G_QV_CONST_PATH = factory + "/";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool has_user = (data[0] & 1) != 0, has_factory = (data[0] & 2) != 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t split = std::min<size_t>(data[1] | (data[2] << 8), rest.size());
  const std::string user_text = rest.substr(0, split), factory_text = rest.substr(split);
  const std::string user = ov_fuzz::FreshDir("pav8_filter_user"), factory = ov_fuzz::FreshDir("pav8_filter_factory");
  const std::string user_file = user + "/filter.json", factory_file = factory + "/filter.json";
  if (has_user) std::ofstream(user_file, std::ios::binary) << user_text;
  if (has_factory) std::ofstream(factory_file, std::ios::binary) << factory_text;
  FreshModule(user, factory);

  const int rc = SetFilterString(nullptr);
  std::string expected = AcceptedText(has_user, user_text);
  if (expected.empty()) expected = AcceptedText(has_factory, factory_text);
  if (expected.empty()) {
    if (rc != -4 || HeldFilterText() != qv::pav8::DefaultFilterString()) __builtin_trap();
    return 0;
  }
  const std::string held = HeldFilterText();
  if (rc != 0 || held != expected) __builtin_trap();
  if ((has_user && ReadFile(user_file) != user_text) || (has_factory && ReadFile(factory_file) != factory_text))
    __builtin_trap();  // a load rewrites nothing
  const Settings settings = HeldSettings();

  // Set again as read back, then read from the user file by a new module.
  if (SetFilterString(held.c_str()) != 0 || HeldFilterText() != held) __builtin_trap();
  FreshModule(user, factory);
  if (SetFilterString(nullptr) != 0 || HeldFilterText() != held || !(HeldSettings() == settings)) __builtin_trap();
  return 0;
}
