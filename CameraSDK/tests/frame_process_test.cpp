// Host processing of a taken-apart frame against the recording stand-in of
// the depth-processing library: which stages run, in which order, with
// which arguments, and what is published.
#include <dlfcn.h>

#include <sstream>

#include "cam_test_util.h"
#include "device_gige.h"
#include "image_feature_ids.h"
#include "interface_gige.h"

namespace {

using namespace ZTAPI;
namespace f = ZTAPI::feature;

struct Spy {
  Spy() {
    // RTLD_NOLOAD loads nothing: it gives a handle only if the library is already resident, so the
    // Spy talks to the same copy, with the same records, as the code under test.
    void* h = dlopen("libKarvond.so", RTLD_NOW | RTLD_NOLOAD);
    if (!h) return;
    calls = reinterpret_cast<const char* (*)()>(dlsym(h, "KarvondSpy_Calls"));
    clear = reinterpret_cast<void (*)()>(dlsym(h, "KarvondSpy_Clear"));
    set_result = reinterpret_cast<void (*)(const char*, int)>(dlsym(h, "KarvondSpy_SetResult"));
  }
  // One entry per recorded call, in call order; an empty record gives an empty vector. Needs
  // `calls` to be non-null.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(calls());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  const char* (*calls)() = nullptr;
  void (*clear)() = nullptr;
  void (*set_result)(const char*, int) = nullptr;
};

// Its address serves twice: as a non-null process handle, and as a marker put into output
// pointers, so that a test can tell "left alone" from "set to null".
int g_handle_dummy;

class FrameProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(spy.calls) << "spy not loaded";
    int32_t type = 1005;
    gige.m_device.reset(new DeviceGige(type, 0));
    gige.m_process_handle = &g_handle_dummy;
    // A 4 x 2 depth camera and a 6 x 4 colour camera.
    gige.m_image_size.tof_width = 4, gige.m_image_size.tof_height = 2;
    gige.m_image_size.rgb_width = 6, gige.m_image_size.rgb_height = 4;
    gige.m_image_process_info.tof_width = 4, gige.m_image_process_info.tof_height = 2;
    gige.m_image_process_info.rgb_width = 6, gige.m_image_process_info.rgb_height = 4;
    gige.m_image_process_info.rgb_channels = 3;
    std::fill_n(W().depth.shape<uint16_t>(4, 2), 8, uint16_t(1000));
    std::fill_n(W().amp.shape<uint16_t>(4, 2), 8, uint16_t(50));
    rgb.assign(6 * 4 * 3, 9);
    W().rgb.assign(rgb.data(), rgb.size(), 6, 4, 3);
    // This text and the offset 7 and limits 100 and 5000 below come back as arguments in the
    // expected ApplyFilter and ApplyDepthToZ lines.
    gige.m_filter_file = "{\"f\":1}";
    Params({{f::OV_BOOL_ENABLE_3D_DEPTH_STREAM, 1},
            {f::OV_BOOL_ENABLE_3D_AMP_STREAM, 1},
            {f::OV_BOOL_ENABLE_2D_STREAM, 0},
            {f::OV_INT_ALGORITHM_MODE, 0},
            {f::OV_BOOL_ENABLE_TOF_DISTANCETOZ, 1},
            {f::OV_INT_MIN_DEPTH, 100},
            {f::OV_INT_MAX_DEPTH, 5000},
            {f::OV_INT_TOF_GLOBAL_OFFSET, 7}});
    spy.clear();
  }
  // Runs before the fixture's members are destroyed, so `gige` goes away with a null handle and
  // not with the address of a plain int.
  void TearDown() override { gige.m_process_handle = nullptr; }
  // Changes the named parameters; the tests count on the others keeping their values from one call
  // to the next.
  void Params(const std::unordered_map<int32_t, uint32_t>& p) { gige.m_device->update_params(p); }
  // Reads and empties the record, so each use sees just the calls since the last one. A bare
  // Calls() throws away what earlier steps recorded.
  std::vector<std::string> Calls() {
    std::vector<std::string> l = spy.Lines();
    spy.clear();
    return l;
  }
  Spy spy;
  Frame& W() { return *gige.workFrame(); }
  InterfaceGige gige;
  std::vector<uint8_t> rgb;
};

}  // namespace

// Runs ProcessImage once per row and compares the whole record, so a stage that is extra, missing,
// out of order or given other arguments fails the row.
TEST_F(FrameProcess, StageOrderAndArguments) {
  struct Case {
    const char* what;
    // Of the rows with depth steps, the one without 0x100 in its mask is also the one without
    // ApplyFilter.
    int mask;
    // For the 2-D image, flag 1 runs the ROI step without undistortion, flag 2 runs both, and flag
    // 0 runs neither.
    uint32_t tof_flag, rgb_flag;
    bool rgb_on;
    // Decides the shape of the 2-D source. For the 6 x 4 image, 5 gives 6x6d0c1, as YV12 keeps its
    // chroma in half as many rows again (4 * 3 / 2 = 6); 6 gives two channels and 4 gives three.
    uint32_t encode;
    std::vector<std::string> calls;
  } cases[] = {
      {"3-D steps with depth-to-Z and filter",
       0x10f,
       3,
       0,
       false,
       0,
       {"SetSrcImage 1 2x4d2c1 2x4d2c1 0x0d0c0", "ApplyDepthToZ 1 7 100 5000", "ApplyFilter 1 \"{\"f\":1}\" 0",
        "ApplyRoiAndBinning 1 0", "ApplyUndistort 1 0", "GetDstImage 1 0x0d0c0 0x0d0c0 0x0d0c0"}},
      {"2-D steps only, YV12 source",
       0xf0,
       0,
       2,
       true,
       5,
       {"SetSrcImage 1 2x4d2c1 2x4d2c1 6x6d0c1", "ApplyRoiAndBinning 1 1", "ApplyUndistort 1 1",
        "ApplyConvertColor 1 99", "GetDstImage 1 0x0d0c0 0x0d0c0 0x0d0c0"}},
      {"2-D steps only, UYVY source",
       0xf0,
       0,
       1,
       true,
       6,
       {"SetSrcImage 1 2x4d2c1 2x4d2c1 4x6d0c2", "ApplyRoiAndBinning 1 1", "ApplyConvertColor 1 108",
        "GetDstImage 1 0x0d0c0 0x0d0c0 0x0d0c0"}},
      {"colour onto depth registration",
       0xfff,
       9,
       1,
       true,
       4,
       {"SetSrcImage 1 2x4d2c1 2x4d2c1 4x6d0c3", "ApplyDepthToZ 1 7 100 5000", "ApplyFilter 1 \"{\"f\":1}\" 0",
        "ApplyRoiAndBinning 1 0", "ApplyRoiAndBinning 1 1", "ApplyRgbtoD 1", "GetDstImage 1 0x0d0c0 0x0d0c0 0x0d0c0"}},
      {"depth onto colour, 2-D without steps", 0x00f, 4, 0, true, 4, {}},
      {"2-D flag 0: nothing runs", 0xf0, 0, 0, true, 4, {}},
  };
  // The registration case with flag 4 runs ApplyRgbD; fill its calls here.
  cases[4].calls = {"SetSrcImage 1 2x4d2c1 2x4d2c1 4x6d0c3", "ApplyDepthToZ 1 7 100 5000", "ApplyRoiAndBinning 1 0",
                    "ApplyRgbD 1", "GetDstImage 1 0x0d0c0 0x0d0c0 0x0d0c0"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gige.m_process_mv_up = c.mask;
    gige.m_image_process_info.tof_process_flag = c.tof_flag;
    gige.m_image_process_info.rgb_process_flag = c.rgb_flag;
    gige.m_device->info().rgb_encode_type = c.encode;
    // Set again for each row, so that no row depends on what the one before left.
    gige.m_image_process_info.rgb_channels = 3;
    Params({{f::OV_BOOL_ENABLE_2D_STREAM, c.rgb_on ? 1u : 0u}});
    // With encodings 5 and 6 the result is not checked below; those rows are about the calls.
    int r = gige.ProcessImage();
    EXPECT_EQ(c.calls, Calls());
    // No library call at all: the outputs must point straight at the frame's own source images.
    if (c.calls.empty()) {
      EXPECT_EQ(OV_SUCCESS, r);
      EXPECT_EQ(W().depth.data<uint16_t>(), W().depth_out);
      EXPECT_EQ(c.rgb_on ? static_cast<const void*>(W().rgb.data<uint8_t>()) : nullptr, W().rgb_out);
    } else if (c.encode == 4 || !c.rgb_on) {
      // The stand-in hands the sources back: all sizes match.
      EXPECT_EQ(OV_SUCCESS, r);
      EXPECT_EQ(W().depth.data<uint16_t>(), W().depth_out);
      EXPECT_EQ(W().amp.data<uint16_t>(), W().amp_out);
    }
  }
}

// The phases share one fixture and build on each other: a parameter, flag or format stays as set
// until a later phase changes it.
TEST_F(FrameProcess, PublicationRules) {
  camtest::LogCapture log;
  gige.m_process_mv_up = 0x10f;
  gige.m_image_process_info.tof_process_flag = 1;
  // All streams off: -18 without algorithm mode, 0 with it; nothing published.
  Params({{f::OV_BOOL_ENABLE_3D_DEPTH_STREAM, 0}, {f::OV_BOOL_ENABLE_3D_AMP_STREAM, 0}});
  // Non-null markers, so that the null checks below show the outputs being cleared even on a pull
  // that fails.
  W().depth_out = W().amp_out = W().rgb_out = &g_handle_dummy;
  EXPECT_EQ(OV_E_TIME_OUT, gige.ProcessImage());
  EXPECT_EQ(nullptr, W().depth_out);
  EXPECT_EQ(nullptr, W().rgb_out);
  // Both 3-D streams are still off here; the algorithm mode alone turns the failure into success.
  Params({{f::OV_INT_ALGORITHM_MODE, 2}});
  EXPECT_EQ(OV_SUCCESS, gige.ProcessImage());
  EXPECT_TRUE(Calls().empty());

  // JPEG output: the 2-D stream is never processed.
  Params({{f::OV_INT_ALGORITHM_MODE, 0},
          {f::OV_BOOL_ENABLE_3D_DEPTH_STREAM, 1},
          {f::OV_BOOL_ENABLE_3D_AMP_STREAM, 1},
          {f::OV_BOOL_ENABLE_2D_STREAM, 1}});
  gige.m_2d_format = 4;
  gige.m_image_process_info.rgb_process_flag = 1;
  EXPECT_EQ(OV_SUCCESS, gige.ProcessImage());
  EXPECT_EQ(nullptr, W().rgb_out);
  // The last phase expects the 2-D source in `rgb_out`, so the JPEG format must not stay.
  gige.m_2d_format = 8;

  // A depth image of the wrong size: depth withheld, the others published.
  gige.m_image_process_info.tof_width = 5;
  gige.m_image_process_info.rgb_process_flag = 0;
  Calls();
  EXPECT_EQ(OV_E_IMAGE_SIZE_ERROR, gige.ProcessImage());
  EXPECT_EQ(nullptr, W().depth_out);
  EXPECT_EQ(nullptr, W().amp_out) << "same expected size for both";
  EXPECT_EQ(1u, log.Count("ProcessImage depth image size not match. real size [4 2]!=[5 2]. start"));
  gige.m_image_process_info.tof_width = 4;

  // A stream whose partition failed is not published.
  gige.m_depth_error = OV_E_FRAME_LOSS;
  // The partition error costs the depth image alone: the pull still succeeds and amplitude goes
  // out.
  EXPECT_EQ(OV_SUCCESS, gige.ProcessImage());
  EXPECT_EQ(nullptr, W().depth_out);
  EXPECT_EQ(W().amp.data<uint16_t>(), W().amp_out);
  gige.m_depth_error = 0;

  // Finished depth from the camera: nothing runs.
  Params({{f::OV_BOOL_ENABLE_TOF_DEPTH_CALIBE, 1}});
  Calls();
  // The mask and depth flag still ask for stages, as in the pulls above; the parameter just set
  // makes ProcessData skip them and publish the sources.
  EXPECT_EQ(OV_SUCCESS, gige.ProcessData());
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(W().depth.data<uint16_t>(), W().depth_out);
  EXPECT_EQ(W().rgb.data<uint8_t>(), W().rgb_out);
}

TEST_F(FrameProcess, FailuresAndMissingStages) {
  camtest::LogCapture log;
  gige.m_process_mv_up = 0x10f;
  gige.m_image_process_info.tof_process_flag = 1;
  // A failing filter does not decide ProcessImage, yet fails ProcessImage3D.
  spy.set_result("ApplyFilter", -1);
  EXPECT_EQ(OV_SUCCESS, gige.ProcessImage());
  const void* published = W().depth_out;
  Params({{f::OV_BOOL_ENABLE_3D_UNDISTORT, 1}});
  // Same injected failure, other entry point: here the filter's result fails the pull.
  EXPECT_EQ(OV_E_PROCESS_IMAGE_FAILED, gige.ProcessImage3D());
  EXPECT_EQ(1u, log.Count("error|ProcessImage3D ApplyFilter. start"));
  // Injected results are undone by hand, so that the ROI failure below is the one failure in play.
  spy.set_result("ApplyFilter", 0);
  // A failing stage places nothing: the frame is not published.
  spy.set_result("ApplyRoiAndBinning", -3);
  W().depth_out = &g_handle_dummy;
  // Cleared first, since a successful pull sets it and one has already run in this test.
  W().placed = false;
  // The caller gets the general processing error, not the stage's own -3.
  EXPECT_EQ(OV_E_PROCESS_IMAGE_FAILED, gige.ProcessImage());
  EXPECT_EQ(&g_handle_dummy, W().depth_out);
  EXPECT_FALSE(W().placed);
  spy.set_result("ApplyRoiAndBinning", 0);
  (void)published;

  // 3-D pull: the ROI stage needs mask bit 1, undistortion bit 2.
  Calls();
  // 0x106 sets bits 1, 2 and 8. Bit 0 is clear, and ApplyDepthToZ is absent from the expected list
  // although its parameter is on.
  gige.m_process_mv_up = 0x106;
  EXPECT_EQ(OV_SUCCESS, gige.ProcessImage3D());
  std::vector<std::string> names;
  // Keeps the text before the first space, "ApplyFilter 1 ..." becoming "ApplyFilter"; a line
  // without a space is kept whole, as find then returns npos.
  for (const auto& l : Calls()) names.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ((std::vector<std::string>{"SetSrcImage", "SetProcessMark", "ApplyFilter", "ApplyRoiAndBinning",
                                      "ApplyUndistort", "GetDstImage"}),
            names);
  EXPECT_EQ(nullptr, W().rgb_out);

  // Stage functions missing: 25 before anything runs.
  auto saved = qv_ApplyFilter;
  // One missing function is enough, and both entry points must notice it before SetSrcImage. The
  // pointer is global, so it has to be put back for the tests that follow.
  qv_ApplyFilter = nullptr;
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, gige.ProcessImage());
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, gige.ProcessImage3D());
  EXPECT_TRUE(Calls().empty());
  qv_ApplyFilter = saved;
  // The Nok6 conversion is not in this library build.
  gige.m_device_type = OV_DEVICE_NOK6;
  // Keeps ProcessData off the finished-depth path, which would succeed without any conversion.
  Params({{f::OV_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0}});
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, gige.ProcessData());
  EXPECT_EQ(1u, log.Count("error|ProcessNok6Image  get func failed from dll when process image. start"));
}

// A 2-D step that fails loses the 2-D image alone: depth and amplitude of the
// same frame are published and the frame succeeds; a frame of the 2-D image
// alone fails as before, publishing nothing.
TEST_F(FrameProcess, AFailedTwoDStepLosesTheTwoDImageOnly) {
  camtest::LogCapture log;
  struct Case {
    const char* step;
    // Kept apart from `step` because the spellings can differ: ApplyRgbtoD is logged as
    // ApplyRgbToD.
    const char* line;  // what the log names it
    int mask;
    // Chosen so that the step is reached. Results are injected by name, so the ApplyUndistort row
    // has depth flag 0: no 3-D undistortion runs that would fail along with the 2-D one.
    uint32_t tof_flag, rgb_flag, encode;
    bool runs_alone;  // the step runs for a 2-D image alone too
  } cases[] = {
      {"ApplyConvertColor", "ProcessImage ApplyConvertColor", 0xf0, 0, 2, 5, true},
      {"ApplyUndistort", "ProcessImage ApplyUndistort", 0xf0, 0, 2, 4, true},
      {"ApplyRgbtoD", "ProcessImage ApplyRgbToD", 0xfff, 9, 1, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    gige.m_process_mv_up = c.mask;
    gige.m_image_process_info.tof_process_flag = c.tof_flag;
    gige.m_image_process_info.rgb_process_flag = c.rgb_flag;
    gige.m_device->info().rgb_encode_type = c.encode;
    // The 3-D streams are switched on again because the second half of the previous row may have
    // turned them off.
    Params({{f::OV_BOOL_ENABLE_3D_DEPTH_STREAM, 1},
            {f::OV_BOOL_ENABLE_3D_AMP_STREAM, 1},
            {f::OV_BOOL_ENABLE_2D_STREAM, 1}});
    spy.set_result(c.step, -1);
    W().placed = false;
    // A stale pointer must not survive the failed step: the marker has to become null, not stay.
    W().rgb_out = &g_handle_dummy;
    EXPECT_EQ(OV_SUCCESS, gige.ProcessImage());
    EXPECT_TRUE(W().placed);
    EXPECT_NE(nullptr, W().depth_out);
    EXPECT_NE(nullptr, W().amp_out);
    EXPECT_EQ(nullptr, W().rgb_out);
    EXPECT_LE(1u, log.Count(c.line));
    if (c.runs_alone) {
      // Leaves the 2-D stream as the only one on, with the step still failing, so nothing remains
      // to publish.
      Params({{f::OV_BOOL_ENABLE_3D_DEPTH_STREAM, 0}, {f::OV_BOOL_ENABLE_3D_AMP_STREAM, 0}});
      W().placed = false;
      EXPECT_EQ(OV_E_PROCESS_IMAGE_FAILED, gige.ProcessImage());
      EXPECT_FALSE(W().placed);
    }
    // Otherwise this step would go on failing in the rows and tests after it.
    spy.set_result(c.step, 0);
    Calls();
  }
}
