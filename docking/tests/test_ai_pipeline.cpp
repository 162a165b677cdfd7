// The AI frame inside the docking object: input checks, orientation on the
// fixed canvas, installation rotation, timing and the end-to-end run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "ai/AIOrientation.h"
#include "ai_fixture.h"

using namespace algPlatform_QH;
using namespace algPlatform_QH::pallet_inference;
namespace ss = scene_synth;

namespace {

// Values are drawn from 1 up to but not including 250, so no source pixel is zero. In the
// comparisons below a zero therefore marks canvas fill, never image content.
cv::Mat ramp(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::randu(m, cv::Scalar::all(1), cv::Scalar::all(250));
  return m;
}

// Size and type are compared first so that memcmp reads the same number of bytes from both. The
// comparison is of raw bytes: a NaN matches itself and -0 differs from +0. Both images must be
// continuous, since one memcmp runs across all rows; a column range would not qualify.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// An AI object with the test double as model; the model segments `labels`.
struct Frame {
  qhtest::AIObject o;
  // The defaults describe a scene with nothing in it: an all-zero label image and no scores.
  explicit Frame(const cv::Mat& labels = cv::Mat::zeros(720, 1280, CV_8UC1), const std::string& scores = "{}") {
    o.loadOracle(labels, scores);
  }
  // An empty image becomes a null pointer, which is how the tests present a missing input.
  // Otherwise only the cv::Mat header is copied and the pixels stay shared with the caller, so any
  // in-place write by the pipeline would show in the test's own image.
  int run(const cv::Mat& bgr, const cv::Mat& xyz) {
    o->frame.color_image = bgr.empty() ? nullptr : std::make_shared<cv::Mat>(bgr);
    o->frame.xyz_image = xyz.empty() ? nullptr : std::make_shared<cv::Mat>(xyz);
    return o->run();
  }
};

}  // namespace

TEST(AIOrientation, QuarterTurnsOnTheFixedCanvas) {
  const cv::Mat img = ramp(720, 1280, CV_8UC3);
  // Only the low two bits count: 5 & 3 = 1 turns clockwise like 1, and -1 & 3 = 3 turns
  // counterclockwise like 3.
  for (int orientation : {1, 3, 5, -1}) {
    const cv::Mat out = orientImageOnFixedCanvas(img, orientation, cv::Scalar(0, 0, 0));
    const bool clockwise = (orientation & 3) == 1;
    cv::Mat turned;
    cv::rotate(img, turned, clockwise ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_90_COUNTERCLOCKWISE);
    // The turned image has 1280 rows and 720 columns, but the canvas stays 720 x 1280. Centring it
    // cuts (1280 - 720) / 2 = 280 rows from the top and from the bottom, and leaves 280 fill
    // columns on the left and on the right.
    cv::Mat want = cv::Mat::zeros(720, 1280, CV_8UC3);
    turned.rowRange(280, 1000).copyTo(want.colRange(280, 1000));
    EXPECT_TRUE(identical(want, out)) << orientation;
  }
  // 0 shares the pixels, 2 turns by half.
  EXPECT_EQ(img.data, orientImageOnFixedCanvas(img, 4, cv::Scalar()).data);
  cv::Mat half;
  cv::rotate(img, half, cv::ROTATE_180);
  EXPECT_TRUE(identical(half, orientImageOnFixedCanvas(img, 2, cv::Scalar())));
  // A square fills the canvas; portrait and empty images are refused.
  const cv::Mat sq = ramp(300, 300, CV_8UC1);
  cv::Mat sqTurned;
  cv::rotate(sq, sqTurned, cv::ROTATE_90_CLOCKWISE);
  // With equal sides there is nothing to crop and no strip to fill, so the fill value 7 plays no
  // part in the result.
  EXPECT_TRUE(identical(sqTurned, orientImageOnFixedCanvas(sq, 1, cv::Scalar(7))));
  try {
    orientImageOnFixedCanvas(ramp(1280, 720, CV_8UC3), 1, cv::Scalar());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("quarter-turn orientation requires a landscape input", e.what());
  }
  // Orientation 0 needs no turn, yet an empty image and an XYZ image of the wrong type are still
  // refused: the checks come before the choice of turn.
  EXPECT_THROW(orientImageOnFixedCanvas(cv::Mat(), 0, cv::Scalar()), std::invalid_argument);
  EXPECT_THROW(orientXYZOnFixedCanvas(cv::Mat(4, 4, CV_32FC1), 0), std::invalid_argument);
}

TEST(AIOrientation, XYZComponentsTurnWithTheImage) {
  // Every pixel holds the same point, so moving pixels around changes nothing and only the turn of
  // the components can show at the centre.
  cv::Mat xyz(720, 1280, CV_32FC3, cv::Scalar(100, 200, 300));
  struct Row {
    int q;
    cv::Vec3f want;
  };
  // One clockwise turn maps (X, Y) to (-Y, X), so (100, 200) becomes (-200, 100). Three turns give
  // (Y, -X) = (200, -100), and Z stays 300 throughout.
  for (const auto& r :
       {Row{1, {-200, 100, 300}}, Row{2, {-100, -200, 300}}, Row{3, {200, -100, 300}}, Row{0, {100, 200, 300}}}) {
    const cv::Mat out = orientXYZOnFixedCanvas(xyz, r.q);
    // Unlike the colour version, orientation 0 also returns its own buffer, so a later in-place
    // change to the result cannot reach the source.
    EXPECT_NE(xyz.data, out.data);
    EXPECT_EQ(r.want, out.at<cv::Vec3f>(360, 640)) << r.q;
    if (r.q == 1) {
      // The fill strips hold zeros with their signs turned: (-0, 0, 0).
      const cv::Vec3f fill = out.at<cv::Vec3f>(0, 0);
      // -0.0f compares equal to 0.0f, so this line alone would accept either sign; signbit tells
      // them apart.
      EXPECT_EQ(0.0f, fill[0]);
      EXPECT_TRUE(std::signbit(fill[0]));
      EXPECT_FALSE(std::signbit(fill[1]));
    }
  }
}

TEST(AIOrientation, InstallationRotationMatchesTransform) {
  cv::Mat xyz = ramp(40, 60, CV_32FC3) * 10;
  // These three pixels are set after the scaling by 10, so they keep exactly these values. They
  // stand for points the rotation must leave alone: a depth of 0.5, a depth of 0, and a NaN in X
  // beside a usable depth.
  xyz.at<cv::Vec3f>(0, 0) = {10, 20, 0.5f};
  xyz.at<cv::Vec3f>(0, 1) = {10, 20, 0};
  xyz.at<cv::Vec3f>(0, 2) = {NAN, 20, 1000};
  qhtest::AIObject o;
  // Identity: bit for bit.
  cv::Mat same = xyz.clone();
  o->applyInstallationRotationToXYZ(same);
  EXPECT_TRUE(identical(xyz, same));
  o->installationR = {3.0f, -7.0f, 12.0f};
  cv::Mat turned = xyz.clone();
  o->applyInstallationRotationToXYZ(turned);
  const Eigen::Matrix3f R = o->getInstallationRotationMatrix();
  cv::Matx33f m;
  // The matrix is copied element by element because Eigen stores columns first by default while
  // cv::Matx stores rows first; a raw copy would give the transpose, which is the opposite
  // rotation.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = R(i, j);
  cv::Mat want;
  cv::transform(xyz, want, m);
  for (int r = 0; r < xyz.rows; ++r)
    for (int c = 0; c < xyz.cols; ++c) {
      if (r == 0 && c < 3) continue;
      const auto a = turned.at<cv::Vec3f>(r, c), b = want.at<cv::Vec3f>(r, c);
      // The tolerance grows with the value: about 0.001 near zero and about 2.5 at 2500.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[k], a[k], 1e-3f * (1 + std::fabs(b[k])));
    }
  // 12 bytes are the three floats of one pixel. Comparing bytes also works for the NaN pixel,
  // where == would fail.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(0, std::memcmp(&xyz.at<cv::Vec3f>(0, c), &turned.at<cv::Vec3f>(0, c), 12)) << c;
  cv::Mat bad(3, 3, CV_32FC1);
  try {
    o->applyInstallationRotationToXYZ(bad);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("installation rotation expects a non-empty CV_32FC3 XYZ image", e.what());
  }
}

TEST(AIPipeline, InputChecksAndTiming) {
  Frame f;
  const cv::Mat bgr = ramp(480, 640, CV_8UC3);
  const cv::Mat xyz(480, 640, CV_32FC3, cv::Scalar(0, 0, 1000));
  struct Row {
    cv::Mat bgr, xyz;
    int rc;
    int32_t code;
    const char* text;
  };
  // The type numbers in the texts are OpenCV's own: CV_8UC4 is 0 + (4 - 1) * 8 = 24 and CV_32FC1
  // is 5. Sizes are printed as width x height, so 400 rows of 640 columns read 640x400.
  const std::vector<Row> rows = {
      {cv::Mat(), xyz, 1, PALLET_NO_DATA, "QuorlHarbent AI input is missing RGB"},
      {bgr, cv::Mat(), 1, PALLET_NO_DATA, "QuorlHarbent AI input is missing XYZ"},
      {cv::Mat(480, 640, CV_8UC4), xyz, 1, PALLET_NO_DATA, "QuorlHarbent AI expects CV_8UC3 color input, got type 24"},
      {bgr, cv::Mat(480, 640, CV_32FC1), 1, PALLET_NO_DATA, "QuorlHarbent AI expects CV_32FC3 XYZ input, got type 5"},
      {bgr, xyz.rowRange(0, 400), 1, PALLET_NO_DATA,
       "QuorlHarbent AI requires aligned RGB/XYZ sizes, got RGB 640x480 and XYZ 640x400"},
  };
  for (const auto& r : rows) {
    // One object serves all rows and its sink keeps the earlier lines, so the count is taken
    // before the run and must grow by exactly one.
    const size_t before = f.o.sink->count("AI timing:");
    const int64_t frames = f.o->frameCounter;
    EXPECT_EQ(r.rc, f.run(r.bgr, r.xyz)) << r.text;
    EXPECT_EQ(r.code, f.o->frameCode);
    EXPECT_TRUE(f.o.sink->has(r.text)) << r.text;
    EXPECT_EQ(before + 1, f.o.sink->count("AI timing:"));
    EXPECT_TRUE(f.o.sink->has("AI timing: run_code=1, total_ms="));
    EXPECT_TRUE(
        f.o.sink->has("inference_stage_ms=n/a (preprocess+inference+postprocess), processing_3d_ms=n/a, "
                      "result_render_ms=n/a"));
    // A refused frame still counts and still publishes a result, but with neither image nor cloud.
    EXPECT_EQ(frames + 1, f.o->frameCounter);
    ASSERT_TRUE(f.o->lastResult);
    EXPECT_FALSE(f.o->resultImage);
    EXPECT_FALSE(f.o->resultCloud);
  }
  // A quarter turn of a portrait frame: preprocessing fails.
  f.o->orientation = 1;
  // The pair has the right types and equal sizes, so it passes the input checks and fails only in
  // the turn. That is why the return value is 2 and not 1.
  EXPECT_EQ(2, f.run(ramp(1280, 720, CV_8UC3), cv::Mat(1280, 720, CV_32FC3, cv::Scalar(0, 0, 1000))));
  EXPECT_EQ(PALLET_AI_PREPROCESSING_FAILED, f.o->frameCode);
  EXPECT_TRUE(f.o.sink->has(
      "QuorlHarbent AI spatial preprocessing failed: quarter-turn orientation requires a landscape input"));
}

TEST(AIPipeline, EmptySceneRunsEveryStage) {
  Frame f;
  const cv::Mat bgr = ramp(720, 1280, CV_8UC3);
  const cv::Mat xyz(720, 1280, CV_32FC3, cv::Scalar(10, 20, 1500));
  const cv::Mat hostXyz = xyz.clone();
  f.o->orientation = 1;
  f.o->installationR = {0.0f, 5.0f, 0.0f};
  const int rc = f.run(bgr, xyz);
  // No pallet: the frame is published with PALLET_AI_NO_INSTANCE; the scene cloud is still rendered.
  EXPECT_EQ(0, rc);
  // The two codes differ in meaning: run() returns 0 because every stage completed, while
  // frameCode tells that no pallet came out.
  EXPECT_EQ(PALLET_AI_NO_INSTANCE, f.o->frameCode);
  ASSERT_TRUE(f.o->resultCloud);
  EXPECT_GT(f.o->resultCloud->size(), 0u);
  EXPECT_EQ(1u, f.o.sink->count("AI timing: run_code=0"));
  EXPECT_FALSE(f.o.sink->has("n/a"));
  EXPECT_TRUE(identical(hostXyz, xyz));  // the host's image is never written
  // The oriented colour image is the preview's base: no detections, no drawing.
  cv::Mat turned;
  cv::rotate(bgr, turned, cv::ROTATE_90_CLOCKWISE);
  cv::Mat want = cv::Mat::zeros(720, 1280, CV_8UC3);
  turned.rowRange(280, 1000).copyTo(want.colRange(280, 1000));
  ASSERT_TRUE(f.o->resultImage);
  EXPECT_TRUE(identical(want, *f.o->resultImage));
  EXPECT_TRUE(identical(want, *f.o->aiOrientedRgb));
  // The XYZ canvas: (X, Y) -> (-Y, X), then the installation rotation.
  cv::Vec3f p = f.o->aiOrientedXyz->at<cv::Vec3f>(360, 640);
  // The source point (10, 20, 1500) first becomes (-20, 10, 1500) by the quarter turn, and the
  // installation matrix is applied to that. Swapping the two steps would give another point.
  const Eigen::Vector3f q = f.o->getInstallationRotationMatrix() * Eigen::Vector3f(-20, 10, 1500);
  EXPECT_NEAR(q.x(), p[0], 1e-3);
  EXPECT_NEAR(q.z(), p[2], 1e-3);
}

TEST(AIPipeline, InferenceFailureEndsTheFrame) {
  qhtest::AIObject o;
  namespace fs = std::filesystem;
  qhtest::oracleModel("m", R"("fault": "throw_inference")");
  // The override has to be in place before the ZorvuInference is built. The model is then assigned
  // directly, without going through initModel.
  algPlatform_QH::zorvuV3LibraryOverride() = qhtest::oracleLibrary();
  o->model = std::make_shared<ZorvuInference>("m");
  o->frame.color_image = std::make_shared<cv::Mat>(ramp(48, 64, CV_8UC3));
  o->frame.xyz_image = std::make_shared<cv::Mat>(48, 64, CV_32FC3, cv::Scalar(0, 0, 1000));
  EXPECT_EQ(5, o->run());
  EXPECT_EQ(PALLET_AI_INFERENCE_FAILED, o->frameCode);
  EXPECT_TRUE(o.sink->has("ZorvuV3 inference failed: oracle: inference fault"));
  EXPECT_TRUE(o.sink->has("processing_3d_ms=n/a, result_render_ms=n/a"));
  // The inference stage has a time even though it threw; only the stages that never started are
  // reported as n/a.
  EXPECT_FALSE(o.sink->has("inference_stage_ms=n/a"));
}

TEST(AIPipeline, SyntheticPalletsEndToEnd) {
  struct Row {
    double x, z, yaw, roll;
  };
  for (const auto& r : {Row{0, 2000, 0, 0}, Row{120, 2300, 6, 0}, Row{-80, 1800, -10, 3}}) {
    auto scene = qhtest::hdScene({ss::makePallet(r.x, r.z, r.yaw, r.roll)});
    const auto fr = ss::renderPallets(scene);
    // The renderer's own label image serves as the model's segmentation, so the mask is exact and
    // any pose error comes from the geometry steps after it.
    Frame f(fr.labels, R"({"1": {"score": 0.92, "class": 0}})");
    EXPECT_EQ(0, f.run(fr.bgr, fr.xyz));
    ASSERT_EQ(0, f.o->frameCode);
    ASSERT_EQ(1u, f.o->aiResults.size());
    const auto& pose = f.o->aiResults[0].pose;
    // The reference mixes two features: X and Z come from the middle leg, Y from the lower edge of
    // the beam.
    EXPECT_NEAR(fr.truth[0].middle_leg.x, pose.x, 10.0);
    EXPECT_NEAR(fr.truth[0].middle_leg.z, pose.z, 10.0);
    EXPECT_NEAR(fr.truth[0].beam_lower_y, pose.y, 10.0);
    EXPECT_NEAR(r.yaw, pose.yaw, 1.0);
    EXPECT_EQ((std::vector<size_t>{0}), f.o->aiValidInstances);
    ASSERT_TRUE(f.o->resultCloud);
    EXPECT_GT(f.o->resultCloud->size(), 0u);
    EXPECT_EQ(1u, f.o.sink->count("AI timing: run_code=0"));
  }
}
