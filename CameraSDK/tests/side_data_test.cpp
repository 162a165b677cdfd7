// Side data of a GigE camera against the emulator in a namespace of its own:
// MSOP datagrams by length, the callback pair, laser scans whole and in
// pieces with the header's pointer bytes zeroed, refused scans, IMU switching.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "cam_test_util.h"
#include "device_component.h"
#include "device_gige.h"
#include "emulated_camera.h"
#include "laser_wire.h"
#include "side_data_peers.h"

namespace {

using ZTAPI::DeviceGige;

// Filled by the stream's callback and read by the test, so mu guards both vectors. They grow
// together: users[i] belongs to packets[i]. The tests index them without the lock only after
// Count() has settled.
struct Got {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<void*> users;
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return packets.size();
  }
};

// Copies the payload, so the checks do not depend on how long d stays valid. user serves as the
// destination and is also recorded, to show that the registered pointer comes back.
void collect(MsopData* d, void* user) {
  auto* got = static_cast<Got*>(user);
  std::lock_guard<std::mutex> g(got->mu);
  got->packets.emplace_back(d->data, d->data + sizeof(d->data));
  got->users.push_back(user);
}

class SideDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before any socket is opened, because a socket stays in the namespace it was
    // created in and the tests use fixed ports.
    CAM_ENTER_NETNS();
    emu = camtest::EmulatedCamera(ovemu::EmulatorConfig());
    ASSERT_TRUE(emu->Start());
    msop.Attach(*emu);
    ASSERT_TRUE(laser.Start("127.0.0.1"));
    int32_t type = 1005;
    dev.reset(new DeviceGige(type, 0));
    int32_t port = 3956;
    ASSERT_EQ(OV_SUCCESS, dev->open("127.0.0.1", port, "127.0.0.1"));
  }
  // Runs even when an ASSERT in SetUp failed, hence the null check on emu. The device goes first,
  // while its peers are still there to answer it.
  void TearDown() override {
    dev.reset();
    laser.Stop();
    if (emu) emu->Stop();
  }
  // The result borrows the data of ranges, which must outlive it and not be resized. count is
  // passed separately so that a test can disagree with the vector's size; 0 makes the device
  // derive it from the angles.
  OvLaser scan(float count, std::vector<float>& ranges) {
    OvLaser l{};
    for (int i = 0; i < 12; ++i) l.header[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 12; ++i) l.scan[i] = static_cast<uint8_t>(0xB0 + i);
    l.angle_min = 0.f;
    l.angle_max = 3.14f;
    l.angle_increment = 0.01f;
    l.range_count = count;
    l.ranges = ranges.data();
    return l;
  }

  std::unique_ptr<ovemu::GigeEmulator> emu;
  ovemu::MsopSource msop;
  ovemu::LaserPeer laser;
  std::unique_ptr<DeviceGige> dev;
};

TEST_F(SideDataTest, OnlyWholeMsopDatagramsReachTheCallback) {
  Got got;
  dev->set_msop_callback(&collect, &got);
  ASSERT_EQ(0, dev->start_msop_stream());
  uint32_t v = 0;
  // The start has written the host port to this register; stop_msop sets it back to 0.
  ASSERT_TRUE(emu->GetRegister(0x10007078, v));
  EXPECT_EQ(21001u, v);
  ASSERT_TRUE(emu->GetRegister(0x10007074, v));
  EXPECT_EQ(1u, v);
  std::vector<uint8_t> whole;
  for (size_t len : {975u, 976u, 977u}) {
    std::vector<uint8_t> d(len);
    // The length is mixed into the bytes: the three datagrams begin with 207, 208 and 209, so a
    // 977-byte one cut to 976 would not equal whole.
    for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(i * 13 + len);
    if (len == 976) whole = d;
    ASSERT_TRUE(msop.Send("127.0.0.1", "127.0.0.1", d));
  }
  ASSERT_TRUE(camtest::WaitFor([&] { return got.Count() >= 1; }, 2000));
  // The 977-byte datagram follows the accepted one, so a wrong second call could still arrive
  // after the wait above.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(1u, got.Count());
  EXPECT_EQ(whole, got.packets[0]);
  EXPECT_EQ(&got, got.users[0]);
  // Once the pair is removed, nothing more is called.
  dev->set_msop_callback(nullptr, nullptr);
  ASSERT_TRUE(msop.Send("127.0.0.1", "127.0.0.1", whole));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, got.Count());
  EXPECT_EQ(0, dev->stop_msop());
  ASSERT_TRUE(emu->GetRegister(0x10007078, v));
  EXPECT_EQ(0u, v);
  // With the port register at 0 the source has nowhere to send, so Send itself reports false.
  EXPECT_FALSE(msop.Send("127.0.0.1", "127.0.0.1", whole));
}

// A second start the camera refuses ends the running stream: its socket
// and receive thread go, and the host port is free again.
TEST_F(SideDataTest, RefusedSecondStartClosesTheRunningStream) {
  Got got;
  dev->set_msop_callback(&collect, &got);
  const char* const receiver = "api_udp_sync_re";  // names are cut to 15 characters
  // Both baselines are taken with the device already open, so the differences below count only
  // what the stream adds.
  const size_t fds = camtest::OpenDescriptors();
  const int threads = camtest::NamedThreads(receiver);
  ASSERT_EQ(0, dev->start_msop_stream());
  EXPECT_EQ(fds + 1, camtest::OpenDescriptors());
  EXPECT_TRUE(camtest::WaitFor([&] { return camtest::NamedThreads(receiver) == threads + 1; }, 5000));
  const std::vector<uint8_t> d(976, 0x5A);
  ASSERT_TRUE(msop.Send("127.0.0.1", "127.0.0.1", d));
  ASSERT_TRUE(camtest::WaitFor([&] { return got.Count() == 1; }, 2000));

  ovemu::Faults refuse;
  // The refused register is the one that takes the host port, so the second start fails at the
  // camera.
  refuse.refuse_write = {0x10007078};
  emu->SetFaults(refuse);
  EXPECT_EQ(OV_ERROR, dev->start_msop_stream());
  EXPECT_TRUE(camtest::WaitFor(
      [&] { return camtest::OpenDescriptors() == fds && camtest::NamedThreads(receiver) == threads; }, 5000))
      << camtest::OpenDescriptors() - fds << " descriptors, " << camtest::NamedThreads(receiver) - threads
      << " receive threads left";
  // Nothing else holds the port: a plain socket (no address reuse) binds it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(21001);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a))) << strerror(errno);
  // Releases the port again for the start below.
  close(fd);
  EXPECT_EQ(1u, got.Count());
  // Once the camera accepts again, the stream starts afresh.
  emu->SetFaults(ovemu::Faults());
  ASSERT_EQ(0, dev->start_msop_stream());
  ASSERT_TRUE(msop.Send("127.0.0.1", "127.0.0.1", d));
  // The callback pair was not registered again: it outlives the refused start.
  EXPECT_TRUE(camtest::WaitFor([&] { return got.Count() == 2; }, 2000));
  dev->set_msop_callback(nullptr, nullptr);
}

TEST_F(SideDataTest, UnansweredWholeScanGoesOutInPiecesWithoutThePointer) {
  laser.SetAnswerWhole(false);
  std::vector<float> ranges(500);
  for (size_t i = 0; i < ranges.size(); ++i) ranges[i] = 0.5f + static_cast<float>(i);
  OvLaser l = scan(500.f, ranges);
  ASSERT_EQ(0, dev->send_laser_info(&l, 0));
  auto d = laser.Datagrams();
  // In order: the header, the whole scan of 500 * 4 = 2000 bytes that gets no answer, then the
  // same bytes again as 1472 + 528.
  ASSERT_EQ(4u, d.size());
  EXPECT_EQ(48u, d[0].size());
  // Two 12-byte arrays and four floats make 40 bytes; the ranges pointer takes the last 8. It is
  // not null in l, so zeros there show it was cleared for sending.
  EXPECT_EQ(0, std::memcmp(d[0].data(), &l, 40));
  for (size_t i = 40; i < 48; ++i) EXPECT_EQ(0, d[0][i]) << "pointer byte " << i;
  EXPECT_EQ(2000u, d[1].size());
  EXPECT_EQ(1472u, d[2].size());
  EXPECT_EQ(528u, d[3].size());
  std::vector<uint8_t> joined(d[2]);
  joined.insert(joined.end(), d[3].begin(), d[3].end());
  EXPECT_EQ(0, std::memcmp(joined.data(), ranges.data(), 2000));
}

TEST_F(SideDataTest, CountFromTheAnglesAndOneHostPort) {
  std::vector<float> ranges(400, 1.f);
  OvLaser l = scan(0.f, ranges);
  ASSERT_EQ(0, dev->send_laser_info(&l, 0));
  // 3.14 / 0.01 is about 314, plus one for the end point gives 315, with a float rounding
  // remainder. The device writes the count back into the caller's struct, and the datagram holds
  // 315 of the 400 ranges.
  EXPECT_FLOAT_EQ(315.00003f, l.range_count);
  auto d = laser.Datagrams();
  ASSERT_EQ(2u, d.size());
  EXPECT_EQ(315u * 4, d[1].size());
  ASSERT_EQ(0, dev->send_laser_info(&l, 0));
  auto ports = laser.SourcePorts();
  ASSERT_EQ(4u, ports.size());
  // Two scans of two datagrams each: the first and the last share a source port, so the port is
  // kept between calls.
  EXPECT_EQ(ports[0], ports[3]);
  // A refusing answer fails the scan.
  laser.SetResult(7);
  EXPECT_EQ(-3, dev->send_laser_info(&l, 0));
}

TEST_F(SideDataTest, RefusedScansSendNothing) {
  // Ten floats are far fewer than some cases claim: 5e6 floats would be 20,000,000 bytes, and 3 /
  // 1e-30 gives a count near 3e30. The refusal has to come before ranges is read.
  std::vector<float> ranges(10, 1.f);
  struct Case {
    float increment, count, min, max;
  } cases[] = {
      {0.f, 10.f, 0.f, 1.f},        // no increment
      {-0.1f, 10.f, 0.f, 1.f},      // negative increment
      {NAN, 10.f, 0.f, 1.f},        // NaN increment
      {0.01f, NAN, NAN, 1.f},       // count from NaN angles
      {0.01f, INFINITY, 0.f, 1.f},  // infinite count
      {0.01f, 5e6f, 0.f, 1.f},      // more than 16 MiB of data
      {1e-30f, 0.f, 0.f, 3.f},      // count from the angles too large
  };
  for (const Case& c : cases) {
    OvLaser l = scan(c.count, ranges);
    l.angle_increment = c.increment;
    l.angle_min = c.min;
    l.angle_max = c.max;
    EXPECT_EQ(-4, dev->send_laser_info(&l, 0)) << c.increment << " " << c.count;
  }
  EXPECT_EQ(-4, dev->send_laser_info(nullptr, 0));
  // Checked once after all cases: not even a header went out.
  EXPECT_TRUE(laser.Datagrams().empty());
}

TEST_F(SideDataTest, ImuSwitchFollowsStartAndStop) {
  EXPECT_FALSE(dev->imu_running());
  EXPECT_EQ(0, dev->start_imu_stream(2, 4));
  EXPECT_TRUE(dev->imu_running());
  // stop_imu answers true on success, unlike start_imu_stream and stop_msop, which answer 0.
  EXPECT_TRUE(dev->stop_imu());
  EXPECT_FALSE(dev->imu_running());
}

}  // namespace
