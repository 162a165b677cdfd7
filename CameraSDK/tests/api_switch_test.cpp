// Library-wide switches against the recording depth-processing library (this
// program runs with it on LD_LIBRARY_PATH), and the same switches without
// any depth-processing library: a copy of this program where its RUNPATH
// reaches none. The GPU choice and the opening's set-up are once per
// process, so the tests of them run in a process of their own.
#include <dlfcn.h>

#include <fstream>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "jpeg_decode.h"
#include "lib_loader.h"
#include "ov_child.h"
#include "loader_util.h"
#include "ov_camera_api.h"
#include "ptp.h"
#include "zt_log.h"

namespace {

using namespace ZTAPI;

// Tests of process-wide switches, each judged by what the recording library was told, by the log
// lines written and by the flags left behind. Spy looks up the recording entry points in the
// library handle the SDK's own loader holds, so both talk to the same copy. A usual test clears
// the record, calls a switch and compares the whole record text. REQUIRE_SPY skips a test in the
// copy that runs without the library, while the NoLibrary tests hand themselves over to that copy.
// Switches that can be set once per process are tested behind FreshProcessForThisTest, and the
// other tests put shared modes back.
struct Spy {
  const char* (*calls)() = nullptr;
  void (*clear)() = nullptr;
  void (*set_result)(const char*, int) = nullptr;
  Spy() {
    void* h = LibKarvondLoader::GetInstance()->lib_handle;
    if (!h) return;
    calls = reinterpret_cast<const char* (*)()>(dlsym(h, "KarvondSpy_Calls"));
    clear = reinterpret_cast<void (*)()>(dlsym(h, "KarvondSpy_Clear"));
    set_result = reinterpret_cast<void (*)(const char*, int)>(dlsym(h, "KarvondSpy_SetResult"));
  }
  // Must hold before the pointers are used: without the library, or with one that lacks a
  // KarvondSpy entry, some stay null and Calls() would call through null.
  bool ok() const { return calls && clear && set_result; }
  std::string Calls() const { return calls(); }
};

// The skip stands before the assertion because ok() is false without the library, and the test
// would fail there instead of being skipped. Both leave the enclosing function, so this belongs
// directly in a test body.
#define REQUIRE_SPY(spy)                                                            \
  Spy spy;                                                                          \
  if (camtest::WithoutKarvond()) GTEST_SKIP() << "runs with the recording library"; \
  ASSERT_TRUE(spy.ok()) << "the recording libKarvond is not on LD_LIBRARY_PATH"

TEST(Switches, VersionTexts) {
  EXPECT_STREQ("2.4.70,20260911_18", ZtGetApiVersion());
  // EXPECT_EQ on two char pointers compares addresses, not characters, so a text built anew on
  // each call would fail here.
  EXPECT_EQ(ZtGetApiVersion(), ZtGetApiVersion()) << "one constant text";
}

TEST(Switches, GpuChoiceIsMadeOnce) {
  if (!ovtest::FreshProcessForThisTest()) return;
  REQUIRE_SPY(spy);
  spy.clear();
  camtest::LogCapture log;
  EXPECT_EQ(OV_SUCCESS, ZtSetGpuEnable(true));
  EXPECT_EQ("SetEnableGpu 1\n", spy.Calls());
  EXPECT_EQ(1u, log.Count("info|GPU initialized with status: 1"));
  // The refusal does not depend on the value: the first choice, true, has used up the only one.
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, ZtSetGpuEnable(false));
  EXPECT_EQ(1u, log.Count("error|gpu init must before open device"));
  EXPECT_EQ("SetEnableGpu 1\n", spy.Calls()) << "the second choice never reaches the library";
  // The opening leaves the choice alone and fixes the thread count.
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  // Drops the SetEnableGpu line of the first choice, so that the search below sees only what the
  // opening itself sends.
  spy.clear();
  // The open fails for want of a device, yet its set-up calls have reached the library by then.
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtOpenDevice(0, "0", &h, &info));
  EXPECT_NE(std::string::npos, spy.Calls().find("SetParallelThread 1\n"));
  EXPECT_EQ(std::string::npos, spy.Calls().find("SetEnableGpu"));
}

TEST(Switches, OpeningFixesTheChoicesNotMade) {
  if (!ovtest::FreshProcessForThisTest()) return;
  REQUIRE_SPY(spy);
  spy.clear();
  ASSERT_EQ(OV_SUCCESS, ZtSetParallelThread(3));
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtOpenDevice(0, "0", &h, &info));
  std::string calls = spy.Calls();
  // Position 0 means the record starts with these two lines: the caller's 3 first, then the GPU
  // choice the opening makes as off because nobody made one.
  EXPECT_EQ(0u, calls.find("SetParallelThread 3\nSetEnableGpu 0\n")) << calls;
  EXPECT_EQ(std::string::npos, calls.find("SetParallelThread 1")) << "the user's count stays";
  EXPECT_NE(std::string::npos, calls.find("SetLogPath")) << "the log was set up";
  EXPECT_TRUE(is_log_init.load());
  struct stat st;
  EXPECT_EQ(0, stat("log/ov_camera.log", &st));
  // Capturing starts after the opening, so the count covers the refused choice alone.
  camtest::LogCapture log;
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, ZtSetGpuEnable(true));
  EXPECT_EQ(1u, log.Count("gpu init must before open device"));
}

TEST(Switches, ThreadsOpenCvAndGpuQuery) {
  REQUIRE_SPY(spy);
  spy.clear();
  // Each row names the one line the library must record and the code the caller gets. The count -2
  // is passed on as it is, with no range check before the library, and the -3 set for
  // SetLoadOpenCV comes back unchanged.
  struct Case {
    std::function<int()> call;
    const char* reaches;
    int result;
  } cases[] = {
      {[] { return ZtSetParallelThread(4); }, "SetParallelThread 4", 0},
      {[] { return ZtSetParallelThread(-2); }, "SetParallelThread -2", 0},
      {[] { return ZtSetLoadCv(true); }, "SetLoadOpenCV 1", -3},
      {[] { return ZtSetLoadCv(false); }, "SetLoadOpenCV 0", -3},
  };
  spy.set_result("SetLoadOpenCV", -3);
  for (const Case& c : cases) {
    spy.clear();
    // Set again after each clear, so that a row does not rest on clear() keeping the answers.
    spy.set_result("SetLoadOpenCV", -3);
    EXPECT_EQ(c.result, c.call());
    EXPECT_EQ(std::string(c.reaches) + "\n", spy.Calls());
  }
  EXPECT_TRUE(is_parallel_init.load());
  // Starts as true, so the false read below proves that the query wrote it.
  bool gpu = true;
  spy.set_result("GetGpuEnable", 0);
  EXPECT_EQ(OV_SUCCESS, ZtGetGpuEnable(&gpu));
  EXPECT_FALSE(gpu);
  spy.set_result("GetGpuEnable", 1);
  EXPECT_EQ(OV_SUCCESS, ZtGetGpuEnable(&gpu));
  EXPECT_TRUE(gpu);
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtGetGpuEnable(nullptr));
}

TEST(Switches, JpegDecodeMethod) {
  REQUIRE_SPY(spy);
  camtest::LogCapture log;
  spy.set_result("GetGpuEnable", 0);
  // The rows run in order on one shared mode. Refused methods must leave it at 0, method 1 then
  // moves it, and method 0 brings it back, which shows that 0 is a real choice and not just the
  // starting value.
  struct Case {
    int method;
    int result;
    const char* line;  // the one line written, or null for none
    int mode_after;
  } cases[] = {
      {4, OV_E_INPUT_ILLEGAL, nullptr, 0},
      {-1, OV_E_INPUT_ILLEGAL, nullptr, 0},
      {INT32_MIN, OV_E_INPUT_ILLEGAL, nullptr, 0},
      {3, OV_E_INPUT_ILLEGAL, "warning|ZtSetGpuEnable first.", 0},
      {2, OV_E_NOT_SUPPORT, "error|load rkmpp.so failed.", 0},
      {1, OV_SUCCESS, "warning|JPEG_DECODE_METHOD: 1", 1},
      {0, OV_SUCCESS, "warning|JPEG_DECODE_METHOD: 0", 0},
  };
  // The row for method 2 expects a failed load, so a decoder library within reach would make that
  // row meaningless.
  ASSERT_EQ(nullptr, LibRkmppLoader::GetInstance()->lib_handle) << "no MPP decoder on the path";
  for (const Case& c : cases) {
    log.Clear();
    EXPECT_EQ(c.result, ZtSetJpegDecodeMethod(c.method)) << c.method;
    if (c.line)
      EXPECT_EQ(std::vector<std::string>{c.line}, log.Lines()) << c.method;
    else
      EXPECT_TRUE(log.Lines().empty()) << c.method;
    EXPECT_EQ(c.mode_after, g_jpeg_decode_mode.load()) << c.method;
  }
  // With the GPU on in the library, method 3 is taken.
  spy.set_result("GetGpuEnable", 1);
  EXPECT_EQ(OV_SUCCESS, ZtSetJpegDecodeMethod(3));
  EXPECT_EQ(3, g_jpeg_decode_mode.load());
  // The mode belongs to the process, so a 3 left here would be seen by tests that run later in it.
  ZtSetJpegDecodeMethod(0);
}

std::atomic<int> g_clock_calls{0};
// The two clocks serve as distinct addresses: the test below compares the installed pointer with
// them.
void clockA(long long* s, long* ns) {
  ++g_clock_calls;
  *s = 1;
  *ns = 2;
}
void clockB(long long* s, long* ns) {
  *s = 3;
  *ns = 4;
}

TEST(Switches, PtpEnableAndClock) {
  bool on = false;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtGetPtpEnable(nullptr));
  // Goes both ways and ends on false, so PTP is left off for later tests.
  for (bool v : {false, true, false}) {
    EXPECT_EQ(OV_SUCCESS, ZtSetPtpEnable(v));
    EXPECT_EQ(OV_SUCCESS, ZtGetPtpEnable(&on));
    EXPECT_EQ(v, on);
  }
  camtest::LogCapture log;
  // The rows depend on their order. A second clock is turned down while one is installed, although
  // the call still answers OV_SUCCESS, so only the log line and the pointer show it. After null
  // removes clockA, the same clockB is accepted. The last row leaves no callback behind.
  struct Case {
    OvPtpClockCallback f;
    const char* line;
    OvPtpClockCallback installed;
  } cases[] = {
      {clockA, "warning|setPtpClockCallBack set ptp clock callback", clockA},
      {clockB, "warning|setPtpClockCallBack ptp clock callback can not be set again", clockA},
      {nullptr, "warning|setPtpClockCallBack ptp clock callback is unset, use system clock", nullptr},
      {clockB, "warning|setPtpClockCallBack set ptp clock callback", clockB},
      {nullptr, "warning|setPtpClockCallBack ptp clock callback is unset, use system clock", nullptr},
  };
  for (const Case& c : cases) {
    log.Clear();
    EXPECT_EQ(OV_SUCCESS, ZtSetPtpClockCallback(c.f));
    EXPECT_EQ(std::vector<std::string>{c.line}, log.Lines());
    EXPECT_EQ(c.installed, PtpManager::ptpClockCallBack.load());
    // The flag and the pointer are separate atomics and must agree after every row.
    EXPECT_EQ(c.installed != nullptr, PtpManager::ptpClockSeted.load());
  }
}

// ---- without any depth-processing library ----

TEST(NoLibrary, GpuChoiceAnswersTheWarningEveryTime) {
  // The name is passed as text and must match this test's suite and name, so a rename has to
  // change both.
  if (!camtest::WithoutKarvond()) return camtest::RunWithoutKarvond("NoLibrary.GpuChoiceAnswersTheWarningEveryTime");
  ASSERT_EQ(nullptr, LibKarvondLoader::GetInstance()->lib_handle);
  camtest::LogCapture log;
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, ZtSetGpuEnable(true));
  // A choice that could not be made does not use up the single one: is_gpu_init stays false, and
  // the third call with another value gets the same warning, not the logic error.
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, ZtSetGpuEnable(true)) << "the later calls too";
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, ZtSetGpuEnable(false));
  EXPECT_FALSE(is_gpu_init.load());
  EXPECT_EQ(0u, log.Count("gpu init must before open device"));
  // Starts as true to show that a failing query still writes false.
  bool gpu = true;
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, ZtGetGpuEnable(&gpu));
  EXPECT_FALSE(gpu);
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, ZtSetParallelThread(2));
  // The thread count is marked as chosen even though the call answered with the warning.
  EXPECT_TRUE(is_parallel_init.load());
  EXPECT_EQ(OV_SUCCESS, ZtSetLoadCv(true));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtSetJpegDecodeMethod(3));
  EXPECT_EQ(OV_SUCCESS, ZtSetJpegDecodeMethod(1));
  ZtSetJpegDecodeMethod(0);
}

TEST(NoLibrary, OpeningFirstThenTheGpuChoice) {
  if (!camtest::WithoutKarvond()) return camtest::RunWithoutKarvond("NoLibrary.OpeningFirstThenTheGpuChoice");
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtOpenDevice(2, "sn", &h, &info));
  camtest::LogCapture log;
  // With the library, a GPU choice after an opening is a call-order error; without it, the load
  // warning comes first.
  EXPECT_EQ(OV_W_LOAD_KARVONDLIB_ERROR, ZtSetGpuEnable(true));
  EXPECT_TRUE(is_log_init.load()) << "the log is set up without the library";
}

}  // namespace
