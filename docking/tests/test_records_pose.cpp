// Result codes, record defaults, and the camera-to-forklift transform.
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "pipeline/ForkliftPose.h"
#include "qh_object.h"

using namespace algPlatform_QH;

// Zero maps to an empty name. The values 1 and -9 come back under the same name as -99, so the
// name alone does not tell these codes apart; callers that need the difference must keep the
// number.
TEST(Records, CodeNames) {
  const std::pair<int32_t, const char*> cases[] = {{0, ""},
                                                   {-99, "PALLET_UNKNOWN_ERROR"},
                                                   {1, "PALLET_UNKNOWN_ERROR"},
                                                   {-9, "PALLET_UNKNOWN_ERROR"},
                                                   {-23, "ANGLE_EXCEEDED"},
                                                   {-1, "PALLET_NO_DATA"},
                                                   {-100, "PALLET_DETECTION_INCOMPLETE"},
                                                   {-1001, "PALLET_AI_INFERENCE_FAILED"},
                                                   {-1603, "PALLET_AI_CROSSBEAM_COVERAGE_TOO_LOW"},
                                                   {-1699, "PALLET_AI_GEOMETRY_INTERNAL_ERROR"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(PalletErrorCodeName(code), name) << code;
}

// A fresh pose carries the failure code -99 until something writes it, while a fresh instance
// result carries 0. A default entry therefore counts as valid even though the pose inside it does
// not.
TEST(Records, DefaultsAndFirstValidEntry) {
  PalletPose p;
  EXPECT_EQ(p.code, -99);
  EXPECT_EQ(p.leg_count, 3);
  EXPECT_EQ(p.crossbeam.height_source, "unknown");
  EXPECT_EQ(p.crossbeam.height_reference, "unknown");
  PalletInstanceResult r;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.pose.code, -99);

  // Three default entries all have code 0. Once entry 0 is set to -23, the search must return
  // entry 1, whose pose.code is still -99: the entry's own code decides, not the pose's.
  std::vector<PalletInstanceResult> v(3);
  v[0].code = -23;
  EXPECT_EQ(findFirstValidInstanceResult(v.begin(), v.end()), v.begin() + 1);
  v[1].code = v[2].code = -1;
  EXPECT_EQ(findFirstValidInstanceResult(v.begin(), v.end()), v.end());
  // An empty range has no entry to inspect, so the result equals both begin and end; callers must
  // compare with end before dereferencing.
  std::vector<PalletInstanceResult> none;
  EXPECT_EQ(findFirstValidInstanceResult(none.begin(), none.end()), none.end());

  pallet_hybrid::PalletInstanceGeometry g;
  EXPECT_EQ(g.pose_level, "p3d_mask");
  EXPECT_EQ(g.reference, cv::Vec3d(0, 0, 0));
  EXPECT_TRUE(g.legs.empty() && !g.beam_valid && g.cloud_points == 0);
  // Catching by reference to the base class keeps the thrown object's real type. If it were sliced
  // or of another type, the reference cast below would throw std::bad_cast.
  try {
    throw pallet_hybrid::PalletGeometryFailure(-1303, "too narrow");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "too narrow");
    EXPECT_EQ(dynamic_cast<const pallet_hybrid::PalletGeometryFailure&>(e).code, -1303);
  }
}

TEST(ForkliftPose, FromEulersMatchesAngleAxisProducts) {
  const float cases[][3] = {{0, 0, 0},          {0.5f, 1e-7f, 0}, {0.3f, -0.7f, 1.1f}, {3.0f, 2.5f, -3.1f},
                            {1.5707964f, 0, 0}, {0, 0, 2.0f},     {-0.2f, 0.4f, 0}};
  for (const auto& c : cases) {
    // The rightmost factor acts first: c[0] about X, then c[1] about Y, then c[2] about Z, with
    // the axes fixed. Swapping factors would still pass the single-axis rows, but not rows such as
    // (0.3, -0.7, 1.1).
    const Eigen::Matrix3f ref =
        (Eigen::AngleAxisf(c[2], Eigen::Vector3f::UnitZ()) * Eigen::AngleAxisf(c[1], Eigen::Vector3f::UnitY()) *
         Eigen::AngleAxisf(c[0], Eigen::Vector3f::UnitX()))
            .toRotationMatrix();
    EXPECT_TRUE(torVan::fromEulers(c[0], c[1], c[2]).isApprox(ref, 1e-5f)) << c[0] << " " << c[1] << " " << c[2] << "\n"
                                                                           << torVan::fromEulers(c[0], c[1], c[2]);
  }
}

// One object serves all rows, so the matrix has to follow the current installationR, given in
// degrees.
TEST(ForkliftPose, InstallationRotationFromDegrees) {
  auto obj = qhtest::makeObject();
  const float deg = static_cast<float>(M_PI / 180.0);
  const float cases[][3] = {{0, 0, 0}, {90, 0, 0}, {10, 20, 30}, {-45, 170, 5}};
  for (const auto& c : cases) {
    obj->installationR = {c[0], c[1], c[2]};
    const Eigen::Matrix3f ref = (Eigen::AngleAxisf(c[2] * deg, Eigen::Vector3f::UnitZ()) *
                                 Eigen::AngleAxisf(c[1] * deg, Eigen::Vector3f::UnitY()) *
                                 Eigen::AngleAxisf(c[0] * deg, Eigen::Vector3f::UnitX()))
                                    .toRotationMatrix();
    EXPECT_TRUE(obj->getInstallationRotationMatrix().isApprox(ref, 1e-5f)) << c[0] << " " << c[1] << " " << c[2];
  }
  obj->installationR = {90, 0, 0};
  // A quarter turn about X takes Y to +Z; the opposite sign convention would give -Z.
  const Eigen::Vector3f y = obj->getInstallationRotationMatrix() * Eigen::Vector3f::UnitY();
  EXPECT_TRUE(y.isApprox(Eigen::Vector3f::UnitZ(), 1e-6f));
}

TEST(ForkliftPose, MatchesDoublePrecisionClosedForm) {
  struct Case {
    float t[3];
    int forkInsert;
    float forkAngle;
    float x, y, z, yaw, pitch, roll;
  } cases[] = {
      {{0, 0, 0}, 0, 0, 100, 200, 3000, 0, 0, 0},     {{0, 0, 0}, 1000, 0, 100, 200, 3000, 0, 0, 0},
      {{0, 0, 0}, 1000, 0, 100, 200, 3000, 90, 0, 0}, {{0, 0, 0}, 0, 0, 0, 0, 1000, 190, 0, 0},
      {{0, 0, 0}, 0, 5, 0, 0, 1000, 190, 0, 0},       {{15, -300, 850}, 1150, -2.5f, -40, 120, 2200, 7.5f, 3, -4},
  };
  auto obj = qhtest::makeObject();
  for (const Case& c : cases) {
    obj->installationT = {c.t[0], c.t[1], c.t[2]};
    obj->forkInsert = c.forkInsert;
    obj->forkAngle = c.forkAngle;
    PalletPose p;
    p.x = c.x, p.y = c.y, p.z = c.z, p.yaw = c.yaw, p.pitch = c.pitch, p.roll = c.roll;
    const ForkliftPose f = obj->getPoseInForklift(p);
    // Last row: psi is 7.5 degrees, so X = 850 - 1140.2 - 2200 = -2490.2, Y = -40 - 150.1 + 15 =
    // -175.1 and Z = -300 - 120 = -420.
    const double psi = c.yaw * M_PI / 180.0;
    const double X = c.t[2] - c.forkInsert * std::cos(psi) - c.z;
    const double Y = c.x - c.forkInsert * std::sin(psi) + c.t[0];
    const double Z = c.t[1] - c.y;
    // Wrapping comes before the fork angle is added: 190 degrees becomes -170, and a fork angle of
    // 5 gives -165.
    const double yaw = std::atan2(std::sin(psi), std::cos(psi)) + c.forkAngle * M_PI / 180.0;
    // The tolerance grows with the expected size, but the floor of 1.0 keeps it from shrinking to
    // zero when the expected value is 0.
    EXPECT_NEAR(f[0], X, 1e-3 * std::max(1.0, std::fabs(X)));
    EXPECT_NEAR(f[1], Y, 1e-3 * std::max(1.0, std::fabs(Y)));
    EXPECT_NEAR(f[2], Z, 1e-3);
    EXPECT_NEAR(f[3], yaw, 1e-5);
    EXPECT_NEAR(f[4], c.pitch * M_PI / 180.0, 1e-6);
    EXPECT_NEAR(f[5], c.roll * M_PI / 180.0, 1e-6);
  }
  // The table's plain case exactly.
  obj->installationT = {0, 0, 0};
  // The loop leaves 1150 and -2.5 from its last row in the object, which would shift the exact
  // result below.
  obj->forkInsert = 0;
  obj->forkAngle = 0;
  PalletPose p;
  p.x = 100, p.y = 200, p.z = 3000;
  const ForkliftPose f = obj->getPoseInForklift(p);
  EXPECT_EQ(f, (ForkliftPose{-3000, 100, -200, 0, 0, 0}));
  // The overload without arguments reads currentPose, so it must be assigned first.
  obj->currentPose = p;
  EXPECT_EQ(obj->getPoseInForklift(), f);
}
