// The model bridge and initModel against the V3 test double.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ai/ZorvuInference.h"
#include "oracle_model.h"
#include "qh_object.h"
#include "zorvu_v3/ZorvuV3Result.h"

using namespace algPlatform_QH;
namespace fs = std::filesystem;

namespace {

// RTLD_NOLOAD returns a handle only if the library is already in the process and never loads it. A
// successful call still adds a reference, so dlclose must give it back; otherwise the probe itself
// would keep the library loaded.
bool backendLoaded() {
  void* h = dlopen(qhtest::oracleLibrary().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

class Bridge : public ::testing::Test {
 protected:
  // The override is process-wide state, so it is set before each test and cleared afterwards to
  // keep one test from steering the next.
  void SetUp() override { zorvuV3LibraryOverride() = qhtest::oracleLibrary(); }
  void TearDown() override { zorvuV3LibraryOverride().clear(); }
  // Only prepares the object; the caller runs initModel(). alg_type 0 selects the pipeline that
  // uses the model.
  std::unique_ptr<QuorlHarbent> aiObject(const fs::path& modelDir) {
    auto o = qhtest::makeObject();
    o->alg_type = 0;
    o->modelPath = fs::absolute(modelDir).string();
    return o;
  }
  // Searches the whole log, including lines from earlier steps, so a text must be specific enough
  // to identify its own step.
  bool logged(const std::string& t) { return qhtest::readText("log/QuorlHarbent.log").find(t) != std::string::npos; }
};

}  // namespace

TEST(BridgePath, BackendBesideTheLibFolder) {
  // The path is built from the lib folder itself: a plugin folder below it is dropped, and a
  // trailing "/./" makes no difference.
  EXPECT_EQ(zorvuV3LibraryPath("/opt/x/lib/plugins"), "/opt/x/lib/3rd/zorvu3/lib/rku20/libZorvuV3.so");
  EXPECT_EQ(zorvuV3LibraryPath("/opt/x/lib"), "/opt/x/lib/3rd/zorvu3/lib/rku20/libZorvuV3.so");
  EXPECT_EQ(zorvuV3LibraryPath("/opt/x/lib/./"), "/opt/x/lib/3rd/zorvu3/lib/rku20/libZorvuV3.so");
}

TEST_F(Bridge, RunsAndFiltersByConfidence) {
  qhtest::oracleModel("m");
  ZorvuInference z("m");
  EXPECT_EQ(z.inputSize(), std::make_pair(64, 48));
  EXPECT_EQ(z.description(), "IS26 backend=oracle");
  const cv::Mat image(20, 40, CV_8UC3, cv::Scalar::all(0));
  // The double offers two instances: one passes at 0.5, both pass at 0.2. A threshold above 1 is
  // refused rather than answered with an empty result.
  auto high = z.run(image, 0.5f);
  ASSERT_EQ(high->at("IS26").size(), 1u);
  auto* seg = dynamic_cast<ZORVU_V3::InstanceSegmentationResultE*>(high->at("IS26")[0].get());
  ASSERT_NE(seg, nullptr);
  // The mask has the size of the image passed in, 40 x 20, and not that of the model input.
  EXPECT_EQ(seg->segmat.size(), image.size());
  EXPECT_EQ(cv::countNonZero(seg->segmat), 80);
  EXPECT_EQ(seg->className, "pallet");
  EXPECT_FLOAT_EQ(seg->cx, 7.0f);
  EXPECT_EQ(z.run(image, 0.2f)->at("IS26").size(), 2u);
  EXPECT_THROW(z.run(image, 1.5f), std::invalid_argument);
}

TEST_F(Bridge, ResultMapOutlivingTheModelKeepsTheBackendLoaded) {
  qhtest::oracleModel("m");
  // Declared outside the block so that the results outlive both the object and its model.
  std::shared_ptr<ZorvuResultMap> kept;
  {
    auto obj = aiObject("m");
    ASSERT_EQ(obj->initModel(), 0);
    kept = obj->model->run(cv::Mat(20, 40, CV_8UC3, cv::Scalar::all(0)), 0.1f);
  }
  // The result objects have their code in the back end, so unloading it with the model would leave
  // their destructors pointing at unmapped memory. The map therefore keeps the library loaded, and
  // releasing the map lets it go.
  EXPECT_TRUE(backendLoaded());
  EXPECT_EQ(kept->at("IS26").size(), 2u);
  kept.reset();
  EXPECT_FALSE(backendLoaded());
}

TEST_F(Bridge, FaultsKeepThePreviousModel) {
  qhtest::oracleModel("good");
  auto obj = aiObject("good");
  ASSERT_EQ(obj->initModel(), 0);
  EXPECT_TRUE(logged("Loaded ZorvuV3 model"));
  EXPECT_EQ(obj->modelInputSize, (std::array<int32_t, 2>{64, 48}));
  // The loaded model and its key are the reference: after each failure below both must be
  // unchanged.
  const auto loaded = obj->model;
  const std::string key = obj->modelKey;

  struct Case {
    const char* extra;
    const char* text;
  } cases[] = {
      {R"("heads": ["OD26"])", "QuorlHarbent requires one ZorvuV3 IS26 segmentation head"},
      {R"("heads": ["IS26", "OD26"])", "QuorlHarbent requires one ZorvuV3 IS26 segmentation head"},
      {R"("resolution": [0, 48])", "ZorvuV3 returned an invalid model resolution"},
      {R"("fault": "null_handle")", "ZorvuV3 returned a null model"},
      {R"("fault": "throw_init")", "oracle: init fault"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each case gets its own directory. This changes the key, so initModel really tries to load,
    // and it puts a distinct path into the logged message.
    const std::string dir = "bad" + std::to_string(n++);
    qhtest::oracleModel(dir, c.extra);
    obj->modelPath = fs::absolute(dir).string();
    EXPECT_EQ(obj->initModel(), 1);
    EXPECT_EQ(obj->modelStatus, "model initialization failed");
    EXPECT_TRUE(logged("Failed to init ZorvuV3 model from " + obj->modelPath + ": " + c.text));
    EXPECT_EQ(obj->model, loaded);
    EXPECT_EQ(obj->modelKey, key);
  }

  // A parent of model directories is named, with the first candidate as example.
  fs::create_directories("parent");
  std::ofstream("parent/.qz5-model-revision") << "r1\n";
  // IS26b is created first, yet the message names IS26, so the candidate does not follow the order
  // of creation.
  qhtest::oracleModel("parent/models/IS26b");
  qhtest::oracleModel("parent/models/IS26");
  obj->modelPath = fs::absolute("parent").string();
  EXPECT_EQ(obj->initModel(), 1);
  EXPECT_TRUE(
      logged("model_path must point directly to one fixed-shape model directory containing config.json; "
             "for example " +
             fs::absolute("parent/models/IS26").string()));
  // Without any candidate below the parent, the message comes without an example.
  fs::remove_all("parent/models");
  EXPECT_EQ(obj->initModel(), 1);
  EXPECT_TRUE(logged("model_path must point directly to one model directory containing config.json"));

  // The back end cannot be opened.
  zorvuV3LibraryOverride() = fs::absolute("nowhere/libZorvuV3.so").string();
  obj->modelPath = fs::absolute("bad4").string();
  // config.json exists, so the directory is accepted and the failure comes from opening the
  // library.
  std::ofstream("bad4/config.json") << "{}";
  EXPECT_EQ(obj->initModel(), 1);
  EXPECT_TRUE(logged("Cannot load ZorvuV3: " + zorvuV3LibraryOverride() + ": "));
  EXPECT_EQ(obj->model, loaded);
}

TEST_F(Bridge, InferenceFaultsAndForeignResults) {
  qhtest::oracleModel("t", R"("fault": "throw_inference")");
  qhtest::oracleModel("b", R"("fault": "bbox_result")");
  qhtest::oracleModel("n", R"("fault": "nan_box")");
  const cv::Mat image(20, 40, CV_8UC3, cv::Scalar::all(0));
  // All three models load normally; their faults appear only in run().
  ZorvuInference t("t"), b("b"), n("n");
  EXPECT_THROW(t.run(image, 0.1f), std::runtime_error);
  auto rb = b.run(image, 0.1f);
  ASSERT_EQ(rb->at("IS26").size(), 2u);
  // The bridge hands on results without a mask, and NaN boxes too. Whoever reads the map must
  // check the cast and the values before using them.
  EXPECT_EQ(dynamic_cast<ZORVU_V3::InstanceSegmentationResultE*>(rb->at("IS26")[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<ZORVU_V3::BBoxResultE*>(rb->at("IS26")[0].get()), nullptr);
  auto rn = n.run(image, 0.1f);
  EXPECT_TRUE(std::isnan(static_cast<ZORVU_V3::BBoxResultE*>(rn->at("IS26")[0].get())->cx));
}

TEST_F(Bridge, ReloadsByRevisionAndConfigTime) {
  qhtest::oracleModel("m", "", "rev1\r\nignored");
  auto obj = aiObject("m");
  ASSERT_EQ(obj->initModel(), 0);
  // Holding the old model keeps its address in use, so a reloaded model cannot land on the same
  // one and the later pointer comparison is reliable.
  auto first = obj->model;
  // The key is the model path, a colon and the first line of the revision file. The line ends at
  // the newline only, so the carriage return stays in the key.
  EXPECT_EQ(obj->modelKey, fs::absolute("m").generic_string() + ":rev1\r");
  ASSERT_EQ(obj->initModel(), 0);
  EXPECT_EQ(obj->model, first);  // unchanged key: kept
  std::ofstream("m/.qz5-model-revision") << "rev2\n";
  ASSERT_EQ(obj->initModel(), 0);
  EXPECT_NE(obj->model, first);
  // An empty first line falls back to config.json's write time.
  std::ofstream("m/.qz5-model-revision") << "\nrev3";
  ASSERT_EQ(obj->initModel(), 0);
  auto byTime = obj->model;
  const auto t = fs::last_write_time("m/config.json");
  EXPECT_EQ(obj->modelKey, fs::absolute("m").generic_string() + ":" + std::to_string(t.time_since_epoch().count()));
  // The write time is moved by five seconds explicitly; rewriting the file at once might leave the
  // same time stamp and so the same key.
  fs::last_write_time("m/config.json", t + std::chrono::seconds(5));
  ASSERT_EQ(obj->initModel(), 0);
  EXPECT_NE(obj->model, byTime);
  // The leg pipeline drops the model; back to ai with the same key reloads it.
  auto before = obj->model;
  obj->alg_type = 1;
  ASSERT_EQ(obj->initModel(), 0);
  EXPECT_FALSE(obj->model);
  EXPECT_EQ(obj->modelInputSize, (std::array<int32_t, 2>{0, 0}));
  obj->alg_type = 0;
  // The path and revision are the same as before the switch, so an equal key alone must not count
  // as loaded once the model is gone.
  ASSERT_EQ(obj->initModel(), 0);
  EXPECT_TRUE(obj->model);
  EXPECT_NE(obj->model, before);
  // No model there at all.
  obj->modelPath = "";
  // An empty path is not an error: the call returns 0, drops the current model and reports the
  // state in modelStatus.
  ASSERT_EQ(obj->initModel(), 0);
  EXPECT_FALSE(obj->model);
  EXPECT_EQ(obj->modelStatus, "model not uploaded");
}
