// Boolean, text and command features of the GigE device interface on the
// emulated camera with its file channel: support numbers, the settings that
// need another setting first, identity and JSON texts, the custom id, file
// downloads and the parameter import (checked with md5sum), the raw image by
// capture or file channel, and commands.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ZtApi.h"
#include "acquisition_fixture.h"
#include "capture_sender.h"
#include "emulator_file_channel.h"
#include "ov_zip.h"

namespace {

using namespace ZTAPI;

// Third text given to SetCapabilityTexts in SetUp. FilterTextReplacement expects the filter memory
// at 0x10008128 to equal it as JSON for as long as new texts are refused.
const char* kFilter =
    R"({"filter_func":[{"func_name":"median","func_param":{"r":3},"is_enable":true}],"filter_mode":1})";
const char* kAlgorText = R"({"ZoneIndex":0,"map_name":"hall"})";
// Place of the function capability list in camera memory. The import test writes a longer list
// here from its upload callback, so the interface can only learn of it by reading the camera
// again.
constexpr uint32_t kFuncCapAddr = 0x1002B1B8;
constexpr uint32_t kWorkMode = 1018;
constexpr uint32_t kAlgorithmMode = 1065;

// The shift by i >> 9 makes neighbouring 512-byte blocks differ, so swapped or repeated blocks
// change the content. With seed 1, byte 0 is 1, while byte 512 is 15872 + 1 + 1, which is 2 after
// the cut to 8 bits. The pattern repeats after 131072 bytes.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
  return v;
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before md5sum
// or the interface opens the file. An existing file is replaced.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The digest md5sum prints for a file.
std::string Md5Sum(const std::string& path) {
  // md5sum prints the digest, spaces and the name, so the cut at the first space keeps the digest.
  // Empty output gives an empty string, and two of those would compare equal.
  std::string out = camtest::Output("md5sum '" + path + "'");
  return out.substr(0, out.find(' '));
}

// Lines of `level` holding `text` (after the function name that starts them).
size_t CountAt(const camtest::LogCapture& log, const std::string& level, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : log.Lines())
    if (l.compare(0, level.size() + 1, level + "|") == 0 && l.find(text) != std::string::npos) ++n;
  return n;
}

// Fixture that opens the interface on an emulated camera prepared with known registers, capability
// lists and texts, next to a file channel server. Tests act through gige and check the result on
// the camera side through emu and files, so a wrong value held by the host cannot confirm itself.
class GigeBoolText : public camtest::Acquisition {
 protected:
  void SetUp() override {
    Acquisition::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before the camera is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Cleared so that values found later were written by the interface; WhileStreaming reads
    // 0x10003100 after switching the IMU on.
    for (uint32_t r : {0x10003100u, 0x10003230u, 0x10003234u, 0x10003238u}) emu->SetRegister(r, 0);
    emu->SetRegister(0x40002508, 1);  // an IMU of type 1
    // Neither list names the custom id, so feature 4010 starts without an entry.
    // ParameterImportRefreshesTheTables relies on this.
    emu->SetCapabilityTexts(R"({"capability_list":[]})", R"({"capability_list":[{"enable_3d_hflip":1}]})", kFilter);
    emu->SetMemoryText(0x10009928, kAlgorText);
    emu->SetMemoryText(0x1002BDF0, "hall;dock");
    // Server, registers and texts are in place before Open(), because the tests expect the opened
    // state to reflect them. If the port cannot be used, the fatal failure keeps the test body
    // from running.
    ASSERT_TRUE(files.Start("127.0.0.1", 9900));
    Open();
  }
  // The camera side goes down before the file channel, the reverse of SetUp. GoogleTest also calls
  // this after a skipped or failed SetUp, so Stop() can be reached without a Start().
  void TearDown() override {
    Acquisition::TearDown();
    files.Stop();
  }
  // Sets a register of the camera and refreshes the device's cached value.
  void reg(int feature, uint32_t value) {
    emu->SetRegister(CUS_REG.at(feature), value);
    uint32_t v;
    // The value read is dropped; the call is made for its effect on the device object's cache.
    // Writing the emulator's register alone would leave the old value there.
    gige.device()->get_one_param(feature, v, false);
  }
  // Reads the emulator directly and not through the interface. The start value is neither 0 nor 1,
  // so a read that leaves v alone fails the comparisons in the tests.
  uint32_t devReg(int feature) {
    uint32_t v = 0xFFFFFFFF;
    emu->GetRegister(CUS_REG.at(feature), v);
    return v;
  }
  // The length is bounded by size, so a text that fills its field without a closing null is still
  // read correctly, as the custom id of 128 characters is with size 128.
  std::string memText(uint32_t address, size_t size = 3072) {
    std::vector<uint8_t> m = emu->GetMemory(address, size);
    return std::string(reinterpret_cast<const char*>(m.data()), strnlen(reinterpret_cast<const char*>(m.data()), size));
  }
  // The first JSON value of a device text: a shorter text written over a
  // longer one leaves the old tail behind it, as on the camera.
  nlohmann::json deviceJson(uint32_t address) {
    // Stream extraction stops after one complete value, whereas json::parse on the whole text
    // would throw on the leftover tail.
    std::istringstream in(memText(address));
    nlohmann::json j;
    in >> j;
    return j;
  }
  // For settings that have to be in the camera when it is opened, such as the device code in the
  // raw image test.
  void Reopen() {
    gige.Close();
    Open();
  }
  ovemu::FileChannelEmulator files;
};

// Runs one feature, 3004, through each support number. Result 2 means not supported, and set and
// get are judged separately: number 2 refuses only the set, number 3 only the get.
TEST_F(GigeBoolText, SupportNumbersDecideSetAndGet) {
  // Support numbers: 0 none, 1 read and write, 2 read only, 3 write only;
  // -1 is no entry at all.
  struct Case {
    int support;
    int set_result, get_result;
    const char* set_line;  // warning
  } cases[] = {
      {1, 0, 0, nullptr},
      {2, 2, 0, "Pav8_127.0.0.1 not support set:OV_BOOL_ENABLE_3D_HFLIP"},
      {3, 0, 2, nullptr},
      {0, 2, 2, "Pav8_127.0.0.1 not support set:OV_BOOL_ENABLE_3D_HFLIP"},
      {-1, 2, 2, "Pav8_127.0.0.1 not support this type:OV_BOOL_ENABLE_3D_HFLIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.support);
    if (c.support < 0)
      gige.m_func_cap.erase(3004);
    else
      gige.m_func_cap[3004] = c.support;
    // Starting from 0, a 1 found afterwards proves that the set reached the camera, and a 0 that
    // the refusal came before any write.
    emu->SetRegister(CUS_REG.at(3004), 0);
    camtest::LogCapture log;
    EXPECT_EQ(c.set_result, gige.SetBoolValue(3004, true));
    EXPECT_EQ(c.set_result == 0 ? 1u : 0u, devReg(3004));
    if (c.set_line) {
      EXPECT_EQ(1u, CountAt(log, "warning", std::string(" ") + c.set_line)) << log.Text();
    }
    // The set above leaves 0 or 1, so 7 is a value only a fresh change on the camera can explain.
    // It also shows that a nonzero register other than 1 reads as true.
    emu->SetRegister(CUS_REG.at(3004), 7);
    bool out = false;
    EXPECT_EQ(c.get_result, gige.GetBoolValue(3004, &out, false));
    EXPECT_EQ(c.get_result == 0, out) << "read from the device, else false";
    if (c.get_result == 2) {
      EXPECT_EQ(1u, CountAt(log, "warning", " Pav8_127.0.0.1{ OV_W_NOT_SUPPORT} not support OV_BOOL_ENABLE_3D_HFLIP"))
          << log.Text();
    }
  }
  // A read the camera does not answer is its failure, with out false.
  gige.m_func_cap[3004] = 1;
  ovemu::Faults silent;
  silent.silent = true;
  emu->SetFaults(silent);
  // Starts as true, so the false expected below must have been written by the failing call.
  bool out = true;
  EXPECT_NE(0, gige.GetBoolValue(3004, &out, false));
  EXPECT_FALSE(out);
  // Cleared again so that TearDown runs against a camera that answers.
  emu->SetFaults(ovemu::Faults());
}

// These values come from the support number, the stream state, the device info or a host flag, so
// the test prepares no register for them. For 3123 the support number itself is the answer: 1
// gives true, 2 gives false.
TEST_F(GigeBoolText, HostAnsweredSwitches) {
  struct Case {
    const char* what;
    int id, support;
    std::function<void()> before;
    bool expect;
  } cases[] = {
      {"TCPV2 read and write", 3123, 1, nullptr, true},
      {"TCPV2 read only", 3123, 2, nullptr, false},
      {"not streaming", 3001, 2, nullptr, false},
      {"2-D sensor present", 3111, 1, nullptr, true},
      {"2-D sensor missing", 3111, 1, [&] { gige.device()->info().status_words[25] = 1; }, false},
      {"IMU flag as last set", 3023, 1, [&] { gige.m_imu_enabled = true; }, true},
  };
  for (const Case& c : cases) {
    gige.m_func_cap[c.id] = c.support;
    // Changes stay in force for the cases that follow, which is why the present 2-D sensor is
    // tested before the missing one.
    if (c.before) c.before();
    // Starts as the opposite of the expected value, so a call that leaves it untouched fails.
    bool out = !c.expect;
    EXPECT_EQ(0, gige.GetBoolValue(c.id, &out, false)) << c.what;
    EXPECT_EQ(c.expect, out) << c.what;
  }
  // Auto-reconnect is a setting of the host's device object, not a register.
  gige.m_func_cap[3122] = 1;
  EXPECT_EQ(0, gige.SetBoolValue(3122, false));
  EXPECT_FALSE(gige.device()->auto_reconnect.load());
  EXPECT_EQ(0, gige.SetBoolValue(3122, true));
  EXPECT_TRUE(gige.device()->auto_reconnect.load());
}

// In the wrong work mode the set returns -24 and the register keeps its 0. Feature 3016 is refused
// in mode 2, the other bound ones in mode 1; mode 0 accepts all five, and 3004 passes even in mode
// 1.
TEST_F(GigeBoolText, WorkModeBoundSwitches) {
  struct Case {
    int id;
    uint32_t work_mode;
    int result;
  } cases[] = {
      {3106, 1, -24}, {3009, 1, -24}, {3016, 2, -24}, {3018, 1, -24}, {3019, 1, -24}, {3106, 0, 0},
      {3009, 0, 0},   {3016, 0, 0},   {3018, 0, 0},   {3019, 0, 0},   {3004, 1, 0},  // not bound to the work mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " mode " + std::to_string(c.work_mode));
    gige.m_func_cap[c.id] = 1;
    // Goes through reg() so that the device's cached work mode changes along with the register.
    reg(kWorkMode, c.work_mode);
    emu->SetRegister(CUS_REG.at(c.id), 0);
    camtest::LogCapture log;
    EXPECT_EQ(c.result, gige.SetBoolValue(c.id, true));
    EXPECT_EQ(c.result == 0 ? 1u : 0u, devReg(c.id));
    if (c.result != 0) {
      EXPECT_EQ(1u, CountAt(log, "error",
                            std::string(" Pav8_127.0.0.1 switch OV_INT_WORK_MODE first ") + GetFeatureString(c.id)));
    }
  }
  // A work mode that cannot be read does not refuse.
  reg(kWorkMode, 1);
  // With support 0 the mode cannot be read. The camera is still in mode 1, where the table above
  // has 3009 refused with -24, so success here comes from the unreadable mode alone.
  gige.m_int_cap[kWorkMode].support = 0;
  gige.m_func_cap[3009] = 1;
  EXPECT_EQ(0, gige.SetBoolValue(3009, true));
  EXPECT_EQ(1u, devReg(3009));
}

TEST_F(GigeBoolText, WhileStreaming) {
  Stream(Small(camtest::kMono12));
  gige.m_func_cap[3001] = 2;
  gige.m_func_cap[3023] = 1;
  gige.put_int_cap(1101, 0, 3, 0, true);
  // The file exists, so the -26 further down can only come from the running stream and not from a
  // missing file.
  WriteFile("params.bin", Pattern(100, 1));
  // Before the start the switch only records the wish; Start() then turns the IMU on.
  EXPECT_EQ(0, gige.SetBoolValue(3023, true)) << "flag kept for the stream";
  EXPECT_FALSE(gige.device()->imu_running());
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  // The device must know the stream start ran the IMU, or a range change would not restart it.
  EXPECT_TRUE(gige.device()->imu_running());
  bool out = false;
  EXPECT_EQ(0, gige.GetBoolValue(3001, &out, false));
  EXPECT_TRUE(out);
  int pulled = -1;
  // Each pull may come back without a frame, so up to 20 are tried and the loop ends at the first
  // 0. The start value -1 lets the first round run.
  for (int i = 0; i < 20 && pulled != 0; ++i) pulled = gige.SetCmd(5001);  // one frame period each
  EXPECT_EQ(0, pulled) << "a new frame";
  // Fatal on purpose, as the next line dereferences the frame.
  ASSERT_TRUE(gige.m_current);
  EXPECT_NE(nullptr, gige.m_current->depth_out);
  {
    camtest::LogCapture log;
    EXPECT_EQ(-26, gige.SetStringValue(4008, "params.bin"));
    EXPECT_EQ(1u, CountAt(log, "error", " Pav8_127.0.0.1 stop stream first ")) << log.Text();
  }
  EXPECT_TRUE(files.Uploads().empty());
  // While the stream runs the IMU switch acts at once.
  gige.m_imu_enabled = false;
  EXPECT_EQ(0, gige.SetBoolValue(3023, true));
  EXPECT_TRUE(gige.device()->imu_running());
  uint32_t range = 0;
  ASSERT_TRUE(emu->GetRegister(0x10003100, range));
  // The 4 sits above the low 16 bits, which stay 0: the whole register reads 0x40000.
  EXPECT_EQ(4u << 16, range) << "levels of the interface";
  EXPECT_EQ(0, gige.SetBoolValue(3023, false));
  EXPECT_FALSE(gige.device()->imu_running());
  EXPECT_EQ(0, gige.GetBoolValue(3023, &out, false));
  EXPECT_FALSE(out);
  gige.Stop();
  EXPECT_EQ(0, gige.GetBoolValue(3001, &out, false));
  EXPECT_FALSE(out);
}

// With feature 1065 at 0 the algorithm texts are refused with -26 in both directions; modes 1, 2
// and 3 let them through. The order of the cases matters: the refused set must leave the old text,
// and the last get reads what the accepted set before it stored.
TEST_F(GigeBoolText, AlgorithmTextsNeedAnAlgorithmMode) {
  const std::string new_algor = R"({"ZoneIndex":1,"map_name":"dock"})";
  struct Case {
    bool set;
    int id;
    uint32_t mode;
    int result;
    const char* expect;  // text handed out, or the algorithm text on the device after a set
  } cases[] = {
      {false, 4006, 0, -26, nullptr},   {false, 4005, 0, -26, nullptr},        {false, 4104, 0, -26, nullptr},
      {true, 4005, 0, -26, kAlgorText}, {false, 4006, 2, 0, "ALG_1.0.0"},      {false, 4005, 2, 0, kAlgorText},
      {false, 4104, 3, 0, "hall;dock"}, {true, 4005, 3, 0, new_algor.c_str()}, {false, 4005, 1, 0, new_algor.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " mode " + std::to_string(c.mode));
    reg(kAlgorithmMode, c.mode);
    camtest::LogCapture log;
    if (c.set) {
      EXPECT_EQ(c.result, gige.SetStringValue(c.id, new_algor.c_str()));
      // The whole memory text can be compared because the new text is exactly as long as the old
      // one, so no tail is left behind it.
      EXPECT_EQ(c.expect, memText(0x10009928));
      if (c.result) {
        EXPECT_EQ(1u, log.Count("please set OV_INT_ALGORITHM_MODE first OV_STRING_ALGORITHM_PARAMS"));
      }
      continue;
    }
    // A marker that is neither null nor a real text, so a refusal that resets the pointer to null
    // is noticed too.
    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(c.result, gige.GetStringValue(c.id, &out));
    if (c.result == 0) {
      EXPECT_STREQ(c.expect, out);
    } else {
      EXPECT_EQ(reinterpret_cast<char*>(0x1), out) << "untouched";
      EXPECT_EQ(1u, log.Count(std::string("current algor has close, please switch OV_INT_ALGORITHM_MODE first ") +
                              GetFeatureString(c.id)));
    }
  }
  // Not JSON: refused before the device.
  reg(kAlgorithmMode, 3);
  // Mode 3 passes the mode check, so this -1 comes from the text itself and not from the -26
  // refusal.
  EXPECT_EQ(-1, gige.SetStringValue(4005, "{broken"));
  EXPECT_EQ(new_algor, memText(0x10009928));
}

// An empty text gives -10 and a feature the camera lacks gives 2, both with the pointer left null.
TEST_F(GigeBoolText, IdentityTextsAndRefusals) {
  struct Case {
    const char* what;
    std::function<void()> before;
    int id, result;
    const char* expect;
  } cases[] = {
      {"device version", nullptr, 4001, 0, "V1.2.3_240101"},
      // Longer than a short string's own buffer: the text lives on the heap.
      {"long device version", [&] { gige.device()->info().firmware_ver = "V1.2.3_240101_build_0042_rc7"; }, 4001, 0,
       "V1.2.3_240101_build_0042_rc7"},
      {"OS version", nullptr, 4007, 0, "OS_1.0.0"},
      {"OS version empty", [&] { emu->SetMemoryText(0x1002B178, ""); }, 4007, -10, nullptr},
      {"device version empty", [&] { gige.device()->info().firmware_ver.clear(); }, 4001, -10, nullptr},
      {"filter text empty", [&] { gige.m_filter_file.clear(); }, 4109, -10, nullptr},
      {"function filter text empty", [&] { gige.m_func_filter_file.clear(); }, 4004, -10, nullptr},
      {"not a text feature of this camera", nullptr, 4110, 2, nullptr},
  };
  for (const Case& c : cases) {
    // Each change lasts for the rest of the test, so the cases that empty a text come after those
    // that read it.
    if (c.before) c.before();
    char* out = nullptr;
    EXPECT_EQ(c.result, gige.GetStringValue(c.id, &out)) << c.what;
    if (c.expect) {
      EXPECT_STREQ(c.expect, out) << c.what;
    }
    if (!c.expect) {
      EXPECT_EQ(nullptr, out) << c.what;
    }
  }
  camtest::LogCapture log;
  EXPECT_EQ(2, gige.SetStringValue(4110, "x"));
  EXPECT_EQ(1u, CountAt(log, "warning", " Pav8_127.0.0.1{ OV_W_NOT_SUPPORT} not support OV_STRING_CAMERA_ID"));
  // Two identical failures: the error line is written for the first alone, the info line for both,
  // which gives the counts 1 and 2 below.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(-4, gige.SetStringValue(4010, nullptr));
  EXPECT_EQ(1u, log.Count("error|SetStringValue Pav8_127.0.0.1 input string value is NULL")) << "first failure only";
  EXPECT_EQ(2u, log.Count("info|SetStringValue Pav8_127.0.0.1 input string value is NULL"));
  EXPECT_EQ("Pav8_127.0.0.1 input string value is NULL", gige.GetLastError());

  // Guards: not open -13, never opened -4 (no device object).
  gige.Close();
  // Starts as true to show that the get sets it to false even when the closed camera refuses the
  // call.
  bool b = true;
  char* out = nullptr;
  EXPECT_EQ(-13, gige.SetBoolValue(3004, true));
  EXPECT_EQ(-13, gige.GetBoolValue(3004, &b, false));
  EXPECT_FALSE(b);
  EXPECT_EQ(-13, gige.SetStringValue(4010, "x"));
  EXPECT_EQ(-13, gige.GetStringValue(4001, &out));
  InterfaceGige fresh;
  ASSERT_EQ(nullptr, fresh.device());
  EXPECT_EQ(-4, fresh.SetBoolValue(3004, true));
  EXPECT_EQ(-4, fresh.GetStringValue(4001, &out));
  EXPECT_EQ(nullptr, out);
}

// The limit of 128 is inclusive. Only a missing entry refuses the custom id with 2; unlike for
// switch 3004, an entry of 0 still allows set and get.
TEST_F(GigeBoolText, CustomIdUpTo128Characters) {
  const std::string id128(128, 'k'), id129(129, 'k');
  // The prefix has 12 characters, so 116 more reach the limit exactly, this time with spaces
  // inside the text.
  std::string mixed = "line-3 cell " + std::string(116, 'x');
  ASSERT_EQ(128u, mixed.size());
  struct Case {
    const char* what;
    int support;  // -1: no entry
    std::string text;
    int set_result, get_result;
    // Text expected on the camera after the case. The refused 129 characters leave the id of the
    // case before, so the order of the cases is part of the test.
    std::string stored;
  } cases[] = {
      {"no entry", -1, "cell-1", 2, 2, ""},          {"short id", 1, "cell-1", 0, 0, "cell-1"},
      {"128 characters", 1, id128, 0, 0, id128},     {"129 characters", 1, id129, -4, 0, id128},
      {"any support number", 0, mixed, 0, 0, mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.support < 0)
      gige.m_func_cap.erase(4010);
    else
      gige.m_func_cap[4010] = c.support;
    camtest::LogCapture log;
    EXPECT_EQ(c.set_result, gige.SetStringValue(4010, c.text.c_str()));
    if (c.set_result == -4) {
      EXPECT_EQ(0u, log.Count("custom_id")) << "nothing sent";
      EXPECT_EQ(0u, log.Count("CUSTOM_ID")) << "refused without a line";
    }
    char* out = nullptr;
    EXPECT_EQ(c.get_result, gige.GetStringValue(4010, &out));
    if (c.get_result == 0) {
      EXPECT_EQ(c.stored, std::string(out));
      EXPECT_EQ(c.stored, memText(0x1007C000, 128));
    } else {
      // One capture covers both calls, and each writes the same line, hence two.
      EXPECT_EQ(2u, CountAt(log, "warning", " Pav8_127.0.0.1 not support this type:OV_STRING_CUSTOM_ID"))
          << "set and get";
    }
  }
}

// A text refused by the host gives -16 and one the device fails to take gives -3; either way both
// texts handed out stay as they were. An accepted text is reduced first, and then camera and host
// follow together.
TEST_F(GigeBoolText, FilterTextReplacement) {
  gige.m_new_filter_scheme = false;  // a text without a filter list is refused
  // The device's filter text as opened, and its function part.
  char* out = nullptr;
  ASSERT_EQ(0, gige.GetStringValue(4109, &out));
  // Copied at once, because out is reused for the next text.
  const std::string inner = out;
  ASSERT_EQ(0, gige.GetStringValue(4004, &out));
  const std::string func = out;
  // The opened filter text holds a median filter, yet the function text shows an empty list.
  EXPECT_EQ(0u, nlohmann::json::parse(func)["filter_func"].size());

  struct Case {
    const char* what;
    const char* text;
    bool device_refuses;
    int result;
  } cases[] = {
      {"not JSON", "{\"filter_func\":[", false, -16},
      {"no filter list", R"({"filter_mode":2})", false, -16},
      {"device does not take it", R"({"filter_func":[],"filter_mode":2})", true, -3},
  };
  for (const Case& c : cases) {
    if (c.device_refuses) {
      ovemu::Faults f;
      f.corrupt = ovemu::Corrupt::Status;
      emu->SetFaults(f);
    }
    EXPECT_EQ(c.result, gige.SetStringValue(4004, c.text)) << c.what;
    // Lifted before the checks, so that the fault touches only the set.
    emu->SetFaults(ovemu::Faults());
    ASSERT_EQ(0, gige.GetStringValue(4109, &out));
    EXPECT_EQ(inner, out) << c.what;
    ASSERT_EQ(0, gige.GetStringValue(4004, &out));
    EXPECT_EQ(func, out) << c.what;
    // After a faulty reply the test leaves open what the camera's memory holds; only the host's
    // texts must be unchanged then.
    if (!c.device_refuses) {
      EXPECT_EQ(nlohmann::json::parse(kFilter), deviceJson(0x10008128)) << c.what;
    }
  }

  // Accepted: removed filters and areas dropped, both texts follow.
  const char* text =
      R"({"det_area":[[1,2]],"filter_func":[{"func_name":"mode"},{"func_name":"median","func_param":{"r":5}}],"filter_mode":2})";
  // Either feature accepts the full text and leads to the same state. Of its two filters only
  // median remains, and det_area is gone.
  for (int id : {4109, 4004}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(0, gige.SetStringValue(id, text));
    nlohmann::json device = deviceJson(0x10008128);
    EXPECT_FALSE(device.contains("det_area"));
    ASSERT_EQ(1u, device["filter_func"].size());
    EXPECT_EQ("median", device["filter_func"][0]["func_name"]);
    ASSERT_EQ(0, gige.GetStringValue(4109, &out));
    EXPECT_EQ(device, nlohmann::json::parse(out));
    ASSERT_EQ(0, gige.GetStringValue(4004, &out));
    nlohmann::json f = nlohmann::json::parse(out);
    EXPECT_EQ(2, f["filter_mode"]);
    EXPECT_TRUE(f["filter_func"].empty()) << "the function text holds the settings without the list";
  }
}

// Each feature asks for its own file type and completes the name with its extension. A name that
// already ends in .zip stays as it is, while apd.csv.txt becomes apd.csv.txt.csv because only the
// ending counts. Sizes run from 1 byte to 2500000.
TEST_F(GigeBoolText, FileDownloadsThroughTheFileChannel) {
  gige.m_func_cap[3123] = 1;  // the chunked channel is only for raw images
  files.SetRawImage(Pattern(64, 9));
  struct Case {
    int id;
    uint32_t file_type;
    const char* name;
    const char* written;
    size_t size;
  } cases[] = {
      {4002, 7, "device_log", "device_log.zip", 70000}, {4101, 8, "algor_log.zip", "algor_log.zip", 3000},
      {4102, 6, "apd.csv.txt", "apd.csv.txt.csv", 1},   {4105, 13, "sub/build", "sub/build.zip", 2500000},
      {4009, 15, "export", "export.bin", 4096},
  };
  // Needed before the case that writes sub/build.zip. mkdir fails on an existing directory, so the
  // working directory has to be fresh.
  ASSERT_EQ(0, mkdir("sub", 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The id cut to 8 bits is the seed, for example 4002 gives 162 and 4101 gives 5, so no case
    // can pass with the bytes of another.
    std::vector<uint8_t> bytes = Pattern(c.size, static_cast<uint8_t>(c.id));
    WriteFile("reference", bytes);
    files.SetDownload(c.file_type, bytes);
    ASSERT_EQ(0, gige.SetStringValue(c.id, c.name));
    EXPECT_EQ(c.file_type, files.DownloadRequests().back());
    EXPECT_EQ(Md5Sum("reference"), Md5Sum(c.written));
    // Rules out two empty digests comparing equal when both files are missing.
    EXPECT_EQ(32u, Md5Sum(c.written).size());
  }
  EXPECT_TRUE(files.RawRequests().empty());
  // A file the camera cannot deliver whole leaves nothing behind.
  ovemu::FileChannelFaults f;
  f.wrong_md5 = true;
  files.SetFaults(f);
  EXPECT_NE(0, gige.SetStringValue(4002, "broken"));
  EXPECT_FALSE(Exists("broken.zip"));
}

TEST_F(GigeBoolText, ParameterImportRefreshesTheTables) {
  // The camera applies the imported file: here it gains the custom id.
  files.OnUpload([this](const ovemu::FileChannelUpload& u) {
    if (u.file_type == 14)
      emu->SetMemoryText(kFuncCapAddr, R"({"capability_list":[{"enable_3d_hflip":1},{"enable_custom_id":1}]})");
  });
  char* out = nullptr;
  // Taken before the import to prove that the custom id is unknown at first; otherwise the table
  // check below would show nothing.
  EXPECT_EQ(2, gige.GetStringValue(4010, &out));
  std::vector<uint8_t> params = Pattern(200000, 4);
  WriteFile("params.bin", params);
  // The depth-processing library is loaded here, so the refreshed set-up succeeds.
  EXPECT_EQ(OV_SUCCESS, gige.SetStringValue(4008, "params.bin"));
  auto ups = files.Uploads();
  ASSERT_EQ(1u, ups.size());
  EXPECT_EQ(14u, ups[0].file_type);
  EXPECT_TRUE(ups[0].md5_ok);
  EXPECT_EQ(Md5Sum("params.bin"), ups[0].md5) << "digest as md5sum computes it";
  WriteFile("received.bin", ups[0].bytes);
  EXPECT_EQ(Md5Sum("params.bin"), Md5Sum("received.bin"));
  EXPECT_EQ(1, gige.m_func_cap.count(4010)) << "tables rebuilt from the device";
  // Written straight into the camera, so the get has to use the rebuilt table and fetch the text
  // from the device.
  emu->SetMemoryText(0x1007C000, "after-import");
  ASSERT_EQ(0, gige.GetStringValue(4010, &out));
  EXPECT_STREQ("after-import", out);

  // Failures: a missing file and a camera that refuses the digest.
  EXPECT_NE(0, gige.SetStringValue(4008, "missing.bin"));
  ovemu::FileChannelFaults f;
  f.wrong_code = true;
  files.SetFaults(f);
  EXPECT_NE(0, gige.SetStringValue(4008, "params.bin"));
}

// The three sources differ in size and content, so the file shows which route was taken. Device
// code 0x110B captures even with TCPV2; otherwise support 1 means the raw image request. Without
// it, types 2201 and 2110 capture and type 1005 downloads file type 9.
TEST_F(GigeBoolText, RawImageByCaptureOrFileChannel) {
  const std::vector<uint8_t> captured = Pattern(9000, 2), served = Pattern(5000, 7), file9 = Pattern(3000, 5);
  ovemu::CaptureOptions o;
  o.sub_frames = 3;
  ovemu::CaptureSender sender(*emu, captured, o);
  files.SetRawImage(served);
  files.SetDownload(9, file9);
  struct Case {
    const char* what;
    uint32_t device_code;
    // Only 1 counts as having TCPV2: the cases with 2 take the same routes as a camera without it.
    int tcpv2;  // support number of OV_BOOL_ENABLE_TCPV2; -1 none
    OV_DEVICE_TYPE type;
    std::string path;
    const std::vector<uint8_t>* expect;
  } cases[] = {
      {"capture-only camera", 0x110B, 1, 1005, "cap.raw", &captured},
      {"TCPV2 camera", 0, 1, 1005, "v2.bin", &served},
      {"file type 9", 0, 2, 1005, "ft9.bin", &file9},
      {"Rin31 without TCPV2", 0, -1, 2201, "rin31.raw", &captured},
      {"Rin30 Apex without TCPV2", 0, 2, 2110, "apex.raw", &captured},
      {"Rin31 with TCPV2", 0, 1, 2201, "rin31v2.bin", &served},
  };
  uint32_t current_code = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.device_code != current_code) {
      emu->SetRegister(0x10007088, c.device_code);
      Reopen();
      current_code = c.device_code;
    }
    // Support number and type are set after any reopen, so that opening the camera cannot undo
    // them.
    if (c.tcpv2 < 0)
      gige.m_func_cap.erase(3123);
    else
      gige.m_func_cap[3123] = c.tcpv2;
    gige.m_device_type = c.type;
    // Counters are taken before the call and compared by difference, which also proves that the
    // other two routes stayed unused.
    int captures = sender.Captures();
    size_t raw_requests = files.RawRequests().size(), downloads = files.DownloadRequests().size();
    ASSERT_EQ(0, gige.SetStringValue(4108, c.path.c_str()));
    EXPECT_EQ(*c.expect, ReadFile(c.path));
    EXPECT_EQ(c.expect == &captured ? captures + 1 : captures, sender.Captures());
    EXPECT_EQ(raw_requests + (c.expect == &served ? 1 : 0), files.RawRequests().size());
    EXPECT_EQ(downloads + (c.expect == &file9 ? 1 : 0), files.DownloadRequests().size());
  }
  // The captured bytes that cannot be written: -16; a capture that fails:
  // its result, and the line goes to the user log.
  gige.m_device_type = 2201;
  // Type 2201 without an entry for 3123 selects the capture, so both failures below happen on that
  // route.
  gige.m_func_cap.erase(3123);
  EXPECT_EQ(-16, gige.SetStringValue(4108, "no/such/dir/raw.bin"));
  // Without a local address the capture fails with -1, and no file may appear.
  gige.device()->info().localip.clear();
  camtest::LogCapture log;
  EXPECT_EQ(-1, gige.SetStringValue(4108, "never.raw"));
  EXPECT_FALSE(Exists("never.raw"));
  EXPECT_EQ(1u, log.Count("USERLOG:ZtCaptureOnce failed:-1")) << log.Text();
}

// A command needs only an entry in the table: numbers 2 and 0 both write 1 to the register, while
// a missing entry returns 2 and writes nothing.
TEST_F(GigeBoolText, Commands) {
  gige.m_func_cap[5008] = 2;
  gige.m_func_cap[5003] = 0;
  gige.m_func_cap.erase(5007);
  struct Case {
    int id;
    int result;
    bool written;
  } cases[] = {{5008, 0, true}, {5008, 0, true}, {5003, 0, true}, {5007, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Reset for each case, so the second 5008 has to write its 1 again.
    emu->SetRegister(CUS_REG.at(c.id), 0);
    camtest::LogCapture log;
    EXPECT_EQ(c.result, gige.SetCmd(c.id));
    EXPECT_EQ(c.written ? 1u : 0u, devReg(c.id));
    const std::string name = GetFeatureString(c.id);
    // Counted for the refused command too, which logs its name and then the separate refusal line.
    EXPECT_EQ(1u, CountAt(log, "warning", " Pav8_127.0.0.1 " + name)) << "named before it acts";
    if (!c.written) {
      EXPECT_EQ(1u, CountAt(log, "warning", " Pav8_127.0.0.1 not support this type:" + name));
    }
  }
  // Frame commands are pulls; nothing streams here.
  EXPECT_EQ(-26, gige.SetCmd(5001));
  EXPECT_EQ(-26, gige.SetCmd(5009));
  EXPECT_EQ(-26, gige.SetCmd(5010));
}

// The map commands of the special text interface go through these features.
TEST_F(GigeBoolText, MapCommandsOfTheSpecialInterface) {
  reg(kAlgorithmMode, 3);
  gige.m_func_cap[3113] = 1;
  gige.m_func_cap[3114] = 1;
  struct Case {
    const char* command;
    int feature;
    bool on;
  } cases[] = {{"EnableBuildMap", 3113, true}, {"EnableLocation", 3114, true}, {"EnableBuildMap", 3113, false}};
  // The registers are not reset in between, so the last case must turn the 1 of the first back
  // into 0.
  for (const Case& c : cases) {
    bool on = c.on;
    EXPECT_EQ(0, gige.SpecialControl(c.command, &on, 1800)) << c.command;
    EXPECT_EQ(c.on ? 1u : 0u, devReg(c.feature)) << c.command;
  }
  // The result 2 of the switch comes back unchanged through the text command.
  gige.m_func_cap[3114] = 2;
  bool on = true;
  EXPECT_EQ(2, gige.SpecialControl("EnableLocation", &on, 1800)) << "read only on this camera";

  // Exported maps: the location map is a package unpacked beside the name.
  WriteFile("map.pgm", Pattern(5000, 3));
  const char* entries[] = {"map.pgm"};
  // The package holds map.pgm under its plain name. The original stays in the working directory,
  // so the copy unpacked into out can be compared with it.
  ASSERT_EQ(0, ovzip::zip_create("package.zip", entries, 1));
  files.SetDownload(12, ReadFile("package.zip"));
  files.SetDownload(13, Pattern(7000, 8));
  ASSERT_EQ(0, mkdir("out", 0755));
  // The name gets .bin added and the package is kept next to the file unpacked from it.
  EXPECT_EQ(0, gige.SpecialControl("ExportLocationMapFile", (void*)"out/location", 1800));
  EXPECT_EQ(Md5Sum("package.zip"), Md5Sum("out/location.bin"));
  EXPECT_EQ(Md5Sum("map.pgm"), Md5Sum("out/map.pgm"));
  EXPECT_EQ(0, gige.SpecialControl("ExportBuildMapFile", (void*)"out/build.zip", 1800));
  // These bytes are a plain pattern and no real archive, so the build map is stored as received
  // and not unpacked.
  EXPECT_EQ(Pattern(7000, 8), ReadFile("out/build.zip"));
}

}  // namespace
