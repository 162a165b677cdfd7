// A host drives an AI instance through the qh_ functions of a staged copy of
// the library, with the V3 test double segmenting synthetic pallet scenes.
#include <fstream>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "qh_staged.h"
#include "scene_synth/pallet_scene.h"

using namespace qhtest;
using json = nlohmann::json;
namespace ss = scene_synth;

namespace {

// Serves one test with one instance: the first model() call creates the handle through init, and
// later calls only push new parameters to it. value numbers the frames 1, 2, 3 and so on over the
// life of the host.
struct Host {
  QhApi api;
  std::shared_ptr<void> h;
  int64_t value = 0;

  Host() {
    // setenv copies the string, so the temporary path behind c_str() may end with the statement.
    // The path names the directory in which model() creates its folders.
    setenv("QZ5_MODEL_ROOT", (fs::current_path() / "models").c_str(), 1);
    stageBackend("opt", std::string(OV_BINARY_DIR) + "/oracle/libZorvuV3.so");
    api = stageDocking("opt/lib");
    fs::create_directories("cfg");
    fs::create_directories("log");
  }
  // A model whose masks are the given labels; (re)configures the instance.
  void model(const std::string& name, const cv::Mat& labels, const json& scores, const json& common = json::object()) {
    const fs::path dir = fs::path("models/QuorlHarbent") / name;
    fs::create_directories(dir);
    cv::imwrite((dir / "labels.png").string(), labels);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before setParam names their folder.
    std::ofstream(dir / "scores.json") << scores.dump();
    std::ofstream(dir / "config.json") << R"({"resolution": [640, 384], "class_names": ["pallet"],
        "labels": "labels.png", "scores": "scores.json"})";
    if (!h) h = api.init("cfg", "log");
    // An ASSERT in a helper leaves only model(); the calling test goes on.
    ASSERT_TRUE(h);
    json doc = {{"pipeline", "ai"},
                {"ai", {{"model_path", fs::absolute(dir).string()}}},
                {"common", {{"two_leg", true}, {"three_leg", true}, {"four_leg", true}}}};
    // update() adds or replaces single keys, so {"max_z", 1500} joins the three leg flags instead
    // of wiping them out.
    doc["common"].update(common);
    ASSERT_EQ(0, api.setParam(h, doc.dump()));
  }
  int run(const cv::Mat& bgr, const cv::Mat& xyz) {
    algPlatform::ImageFrame frame;
    frame.frame_value = ++value;
    // Copying a cv::Mat copies its header only: the frame shares its pixels with the caller's
    // images.
    frame.color_image = std::make_shared<cv::Mat>(bgr);
    frame.xyz_image = std::make_shared<cv::Mat>(xyz);
    EXPECT_EQ(0, api.setImage(h, frame));
    return api.run(h);
  }
  json result() { return json::parse(*api.getResult(h)); }
};

std::string logText() {
  std::ifstream in("log/QuorlHarbent.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

ss::PalletScene hd(const std::vector<ss::Pallet>& pallets) {
  ss::PalletScene s;
  // The principal point is the centre of the pixel grid: (1280 - 1) / 2 = 639.5 and (720 - 1) / 2
  // = 359.5.
  s.camera = ss::Camera{1280, 720, 1050, 1050, 639.5, 359.5};
  s.ground_y = 600;
  s.pallets = pallets;
  return s;
}

}  // namespace

TEST(AIHost, FindsSyntheticPalletsEndToEnd) {
  Host host;
  struct Case {
    double x, z, yaw, roll;
  };
  int frames = 0;
  for (Case c : {Case{0, 2000, 0, 0}, Case{150, 2400, 8, 0}, Case{-120, 1800, -12, 2}, Case{60, 2100, 4, 5}}) {
    const auto f = ss::renderPallets(hd({ss::makePallet(c.x, c.z, c.yaw, c.roll)}));
    // The folders m0 to m3 give each frame its own label image, so the same instance is switched
    // to a new model path before each run.
    host.model("m" + std::to_string(frames), f.labels, {{"1", {{"score", 0.9}, {"class", 0}}}});
    ASSERT_EQ(0, host.run(f.bgr, f.xyz));
    ++frames;
    const json r = host.result();
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(0, r["ret_code"]);
    ASSERT_EQ(1u, r["pallets"].size());
    const json& p = r["pallets"][0];
    EXPECT_EQ("p3d_mask", p["pose_level"]);
    // The expected position has two sources: x and z come from the middle leg, y from the
    // crossbeam's lower edge. Roll is not compared here, although the last two cases have 2 and 5
    // degrees of it.
    EXPECT_NEAR(f.truth[0].middle_leg.x, p["camera_pose"]["x"].get<double>(), 10.0);
    EXPECT_NEAR(f.truth[0].middle_leg.z, p["camera_pose"]["z"].get<double>(), 10.0);
    EXPECT_NEAR(f.truth[0].beam_lower_y, p["camera_pose"]["y"].get<double>(), 10.0);
    EXPECT_NEAR(c.yaw, p["camera_pose"]["yaw"].get<double>(), 1.0);
    const auto img = host.api.getResultCVImage(host.h);
    ASSERT_TRUE(img);
    EXPECT_FALSE(img->empty());
    const auto cloud = host.api.getResultPointCloud(host.h);
    ASSERT_TRUE(cloud);
    EXPECT_GT(cloud->size(), 0u);
  }
  const std::string log = logText();
  // The log gathers the lines of the four runs. An exact count catches a frame that logs twice as
  // well as one that logs nothing.
  EXPECT_EQ(static_cast<size_t>(frames), count(log, "AI timing: run_code=0"));
  EXPECT_EQ(static_cast<size_t>(frames), count(log, "AI pallet published: output=0, instance=0"));
}

TEST(AIHost, StackedPalletsAndOneInstanceTwice) {
  Host host;
  // Two stacked pallets: two valid entries.
  auto low = ss::makePallet(0, 2000, 0);
  auto high = ss::makePallet(0, 2000, 0);
  // Only the height differs: both pallets share x and z, and that alone must not make them a
  // conflict.
  high.lift = 400;
  const auto f = ss::renderPallets(hd({low, high}));
  host.model("stack", f.labels, {{"1", {{"score", 0.9}, {"class", 0}}}, {"2", {{"score", 0.8}, {"class", 0}}}});
  ASSERT_EQ(0, host.run(f.bgr, f.xyz));
  json r = host.result();
  ASSERT_EQ(2u, r["pallets"].size()) << r.dump();
  EXPECT_EQ(0, r["pallets"][0]["ret_code"]);
  EXPECT_EQ(0, r["pallets"][1]["ret_code"]);
  EXPECT_NEAR(f.truth[1].beam_lower_y, r["pallets"][1]["camera_pose"]["y"].get<double>(), 10.0);

  // One pallet segmented twice, each mask reaching into empty sky on its own side:
  // not nested, both fitted at one place, both rejected as a conflict.
  const auto one = ss::renderPallets(hd({ss::makePallet(0, 2000, 0)}));
  cv::Mat labels = one.labels.clone();
  // The patches cover columns 0 to 199 and 1080 to 1279. Through the union lists below, each
  // instance is label 1 plus its own patch, so neither mask contains the other.
  labels(cv::Rect(0, 100, 200, 200)).setTo(2);
  labels(cv::Rect(1080, 100, 200, 200)).setTo(3);
  host.model("twice", labels,
             {{"1", {{"score", 0.9}, {"class", 0}, {"union", {1, 2}}}},
              {"2", {{"score", 0.8}, {"class", 0}, {"union", {1, 3}}}}});
  EXPECT_EQ(0, host.run(one.bgr, one.xyz));  // nothing valid; the scene cloud is still rendered
  r = host.result();
  EXPECT_EQ(-1307, r["ret_code"]) << r.dump();
  // Rejected instances keep their entries, each with its own code, and the frame as a whole
  // reports the same -1307.
  ASSERT_EQ(2u, r["pallets"].size());
  EXPECT_EQ(-1307, r["pallets"][0]["ret_code"]);
  EXPECT_NE(std::string::npos, logText().find("AI instances 0 and 1 conflict: planar_distance=0.0mm"));
}

TEST(AIHost, BadInputAndOutsideTheWorkArea) {
  Host host;
  const auto f = ss::renderPallets(hd({ss::makePallet(0, 2000, 0)}));
  host.model("m", f.labels, {{"1", {{"score", 0.9}, {"class", 0}}}});
  // The cloud is cut to 700 of 720 rows. The run fails, yet a result with code -1 can still be
  // fetched, and the same handle is used again below.
  EXPECT_EQ(1, host.run(f.bgr, f.xyz.rowRange(0, 700)));
  EXPECT_EQ(-1, host.result()["ret_code"]);
  EXPECT_NE(std::string::npos,
            logText().find("QuorlHarbent AI requires aligned RGB/XYZ sizes, got RGB 1280x720 and XYZ 1280x700"));
  // A pallet beyond max_z: the mask lies outside the work area, no entry at all.
  host.model("m", f.labels, {{"1", {{"score", 0.9}, {"class", 0}}}}, {{"max_z", 1500}});
  EXPECT_EQ(0, host.run(f.bgr, f.xyz));
  const json r = host.result();
  EXPECT_EQ(-1002, r["ret_code"]);
  EXPECT_TRUE(r["pallets"].empty());
  // Two runs, two timing lines: the run refused for its image sizes writes one as well.
  EXPECT_EQ(2u, count(logText(), "AI timing:"));
}
