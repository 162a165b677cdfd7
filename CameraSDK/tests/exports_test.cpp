// The exported functions: result texts, feature names, last error, and the
// exact export list of libMelquist.so.
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "ov_test_util.h"
#include "zt_error.h"

// Both lookups must give the same text for a code, and EXPECT_STREQ compares each character, so
// the leading space and the spelling are part of the contract. Codes without an entry, such as 3
// and -30, get the same text as code 1. The code streamed after each check names the failing row.
TEST(ErrorTexts, Table) {
  struct Case {
    int code;
    const char* text;
  };
  for (Case c : {Case{0, " OV_SUCCESS"}, Case{-15, " OV_E_DEVICE_NOT_FOUND"}, Case{1, " Unknow Error"},
                 Case{-30, " Unknow Error"}, Case{25, " OV_W_LOAD_KARVONDLIB_ERROR"}, Case{2, " OV_W_NOT_SUPPORT"},
                 Case{-29, " OV_E_FRAME_MULTI_MACHINE"}, Case{-1, " OV_ERROR"}, Case{3, " Unknow Error"}}) {
    EXPECT_STREQ(c.text, ZtGetErrorStateString(c.code)) << c.code;
    EXPECT_STREQ(c.text, ZtGetErrorString(c.code)) << c.code;
  }
}

TEST(ErrorTexts, LastError) {
  char buf[64];
  ASSERT_EQ(OV_SUCCESS, ZtGetLastError(buf, sizeof(buf), 0));
  EXPECT_STREQ("success, no error.", buf);
  // The 'x' fill shows which bytes the call writes. With size 5 the text is cut to "succ" plus its
  // terminating zero, and bytes 5 to 7 must still be 'x'.
  std::memset(buf, 'x', sizeof(buf));
  ASSERT_EQ(OV_SUCCESS, ZtGetLastError(buf, 5, 0));
  // Both strings are built with an explicit length of 8, so the comparison goes on past the
  // embedded zero.
  EXPECT_EQ(std::string("succ\0xxx", 8), std::string(buf, 8));
  std::memset(buf, 'x', sizeof(buf));
  // Size 0 leaves no room even for a terminating zero, so the call is refused and the buffer stays
  // as it was.
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtGetLastError(buf, 0, 0));
  EXPECT_EQ('x', buf[0]);
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtGetLastError(nullptr, 10, 0));
  // Handle 77 has no device behind it, and its number appears in decimal in the text. This runs
  // before the lookup below is installed.
  ASSERT_EQ(OV_SUCCESS, ZtGetLastError(buf, sizeof(buf), 77));
  EXPECT_STREQ("not found device, please check, uniqueid:77", buf);
  // The lookup answers false for a handle it does not know; on true, t holds the text to report.
  // The lambda captures nothing, so it refers to no local of this test.
  ZTAPI::SetDevLastErrorLookup([](uint64_t h, std::string& t) {
    if (h != 5) return false;
    t = "device five failed";
    return true;
  });
  ASSERT_EQ(OV_SUCCESS, ZtGetLastError(buf, sizeof(buf), 5));
  EXPECT_STREQ("device five failed", buf);
}

TEST(FeatureNames, Lookup) {
  camtest::LogCapture cap;
  struct Case {
    int id;
    const char* name;
    const char* logged;  // "Not found this cmd:" line, or null
  };
  for (Case c : {Case{1001, "OV_INT_FIRST_EXPOSURE", nullptr},
                 Case{11001, "OV_INT_FIRST_EXPOSURE", nullptr},
                 Case{21001, "unknow cmd", "11001"},
                 Case{3, "SET", nullptr},
                 Case{44, "", nullptr},
                 Case{45, "unknow cmd", "45"},
                 Case{64, "unknow cmd", "64"},
                 Case{-1, "unknow cmd", "-1"},
                 Case{10030, "unknow cmd", "30"},
                 Case{1015, "unknow cmd", "1015"},
                 Case{6009, "OV_PTR_FRAME_DATA", nullptr},
                 Case{5102, "OV_CMD_SAVE_DEFAULT_PARARM", nullptr},
                 Case{1067, "OV_INT_HEART_TIME", nullptr},
                 Case{1512, "OV_INT_RAW_WIDTH", nullptr},
                 Case{3108, "OV_BOOL_ENABLE_RESEND", nullptr},
                 Case{0, "NULL", nullptr},
                 Case{26, "RESTART", nullptr},
                 Case{100, "TOF_Roi_brx", nullptr},
                 Case{108, "TOF_RmFlyFilterK0", nullptr},
                 Case{6109, "OV_PTR_RGB_IMAGE_INFO", nullptr},
                 Case{1082, "unknow cmd", "1082"}}) {
    cap.Clear();
    EXPECT_STREQ(c.name, GetFeatureString(c.id)) << c.id;
    // The logged number is the id after one reduction by 10000, where that applies: 11001 becomes
    // 1001 and is found, 21001 becomes 11001 and is not, 10030 becomes 30. Id 44 has an empty name
    // but counts as found, so nothing is logged. If the line is missing, at(0) throws and the test
    // fails.
    if (c.logged)
      EXPECT_EQ(std::string("info|GetFeatureString Not found this cmd:") + c.logged, cap.Lines().at(0));
    else
      EXPECT_TRUE(cap.Lines().empty()) << c.id;
  }
}

// The library exports exactly the 70 camera functions and the feature-name
// lookup, and its version script and header say the same.
TEST(Exports, ExactListOfTheLibrary) {
  std::set<std::string> expected;
  {
    std::ifstream syms(std::string(OV_SOURCE_DIR) + "/CameraSDK/exports/melquist.syms");
    std::string l;
    while (std::getline(syms, l)) {
      // For a line "  ZtX;" b is 2 and e is 5, which yields "ZtX". Lines without a semicolon, such
      // as an opening brace or a "global:" label, add nothing.
      size_t b = l.find_first_not_of(' '), e = l.find(';');
      if (b != std::string::npos && e != std::string::npos) expected.insert(l.substr(b, e - b));
    }
  }
  size_t zt = 0;
  // A backward search that starts at position 0 can match only there, so this is a prefix test;
  // its result adds 0 or 1.
  for (const auto& n : expected) zt += n.rfind("Zt", 0) == 0;
  EXPECT_EQ(70u, zt);
  EXPECT_EQ(71u, expected.size());
  EXPECT_TRUE(expected.count("GetFeatureString"));
  // Every export is declared by the public header.
  std::set<std::string> declared;
  {
    std::ifstream h(std::string(OV_SOURCE_DIR) + "/CameraSDK/ZTAPI/include/ZtApi.h");
    std::string text((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
    for (size_t p = text.find("ZT_EXPORT "); p != std::string::npos; p = text.find("ZT_EXPORT ", p + 1)) {
      size_t paren = text.find('(', p);
      // The name runs from the last space or '*' before the parenthesis up to the parenthesis:
      // "ZT_EXPORT const char* ZtX(" yields "ZtX".
      size_t start = text.find_last_of(" *", paren) + 1;
      declared.insert(text.substr(start, paren - start));
    }
    // The text search also meets the macro's own definition: "#define ZT_EXPORT __attribute__(("
    // would yield "__attribute__". Erasing a name that is not in the set does nothing.
    declared.erase("__attribute__");
    declared.erase("ZT_EXPORT");
  }
  EXPECT_EQ(expected, declared);
  std::string lib = ovtest::LibDir() + "/libMelquist.so";
  // nm lists the dynamic symbols that the library itself defines, and awk keeps the global and
  // weak ones by their type letter.
  std::string out = camtest::Output("nm -D --defined-only " + lib + " | awk '$2 ~ /^[TDBRVW]$/ {print $3}'");
  std::set<std::string> got;
  std::istringstream in(out);
  for (std::string s; std::getline(in, s);)
    if (!s.empty() && s.find("@@") == std::string::npos) got.insert(s);
  EXPECT_EQ(expected, got);
  // RTLD_NOW resolves the undefined functions at load time, so a missing dependency fails here and
  // not at a later call. RTLD_LOCAL keeps the library's symbols out of the lookup for others.
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, h) << dlerror();
  auto version = reinterpret_cast<const char* (*)()>(dlsym(h, "ZtGetApiVersion"));
  ASSERT_NE(nullptr, version);
  // The text may lie inside the library, so it is compared before dlclose can unmap it.
  EXPECT_STREQ("2.4.70,20260911_18", version());
  dlclose(h);
}

extern "C" int cam_c_header_check(void);

TEST(Exports, HeaderUsableFromC) { EXPECT_EQ(OV_SUCCESS, cam_c_header_check()); }
