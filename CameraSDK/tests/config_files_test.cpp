// Camera parameter files: filter.json loading into the stores, saving and
// text parsing, camera.xml and calibration files of the Pav and Nok series.
// Files are made here: XML with cv::FileStorage, JSON with nlohmann; file
// times are set with utimensat.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "cam_test_util.h"
#include "camera_param.h"
#include "config.h"

namespace {

using nlohmann::json;
using ZTAPI::Config;

// The tests share this one Config, so its stores and the root set by Init outlive a test. Each
// test therefore uses camera ids of its own, and a record stored by one is not found by another.
Config* cfg() { return Config::getInstance(); }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line can read it or set its time.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

std::string readText(const std::string& path) {
  std::ifstream in(path);
  // The empty braces make the end-of-stream iterator. A file that cannot be opened gives an empty
  // string, which the comparison in the caller then reports.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ASSERT_EQ returns from the enclosing function, so this helper has to be void. A failure marks
// the test as failed but does not stop the caller.
void setMtime(const std::string& path, time_t sec, long nsec = 0) {
  // The first entry is the access time, the second the modification time. Both get the same value.
  timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
}

// A root of its own per test, so tests also run together in one process.
std::string makeRoot(const std::string& name, const std::vector<std::string>& dirs) {
  std::string root = "params_" + name;
  // The results of mkdir are ignored, so directories left by an earlier run do no harm. Parents
  // are not created, so a nested directory has to come after its parent in dirs.
  mkdir(root.c_str(), 0755);
  for (const auto& d : dirs) mkdir((root + "/" + d).c_str(), 0755);
  // The trailing slash lets callers append a directory name directly. The expected log texts rely
  // on it too.
  return root + "/";
}

// Taken by value, so Init gets a modifiable string and the caller's root, used later in expected
// paths, stays as it was.
void initRoot(std::string root) { cfg()->Init(root); }

// A Pav/Rin record with a file of its own for the internal loader.
ZTAPI::PavRin_CameraFilterParam pavRecord(const std::string& id, const std::string& text, int w = 640, int h = 480) {
  // The file lies in the working directory, outside any root. As file_path is filled in, the
  // loader needs no directory lookup.
  writeText(id + ".json", text);
  ZTAPI::PavRin_CameraFilterParam p;
  p.common.caminfoid = id;
  p.common.file_path = id + ".json";
  p.common.image_width = w;
  p.common.image_height = h;
  return p;
}

// Covers the whole way of the data: the file is loaded into the store under its id, then copied
// into a fresh record that knows only that id.
TEST(FilterFile, PavLoadReadsEntriesAreasAndTopKeys) {
  std::string root = makeRoot("pav", {"camera_Pav7_A"});
  // A braced list becomes an object when each element is a pair starting with a string, otherwise
  // an array. So filter_func is a list of objects and rm_area a list of number lists.
  json doc = {
      {"filter_mode", 3},
      {"filter_func",
       {{{"func_name", "global"}, {"is_enable", true}, {"func_param", 37.9}},
        {{"func_name", "Binning"},
         {"is_enable", true},
         {"func_param",
          {{"lowThr", 5}, {"highThr", 9}, {"depth_scale", 0.5}, {"m_Binning_Canny_output_enabled", true}}}},
        {{"func_name", "median"}, {"is_enable", "true"}, {"func_param", {{"k", 7}}}},
        {{"func_name", "bilateral"}, {"is_enable", true}, {"func_param", {{"sigma", 1}}}},
        {{"func_name", "mode"}, {"is_enable", false}, {"func_param", {{"interval", 11}, {"threshold", true}}}},
        {{"func_name", "floodfill"}, {"is_enable", true}, {"func_param", {{"distance_b", 30}, {"threshold", 12.5}}}},
        {{"func_name", "rmFlyPix"}, {"is_enable", true}, {"func_param", {{"r", 4}, {"k1", 0.25}, {"k0", 2}}}},
        {{"func_name", "smoothdepth"}, {"func_param", {{"iter_times", 2}, {"beta", 0.5}, {"enhence", 1.5}}}},
        {{"func_name", "L1Smooth"}, {"is_enable", true}},
        {{"func_name", "Gaussfilter"}, {"is_enable", true}, {"func_param", {{"ksize", 4}}}},
        {{"func_name", "ampfilter"}, {"is_enable", true}, {"func_param", {{"minAmp", -5}, {"maxAmp", 900}}}},
        {{"func_name", "overexposurefilter"}, {"is_enable", true}, {"func_param", {{"overexposure_r", 2}, {"overexposure_thr", 99}}}}}},
      {"rm_area", {{-5, 10, 5000, 20.9}, {1, 2, 3, 4, 99}}},
      {"det_area", {json::array()}},
      {"register_cmd", "abcdefgh"},
      {"enable_save", true}};
  writeText(root + "camera_Pav7_A/filter.json", doc.dump());
  initRoot(root);
  camtest::LogCapture log;
  std::string path;
  // The size 640 x 480 is the limit that the areas of the file are cut to, as the rm_area checks
  // below show.
  ASSERT_TRUE(cfg()->AloneLoadPavFilterParam("camera_Pav7_A", path, 640, 480));
  EXPECT_EQ(root + "camera_Pav7_A/filter.json", path) << "the path found goes back to the caller";
  ZTAPI::PavRin_CameraFilterParam p;
  p.common.caminfoid = "camera_Pav7_A";
  // With false the record is filled from the store. The checks below thus also cover the copy into
  // the store and the copy out of it.
  ASSERT_TRUE(cfg()->ReLoadPavFilterParam(p, false));
  const auto& c = p.common;
  EXPECT_TRUE(p.global_enable);
  EXPECT_EQ(37, p.global_value) << "a fraction is cut toward zero";
  EXPECT_TRUE(p.binning_enable);
  EXPECT_EQ(5, p.low_thr);
  EXPECT_EQ(9, p.high_thr);
  EXPECT_FLOAT_EQ(0.5f, p.depth_scale);
  EXPECT_TRUE(p.binning_canny_output) << "the flag travels through the store's copies";
  EXPECT_FALSE(c.median_enable) << "a string \"true\" is not enabled";
  EXPECT_EQ(7, c.median_k) << "values of a disabled entry are still read";
  EXPECT_EQ(11, p.mode_interval);
  EXPECT_EQ(1, p.mode_threshold) << "a boolean reads as 1";
  EXPECT_FLOAT_EQ(30.0f, p.distance_b);
  EXPECT_FLOAT_EQ(12.5f, p.floodfill_threshold);
  // A new record holds 0.05 here, as the default saved text shows. The 1 is therefore set by the
  // loader when the key is missing, not left over.
  EXPECT_FLOAT_EQ(1.0f, p.distance_k) << "absent distance_k";
  EXPECT_EQ(4, c.rmflypix_r);
  EXPECT_FLOAT_EQ(0.25f, c.rmflypix_k1);
  EXPECT_FLOAT_EQ(2.0f, c.rmflypix_k0);
  // An entry without is_enable counts as disabled, but its values are still read.
  EXPECT_FALSE(p.smoothdepth_enable);
  EXPECT_EQ(2, p.iter_times);
  EXPECT_FLOAT_EQ(1.5f, p.enhence);
  // This entry has no func_param at all and still does not stop the load: the ampfilter entry
  // further down the list is read.
  EXPECT_TRUE(c.l1smooth_enable);
  EXPECT_TRUE(c.ampfilter_enable);
  EXPECT_EQ(0, c.min_amp) << "a negative minimum becomes 0";
  EXPECT_EQ(900, c.max_amp);
  // The log shows the -5 of the file while the record holds 0, so the line carries the value
  // before correction.
  EXPECT_EQ(1u, log.Count("bampfilterenable:1 minamp:-5 maxamp:900"));
  EXPECT_EQ(2, c.overexposure_r);
  EXPECT_EQ(99, c.overexposure_thr);
  ASSERT_EQ(2u, c.rm_area.size());
  // The first area is -5, 10, 5000, 20.9: -5 is raised to 0, 5000 is cut to the width 640 and 20.9
  // loses its fraction.
  EXPECT_EQ(std::vector<int>({0, 10, 640, 20}), std::vector<int>({c.rm_area[0].x1, c.rm_area[0].y1, c.rm_area[0].x2,
                                                                  c.rm_area[0].y2}));
  // The second area has five numbers. The first four are used and the 99 is ignored.
  EXPECT_EQ(4, c.rm_area[1].y2);
  EXPECT_EQ(1u, log.Count(" rm_area :[0, 10, 640, 20]"));
  EXPECT_TRUE(c.det_area.empty()) << "the saved empty area reads as no area";
  EXPECT_EQ("abcdefgh", c.register_cmd);
  // The flag is set because the eight characters differ from the empty text the record had before.
  EXPECT_TRUE(c.register_cmd_changed);
  EXPECT_TRUE(c.enable_save);
  EXPECT_EQ(0u, log.Count("parse filter_config failed"));
  EXPECT_EQ(1u, log.Count("loadPavFilterParmIntenal success, camera:camera_Pav7_A"));
}

// Reads that fail stop the file there; what came before is published.
TEST(FilterFile, PavFailuresKeepWhatWasRead) {
  struct Case {
    const char* id;
    const char* text;
    // True when one parse failure line is expected. The success line is expected in either case,
    // so it says nothing about whether the file was read to its end.
    bool fails;
    std::function<void(const ZTAPI::PavRin_CameraFilterParam&)> check;
  };
  // Each text is loaded into a new record, so values not reached keep their defaults. In
  // canny_text the number 1 is no boolean and stops the load, yet the depth_scale 3 read ahead of
  // it stays.
  const Case cases[] = {
      {"empty", "", true, [](const auto& p) { EXPECT_EQ(-1, p.global_value); }},
      {"object", "{}", false, [](const auto& p) { EXPECT_EQ(3, p.common.median_k); }},
      {"trailing", R"({"enable_save":true} trailing words)", false,
       [](const auto& p) { EXPECT_TRUE(p.common.enable_save); }},
      {"median_no_k",
       R"({"filter_func":[{"func_name":"global","is_enable":true,"func_param":5},{"func_name":"median","is_enable":true,"func_param":{}},{"func_name":"mode","func_param":{"interval":9,"threshold":1}}],"enable_save":true})",
       true,
       [](const auto& p) {
         // The global entry stands before the failing median entry, so its 5 is already stored.
         EXPECT_EQ(5, p.global_value);
         EXPECT_TRUE(p.common.median_enable) << "the flag is stored before the values";
         EXPECT_EQ(50, p.mode_interval) << "entries after the failure are not read";
         EXPECT_FALSE(p.common.enable_save) << "nor top-level keys";
       }},
      {"amp_disabled", R"({"filter_func":[{"func_name":"ampfilter","is_enable":false,"func_param":{"minAmp":10}}]})",
       false,
       [](const auto& p) {
         // A disabled ampfilter is passed over: the 10 is not taken and the missing maxAmp is no
         // failure. This differs from median, whose values are read even when disabled.
         EXPECT_EQ(50, p.common.min_amp);
         EXPECT_EQ(1650, p.common.max_amp);
       }},
      {"area_three", R"({"rm_area":[[1,2,3]]})", true, [](const auto& p) { EXPECT_TRUE(p.common.rm_area.empty()); }},
      {"area_text", R"({"rm_area":[[1,2,"3",4]]})", true, [](const auto&) {}},
      {"area_empty_list", R"({"rm_area":[]})", false, [](const auto& p) { EXPECT_TRUE(p.common.rm_area.empty()); }},
      {"register_short", R"({"register_cmd":"1234567"})", false,
       [](const auto& p) {
         // Seven characters are ignored without a failure, while a number in place of the text
         // stops the load.
         EXPECT_EQ("", p.common.register_cmd);
         EXPECT_FALSE(p.common.register_cmd_changed);
       }},
      {"register_number", R"({"register_cmd":12345678})", true, [](const auto&) {}},
      {"canny_text",
       R"({"filter_func":[{"func_name":"Binning","func_param":{"lowThr":1,"highThr":2,"depth_scale":3,"m_Binning_Canny_output_enabled":1}}]})",
       true, [](const auto& p) { EXPECT_FLOAT_EQ(3.0f, p.depth_scale); }},
      {"func_list_object", R"({"filter_func":{"func_name":"median"}})", true, [](const auto&) {}},
      {"huge_numbers",
       R"({"filter_func":[{"func_name":"global","func_param":1e300},{"func_name":"median","func_param":{"k":-99999999999}}]})",
       false,
       [](const auto& p) {
         // Numbers outside the int range end at its nearest limit: 1e300 gives INT32_MAX and
         // -99999999999 gives INT32_MIN.
         EXPECT_EQ(INT32_MAX, p.global_value);
         EXPECT_EQ(INT32_MIN, p.common.median_k);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    camtest::LogCapture log;
    auto p = pavRecord(std::string("fail_") + k.id, k.text);
    // Called directly on the local record, so the checks see what the loader wrote without a copy
    // through the store.
    cfg()->loadPavFilterParmIntenal(p);
    EXPECT_EQ(k.fails ? 1u : 0u, log.Count(" : parse filter_config failed, caminfoid:fail_" + std::string(k.id)));
    EXPECT_EQ(1u, log.Count("loadPavFilterParmIntenal success, camera:fail_" + std::string(k.id)));
    // This holds for the failing cases too, so a broken file also leaves its time in the record.
    EXPECT_NE(0, p.common.file_status.st_mtim.tv_sec) << "the new file time is kept";
    k.check(p);
  }
  camtest::LogCapture log;
  ZTAPI::PavRin_CameraFilterParam missing;
  missing.common.caminfoid = "gone";
  missing.common.file_path = "no_such.json";
  cfg()->loadPavFilterParmIntenal(missing);
  EXPECT_EQ(1u, log.Count("filter config not exist, caminfoid:gone, path:no_such.json"));
}

// Both records start with the flag set and with the text that the file holds. The Pav loader works
// the flag out anew and clears it, the Nok loader leaves it alone when the text is equal.
TEST(FilterFile, RegisterCmdEqualTextPavClearsNokKeeps) {
  const char* text = R"({"register_cmd":"00ff00ff"})";
  auto p = pavRecord("reg_pav", text);
  p.common.register_cmd = "00ff00ff";
  p.common.register_cmd_changed = true;
  cfg()->loadPavFilterParmIntenal(p);
  EXPECT_FALSE(p.common.register_cmd_changed);

  writeText("reg_nok.json", text);
  ZTAPI::Nok_CameraFilterParam n;
  n.common.caminfoid = "reg_nok";
  n.common.file_path = "reg_nok.json";
  n.common.register_cmd = "00ff00ff";
  n.common.register_cmd_changed = true;
  cfg()->loadNokFilterParmIntenal(n);
  EXPECT_TRUE(n.common.register_cmd_changed);
}

// The first table covers the limits of the Gauss values, the second the stricter number types and
// the list-valued keys of the Nok loader.
TEST(FilterFile, NokEntriesAndCorrections) {
  struct Gauss {
    json param;
    int ksize, threshold;
    float sigma;
  };
  // A ksize of 0 or below becomes 29 and the even 4 becomes 5. A threshold of 0 or 256 becomes 50
  // while 255 stays. A sigma of 0.0005 becomes 10 while 0.001 stays.
  const Gauss gauss[] = {
      {{{"ksize", 0}, {"threshold", 256}, {"sigma", 0.0005}}, 29, 50, 10.0f},
      {{{"ksize", -3}, {"threshold", 0}, {"sigma", 2}}, 29, 50, 2.0f},
      {{{"ksize", 4}, {"threshold", 255}, {"sigma", 0.001}}, 5, 255, 0.001f},
  };
  int i = 0;
  for (const Gauss& g : gauss) {
    SCOPED_TRACE(i);
    std::string id = "gauss" + std::to_string(i++);
    // The entry has no is_enable, and the corrections are made all the same.
    writeText(id, json{{"filter_func", {{{"func_name", "Gaussfilter"}, {"func_param", g.param}}}}}.dump());
    ZTAPI::Nok_CameraFilterParam n;
    n.common.caminfoid = id;
    n.common.file_path = id;
    cfg()->loadNokFilterParmIntenal(n);
    EXPECT_EQ(g.ksize, n.gauss_ksize);
    EXPECT_EQ(g.threshold, n.gauss_threshold);
    EXPECT_FLOAT_EQ(g.sigma, n.gauss_sigma);
  }

  struct Case {
    const char* text;
    bool fails;
    std::function<void(const ZTAPI::Nok_CameraFilterParam&)> check;
  };
  const Case cases[] = {
      {R"({"filter_func":[{"func_name":"ampfilter","is_enable":true,"func_param":{"minAmp":100.0,"maxAmp":700}}]})",
       false,
       [](const auto& n) {
         // The result is 0 and no failure is logged. The Pav loader is looser and turns 37.9 into
         // 37.
         EXPECT_EQ(0, n.common.min_amp) << "a decimal is no whole number";
         EXPECT_EQ(700, n.common.max_amp);
         EXPECT_EQ(0, n.common.suit_amp) << "absent";
       }},
      {R"({"filter_func":[{"func_name":"rmFlyPix","func_param":{"r":5,"k1":1,"k0":0.5}}]})", false,
       [](const auto& n) {
         // For k1 the integer 1 gives 0.05, while 1.0 in the next case is taken as written. The
         // Gauss sigma above does accept the integer 2.
         EXPECT_FLOAT_EQ(0.05f, n.common.rmflypix_k1) << "an integer literal is no decimal";
         EXPECT_FLOAT_EQ(0.5f, n.common.rmflypix_k0);
       }},
      {R"({"filter_func":[{"func_name":"rmFlyPix","func_param":{"r":5,"k1":1.0}}]})", false,
       [](const auto& n) { EXPECT_FLOAT_EQ(1.0f, n.common.rmflypix_k1); }},
      {R"({"filter_func":[{"func_name":"linergbampfilter","is_enable":true,"func_param":{"maxlinergbamp":100}}]})",
       false,
       [](const auto& n) {
         // Only maxlinergbamp is in the file. The two missing values come out as 2 and 500 without
         // a failure.
         EXPECT_EQ(2, n.max_linergb_rows);
         EXPECT_EQ(100, n.max_linergb_amp);
         EXPECT_EQ(500, n.index_sum_val);
       }},
      {R"({"input_x":[],"is_showyaxis":[true]})", false,
       [](const auto& n) {
         // The empty list gives -1, not the 3 the record started with. For is_showyaxis the first
         // element of the list is used.
         EXPECT_EQ(-1, n.input_x);
         EXPECT_TRUE(n.is_showyaxis);
       }},
      {R"({"input_x":[7,8],"rm_area":[[5,6,7,8]]})", false,
       [](const auto& n) {
         // Of the list 7, 8 only the first element is taken.
         EXPECT_EQ(7, n.input_x);
         ASSERT_EQ(1u, n.common.rm_area.size());
         EXPECT_EQ(0, n.common.rm_area[0].x2) << "the Nok path has no image size";
       }},
      {R"({"input_x":5})", true, [](const auto& n) { EXPECT_EQ(-1, n.input_x); }},
      {R"({"is_showyaxis":[1]})", true, [](const auto& n) { EXPECT_FALSE(n.is_showyaxis); }},
  };
  // The count starts again, but the prefix differs, so the files of the first table are not
  // overwritten.
  i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    std::string id = "nok" + std::to_string(i++);
    writeText(id, k.text);
    ZTAPI::Nok_CameraFilterParam n;
    // Starting from 3 shows that the loader itself writes -1. The case with a plain 5 ends at -1
    // as well, so the reset comes before the read that fails.
    n.input_x = 3;
    n.common.caminfoid = id;
    n.common.file_path = id;
    camtest::LogCapture log;
    cfg()->loadNokFilterParmIntenal(n);
    EXPECT_EQ(k.fails ? 1u : 0u, log.Count("parse filter_config failed"));
    k.check(n);
  }
}

TEST(FilterFile, Rin5ReloadFindsFileAndReadsTopKeys) {
  // Only camera_Rin5 exists. The id camera_Rin5_X1 has no directory, so the loader has to cut the
  // part after the last underscore and use the default one.
  std::string root = makeRoot("rin", {"camera_Rin5"});
  json doc = {{"filter_func",
               {{{"func_name", "floodfill"}, {"is_enable", true}, {"func_param", {{"distance_b", 30}, {"distance", 40}, {"threshold", 7}}}},
                {{"func_name", "mean"}, {"is_enable", true}, {"func_param", {{"r", 6}}}}}},
              {"setMask", true},
              {"selectTable", false},
              {"IpAddr", "10.0.0.2"},
              {"cameraMatrix", {1, 2.5, 3}}};
  writeText(root + "camera_Rin5/filter.json", doc.dump());
  initRoot(root);
  camtest::LogCapture log;
  ZTAPI::Rin5_CameraFilterParam r;
  r.common.caminfoid = "camera_Rin5_X1";
  // With false nothing is loaded from disk, and the id is not in the store yet, so the call fails
  // although a usable file exists.
  EXPECT_FALSE(cfg()->ReLoadRinFilterParam(r, false));
  EXPECT_EQ(1u, log.Count("ReLoadRinFilterParam failed, not find camera:camera_Rin5_X1"));
  ASSERT_TRUE(cfg()->ReLoadRinFilterParam(r, true));
  EXPECT_EQ(root + "camera_Rin5/filter.json", r.common.file_path) << "the default directory's file";
  EXPECT_EQ(1u, log.Count("ReLoadRinFilterParam failed,  not find config file:" + root +
                          "camera_Rin5_X1 try defalut config file:" + root + "camera_Rin5"));
  EXPECT_FLOAT_EQ(40.0f, r.distance_b) << "\"distance\" wins over \"distance_b\"";
  EXPECT_FLOAT_EQ(1.0f, r.distance_k);
  EXPECT_FLOAT_EQ(7.0f, r.floodfill_threshold);
  EXPECT_EQ(6, r.mean_r);
  // Plain values come back through the store, while ip_addr and the matrix do not. The log line
  // below is the proof that cameraMatrix was read.
  EXPECT_TRUE(r.set_mask);
  EXPECT_EQ("", r.ip_addr) << "texts of the working copy do not travel";
  EXPECT_EQ(nullptr, r.matrix_slots[1].data);
  EXPECT_EQ(1u, log.Count("cameraMatrix 1.000000 2.500000 3.000000"));
  // A second record finds the entry with false, so the load above was stored under the full id and
  // not under the name of the default directory.
  ZTAPI::Rin5_CameraFilterParam copy;
  copy.common.caminfoid = "camera_Rin5_X1";
  ASSERT_TRUE(cfg()->ReLoadRinFilterParam(copy, false));
  EXPECT_TRUE(copy.mean_enable);
}

TEST(FilterFile, ReloadOnlyWhenWholeSecondChanged) {
  // The root is empty, so what is read can only come from the record's own file_path.
  initRoot(makeRoot("mtime", {}));
  auto p = pavRecord("mtime", R"({"enable_save":true})");
  setMtime("mtime.json", 1700000000, 100);
  ASSERT_TRUE(cfg()->ReLoadPavFilterParam(p, true));
  EXPECT_TRUE(p.common.enable_save);
  writeText("mtime.json", R"({"enable_save":false})");
  // Writing stamps the file with the current time, so the time has to be set after each write.
  // Here only the nanoseconds differ from the first load.
  setMtime("mtime.json", 1700000000, 900000000);
  ASSERT_TRUE(cfg()->ReLoadPavFilterParam(p, true));
  EXPECT_TRUE(p.common.enable_save) << "same second: not read again";
  // The content is the one written before the last reload. Moving the time by one second is enough
  // to have it read.
  setMtime("mtime.json", 1700000001);
  ASSERT_TRUE(cfg()->ReLoadPavFilterParam(p, true));
  EXPECT_FALSE(p.common.enable_save);
  setMtime("mtime.json", 1600000000);
  writeText("mtime.json", R"({"enable_save":true})");
  setMtime("mtime.json", 1600000000);
  ASSERT_TRUE(cfg()->ReLoadPavFilterParam(p, true));
  EXPECT_TRUE(p.common.enable_save) << "an older time is a change too";
}

TEST(FilterFile, AloneLoaderLookupsAndUpdate) {
  std::string root = makeRoot("alone", {"camera_Nok5", "camera_Pav7_B"});
  // The directory exists but has no filter.json, which leads to a different message than a missing
  // directory.
  writeText(root + "camera_Pav7_B/other.txt", "x");
  writeText(root + "camera_Nok5/filter.json", R"({"filter_func":[{"func_name":"median","func_param":{"k":9}}]})");
  ZTAPI::PavRin_CameraFilterParam before;
  std::string path;
  // The roots of the tests above hold no camera_Pav7_B, so the call fails as well when one of them
  // has run in this process.
  EXPECT_FALSE(cfg()->AloneLoadPavFilterParam("camera_Pav7_B", path, 1, 1)) << "before Init";
  initRoot(root);
  camtest::LogCapture log;
  // Without an underscore there is no part to cut off, hence no default directory to try. Both
  // messages are logged.
  EXPECT_FALSE(cfg()->AloneLoadPavFilterParam("nounderscore", path, 1, 1));
  EXPECT_EQ(1u, log.Count("AloneLoadPavFilterParam failed,  not find config file:" + root +
                          "nounderscore try defalut config file:"));
  EXPECT_EQ(1u, log.Count("AloneLoadPavFilterParam failed,  not find default config file:"));
  EXPECT_FALSE(cfg()->AloneLoadPavFilterParam("camera_Pav7_B", path, 1, 1));
  EXPECT_EQ(1u, log.Count("AloneLoadPavFilterParam failed,  not find config json file, camera:" + root +
                          "camera_Pav7_B"));
  path.clear();
  // The file comes from camera_Nok5, but the entry is stored under camera_Nok5_S9, the id the
  // following reloads ask for.
  ASSERT_TRUE(cfg()->AloneLoadNokFilterParam("camera_Nok5_S9", path));
  ZTAPI::Nok_CameraFilterParam n;
  n.common.caminfoid = "camera_Nok5_S9";
  ASSERT_TRUE(cfg()->ReLoadNokFilterParam(n, false));
  EXPECT_EQ(9, n.common.median_k);
  EXPECT_FALSE(n.common.register_cmd_changed);
  n.common.register_cmd_changed = true;
  // The flag false picks the Nok store and true the Pav store. The result is 0 whether or not an
  // entry is found, so the reload below has to prove that the store changed.
  EXPECT_EQ(0, cfg()->UpdateFilterParam(n.common, false));
  ZTAPI::Nok_CameraFilterParam again;
  again.common.caminfoid = "camera_Nok5_S9";
  ASSERT_TRUE(cfg()->ReLoadNokFilterParam(again, false));
  EXPECT_TRUE(again.common.register_cmd_changed);
  EXPECT_EQ(0, cfg()->UpdateFilterParam(n.common, true)) << "no Pav entry: nothing happens";
}

// nlohmann sorts object keys and dump adds no spaces, so the text can be compared exactly. Floats
// are widened to double, which is why 0.05f appears as 0.05000000074505806. The global entry is
// fixed at 48, although a new record holds -1.
const char* kDefaultSaved =
    R"({"det_area":[[]],"filter_func":[{"func_name":"global","func_param":48,"is_enable":false},{"func_name":"median","func_param":{"k":3},"is_enable":false},{"func_name":"Binning","func_param":{"depth_scale":0.0,"highThr":0,"lowThr":0,"m_Binning_Canny_output_enabled":false},"is_enable":false},{"_comment":"threshold 0-25","func_name":"mode","func_param":{"interval":50,"threshold":3},"is_enable":false},{"_comment":"threshold 5-50","func_name":"floodfill","func_param":{"distance_b":50.0,"distance_k":0.05000000074505806,"threshold":20.0},"is_enable":false},{"func_name":"rmFlyPix","func_param":{"k0":0.019999999552965164,"k1":0.05000000074505806,"r":3},"is_enable":false},{"func_name":"ampfilter","func_param":{"maxAmp":1650,"minAmp":50},"is_enable":false},{"func_name":"overexposurefilter","func_param":{"overexposure_r":1,"overexposure_thr":1800},"is_enable":false},{"func_name":"smoothdepth","func_param":{"beta":0.009999999776482582,"enhence":0.0,"iter_times":5},"is_enable":false}],"rm_area":[[]]})";

TEST(FilterSave, DefaultRecordExactTextAndFailures) {
  ZTAPI::PavRin_CameraFilterParam p;
  ASSERT_TRUE(cfg()->SaveJsonFile(p, "saved.json"));
  EXPECT_EQ(kDefaultSaved, readText("saved.json"));
  p.common.rm_area = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  p.common.det_area = {{9, 9, 9, 9}};
  ASSERT_TRUE(cfg()->SaveJsonFile(p, "saved.json"));
  json back = json::parse(readText("saved.json"));
  EXPECT_EQ(json::parse("[[1,2,3,4],[5,6,7,8]]"), back["rm_area"]);
  EXPECT_EQ(json::parse("[[]]"), back["det_area"]) << "det_area is never saved";
  EXPECT_FALSE(cfg()->SaveJsonFile(p, "no_dir/saved.json")) << "a file that cannot be opened";
  // On Linux this device opens normally but its writes fail for lack of space. With a buffered
  // stream the error may show only at the flush, so checking the open alone would not be enough.
  EXPECT_FALSE(cfg()->SaveJsonFile(p, "/dev/full")) << "a write that fails";
}

// The values set here differ from the defaults in kDefaultSaved, so a field lost on saving or
// loading shows up as a difference.
TEST(FilterSave, SavedFileLoadsBackWhole) {
  ZTAPI::PavRin_CameraFilterParam p;
  p.common.median_enable = true;
  p.common.median_k = 5;
  p.binning_enable = true;
  p.low_thr = 3;
  p.high_thr = 300;
  p.depth_scale = 0.125f;
  p.binning_canny_output = true;
  p.mode_interval = 20;
  p.mode_threshold = 8;
  p.floodfill_enable = true;
  p.distance_k = 0.3f;
  p.distance_b = 12.0f;
  p.floodfill_threshold = 9.5f;
  p.common.rmflypix_r = 6;
  p.common.rmflypix_k1 = 0.07f;
  p.common.rmflypix_k0 = 0.03f;
  p.common.ampfilter_enable = true;
  p.common.min_amp = 70;
  p.common.max_amp = 1200;
  p.common.overexposure_enable = true;
  p.common.overexposure_r = 3;
  p.common.overexposure_thr = 1500;
  p.smoothdepth_enable = true;
  p.iter_times = 9;
  p.beta = 0.02f;
  p.enhence = 0.7f;
  p.common.rm_area = {{10, 20, 30, 40}};
  ASSERT_TRUE(cfg()->SaveJsonFile(p, "round.json"));

  camtest::LogCapture log;
  ZTAPI::PavRin_CameraFilterParam q;
  q.common.caminfoid = "round";
  q.common.file_path = "round.json";
  // Areas are cut to the image size on loading. It has to cover the area 10, 20, 30, 40 or the
  // corners would change.
  q.common.image_width = 640;
  q.common.image_height = 480;
  cfg()->loadPavFilterParmIntenal(q);
  EXPECT_EQ(0u, log.Count("parse filter_config failed")) << log.Text();
  EXPECT_FALSE(q.global_enable);
  EXPECT_EQ(48, q.global_value) << "the fixed global entry";
  EXPECT_TRUE(q.binning_canny_output);
  // Every saved field reads back to the same value.
  ZTAPI::PavRin_CameraFilterParam expect = p;
  // The file holds 48 in place of the record's own value, so the expected record has to follow.
  expect.global_value = 48;
  expect.common.caminfoid = q.common.caminfoid;
  expect.common.file_path = q.common.file_path;
  expect.common.file_status = q.common.file_status;
  expect.common.image_width = 640;
  expect.common.image_height = 480;
  ASSERT_TRUE(cfg()->SaveJsonFile(expect, "expect.json"));
  ASSERT_TRUE(cfg()->SaveJsonFile(q, "again.json"));
  // Comparing two saved texts covers only what SaveJsonFile writes from the record. The global
  // value and det_area are written fixed, so they have checks of their own.
  EXPECT_EQ(readText("expect.json"), readText("again.json"));
  ASSERT_EQ(1u, q.common.rm_area.size());
  EXPECT_EQ(40, q.common.rm_area[0].y2);
  EXPECT_TRUE(q.common.det_area.empty());
}

// OnlyParseJsonFile takes the JSON text itself, not a file name, and fills the given record. Its
// rules differ from the loaders: for median it reads the key "r", where they read "k".
TEST(FilterSave, OnlyParseReadsPresentValues) {
  struct Case {
    const char* text;
    bool ok;
    std::function<void(const ZTAPI::PavRin_CameraFilterParam&)> check;
  };
  const Case cases[] = {
      {R"({"filter_func":[{"func_name":"median","func_param":{"k":5}}]})", true,
       [](const auto& p) { EXPECT_EQ(3, p.common.median_k); }},
      {R"({"filter_func":[{"func_name":"median","func_param":{"r":5}}]})", true,
       [](const auto& p) { EXPECT_EQ(5, p.common.median_k); }},
      {R"({"filter_func":[{"func_name":"ampfilter","is_enable":true,"func_param":{"minAmp":1,"maxAmp":2}}]})", true,
       [](const auto& p) {
         // The ampfilter entry is passed over here even when enabled, so the defaults stay and the
         // parse still succeeds.
         EXPECT_FALSE(p.common.ampfilter_enable);
         EXPECT_EQ(50, p.common.min_amp);
       }},
      {R"({"filter_func":[{"func_name":"global","is_enable":true}]})", false,
       [](const auto& p) { EXPECT_TRUE(p.global_enable) << "stored before the failure"; }},
      {R"({"filter_func":[{"func_name":"floodfill","func_param":{"threshold":4}}],"calculated_on_device":false,"rm_area":[[1,2,3,4]],"det_area":[[]]})",
       true,
       [](const auto& p) {
         // Of the two missing distances, distance_b keeps its default 50 while distance_k becomes
         // 1 in place of 0.05.
         EXPECT_FLOAT_EQ(50.0f, p.distance_b);
         EXPECT_FLOAT_EQ(1.0f, p.distance_k);
         EXPECT_FLOAT_EQ(4.0f, p.floodfill_threshold);
         // The default is true, so false proves that the key was read. The text "no" in the next
         // case fails and leaves true.
         EXPECT_FALSE(p.calculated_on_device);
         EXPECT_EQ(1u, p.common.rm_area.size());
         EXPECT_TRUE(p.common.det_area.empty());
       }},
      {R"({"calculated_on_device":"no"})", false, [](const auto& p) { EXPECT_TRUE(p.calculated_on_device); }},
      {"{", false, [](const auto&) {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    camtest::LogCapture log;
    ZTAPI::PavRin_CameraFilterParam p;
    // Gives the area 1, 2, 3, 4 an image to lie in.
    p.common.image_width = 100;
    p.common.image_height = 100;
    EXPECT_EQ(k.ok, cfg()->OnlyParseJsonFile(k.text, p));
    // Exactly one of the two lines is logged, unlike in the loaders, where success is logged after
    // a failure too.
    EXPECT_EQ(k.ok ? 0u : 1u, log.Count(" : parse jsonfile failed, jsonfile:"));
    EXPECT_EQ(k.ok ? 1u : 0u, log.Count("OnlyParseJsonFile success"));
    k.check(p);
  }
  ZTAPI::PavRin_CameraFilterParam p;
  EXPECT_TRUE(cfg()->OnlyParseJsonFile(kDefaultSaved, p)) << "a saved file parses whole";
  // A new record holds -1, so the 48 must come from the parsed text.
  EXPECT_EQ(48, p.global_value);
}

}  // namespace
