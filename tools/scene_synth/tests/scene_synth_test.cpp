/*
 * Checks the synthetic depth renderers against geometry worked out by hand: render() for boxes and
 * sacks above a flat floor, renderPallets() for pallets standing on the ground. The usual path is
 * to build a scene, render it, project a known 3D point to its pixel with projectPoint, and
 * compare the point or label stored there. Lengths are in millimetres and z is the distance in
 * front of the camera, so a nearer surface has a smaller z. The noise tests compare whole frames
 * instead, and the JSON test passes a scene through toJson and sceneFromJson.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "scene_synth/pallet_scene.h"
#include "scene_synth/scene_synth.h"

using namespace scene_synth;

namespace {
// With fx = 200 one pixel spans 10 mm on the floor at 2000 and 7.5 mm at 1500. The expected pixels
// and tolerances below depend on these numbers.
Scene small() {
  Scene s;
  s.camera.width = 320;
  s.camera.height = 240;
  s.camera.fx = s.camera.fy = 200;
  s.camera.cx = 160;
  s.camera.cy = 120;
  s.floor_z = 2000;
  return s;
}
}  // namespace

TEST(SceneSynth, FloorIsExactPinholeGeometry) {
  Scene s = small();
  const Frame f = render(s);
  ASSERT_EQ(CV_32FC3, f.xyz.type());
  // Two opposite corners and the principal point. Pixel (0, 0) should hold x = (0 - 160) * 2000 /
  // 200 = -1600 and y = -1200.
  for (auto uv : {cv::Point(0, 0), cv::Point(160, 120), cv::Point(319, 239)}) {
    const cv::Vec3f p = f.xyz.at<cv::Vec3f>(uv);
    EXPECT_FLOAT_EQ(2000.f, p[2]);
    const cv::Point2d back = projectPoint(s.camera, p[0], p[1], p[2]);
    EXPECT_NEAR(uv.x, back.x, 1e-3);
    EXPECT_NEAR(uv.y, back.y, 1e-3);
    // Label 0 marks the floor, so objects under test need a non-zero label to be told apart from
    // it.
    EXPECT_EQ(0, f.labels.at<uint16_t>(uv));
  }
}

TEST(SceneSynth, CuboidTopFaceLabelAndRotatedFootprint) {
  Scene s = small();
  Object o;
  o.x = 0;
  o.y = 0;
  o.top_z = 1500;
  o.length = 400;
  o.width = 200;
  o.height = 300;
  o.yaw_deg = 90;  // long side along y
  o.label = 7;
  s.objects.push_back(o);
  const Frame f = render(s);
  const cv::Point c(160, 120);
  EXPECT_EQ(7, f.labels.at<uint16_t>(c));
  EXPECT_FLOAT_EQ(1500.f, f.xyz.at<cv::Vec3f>(c)[2]);
  // 180 mm along y is still on the box (long side), 180 mm along x is off it.
  const cv::Point2d on = projectPoint(s.camera, 0, 180, 1500), off = projectPoint(s.camera, 180, 0, 1500);
  // 180 mm at depth 1500 is 200 * 180 / 1500 = 24 pixels, so the probes are (160, 144) and (184,
  // 120). The half sides are 200 along y and 100 along x, which puts only the first on the box.
  EXPECT_EQ(7, f.labels.at<uint16_t>(cv::Point(int(on.x), int(on.y))));
  EXPECT_NE(7, f.labels.at<uint16_t>(cv::Point(int(off.x), int(off.y))));
}

TEST(SceneSynth, BagDomeIsHighestAtItsCentreAndTiltedBoxSlopes) {
  Scene s = small();
  Object bag;
  bag.kind = Kind::Bag;
  bag.top_z = 1500;
  bag.length = 600;
  bag.width = 400;
  bag.height = 200;
  s.objects.push_back(bag);
  Frame f = render(s);
  // at(row, column) takes y first, unlike the cv::Point overload used above, so this is the centre
  // pixel (160, 120).
  EXPECT_NEAR(1500.f, f.xyz.at<cv::Vec3f>(120, 160)[2], 0.5);
  const cv::Point2d side = projectPoint(s.camera, 200, 0, 1550);
  // 200 mm out, the dome with half axes 300 and 100 lies about 100 * (1 - sqrt(1 - (2/3)^2)) = 25
  // mm below its top. The 1550 used for aiming need only be close to that surface.
  EXPECT_GT(f.xyz.at<cv::Vec3f>(int(side.y), int(side.x))[2], 1510.f);

  Scene t = small();
  Object box;
  box.top_z = 1500;
  box.length = 400;
  box.width = 400;
  box.tilt_deg = 20;
  t.objects.push_back(box);
  f = render(t);
  const cv::Point2d a = projectPoint(t.camera, 0, -100, 1500), b = projectPoint(t.camera, 0, 100, 1500);
  const float za = f.xyz.at<cv::Vec3f>(int(a.y), int(a.x))[2], zb = f.xyz.at<cv::Vec3f>(int(b.y), int(b.x))[2];
  // Points 200 mm apart along y on a 20 degree slope differ by tan(20) * 200 = 72.8 mm in depth.
  // The 8 mm allow for the pixels being truncated to integers and for aiming at depth 1500 instead
  // of the sloped surface; abs leaves the direction of the tilt open.
  EXPECT_NEAR(std::tan(20 * M_PI / 180) * 200, std::abs(zb - za), 8.0);
}

// A squarer sack covers the corner region an ellipsoid leaves out, with the
// same dome height on its axes: z = c (1 - sqrt(1 - u^n)) below the top.
TEST(SceneSynth, SquareSackFootprintAndDome) {
  for (double n : {2.0, 4.0}) {
    Scene s = small();
    Object bag;
    bag.kind = Kind::Bag;
    bag.top_z = 1500;
    bag.length = 600;
    bag.width = 400;
    bag.height = 200;
    bag.squareness = n;
    bag.label = 3;
    s.objects.push_back(bag);
    const Frame f = render(s);
    EXPECT_NEAR(1500.f, f.xyz.at<cv::Vec3f>(120, 160)[2], 0.5) << n;
    // Depth 1600 is half the height below the top, where the outline is widest. At 0.8 of both
    // half sides the sum is 2 * 0.8^2 = 1.28 for n = 2, outside, and 2 * 0.8^4 = 0.82 for n = 4,
    // inside. The point falls on pixel (190, 140).
    const cv::Point2d corner = projectPoint(s.camera, 0.8 * 300, 0.8 * 200, 1600);
    EXPECT_EQ(n == 4 ? 3 : 0, f.labels.at<uint16_t>(int(std::lround(corner.y)), int(std::lround(corner.x)))) << n;
    // On the x axis at u = 0.5 (150 mm out): depth 100 (1 - sqrt(1 - 0.5^n)).
    const double want = 1500 + 100 * (1 - std::sqrt(1 - std::pow(0.5, n)));
    // The expected depth is about 1513.4 for n = 2 and 1503.2 for n = 4. Both project to column
    // 180 after rounding, and the 1.5 mm tolerance below absorbs that shift.
    const cv::Point2d mid = projectPoint(s.camera, 150, 0, want);
    const cv::Vec3f p = f.xyz.at<cv::Vec3f>(int(std::lround(mid.y)), int(std::lround(mid.x)));
    EXPECT_NEAR(want, p[2], 1.5) << n;
    if (n == 4) EXPECT_EQ(4.0, sceneFromJson(toJson(s)).objects[0].squareness);
  }
}

TEST(SceneSynth, NoiseAndDropoutAreSeeded) {
  Scene s = small();
  s.noise_sigma = 2;
  s.dropout = 0.1;
  s.seed = 5;
  const Frame a = render(s), b = render(s);
  EXPECT_EQ(0, cv::norm(a.xyz, b.xyz, cv::NORM_INF));
  std::vector<cv::Mat> ch;
  cv::split(a.xyz, ch);
  // A dropped pixel is recognised by z = 0. A NaN would count as non-zero here and the measured
  // share would come out as 0.
  const double dropped = 1.0 - cv::countNonZero(ch[2]) / double(ch[2].total());
  // Over 320 * 240 = 76800 pixels the share scatters by only about 0.001, so 0.01 is a wide margin
  // for any seed.
  EXPECT_NEAR(0.1, dropped, 0.01);
  s.seed = 6;
  EXPECT_GT(cv::norm(a.xyz, render(s).xyz, cv::NORM_INF), 0);
}

TEST(SceneSynth, JsonRoundTripAndBadInput) {
  Scene s = small();
  Object o;
  o.kind = Kind::Beam;
  o.label = 3;
  o.yaw_deg = 12;
  s.objects.push_back(o);
  const Scene r = sceneFromJson(toJson(s));
  ASSERT_EQ(1u, r.objects.size());
  EXPECT_EQ(Kind::Beam, r.objects[0].kind);
  EXPECT_EQ(3, r.objects[0].label);
  EXPECT_DOUBLE_EQ(12, r.objects[0].yaw_deg);
  EXPECT_EQ(320, r.camera.width);
  // An unknown kind has to be refused, not replaced by a default shape.
  EXPECT_THROW(sceneFromJson(R"({"objects":[{"kind":"cone","centre":[0,0,1],"size":[1,1,1]}]})"),
               std::invalid_argument);
  // Scene is filled in field by field, so a zero width is only noticed when render() looks at it.
  Scene bad = small();
  bad.camera.width = 0;
  EXPECT_THROW(render(bad), std::invalid_argument);
}

TEST(PalletScene, RaysHitTheBlockFacesAndTheGroundExactly) {
  PalletScene s;
  s.ground_y = 600;
  s.pallets.push_back(makePallet(100, 2000, 0));
  const PalletFrame f = renderPallets(s);
  ASSERT_EQ(cv::Size(640, 480), f.xyz.size());
  ASSERT_EQ(1u, f.truth.size());
  const PalletTruth& t = f.truth[0];
  ASSERT_EQ(3u, t.legs.size());
  // The middle block's front face at the slice height, 55 mm above the ground.
  EXPECT_DOUBLE_EQ(100.0, t.middle_leg.x);
  // y grows downwards: 600 - 55 = 545 is above the ground, and the lower edge of the beam at 500
  // is 100 mm above it.
  EXPECT_DOUBLE_EQ(545.0, t.middle_leg.y);
  EXPECT_DOUBLE_EQ(2000.0, t.middle_leg.z);
  EXPECT_DOUBLE_EQ(500.0, t.beam_lower_y);
  for (int k = 0; k < 3; ++k) {
    const cv::Point2d px = projectPoint(s.camera, t.legs[k].x, t.legs[k].y, t.legs[k].z);
    const cv::Vec3f p = f.xyz.at<cv::Vec3f>(cvRound(px.y), cvRound(px.x));
    // At yaw 0 the face has one depth all over, so rounding to a pixel does not change z. It does
    // shift x, hence the wider tolerance on the next check.
    EXPECT_NEAR(2000.0, p[2], 1e-3) << k;  // the front face, depth exact
    EXPECT_NEAR(t.legs[k].x, p[0], 5.0) << k;
  }
  // Neighbouring blocks are 527.5 mm apart: 100 - 527.5 = -427.5. Half of that, 263.75, gives the
  // middle of the gap probed next.
  EXPECT_NEAR(-427.5, t.legs[0].x, 1e-9);
  // Between the blocks at the slice height the ray passes under the deck to the ground.
  const cv::Point2d hole = projectPoint(s.camera, 100 + 263.75, 545, 2000);
  const cv::Vec3f g = f.xyz.at<cv::Vec3f>(cvRound(hole.y), cvRound(hole.x));
  EXPECT_NEAR(600.0, g[1], 1e-3);
  // The ray drops 545 mm over 2000 mm, so it meets the ground at z = 600 * 2000 / 545, about 2202,
  // well behind the front face.
  EXPECT_GT(g[2], 2100.0f);
  // The deck's front face above the hole.
  const cv::Point2d deck = projectPoint(s.camera, 100 + 263.75, 489, 2000);
  EXPECT_NEAR(2000.0, f.xyz.at<cv::Vec3f>(cvRound(deck.y), cvRound(deck.x))[2], 1e-3);
  EXPECT_NE(std::string::npos, f.truth_json.find("\"beam_lower_y\""));
}

TEST(PalletScene, YawRollHiddenBlocksLoadsAndSeededNoise) {
  PalletOptions opt;
  opt.hidden_block = 1;
  Pallet p = makePallet(0, 2000, 10, 0, opt);
  // Hiding one of the three blocks leaves two. Any two points on the face give the yaw, so the
  // angle check below still works.
  EXPECT_EQ(2u, p.block_u.size());
  PalletScene s;
  s.pallets.push_back(p);
  const PalletFrame f = renderPallets(s);
  const auto& legs = f.truth[0].legs;
  // The face turns away on the right for a positive yaw.
  EXPECT_NEAR(std::atan2(legs[1].z - legs[0].z, legs[1].x - legs[0].x) * 180 / M_PI, 10.0, 1e-9);
  // Roll raises the right side.
  const cv::Point3d right = palletToCamera(makePallet(0, 2000, 0, 3), 600, 500, 0, 0);
  // With y pointing down, a raised point has a y smaller than 600.
  EXPECT_LT(right.y, 600.0);
  EXPECT_EQ(4u, makePallet(0, 2000, 0, 0, {PalletFace::FourBlock}).block_u.size());
  PalletOptions loaded;
  loaded.load_height = 300;
  EXPECT_EQ(6u, makePallet(0, 2000, 0, 0, loaded).parts.size());
  // Noise and dropouts are reproducible from the seed.
  s.noise_sigma = 3;
  s.dropout = 0.1;
  const PalletFrame a = renderPallets(s), b = renderPallets(s);
  EXPECT_EQ(0.0, cv::norm(a.xyz, b.xyz, cv::NORM_INF));
  // f was rendered from the same scene before noise and dropout were set.
  EXPECT_GT(cv::norm(a.xyz, f.xyz, cv::NORM_INF), 0.0);
}
