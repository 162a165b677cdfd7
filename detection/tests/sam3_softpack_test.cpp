// Soft-pack detector over the SAM3 service: parameters, bag refinement, pick
// order and robot poses, mask screening, and end to end with the fake
// service on synthetic bag piles (private network namespace per test).
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "scene_test_util.h"
#include "sam3_shared.h"
#include "sam3_types.h"
#include "scene_synth/scene_synth.h"
#include "sorbanet/sam3_softpack.h"

using namespace dettest;
using scene_synth::Object;
using scene_synth::Scene;

namespace {

// Bags are ellipsoid domes: their outlines fill pi/4 of their rectangles.
const char* kParams =
    R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400],"fill_rate_thr":0.7,"detect_occlusion":true})";

// Z grows away from the camera, so a smaller top is a higher bag. The label also picks the colour:
// label 5 gives blue 190 and green 100. Labels must stay below 8, because 40 + 30 * 8 = 280 no
// longer fits a uchar and wraps.
Object bag(double x, double y, double top, double yaw, int label, double len = 760, double wid = 460) {
  Object o;
  o.kind = scene_synth::Kind::Bag;
  o.x = x;
  o.y = y;
  o.top_z = top;
  o.yaw_deg = yaw;
  o.length = len;
  o.width = wid;
  o.height = 150;
  o.label = label;
  o.bgr = cv::Vec3b(uchar(40 + 30 * label), uchar(200 - 20 * label), 120);
  return o;
}

// Five bags in rows of 3 and 2, 20 mm apart.
std::vector<Object> fiveBags(double top) {
  // A pitch of 780 less the length 760, and of 480 less the width 460, gives the 20 mm gaps. The
  // second row is shifted by half a pitch, so its bags straddle the gaps of the first.
  return {bag(-780, -240, top, 0, 1), bag(0, -240, top, 0, 2), bag(780, -240, top, 0, 3), bag(-390, 240, top, 0, 4),
          bag(390, 240, top, 0, 5)};
}

// Compares undirected axes: a rectangle looks the same after half a turn, so 179 and 1 degrees
// differ by 2. The remainder 178 is folded to 180 - 178.
double axisDiff(double a, double b) {
  double d = std::fmod(std::abs(a - b), 180.0);
  return std::min(d, 180.0 - d);
}

// Takes the heading of the pose's x axis projected onto the XY plane, in degrees. A small tilt of
// the pose therefore hardly changes the result.
double yawOf(const Eigen::Affine3f& pose) {
  const Eigen::Vector3f x = pose.linear().col(0);
  return std::atan2(x.y(), x.x()) * 180.0 / M_PI;
}

// The expected pick point of a labelled bag: the surface point seen at the
// centre of its outline's rectangle.
Eigen::Vector3f outlinePick(const scene_synth::Frame& f, int label) {
  // Works on the rendered label image, not on the bag's nominal position, so perspective and the
  // dome shape are part of the expected value. The label has to be visible in the frame, since the
  // rectangle needs points.
  std::vector<cv::Point> pts;
  cv::findNonZero(f.labels == label, pts);
  const cv::Point2f c = cv::minAreaRect(pts).center;
  // at() takes the row first, so y comes before x.
  const cv::Vec3f p = f.xyz.at<cv::Vec3f>(cvRound(c.y), cvRound(c.x));
  return Eigen::Vector3f(p[0], p[1], p[2]);
}

// Projects a camera-frame point back into the label image to learn which bag lies under it. Poses
// in another frame must be transformed back first, and the projection has to land inside the image
// because at() is not a checked access in release builds.
int labelAt(const scene_synth::Frame& f, const Scene& s, const Eigen::Vector3f& t) {
  const cv::Point2d px = scene_synth::projectPoint(s.camera, t.x(), t.y(), t.z());
  return f.labels.at<uint16_t>(cvRound(px.y), cvRound(px.x));
}

// Sets just the pose; contour, size and the other fields keep their defaults. That is enough for
// the ordering tests, which call processRobots() directly and skip refinement.
Sam3Softpack::BagBase bagAt(float x, float y, float z, float yaw_deg = 0.f) {
  Sam3Softpack::BagBase b;
  b.pose = Eigen::Translation3f(x, y, z) * Eigen::AngleAxisf(yaw_deg * float(M_PI) / 180.f, Eigen::Vector3f::UnitZ());
  return b;
}

// A flat XYZ image at z, 2 mm per pixel, centred.
cv::Mat flatXyz(cv::Size size, float z) {
  // With a width of 1000, column 60 maps to 2 * (60 - 500) = -880 mm. A mask drawn on this image
  // therefore has half as many pixels per side as millimetres.
  cv::Mat xyz(size, CV_32FC3);
  for (int v = 0; v < size.height; ++v)
    for (int u = 0; u < size.width; ++u)
      xyz.at<cv::Vec3f>(v, u) = cv::Vec3f(2.f * (u - size.width / 2), 2.f * (v - size.height / 2), z);
  return xyz;
}

// CHAIN_APPROX_NONE keeps each border pixel. The tests need this because bagRefine() counts
// contour points: a rectangle reduced to its four corners would fall under the minimum of 100. An
// empty mask gives an empty contour.
std::vector<cv::Point> outline(const cv::Mat& mask) {
  std::vector<std::vector<cv::Point>> c;
  cv::findContours(mask, c, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  return c.empty() ? std::vector<cv::Point>() : c[0];
}

// Packs a mask the way a detection arrives: box centre and size in pixels, plus the raw mask
// bytes. total() counts pixels, so the byte count is right just for continuous single-channel
// 8-bit images, which is what the callers pass.
SAM3Result maskResult(const cv::Mat& mask, double score) {
  SAM3Result r;
  r.score = score;
  const cv::Rect b = cv::boundingRect(mask);
  r.cx = b.x + b.width / 2.0;
  r.cy = b.y + b.height / 2.0;
  r.w = b.width;
  r.h = b.height;
  r.mask.width = mask.cols;
  r.mask.height = mask.rows;
  r.mask.channels = 1;
  r.mask.data.assign(reinterpret_cast<const char*>(mask.data), mask.total());
  return r;
}

}  // namespace

// One detector receives the whole series of updates, so values carry over from one step to the
// next. The safe_distance of 40 set midway is checked again after later updates that must leave it
// alone.
TEST(Sam3SoftpackParams, KeysInTheirFixedOrder) {
  DET_ENTER_NETNS();
  Sam3Softpack d;
  EXPECT_EQ("Sam3Softpack", d.name_);
  EXPECT_EQ("2.0.0", d.version_);
  LogCapture log;
  // Lists of one or three entries are not taken as limits: the expected 480 to 720 and 320 to 480
  // do not come from 500 or from 400, 500, 600. A list of exactly two is used as it stands, as the
  // next update shows.
  d.updatePara(R"({"length_limit":[500],"width_limit":[400,500,600]})");
  EXPECT_EQ(cv::Vec2f(480, 720), d.length_limit_);
  EXPECT_EQ(cv::Vec2f(320, 480), d.width_limit_);
  d.updatePara(R"({"length_limit":[400,700],"width_limit":[300,450]})");
  EXPECT_EQ(cv::Vec2f(400, 700), d.length_limit_);
  EXPECT_EQ(cv::Vec2f(300, 450), d.width_limit_);

  // level_dist sets the same field as level_height. When both are present level_height wins, so 80
  // and 120 together give 120.
  d.updatePara(R"({"level_dist":80})");
  EXPECT_FLOAT_EQ(80.f, d.level_height_);
  d.updatePara(R"({"level_dist":80,"level_height":120})");
  EXPECT_FLOAT_EQ(120.f, d.level_height_);

  // "safe_distance" is read before the faulty key, "sort_method" after it.
  log.clear();
  d.updatePara(R"({"sort_method":3,"detect_occlusion":"yes","safe_distance":40})");
  EXPECT_EQ(40, d.safe_distance_);
  // sort_method stands first in the text, yet its 3 is not applied. The order in which the code
  // reads the keys decides what survives an error, not their order in the JSON.
  EXPECT_EQ(0, d.sort_method_);
  EXPECT_TRUE(d.detect_occlusion_);
  EXPECT_EQ(1u, log.count("3|json-para paring error: "));
  // The error ends the reading of keys but not the update itself: the closing log line still
  // appears once.
  EXPECT_EQ(1u, log.count("0|## SoftPackDetector parameter-updated, "));

  // R is in degrees and t is the translation. 90 about z is compared as a full matrix; 180 about x
  // turns the y axis round, so the tool's (1, 1) entry is cos 180 = -1.
  d.updatePara(R"({"transf":{"R":[0,0,90],"t":[100,0,0]},"tool":{"R":[180,0,0],"t":[0,0,50]}})");
  Eigen::Matrix4f want = Eigen::Matrix4f::Identity();
  want.block<3, 3>(0, 0) = Eigen::AngleAxisf(float(M_PI / 2), Eigen::Vector3f::UnitZ()).toRotationMatrix();
  want(0, 3) = 100.f;
  EXPECT_TRUE(d.transf_matrix_.isApprox(want, 1e-6f)) << d.transf_matrix_;
  EXPECT_NEAR(-1.f, d.tool_matrix_(1, 1), 1e-6f);
  EXPECT_FLOAT_EQ(50.f, d.tool_matrix_(2, 3));

  log.clear();
  const Eigen::Matrix4f before = d.transf_matrix_;
  // Valid JSON, but an array without keys. Both matrices are reported as absent and the earlier
  // values stay, which the comparison with the saved matrix confirms.
  d.updatePara("[1, 2]");
  EXPECT_TRUE(log.has(2, "转移矩阵为空！"));
  EXPECT_TRUE(log.has(0, "工具坐标系为空"));
  EXPECT_EQ(before, d.transf_matrix_);
  EXPECT_EQ(40, d.safe_distance_);

  log.clear();
  d.updatePara(R"({"safe_distance":1e300})");  // beyond int: refused, not converted
  EXPECT_EQ(1u, log.count("3|json-para paring error: "));
  EXPECT_EQ(40, d.safe_distance_);

  log.clear();
  // Text that does not parse is reported with the same single error line as a value of the wrong
  // type, and no exception reaches the caller.
  d.updatePara("{not json");
  EXPECT_EQ(1u, log.count("3|json-para paring error: "));

  d.updatePara(R"({"only_rz":true,"detect_occlusion":false,"multi_outputs":false,"prompt_words":"sack",
                   "output_all":true,"fill_rate_thr":0.6,"sort_method":7})");
  EXPECT_TRUE(d.only_rz_);
  EXPECT_FALSE(d.detect_occlusion_);
  EXPECT_FALSE(d.multi_outputs_);
  EXPECT_EQ("sack", d.prompt_words_);
  EXPECT_TRUE(d.output_all_);
  EXPECT_FLOAT_EQ(0.6f, d.fill_rate_thr_);
  EXPECT_EQ(7, d.sort_method_);
}

TEST(Sam3SoftpackRobots, OrdersLayersAndOutputs) {
  DET_ENTER_NETNS();
  Sam3Softpack d;
  // The x values act as the bags' names, so the expected lists read as pick orders. This relies on
  // the default transforms passing x through unchanged, as the floats are compared exactly.
  auto xs = [&] {
    std::vector<float> v;
    for (const auto& p : d.result_poses_) v.push_back(p.translation().x());
    return v;
  };
  // Every bag at the same height: the pick order alone decides.
  const std::vector<Sam3Softpack::BagBase> flat = {bagAt(500, 0, 1000), bagAt(100, 150, 1000), bagAt(300, 400, 1000)};
  struct Case {
    int method;
    std::vector<float> x;
  };
  // The bags are (500, 0), (100, 150) and (300, 400). Methods 1 and 2 go by x up and down, 3 and 4
  // by y up and down. Method 5 goes by rows: y 0 and 150 count as one row, taken by x as 100, 500,
  // and y 400 follows with 300. Method 7 gives the same order here.
  for (const Case& c : std::vector<Case>{{1, {100, 300, 500}},
                                         {2, {500, 300, 100}},
                                         {3, {500, 100, 300}},
                                         {4, {300, 100, 500}},
                                         {5, {100, 500, 300}},
                                         {7, {100, 500, 300}}}) {
    d.sort_method_ = c.method;
    d.bags_ = flat;
    d.processRobots();
    EXPECT_EQ(0, d.result_code_);
    EXPECT_EQ(c.x, xs()) << c.method;
  }
  // Method 0 keeps the height order; layering moves the deeper bags out.
  d.sort_method_ = 0;
  // The nearest bag is at 1000, so the layer reaches to 1000 + 101 = 1101 inclusive. The bag at
  // 1101 stays and the one at 1102 goes to below_bags_. The total of 3 still counts both groups.
  d.level_height_ = 101.f;
  d.bags_ = {bagAt(1, 0, 1102), bagAt(2, 0, 1000), bagAt(3, 0, 1101)};
  d.result_cloud_->clear();
  d.processRobots();
  EXPECT_EQ((std::vector<float>{2, 3}), xs());
  ASSERT_EQ(1u, d.below_bags_.size());
  EXPECT_FLOAT_EQ(1.f, d.below_bags_[0].pose.translation().x());
  EXPECT_EQ(3, d.bag_total_);
  EXPECT_GT(d.result_cloud_->size(), 0u);  // the layer box

  // At 20, bags 101 and 500 deeper than the nearest one stay in the output and no layer box is
  // drawn. A small value thus switches layering off instead of making very thin layers.
  d.level_height_ = 20.f;  // off
  d.bags_ = {bagAt(1, 0, 1500), bagAt(2, 0, 1000), bagAt(3, 0, 1101)};
  d.result_cloud_->clear();
  d.processRobots();
  EXPECT_EQ((std::vector<float>{2, 3, 1}), xs());
  EXPECT_TRUE(d.below_bags_.empty());
  EXPECT_EQ(0u, d.result_cloud_->size());

  // With multiple outputs off, the first pick alone is returned: the nearer bag at 1000, although
  // it comes second in the input.
  d.multi_outputs_ = false;
  d.bags_ = {bagAt(1, 0, 1500), bagAt(2, 0, 1000)};
  d.processRobots();
  EXPECT_EQ((std::vector<float>{2}), xs());

  // An empty bag list gives code -5 and brings the total back to 0. The poses are emptied by hand
  // first, so the last check says that none were added.
  d.bags_.clear();
  d.result_poses_.clear();
  d.processRobots();
  EXPECT_EQ(-5, d.result_code_);
  EXPECT_EQ(0, d.bag_total_);
  EXPECT_TRUE(d.result_poses_.empty());

  // A chained rows comparison still ends with every bag once.
  d.multi_outputs_ = true;
  d.sort_method_ = 5;
  d.level_height_ = 0.f;
  d.bags_.clear();
  // y runs through the 14 values 0, 50 to 650, out of step with x. Sharing a row is not
  // transitive: 0 may match 150 and 150 match 300 while 0 and 400 are separate rows. No single
  // order follows from that, so the test checks the count and not the sequence.
  for (int i = 0; i < 40; ++i) d.bags_.push_back(bagAt(float(1000 - 10 * i), float(150 * i % 700), 1000));
  d.processRobots();
  EXPECT_EQ(40u, d.result_poses_.size());
}

TEST(Sam3SoftpackRobots, PosesAreTransfPoseToolWithTheYawFold) {
  DET_ENTER_NETNS();
  Sam3Softpack d;
  d.level_height_ = 0.f;
  Eigen::Affine3f transf =
      Eigen::Translation3f(10, 20, 30) * Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1, 2, 3).normalized());
  d.transf_matrix_ = transf.matrix();
  const Eigen::Affine3f tool(Eigen::Translation3f(0, 0, 80) * Eigen::AngleAxisf(0.2f, Eigen::Vector3f::UnitX()));
  // The yaws lead to final headings on both sides of the 90 degree limit. transf adds a turn of
  // its own about a tilted axis, so the bag's yaw alone does not tell whether the pose is folded.
  for (float yaw : {0.f, 60.f, 95.f, 120.f, -100.f, -45.f}) {
    SCOPED_TRACE(yaw);
    const auto b = bagAt(100, 50, 1000, yaw);
    // Identity tool: the robot pose is transf * pose, never folded.
    d.tool_matrix_ = Eigen::Matrix4f::Identity();
    // An exact comparison with the identity would fail on this entry, so the unfolded result
    // expected below depends on a tolerant test.
    d.tool_matrix_(0, 1) = 1e-6f;  // within the identity's tolerance
    d.bags_ = {b};
    d.processRobots();
    ASSERT_EQ(1u, d.result_poses_.size());
    EXPECT_TRUE(d.result_poses_[0].matrix().isApprox((transf * b.pose).matrix(), 1e-5f));

    d.tool_matrix_ = tool.matrix();
    d.bags_ = {b};
    d.processRobots();
    ASSERT_EQ(1u, d.result_poses_.size());
    // The heading is taken from the complete product. Outside the limit the half turn goes between
    // the bag pose and the tool, about the bag's own z axis: the tool's offset along z keeps its
    // position and only the orientation changes, for example from 120 to about -60.
    const Eigen::Affine3f T = transf * b.pose * tool;
    const double rz = std::atan2(T(1, 0), T(0, 0)) * 180.0 / M_PI;
    const Eigen::Affine3f want =
        (rz > -90 && rz < 90)
            ? T
            : Eigen::Affine3f(transf * b.pose * Eigen::AngleAxisf(float(M_PI), Eigen::Vector3f::UnitZ()) * tool);
    EXPECT_TRUE(d.result_poses_[0].matrix().isApprox(want.matrix(), 1e-5f)) << rz;
    const Eigen::Affine3f& got = d.result_poses_[0];
    const double got_rz = std::atan2(got(1, 0), got(0, 0)) * 180.0 / M_PI;
    EXPECT_LE(std::abs(got_rz), 90.0 + 1e-3);
  }
}

TEST(Sam3SoftpackRefine, TagsAndSizesOfFlatTops) {
  DET_ENTER_NETNS();
  Sam3Softpack d;
  const cv::Size size(1000, 700);
  d.xyz_image_ = flatXyz(size, 1000.f);
  struct Case {
    float len, wid;  // mm
    int tag;
    float first, second;  // stored size
  };
  for (const Case& c : std::vector<Case>{{800, 500, 2, 800, 500},
                                         {700, 300, 0, 700, 300},
                                         {700, 550, 1, 700, 550},
                                         {900, 600, 3, 600, 900},
                                         {350, 250, 2, 250, 350},
                                         {500, 700, 0, 700, 500}}) {
    SCOPED_TRACE(std::to_string(int(c.len)) + "x" + std::to_string(int(c.wid)));
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    // The image is 2 mm per pixel, so 800 x 500 mm becomes 400 x 250 pixels. 900 x 600 is stored
    // as 600 x 900 and 350 x 250 as 250 x 350, so size.width is not reliably the longer side, and
    // tag 2 occurs with both arrangements.
    cv::rectangle(mask, cv::Rect(60, 40, int(c.len / 2), int(c.wid / 2)), 255, cv::FILLED);
    Sam3Softpack::BagBase b;
    b.contour = outline(mask);
    EXPECT_EQ(c.tag, d.bagRefine(b, size, 100));
    // Grid sampling every third pixel shortens the sides by up to 12 mm.
    EXPECT_NEAR(c.first - 6.f, b.size.width, 6.5f);
    EXPECT_NEAR(c.second - 6.f, b.size.height, 6.5f);
    // The centre is in pixels while the sizes are in millimetres: a length of 800 covers 400
    // columns from 60 on, so the centre is at 60 + 200 = 260.
    EXPECT_NEAR(60 + c.len / 4, b.center.x, 1.5f);
  }
  // Under 100 contour points: tag 2 with the record untouched.
  Sam3Softpack::BagBase small;
  // 99 points are one short of the minimum of 100 passed as the last argument.
  for (int i = 0; i < 99; ++i) small.contour.emplace_back(100 + i, 100);
  EXPECT_EQ(2, d.bagRefine(small, size, 100));
  EXPECT_EQ(cv::Point2f(0, 0), small.center);

  // No point in the work volume: 1, or 2 past the clustering at debug level 4.
  d.aoi_max_.z = 900.f;
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  // 350 x 150 pixels are the 700 x 300 mm that gave tag 0 above. The surface at 1000 now lies
  // beyond the volume's end at 900, so the changed result comes from the volume and not from the
  // size.
  cv::rectangle(mask, cv::Rect(60, 40, 350, 150), 255, cv::FILLED);
  Sam3Softpack::BagBase out;
  out.contour = outline(mask);
  EXPECT_EQ(1, d.bagRefine(out, size, 100));
  d.debug_level = 4;
  LogCapture log;
  EXPECT_EQ(2, d.bagRefine(out, size, 100));
  EXPECT_TRUE(log.has(0, "too few plane points: 0, 2 small tag=2"));
}

TEST(Sam3SoftpackMasks, ContourCodesAndIrregularOverlap) {
  DET_ENTER_NETNS();
  Sam3Softpack d;
  // No service here: the connection thread owns the client until it
  // connects, so it ends before the masks are handled outside run().
  sorbanet::stopConnectLoop(d.stop_connect_);
  d.connect_thread_.join();
  const cv::Size size(1000, 700);
  d.xyz_image_ = flatXyz(size, 1000.f);
  d.color_image_ = cv::Mat(size, CV_8UC3, cv::Scalar(90, 90, 90));
  // A clone has its own pixels; a plain cv::Mat assignment would share them, and drawing on the
  // result would alter the colour image.
  d.result_image_ = d.color_image_.clone();
  std::vector<cv::Point> contour;
  // The -1 is a marker: it must still be there after the empty mask, which shows that fill is not
  // written in that case.
  float fill = -1.f;
  EXPECT_EQ(2, d.checkValidContour(cv::Mat::zeros(size, CV_8UC1), contour, fill));
  EXPECT_FLOAT_EQ(-1.f, fill);
  cv::Mat thin = cv::Mat::zeros(size, CV_8UC1);
  cv::line(thin, cv::Point(100, 100), cv::Point(400, 400), 255, 9);
  EXPECT_EQ(2, d.checkValidContour(thin, contour, fill));  // elongated, short side under 21

  // A whole bag (350 x 230 px = 700 x 460 mm), a narrow piece overlapping it
  // (width out of range, overlap 0.52) and a narrow piece elsewhere.
  cv::Mat whole = cv::Mat::zeros(size, CV_8UC1), piece = whole.clone(), apart = whole.clone();
  // The piece shares the bag's corner and its full length, so it covers 120 of the bag's 230 rows:
  // 120 / 230 = 0.52. Its width of 120 pixels is 240 mm.
  cv::rectangle(whole, cv::Rect(60, 40, 350, 230), 255, cv::FILLED);
  cv::rectangle(piece, cv::Rect(60, 40, 350, 120), 255, cv::FILLED);
  cv::rectangle(apart, cv::Rect(560, 400, 350, 120), 255, cv::FILLED);
  std::vector<Sam3Softpack::BagBase> bags;
  // The overlapping piece is listed before the whole bag and has the same score, so neither list
  // order nor score favours the bag.
  d.processMaskByScore(bags, {maskResult(piece, 0.9), maskResult(apart, 0.9), maskResult(whole, 0.9)});
  ASSERT_EQ(1u, bags.size());
  EXPECT_NEAR(0.96f, bags[0].fill_rate, 0.05f);
  ASSERT_EQ(1u, d.irregular_clusters_.size());  // the overlapping piece is gone
  // The remaining index 1 matches the second place of the separate piece in the input list.
  EXPECT_EQ(1, d.irregular_clusters_[0].index);

  // A mask whose bytes do not match its size is skipped.
  SAM3Result bad = maskResult(whole, 0.9);
  // One byte less leaves 699999 for a mask of 1000 x 700 = 700000.
  bad.mask.data.pop_back();
  bags.clear();
  d.irregular_clusters_.clear();
  d.processMaskByScore(bags, {bad});
  EXPECT_TRUE(bags.empty());
  EXPECT_TRUE(std::filesystem::exists("debug/sam3_res.jpg"));
}

TEST(Sam3SoftpackE2E, FiveBagsPickedAtTheirCentres) {
  DET_ENTER_NETNS();
  Scene s;
  s.objects = fiveBags(1500);
  // The service is started on labels.png, so the scene has to be rendered before it. The detector
  // must then be connected before run(), which otherwise ends with -100.
  const auto f = renderTo(s);
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  Sam3Softpack d;
  ASSERT_TRUE(waitConnected(d));
  d.updatePara(kParams);
  feed(d, f);
  d.run();
  std::vector<Eigen::Affine3f> poses;
  ASSERT_EQ(0, d.getResult(poses)) << readFile("srv.log");
  ASSERT_EQ(5u, poses.size());
  // Collecting the labels under the picks proves that five different bags were found; the pose
  // count alone would accept one bag picked twice.
  std::set<int> seen;
  for (const auto& p : poses) {
    const int label = labelAt(f, s, p.translation());
    ASSERT_GE(label, 1);
    seen.insert(label);
    EXPECT_LT((p.translation() - outlinePick(f, label)).norm(), 10.f) << label;
    EXPECT_LT(axisDiff(yawOf(p), 0.0), 3.0) << label;
    // A z component above 0.99 limits the tilt of the pick axis to about 8 degrees.
    EXPECT_GT(p.linear().col(2).z(), 0.99f);
  }
  EXPECT_EQ(5u, seen.size());
  EXPECT_TRUE(d.irregular_clusters_.empty());
  EXPECT_EQ(5, d.bag_total_);
  for (const auto& b : d.bags_) {
    EXPECT_NEAR(760, b.size.width, 40);
    EXPECT_NEAR(460, b.size.height, 40);
  }
  EXPECT_EQ(f.bgr.size(), d.getResultImage().size());
}

TEST(Sam3SoftpackE2E, OnlyTheTopLayerIsPicked) {
  DET_ENTER_NETNS();
  Scene s;
  // The back row is 101 mm deeper than the front row, more than the level height of 90 set below,
  // so labels 3 and 4 must end up in below_bags_ while still counting in the total.
  s.objects = {bag(-400, -240, 1500, 0, 1), bag(400, -240, 1500, 0, 2), bag(-400, 240, 1601, 0, 3),
               bag(400, 240, 1601, 0, 4)};
  const auto f = renderTo(s);
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  Sam3Softpack d;
  ASSERT_TRUE(waitConnected(d));
  d.updatePara(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400],"fill_rate_thr":0.7,"level_height":90})");
  feed(d, f);
  d.run();
  std::vector<Eigen::Affine3f> poses;
  ASSERT_EQ(0, d.getResult(poses));
  ASSERT_EQ(2u, poses.size());
  for (const auto& p : poses) EXPECT_LE(labelAt(f, s, p.translation()), 2);
  EXPECT_EQ(2u, d.below_bags_.size());
  EXPECT_EQ(4, d.bag_total_);
}

TEST(Sam3SoftpackE2E, OccluderCancelsAndNoServiceIsMinus100) {
  DET_ENTER_NETNS();
  Scene s;
  s.objects = fiveBags(1500);
  // In plan the plate covers y 450 to 750 and the second row of bags ends at 240 + 230 = 470, so
  // they overlap by 20 mm with the plate 250 mm nearer the camera. It carries label 0, the
  // background value, so it is present in the depth data but is not a labelled bag.
  Object plate = bag(0, 600, 1250, 0, 0, 600, 300);
  plate.kind = scene_synth::Kind::Plate;
  plate.height = 20;
  s.objects.push_back(plate);
  const auto f = renderTo(s);
  {
    // Held by pointer so that reset() below can time the destructor, which has to end the
    // connection thread promptly even though no service ever answered.
    auto d = std::make_unique<Sam3Softpack>();
    d->updatePara(kParams);
    feed(*d, f);
    LogCapture log;
    d->run();
    EXPECT_EQ(-100, d->getResult());
    EXPECT_TRUE(log.has(4, "Sevice is not connected"));
    EXPECT_FALSE(d->getResultImage().empty());
    const auto t0 = std::chrono::steady_clock::now();
    d.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.6);
  }
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  Sam3Softpack d;
  ASSERT_TRUE(waitConnected(d));
  d.updatePara(kParams);
  feed(d, f);
  d.run();
  std::vector<Eigen::Affine3f> poses;
  EXPECT_EQ(-200, d.getResult(poses));
  EXPECT_TRUE(poses.empty());
  // The bag tops begin at 1500, so points nearer than 1480 belong to what lies above them.
  for (const auto& p : d.scene_cloud_->points) EXPECT_LT(p.z, 1480.f);

  // The same frame again with one switch changed: five poses now show that the occlusion check
  // alone caused the -200. Keys not named keep their values, so the work volume set before still
  // applies.
  d.updatePara(R"({"detect_occlusion":false})");
  feed(d, f);
  d.run();
  EXPECT_EQ(0, d.getResult(poses));
  EXPECT_EQ(5u, poses.size());
}

TEST(Sam3SoftpackE2E, PoseCorrectionFrames) {
  DET_ENTER_NETNS();
  Scene s;
  s.objects = {bag(-400, 0, 1500, 0, 1), bag(400, 0, 1500, 0, 2)};
  const auto f = renderTo(s);
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  Sam3Softpack d;
  ASSERT_TRUE(waitConnected(d));
  d.updatePara(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400],"fill_rate_thr":0.7,
                  "rotation":[0,0,10],"translation":[100,50,0]})");
  feed(d, f);
  d.run();
  std::vector<Eigen::Affine3f> poses;
  ASSERT_EQ(0, d.getResult(poses));
  ASSERT_EQ(2u, poses.size());
  // The transform leads from the camera frame to the corrected one. The rendered reference is in
  // the camera frame, so each pose goes through the inverse before it is compared.
  const Eigen::Affine3f T = d.getTransform();
  for (const auto& p : poses) {
    // Host poses stay in the corrected frame.
    const Eigen::Vector3f cam = T.inverse() * p.translation();
    const int label = labelAt(f, s, cam);
    ASSERT_GE(label, 1);
    EXPECT_LT((cam - outlinePick(f, label)).norm(), 10.f);
  }
  for (const auto& b : d.bags_) {  // the detector's own records are back in the camera frame
    const int label = labelAt(f, s, b.pose.translation());
    ASSERT_GE(label, 1);
    EXPECT_LT((b.pose.translation() - outlinePick(f, label)).norm(), 10.f);
  }
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  d.getResultCloud(cloud);
  ASSERT_GT(cloud.size(), 1000u);
  size_t on_scene = 0;  // the result cloud is in the camera frame: on the bags' tops
  // Each comparison adds 0 or 1. The band starts just above the tops at 1500 and ends before the
  // domes' full depth of 150, so more than half of the points are asked for, not all.
  for (const auto& p : cloud.points) on_scene += p.z > 1490.f && p.z < 1580.f;
  EXPECT_GT(on_scene, cloud.size() / 2);
}
