// Log line object, the repeated-failure rules and the "ztsdk" logging set-up.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "ov_child.h"
#include "spdlog_stream.h"
#include "zt_log.h"

namespace {

// A failure site of the counter rule, as library code writes it.
bool checkSite(bool ok) {
  // One counter per thread, kept between calls and so also between tests on the main thread. Each
  // test using this site there ends with a success, which closes the run of failures; otherwise
  // its count would leak into the next test.
  static thread_local int save_log = 0;
  if (!ok) {
    OV_REPEAT_FAIL(save_log, "site failed");
    return false;
  }
  // Takes the same counter and text as the failure branch, so the closing line names the failure
  // that ended.
  OV_REPEAT_OK(save_log, "site failed");
  return true;
}

bool onceSite(bool ok) {
  // True means that the next failure is still to be reported as an error. A failure uses this up
  // and a success restores it.
  static thread_local bool is_save_log = true;
  if (!ok) {
    OV_ONCE_FAIL(is_save_log, "once failed");
    return false;
  }
  OV_ONCE_OK(is_save_log);
  return true;
}

// A function of its own, so that the prefix shows its name instead of TestBody. Nothing is
// streamed, yet a line is still written.
void emptyMessage() { LOG_I; }

}  // namespace

TEST(SpdlogStream, CarriesLevelSourceAndFunctionPrefix) {
  camtest::LogCapture cap;
  LOG_W << "value " << 42;
  auto lines = cap.Lines();
  ASSERT_EQ(1u, lines.size());
  // Captured lines read "level|text". The function prefix is TestBody because gtest turns every
  // test into a method of that name.
  EXPECT_EQ("warning|TestBody value 42", lines[0]);
  emptyMessage();
  EXPECT_EQ("info|emptyMessage ", cap.Lines().back());
}

TEST(SpdlogStream, NoDefaultLoggerWritesNothing) {
  {
    camtest::LogCapture former;  // the logger that was the default before
    spdlog::set_default_logger(nullptr);
    // Both streams are captured, so a fallback that printed the line to the console would be
    // noticed too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    { OV_LOG_RAW(ZTAPI::LOG_ERROR) << "dropped"; }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, out.find("dropped")) << out;
    EXPECT_EQ(std::string::npos, err.find("dropped")) << err;
    EXPECT_EQ(0u, former.Count("dropped"));
  }
  // With a default logger the same line arrives.
  camtest::LogCapture cap;
  { OV_LOG_RAW(ZTAPI::LOG_ERROR) << "kept"; }
  EXPECT_EQ(1u, cap.Count("kept"));
}

// Needs a process in which the logging set-up has not run. That holds because the tests that make
// the set-up do so in processes of their own.
TEST(SpdlogStream, BeforeSetUpInfoGoesToConsoleAndDebugDoesNot) {
  testing::internal::CaptureStdout();
  LOG_I << "visible-info";
  LOG_D << "hidden-debug";
  spdlog::default_logger()->flush();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("visible-info"));
  EXPECT_EQ(std::string::npos, out.find("hidden-debug"));
}

TEST(RepeatedFailure, CounterRuleSequences) {
  struct Case {
    std::string pattern;  // F = failure, S = success
    size_t info, start, stop;
    std::string stop_text;
  };
  // Every failure writes an info line, and the first of a run also writes an error line ending in
  // "start". A success writes the stop line only after two or more failures, so "FS" has none. In
  // "FFSFFS" the count begins again after the first success: 4 info lines, 2 starts and 2 stops,
  // each with count 2.
  const Case cases[] = {
      {"FS", 1, 1, 0, ""},
      {"FFFS", 3, 1, 1, "checkSite site failed. stop,all count:3"},
      {"FFSFFS", 4, 2, 2, "checkSite site failed. stop,all count:2"},
      {"SSS", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    camtest::LogCapture cap;
    for (char ch : c.pattern) checkSite(ch == 'S');
    // The level is part of the searched text, so the error line with the same message is not
    // counted here.
    EXPECT_EQ(c.info, cap.Count("info|checkSite site failed")) << c.pattern;
    EXPECT_EQ(c.start, cap.Count("error|checkSite site failed. start")) << c.pattern;
    EXPECT_EQ(c.stop, cap.Count(". stop,all count:")) << c.pattern;
    if (!c.stop_text.empty()) EXPECT_EQ("warning|" + c.stop_text, cap.Lines().back());
  }
}

// Hidden info lines still count: only the first failure shows, yet the stop line reports 2.
TEST(RepeatedFailure, WarnLevelHidesInfoKeepsStartAndStop) {
  camtest::LogCapture cap(spdlog::level::warn);
  checkSite(false);
  checkSite(false);
  checkSite(true);
  auto lines = cap.Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("error|checkSite site failed. start", lines[0]);
  EXPECT_EQ("warning|checkSite site failed. stop,all count:2", lines[1]);
}

TEST(RepeatedFailure, CountersArePerThread) {
  camtest::LogCapture cap;
  checkSite(false);
  checkSite(false);
  // The new thread has its own counter at 0, so its success ends no run. The main thread's two
  // failures stay counted until its own success below.
  std::thread([] { checkSite(true); }).join();  // another thread's success
  EXPECT_EQ(0u, cap.Count(". stop"));
  checkSite(true);
  EXPECT_EQ(1u, cap.Count(". stop,all count:2"));
}

TEST(RepeatedFailure, OnceFlagRule) {
  camtest::LogCapture cap;
  onceSite(false);
  onceSite(false);
  EXPECT_EQ(2u, cap.Count("info|onceSite once failed"));
  EXPECT_EQ(1u, cap.Count("error|onceSite once failed"));
  // The success restores the flag without writing a stop line, so the next failure is an error
  // again and the error count rises from 1 to 2.
  onceSite(true);
  onceSite(false);
  EXPECT_EQ(2u, cap.Count("error|onceSite once failed"));
  EXPECT_EQ(0u, cap.Count("stop"));
}

// The logging set-up is made once per process: each case that makes it
// runs in a process of its own.
TEST(ZtSetInfoOutput, CreatesRotatingFileWithPatternAndKeepsLevelOnly) {
  // A false result means the body must not run in this process, so the test returns at once.
  if (!ovtest::FreshProcessForThisTest()) return;
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(2, false, nullptr));
  struct stat st {};
  ASSERT_EQ(0, stat("./log", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0775u, st.st_mode & 0777 & ~0u) << std::oct << (st.st_mode & 0777);
  LOG_E << "an error line";
  LOG_W << "a warning line";  // below level 2 (error)
  // Only the level of this second call takes effect. The other path and the console flag are
  // ignored, as the checks on the file text and the single sink below confirm.
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(0, true, "/nonexistent/other"));
  LOG_I << "info after level change";
  spdlog::default_logger()->flush();
  // Leaves time for lines still on their way to the file before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string text = camtest::FileText("./log/ov_camera.log");
  // The level letter stands directly before the date, and milliseconds follow a comma. The source
  // file appears without its directories, then a number in brackets and the function name.
  std::regex line(R"(\[E\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \d+\] log_test\.cpp \[\d+\] TestBody an error line)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_EQ(std::string::npos, text.find("a warning line"));
  EXPECT_NE(std::string::npos, text.find("ZtSetInfoOutputSpdlog has already been set, print_level: 2 -> 0"));
  EXPECT_NE(std::string::npos, text.find("] log_test.cpp [")) << text;
  EXPECT_NE(std::string::npos, text.find("TestBody info after level change"));
  EXPECT_EQ("ztsdk", spdlog::default_logger()->name());
  EXPECT_EQ(1u, spdlog::default_logger()->sinks().size());  // no console added later
}

// Library threads write lines while the first set-up replaces the default
// logger: every line goes to the old logger or to "ztsdk", none to a freed one.
TEST(ZtSetInfoOutput, LinesWrittenWhileTheLoggerIsReplaced) {
  if (!ovtest::FreshProcessForThisTest()) return;
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      for (long n = 0; !stop.load(); ++n) {
        if (ZTAPI::LogEnabled(ZTAPI::LOG_ERROR)) LOG_E << "writer " << t << " line " << n;
        // Succeeds on every third round, so each writer keeps producing runs of two failures and
        // also sends start and stop lines through the logger being replaced.
        checkSite(n % 3 == 0);
        written++;
      }
    });
  // Gives up after 5000 waits of 1 ms, so stalled writers cannot hang the test. The caller has to
  // check the count itself.
  auto waitFor = [&](long count) {
    for (int i = 0; i < 5000 && written.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Before the set-up the writers' lines go to the console. They are captured to keep them out of
  // the test output, and the text is thrown away.
  testing::internal::CaptureStdout();
  waitFor(300);
  const long before = written.load();
  const OV_STATE r = ZtSetInfoOutput(0, false, nullptr);
  // The target is computed once, from the count after the set-up returned, so at least 300 further
  // rounds are awaited with the new logger in place.
  waitFor(written.load() + 300);
  stop = true;
  // The writers are joined before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  for (auto& w : writers) w.join();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(OV_SUCCESS, r);
  EXPECT_GE(before, 300);
  EXPECT_EQ("ztsdk", spdlog::default_logger()->name());
  spdlog::default_logger()->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(std::string::npos, camtest::FileText("./log/ov_camera.log").find("] log_test.cpp ["))
      << "no line after the set-up";
}

TEST(ZtSetInfoOutput, DirectoryTextIsCompletedWithSlash) {
  if (!ovtest::FreshProcessForThisTest()) return;
  // The text ends in a single backslash. It must act as a separator and not become part of the
  // folder's name, so the file is expected in "logs/".
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(0, false, "logs\\"));
  struct stat st {};
  EXPECT_EQ(0, stat("logs/ov_camera.log", &st));
}

TEST(ZtSetInfoOutput, UncreatableDirectoryFallsBackToDefault) {
  if (!ovtest::FreshProcessForThisTest()) return;
  // The parent folders do not exist. The call still reports success, and the file appears in the
  // default folder "log".
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(0, false, "missing/parent/dir"));
  struct stat st {};
  EXPECT_EQ(0, stat("log/ov_camera.log", &st));
}

TEST(ZtSetInfoOutput, UnusableLogFileFailsAndAllowsRetry) {
  if (!ovtest::FreshProcessForThisTest()) return;
  ASSERT_EQ(0, mkdir("bad", 0775));
  ASSERT_EQ(0, mkdir("bad/ov_camera.log", 0775));  // a directory where the file must go
  EXPECT_EQ(OV_E_FILE_INVALID, ZtSetInfoOutput(0, false, "bad"));
  // The failed attempt does not count as the one set-up of the process, so a usable folder is
  // still accepted.
  EXPECT_EQ(OV_SUCCESS, ZtSetInfoOutput(0, false, "good"));
}

// A working folder where no log folder can be made ("log" is a file, which
// holds for root too): the set-up fails, and the console logger that keeps
// the lines prints what the file would have kept, no more.
TEST(ZtSetInfoOutput, WithoutALogFileTheConsoleKeepsTheAskedLevel) {
  if (!ovtest::FreshProcessForThisTest()) return;
  {
    std::ofstream f("log");
    f << "a file, not a folder";
  }
  struct Case {
    int given;
    const char* hidden;  // the highest level not printed
    const char* shown;   // the lowest level printed
  };
  // Each set-up fails again but must still apply its level to the console. The order 1, 2, 0
  // raises the level and then lowers it, so a level that could only rise would be caught. Checking
  // the two levels at the border is enough, because levels are ordered.
  for (Case c : {Case{1, "info", "warning"}, Case{2, "warning", "error"}, Case{0, "debug", "info"}}) {
    SCOPED_TRACE(c.given);
    testing::internal::CaptureStdout();
    EXPECT_EQ(OV_E_FILE_INVALID, ZtSetInfoOutput(c.given, false, nullptr));
    LOG_D << "line at debug";
    LOG_I << "line at info";
    LOG_W << "line at warning";
    LOG_E << "line at error";
    spdlog::default_logger()->flush();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find(std::string("line at ") + c.hidden)) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("line at ") + c.shown)) << out;
  }
  // A later set-up in a usable folder still takes over.
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(1, false, "good"));
  EXPECT_EQ("ztsdk", spdlog::default_logger()->name());
}

TEST(ZtSetInfoOutput, LevelMappingAndUserLines) {
  if (!ovtest::FreshProcessForThisTest()) return;
  struct Case {
    int given;
    spdlog::level::level_enum level;
  };
  // The first set-up uses a negative level other than -1, which shows that -3 also maps to debug.
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(-3, false, nullptr));
  EXPECT_EQ(spdlog::level::debug, spdlog::default_logger()->level());
  for (Case c : {Case{0, spdlog::level::info}, Case{1, spdlog::level::warn}, Case{2, spdlog::level::err},
                 Case{3, spdlog::level::off}, Case{-1, spdlog::level::debug}}) {
    ZtSetInfoOutput(c.given, false, nullptr);
    EXPECT_EQ(c.level, spdlog::default_logger()->level()) << c.given;
  }
  // Back to info after the loop ended at debug, so that the user line of level -1 further down is
  // filtered out.
  ZtSetInfoOutput(0, false, nullptr);
  // A null text is accepted and leaves a line with nothing after "USERLOG:".
  EXPECT_EQ(OV_SUCCESS, ZtLog(nullptr));
  EXPECT_EQ(OV_SUCCESS, ZtLog("hello"));
  EXPECT_EQ(OV_SUCCESS, ZtLogEx("negative", -1));
  EXPECT_EQ(OV_SUCCESS, ZtLogEx("as error", 2));
  spdlog::default_logger()->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string text = camtest::FileText("./log/ov_camera.log");
  EXPECT_NE(std::string::npos, text.find("] USERLOG:\n"));
  // The file holds a zero byte after the text. It is appended as a char because a string literal
  // would end at it.
  EXPECT_NE(std::string::npos, text.find(std::string("USERLOG:hello") + '\0'));
  EXPECT_EQ(std::string::npos, text.find("negative"));
  EXPECT_NE(std::string::npos, text.find("print_level: 3 -> -1")) << "a level above 2 is kept as given";
  EXPECT_NE(std::string::npos, text.find("[EUSERLOG") == std::string::npos ? text.find("USERLOG:as error") : 0);
}

TEST(ZtSetInfoOutput, RotationLimits) {
  if (!ovtest::FreshProcessForThisTest()) return;
  int v = 0;
  struct Case {
    int set, expect;
  };
  // Counts below 1 become 1, and other values are kept.
  for (Case c : {Case{0, 1}, Case{-4, 1}, Case{7, 7}}) {
    ZtSetMaxLogFile(c.set);
    ZtGetMaxLogFile(&v);
    EXPECT_EQ(c.expect, v);
  }
  // Zero and negative sizes become 52428800 bytes, which is 50 * 1024 * 1024. A positive size such
  // as 4096 is taken as given.
  for (Case c : {Case{-5, 52428800}, Case{0, 52428800}, Case{4096, 4096}}) {
    ZtSetMaxLogFileSize(c.set);
    ZtGetMaxLogFileSize(&v);
    EXPECT_EQ(c.expect, v);
  }
  // The limits reach the first set-up: 2 files of 4096 bytes.
  ZtSetMaxLogFile(2);
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(0, false, nullptr));
  // With the prefix a line has at least 75 characters, so 400 lines make some 30000 bytes, over
  // seven times the limit of 4096. A third numbered file would therefore appear if the count of 2
  // were not kept.
  for (int i = 0; i < 400; ++i) LOG_I << "filler line number " << i;
  spdlog::default_logger()->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  struct stat st {};
  EXPECT_EQ(0, stat("log/ov_camera.1.log", &st));
  EXPECT_EQ(0, stat("log/ov_camera.2.log", &st));
  EXPECT_NE(0, stat("log/ov_camera.3.log", &st));
}

TEST(KarvondLog, LevelsOfForwardedLines) {
  camtest::LogCapture cap;
  struct Case {
    int level;
    const char* expect;  // null: nothing written
  };
  // Negative levels become debug and level 3 writes nothing. The expected text has no function
  // prefix, unlike lines written with LOG_I and its siblings.
  for (Case c : {Case{-2, "debug|a line"}, Case{0, "info|a line"}, Case{1, "warning|a line"}, Case{2, "error|a line"},
                 Case{3, nullptr}}) {
    cap.Clear();
    ZTAPI::KarvondLogCallback("a line", c.level, nullptr);
    if (c.expect) {
      // Must be an ASSERT, since the next line reads the first element.
      ASSERT_EQ(1u, cap.Lines().size());
      EXPECT_EQ(c.expect, cap.Lines()[0]);
    } else {
      EXPECT_TRUE(cap.Lines().empty());
    }
  }
  cap.Clear();
  ZTAPI::KarvondLogCallback(nullptr, 0, nullptr);
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(KarvondLog, BoundLibraryIsToldAtSetUp) {
  if (!ovtest::FreshProcessForThisTest()) return;
  std::string path_seen;
  // Starts at a value no case uses, so a set-up that never calls set_log_path is noticed.
  int level_seen = -9;
  bool callback_set = false;
  // Stands in for the bound library. Its functions write into locals of this test by reference, so
  // the set-up has to call them before the test returns.
  ZTAPI::KarvondLogBinding b;
  b.loaded = true;
  b.set_log_path = [&](const char* p, int level, bool) {
    path_seen = p ? p : "null";
    level_seen = level;
    return 0;
  };
  b.set_log_callback = [&](void (*cb)(const char*, int, void*), void*) {
    callback_set = cb == &ZTAPI::KarvondLogCallback;
    return 0;
  };
  b.get_lib_version = [] { return "9.9.9"; };
  // Installed before the set-up, which is the step that hands the path, level and callback to the
  // library.
  ZTAPI::SetKarvondLogBinding(b);
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(1, false, "klog"));
  // The library gets the folder as the caller wrote it, without an added slash.
  EXPECT_EQ("klog", path_seen);
  EXPECT_EQ(1, level_seen);
  EXPECT_TRUE(callback_set);
  spdlog::default_logger()->flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string text = camtest::FileText("klog/ov_camera.log");
  EXPECT_NE(std::string::npos, text.find("Karvond version:9.9.9"));
  EXPECT_EQ(std::string::npos, text.find("load Karvond failed"));
}
