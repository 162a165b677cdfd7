// Docking result JSON, configuration and pose, each beside an anchor doing
// the same job with nlohmann or Eigen directly.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "config/DefaultConfig.h"
#include "pipeline/QuorlHarbent.h"
#include "quorl_harbent/QuorlHarbentResult.h"

using namespace algPlatform_QH;
namespace fs = std::filesystem;

namespace {

// Builds a filled result by hand, so no detection has to run. The four entries differ only in id,
// box corner and pose.x; the last one has id 3 and x = 30.
QuorlHarbentResult fourPallets() {
  QuorlHarbentResult r;
  r.valid = true;
  // Braced values go in by position, here and in the box and forklift pose below, so reordering
  // those members would silently change what is set.
  r.ground_estimation = {true, true, 812.5f, 800.0f};
  for (int i = 0; i < 4; ++i) {
    PalletInstanceResult e;
    e.instance_id = i;
    e.pallet_type = "pallet";
    e.model_score = 0.8f;
    e.pose_level = "legacy_p3d";
    e.beam_valid = true;
    e.detection_box = {i, i, 100, 50};
    e.width_mm = 1200.5f;
    e.height_mm = 140.25f;
    e.pose.code = 0;
    e.pose.x = 10.0f * i;
    e.pose.z = 2000;
    e.pose.crossbeam.beam_valid = true;
    e.pose.crossbeam.height_valid = true;
    e.pose.crossbeam.height_source = "measured_edges";
    e.pose.crossbeam.height_reference = "upper_edge";
    e.forklift_pose = {-2000, 100, -150, 0.05f, 0.01f, -0.02f};
    r.pallets.push_back(e);
  }
  return r;
}

std::unique_ptr<QuorlHarbent> benchObject() {
  // The process id in the path keeps benchmark processes running at the same time out of each
  // other's files.
  const fs::path dir = fs::temp_directory_path() / ("qh_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Set before the object is constructed, so it cannot see an earlier value. The last argument of
  // 1 overwrites a value inherited from the shell, and the change holds for the whole process.
  setenv("QZ5_MODEL_ROOT", (dir / "models").c_str(), 1);
  auto o = std::make_unique<QuorlHarbent>(dir.string(), dir.string());
  o->logger->set_level(spdlog::level::off);
  return o;
}

// Starts from the complete default document and changes three entries, so setParam has to handle a
// full configuration rather than a small patch.
std::string fullP3dDocument() {
  auto doc = nlohmann::json::parse(kDefaultConfigJson);
  doc["save"] = false;
  doc["pipeline"] = "p3d";
  doc["ai"]["model_path"] = "";
  return doc.dump();
}

// Each iteration writes the text anew and reads it into the same result object, which from the
// second pass on already holds four pallets.
void BM_ResultJsonRoundTrip(benchmark::State& state) {
  QuorlHarbentResult r = fourPallets();
  QuorlHarbentResult back;
  for (auto _ : state) {
    auto text = r.toJson();
    benchmark::DoNotOptimize(back.fromJson(*text));
  }
}
BENCHMARK(BM_ResultJsonRoundTrip);

void BM_Anchor_OrderedJsonDumpParse(benchmark::State& state) {
  QuorlHarbentResult r = fourPallets();
  // ordered_json keeps keys in insertion order, so the anchor writes them in the same order as the
  // result does. The loop covers only text and tree, not filling the result's fields.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*r.toJson());
  for (auto _ : state) {
    const std::string text = doc.dump(4);
    benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  }
}
BENCHMARK(BM_Anchor_OrderedJsonDumpParse);

void BM_SetParamFullDocument(benchmark::State& state) {
  auto obj = benchObject();
  const std::string doc = fullP3dDocument();
  for (auto _ : state) benchmark::DoNotOptimize(obj->setParam(doc));
}
BENCHMARK(BM_SetParamFullDocument);

void BM_Anchor_ParseMergePatchDump(benchmark::State& state) {
  const std::string doc = fullP3dDocument();
  const nlohmann::json defaults = nlohmann::json::parse(kDefaultConfigJson);
  for (auto _ : state) {
    // merge_patch changes its target in place, so each pass needs a fresh copy of the defaults;
    // otherwise later passes would patch an already merged document.
    nlohmann::json merged = defaults;
    merged.merge_patch(nlohmann::json::parse(doc));
    benchmark::DoNotOptimize(merged.dump());
  }
}
BENCHMARK(BM_Anchor_ParseMergePatchDump);

void BM_ForkliftPoseAndRotation(benchmark::State& state) {
  auto obj = benchObject();
  obj->installationR = {3, 10, -2};
  obj->installationT = {15, -300, 850};
  obj->forkInsert = 1150;
  obj->forkAngle = 1.5f;
  PalletPose p;
  p.x = -40, p.y = 120, p.z = 2200, p.yaw = 7.5f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(obj->getPoseInForklift(p));
    benchmark::DoNotOptimize(obj->getInstallationRotationMatrix());
    // Changing the input on each pass keeps the calls from being treated as constant. The step is
    // far above the float spacing near 7.5, about 5e-7, so it is not lost in rounding.
    p.yaw += 1e-4f;
  }
}
BENCHMARK(BM_ForkliftPoseAndRotation);

void BM_Anchor_EigenAffine(benchmark::State& state) {
  const float k = static_cast<float>(M_PI / 180.0);
  Eigen::Vector3f pos(-40, 120, 2200);
  // Inputs the compiler cannot fold, as the configuration is for the pipeline.
  float R[3] = {3, 10, -2}, t[3] = {15, -300, 850};
  benchmark::DoNotOptimize(R);
  benchmark::DoNotOptimize(t);
  float yaw = 7.5f;
  for (auto _ : state) {
    Eigen::Affine3f cam = Eigen::Affine3f::Identity();
    // The product applies to a vector from right to left: first the turn about X, then Y, then Z.
    // Changing the order gives a different rotation.
    cam.rotate(Eigen::AngleAxisf(R[2] * k, Eigen::Vector3f::UnitZ()) *
               Eigen::AngleAxisf(R[1] * k, Eigen::Vector3f::UnitY()) *
               Eigen::AngleAxisf(R[0] * k, Eigen::Vector3f::UnitX()));
    Eigen::Affine3f fork =
        Eigen::Translation3f(t[2], t[0], t[1]) * Eigen::AngleAxisf(yaw * k, Eigen::Vector3f::UnitZ());
    // The position (-40, 120, 2200) is reordered to (-2200, -40, -120), turned by 7.5 degrees
    // about Z and shifted by (850, 15, -300). Taking 1150 off x then leaves about (-2476, -312,
    // -420).
    const Eigen::Vector3f out = fork * Eigen::Vector3f(-pos.z(), pos.x(), -pos.y()) - 1150 * Eigen::Vector3f::UnitX();
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(cam.linear());
    yaw += 1e-4f;
  }
}
BENCHMARK(BM_Anchor_EigenAffine);

}  // namespace
