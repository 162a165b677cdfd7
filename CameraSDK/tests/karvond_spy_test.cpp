// Run-time binding and the host processing set-up against the recording
// stand-in of the depth-processing library (found first through
// LD_LIBRARY_PATH): which names are bound, and which calls the set-up makes,
// in which order, with which arguments.
#include <dlfcn.h>

#include <sstream>

#include "cam_test_util.h"
#include "device_component.h"
#include "gige_emulator.h"
#include "interface_gige.h"
#include "loader_util.h"

namespace {

using namespace ZTAPI;

// Finds the recording library the process has already loaded and turns the text of its calls into
// lines and names. The tests clear the record, run the code under test, then compare what was
// recorded since. The pointers stay null when the library is not loaded, and the methods use them
// unchecked, so a test asserts the handle first.
struct Spy {
  Spy() {
    // RTLD_NOLOAD gives a handle only when the library is already in the process. The look-up
    // therefore never loads a copy itself, and a null handle means that nothing had opened it
    // under this name.
    handle = dlopen("libKarvond.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
      // dlsym returns an untyped address. The three casts must repeat the exported signatures by
      // hand, since neither compiler nor linker compares them.
      calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "KarvondSpy_Calls"));
      clear = reinterpret_cast<void (*)()>(dlsym(handle, "KarvondSpy_Clear"));
      set_result = reinterpret_cast<void (*)(const char*, int)>(dlsym(handle, "KarvondSpy_SetResult"));
    }
  }
  // Gives one entry per recorded call, in call order: the name, then its arguments separated by
  // spaces. An empty record gives an empty vector.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(calls());
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    // "SetParallelThread 3" becomes "SetParallelThread". For a call without arguments find returns
    // npos, and substr then keeps the whole line.
    for (const auto& l : Lines()) out.push_back(l.substr(0, l.find(' ')));
    return out;
  }
  void* handle = nullptr;
  const char* (*calls)() = nullptr;
  void (*clear)() = nullptr;
  void (*set_result)(const char*, int) = nullptr;
};

TEST(KarvondSpy, BindsTheLibrarysNamesOnly) {
  Spy spy;
  ASSERT_TRUE(spy.handle && spy.calls) << "the stand-in must be the library the loader opened";
  ASSERT_NE(nullptr, LibKarvondLoader::GetInstance()->lib_handle);
  EXPECT_TRUE(LibKarvondLoader::GetInstance()->tried);
  std::set<std::string> bound = camtest::BoundKarvondNames();
  // The macro list has 38 names; the two Nok6 names checked below are the ones this library leaves
  // unbound.
  EXPECT_EQ(36u, bound.size());
  EXPECT_FALSE(qv_InitNok6Params_JsonString) << "not exported by the library";
  EXPECT_FALSE(qv_Nok6DepthtoZ);
  EXPECT_EQ((std::set<std::string>{"mpp_create", "mpp_destroy", "mpp_init"}), camtest::BoundMppNames());
  EXPECT_NE(nullptr, LibRkmppLoader::GetInstance()->lib_handle);
  // Drops whatever was recorded so far, because the last check compares the whole record with
  // exactly two calls.
  spy.clear();
  EXPECT_STREQ("1.3.0", qv_GetLibVersion());
  qv_SetParallelThread(3);
  EXPECT_EQ((std::vector<std::string>{"GetLibVersion", "SetParallelThread 3"}), spy.Lines());
}

// Runs a real InterfaceGige against an emulated camera on the loopback address, so that opening it
// drives the recording library. A test changes registers or the calibration text before Open when
// the opening set-up must see them.
class SpySetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(spy.handle);
    CAM_ENTER_NETNS();
    ovemu::EmulatorConfig c;
    c.port = 3956;
    emu.reset(new ovemu::GigeEmulator(c));
    // Adds each mapped register the emulator does not hold yet, with the value 0. Registers it
    // already has keep their values.
    for (const auto& p : CUS_REG) {
      uint32_t v;
      if (!emu->GetRegister(p.second, v)) emu->SetRegister(p.second, 0);
    }
    ASSERT_TRUE(emu->Start());
    // The record belongs to the library and outlives a fixture, so calls from earlier tests are
    // dropped before the device is opened.
    spy.clear();
  }
  int Open() {
    std::string ip = "127.0.0.1", local;
    int port = 3956;
    OV_DEVICE_TYPE type = 1005;
    return gige.OpenDevice(ip, port, type, local, false, 0);
  }
  // The interface closes while the emulated camera still runs and can answer it. TearDown also
  // runs after a SetUp that stopped early, hence the null check.
  void TearDown() override {
    gige.Close();
    if (emu) emu->Stop();
  }
  // Calls of the set-up: the library calls between the first intrinsics or
  // ROI set-up and the extrinsics.
  std::vector<std::string> SetupNames() {
    std::vector<std::string> out;
    // Drops these two names wherever they occur and keeps the rest in order, repeats included, so
    // the tests can compare whole sequences.
    for (const auto& n : spy.Names())
      if (n != "GetLibVersion" && n != "ReleaseHandle") out.push_back(n);
    return out;
  }
  // Returns the nth recorded call of a name, counted from 0, or an empty string if there are
  // fewer. The space in the comparison keeps a longer name with the same beginning from matching.
  // nth goes down only on a match: with nth 1 the first match lowers it to 0 and the second is
  // returned.
  std::string Line(const std::string& name, int nth = 0) {
    for (const auto& l : spy.Lines())
      if (l.compare(0, name.size() + 1, name + " ") == 0 && nth-- == 0) return l;
    return "";
  }
  Spy spy;
  std::unique_ptr<ovemu::GigeEmulator> emu;
  InterfaceGige gige;
};

TEST_F(SpySetup, DeviceNumbersWithoutHostSteps) {
  ASSERT_EQ(OV_SUCCESS, Open());
  EXPECT_EQ(0, gige.m_process_mv_up);
  // Without host steps the camera's image is the processed one: its size is
  // the current 3-D size, its intrinsics those of the steps the camera ran.
  EXPECT_EQ((std::vector<std::string>{"InitTofIntriMatWithdistortModel", "InitRgbIntriMatWithdistortModel",
                                      "InitRoiAndBinning", "InitRoiAndBinning", "GetIntrinsicGeneric",
                                      "GetExtrinsicParameters"}),
            SetupNames());
  EXPECT_EQ("GetIntrinsicGeneric 1 0 0", Line("GetIntrinsicGeneric"));
  EXPECT_EQ(640, gige.m_image_process_info.tof_width);
  EXPECT_EQ(480, gige.m_image_process_info.tof_height);
  EXPECT_EQ("InitTofIntriMatWithdistortModel 3x3d5c1[0,0,0,0,0,0,0,0,1] 5x1d5c1[0,0,0,0,0] 640 480 5",
            Line("InitTofIntriMatWithdistortModel"))
      << "no origin size: the reported size and the processed array";
  EXPECT_EQ("InitRoiAndBinning 0 0 1 0 0 0 0", Line("InitRoiAndBinning", 0));
  EXPECT_EQ("InitRoiAndBinning 1 0 1 0 0 0 0", Line("InitRoiAndBinning", 1));
  EXPECT_EQ("GetExtrinsicParameters 1 0", Line("GetExtrinsicParameters"));
  EXPECT_FLOAT_EQ(25.0f, gige.m_image_process_info.extrinsic_array[9]);
  EXPECT_NE(nullptr, gige.m_process_handle) << "the first initialising call created the handle";
}

TEST_F(SpySetup, HostStepsAndCalibrationText) {
  // The registers and the calibration text are all set before Open, because opening runs the
  // set-up that is checked here.
  emu->SetRegister(CUS_REG.at(1070), 0xFFF);
  emu->SetRegister(CUS_REG.at(1025), 1);   // binning: ROI flag
  emu->SetRegister(CUS_REG.at(1062), 50);  // undistort scale
  emu->SetRegister(CUS_REG.at(3007), 1);   // 3-D undistortion
  emu->SetRegister(0x10000050, 1);         // custom register 0x100010D0 reads 1: halve 2-D
  emu->SetMemoryText(0x1007D800, R"({"Intrs":{"Intr_RGB":[1000,0,640,0,1002,480,0,0,1],)"
                                 R"("Intr_TOF":[500,0,320,0,510,240,0,0,1],)"
                                 R"("distCoeffs_TOF":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,0.9,1,1.1,1.2,1.3,1.4,1.5,1.6],)"
                                 R"("Intr_imu":[1,2,3,4,5,6,7,8,9,10,11,12]}})");
  camtest::LogCapture log;
  ASSERT_EQ(OV_SUCCESS, Open());
  // 0xFFF was written to the register, but bit 7 and bits 9 to 11 are not in the resulting steps.
  EXPECT_EQ(0x17F, gige.m_process_mv_up);
  EXPECT_EQ((std::vector<std::string>{"InitIntriFromJsonString", "GetIntrinsicGeneric", "InitRoiAndBinning",
                                      "InitRoiAndBinning", "GetImageSize", "GetIntrinsicGeneric", "GetImageSize",
                                      "GetIntrinsicGeneric", "GetExtrinsicParameters"}),
            SetupNames());
  std::string json = Line("InitIntriFromJsonString");
  // These are the Intr_RGB values halved: 1000 to 500, 640 to 320, 1002 to 501 and 480 to 240. The
  // zeros and the closing 1 stay as they are.
  EXPECT_NE(std::string::npos, json.find("[500.0,0,320.0,0,501.0,240.0,0,0,1]")) << json;
  EXPECT_NE(std::string::npos, json.find("\" 640 480 640 480")) << "no 2-D origin: the reported 2-D size: " << json;
  EXPECT_EQ("InitRoiAndBinning 0 0.5 0.5 0 0 0 0", Line("InitRoiAndBinning", 0));
  EXPECT_EQ("GetIntrinsicGeneric 1 0 0", Line("GetIntrinsicGeneric", 0));
  EXPECT_EQ("GetImageSize 1 0 3", Line("GetImageSize", 0)) << "depth with ROI/binning and undistortion flags";
  const ImageProcessInfo& ip = gige.m_image_process_info;
  EXPECT_EQ(3u, ip.tof_process_flag);
  // The 3x3 matrix is not copied as it stands: its fifth value, 510, lands at index 1. The
  // coefficients start at index 4, so index 17 holds the fourteenth, 1.4, and 1.5 and 1.6 are
  // dropped.
  EXPECT_FLOAT_EQ(510.0f, ip.tof_raw_array[1]);
  EXPECT_FLOAT_EQ(1.4f, ip.tof_raw_array[17]) << "only the first 14 coefficients";
  EXPECT_EQ(1u, log.Count("distCoeffs_TOF holds 16 values"));
  EXPECT_FLOAT_EQ(12.0f, ip.imu_extrinsic_array[11]);
  EXPECT_EQ(640, ip.tof_width);
  EXPECT_EQ(5, ip.tof_intrinsic.distortion_model) << "undistorted output";
  EXPECT_FLOAT_EQ(500.0f, ip.tof_intrinsic_array[0]);
  EXPECT_FLOAT_EQ(510.0f, ip.tof_calib_array[1]);
}

// Opens the device once, then repeats the update with a broken calibration text or a library call
// made to fail, and checks which error code comes back.
TEST_F(SpySetup, BadCalibrationAndFailingStagesEndTheUpdate) {
  struct Case {
    const char* calib;
    const char* failing;
    int result;
  } cases[] = {{"{not json", nullptr, OV_ERROR},
               {R"({"Intrs":{"Intr_TOF":["a",1,2,3,4,5,6,7,8]}})", nullptr, OV_ERROR},
               {"", "InitTofIntriMatWithdistortModel", OV_E_PROCESS_IMAGE_FAILED},
               {"", "InitRoiAndBinning", OV_E_PROCESS_IMAGE_FAILED},
               {"", "GetExtrinsicParameters", OV_E_PROCESS_IMAGE_FAILED}};
  ASSERT_EQ(OV_SUCCESS, Open());
  for (const auto& k : cases) {
    emu->SetMemoryText(0x1007D800, k.calib);
    spy.clear();
    if (k.failing) spy.set_result(k.failing, -4);
    EXPECT_EQ(k.result, gige.update_image_process_info(true, 0)) << k.calib << " " << (k.failing ? k.failing : "");
  }
  spy.clear();
  // The device was opened without host steps, and that sequence never calls GetImageSize. Steps
  // are switched on here so that the failing results set below are reached.
  emu->SetRegister(CUS_REG.at(1070), 0xF);
  gige.update_process_mv_up();
  spy.set_result("GetImageSize", -3);
  EXPECT_EQ(OV_E_IMAGE_SIZE_ERROR, gige.update_image_process_info(false, 0));
  // Unlike -3, which becomes OV_E_IMAGE_SIZE_ERROR, this result is handed back unchanged.
  spy.set_result("GetImageSize", -7);
  EXPECT_EQ(-7, gige.update_image_process_info(false, 0));
}

}  // namespace
