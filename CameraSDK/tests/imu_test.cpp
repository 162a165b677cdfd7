// IMU receiver: range register, scale formulas and the time-stamp rule as
// tables, and samples from the emulated camera through the device object.
#include <cmath>
#include <cstring>

#include "cam_test_util.h"
#include "device_component.h"
#include "device_gige.h"
#include "gige_emulator.h"
#include "imu.h"
#include "imu_sender.h"
#include "imu_wire.h"

namespace {

// Follows IMU data from a 56-byte packet to a scaled OvImuData record handed to a callback.
// Collected is the receiving end: its callback appends under a mutex, because samples arrive while
// the test thread polls size(). The middle tests drive a receiver with no camera, first for the
// scales start() computes, then for packets given straight to dealData(). The last one opens a
// device on the emulator, takes its control privilege away and expects samples to resume.
struct Collected {
  std::mutex mu;
  std::vector<OvImuData> samples;
  // Static so that it can be passed as a plain function pointer; the object comes back through
  // user.
  static void cb(OvImuData* d, void* user) {
    auto* self = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> g(self->mu);
    self->samples.push_back(*d);
  }
  // Locks as well, since push_back on another thread may be moving the vector's storage.
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return samples.size();
  }
};

// Pins the record that callbacks receive. The 56 bytes from 16 to 72 match the packet length,
// three floats each fill 72 to 84 and 84 to 96, and two 8-byte stamps end at 112. Moving a field
// breaks code built against these offsets.
TEST(ImuRecord, LayoutIsFixed) {
  EXPECT_EQ(112u, sizeof(OvImuData));
  EXPECT_EQ(16u, offsetof(OvImuData, raw));
  EXPECT_EQ(72u, offsetof(OvImuData, acc));
  EXPECT_EQ(84u, offsetof(OvImuData, gyro));
  EXPECT_EQ(96u, offsetof(OvImuData, sensor_timestamp));
  EXPECT_EQ(104u, offsetof(OvImuData, host_timestamp));
}

TEST(ImuWire, ExactSizeAndSignedValues) {
  std::vector<uint8_t> d(56, 0);
  d[0] = 0xFF;
  d[1] = 0xFE;  // -2 counts
  // Only the first and last byte of the stamp are set, which shows both its place (16 to 23) and
  // its big-endian order.
  d[16] = 0x01;
  d[23] = 0x02;
  ovwire::imu::Sample s;
  ASSERT_TRUE(ovwire::imu::parse(d.data(), d.size(), s));
  EXPECT_EQ(-2, s.acc[0]);
  EXPECT_EQ(0x0100000000000002ull, s.timestamp);
  // The length must be exactly 56: one byte less and one byte more are both refused.
  EXPECT_FALSE(ovwire::imu::parse(d.data(), 55, s));
  d.push_back(0);
  EXPECT_FALSE(ovwire::imu::parse(d.data(), 57, s));
  ovwire::imu::Sample t;
  t.acc[2] = -32768;
  t.gyro[1] = 123;
  t.timestamp = 42;
  std::vector<uint8_t> b = ovwire::imu::build(t);
  ASSERT_TRUE(ovwire::imu::parse(b.data(), b.size(), s));
  EXPECT_EQ(-32768, s.acc[2]);
  EXPECT_EQ(123, s.gyro[1]);
  EXPECT_EQ(42u, s.timestamp);
}

// Receiver without a camera: restart fails at the socket or the writes, but the
// option's scales are computed first.
TEST(ImuReceiver, RangeSettingAndScales) {
  // The low half of the range word is the accelerometer level, the high half 4 minus the gyroscope
  // level in 16 bits: 3 gives 1, 5 wraps to 0xFFFF. The gyroscope scale is halved that many times,
  // so 0xFFFF drives it to zero. The accelerometer's full scale is 2 g, or 3 g for type 1, doubled
  // per level: 3 * 4 = 12 g at level 2.
  struct Case {
    uint16_t accel, gyro;
    int32_t type;
    uint32_t range;
    double accel_scale, gyro_scale;
  } cases[] = {
      {2, 3, 0, 0x00010002, 8 * double(9.8f) / 32768, 0.06103515625 / 2 * M_PI / 180},
      {0, 5, 0, 0xFFFF0000, 2 * double(9.8f) / 32768, 0.0},  // 2^65535 counts per step
      {2, 4, 1, 0x00000002, 12 * double(9.8f) / 32768, 0.06103515625 * M_PI / 180},
  };
  for (const auto& c : cases) {
    ZTAPI::DeviceInfo info;
    ZTAPI::DeviceAttribute attr;
    ZTAPI::GVCP gvcp(attr, info);
    ZTAPI::DeviceImuOption opt;
    opt.imu_type = c.type;
    ZTAPI::IMU imu(&gvcp, info, opt);
    EXPECT_NE(0, imu.start(c.accel, c.gyro));
    // The receiver writes its results into the caller's opt, so they can be read even though
    // start() failed.
    EXPECT_EQ(c.range, opt.range_setting);
    EXPECT_FLOAT_EQ(static_cast<float>(c.accel_scale), opt.accel_scale);
    EXPECT_FLOAT_EQ(static_cast<float>(c.gyro_scale), opt.gyro_scale);
  }
}

TEST(ImuReceiver, TimeStampRuleAndLengthCheck) {
  ZTAPI::DeviceInfo info;
  ZTAPI::DeviceImuOption opt;
  // Set by hand because start() is not called here: raw -2 becomes -1.0 and raw 3 becomes 6.0.
  opt.accel_scale = 0.5f;
  opt.gyro_scale = 2.0f;
  ZTAPI::IMU imu(nullptr, info, opt);
  Collected got;
  imu.setCallBack(&Collected::cb, &got);
  // A repeated stamp and a step back of 100 are dropped, while a jump back of 25000 is accepted,
  // so a camera clock that starts over does not silence the stream.
  struct Case {
    uint64_t stamp;
    bool accepted;
  } cases[] = {{1000, true}, {1000, false}, {900, false}, {30000, true}, {5000, true}, {5001, true}};
  camtest::LogCapture log;
  for (const auto& c : cases) {
    ovwire::imu::Sample s;
    s.acc[0] = -2;
    s.gyro[2] = 3;
    s.timestamp = c.stamp;
    std::vector<uint8_t> d = ovwire::imu::build(s);
    int len = 56;
    size_t before = got.size();
    // Called on this thread, with the callback run before it returns, so the sizes can be compared
    // without waiting or locking.
    imu.dealData("127.0.0.1", d.data(), len, nullptr, nullptr);
    EXPECT_EQ(c.accepted, got.size() == before + 1) << c.stamp;
  }
  EXPECT_EQ(2u, log.Count(" imu sensor timestamp back, last:"));
  ASSERT_FALSE(got.samples.empty());
  EXPECT_FLOAT_EQ(-1.0f, got.samples[0].acc[0]);
  EXPECT_FLOAT_EQ(6.0f, got.samples[0].gyro[2]);
  EXPECT_EQ(1000u, got.samples[0].sensor_timestamp);
  EXPECT_EQ(0, std::memcmp(got.samples[0].head, std::vector<uint8_t>(16, 0).data(), 16));
  std::vector<uint8_t> longer(57, 0);
  int len = 57;
  imu.dealData("127.0.0.1", longer.data(), len, nullptr, nullptr);
  EXPECT_EQ(1u, log.Count("info|dealData  imu packet data length not correct ,len is 57"));
  EXPECT_EQ(1u, log.Count(" imu packet data length not correct ,len is 57. start"));
}

TEST(ImuReceiver, SamplesFromTheEmulatedCameraAndBackAfterReconnection) {
  CAM_ENTER_NETNS();
  ovemu::EmulatorConfig cfg;
  cfg.port = 3956;
  ovemu::GigeEmulator emu(cfg);
  for (const auto& p : ZTAPI::CUS_REG) {
    uint32_t v;
    if (!emu.GetRegister(p.second, v)) emu.SetRegister(p.second, 0);
  }
  emu.SetRegister(0x40002508, 1);  // imu_type 1
  ovemu::ImuSender sender(emu);
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(sender.Start());
  int32_t type = 1005;
  ZTAPI::DeviceGige dev(type, 0);
  int32_t port = 3956;
  ASSERT_EQ(OV_SUCCESS, dev.open("127.0.0.1", port, ""));
  EXPECT_EQ(1, dev.imu_settings().imu_type);
  Collected got;
  dev.imu_receiver().setCallBack(&Collected::cb, &got);
  ASSERT_EQ(0, dev.imu_receiver().start(2, 4));
  dev.set_imu_running(true);
  uint32_t v = 0;
  EXPECT_TRUE(emu.GetRegister(0x10003230, v));
  EXPECT_EQ(0x7F000001u, v);
  EXPECT_TRUE(emu.GetRegister(0x10003100, v));
  EXPECT_EQ(0x00000002u, v);
  for (int i = 0; i < 200 && got.size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(got.size(), 5u);
  {
    std::lock_guard<std::mutex> g(got.mu);
    const OvImuData& s = got.samples.back();
    // Type 1, accelerometer level 2, gyroscope level 4 (the device's settings
    // are rewritten by a reconnection on its own thread, so not read here).
    const float a = static_cast<float>(4.0 * 3 * static_cast<double>(9.8f) / 32768);
    const float r = static_cast<float>(0.06103515625 * M_PI / 180);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(ovemu::ImuSender::kRaw[i] * a, s.acc[i]);
      EXPECT_FLOAT_EQ(ovemu::ImuSender::kRaw[3 + i] * r, s.gyro[i]);
    }
    EXPECT_GT(s.host_timestamp, 1600000000000000ull);
  }
  // Lost privilege: the reconnection restarts the IMU stream too.
  emu.SetRegister(0x10003238, 0);
  emu.RevokePrivilege();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t before = got.size();
  // New samples alone could still come from before the loss, so the wait also asks for an open
  // device with no reconnection running. It gives up after 10 s.
  for (int i = 0; i < 400 && !(dev.opened() && !dev.reconnecting() && got.size() > before + 5); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_GT(got.size(), before + 5);
  // The register was cleared before the privilege was revoked, so a 1 here was written by the
  // restart.
  EXPECT_TRUE(emu.GetRegister(0x10003238, v));
  EXPECT_EQ(1u, v);
  EXPECT_EQ(0, dev.imu_receiver().stop());
  EXPECT_TRUE(emu.GetRegister(0x10003238, v));
  EXPECT_EQ(0u, v);
  dev.close();
}

}  // namespace
