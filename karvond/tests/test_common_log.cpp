// Library log, version text and process switches.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ov_child.h"
#include "ov_common_function.h"
#include "ov_common_inside.h"

namespace {

// Drives the log settings, sink registration and log macros, then checks the version text and
// process-wide switches, and finally the row-parallel loops. Output is observed in two ways:
// captured stdout, or sinks that append delivered lines to file-level vectors. Those vectors
// outlive a test, so tests clear them before the calls they judge. Thresholds, sinks, paths and
// thread counts are process state too, which is why cases about first-use behaviour run in a fresh
// process and checks of load-time values come before the setters.
struct Record {
  std::string text;
  int level;
  void* key;
};
std::vector<Record> g_lines;
// Copies the text into a std::string, so a record stays readable after the callback returns. The
// push takes no lock, so lines must not arrive from several threads at once.
void Sink(const char* text, int level, void* key) { g_lines.push_back({text, level, key}); }
// A separate store shows which of the two sinks received a line after a replacement.
std::vector<Record> g_lines2;
void Sink2(const char* text, int level, void* key) { g_lines2.push_back({text, level, key}); }

// Drops the newlines and adds no empty entry for a final one: "a\nb\n" gives {"a", "b"}, and empty
// input gives an empty vector. The vector's size can therefore be compared with the number of
// printed lines.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < s.size()) {
    size_t e = s.find('\n', b);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// The text after "file[line] " of a log line.
std::string AfterPosition(const std::string& line) {
  // Cuts at the first "] ", so "x.cpp[12] Fn: msg" becomes "Fn: msg"; the checks then survive
  // shifted line numbers. Text without the marker comes back whole.
  size_t p = line.find("] ");
  return p == std::string::npos ? line : line.substr(p + 2);
}

// A named function, because the line prefix carries the name of the function that logs.
void LogFromHelper() { LOGW("a", 1, " ", 2.5, true, static_cast<const char*>(nullptr), 'x', -7); }

}  // namespace

TEST(KarvondLog, FirstSetLogPathPrintsOnlyTheBannerThenTheSettingsLine) {
  // The first log settings of a process are kept for good: a fresh process.
  ovtest::InFreshProcess([] {
    testing::internal::CaptureStdout();
    SetLogPath("/tmp", 0, true);
    auto first = SplitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(first.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(first[0].rfind("ov_common_function.cpp[", 0), 0u) << first[0];
    EXPECT_EQ(AfterPosition(first[0]), "InitLog: Karvond Version:1.4.1,20260729_20");

    // gtest allows one stdout capture at a time, so the first had to be fetched before this
    // starts. The banner is already spent, leaving only the settings line.
    testing::internal::CaptureStdout();
    SetLogPath("/tmp", 0, true);
    auto second = SplitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(AfterPosition(second[0]), "SetLogPath: log path: /tmp level: 0 print_screen: 1");
    EXPECT_TRUE(qv::isInitLog());
  });
}

TEST(KarvondLog, ThresholdAboveTwoIsClampedAndSuppressesTheBannerForGood) {
  // The first log settings of a process are kept for good: a fresh process.
  ovtest::InFreshProcess([] {
    EXPECT_FALSE(qv::isInitLog());
    testing::internal::CaptureStdout();
    SetLogPath("/tmp", 5, true);
    EXPECT_EQ(qv::g_qv_log_level, 2);
    SetLogPath("/tmp", 0, true);  // settings line considered at threshold 2: not built
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The new threshold is stored although the call printed nothing: the line was judged against
    // the old value 2.
    EXPECT_EQ(qv::g_qv_log_level, 0);
  });
}

TEST(KarvondLog, NegativeThresholdIsStoredAndNothingGoesAnywhereWithoutSinkOrScreen) {
  // The first log settings of a process are kept for good: a fresh process.
  ovtest::InFreshProcess([] {
    testing::internal::CaptureStdout();
    // Only the upper end is clamped, so -3 stays. It lets the debug line through, but with no sink
    // and the screen off the line has nowhere to go.
    SetLogPath("/tmp", -3, false);
    LOGD("debug");
    EXPECT_EQ(qv::g_qv_log_level, -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    SetLogPath(nullptr, 0, true);  // null directory is accepted
    EXPECT_EQ(qv::g_qv_log_level, 0);
  });
}

TEST(KarvondLog, LineFormatStreamsValuesWithoutSeparators) {
  SetLogCallback(Sink, nullptr);
  g_lines.clear();
  LogFromHelper();
  ASSERT_EQ(g_lines.size(), 1u);
  const std::string& t = g_lines[0].text;
  EXPECT_EQ(t.rfind("test_common_log.cpp[", 0), 0u) << t;
  // The pieces join as a, 1, space, 2.5, 1 for true, nothing for the null string, x and -7.
  EXPECT_EQ(AfterPosition(t), "LogFromHelper: a1 2.51x-7");
  EXPECT_EQ(g_lines[0].level, 1);
}

TEST(KarvondLog, LevelsPassTheThresholdTable) {
  SetLogCallback(Sink, nullptr);
  // -3 and 7 lie outside the level range -1 to 2: the first passes all four lines, the second is
  // stored as 2 and passes only the error.
  const int thresholds[] = {-3, -1, 0, 1, 2, 7};
  for (int th : thresholds) {
    SetLogPath(nullptr, th, false);
    const int stored = th > 2 ? 2 : th;
    // Clearing after SetLogPath keeps its own settings line out of the comparison.
    g_lines.clear();
    LOGD("d");
    LOGI("i");
    LOGW("w");
    LOGE("e");
    std::vector<int> got;
    for (auto& r : g_lines)
      if (AfterPosition(r.text).find("log path") == std::string::npos) got.push_back(r.level);
    std::vector<int> want;
    // A line passes when the stored threshold is not above its level; threshold 1 gives {1, 2}.
    // Ascending order matches the order of the four log calls.
    for (int l = -1; l <= 2; ++l)
      if (stored <= l) want.push_back(l);
    EXPECT_EQ(got, want) << "threshold " << th;
  }
}

TEST(KarvondLog, DefaultThresholdDeliversOnlyWarningsAndErrors) {
  // The first log settings of a process are kept for good: a fresh process.
  ovtest::InFreshProcess([] {
    SetLogCallback(Sink, nullptr);
    g_lines.clear();
    LOGD("d");
    LOGI("i");
    LOGW("w");
    LOGE("e");
    // No SetLogPath ran here, so two lines mean a default threshold of 1. The assert also guards
    // the indexing below.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].level, 1);
    EXPECT_EQ(g_lines[1].level, 2);
  });
}

TEST(KarvondLog, SinkGetsNullKeyReplacesEarlierSinkAndSilencesStdout) {
  // The first log settings of a process are kept for good: a fresh process.
  ovtest::InFreshProcess([] {
    // Registered with a non-null address, so the null keys seen later prove that this pointer is
    // not handed to the sink.
    int user = 0;
    EXPECT_EQ(SetLogCallback(Sink, &user), 0);
    testing::internal::CaptureStdout();
    // The screen is requested here, yet a registered sink takes the lines instead; the request
    // takes effect once the sink is removed below.
    SetLogPath("/tmp", 0, true);
    LOGE("to the sink");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(g_lines.empty());
    for (auto& r : g_lines) EXPECT_EQ(r.key, nullptr);
    EXPECT_NE(g_lines.front().text.find("Karvond Version:"), std::string::npos);

    g_lines.clear();
    EXPECT_EQ(SetLogCallback(Sink2, &user), 0);
    LOGE("second");
    EXPECT_TRUE(g_lines.empty());
    ASSERT_EQ(g_lines2.size(), 1u);
    EXPECT_EQ(g_lines2[0].key, nullptr);
    // Size 1 shows that the second registration replaced the first entry and was not added beside
    // it.
    EXPECT_EQ(qv::g_qv_log_map.size(), 1u);

    // A null sink unregisters: the screen gets the lines again.
    EXPECT_EQ(SetLogCallback(nullptr, nullptr), 0);
    testing::internal::CaptureStdout();
    LOGE("screen");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("screen"), std::string::npos);
  });
}

TEST(KarvondSwitches, VersionTextUnderBothNames) {
  EXPECT_STREQ(GetLibVersion(), "1.4.1,20260729_20");
  EXPECT_STREQ(GetLibVerion(), GetLibVersion());
}

// One worker after load; sanitizer builds start with several, and the row
// loops run on that many threads.
TEST(KarvondSwitches, ThreadCountAfterLoadAndFollowsSetParallelThread) {
#ifdef OV_THREAD_SANITIZER
  const int start = qv::kCheckedBackendThreads;
#else
  const int start = 1;
#endif
  // Holds only while nothing in this process has called SetParallelThread yet.
  EXPECT_EQ(qv::g_qv_thread_num, start);
  EXPECT_EQ(cv::getNumThreads(), start);
  std::mutex m;
  std::set<std::thread::id> ids;
  qv::ParallelRows(64, [&](cv::Range) {
    // The body may run on several threads at once, and std::set does not allow concurrent inserts.
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
  });
#ifdef OV_THREAD_SANITIZER
  EXPECT_EQ(ids.size(), static_cast<size_t>(start));
#else
  EXPECT_FALSE(ids.empty());
#endif
  SetParallelThread(3);
  EXPECT_EQ(qv::g_qv_thread_num, 3);
  EXPECT_EQ(cv::getNumThreads(), 3);
}

TEST(KarvondSwitches, ConfigPathAppendsSeparatorEvenWhenPresent) {
  // Read before the loop, since SetConfigPath overwrites the first two paths.
  EXPECT_EQ(qv::G_QV_DEFAULT_PATH, "/userdata/default/");
  EXPECT_EQ(qv::G_QV_CONST_PATH, "/userdata/const/");
  EXPECT_EQ(qv::G_QV_CL_CACHE_PATH, "/var/cl_cache/");
  const std::pair<std::string, std::string> cases[] = {
      {"/data/cfg", "/data/cfg/"}, {"/data/cfg/", "/data/cfg//"}, {"", "/"}};
  for (auto& c : cases) {
    std::string d = c.first;
    EXPECT_EQ(SetConfigPath(d), 0);
    EXPECT_EQ(qv::G_QV_DEFAULT_PATH, c.second);
    EXPECT_EQ(qv::G_QV_CONST_PATH, c.second);
  }
}

TEST(KarvondSwitches, SaveImageFlagsStoredAsZeroOrOne) {
  EXPECT_EQ(qv::g_qv_save_image, 0);
  EXPECT_EQ(qv::g_qv_save_continue, 0);
  EXPECT_EQ(SetEnableSaveImage(true, false), 0);
  EXPECT_EQ(qv::g_qv_save_image, 1);
  EXPECT_EQ(qv::g_qv_save_continue, 0);
  // The reversed pair shows that one call sets both flags, clearing the one passed as false.
  EXPECT_EQ(SetEnableSaveImage(false, true), 0);
  EXPECT_EQ(qv::g_qv_save_image, 0);
  EXPECT_EQ(qv::g_qv_save_continue, 1);
}

TEST(KarvondParallel, RowStripesCoverEveryRowOnceAndMatchSerialResult) {
  SetParallelThread(4);
  // 257 rows do not divide by 4, so the stripes cannot all be equal.
  cv::Mat src(257, 33, CV_32F);
  cv::randu(src, -5, 5);
  cv::Mat dst(src.size(), CV_32F, cv::Scalar(0)), hits(src.rows, 1, CV_32S, cv::Scalar(0));
  qv::LambdaParallelLoopBody body([&](cv::Range r) {
    for (int y = r.start; y < r.end; ++y) {
      // Needs no lock as long as a row belongs to one stripe; the counter exposes a breach of
      // that.
      hits.at<int>(y) += 1;
      for (int x = 0; x < src.cols; ++x) dst.at<float>(y, x) = src.at<float>(y, x) * 2.f + 1.f;
    }
  });
  cv::parallel_for_(cv::Range(0, src.rows), body, static_cast<double>(qv::g_qv_thread_num));
  cv::Mat ref = src * 2.f + 1.f;
  EXPECT_EQ(cv::norm(dst, ref, cv::NORM_INF), 0.0);
  // A row processed twice would still hold the right pixels, so only the counters reveal repeats.
  EXPECT_EQ(cv::countNonZero(hits != 1), 0);
}

// ThreadSanitizer does not see OpenCV's TBB pool hand work over, so its
// builds run the loops on threads it follows, each stripe of a four-thread
// loop on a thread of its own; every other build keeps OpenCV's own pool.
TEST(KarvondParallel, SanitizerBuildsRunStripesOnThreadsOfTheirOwn) {
  SetParallelThread(4);
  std::vector<std::thread::id> ids(4);
  std::vector<int> rows(8, 0);
  cv::parallel_for_(cv::Range(0, 8), qv::LambdaParallelLoopBody([&](cv::Range r) {
                      // Two-row stripes start at 0, 2, 4 and 6, giving slots 0 to 3. Other splits
                      // also stay in range, as the largest start, 7, gives 3.
                      ids[r.start / 2] = std::this_thread::get_id();
                      for (int y = r.start; y < r.end; ++y) rows[y] += 1;
                    }),
                    4.0);
  SetParallelThread(1);
  EXPECT_EQ(rows, std::vector<int>(8, 1));
#ifdef OV_THREAD_SANITIZER
  EXPECT_STREQ(cv::currentParallelFramework(), qv::kCheckedBackendName);
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 4u);
  // The calling thread takes the first stripe itself, so four stripes need three further threads.
  EXPECT_EQ(ids[0], std::this_thread::get_id());
#else
  EXPECT_STRNE(cv::currentParallelFramework(), qv::kCheckedBackendName);
#endif
}

TEST(KarvondParallel, EmptyFunctionRaisesBadFunctionCall) {
  // Wrapping an empty function is accepted; the exception comes only when the body is called.
  qv::LambdaParallelLoopBody body{std::function<void(cv::Range)>()};
  EXPECT_THROW(body(cv::Range(0, 1)), std::bad_function_call);
}
