// The configuration store: parameter root and directory index, directory
// finders with their defaults, whole-file texts and the JSON check.
#include <sys/stat.h>

#include <fstream>

#include "cam_test_util.h"
#include "config.h"

namespace {

using ZTAPI::Config;

// The parent directory must exist beforehand, since an ofstream creates the file but not the path
// to it.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(Config, RootIndexAndFinders) {
  Config* c = Config::getInstance();
  std::string bad = "p";
  // This has to run before any Init in the process: the store is one shared instance, and a root
  // set earlier would stay in force.
  EXPECT_FALSE(c->GetGigeParamPath("id", 0, 1005, bad)) << "before Init every finder fails";
  for (const char* d : {"params", "params/camera_Pav8", "params/camera_Pav8_SN1_2", "params/camera_Jel6",
                        "params/camera_Jel6_A", "params/camera_Rin6"})
    ASSERT_EQ(0, mkdir(d, 0755));
  touch("params/camera_Jel6/camera.xml");
  // The file is filter.json.bak, yet the lookup of filter.json below succeeds and gives back the
  // path built from the requested name, not from the name found.
  touch("params/camera_Jel6_A/filter.json.bak");
  std::string root = "params\\";
  c->Init(root);
  EXPECT_EQ("params/", root) << "a final backslash becomes a slash in the caller's text";
  // Six directories were made; the root is not counted among its own entries.
  EXPECT_EQ(5u, c->DirectoryIndex().size());
  std::string out;
  EXPECT_TRUE(c->GetGigeParamPath("SN1", 2, 1005, out));
  EXPECT_EQ("params/camera_Pav8_SN1_2", out);
  camtest::LogCapture log;
  EXPECT_TRUE(c->GetGigeParamPath("SN9", 0, 1005, out));
  EXPECT_EQ("params/camera_Pav8", out) << "falls back to the model directory";
  EXPECT_EQ(1u, log.Count("GetGigeParamPath failed, camfinddir:params/camera_Pav8_SN9_0 try find default conf "
                          "dir:params/camera_Pav8"));
  EXPECT_FALSE(c->GetGigeParamPath("", 0, 6001, out));
  EXPECT_EQ(1u, log.Count("GetGigeParamPath failed, find default conf dir failed"));
  // Cleared so that the count of zero below covers the 1001 call alone.
  log.Clear();
  EXPECT_FALSE(c->GetGigeParamPath("x", 0, 1001, out));
  EXPECT_EQ(0u, log.Lines().size()) << "a type without a model directory fails silently";

  EXPECT_TRUE(c->GetJel6ParamPath("camera_Jel6_B", "camera.xml", out));
  EXPECT_EQ("params/camera_Jel6/camera.xml", out);
  EXPECT_TRUE(c->GetJel6ParamPath("camera_Jel6_A", "filter.json", out)) << "a longer name also matches";
  EXPECT_EQ("params/camera_Jel6_A/filter.json", out);
  EXPECT_FALSE(c->GetJel6ParamPath("camera_Pav8_X", "camera.xml", out));
  EXPECT_EQ(1u, log.Count("GetJel6ParamPath failed, camid not find camera_Jel6"));
  // The directory is chosen first and the file sought in it alone: camera_Jel6_A exists without
  // camera.xml, so the copy in camera_Jel6 is not used.
  EXPECT_FALSE(c->GetJel6ParamPath("camera_Jel6_A", "camera.xml", out));
  EXPECT_EQ(1u, log.Count("find defaultfile error, defaultfindfile:params/camera_Jel6_A/camera.xml"));

  std::string def;
  // This works on the text alone: no camera_Pav7 directory was made, and the key is cut before its
  // second underscore.
  EXPECT_TRUE(c->DefaultDirOf("camera_Pav7_123_4", def));
  EXPECT_EQ("params/camera_Pav7", def);
  EXPECT_TRUE(c->DefaultDirOf("camera_Pav7", def));
  EXPECT_EQ("params/camera_Pav7", def);
  EXPECT_FALSE(c->DefaultDirOf("nounderscore", def));

  std::string empty;
  c->Init(empty);
  EXPECT_EQ("./params/", empty);
  std::string plain = "params";
  c->Init(plain);
  EXPECT_EQ("params/", plain);
}

TEST(Config, FileTextsReportFailures) {
  Config* c = Config::getInstance();
  std::string text = "abc", path = "f.txt";
  // The last argument selects the direction: true writes the text to the path, false reads the
  // file into it.
  EXPECT_EQ(0, c->OperateFileString(text, path, true));
  std::string back;
  EXPECT_EQ(0, c->OperateFileString(back, path, false));
  EXPECT_EQ("abc", back);
  std::string missing_dir = "no/such/dir/f.txt";
  EXPECT_EQ(-1, c->OperateFileString(text, missing_dir, true));
  // Filled beforehand to show that a failed read empties the caller's text.
  back = "stale";
  std::string missing = "missing.txt";
  EXPECT_EQ(-1, c->OperateFileString(back, missing, false));
  EXPECT_EQ("", back);
  // Root may write to a file whatever its permission bits, so the read-only check means something
  // for other users only.
  if (geteuid() != 0) {
    std::string ro = "ro.txt";
    EXPECT_EQ(0, c->OperateFileString(text, ro, true));
    chmod("ro.txt", 0400);
    EXPECT_EQ(-1, c->OperateFileString(text, ro, true));
  }
}

TEST(Config, OnlyCheckJsonFile) {
  // The whole text has to be one JSON value. A bare number or null counts, and so does surrounding
  // white space; trailing text, comments and single quotes do not.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"{}", true},      {"[1,2,3]", true}, {"12", true},    {"null", true},           {" {\"a\":1} ", true},
               {"", false},       {"{", false},      {"{} x", false}, {"{\"a\":1}// c", false}, {"/*c*/{}", false},
               {"{'a':1}", false}};
  for (const auto& k : cases) EXPECT_EQ(k.ok, Config::OnlyCheckJsonFile(k.text)) << k.text;
}

}  // namespace
