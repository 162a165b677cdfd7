// Typed int and float features of the GigE device interface on the emulated
// camera: the special ids as one table of cases, filter document edits,
// settings that need another setting first, the IMU levels, the 2-D output
// format, reads that fail, and the region of interest.
#include <atomic>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cam_test_util.h"
#include "device_component.h"
#include "emulated_camera.h"
#include "interface_gige.h"

namespace {

using namespace ZTAPI;

// Sets and reads typed features of an opened InterfaceGige and checks the return code together
// with what reached the emulator or the interface's own fields. The fixture gives the emulator its
// capability and filter texts, starts it and opens the device on it; the tests then add or erase
// table entries. A setting's state lives in the emulator's registers and memory, in the device
// object and in the interface's capability table. A test that changes a precondition has to bring
// the ones it relies on into step before it calls a setter.
const char* kFilter =
    R"({"filter_mode":1,"filter_module":{"noise_level":0,"smooth_level":1},"filter_simple":{"filter_level":0.5}})";

class GigeFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    ovemu::EmulatorConfig cfg;
    cfg.port = 3956;
    emu = camtest::EmulatedCamera(cfg);
    // No test adds an entry for id 1005, so its range comes from these texts: the table of cases
    // expects 31 to pass and 32 to give -4.
    emu->SetCapabilityTexts(
        R"({"capability_list":[{"tof_gain":{"min":0,"max":31,"support":1}},{"tof_width":{"min":0,"max":640,"support":1}},{"tof_height":{"min":0,"max":480,"support":1}}]})",
        R"({"capability_list":[{"enable_3d_binning":1}]})", kFilter);
    ASSERT_TRUE(emu->Start());
    std::string ip = "127.0.0.1", local;
    int port = 3956;
    OV_DEVICE_TYPE type = 1005;
    ASSERT_EQ(OV_SUCCESS, gige.OpenDevice(ip, port, type, local, false, 0));
  }
  void TearDown() override {
    // The device closes while the emulator still runs. gtest calls TearDown even after a fatal
    // failure in SetUp, when emu may still be null.
    gige.Close();
    if (emu) emu->Stop();
  }
  // SetRegister changes only the emulator; the read through get_one_param lets the device object
  // see the new value too, so a later precondition check works on it.
  void reg(int feature, uint32_t value) {
    emu->SetRegister(CUS_REG.at(feature), value);
    uint32_t v;
    gige.device()->get_one_param(feature, v, false);
  }
  nlohmann::json deviceFilter() {
    std::vector<uint8_t> m = emu->GetMemory(0x10008128, 3072);
    return nlohmann::json::parse(std::string(reinterpret_cast<const char*>(m.data())));
  }
  std::unique_ptr<ovemu::GigeEmulator> emu;
  InterfaceGige gige;
};

TEST_F(GigeFeatures, SpecialIdsAsOneTable) {
  // The upper limits are wider than the caps tested below, so 7 for id 1101 passes the range check
  // and gets as far as the cap of 3.
  gige.put_int_cap(1101, 0, 10, 0, true);
  gige.put_int_cap(1102, 0, 10, 0, true);
  gige.put_int_cap(1078, 0, 3, 0, true);
  gige.put_int_cap(1079, 0, 3, 0, true);
  gige.put_int_cap(1036, 0, 100, 0, true);
  gige.put_int_cap(1001, 0, 100000, 0, true);
  gige.put_int_cap(1070, 0, 0xFFFF, 0, true);
  gige.put_int_cap(1025, 0, 2, 0, true);
  gige.m_int_cap.erase(1003);
  struct Case {
    const char* what;
    // An empty before or after means there is nothing to prepare or check. The cases share one
    // device and run in order, and a register set by one stays set for the next: 1018 is still 1
    // after the binning case.
    std::function<void()> before;
    int id, value, result;
    std::function<bool()> after;
  } cases[] = {
      {"dToF width sets the default time-out", nullptr, 1080, 0, 0, [&] { return gige.m_default_timeout == 1800; }},
      {"dToF width keeps a given time-out", nullptr, 1080, 2500, 0, [&] { return gige.m_default_timeout == 2500; }},
      {"no table entry", nullptr, 1003, 1, 2, nullptr},
      {"top of the range", nullptr, 1005, 31, 0,
       [&] {
         uint32_t v = 0;
         return emu->GetRegister(CUS_REG.at(1005), v) && v == 31;
       }},
      {"beyond the range", nullptr, 1005, 32, -4, nullptr},
      {"exposure with auto exposure on", [&] { reg(3006, 1); }, 1001, 100, -26, nullptr},
      {"auto exposure level with it off", [&] { reg(3006, 0); }, 1036, 10, -26, nullptr},
      {"binning outside work mode 0", [&] { reg(1018, 1); }, 1025, 1, -26, nullptr},
      {"calculate-up with an algorithm mode", [&] { reg(1065, 2); }, 1070, 0x1, -26, nullptr},
      {"XYZ coordinate is host only", nullptr, 1078, 2, 0, [&] { return gige.m_xyz_coordinate == 2; }},
      {"XYZ unit is host only", nullptr, 1079, 1, 0, [&] { return gige.m_xyz_unit == 1; }},
      {"IMU acceleration level capped at 3", nullptr, 1101, 7, 0,
       [&] { return gige.m_imu_acc_level == 3 && gige.m_int_cap[1101].cur_value == 7; }},
      {"IMU angular level capped at 4", nullptr, 1102, 9, 0, [&] { return gige.m_imu_angular_level == 4; }},
      {"IMU level below 1 is 0", nullptr, 1101, 0, 0, [&] { return gige.m_imu_acc_level == 0; }},
  };
  for (const Case& c : cases) {
    if (c.before) c.before();
    EXPECT_EQ(c.result, gige.SetIntValue(c.id, c.value)) << c.what;
    if (c.after) EXPECT_TRUE(c.after()) << c.what;
  }
}

TEST_F(GigeFeatures, ImuRestartsWithNewLevels) {
  gige.put_int_cap(1101, 0, 3, 0, true);
  // Both levels start at 0, so the 2 found in the low half of the register below can only come
  // from the set made while the stream runs.
  ASSERT_EQ(0, gige.device()->start_imu_stream(0, 0));
  EXPECT_EQ(0, gige.SetIntValue(1101, 2));
  uint32_t range = 0;
  ASSERT_TRUE(emu->GetRegister(0x10003100, range));
  EXPECT_EQ(2u, range & 0xFFFF) << "restarted with the new acceleration level";
  EXPECT_TRUE(gige.device()->imu_running());
}

TEST_F(GigeFeatures, FilterEditsNeedTheirMode) {
  gige.put_int_cap(1090, 0, 3, 1, true);
  gige.put_int_cap(1091, 0, 3, 1, true);
  gige.put_float_cap(2001, 0.f, 1.f, 0.5f, true);
  // kFilter starts in filter_mode 1, where 2001 can be set and 1091 answers -26; after 1090 is set
  // to 2 the two swap roles.
  EXPECT_EQ(-26, gige.SetIntValue(1091, 2)) << "simple filter on";
  EXPECT_EQ(0, gige.SetFloatValue(2001, 0.25f));
  // 0.25 has an exact binary form, so it survives the way from float to JSON text to double
  // unchanged.
  EXPECT_DOUBLE_EQ(0.25, deviceFilter()["filter_simple"]["filter_level"].get<double>());
  EXPECT_EQ(0, gige.SetIntValue(1090, 2));
  EXPECT_EQ(2, deviceFilter()["filter_mode"]);
  EXPECT_EQ(-26, gige.SetFloatValue(2001, 0.5f)) << "normal filter on";
  EXPECT_EQ(0, gige.SetIntValue(1091, 3));
  nlohmann::json f = deviceFilter();
  EXPECT_EQ(3, f["filter_module"]["smooth_level"]);
  EXPECT_EQ(0, f["filter_module"]["noise_level"]);
  EXPECT_EQ(3, gige.m_int_cap[1091].cur_value);
  gige.m_int_cap.erase(1090);
  EXPECT_EQ(2, gige.SetIntValue(1091, 1)) << "no filter mode at all";
  camtest::LogCapture log;
  EXPECT_EQ(2, gige.SetFloatValue(2001, 0.5f)) << "no filter mode at all";
  EXPECT_EQ(1u, log.Count("not found filter mode"));
}

TEST_F(GigeFeatures, OutputFormatFollowsTheDevice) {
  gige.put_int_cap(1048, 0, 8, 8, true);
  gige.device()->info().rgb_encode_type = 0;
  EXPECT_EQ(2, gige.SetIntValue(1048, 8));
  gige.device()->info().rgb_encode_type = 5;
  gige.m_image_size.rgb_height = 1080;
  EXPECT_EQ(0, gige.SetIntValue(1048, 8));
  EXPECT_EQ(3, gige.m_2d_channels);
  EXPECT_EQ(0, gige.SetIntValue(1048, 5));
  EXPECT_EQ(1, gige.m_2d_channels);
  // 1620 is 1080 * 3 / 2: format 5 has one channel and one and a half times the image height.
  EXPECT_EQ(1620, gige.m_2d_height);
  EXPECT_EQ(2, gige.SetIntValue(1048, 6));
}

// Loading a parameter group writes the save group with bit 16 set and reads
// the device's information again; a refused write is the answer, and nothing
// is read.
TEST_F(GigeFeatures, LoadParamsGroupWritesTheSaveGroupThenRereadsTheDevice) {
  // The ToF camera model the device holds after a load: fx first.
  auto setFx = [&](double fx) {
    std::vector<uint8_t> bytes(sizeof(double));
    std::memcpy(bytes.data(), &fx, sizeof(fx));
    emu->SetMemory(ZTAPI::TOF_INTR_PARAM_REG, bytes);
  };
  gige.put_int_cap(1076, 0, 10, 0, true);
  setFx(512.0);
  EXPECT_EQ(0, gige.SetIntValue(1076, 3));
  uint32_t written = 0;
  ASSERT_TRUE(emu->GetRegister(CUS_REG.at(1075), written));
  // Group 3 becomes 3 | 0x10000 = 0x10003, in the register of 1075 and not one of 1076.
  EXPECT_EQ(0x10003u, written);
  EXPECT_FLOAT_EQ(512.0f, gige.device()->info().intr_tof[0]);

  ovemu::Faults f;
  f.refuse_write = {CUS_REG.at(1075)};
  emu->SetFaults(f);
  // The model changes before the refused load, so a read made by mistake would show 600 instead of
  // the 512 from the first load.
  setFx(600.0);
  EXPECT_NE(0, gige.SetIntValue(1076, 4));
  ASSERT_TRUE(emu->GetRegister(CUS_REG.at(1075), written));
  EXPECT_EQ(0x10003u, written);
  EXPECT_FLOAT_EQ(512.0f, gige.device()->info().intr_tof[0]) << "nothing is read after a refused load";
  emu->SetFaults(ovemu::Faults());
}

TEST_F(GigeFeatures, ReadsFromTheDeviceAndTheirFailures) {
  OvIntValueInfo info{};
  reg(1075, 6);
  gige.put_int_cap(1076, 0, 10, 0, true);
  EXPECT_EQ(0, gige.GetIntValue(1076, &info, false));
  EXPECT_EQ(6, info.cur_value) << "the load group reads as the save group";
  emu->SetRegister(CUS_REG.at(1005), 17);
  EXPECT_EQ(0, gige.GetIntValue(1005, &info, false));
  EXPECT_EQ(17, info.cur_value);
  // A failing read of the device is its error, not the stale value.
  ovemu::Faults f;
  f.silent = true;
  emu->SetFaults(f);
  // The emulator now holds 18 while the cache holds 17. The failed read gives 0, neither of the
  // two, and the cached read below shows that it left the cache alone.
  emu->SetRegister(CUS_REG.at(1005), 18);
  EXPECT_NE(0, gige.GetIntValue(1005, &info, false));
  EXPECT_EQ(0, info.cur_value);
  emu->SetFaults(ovemu::Faults());
  EXPECT_EQ(0, gige.GetIntValue(1005, &info, true));
  EXPECT_EQ(17, info.cur_value) << "a cached read answers from the cache";
  gige.m_int_cap[1005].support = 3;
  EXPECT_EQ(2, gige.GetIntValue(1005, &info, false));
  // Floats read while reconnecting, but are not set.
  gige.put_float_cap(2008, 0.f, 1.f, 0.5f, true);
  gige.m_connected = false;
  OvFloatValueInfo finfo{};
  EXPECT_EQ(0, gige.GetFloatValue(2008, &finfo, false));
  EXPECT_EQ(-5, gige.SetFloatValue(2008, 0.5f));
  EXPECT_EQ(-5, gige.SetIntValue(1005, 1));
  EXPECT_NE(std::string::npos, gige.GetLastError().find(" device is reconnecting"));
  // The flag goes back first: while it is false the setter answers -5, and the -4 for NAN would
  // not appear.
  gige.m_connected = true;
  EXPECT_EQ(-4, gige.SetFloatValue(2008, NAN));
}

TEST_F(GigeFeatures, RegionOfInterest) {
  struct Case {
    int x, y, w, h, type, result;
  } cases[] = {{0, 0, 10, 10, 2, 2}, {-1, 0, 10, 10, 0, -4}, {0, 640, 10, 10, 0, -4}, {0, 0, 10000, 10000, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.result, gige.SetRoIOffset(c.x, c.y, c.w, c.h, c.type)) << c.x << "," << c.y;
  // Settings that forbid a new region: the work mode, then depth calibration.
  std::atomic<int> writes{0};
  // The hook runs on the emulator's thread, hence the atomic. SetRegister does not trigger it, so
  // the reg() calls below leave the count at 0 and only writes by the client are counted.
  emu->OnRegisterWrite([&](uint32_t, uint32_t) { ++writes; });
  reg(1018, 1);
  gige.m_int_cap[1018] = OvIntValueInfo{true, 1, 3, 0, 1, {}};
  EXPECT_EQ(-24, gige.SetRoIOffset(0, 0, 10, 10, 0));
  reg(1018, 0);
  gige.m_int_cap[1018].cur_value = 0;
  EXPECT_EQ(0, writes.load());
  reg(3106, 1);
  EXPECT_EQ(-24, gige.SetRoIOffset(0, 0, 10, 10, 0));
  EXPECT_EQ(0, writes.load()) << "nothing written";
  reg(3106, 0);
  EXPECT_EQ(0, gige.SetRoIOffset(0, 0, 10, 10, 0));
  EXPECT_GT(writes.load(), 0);
  // The hook refers to the local counter, so it must be gone before the test returns and TearDown
  // closes the device.
  emu->OnRegisterWrite(nullptr);
}

}  // namespace
