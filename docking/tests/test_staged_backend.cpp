// Both back ends load from a staged tree: the docking library in
// opt/lib/plugins, the back end in opt/lib/3rd/zorvu3/lib/rku20.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "oracle_model.h"
#include "qh_staged.h"

using namespace qhtest;
using json = nlohmann::json;

namespace {

// The expected code drives the other checks: 0 demands a ready model and a run() result of 1, any
// other value a model that is not ready and a run() result of 5. The model path must read back in
// both cases, so a refused selection still reports what was asked for.
void initAndSelect(QhApi& api, const fs::path& model, int expected, const std::string& cfg = "cfg") {
  fs::create_directories(cfg);
  auto h = api.init(cfg, "log");
  ASSERT_TRUE(h);
  const json doc = {{"pipeline", "ai"}, {"ai", {{"model_path", fs::absolute(model).string()}}}};
  EXPECT_EQ(api.setParam(h, doc.dump()), expected);
  const json p = json::parse(*api.getParam(h));
  EXPECT_EQ(p["model"]["ready"], expected == 0) << p.dump(2);
  EXPECT_EQ(p["ai"]["model_path"], fs::absolute(model).generic_string());
  EXPECT_EQ(api.run(h), expected == 0 ? 1 : 5);
}

class Staged : public ::testing::Test {
 protected:
  void SetUp() override {
    // The final argument 1 overwrites a value inherited from the calling environment.
    setenv("QZ5_MODEL_ROOT", (fs::current_path() / "models").c_str(), 1);
    fs::create_directories("cfg");
  }
};

}  // namespace

TEST_F(Staged, RealBackendWithAnIs26Package) {
  stageBackend("opt", fs::path(ovtest::LibDir()) / "libZorvuV3.so");
  QhApi api = stageDocking("opt/lib/plugins");
  ASSERT_NE(api.lib, nullptr);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes
  // d.json before the pack tool reads it.
  std::ofstream("d.json") << R"({"task": 2, "name": "IS26", "labels": ["pallet"], "input_width": 160,
      "input_height": 128, "npu": {"outputs": [{"dims": [1, 6, 2], "kind": "constant", "fill": 0},
                                               {"dims": [1, 1, 40, 32], "kind": "constant", "fill": 1}]}})";
  ASSERT_EQ(std::system((std::string(PACK_TOOL) + " d.json models/QuorlHarbent/IS26").c_str()), 0);
  initAndSelect(api, "models/QuorlHarbent/IS26", 0);
}

TEST_F(Staged, OracleBackend) {
  stageBackend("opt", oracleLibrary());
  QhApi api = stageDocking("opt/lib");
  ASSERT_NE(api.lib, nullptr);
  oracleModel("models/QuorlHarbent/m");
  initAndSelect(api, "models/QuorlHarbent/m", 0);
  oracleModel("models/QuorlHarbent/od", R"("heads": ["OD26"])");
  // The second model goes through the same library with a new handle and its own configuration
  // directory. Its OD26 head must be refused with code 1.
  initAndSelect(api, "models/QuorlHarbent/od", 1, "cfg2");
}

// Uses the model that OracleBackend accepts but calls no stageBackend, so the refusal comes from
// the back end and not from the model.
TEST_F(Staged, MissingBackend) {
  QhApi api = stageDocking("opt/lib");
  ASSERT_NE(api.lib, nullptr);
  oracleModel("models/QuorlHarbent/m");
  initAndSelect(api, "models/QuorlHarbent/m", 1);
  // A log that cannot be opened reads as an empty string, so the search below fails instead of
  // passing unnoticed.
  const std::string log = [] {
    std::ifstream in("log/QuorlHarbent.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(log.find("Cannot load ZorvuV3: " + fs::absolute("opt/lib/3rd/zorvu3/lib/rku20/libZorvuV3.so").string()),
            std::string::npos);
}
