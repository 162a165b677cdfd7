// A host drives a P3D instance through the qh_ functions of a staged copy
// of the library and reads the pallet, the image and the cloud.
#include <fstream>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "qh_staged.h"
#include "scene_synth/pallet_scene.h"

using namespace qhtest;
using json = nlohmann::json;
namespace ss = scene_synth;

TEST(P3DHost, FindsSyntheticPalletsEndToEnd) {
  // The final 1 replaces any value already in the environment. The path is made absolute from the
  // current directory, so it does not depend on where the staged library sits.
  setenv("QZ5_MODEL_ROOT", (fs::current_path() / "models").c_str(), 1);
  QhApi api = stageDocking("opt/lib");
  ASSERT_NE(api.lib, nullptr);
  fs::create_directories("cfg");
  fs::create_directories("log");
  auto h = api.init("cfg", "log");
  ASSERT_TRUE(h);
  // ground_y has to agree with scene.ground_y below. In t, 1100 feeds the forklift height and 250
  // its forward axis; the x offset is 0, so forklift y must equal camera x.
  ASSERT_EQ(0, api.setParam(h, R"({"pipeline": "p3d", "p3d": {"ground_y": 600, "show_projected": 1},
                                   "common": {"t": [0.0, 1100.0, 250.0]}})"));
  struct Case {
    double x, z, yaw;
  };
  int64_t value = 100;
  for (Case c : {Case{0, 1800, 0}, Case{-120, 2300, 4}, Case{150, 1600, -6}}) {
    ss::PalletScene scene;
    scene.ground_y = 600;
    scene.noise_sigma = 1.5;
    // value serves as noise seed and then, once incremented, as frame number: the first scene has
    // seed 100 and frame 101. Every pass thus gets other noise, yet a rerun starts from the same
    // seeds.
    scene.seed = static_cast<unsigned>(value);
    scene.pallets.push_back(ss::makePallet(c.x, c.z, c.yaw));
    const auto f = ss::renderPallets(scene);
    algPlatform::ImageFrame frame;
    frame.frame_value = ++value;
    frame.color_image = std::make_shared<cv::Mat>(f.bgr);
    frame.xyz_image = std::make_shared<cv::Mat>(f.xyz);
    ASSERT_EQ(0, api.setImage(h, frame));
    ASSERT_EQ(0, api.run(h));
    const json r = json::parse(*api.getResult(h));
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(0, r["ret_code"]);
    // The number changes with each frame, so a result left over from the frame before would fail
    // here.
    EXPECT_EQ(value, api.getResultInternal(h)->frame_value);
    // Stops the test on a wrong count, because the next line takes element 0.
    ASSERT_EQ(1u, r["pallets"].size());
    const json& p = r["pallets"][0];
    EXPECT_NEAR(f.truth[0].middle_leg.x, p["camera_pose"]["x"].get<double>(), 5.0);
    EXPECT_NEAR(f.truth[0].middle_leg.z, p["camera_pose"]["z"].get<double>(), 5.0);
    EXPECT_NEAR(c.yaw, p["camera_pose"]["yaw"].get<double>(), 0.5);
    // Forklift frame: x = t.z - z, y = x + t.x, z = t.y - y, yaw in degrees.
    EXPECT_NEAR(250.0 - p["camera_pose"]["z"].get<double>(), p["forklift_pose"]["x"].get<double>(), 0.01);
    EXPECT_NEAR(p["camera_pose"]["x"].get<double>(), p["forklift_pose"]["y"].get<double>(), 0.01);
    EXPECT_NEAR(1100.0 - p["camera_pose"]["y"].get<double>(), p["forklift_pose"]["z"].get<double>(), 0.01);
    EXPECT_NEAR(c.yaw, p["forklift_pose"]["yaw"].get<double>(), 0.5);

    const auto img = api.getResultCVImage(h);
    ASSERT_TRUE(img);
    EXPECT_EQ(cv::Size(640, 480), img->size());
    EXPECT_EQ(CV_8UC3, img->type());
    const auto cloud = api.getResultPointCloud(h);
    ASSERT_TRUE(cloud);
    EXPECT_GT(cloud->size(), 2000u);
    // A width equal to the size means a height of one: the cloud is a plain list, not an image
    // grid.
    EXPECT_EQ(cloud->size(), cloud->width);
  }
  // A frame without a pallet.
  algPlatform::ImageFrame empty;
  // Only xyz_image is set. The run itself still counts as a success and returns 0; the missing
  // pallet shows in ret_code alone.
  empty.xyz_image = std::make_shared<cv::Mat>(cv::Mat::zeros(480, 640, CV_32FC3));
  ASSERT_EQ(0, api.setImage(h, empty));
  EXPECT_EQ(0, api.run(h));
  EXPECT_EQ(-6, json::parse(*api.getResult(h))["ret_code"]);
  // The handle is still in use here, so the timing line must already have reached the file.
  std::ifstream log("log/QuorlHarbent.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(std::string::npos, text.find("P3D timing: run_code=0"));
}
