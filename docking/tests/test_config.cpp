// Applying, reading and saving configuration documents.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "qh_object.h"

using namespace algPlatform_QH;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// These tests feed JSON documents to setParam and check four outcomes: the return code, the
// members of the object, the saved file and the log text. The fixture sets the model root and
// applies an empty document, so each test body starts with p3d defaults in memory and in
// cfg/config_QuorlHarbent.json. Return code 0 means applied, 1 means rejected with nothing
// changed, and 2 means applied but not saved. Paths are relative to the working directory, so the
// object and the checks must run from the same place.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument 1 overwrites a value inherited from the environment, which would otherwise
    // change the model_path that getParam reports. It is set before the object is made, so the
    // object can't see the old value.
    setenv("QZ5_MODEL_ROOT", (fs::current_path() / "models").c_str(), 1);
    obj = qhtest::makeObject();
    // A fatal failure here makes gtest skip the test body, so no test runs on an object that was
    // never configured.
    ASSERT_EQ(obj->setParam(""), 0);  // first start: defaults with the p3d pipeline
  }
  std::string log() { return qhtest::readText("log/QuorlHarbent.log"); }
  // The search covers the whole log file, so it also finds text written by earlier calls,
  // including the one in SetUp. A negative check therefore speaks for the entire test so far.
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
  std::unique_ptr<QuorlHarbent> obj;
};

// One row of DocumentTable. A null check or logText skips that step. A result of 1 also switches
// on the comparison that nothing changed.
struct Case {
  const char* doc;
  int result;
  std::function<void(const QuorlHarbent&)> check;
  const char* logText;
};

}  // namespace

TEST_F(Config, FirstStartWritesTheLegDetectionPipeline) {
  // alg_type is 1 for p3d and 0 for ai; the rows of DocumentTable pin both values.
  EXPECT_EQ(obj->alg_type, 1);
  EXPECT_TRUE(logged("QuorlHarbent config file missing, initializing defaults: cfg/config_QuorlHarbent.json"));
  EXPECT_TRUE(logged("FV_PARAM_SAVED:{"));
  EXPECT_TRUE(logged("Config saved to: cfg/config_QuorlHarbent.json"));
  const json file = json::parse(qhtest::readText("cfg/config_QuorlHarbent.json"));
  EXPECT_EQ(file["pipeline"], "p3d");
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  // nlohmann::json keeps object members sorted by key, so this compares which sections exist, not
  // their order in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"ai", "common", "p3d", "pipeline"}));
  // Leg switches are stored under common. DocumentTable shows that p3d.two_leg is still accepted
  // as input.
  EXPECT_FALSE(file["p3d"].contains("two_leg"));
  // Adding or removing a stored p3d parameter changes this count, so the number must be updated
  // with it.
  EXPECT_EQ(file["p3d"].size(), 27u);
  // A restart reads the file back unchanged.
  auto again = qhtest::makeObject();
  ASSERT_EQ(again->setParam(""), 0);
  EXPECT_EQ(*again->getParam(), *obj->getParam());
}

TEST_F(Config, FileMatchesPythonSortedFourSpaceForm) {
  // The fractions make number text matter: Python reprints 0.1 and 1.5 in their shortest form, so
  // a longer spelling of the same value in the file would fail the comparison.
  ASSERT_EQ(obj->setParam(R"({"pipeline": "p3d", "common": {"R": [1.5, 0, 0], "fork_angle": 0.1}})"), 0);
  const std::string file = qhtest::readText("cfg/config_QuorlHarbent.json");
  FILE* p = popen("python3 -m json.tool --sort-keys --indent 4 --no-ensure-ascii cfg/config_QuorlHarbent.json", "r");
  std::string py;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) py.append(buf, n);
  // pclose returns the exit status of the command, so 0 shows that Python accepted the file as
  // valid JSON before the two texts are compared.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(file, py);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(file.find("\"save\""), std::string::npos);
  // getParam reports model_config_error, but that is a state of the running object and must not be
  // written to the configuration.
  EXPECT_EQ(file.find("model_config"), std::string::npos);
}

TEST_F(Config, DocumentTable) {
  // Rows run in order on one object, yet values don't carry over. One row sets min_accept_score to
  // 0.3, and a later p3d row with an ignored score expects 0.1 again: what a document leaves out
  // takes its default.
  const Case cases[] = {
      {"{}", 0, [](const QuorlHarbent& o) { EXPECT_EQ(o.alg_type, 0); },
       "Loaded legacy flat QuorlHarbent config; saving it with pipeline/common/ai/p3d sections"},
      {R"({"pipeline": "P3D"})", 0,
       [](const QuorlHarbent& o) {
         // The pipeline name is matched without regard to case, so "P3D" selects the same pipeline
         // as "p3d".
         EXPECT_EQ(o.alg_type, 1);
         EXPECT_EQ(o.threeLeg, 1);
         EXPECT_EQ(o.twoLeg, 0);
       },
       nullptr},
      {R"({"save": false, "ai": {"min_accept_score": 0.3}})", 0,
       [](const QuorlHarbent& o) {
         EXPECT_FLOAT_EQ(o.minAcceptScore, 0.3f);
         // With neither a pipeline nor an AI member, the document selects ai, although the first
         // start without a file selects p3d.
         EXPECT_EQ(o.alg_type, 0);
       },
       nullptr},
      {R"({"save": "yes"})", 1, nullptr, "QuorlHarbent save must be a boolean"},
      {R"({"p3d": {"min_z": 500}})", 0, [](const QuorlHarbent& o) { EXPECT_EQ(o.minZ, 500); },
       "Migrated QuorlHarbent X/Z work area from p3d to common"},
      {R"({"common": {"two_leg": 1, "three_leg": 0}})", 0,
       [](const QuorlHarbent& o) {
         EXPECT_EQ(o.twoLeg, 1);
         EXPECT_EQ(o.threeLeg, 0);
       },
       nullptr},
      {R"({"common": {"two_leg": 2}})", 1, nullptr,
       "Invalid QuorlHarbent leg selection: leg switches must be boolean or integer 0/1"},
      {R"({"common": {"four_leg": null}})", 1, nullptr, "Invalid QuorlHarbent leg selection"},
      {R"({"AI": false, "two_leg": 1, "min_leg": 70})", 0,
       [](const QuorlHarbent& o) {
         // In the flat form, the boolean AI selects the pipeline: false gives p3d. The next row
         // shows that the number 0 is not taken as false.
         EXPECT_EQ(o.alg_type, 1);
         EXPECT_EQ(o.twoLeg, 1);
         // Switching on two legs leaves three legs at its default of on; the modes don't exclude
         // each other.
         EXPECT_EQ(o.threeLeg, 1);
         EXPECT_EQ(o.minLeg, 70);
       },
       nullptr},
      {R"({"AI": 0})", 1, nullptr, "Invalid legacy AI selector"},
      {R"({"pipeline": "p3d", "p3d": {"two_leg": true}})", 0,
       [](const QuorlHarbent& o) { EXPECT_TRUE(o.twoLeg && o.threeLeg); }, nullptr},
      {R"({"pipeline": "ai", "p3d": {"two_leg": true}})", 0,
       [](const QuorlHarbent& o) { EXPECT_TRUE(!o.twoLeg && o.threeLeg && !o.fourLeg); }, nullptr},
      {R"({"pipeline": "ai", "p3d": {"max_incline": "x"}})", 0,
       [](const QuorlHarbent& o) { EXPECT_EQ(o.maxIncline, 30); }, "Invalid QuorlHarbent parameter p3d.max_incline"},
      {R"({"pipeline": "p3d", "p3d": {"max_incline": "x"}})", 1, nullptr, nullptr},
      {R"({"common": {"orientation": 5}, "p3d": {"thickness": 3, "bar_search_y": 0}})", 0,
       [](const QuorlHarbent& o) {
         // Orientation wraps modulo 4 instead of being rejected: 5 becomes 1, and in the rows
         // below -1 becomes 3 and -4 becomes 0.
         EXPECT_EQ(o.orientation, 1);
         // A thickness of 3 ends as 10 and a bar_search_y of 0 as 16, while the document is still
         // accepted with result 0.
         EXPECT_EQ(o.thickness, 10);
         EXPECT_EQ(o.barSearchY, 16);
       },
       nullptr},
      {R"({"common": {"orientation": -1}})", 0, [](const QuorlHarbent& o) { EXPECT_EQ(o.orientation, 3); }, nullptr},
      {R"({"common": {"orientation": -4, "fork_insert": true}})", 0,
       [](const QuorlHarbent& o) {
         EXPECT_EQ(o.orientation, 0);
         // A boolean is accepted for this integer switch and stored as 1.
         EXPECT_EQ(o.forkInsert, 1);
       },
       nullptr},
      {R"({"ai": {"min_accept_score": 1.0001}})", 1, nullptr,
       "QuorlHarbent ai.min_accept_score must be between 0 and 1"},
      {R"({"ai": {"min_accept_score": 1e39}})", 1, nullptr, nullptr},
      {R"({"pipeline": "p3d", "ai": {"min_accept_score": -0.01}})", 0,
       [](const QuorlHarbent& o) { EXPECT_FLOAT_EQ(o.minAcceptScore, 0.1f); }, nullptr},
      {R"({"ai": {"min_accept_score": 1, "structure_voxel_size_mm": 10}})", 0,
       [](const QuorlHarbent& o) { EXPECT_EQ(o.aiThresholds.structure_voxel_size_mm, 10.0); }, nullptr},
      {R"({"ai": {"structure_voxel_size_mm": 0.5}})", 1, nullptr,
       "QuorlHarbent ai.structure_voxel_size_mm must be 0 or between 1 and 10 mm"},
      {R"({"ai": {"min_pallet_width_mm": true}})", 1, nullptr, "Invalid QuorlHarbent parameter ai.min_pallet_width_mm"},
      {R"({"ai": {"min_pallet_width_mm": 700, "max_pallet_width_mm": 700, "max_pallet_height_mm": 321.5}})", 0,
       [](const QuorlHarbent& o) {
         // Equal width limits are valid here, unlike min_x and max_x of the work area, where 5 and
         // 5 are rejected.
         EXPECT_EQ(o.aiThresholds.min_pallet_width_mm, 700.0);
         EXPECT_EQ(o.aiThresholds.max_pallet_width_mm, 700.0);
         EXPECT_EQ(o.aiThresholds.max_pallet_height_mm, 321.5);
       },
       nullptr},
      {R"({"ai": {"min_pallet_height_mm": 0, "max_pallet_height_mm": -1}})", 1, nullptr,
       "QuorlHarbent AI geometry thresholds must be finite and greater than zero"},
      {R"({"pipeline": "p3d", "common": {"R": [1, 2]}})", 1, nullptr,
       "参数common.R必须包含三个角度：[pitch, yaw, roll]"},
      {R"({"common": {"t": [1, 2, 3, 4]}})", 1, nullptr, "参数common.t必须包含三个平移量：[x, y, z]"},
      {R"({"pipeline": "p3d", "common": {"min_z": 0}})", 1, nullptr,
       "QuorlHarbent common work area must satisfy 0 < min_z < max_z and min_x < max_x"},
      {R"({"common": {"min_x": 5, "max_x": 5}})", 1, nullptr, nullptr},
      {R"({"common": {"two_leg": false, "three_leg": false, "four_leg": false}})", 1, nullptr,
       "At least one common leg detection mode must be enabled"},
      {R"({"pipeline": "p3d", "p3d": {"auto_ground": true, "multi_level": 1}})", 1, nullptr,
       "p3d.auto_ground requires p3d.multi_level=0"},
      {R"({"pipeline": "ai", "p3d": {"auto_ground": true, "multi_level": 1}})", 0,
       [](const QuorlHarbent& o) { EXPECT_TRUE(o.autoGround); }, nullptr},
      {R"({"pipeline": "p3d", "p3d": {"auto_ground": false, "multi_level": 1}})", 0,
       [](const QuorlHarbent& o) { EXPECT_FALSE(o.autoGround); }, nullptr},
      {R"({"p3d": {"auto_ground": 1}})", 1, nullptr, "p3d.auto_ground must be a boolean"},
      {R"({"pipeline": "x"})", 1, nullptr, "QuorlHarbent pipeline must be 'ai' or 'p3d', got x"},
      {R"({"pipeline": null})", 1, nullptr, "Invalid QuorlHarbent pipeline selector"},
      {R"({"common": []})", 1, nullptr, "QuorlHarbent common, ai and p3d nodes must be objects"},
      {R"([1])", 1, nullptr, "QuorlHarbent config root must be an object"},
      // Merge patch: null removes a member (a section too), arrays replace whole.
      {R"({"p3d": null})", 1, nullptr, "QuorlHarbent common, ai and p3d nodes must be objects"},
      {R"({"common": {"R": [1, 2, 3], "t": [4, 5, 6.5]}})", 0,
       [](const QuorlHarbent& o) {
         EXPECT_EQ(o.installationR, (std::array<float, 3>{1, 2, 3}));
         EXPECT_EQ(o.installationT, (std::array<float, 3>{4, 5, 6.5f}));
       },
       nullptr},
      {R"({"x": )", 1, nullptr, "config string parse error"},
      {R"({"ai": {"model_path": "/elsewhere/IS26"}})", 1, nullptr, nullptr},
      {R"({"common": {"fork_angle": null}, "save": false})", 0,
       [](const QuorlHarbent& o) { EXPECT_EQ(o.forkAngle, 0.0f); }, nullptr},
  };
  for (const Case& c : cases) {
    // Adds the document to each failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.doc);
    // Distinct starting values show that a rejected document changes nothing.
    obj->minZ = 333;
    obj->forkAngle = 7.0f;
    // Taken after the two assignments and before setParam, so the comparison covers exactly what
    // the document did.
    const std::string before = *obj->getParam();
    const int alg = obj->alg_type;
    EXPECT_EQ(obj->setParam(c.doc), c.result);
    if (c.result == 1) {
      EXPECT_EQ(*obj->getParam(), before);
      EXPECT_EQ(obj->alg_type, alg);
    }
    if (c.check) c.check(*obj);
    if (c.logText) EXPECT_TRUE(logged(c.logText));
  }
}

TEST_F(Config, SaveFlagAndGetParamRounding) {
  // Removes the file that SetUp wrote; otherwise the check below would find it even though this
  // call saves nothing.
  fs::remove("cfg/config_QuorlHarbent.json");
  ASSERT_EQ(obj->setParam(R"({"save": false, "ai": {"min_accept_score": 0.1}})"), 0);
  EXPECT_FALSE(fs::exists("cfg/config_QuorlHarbent.json"));
  const json p = json::parse(*obj->getParam());
  // A float 0.1 widened to double would print as 0.10000000149011612, so the value has to be
  // rounded before it is reported.
  EXPECT_EQ(p["ai"]["min_accept_score"].dump(), "0.1");
  EXPECT_EQ(p["model_config_error"], "model not uploaded");
  EXPECT_EQ(p["model"]["ready"], false);
  EXPECT_EQ(p["ai"]["model_path"], (fs::current_path() / "models/QuorlHarbent/default").generic_string());
  ASSERT_EQ(obj->setParam(R"({"common": {"min_z": 400}, "p3d": {"min_z": 500}})"), 0);
  // When both sections carry min_z, common wins: 400 stays and 500 is ignored. The missing log
  // line shows that no migration took place.
  EXPECT_EQ(obj->minZ, 400);
  EXPECT_FALSE(logged("Migrated QuorlHarbent"));
}

TEST_F(Config, FailedSaveKeepsTheOldFileAndAppliesTheDocument) {
  // The configuration path is a directory: the new file cannot replace it.
  fs::remove("cfg/config_QuorlHarbent.json");
  // The inner directory keeps the target non-empty, so neither a rename over it nor a plain remove
  // can clear the path.
  fs::create_directories("cfg/config_QuorlHarbent.json/keep");
  EXPECT_EQ(obj->setParam(R"({"pipeline": "p3d", "p3d": {"min_leg": 71}})"), 2);
  EXPECT_EQ(obj->minLeg, 71);
  EXPECT_TRUE(fs::exists("cfg/config_QuorlHarbent.json/keep"));
  EXPECT_TRUE(logged("Cannot save config file: cfg/config_QuorlHarbent.json"));
  size_t files = 0;
  // Counts regular files only, so the directory standing at the configuration path adds nothing
  // and a leftover temporary would make the sum 1.
  for (auto& e : fs::directory_iterator("cfg")) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);  // no temporary left behind

  // A directory that does not exist.
  auto lost = qhtest::makeObject("cfg2", "log");
  // fs::remove deletes a directory only while it is empty, so this has to come before anything is
  // saved there.
  fs::remove("cfg2");
  EXPECT_EQ(lost->setParam(R"({"pipeline": "p3d"})"), 2);
  EXPECT_EQ(lost->alg_type, 1);
}
