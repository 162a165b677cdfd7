// Sensor registers, user memory windows, custom id, identity texts and
// persistent network settings of an emulated camera; the configuration
// store's array reader and file helper.
#include <cstring>
#include <fstream>

#include "cam_test_util.h"
#include "config.h"
#include "device_component.h"
#include "device_gige.h"
#include "gige_emulator.h"
#include "gvcp_wire.h"

namespace {

using ZTAPI::DeviceGige;

// One register or memory write as the camera received it, so tests can check the address and size
// of what was sent. A packet that sets several registers becomes one entry per register, each 4
// bytes long; a memory write stays one entry whatever its size.
struct Write {
  uint16_t command;
  uint32_t address;
  size_t length;
};

// Decodes the recorded packets, whose 8-byte header holds the command at offset 2 and the payload
// length at 4. A memory write has its address at 8 and data from 12. A register write is a run of
// 8-byte address and value pairs: with three pairs the payload is 24, so o takes 8, 16 and 24 and
// stops at 32.
std::vector<Write> writes(const ovemu::GigeEmulator& emu) {
  std::vector<Write> out;
  for (const auto& r : emu.Requests()) {
    uint16_t cmd = ovwire::be16(&r.bytes[2]);
    if (cmd == ovwire::gvcp::WRITEMEM_CMD)
      out.push_back({cmd, ovwire::be32(&r.bytes[8]), r.bytes.size() - 12});
    else if (cmd == ovwire::gvcp::WRITEREG_CMD)
      for (size_t o = 8; o + 8 <= 8u + ovwire::be16(&r.bytes[4]); o += 8)
        out.push_back({cmd, ovwire::be32(&r.bytes[o]), 4});
  }
  return out;
}

// Commands the camera received other than the heartbeat thread's register
// reads (its time-out 0x0938 and the privilege 0x0A00).
std::vector<uint16_t> traffic(const ovemu::GigeEmulator& emu) {
  std::vector<uint16_t> out;
  for (const auto& r : emu.Requests()) {
    if (!r.ReadsRegister({0x0938, 0x0A00})) out.push_back(ovwire::be16(&r.bytes[2]));
  }
  return out;
}

class DeviceCustomTest : public ::testing::Test {
 protected:
  // Registers and memory are prepared before Start, and the device opens only after that. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    CAM_ENTER_NETNS();
    ovemu::EmulatorConfig c;
    c.port = 3956;
    emu.reset(new ovemu::GigeEmulator(c));
    for (const auto& p : ZTAPI::CUS_REG) {
      uint32_t v;
      // Only registers the emulator lacks are set to 0; values it already has are kept.
      if (!emu->GetRegister(p.second, v)) emu->SetRegister(p.second, 0);
    }
    emu->AddMemory(0x1000B178, 0x20000);
    emu->AddMemory(0x1007C000, 128);
    ASSERT_TRUE(emu->Start());
    int32_t type = 1005;
    dev.reset(new DeviceGige(type, 0));
    int32_t port = 3956;
    ASSERT_EQ(OV_SUCCESS, dev->open("127.0.0.1", port, ""));
    // Drops the packets of the open itself, so sent() and traffic() begin with the test's own
    // calls.
    emu->ClearRequests();
  }
  // The device goes first, while the emulator can still answer it. TearDown also runs after a
  // SetUp that gave up early, hence the null check.
  void TearDown() override {
    dev.reset();
    if (emu) emu->Stop();
  }
  // Writes of the test itself (the heartbeat only reads).
  std::vector<Write> sent() { return writes(*emu); }

  // Declared before dev, so it is destroyed after it.
  std::unique_ptr<ovemu::GigeEmulator> emu;
  std::unique_ptr<DeviceGige> dev;
};

TEST_F(DeviceCustomTest, SensorRegisters) {
  uint32_t v = 0x1234;
  camtest::LogCapture log;
  EXPECT_FALSE(dev->oper_custom_reg(4, 0, 0x100010D0, v));
  EXPECT_EQ(1u, log.Count(" input param illegal, sensor_type:4"));
  EXPECT_FALSE(dev->oper_custom_reg(1, 2, 0x100010D0, v));
  EXPECT_EQ(1u, log.Count(" input param illegal, write_or_read:2"));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(dev->oper_custom_reg(2, 1, 0x100010D0, v));
  auto w = sent();
  ASSERT_EQ(3u, w.size()) << "one multi-register write";
  EXPECT_EQ(0x10000048u, w[0].address);
  EXPECT_EQ(0x1000004Cu, w[1].address);
  EXPECT_EQ(0x10000050u, w[2].address);
  uint32_t back = 0;
  EXPECT_TRUE(emu->GetRegister(0x10000048, back));
  // 2 is the sensor type passed in, not the write flag, which was 1.
  EXPECT_EQ(2u, back);
  // Cleared so that the 0x1234 below can only come from the read.
  v = 0;
  EXPECT_TRUE(dev->oper_custom_reg(2, 0, 0x100010D0, v));
  EXPECT_EQ(0x1234u, v);
}

TEST_F(DeviceCustomTest, UserWindowsGoInPieces) {
  std::vector<uint8_t> data(3000);
  // The pattern repeats every 256 bytes and 1472 is not a multiple of that, so the second piece
  // starts with 192 instead of 0 and swapped pieces would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  uint8_t* p = data.data();
  // The 3000 bytes split into 1472 + 1472 + 56, and the offset 16 is added to the window's start
  // address.
  EXPECT_TRUE(dev->oper_custom_mem(1, 16, &p, 3000, false));
  auto w = sent();
  ASSERT_EQ(3u, w.size());
  const uint32_t base = 0x1000B178 + 16;
  EXPECT_EQ(base, w[0].address);
  EXPECT_EQ(1472u, w[0].length);
  EXPECT_EQ(base + 1472, w[1].address);
  EXPECT_EQ(base + 2944, w[2].address);
  EXPECT_EQ(56u, w[2].length);
  EXPECT_EQ(data, emu->GetMemory(base, 3000));
  uint8_t* out = nullptr;
  // The call points out at the data it read; the test passes no buffer of its own. ASSERT is
  // needed because the next line reads through that pointer.
  ASSERT_TRUE(dev->oper_custom_mem(0, 16, &out, 3000, false));
  EXPECT_EQ(0, std::memcmp(out, data.data(), 3000));
  // Past the window: writes and (here) reads are refused before any traffic.
  emu->ClearRequests();
  // 0x1FFFF + 2 is 0x20001, one byte more than the 0x20000-byte window. The other refused calls
  // have a length of zero and a direction that is neither 0 (read) nor 1 (write).
  EXPECT_FALSE(dev->oper_custom_mem(1, 0x1FFFF, &p, 2, false));
  EXPECT_FALSE(dev->oper_custom_mem(0, 0x1FFFF, &out, 2, false));
  EXPECT_FALSE(dev->oper_custom_mem(1, 0, &p, 0, false));
  EXPECT_FALSE(dev->oper_custom_mem(2, 0, &p, 4, false));
  // traffic() is used rather than sent() because a refused read must not reach the camera either.
  EXPECT_EQ(std::vector<uint16_t>{}, traffic(*emu));
  // The second window is 3072 bytes on this camera: a read past it fails on the device.
  EXPECT_FALSE(dev->oper_custom_mem(0, 0, &out, 4000, true));
}

TEST_F(DeviceCustomTest, CustomIdAndIdentityTexts) {
  EXPECT_TRUE(dev->set_custom_id("cell-7 left"));
  std::string id;
  EXPECT_TRUE(dev->get_custom_id(id));
  EXPECT_EQ("cell-7 left", id);
  const std::string full(128, 'x');
  EXPECT_TRUE(dev->set_custom_id(full));
  EXPECT_TRUE(dev->get_custom_id(id));
  EXPECT_EQ(full, id) << "128 characters without a zero byte";
  emu->ClearRequests();
  // An empty text leaves its field alone, so only the serial text is written: 4 bytes, with no
  // closing zero sent.
  EXPECT_TRUE(dev->set_camera_info("", "SN42", ""));
  auto w = sent();
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(0x1000B138u, w[0].address);
  EXPECT_EQ(4u, w[0].length);
  emu->ClearRequests();
  EXPECT_FALSE(dev->set_camera_info("", "", std::string(17, 'c'))) << "would overwrite the next field";
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(dev->set_camera_info("", "", ""));
}

TEST_F(DeviceCustomTest, PersistentNetworkSettings) {
  camtest::LogCapture log;
  EXPECT_FALSE(dev->set_camera_ipv4("192.168.10.20", "", "192.168.10.1"));
  EXPECT_EQ(1u, log.Count("mask param illegal. start"));
  EXPECT_FALSE(dev->set_camera_ipv4("127.0.0.1", "255.0.0.0", "0.0.0.0"));
  EXPECT_EQ(1u, log.Count("modify dst ip:127.0.0.1 is same as local host ip:127.0.0.1"));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(dev->set_camera_ipv4("192.168.10.20", "255.255.255.0", "192.168.10.1"));
  uint32_t v = 0;
  EXPECT_TRUE(emu->GetRegister(0x064C, v));
  EXPECT_EQ(0xC0A80A14u, v);
  EXPECT_TRUE(emu->GetRegister(0x065C, v));
  EXPECT_EQ(0xFFFFFF00u, v);
  EXPECT_TRUE(emu->GetRegister(0x066C, v));
  EXPECT_EQ(0xC0A80A01u, v);
  dev->close();
  // Cleared after close, so that anything close sends is not counted against the refused call.
  emu->ClearRequests();
  EXPECT_FALSE(dev->set_camera_ipv4("192.168.10.21", "255.255.255.0", "192.168.10.1"));
  EXPECT_EQ(1u, log.Count("not open. start"));
  EXPECT_TRUE(sent().empty());
}

TEST(ConfigStore, ArrayReaderAndFileText) {
  ZTAPI::Config* c = ZTAPI::Config::getInstance();
  ASSERT_EQ(c, ZTAPI::Config::getInstance());
  // Two places longer than the 18 values the reader stores; the -7 filled in shows whether it
  // wrote past them.
  float dest[20];
  std::fill(dest, dest + 20, -7.0f);
  int count = 99;
  // Results are 0 for an array under the key, even an empty one, -2 for valid JSON without such an
  // array and -1 for text that does not parse. On failure count keeps its 99. The 20-value case
  // must stay last, since dest is checked after the loop.
  struct Case {
    const char* json;
    const char* key;
    int result;
    int count;
  } cases[] = {{R"({"a":[1,2.5,-3]})", "a", 0, 3},
               {R"({"a":1})", "a", -2, 99},
               {R"([1,2])", "a", -2, 99},
               {R"({"b":[1]})", "a", -2, 99},
               {"not json", "a", -1, 99},
               {R"({"a":[]})", "a", 0, 0},
               {R"({"a":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})", "a", 0, 18}};
  for (const auto& k : cases) {
    count = 99;
    EXPECT_EQ(k.result, c->GetIntrJsonValue(k.json, k.key, dest, count)) << k.json;
    EXPECT_EQ(k.count, count) << k.json;
  }
  EXPECT_FLOAT_EQ(18.0f, dest[17]);
  EXPECT_FLOAT_EQ(-7.0f, dest[18]) << "never past 18 values";
  std::string text = "line one\nzwei\0drei", path = "cfg.txt";
  EXPECT_EQ(0, c->OperateFileString(text, path, true));
  std::string back;
  EXPECT_EQ(0, c->OperateFileString(back, path, false));
  EXPECT_EQ(text, back);
  std::string missing = "no/such/file";
  // Filled beforehand to show that a failed read empties the text.
  back = "x";
  EXPECT_EQ(-1, c->OperateFileString(back, missing, false));
  EXPECT_TRUE(back.empty());
}

}  // namespace

namespace {

TEST_F(DeviceCustomTest, CalibrationJsonFillsTheUnitArrays) {
  const std::string json =
      R"({"Intr_TOF":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18],"Intr_RGB":[21,22],)"
      R"("RDtoRGB":[31,32,33,34,35,36,37,38,39,40,41,42,43,44],"TDtoRGB":[9,9],"RDtoVirtualTOF":[51],)"
      R"("distCoeffs_TOF":[61,62,63,64,65],"distCoeffs_RGB":[71,72,73,74,75]})";
  emu->SetMemoryText(0x1002EDF0, json);
  ZTAPI::DeviceInfo& d = dev->info();
  // A marker beyond the two values in Intr_RGB, to show that a short array does not clear the
  // rest.
  d.intr_rgb_2[5] = -1.0f;
  std::string text;
  ASSERT_EQ(OV_SUCCESS, dev->operate_camera_intr(text, 1, true));
  EXPECT_EQ(json, text);
  EXPECT_FLOAT_EQ(18.0f, d.intr_tof_2[17]);
  EXPECT_FLOAT_EQ(22.0f, d.intr_rgb_2[1]);
  EXPECT_FLOAT_EQ(-1.0f, d.intr_rgb_2[5]) << "values the key does not hold stay";
  EXPECT_FLOAT_EQ(42.0f, d.rd_to_rgb_2[11]) << "at most 12 kept";
  EXPECT_FLOAT_EQ(51.0f, d.rd_to_virtual_tof_2[0]);
  // Both distortion lists share one array: the five TOF values, then the five RGB values, then
  // zeros up to 19.
  const float dist[19] = {61, 62, 63, 64, 65, 71, 72, 73, 74, 75, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 19; ++i) EXPECT_FLOAT_EQ(dist[i], d.dist_coeffs_2[i]) << i;
  emu->ClearRequests();
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, dev->operate_camera_intr(text, 2, true));
  EXPECT_EQ(std::vector<uint16_t>{}, traffic(*emu));
  // Writing unit 0 puts the text into device memory.
  std::string out = R"({"Intr_TOF":[5]})";
  EXPECT_EQ(OV_SUCCESS, dev->operate_camera_intr(out, 0, false));
  std::vector<uint8_t> mem = emu->GetMemory(0x1002E1F0, out.size());
  EXPECT_EQ(out, std::string(mem.begin(), mem.end()));
}

}  // namespace

namespace {

// Does not use the fixture, because the calibration texts must be in device memory before open
// reads them.
TEST(DeviceNok6, OpenReadsTheCalibrationJsonOfBothUnits) {
  CAM_ENTER_NETNS();
  ovemu::EmulatorConfig c;
  c.port = 3956;
  ovemu::GigeEmulator emu(c);
  for (const auto& p : ZTAPI::CUS_REG) {
    uint32_t v;
    if (!emu.GetRegister(p.second, v)) emu.SetRegister(p.second, 0);
  }
  emu.SetRegister(0x10007000, 30);
  emu.SetMemoryText(0x1002E1F0, R"({"unified_depth":true,"Intr_TOF":[500,0,320,0,500,240]})");
  emu.SetMemoryText(0x1002EDF0, R"({"Intr_TOF":[7]})");
  ASSERT_TRUE(emu.Start());
  int32_t type = 1005;
  DeviceGige dev(type, 0);
  int32_t port = 3956;
  camtest::LogCapture log;
  ASSERT_EQ(OV_SUCCESS, dev.open("127.0.0.1", port, ""));
  // The device was constructed with type 1005; open replaced it.
  EXPECT_EQ(4002, dev.info().type);
  EXPECT_FLOAT_EQ(320.0f, dev.info().intr_tof[2]);
  EXPECT_FLOAT_EQ(7.0f, dev.info().intr_tof_2[0]);
  EXPECT_EQ(1u, log.Count(" tof1 unified_depth:1"));
  // The second unit's text has no unified_depth key, so nothing is logged for it.
  EXPECT_EQ(0u, log.Count(" tof2 unified_depth:"));
  // log was declared after dev and is destroyed before it, so the device is closed while the
  // capture still exists.
  dev.close();
}

}  // namespace
