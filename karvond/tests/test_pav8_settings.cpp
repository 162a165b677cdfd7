// The Pav8 module state: the global handle, algo_param_conf.json (created,
// completed, level table) and the filter text with its two files. Every test
// keeps its configuration files in its own working directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "handle_test_util.h"
#include "ov_child.h"
#include "ov_elf.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "ov_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"

namespace {

// Makes the working directory the module's configuration folder, so the bare file names used by
// ReadFile and WriteFile reach the same files as the module. It has to run before the first call
// that loads or saves settings.
void UseHere() {
  std::string dir = std::filesystem::current_path().string();
  SetConfigPath(dir);
}

// Gives back an empty string for a missing file as well as for an empty one, so a test can take a
// snapshot before the file exists. Binary mode keeps the bytes exact for the comparisons with
// dumped JSON.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's whole content. The stream is a temporary, destroyed at the end of the
// statement, so the text is flushed and closed before the module opens the file.
void WriteFile(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

// Python's compact, key-sorted dump of a JSON text.
std::string PythonCompact(const std::string& json_text) {
  // The text goes through a file because its double quotes would clash with those of the shell
  // command below.
  WriteFile("py_in.json", json_text);
  FILE* f = popen(
      "python3 -c \"import json,sys; sys.stdout.write(json.dumps(json.load(open('py_in.json')), sort_keys=True, "
      "separators=(',', ':')))\"",
      "r");
  // A missing interpreter does not end up here: popen still starts the shell, and the output is
  // just empty. Callers therefore have to check for an empty result, which covers both failures.
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The values one load must leave in the module. The tests fill it by position, so the field order
// is part of each expected row: {2, 20, 0.03f, 20, 0.03f, 10} means level 2, threshold 20, ratio
// 0.03, offset 20, then the two amplitude values.
struct Detection {
  int level, threshold;
  float ratio, offset, amp_ratio, amp_offset;
};

// Compares against the module's global atomics, not the file. The two may differ: a file that asks
// for level 5 leaves level 0 in effect.
void ExpectDetection(const Detection& d) {
  using namespace qv::pav8;
  EXPECT_EQ(d.level, k_multicamdetect_level.load());
  EXPECT_EQ(d.threshold, k_multicamdetect_reset_threshold.load());
  EXPECT_FLOAT_EQ(d.ratio, k_multicamdetect_ratio.load());
  EXPECT_FLOAT_EQ(d.offset, k_multicamdetect_offset.load());
  EXPECT_FLOAT_EQ(d.amp_ratio, k_multicamdetect_amp_ratio.load());
  EXPECT_FLOAT_EQ(d.amp_offset, k_multicamdetect_amp_offset.load());
}

}  // namespace

TEST(Pav8Handle, GetSetAndRelease) {
  htest::CaptureLog();
  // A non-null start value, so that the null expected below can only have been written by the
  // failing GetHandle.
  void* h = reinterpret_cast<void*>(1);
  EXPECT_EQ(-3, GetHandle(&h));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! handle", 2));
  EXPECT_EQ(-4, GetHandle(nullptr));
  void* mine = nullptr;
  // CreateHandle alone does not register the handle with the module; SetHandle does that.
  ASSERT_EQ(0, CreateHandle(&mine));
  EXPECT_EQ(0, SetHandle(mine));
  EXPECT_EQ(0, GetHandle(&h));
  EXPECT_EQ(mine, h);
  EXPECT_EQ(0, SetHandle(nullptr));  // not released: still ours
  EXPECT_EQ(-3, GetHandle(&h));
  // Registered again so that ReleasePav8 has a handle to release; after the detaching call above
  // the module no longer knew it.
  EXPECT_EQ(0, SetHandle(mine));
  EXPECT_EQ(0, ReleasePav8());
  // A second release finds nothing to do and still reports success.
  EXPECT_EQ(0, ReleasePav8());
  EXPECT_EQ(-3, GetHandle(&h));
  // The five-coefficient views start empty.
  EXPECT_EQ(nullptr, qv::pav8::Intr_TOF_5M.data);
  EXPECT_EQ(1, qv::pav8::Intr_TOF_5M.flag);
  EXPECT_EQ(0, qv::pav8::distCoeffs_RGB_5M.rows);
}

// Holds three lists against each other: the names written here, the export fragment in the source
// tree and the dynamic symbols of the built library. A new export has to be added both here and in
// the fragment.
TEST(Pav8Handle, ExportsAreExactlyTheFragment) {
  const std::set<std::string> listed = ovtest::ListedExports(ovtest::SourceDir() + "/karvond/exports/pav8.syms");
  const std::set<std::string> want = {
      "GetHandle",       "SetHandle",         "ReleasePav8",      "SetMCIlevel",     "GetMCIlevel",  "SetFilterString",
      "GetFilterString", "SaveFilterFile",    "InitPav8Params",   "ProcessDataMain", "ParseRawDCS",  "ParseRawData",
      "GetUnifiedData",  "ProcessImageMain",  "ProcessRgb",       "GetSize",         "GetIntrinMat", "GetIntrinMat5",
      "GetIntrinParam",  "GetExtrinMat",      "getExtrinParam",   "getExtrinParam2", "GetXYZ",       "GetCloud",
      "getTimeStampNS",  "DetectMultiCamera", "ProcessImagePav8G"};
  // A set drops duplicates silently, so the count catches a name typed twice above.
  EXPECT_EQ(27u, want.size());
  EXPECT_EQ(want, listed);
  const std::set<std::string> defined = ovtest::DefinedDynamicSymbols(ovtest::LibDir() + "/libKarvond.so.1");
  // Only containment is checked, since the library may define further symbols that do not belong
  // to this list.
  for (const std::string& n : want) EXPECT_EQ(1u, defined.count(n)) << n;
  for (const std::string& n : defined) {
    // The search is case-sensitive: it catches mangled names from the qv::pav8 namespace but lets
    // ReleasePav8 and InitPav8Params through.
    EXPECT_EQ(std::string::npos, n.find("pav8")) << n;
    EXPECT_EQ(std::string::npos, n.find("LoadParamConfig")) << n;
    EXPECT_EQ(std::string::npos, n.find("test_filter_json")) << n;
    EXPECT_EQ(std::string::npos, n.find("MultiCameraDetector")) << n;
  }
}

TEST(Pav8Params, FirstRunWritesTheDefaultFileCompactAndSorted) {
  UseHere();
  WriteFile("algo_param_conf.json", "{\"k_multicamdetect_level\":1,:");  // unparsable: as if missing
  qv::pav8::LoadParamConfig();
  const std::string written = ReadFile("algo_param_conf.json");
  const std::string table = R"({"enable_save": false, "fix_period": true, "sigma": 0.1, "check_exposure": true,
    "k_multicamdetect_level": -1, "k_multicamdetect_reset_threshold": 20000, "k_multicamdetect_ratio": 1,
    "k_multicamdetect_offset": 20000, "k_multicamdetect_amp_ratio": 1, "k_multicamdetect_amp_offset": 20000,
    "k_gtof_tap_scale_a0": 1, "k_gtof_tap_scale_b0": 1, "k_gtof_tap_scale_c0": 1, "k_gtof_tap_scale_a1": 1,
    "k_gtof_tap_scale_b1": 1, "k_gtof_tap_scale_c1": 1, "k_gtof_tap_scale_a2": 1, "k_gtof_tap_scale_b2": 1,
    "k_gtof_tap_scale_c2": 1, "k_threefreqfusion_threshold_scale": 1, "use_three_freqs": false,
    "multicamdetect_level": [
      {"threshold": 20, "ratio": 0.05, "offset": 50, "amp_ratio": 0.05, "amp_offset": 20},
      {"threshold": 20, "ratio": 0.03, "offset": 20, "amp_ratio": 0.03, "amp_offset": 10},
      {"threshold": 20, "ratio": 0.02, "offset": 100, "amp_ratio": 0.01, "amp_offset": 0}]})";
  // The table above is spaced and ordered for reading; Python sorts and compacts it. The
  // comparison is of text, so the number format counts too: a 1 written as 1.0 would fail.
  const std::string expected = PythonCompact(table);
  ASSERT_FALSE(expected.empty()) << "python3 did not run";
  EXPECT_EQ(expected, written);
  // With level -1 the values come from the file's own k_multicamdetect_ keys, not from a row of
  // the level table.
  ExpectDetection({-1, 20000, 1, 20000, 1, 20000});
  EXPECT_TRUE(qv::pav8::is_check_exposure.load());
  EXPECT_FLOAT_EQ(1.0f, qv::pav8::k_threefreqfusion_threshold_scale.load());
  // The values reach a calculation state of the handle.
  void* h = nullptr;
  // The test creates no handle itself; the module must already hold one at this point.
  ASSERT_EQ(0, GetHandle(&h));
  // The calculation state has to exist before the next load, or the loaded values would have
  // nowhere to arrive.
  ASSERT_EQ(0, InitTofCalculationParam(&h, 0, 100, 0, 0, 16, 8, 10, 4000, 0, 4));
  // Each value given here differs from the default file loaded above, so a load that skipped the
  // handle would show.
  WriteFile("algo_param_conf.json", R"({"use_three_freqs":true,"sigma":0.25,"check_exposure":false,
    "k_gtof_tap_scale_b1":1.5,"multicamdetect_level":[]})");
  qv::pav8::LoadParamConfig();
  // Refers to the state inside the handle, so it must not be used after ReleasePav8.
  const qv::TofCalculationParam& t = *htest::P(h)->tof_calc_param;
  EXPECT_TRUE(t.fusion.use_three_freqs);
  EXPECT_FLOAT_EQ(0.25f, t.fusion.sigma);
  EXPECT_FALSE(t.check_exposure);
  EXPECT_FLOAT_EQ(1.5f, qv::k_gtof_tap_scale_b1.load());
  // This scale is a global outside the handle, and nothing here relies on ReleasePav8 to reset it.
  // Left at 1.5 it could reach later tests in the same process.
  qv::k_gtof_tap_scale_b1 = 1.0f;
  ReleasePav8();
}

// Level n selects row n-1 of the table: level 2 takes the second default row, 20, 0.03, 20, 0.03,
// 10.
TEST(Pav8Params, DetectionLevels) {
  UseHere();
  htest::CaptureLog();
  // The order of the cases matters, because values carry over from one load to the next. In the
  // second, 7.9 is cut to 7, and the missing amplitude keys become 0.05 and 0 instead of staying
  // at the first case's 0.03 and 10. The third and fourth then expect 7, 3 and 0.05 to be still
  // there. Level 5 sets everything to 0.
  struct Case {
    const char* file;
    Detection want;
    // Whether the load completes the file on disk. Here that happens exactly for the files without
    // "use_three_freqs" and the level table.
    bool rewritten;
  } cases[] = {
      {R"({"k_multicamdetect_level":2})", {2, 20, 0.03f, 20, 0.03f, 10}, true},
      {R"({"k_multicamdetect_level":1,"use_three_freqs":false,"multicamdetect_level":[{"threshold":7.9,"ratio":0.5,"offset":3}]})",
       {1, 7, 0.5f, 3, 0.05f, 0},
       false},
      {R"({"k_multicamdetect_level":3,"use_three_freqs":false,"multicamdetect_level":[{"threshold":1,"ratio":1,"offset":1}]})",
       {3, 7, 0.5f, 3, 0.05f, 0},
       false},  // no row 3: an error, values kept
      {R"({"k_multicamdetect_level":-1,"k_multicamdetect_ratio":2.5,"k_multicamdetect_amp_offset":4})",
       {-1, 7, 2.5f, 3, 0.05f, 4},
       true},
      {R"({"k_multicamdetect_level":5})", {0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    // Empties the log so that the count at the end of the loop belongs to this case alone.
    htest::ClearLog();
    WriteFile("algo_param_conf.json", c.file);
    qv::pav8::LoadParamConfig();
    SCOPED_TRACE(c.file);
    ExpectDetection(c.want);
    const nlohmann::json after = nlohmann::json::parse(ReadFile("algo_param_conf.json"));
    EXPECT_EQ(c.rewritten, ReadFile("algo_param_conf.json") != c.file);
    EXPECT_TRUE(after.contains("use_three_freqs"));
    // Only a completed file must hold the three default rows. A file left alone keeps its single
    // row, and for it the check passes trivially.
    EXPECT_EQ(3u, c.rewritten ? after["multicamdetect_level"].size() : 3u);
    EXPECT_EQ(c.want.level == 3 ? 1 : 0, htest::Count("Get algo param config json failed ", 2));
  }
  // Starts from a value that no case produces, so the 0 must come from GetMCIlevel. It is the
  // level in effect, although the file still asks for 5.
  int level = 9;
  EXPECT_EQ(0, GetMCIlevel(&level));
  EXPECT_EQ(0, level);
  EXPECT_EQ(-4, GetMCIlevel(nullptr));
  ReleasePav8();
}

TEST(Pav8Params, SetMCIlevelWritesTheFileAndReloads) {
  UseHere();
  // Set to something other than the 1 of the default file. The check further down then shows that
  // a key missing from the file leaves the current value alone.
  qv::pav8::k_threefreqfusion_threshold_scale = 0.8f;
  ASSERT_EQ(0, SetMCIlevel(2));  // no file yet: one key, then completed
  nlohmann::json js = nlohmann::json::parse(ReadFile("algo_param_conf.json"));
  EXPECT_EQ(2, js["k_multicamdetect_level"].get<int>());
  EXPECT_TRUE(js.contains("use_three_freqs"));
  EXPECT_EQ(3u, js["multicamdetect_level"].size());
  // Completing a file adds the three-frequency switch and the level table, but not the other
  // default keys.
  EXPECT_FALSE(js.contains("sigma"));
  EXPECT_FLOAT_EQ(0.8f, qv::pav8::k_threefreqfusion_threshold_scale.load());
  ExpectDetection({2, 20, 0.03f, 20, 0.03f, 10});
  // The file keeps the requested 5 while the module falls back to 0, so reading the level back
  // does not return what was set.
  ASSERT_EQ(0, SetMCIlevel(5));
  EXPECT_EQ(5, nlohmann::json::parse(ReadFile("algo_param_conf.json"))["k_multicamdetect_level"].get<int>());
  int level = -7;
  EXPECT_EQ(0, GetMCIlevel(&level));
  EXPECT_EQ(0, level);
  ReleasePav8();
}

TEST(Pav8Filter, TextsAreCheckedStoredAndApplied) {
  UseHere();
  htest::CaptureLog();
  // The first two texts differ only in "is_enable": the same median parameters are refused when
  // enabled and accepted when disabled. In the third, "filter_func" is 7 instead of a list, and
  // with filter_mode 1 that does no harm.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {R"({"filter_func":[{"func_name":"median","func_param":{"r":3},"is_enable":true}]})", -4},
      {R"({"filter_func":[{"func_name":"median","func_param":{"r":3},"is_enable":false}]})", 0},
      {R"({"filter_mode":1,"filter_simple":{"filter_level":0.5},"filter_func":7})", 0},
      {R"({"filter_mode":2,"filter_module":{"smooth_level":1,"noise_level":2,"time_level":3}})", 0},
      {R"({"filter_mode":2,"filter_module":{"smooth_level":1}})", -4},
      {"null", 0},
      {"{}", 0},
      {"[1]", -4},
      {"not json", -4},
      {R"({"filter_func":[{"func_name":"rmFlyPix","is_enable":true}]})", -4},
      {R"({"filter_func":[{"func_name":"L1Smooth","is_enable":true}]})", 0},
      {R"({"filter_func":[{"func_name":"floodfill","func_param":{"distance":5,"threshold":9},"is_enable":true}]})", 0},
      {R"({"filter_func":[{"func_name":"kalman","func_param":{"rest_diff":"x"},"is_enable":true}]})", -4},
  };
  for (const Case& c : cases) {
    htest::ClearLog();
    // Taken anew for each case, because an accepted text changes the file and the next refused one
    // must leave that version in place.
    const std::string before = ReadFile("filter.json");
    EXPECT_EQ(c.result, SetFilterString(c.text)) << c.text;
    htest::CaptureLog();  // applying a text sets the log level
    if (c.result != 0) {
      EXPECT_EQ(before, ReadFile("filter.json")) << "a refused text is not saved: " << c.text;
    } else {
      // What is saved is the parsed text dumped again, compact and with sorted keys, not the
      // caller's own spelling.
      EXPECT_EQ(nlohmann::json::parse(c.text).dump(), ReadFile("filter.json")) << c.text;
    }
  }
  // Over-exposure settings and the motion tolerance come from the applied text.
  ASSERT_EQ(0, SetFilterString(R"({"motion_blur_tolerance":300,"filter_func":[
      {"func_name":"overexposurefilter","func_param":{"overexposure_r":10,"overexposure_thr":1800},"is_enable":true}]})"));
  htest::CaptureLog();
  EXPECT_FLOAT_EQ(10.0f, qv::pav8::overexp_r.load());
  EXPECT_FLOAT_EQ(1800.0f, qv::pav8::overexp_thr.load());
  EXPECT_EQ(300, qv::pav8::motion_blur_tolerance.load());
  // A text without the over-exposure filter must clear the radius of the previous one, here from
  // 10 back to 0.
  ASSERT_EQ(0, SetFilterString(R"({"filter_func":[]})"));
  htest::CaptureLog();
  EXPECT_FLOAT_EQ(0.0f, qv::pav8::overexp_r.load());
  // An entry without "is_enable" passes the check but not the apply step.
  htest::ClearLog();
  // The set still reports success: the faulty entry shows only in the log, and the motion
  // tolerance from the same text is applied all the same.
  ASSERT_EQ(0, SetFilterString(R"({"filter_func":[{"func_name":"median"}],"motion_blur_tolerance":5})"));
  htest::CaptureLog();
  EXPECT_EQ(1, htest::Count("Get other config json failed ", 2));
  EXPECT_EQ(5, qv::pav8::motion_blur_tolerance.load());
  // The parameter file is loaded by every successful set.
  EXPECT_FALSE(ReadFile("algo_param_conf.json").empty());
  ReleasePav8();
}

TEST(Pav8Filter, FilesReadBackAndSizes) {
  // The module holds the first filter text it read for good: a fresh process.
  ovtest::InFreshProcess([&] {
    UseHere();
    htest::CaptureLog();
    // No files, no text: refused; the default text is reported.
    EXPECT_EQ(-4, SetFilterString(nullptr));
    EXPECT_EQ(1, htest::Count("load filter string failed", 2));
    // Missing files are not read as empty texts.
    EXPECT_EQ(1, htest::Count("load "));
    EXPECT_EQ(0, htest::Count("parse_error"));
    // No text is held yet, so there is nothing to save.
    EXPECT_EQ(-4, SaveFilterFile());
    const std::string def = qv::pav8::DefaultFilterString();
    const nlohmann::json dj = nlohmann::json::parse(def);
    ASSERT_EQ(5u, dj["filter_func"].size());
    EXPECT_EQ("overexposurefilter", dj["filter_func"][3]["func_name"]);
    EXPECT_EQ(1800, dj["filter_func"][3]["func_param"]["overexposure_thr"]);
    // The built-in default must pass the same check as a caller's text.
    EXPECT_TRUE(qv::pav8::test_filter_json(dj));
    // Eight spare marker bytes behind the text make a write past its end visible.
    std::string buf(def.size() + 8, '#');
    // Exactly the text's length is enough, as no room for a terminator is needed; one byte less
    // gives -11.
    int size = static_cast<int>(def.size());
    ASSERT_EQ(0, GetFilterString(&buf[0], &size));
    EXPECT_EQ(def, buf.substr(0, def.size()));
    EXPECT_EQ('#', buf[def.size()]);  // no terminating zero
    size = static_cast<int>(def.size()) - 1;
    EXPECT_EQ(-11, GetFilterString(&buf[0], &size));
    size = -1;
    EXPECT_EQ(-11, GetFilterString(&buf[0], &size));
    EXPECT_EQ(-4, GetFilterString(&buf[0], nullptr));
    // A null buffer turns the call into a size query. The large start value shows that the size is
    // really replaced.
    size = 1 << 20;
    ASSERT_EQ(0, GetFilterString(nullptr, &size));
    EXPECT_EQ(static_cast<int>(def.size()), size);

    // A factory copy is read when the user copy is missing; SaveFilterFile
    // writes the factory copy; an empty text saves the held one as the user copy.
    const std::string factory =
        R"({"filter_func":[{"func_name":"kalman","func_param":{"rest_diff":0.02},"is_enable":true}]})";
    WriteFile("filter.json", factory);  // user and factory copies share the folder here
    ASSERT_EQ(0, SetFilterString(nullptr));
    htest::CaptureLog();
    size = 4096;
    std::string held(4096, '\0');
    ASSERT_EQ(0, GetFilterString(&held[0], &size));
    // On success the size holds the length written, which cuts the zero padding off the buffer.
    EXPECT_EQ(nlohmann::json::parse(factory).dump(), held.substr(0, size));
    // With the file gone, its return can only be the work of the next call, and its content must
    // come from the text held in memory.
    std::filesystem::remove("filter.json");
    ASSERT_EQ(0, SetFilterString(""));
    htest::CaptureLog();
    EXPECT_EQ(nlohmann::json::parse(factory).dump(), ReadFile("filter.json"));
    // Removed again so that SaveFilterFile has to create the file itself.
    std::filesystem::remove("filter.json");
    EXPECT_EQ(0, SaveFilterFile());
    EXPECT_EQ(nlohmann::json::parse(factory).dump(), ReadFile("filter.json"));
    ReleasePav8();
  });
}
