// The GigE device interface on the emulated camera: capability tables from
// the camera's texts, feature writes with their refreshes, ROI timing,
// lifecycle, files and registers, and the host step mask.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cam_test_util.h"
#include "device_component.h"
#include "gige_emulator.h"
#include "gvcp_wire.h"
#include "interface_gige.h"

namespace {

using namespace ZTAPI;

// Runs InterfaceGige in two settings and judges it by its tables, return codes, log lines and the
// requests the emulator recorded. CapabilityTexts hands JSON texts straight to InitCapilityList(),
// while GigeInterface opens the interface on an emulated camera and writes features, regions and
// files. Traffic checks clear the request log, act and then scan it, leaving out the heartbeat
// where a total counts. Faults are switched on around a single call and off again. The
// reconnection tests share the interface with its heartbeat thread, so they wait for a status
// callback.
std::vector<std::pair<uint32_t, uint32_t>> registerWrites(const ovemu::GigeEmulator& emu) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& r : emu.Requests()) {
    if (ovwire::be16(&r.bytes[2]) != ovwire::gvcp::WRITEREG_CMD) continue;
    // The command's data starts after the 8-byte header, its length is at byte 4, and it is a row
    // of address and value pairs. A length of 16 gives pairs at offsets 8 and 16; a trailing piece
    // shorter than a pair is not read.
    for (size_t o = 8; o + 8 <= 8u + ovwire::be16(&r.bytes[4]); o += 8)
      out.push_back({ovwire::be32(&r.bytes[o]), ovwire::be32(&r.bytes[o + 4])});
  }
  return out;
}

// Requests other than the heartbeat's read of the privilege register, which
// an open device sends on its own schedule.
size_t requestsBesidesHeartbeat(const ovemu::GigeEmulator& emu) {
  size_t n = 0;
  for (const auto& r : emu.Requests())
    if (!r.ReadsRegister({0x0A00, 0x10007084})) ++n;
  return n;
}

// Tells that a write happened, not when or how often, so an earlier equal write would satisfy it
// unless the log was cleared first.
bool wrote(const ovemu::GigeEmulator& emu, uint32_t address, uint32_t value) {
  for (const auto& w : registerWrites(emu))
    if (w.first == address && w.second == value) return true;
  return false;
}

// Capability texts alone: no device, so both sensors count as missing.
class CapabilityTexts : public ::testing::Test {
 protected:
  // A fresh interface per build unless `keep` (tables are never cleared).
  void Build(const std::string& param, const std::string& func = "", const std::string& filter = "",
             bool new_firmware = true, bool keep = false) {
    // With keep the present interface is filled again, which a test needs when it has already
    // placed a device on it.
    if (!keep) {
      holder.reset(new InterfaceGige());
      holder->m_device_type = device_type;
    }
    gige().m_cap_file = param;
    gige().m_func_cap_file = func;
    gige().m_filter_file = filter;
    gige().m_fw_after_231220 = new_firmware;
    // Reads the texts and the firmware flag from the members, so they must be set before this
    // call.
    gige().InitCapilityList();
  }
  // Looking up a missing id inserts an empty entry. Tests that ask whether an id exists must
  // therefore use count() and not call this first.
  const OvIntValueInfo& I(int id) { return gige().m_int_cap[id]; }
  std::unique_ptr<InterfaceGige> holder{new InterfaceGige()};
  InterfaceGige& gige() { return *holder; }
  // Copied into the interface when Build makes a new one, so a test sets it before building.
  int device_type = 0;
};

TEST_F(CapabilityTexts, HostDefaultsWithoutTexts) {
  Build("");
  EXPECT_EQ(0, I(1012).min_value);
  EXPECT_EQ(65535, I(1012).max_value) << "MAX_DEPTH mirrors MIN_DEPTH";
  EXPECT_TRUE(I(1012).is_available);
  EXPECT_EQ(640, I(1021).cur_value);
  EXPECT_FALSE(I(1021).is_available);
  EXPECT_EQ(640, I(1023).max_value) << "offset range from the width's maximum";
  EXPECT_EQ(4000, I(1750).max_value);
  EXPECT_EQ(5, I(1103).cur_value);
  EXPECT_FLOAT_EQ(30.0f, gige().m_float_cap[2006].max_value) << "without rates 30 frames per second";
  EXPECT_FLOAT_EQ(2.0f, gige().m_float_cap[2006].support);
  EXPECT_FLOAT_EQ(1.0f, gige().m_float_cap[2009].support);
  EXPECT_EQ(0, gige().m_func_cap[3002]) << "no device: 3-D hardware missing";
  EXPECT_EQ(0, I(1025).support);
  EXPECT_EQ(2, gige().m_func_cap[3001]);
  EXPECT_EQ(1, gige().m_func_cap[3122]);
  EXPECT_EQ(0, gige().m_func_cap[3123]);
  EXPECT_FALSE(gige().m_int_cap.count(1019)) << "new firmware has no link speed default";
  // A new interface with the older firmware flag gets what the newer one lacks, such as the link
  // speed entry.
  Build("", "", "", false);
  EXPECT_EQ(1000, I(1019).cur_value);
  EXPECT_EQ(5760, I(1513).max_value);
  EXPECT_EQ(1, gige().m_func_cap[5101]);
}

TEST_F(CapabilityTexts, ParameterTextCases) {
  // One element can feed several ids: tof_depth sets both 1011 and 1012, and tof_firstfreq sets
  // 1711 and also 1733, whose minimum stays 0. A missing min counts as 0, and a number in place of
  // an object leaves a zeroed entry. Some entries resist the text: depth_data_type keeps its
  // maximum of 5, and second_exposure its 4095. In the last case, support -1 means that no entry
  // may appear.
  struct Case {
    const char* element;
    int id;
    bool available;
    int min, max, support;
  } cases[] = {
      {R"({"tof_gain":{"min":1,"max":31,"support":1}})", 1005, true, 1, 31, 1},
      {R"({"tof_depth":{"min":100,"max":9000,"support":2}})", 1011, false, 100, 9000, 2},
      {R"({"tof_depth":{"min":100,"max":9000,"support":2}})", 1012, false, 100, 9000, 2},
      {R"({"first_exposure":{"max":999,"support":3},"second_exposure":{"max":5,"support":1}})", 1001, true, 0, 999, 3},
      {R"({"first_exposure":{"max":999,"support":3},"second_exposure":{"max":5,"support":1}})", 1002, true, 0, 4095, 1},
      {R"({"tof_gain":7})", 1005, false, 0, 0, 0},
      {R"({"tof_amp":{"min":2,"max":3,"support":1}})", 1014, true, 2, 3, 1},
      {R"({"rgb_channel":{"min":1,"max":3,"support":3}})", 1046, false, 1, 3, 1},
      {R"({"depth_data_type":{"min":0,"max":9,"support":3}})", 1026, false, 0, 5, 1},
      {R"({"tof_firstfreq":{"min":10,"max":100,"support":1}})", 1711, true, 10, 100, 1},
      {R"({"tof_firstfreq":{"min":10,"max":100,"support":1}})", 1733, true, 0, 100, 1},
      {R"({"custom_param_group":{"max":4,"support":1}})", 1076, true, 0, 4, 1},
      {R"({"unknown_key":{"max":4}})", 1005, false, 0, 0, -1},
  };
  for (const auto& k : cases) {
    Build(std::string(R"({"capability_list":[)") + k.element + "]}");
    // Tested with count(), because I() would create the very entry that must be absent.
    if (k.support < 0) {
      EXPECT_FALSE(gige().m_int_cap.count(k.id)) << k.element;
      continue;
    }
    const OvIntValueInfo& e = I(k.id);
    EXPECT_EQ(k.available, e.is_available) << k.element << " id " << k.id;
    EXPECT_EQ(k.min, e.min_value) << k.element << " id " << k.id;
    EXPECT_EQ(k.max, e.max_value) << k.element << " id " << k.id;
    EXPECT_EQ(k.support, e.support) << k.element << " id " << k.id;
  }
  Build(R"({"capability_list":{"a":{"cam_temperature":{"min":-5.5,"max":80.25,"support":2}}}} trailing)");
  EXPECT_FLOAT_EQ(80.25f, gige().m_float_cap[2007].max_value) << "an object list, trailing text ignored";
  EXPECT_FLOAT_EQ(2.0f, gige().m_float_cap[2007].support);
  Build(R"({"capability_list":[{"tof_fps":{"max":15,"support":1}},{"rgb_fps":{"max":25,"support":1}}]})");
  EXPECT_FLOAT_EQ(15.0f, gige().m_float_cap[2004].max_value);
  EXPECT_FLOAT_EQ(25.0f, gige().m_float_cap[2101].max_value);
}

TEST_F(CapabilityTexts, MalformedTextsKeepWhatCameBefore) {
  camtest::LogCapture log;
  // The second element's min is a string, which ends the reading there. The gain before it keeps
  // its 9, nothing is rolled back, and work_mode after it never receives its 3.
  Build(R"({"capability_list":[{"tof_gain":{"max":9,"support":1}},{"tof_amp":{"min":"1"}},{"work_mode":{"max":3}}]})");
  EXPECT_EQ(1u, log.Count("parse capility jsonfile failed"));
  EXPECT_EQ(9, I(1005).max_value);
  EXPECT_EQ(1, I(1018).max_value) << "elements after the error are not applied";
  EXPECT_EQ(65535, I(1012).max_value) << "post-rules still run";
  Build("garbage{", "also garbage");
  EXPECT_EQ(1u, log.Count("parse func capility jsonfile failed"));
  EXPECT_EQ(4095, I(1001).max_value);
}

TEST_F(CapabilityTexts, FunctionAndFilterTexts) {
  Build("", R"({"capability_list":[{"enable_multi_machine":1},{"imu":0},{"avoid_index":1},{"enable_tcpv2":1},
      {"enable_2d_binning":0},{"cmd_restart":3}]})",
        R"({"filter_simple":{"filter_level":0.25},"filter_func":[]})");
  EXPECT_EQ(0, gige().m_func_cap[3018]) << "no device: 3-D functions off";
  EXPECT_TRUE(gige().m_int_cap.count(1751));
  EXPECT_EQ(3, I(1101).cur_value);
  EXPECT_FALSE(I(1101).is_available);
  EXPECT_TRUE(gige().m_avoid_index);
  EXPECT_EQ(1, gige().m_func_cap[3123]);
  EXPECT_EQ(3, gige().m_func_cap[5003]);
  // The count() test comes first, so I() is not evaluated, and inserts nothing, when the entry is
  // missing.
  EXPECT_FALSE(gige().m_int_cap.count(1045) && I(1045).max_value == 2) << "2-D binning switched off";
  EXPECT_FLOAT_EQ(0.25f, gige().m_float_cap[2001].cur_value);
  Build("", "", R"({"filter_func":[]})");
  // Which branch applies depends on the library loaded into this process, so both outcomes are
  // accepted, each with its own complete set of values.
  if (gige().m_new_filter_scheme) {
    // The depth-processing library this process loaded is newer than 1.2.11.
    EXPECT_EQ(2, I(1090).cur_value) << "default filter mode written into the text";
    EXPECT_TRUE(I(1090).is_available);
    EXPECT_EQ(1, I(1091).cur_value);
    EXPECT_EQ(1, nlohmann::json::parse(gige().m_filter_file)["filter_module"]["noise_level"]);
  } else {
    EXPECT_EQ(2, I(1090).support) << "no filter_level: the fixed old filter mode";
    EXPECT_FALSE(I(1090).is_available);
  }
  device_type = OV_DEVICE_RIN6;
  Build("", "", "", false);
  EXPECT_EQ(0, gige().m_func_cap[3020]);
}

// The filter scheme of the camera's algorithm or of the depth-processing
// library: only a version after 1.2.11 switches to the new one.
TEST_F(CapabilityTexts, NewFilterSchemeAfterVersion1_2_11) {
  // The version function is shared by the whole process. It is saved here and restored after the
  // loop, because other tests depend on the one really loaded.
  const auto loaded = qv_GetLibVersion;
  // One newer version is enough, from the camera or from the library, and the other may be
  // missing. 1.2.11 itself still means the old scheme.
  const struct {
    const char *algorithm, *library;
    bool fresh;
  } cases[] = {{"1.2.11", "1.2.11", false}, {"1.2.12", nullptr, true}, {"", "1.2.12", true}};
  for (const auto& c : cases) {
    holder.reset(new InterfaceGige());
    int32_t type = 1005;
    gige().m_device.reset(new DeviceGige(type, 0));
    gige().device()->info().algor_version = c.algorithm;
    const std::string library = c.library ? c.library : "";
    // Cleared in each round so that a case without a library does not inherit the previous round's
    // function.
    qv_GetLibVersion = nullptr;
    // The lambda holds its own copy of the string, so the returned pointer stays valid for as long
    // as the function is installed.
    if (c.library) qv_GetLibVersion = [library] { return library.c_str(); };
    // keep is needed here: a fresh interface would lose the device that carries the algorithm
    // version.
    Build("", "", R"({"filter_func":[]})", true, true);
    EXPECT_EQ(c.fresh, gige().m_new_filter_scheme) << c.algorithm << " / " << library;
    EXPECT_EQ(c.fresh, I(1090).is_available) << c.algorithm << " / " << library;
  }
  qv_GetLibVersion = loaded;
}

// Gives each test a running camera and an interface that is still closed, so that a test can
// change texts, registers or faults before calling Open(). TearDown closes the interface while the
// camera still runs. The interface is declared after the emulator and so is also destroyed before
// it.
class GigeInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    cfg.port = 3956;
    cfg.follow_geometry = true;
    emu.reset(new ovemu::GigeEmulator(cfg));
    for (const auto& p : CUS_REG) {
      uint32_t v;
      if (!emu->GetRegister(p.second, v)) emu->SetRegister(p.second, 0);
    }
    emu->SetCapabilityTexts(
        R"({"capability_list":[{"tof_binning_mode":{"min":0,"max":2,"support":1}},{"tof_gain":{"min":0,"max":31,"support":1}}]})",
        R"({"capability_list":[{"enable_3d_binning":1},{"enable_2d_to_depth":1}]})",
        R"({"filter_simple":{"filter_level":0.5},"filter_func":[{"func_name":"global"}]})");
    // 2, 4 and 3 are the scan mode and the vertical and horizontal region counts. The last value
    // stands for an unset time step, and 120 is then used in its place.
    emu->SetRoiTiming(2, 4, 3, 2, 1, 120, 2, 900, 0xFAFAFAFA);
    ASSERT_TRUE(emu->Start());
  }
  int Open() {
    std::string ip = "127.0.0.1", local;
    int port = 3956;
    OV_DEVICE_TYPE type = 1005;
    return gige.OpenDevice(ip, port, type, local, false, 0);
  }
  void TearDown() override {
    gige.Close();
    if (emu) emu->Stop();
  }
  ovemu::EmulatorConfig cfg;
  std::unique_ptr<ovemu::GigeEmulator> emu;
  InterfaceGige gige;
};

TEST_F(GigeInterface, OpenBuildsTablesAndTiming) {
  ASSERT_EQ(OV_SUCCESS, Open());
  EXPECT_EQ(CAMERA_OPEN, gige.CameraState());
  EXPECT_EQ("Pav8_127.0.0.1", gige.m_log_prefix);
  EXPECT_EQ(31, gige.m_int_cap[1005].max_value);
  EXPECT_EQ(1, gige.m_func_cap[3002]) << "sensors present";
  EXPECT_EQ(1, gige.m_func_cap[1025]);
  EXPECT_FLOAT_EQ(0.5f, gige.m_float_cap[2001].cur_value);
  EXPECT_EQ(std::string::npos, gige.m_filter_file.find("global")) << "filters the host must not touch are gone";
  EXPECT_EQ(640, gige.m_3d_width);
  EXPECT_EQ(640, gige.m_2d_width);
  EXPECT_EQ(480, gige.m_2d_height);
  ASSERT_TRUE(gige.m_rays);
  EXPECT_EQ(3u * 640u * 480u, gige.m_rays->size()) << "a ray per pixel";
  const RoiTimestampConfig& t = gige.m_roi_timestamp;
  EXPECT_EQ(1, t.valid);
  EXPECT_EQ(2, t.tof_roi_scan_mode);
  EXPECT_EQ(4, t.vertical_ROI_nums);
  EXPECT_EQ(3, t.horizontal_ROI_nums);
  EXPECT_EQ(900u, t.hdr_interval_time_us);
  EXPECT_EQ(120u, t.roi_time_step_us) << "0xFAFAFAFA means not set";
  EXPECT_TRUE(gige.IsOpened());
  // Cleared so that the second Open() is measured alone. It must succeed without asking the camera
  // anything.
  emu->ClearRequests();
  EXPECT_EQ(OV_SUCCESS, Open()) << "already open";
  EXPECT_EQ(0u, requestsBesidesHeartbeat(*emu));
}

// The typed reads refuse a missing output, on an open camera too.
TEST_F(GigeInterface, TypedReadsRefuseAMissingOutput) {
  // Opened first so that the refusal can only come from the null pointer, not from a missing
  // connection.
  ASSERT_EQ(OV_SUCCESS, Open());
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetIntValue(1005, nullptr, false));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetFloatValue(2001, nullptr, false));
}

TEST_F(GigeInterface, GarbageAndEmptyTextsStillOpen) {
  emu->SetCapabilityTexts("\x01garbage", "", "{not json");
  emu->SetRegister(0x10000064, 1);  // ToF sensor fault
  emu->SetRoiTiming(9, 1, 1, 1, 1, 0, 1, 0, 0);
  camtest::LogCapture log;
  // None of these defects stops the open. A bad text costs the entries it would have filled, an
  // unknown scan mode leaves the timing marked invalid, and the sensor fault takes the 3-D
  // functions away.
  ASSERT_EQ(OV_SUCCESS, Open());
  EXPECT_EQ(1u, log.Count(" open success, but get func capability file from devmem err!"));
  EXPECT_EQ(1u, log.Count("parse capility jsonfile failed"));
  EXPECT_EQ(1u, log.Count(" tof_roi_scan_mode not supported"));
  EXPECT_EQ(0, gige.m_roi_timestamp.valid);
  EXPECT_EQ(0, gige.m_func_cap[3002]) << "sensor fault switches 3-D functions off";
  EXPECT_EQ(0, gige.m_int_cap[1025].support);
  EXPECT_EQ(1, gige.m_func_cap[3011]);
}

TEST_F(GigeInterface, FeatureWrites) {
  ASSERT_EQ(OV_SUCCESS, Open());
  const uint32_t gain = CUS_REG.at(1005);
  emu->ClearRequests();
  EXPECT_EQ(OV_SUCCESS, gige.SetCapability(1005, 5));
  EXPECT_TRUE(wrote(*emu, gain, 5));
  EXPECT_TRUE(wrote(*emu, 0x10000014, 1)) << "save command for a persisted feature";
  emu->ClearRequests();
  camtest::LogCapture log;
  // The first write left 5 in the cache, so the same value ends before any register write, the
  // save command included.
  EXPECT_EQ(OV_SUCCESS, gige.SetCapability(1005, 5));
  EXPECT_TRUE(registerWrites(*emu).empty()) << "equal value skipped";
  EXPECT_EQ(1u, log.Count("] equal value, value:5"));
  // Leaves 9 as the last accepted value, the one the cache must still hold after the failed write
  // below.
  EXPECT_EQ(OV_SUCCESS, gige.SetCapability(1005, 9));
  ovemu::Faults f;
  // The camera acknowledges the write but reads back something else. Success therefore needs a
  // matching read, not just an acknowledgement.
  f.readback_mismatch = {gain};
  emu->SetFaults(f);
  EXPECT_EQ(OV_ERROR, gige.SetCapability(1005, 12));
  EXPECT_EQ(1u, log.Count(" not same as set value:12"));
  uint32_t cached = 0;
  // The last argument asks for the cached value, so the camera's own register does not enter into
  // it.
  gige.device()->get_one_param(1005, cached, true);
  EXPECT_EQ(9u, cached) << "the cache keeps the old value";
  emu->SetFaults(ovemu::Faults());

  emu->ClearRequests();
  // 1070 takes a request for a group, not a raw register value: 1 is widened to 0xF0F and 0x10 to
  // 0xF0.
  EXPECT_EQ(OV_SUCCESS, gige.SetCapability(1070, 1));
  EXPECT_TRUE(wrote(*emu, CUS_REG.at(1070), 0xF0F)) << "binning entry present: the whole 3-D group";
  EXPECT_EQ(OV_SUCCESS, gige.SetCapability(1070, 0x10));
  EXPECT_TRUE(wrote(*emu, CUS_REG.at(1070), 0xF0));
  // Without the 1025 entry the 3-D group is not offered, so asking for 0x101 writes 0 instead of a
  // partial mask.
  gige.m_func_cap.erase(1025);
  EXPECT_EQ(OV_SUCCESS, gige.SetCapability(1070, 0x101));
  EXPECT_TRUE(wrote(*emu, CUS_REG.at(1070), 0));

  // With this at 1 the write to 1077 is refused before anything is sent.
  gige.m_process_mv_up = 1;
  emu->ClearRequests();
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.SetCapability(1077, 3));
  EXPECT_TRUE(registerWrites(*emu).empty());
  // Function ids are passed on as a switch, so both ways in must give the same answer, whatever it
  // is.
  EXPECT_EQ(gige.SetCapability(3002, 1), gige.EnabledCapability(3002, true));
}

TEST_F(GigeInterface, GeometryWritesRefreshSizes) {
  ASSERT_EQ(OV_SUCCESS, Open());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OV_SUCCESS, gige.SetCapability(1025, 1));
  EXPECT_GE(camtest::MsSince(t0), 1000.0) << "the camera gets a second to settle";
  EXPECT_EQ(320, gige.m_3d_width);
  EXPECT_EQ(240, gige.m_3d_height);
  EXPECT_EQ(320, gige.m_int_cap[1021].cur_value);
  ASSERT_TRUE(gige.m_rays);
  // The ray table has to be rebuilt with the size: three floats a pixel make 230400 here against
  // 921600 before, and an old table would not match the new images.
  EXPECT_EQ(3u * 320u * 240u, gige.m_rays->size());

  ZTAPI::DeviceGige* dev = gige.device();
  // The arguments are two corners, not a corner and a size: x from 100 to 500 and y from 50 to
  // 450. The resulting 400 by 400 is halved by the binning set above, while the offset stays at
  // 100.
  EXPECT_EQ(OV_SUCCESS, dev->set_roi_offset(100, 50, 500, 450, 0));
  // The cached sizes follow at once.
  uint32_t v = 0;
  dev->get_one_param(1021, v, true);
  EXPECT_EQ(200u, v) << "(500-100) halved by binning";
  dev->get_one_param(1022, v, true);
  EXPECT_EQ(200u, v);
  dev->get_one_param(1023, v, true);
  EXPECT_EQ(100u, v);
  // The region is written, but the sizes cannot be read back.
  std::atomic<bool> region_written{false};
  // Faults start from inside the write to register 101, so the region is taken and the reads after
  // it fail. exchange() is reached only for that address and makes this happen once.
  emu->OnRegisterWrite([&](uint32_t address, uint32_t) {
    if (address != CUS_REG.at(101) || region_written.exchange(true)) return;
    ovemu::Faults f;
    f.corrupt = ovemu::Corrupt::Status;
    emu->SetFaults(f);
  });
  EXPECT_EQ(OV_ERROR, dev->set_roi_offset(0, 0, 640, 480, 0));
  // The hook refers to a local variable, so it must be removed before the test returns.
  emu->OnRegisterWrite(nullptr);
  emu->SetFaults(ovemu::Faults());
  EXPECT_TRUE(region_written.load());
  emu->ClearRequests();
  EXPECT_EQ(OV_W_NOT_SUPPORT, dev->set_roi_offset(0, 0, 10, 10, 1));
  EXPECT_TRUE(registerWrites(*emu).empty()) << "no 2-D region registers: nothing written";
  EXPECT_EQ(OV_W_NOT_SUPPORT, dev->set_roi_offset(0, 0, 10, 10, -1));
  ovemu::Faults f;
  f.corrupt = ovemu::Corrupt::Status;
  f.status = 0x8003;
  emu->SetFaults(f);
  // The result is stored and the faults are lifted before it is checked, so the close in TearDown
  // meets a camera that answers.
  int r = dev->set_roi_offset(0, 0, 10, 10, 0);
  emu->SetFaults(ovemu::Faults());
  EXPECT_EQ(-0x8003, r) << "a failed region write gives the GVCP status";
}

TEST_F(GigeInterface, LifecycleStatusAndFiles) {
  std::vector<int> states;
  std::mutex mu;
  // The callback gets a single pointer, so the list and its mutex travel together.
  struct Ctx {
    std::vector<int>* states;
    std::mutex* mu;
  } ctx{&states, &mu};
  // Registered before the open, or the first state of the expected sequence would be missed.
  gige.RegisterStatusCallback(
      [](CameraStatus* s, void* user) {
        auto* c = static_cast<Ctx*>(user);
        EXPECT_GT(s->timestamp, 1600000000000LL);
        std::lock_guard<std::mutex> g(*c->mu);
        c->states->push_back(s->camera_state);
      },
      &ctx);
  ASSERT_EQ(OV_SUCCESS, Open());
  // Loss and regain are announced by calling the handler directly. The camera stays connected, so
  // the refusal below comes from the interface's own state.
  gige.reconnect_func(false, nullptr);
  EXPECT_EQ(" reconnecting ", gige.GetLastError());
  EXPECT_FALSE(gige.GetReconnectStatus());
  EXPECT_EQ(OV_E_RECONNECTING, gige.SetCapability(1005, 3));
  gige.reconnect_func(true, nullptr);
  EXPECT_EQ("success, no error.", gige.GetLastError());
  // The notice of a loss alone reports nothing (the device's loss does);
  // the refresh's regain reports 4, then 1 on a camera that does not stream.
  const std::vector<int> expected{CAMERA_OPEN, CAMERA_RECONNECTED, CAMERA_OPEN};
  // The states arrive after reconnect_func() has returned, so the test waits for their number
  // first and then compares the order.
  EXPECT_TRUE(camtest::WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return states.size() >= expected.size();
      },
      10000));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(expected, states);
  }

  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.SetJsonString("{nope"));
  // Returns 1 when the camera took the text. Invalid JSON gives an error code, a refused write the
  // negated GVCP status, and a closed interface 0, as the end of this test shows.
  EXPECT_EQ(1, gige.SetJsonString(R"({"filter_mode":2})"));
  EXPECT_EQ(R"({"filter_mode":2})", gige.m_filter_file);
  {
    // A write the camera refuses keeps the text it had.
    ovemu::Faults f;
    f.corrupt = ovemu::Corrupt::Status;
    f.status = 0x8006;
    emu->SetFaults(f);
    EXPECT_EQ(-0x8006, gige.SetJsonString(R"({"filter_mode":3})"));
    emu->SetFaults(ovemu::Faults());
    EXPECT_EQ(R"({"filter_mode":2})", gige.m_filter_file);
  }
  EXPECT_EQ(OV_E_FILE_INVALID, gige.SaveJsonConf()) << "no configuration path";
  gige.device()->info().json_conf_path = "conf.json";
  EXPECT_EQ(OV_SUCCESS, gige.SaveJsonConf());
  std::ifstream in("conf.json");
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(R"({"filter_mode":2})", saved);
  // A missing directory is not created; the save fails instead.
  gige.device()->info().json_conf_path = "no/dir/conf.json";
  EXPECT_EQ(OV_E_FILE_INVALID, gige.SaveJsonConf());

  EXPECT_EQ("ALG_1.0.0", gige.GetFileFromDeviceByMem(4006));
  EXPECT_EQ("OS_1.0.0", gige.GetFileFromDeviceByMem(4007));
  EXPECT_EQ("", gige.GetFileFromDeviceByMem(4001));
  // Only the algorithm parameters (4005) go to the camera; any other id
  // is taken without a word sent, and a refused write keeps the text.
  emu->ClearRequests();
  EXPECT_EQ(1, gige.SetConfigJsonParams(4004, "{}"));
  EXPECT_EQ(0u, requestsBesidesHeartbeat(*emu)) << "nothing sent for 4004";
  // Here 1 is success and 0 failure. The text is checked even for an id that is not sent.
  EXPECT_EQ(0, gige.SetConfigJsonParams(4004, "{nope")) << "not JSON";
  EXPECT_EQ(1, gige.SetConfigJsonParams(4005, R"({"a":1})"));
  EXPECT_EQ(R"({"a":1})", gige.m_algor_param);
  EXPECT_NE(0u, requestsBesidesHeartbeat(*emu));
  {
    ovemu::Faults f;
    f.corrupt = ovemu::Corrupt::Status;
    emu->SetFaults(f);
    EXPECT_EQ(0, gige.SetConfigJsonParams(4005, R"({"a":2})"));
    emu->SetFaults(ovemu::Faults());
    EXPECT_EQ(R"({"a":1})", gige.m_algor_param);
  }
  emu->SetRegister(0x10000128, 0x55);
  int code = 0;
  EXPECT_EQ(OV_SUCCESS, gige.GetErrorCodeRegister(code));
  EXPECT_EQ(0x55, code);
  // Setting the path must also leave tof1.json in that directory, which is why a directory that
  // does not exist is an error.
  EXPECT_EQ(OV_SUCCESS, gige.SetParamPath("./"));
  std::ifstream tof1("./tof1.json");
  EXPECT_TRUE(tof1.good());
  EXPECT_EQ(OV_E_FILE_INVALID, gige.SetParamPath("no/such/dir/"));

  // TearDown closes once more, so a second Close() has to be harmless.
  gige.Close();
  EXPECT_EQ(CAMERA_CLOSED, gige.CameraState());
  EXPECT_FALSE(gige.IsOpened());
  // Closing drops the connection but not the texts already read, whereas a fetch over TCP needs
  // the device and is refused.
  EXPECT_EQ("ALG_1.0.0", gige.GetFileFromDeviceByMem(4006)) << "a closed device keeps the cached text";
  EXPECT_EQ(OV_E_DEVICE_NOT_CONNECTED, gige.GetFileFromDeviceByTcp(4002, "x", false));
  EXPECT_EQ(0, gige.SetJsonString("{}"));
}

// Set once the status callback reports the connection back (4; a camera
// that does not stream reports 1 right after it).
void onBack(CameraStatus* s, void* user) {
  // The flag is set and not cleared by later reports. A loop that polled the current state could
  // miss 4, since 1 follows at once.
  if (s && s->camera_state == CAMERA_RECONNECTED) static_cast<std::atomic<bool>*>(user)->store(true);
}

// The host reads the device information (as a close, an open or a stream
// export does) while the heartbeat thread's reconnection rewrites it with
// what the camera now says: every copy holds each text whole, old or new,
// and the new ones once the camera is back.
TEST_F(GigeInterface, DeviceInformationReadWhileAReconnectionRewritesIt) {
  ASSERT_EQ(OV_SUCCESS, Open());
  // The member pointer lets one loop check several fields. before and after are the host's form,
  // said is the camera's.
  struct Text {
    uint32_t address;
    std::string DeviceInfo::*field;
    std::string before, after;  // as the host keeps them (upper case for ids)
    std::string said;           // what the camera says after the restart
  } texts[] = {
      {0x0088, &DeviceInfo::firmware_ver, cfg.version, "V1.2.4_240102-rebuilt-firmware", ""},
      {0x10008000, &DeviceInfo::algor_version, "ALG_1.0.0", "ALG_1.0.1-with-a-longer-name", ""},
      {0x00A8, &DeviceInfo::cameraid, "0123456789ABCDEF", "FEDCBA9876543210FEDCBA9876543210", ""},
      {0x00D8, &DeviceInfo::serial_number, "SN0001", "SN0002-REPLACED", ""},
  };
  for (Text& t : texts) {
    t.said = t.after;
    // The camera sends these two in lower case while the host must show them in upper case, so a
    // refresh that skipped the conversion would match neither text.
    if (t.field == &DeviceInfo::cameraid || t.field == &DeviceInfo::serial_number)
      std::transform(t.said.begin(), t.said.end(), t.said.begin(), ::tolower);
    emu->SetMemoryText(t.address, t.said);
  }
  // The heartbeat finds privilege lost and reconnects at once.
  static std::atomic<bool> reported_back;  // outlives the callback, called until the close
  // Static variables outlive a run of the test, so the flag is reset before the callback can see
  // it.
  reported_back = false;
  gige.RegisterStatusCallback(onBack, &reported_back);
  emu->RevokePrivilege();
  const auto t0 = std::chrono::steady_clock::now();
  size_t copies = 0;
  bool back = false;
  while (!back && camtest::MsSince(t0) < 30000) {
    // Read before the copy is taken, so one more copy is checked after the camera is reported
    // back.
    back = reported_back.load();
    DeviceInfo d;
    // 1 is success here; the base class default answers 0.
    ASSERT_EQ(1, gige.GetDeviceInfo(d));
    ++copies;
    const std::string prefix = gige.m_log_prefix;  // as the exports' log lines take it
    ASSERT_EQ("Pav8_127.0.0.1", prefix);
    for (const Text& t : texts) {
      const std::string& got = d.*t.field;
      // A copy taken in the middle of an assignment would mix the two texts. The camera id, for
      // one, grows from 16 to 32 characters, so its storage changes as well.
      ASSERT_TRUE(got == t.before || got == t.after) << "copy " << copies << ": " << got;
    }
  }
  ASSERT_TRUE(back) << "no reconnection";
  DeviceInfo d;
  ASSERT_EQ(1, gige.GetDeviceInfo(d));
  for (const Text& t : texts) EXPECT_EQ(t.after, d.*t.field);
}

// An open refreshes the capabilities, under the interface lock, while the
// heartbeat's reconnection refreshes them too (the camera dropped the
// privilege during the open): one refresh at a time, the reconnection's
// after the open's (ThreadSanitizer reported two writers of the map).
TEST_F(GigeInterface, ReconnectionRefreshesAfterAnOpensRefresh) {
  ASSERT_EQ(OV_SUCCESS, Open());
  static std::atomic<bool> back;  // outlives the callback, called until the close
  back = false;
  gige.RegisterStatusCallback(onBack, &back);
  emu->RevokePrivilege();
  const auto t0 = std::chrono::steady_clock::now();
  int refreshes = 0;
  // Repeats the refresh for as long as the reconnection takes, so that the two have many chances
  // to meet. The limit turns a deadlock on the reconnection's side into a failure.
  while (!back.load() && camtest::MsSince(t0) < 60000) {
    {
      // update_deviceinfo() is called with the interface lock held, as an open would. The inner
      // block releases it before the sleep, which gives the heartbeat thread its chance.
      std::lock_guard<ZTAPI::ApiMutex> api(gige.InterfaceMutex());
      gige.update_deviceinfo();
    }
    ++refreshes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(back.load()) << refreshes << " refreshes";
  OvIntValueInfo width{};
  // Two refreshes mixed together could leave a damaged table, so a plain read must still find the
  // camera's width.
  EXPECT_EQ(OV_SUCCESS, gige.GetIntValue(1021, &width, false));
  EXPECT_EQ(640, width.cur_value);
}

TEST_F(GigeInterface, HostStepMask) {
  ASSERT_EQ(OV_SUCCESS, Open());
  // The mask starts from the register and gains 0x100 when there are host steps: 0x3F becomes
  // 0x13F. Feature 3016 at 6 adds steps of its own, giving 0x148 from an empty register. 0x100
  // alone still leaves marks 0, 9 and 12 at 1, and mark 13 is 1 only for an empty mask.
  struct Case {
    uint32_t calculate_up;
    int state_feature;
    int32_t mask;
    int tof_done, rgb_done, mark13;
  } cases[] = {{0x100, 0, 0x100, 1, 1, 0}, {0, 3016, 0x148, 0, 0, 0}, {0, 0, 0, 1, 1, 1}, {0x3F, 0, 0x13F, 0, 0, 0}};
  for (const auto& k : cases) {
    emu->SetRegister(CUS_REG.at(1070), k.calculate_up);
    gige.m_func_cap[3016] = k.state_feature == 3016 ? 6 : 1;
    EXPECT_EQ(0, gige.update_process_mv_up());
    EXPECT_EQ(k.mask, gige.m_process_mv_up) << std::hex << k.calculate_up;
    // Views the marks as a row of 32-bit integers, so the indices depend on the member order.
    // Inserting a mark would shift the ones after it.
    const int32_t* marks = reinterpret_cast<const int32_t*>(&gige.m_image_process_info.process_mark);
    EXPECT_EQ(k.tof_done, marks[0]);
    EXPECT_EQ(k.tof_done, marks[9]);
    EXPECT_EQ(k.rgb_done, marks[12]);
    EXPECT_EQ(k.mark13, marks[13]);
  }
}

TEST(ConvertIntrinsic, ModelFromArray) {
  // With model 0 the function picks one from the array. A small value at index 4 gives model 5,
  // one at index 12 gives model 14, and the large value at index 8 gives model 15 with four
  // coefficients.
  struct Case {
    int set_index;
    float value;
    int model;
    int count;
  } cases[] = {{4, 0.1f, 5, 5}, {8, 200000.0f, 15, 4}, {12, 0.01f, 14, 14}};
  for (const auto& k : cases) {
    // The first four numbers are the two focal lengths and the centre. They land in a 3 by 3
    // matrix stored by rows, so 510 is at index 4, 240 at index 5 and the fixed 1 at index 8.
    float a[18] = {500, 510, 320, 240};
    a[k.set_index] = k.value;
    OvIntrinsicParameters p;
    p.width = 7;
    ConvertIntrinsic(a, 0, p);
    EXPECT_EQ(k.model, p.distortion_model);
    EXPECT_EQ(k.count, p.distortion_count);
    // distortion points into the caller's array instead of holding a copy, so the array must
    // outlive p.
    EXPECT_EQ(a + 4, p.distortion);
    EXPECT_EQ(7, p.width);
    EXPECT_FLOAT_EQ(510.0f, p.intrinsic[4]);
    EXPECT_FLOAT_EQ(240.0f, p.intrinsic[5]);
    EXPECT_FLOAT_EQ(1.0f, p.intrinsic[8]);
  }
  float a[18] = {};
  OvIntrinsicParameters p;
  // The array offers nothing to choose by here, so the count of 14 can only come from the model
  // passed in.
  ConvertIntrinsic(a, 14, p);
  EXPECT_EQ(14, p.distortion_count) << "a given model is kept";
}

}  // namespace
