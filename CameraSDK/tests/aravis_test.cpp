// GVCP client and discovery against Aravis' fake GigE Vision camera, an
// independent implementation of the standard bootstrap registers. Each case
// runs in its own network namespace (the fake camera listens for broadcasts).
#include <cstring>

#include "cam_test_util.h"
#include "common.h"
#include "decive_discovery.h"
#include "foreign_camera.h"
#include "gvcp.h"

using ZTAPI::GVCP;

namespace {

// Runs the GVCP client and the discovery against a fake camera that is started anew for each test.
// SetUp enters the network namespace first, then adds the broadcast route, starts the camera and
// connects, because each step needs the one before. The tests then work on raw register addresses
// or search for the camera, and compare with the serial number it was started with.
class AravisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!camtest::HaveAravisFakeCamera()) GTEST_SKIP() << "aravis-tools missing";
    CAM_ENTER_NETNS();
    ASSERT_EQ(0, camtest::Run("ip route add broadcast 255.255.255.255 dev lo table local"));
    camera = camtest::StartAravisFakeCamera("OVTEST01");
    ASSERT_NE(nullptr, camera) << "fake camera did not start";
    ASSERT_EQ(OV_SUCCESS, client.connect("127.0.0.1", 3956, "127.0.0.1"));
  }

  std::unique_ptr<camtest::Child> camera;
  ZTAPI::DeviceAttribute attr;
  ZTAPI::DeviceInfo info;
  // Members are built in the order they are declared, so attr and info have to stand above the
  // client that takes them.
  GVCP client{attr, info};
};

}  // namespace

TEST_F(AravisTest, BootstrapRegistersAndMemory) {
  unsigned hi = 0, lo = 0, version = 0;
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x0008, hi));
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x000C, lo));
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x0000, version));
  // Zero-filled, so the 8 characters of the serial number are followed by a zero byte that ends
  // the string.
  uint8_t serial[16] = {0};
  ASSERT_EQ(OV_SUCCESS, client.getmem(0x00D8, 16, serial));
  EXPECT_EQ("OVTEST01", std::string(reinterpret_cast<char*>(serial)));
  uint8_t maker[32] = {0};
  ASSERT_EQ(OV_SUCCESS, client.getmem(0x0048, 32, maker));
  EXPECT_EQ("Aravis", std::string(reinterpret_cast<char*>(maker)));
  // Single register write and read back.
  ASSERT_EQ(OV_SUCCESS, client.setreg(0x0938, 2500u));
  unsigned hb = 0;
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x0938, hb));
  EXPECT_EQ(2500u, hb);
}

TEST_F(AravisTest, PrivilegeRefusedToSecondClient) {
  ASSERT_EQ(OV_SUCCESS, client.setreg(0x0A00, 2u));
  ZTAPI::DeviceAttribute attr2;
  ZTAPI::DeviceInfo info2;
  GVCP second(attr2, info2);
  ASSERT_EQ(OV_SUCCESS, second.connect("127.0.0.1", 3956, "127.0.0.1"));
  int r = second.setreg(0x0A00, 2u, 500);
  EXPECT_NE(OV_SUCCESS, r);
  EXPECT_LT(r, 0);
  // Read through the first client: the refused write must not have changed the value it holds.
  unsigned ccp = 0;
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x0A00, ccp));
  EXPECT_EQ(2u, ccp);
}

TEST_F(AravisTest, DiscoveryFindsFakeCamera) {
  ZTAPI::DeviceDiscovery d;
  auto found = d.discovery({{"127.0.0.2", "255.0.0.0"}}, 500, "", 3956);
  ASSERT_EQ(1u, found.size());
  const ZTAPI::DeviceInfo& dev = found.begin()->second;
  EXPECT_EQ("127.0.0.1", dev.ip);
  EXPECT_EQ("127.0.0.2", dev.localip);
  EXPECT_EQ("OVTEST01", dev.serial_number);
  EXPECT_EQ(3956, dev.port);
  EXPECT_EQ(dev.reachable, ZTAPI::isInSameSubnet("127.0.0.2", "255.0.0.0", dev.ip, dev.netmask)) << dev.netmask;
  // The handle is the MAC address as one number: a high part of 0x0011 and a low part of
  // 0x22334455 give 0x001122334455.
  EXPECT_EQ((uint64_t(dev.mac_high) << 32) | dev.mac_low, dev.handle);
}
