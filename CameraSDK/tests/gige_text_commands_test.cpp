// Special text commands of the GigE device interface per algorithm mode on
// the emulated camera, and the configuration's JSON edits they use.
#include <cstring>
#include <nlohmann/json.hpp>

#include "cam_test_util.h"
#include "config.h"
#include "device_component.h"
#include "emulated_camera.h"
#include "interface_gige.h"

namespace {

using namespace ZTAPI;

// Sends text commands through SpecialControl and checks the answer along with the registers and
// memory blocks they change. The fixture adds the blocks, fills in an algorithm document and a
// list of map names, then starts the camera and opens it; a test picks the algorithm mode with
// mode() before it sends a command, since the mode decides which commands are accepted. The last
// test needs no camera and runs Config's edits on JSON strings directly.
const char* kAlgor = R"({"ZoneIndex":0,"Zones":{"1":{},"2":{}},"map_name":"old"})";

class GigeSpecial : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    ovemu::EmulatorConfig cfg;
    cfg.port = 3956;
    emu = camtest::EmulatedCamera(cfg);
    emu->SetRegister(0x10000070, 0);
    // The blocks are added before SetMemoryText fills 0x1002BDF0, the list that SetMapName checks
    // names against.
    for (uint32_t a : {0x1002B1D0u, 0x1002B1F0u, 0x1002C9F0u, 0x1002D5F0u, 0x1002BDF0u}) emu->AddMemory(a, 3072);
    emu->AddMemory(0x10009928, 3072);
    emu->SetMemoryText(0x10009928, kAlgor);
    emu->SetMemoryText(0x1002BDF0, "map_a;map_b");
    ASSERT_TRUE(emu->Start());
    std::string ip = "127.0.0.1", local;
    int port = 3956;
    OV_DEVICE_TYPE type = 1005;
    ASSERT_EQ(OV_SUCCESS, gige.OpenDevice(ip, port, type, local, false, 0));
  }
  void TearDown() override {
    gige.Close();
    if (emu) emu->Stop();
  }
  // Writes the mode to the emulator, then has the device read it back, so that both sides agree
  // before the next command.
  void mode(uint32_t m) {
    emu->SetRegister(CUS_REG.at(1065), m);
    uint32_t v;
    gige.device()->get_one_param(1065, v, false);
  }
  std::string text(uint32_t address) {
    std::vector<uint8_t> m = emu->GetMemory(address, 3072);
    return std::string(reinterpret_cast<const char*>(m.data()));
  }
  std::unique_ptr<ovemu::GigeEmulator> emu;
  InterfaceGige gige;
};

TEST_F(GigeSpecial, CommandsPerAlgorithmMode) {
  uint32_t out = 0;
  int32_t index = 2;
  double reloc[3] = {1.0, 2.0, 0.5};
  // The order matters: the 2 written by SetObstacleIndex in mode 4 is what GetObstacleIndex later
  // reads in mode 1, and the refused map_c comes after map_b, which must stay in the document.
  struct Case {
    const char* command;
    uint32_t mode;
    void* value;
    int result;
  } cases[] = {
      {"SetMapName ", 3, (void*)"map_a", 2},  // no exact name
      {"GetObstacleIndex", 0, &out, -26},     // obstacle commands need mode 1 or 4
      {"SetObstacleIndex", 3, &index, -26},  {"SetObstacleIndex", 4, &index, 0},
      {"GetObstacleIndex", 1, &out, 0},      {"SetRelocPose", 1, reloc, -26},  // location commands need mode 3
      {"SetRelocPose", 3, reloc, 0},         {"SetMapName", 3, (void*)"map_b", 0},
      {"SetMapName", 3, (void*)"map_c", -4}, {"GetObstacleIndex", 4, nullptr, -4},  // no value
  };
  for (const Case& c : cases) {
    mode(c.mode);
    EXPECT_EQ(c.result, gige.SpecialControl(c.command, c.value, 1800)) << c.command << " mode " << c.mode;
  }
  EXPECT_EQ(2u, out);
  uint32_t reg = 0;
  ASSERT_TRUE(emu->GetRegister(0x10000070, reg));
  EXPECT_EQ(2u, reg);
  std::vector<uint8_t> pose = emu->GetMemory(0x1002B1D0, 24);
  EXPECT_EQ(0, std::memcmp(pose.data(), reloc, 24));
  EXPECT_EQ("map_b", nlohmann::json::parse(text(0x10009928))["map_name"]);
}

TEST_F(GigeSpecial, ObstacleIoKeepsTheLastGoodResult) {
  mode(4);
  uint32_t io = 0;
  ovemu::Faults silent;
  silent.silent = true;
  emu->SetFaults(silent);
  EXPECT_NE(0, gige.SpecialControl("GetObstacleIO", &io, 300)) << "camera not answering";
  // The output is written on failure too: io went in as 0 and comes back as 1000.
  EXPECT_EQ(1000u, io);
  emu->SetFaults(ovemu::Faults());
  emu->SetRegister(0x1000701C, 55);
  EXPECT_EQ(0, gige.SpecialControl("GetObstacleIO", &io, 300));
  EXPECT_EQ(55u, io);
}

TEST_F(GigeSpecial, ObstacleZoneChangesTheAlgorithmText) {
  mode(1);
  int32_t zone = 5;
  EXPECT_EQ(-4, gige.SpecialControl("SetObstacleMode", &zone, 1800));
  // Zone 5 is no key of Zones, so nothing may change. Comparing parsed documents ignores spacing
  // and key order.
  EXPECT_EQ(nlohmann::json::parse(kAlgor), nlohmann::json::parse(text(0x10009928)));
  zone = 2;
  EXPECT_EQ(0, gige.SpecialControl("SetObstacleMode", &zone, 1800));
  EXPECT_EQ(2, nlohmann::json::parse(text(0x10009928))["ZoneIndex"]);
  uint32_t reg = 0;
  ASSERT_TRUE(emu->GetRegister(0x10000070, reg));
  EXPECT_EQ(2u, reg);
}

TEST_F(GigeSpecial, ApplicationCommandByFirmware) {
  mode(3);
  const char* partial = R"({"SetRelocationPose":1,"x":1.0,"y":2.0})";
  const char* whole = R"({"SetRelocationPose":1,"x":1.0,"y":2.0,"theta":3.0})";
  gige.device()->info().firmware_ver = "1.1.40";
  // Firmware 1.1.40 gets x, y and theta as three doubles, so all three must be there; 1.2.0 gets
  // the text as it is, and the same partial command passes.
  EXPECT_EQ(-4, gige.SpecialControl("ApplicationCommand", (void*)partial, 1800)) << "theta missing";
  EXPECT_EQ(0, gige.SpecialControl("ApplicationCommand", (void*)whole, 1800));
  double expected[3] = {1.0, 2.0, 3.0};
  EXPECT_EQ(0, std::memcmp(emu->GetMemory(0x1002B1D0, 24).data(), expected, 24)) << "translated to SetRelocPose";
  gige.device()->info().firmware_ver = "1.2.0";
  EXPECT_EQ(0, gige.SpecialControl("ApplicationCommand", (void*)partial, 1800));
  EXPECT_EQ(partial, text(0x1002D5F0)) << "newer firmware takes the text itself";
}

TEST_F(GigeSpecial, TriggerTimesNeedAWritableTriggerMode) {
  int32_t t = 0;
  gige.m_int_cap[1069] = OvIntValueInfo{true, 0, 2, 0, 2, {}};
  EXPECT_EQ(2, gige.SpecialControl("GetTriggerMinPeriod", &t, 1800));
  // Support goes from 2 to 1 and 1086 gets its entry; only then do the calls on the period
  // succeed.
  gige.m_int_cap[1069].support = 1;
  gige.put_int_cap(1086, 0, 100000, 0, true);
  int32_t period = 250;
  EXPECT_EQ(0, gige.SpecialControl("SetTriggerMinPeriod", &period, 1800));
  EXPECT_EQ(0, gige.SpecialControl("GetTriggerMinPeriod", &t, 1800));
  EXPECT_EQ(250, t);
}

TEST(ConfigJson, ObstacleAndLocationEdits) {
  Config* c = Config::getInstance();
  struct Case {
    std::string json;
    int index;
    bool changed;
    std::string after;
  } cases[] = {
      {R"({"ZoneIndex":0,"Zones":{"1":{},"2":{}}})", 2, true, R"({"ZoneIndex":2,"Zones":{"1":{},"2":{}}})"},
      {R"({"ZoneIndex":0,"Zones":{"1":{}}})", 3, false, R"({"ZoneIndex":0,"Zones":{"1":{}}})"},
      {R"({"Zones":{"1":{}}})", 1, false, R"({"Zones":{"1":{}}})"},
      {R"({"ZoneIndex":0,"Zones":[1]})", 0, false, R"({"ZoneIndex":0,"Zones":[1]})"},
      {"not json", 1, false, "not json"},
  };
  // An edit needs a ZoneIndex and a Zones object with the index as key, as "2" in the first case.
  // Otherwise the call returns false and the string stays byte for byte the same.
  for (Case& k : cases) {
    EXPECT_EQ(k.changed, c->ModifyObstacleJsonFile(k.json, k.index)) << k.after;
    EXPECT_EQ(k.after, k.json);
  }
  std::string json = R"({"b":1,"map_name":"x","a":2})";
  EXPECT_FALSE(c->ModifyLocationJsonFile(json, "zz", "map_a;map_b"));
  EXPECT_TRUE(c->ModifyLocationJsonFile(json, "", "map_a"));  // the empty name occurs everywhere
  // nlohmann::json keeps object keys sorted, so b, map_name, a comes back as a, b, map_name.
  EXPECT_EQ(R"({"a":2,"b":1,"map_name":""})", json);
  EXPECT_TRUE(c->ModifyLocationJsonFile(json, "map", "map_a"));  // part of a longer name passes
  std::string no_key = R"({"a":1})";
  // The name would pass here; the missing map_name key alone makes the edit fail.
  EXPECT_FALSE(c->ModifyLocationJsonFile(no_key, "map", "map_a"));
}

}  // namespace
