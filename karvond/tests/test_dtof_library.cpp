// The dToF exports as a host sees them: four plain names in the shared
// library, nothing of the module or the operators, raw records passed through
// unchanged, and no exception reaching the host.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "ov_dtof_types.h"
#include "ov_test_util.h"

namespace {

// RTLD_NOW resolves every symbol at load, so a missing one fails in dlopen rather than at the
// first call; RTLD_LOCAL keeps the library's names out of the test program. The library must stay
// loaded as long as its function pointers are in use.
struct Lib {
  void* h = dlopen((ovtest::LibDir() + "/libKarvond.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  ~Lib() {
    if (h) dlclose(h);
  }
  template <typename F>
  F* fn(const char* name) {
    // F is the bare function type, and dlsym gives null for a name it does not find, which the
    // caller checks.
    return reinterpret_cast<F*>(dlsym(h, name));
  }
};

// Defined dynamic symbols of the library.
std::set<std::string> DynamicSymbols() {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only " + ovtest::LibDir() + "/libKarvond.so.1";
  FILE* p = popen(cmd.c_str(), "r");
  // An empty set stands for a failure to run nm, which the test refuses before it compares names.
  if (!p) return names;
  char line[4096];
  while (std::fgets(line, sizeof(line), p)) {
    std::string s(line);
    const size_t sp = s.rfind(' ');
    // With "0001 T Abc" the last space is at 6 and the c at 9, so 9 - 6 = 3 characters are taken
    // and the line end is dropped.
    if (sp != std::string::npos) names.insert(s.substr(sp + 1, s.find_last_not_of("\n") - sp));
  }
  pclose(p);
  return names;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

InputInfo Rin31Info() {
  InputInfo info;
  std::memset(&info, 0, sizeof(info));
  info.sensor_id = 2;
  info.raw_height = 96;
  info.raw_width = 240;
  // type is a 32-bit number, so the four characters are copied without a terminator.
  std::memcpy(&info.type, "dtof", 4);
  std::strcpy(info.workmode, "A1");
  info.pixelsize = 512;
  return info;
}

}  // namespace

TEST(DtofLibrary, ExportsExactlyTheFourDtofNames) {
  const std::set<std::string> syms = DynamicSymbols();
  ASSERT_FALSE(syms.empty());
  std::set<std::string> dtof;
  for (const auto& s : syms) {
    std::string lower = s;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The lower-case copy is used for dtof and rin31 only, so mangled C++ names are found however
    // they are capitalised; the other words must match exactly.
    if (lower.find("dtof") != std::string::npos || lower.find("rin31") != std::string::npos ||
        s.find("OperatorFactory") != std::string::npos || s.find("AutoRegister") != std::string::npos ||
        s.find("peak") != std::string::npos || s.find("hist3x3") != std::string::npos)
      dtof.insert(s);
  }
  EXPECT_EQ(dtof, (std::set<std::string>{"DtofProcess", "GetDtofConfig", "InitDtofHandle", "SetDtofConfig"}));
}

TEST(DtofLibrary, RecordsPassUnchangedAndErrorsStayCodes) {
  Lib lib;
  ASSERT_NE(lib.h, nullptr) << dlerror();
  auto init = lib.fn<int(void**, const char*, const InputInfo*)>("InitDtofHandle");
  auto set = lib.fn<int(void*, const ProcessParams*)>("SetDtofConfig");
  auto get = lib.fn<int(void*, ProcessParams*)>("GetDtofConfig");
  auto process = lib.fn<int(void*, void*, int)>("DtofProcess");
  auto release = lib.fn<int(void**)>("ReleaseHandle");
  ASSERT_TRUE(init && set && get && process && release);

  WriteText("algorithm_cfg.json", R"({"algorithm_pipeline":{"modules":[[]]}})");
  const InputInfo info = Rin31Info();
  void* h = nullptr;
  ASSERT_EQ(init(&h, ".", &info), 0);
  ProcessParams pp, back;
  auto* bytes = reinterpret_cast<uint8_t*>(&pp);
  for (size_t i = 0; i < sizeof(pp); ++i) bytes[i] = static_cast<uint8_t>(255 - i);
  // The byte pattern would leave a meaningless nhist, and the later process calls need 0, the sole
  // index of a one-module pipeline.
  pp.nhist = 0;
  std::memset(&back, 0, sizeof(back));
  ASSERT_EQ(set(h, &pp), 0);
  ASSERT_EQ(get(h, &back), 0);
  EXPECT_EQ(std::memcmp(&pp, &back, sizeof(pp)), 0);
  std::vector<uint8_t> frame(96 * 240 * 512);
  EXPECT_EQ(process(h, frame.data(), static_cast<int>(frame.size())), 0);
  // 5 bytes divided among 96 x 240 pixels give 0, not the declared 512.
  EXPECT_EQ(process(h, frame.data(), 5), -4);
  EXPECT_EQ(process(h, nullptr, 5), -4);
  EXPECT_EQ(process(nullptr, frame.data(), 5), -3);

  // A parameter of the wrong JSON kind raises inside the operator: a code, not an exception.
  WriteText(
      "algorithm_cfg.json",
      R"({"algorithm_pipeline":{"modules":[[{"operator":"find_peak","method":"rin31","params":{"bin_time1":"x"}}]]}})");
  EXPECT_EQ(init(&h, ".", &info), -16);
  WriteText("algorithm_cfg.json", "{\"algorithm_pipeline\": {\"modules\": 3}}");
  EXPECT_EQ(init(&h, ".", &info), -16);
  EXPECT_EQ(release(&h), 0);
  EXPECT_EQ(h, nullptr);
}
