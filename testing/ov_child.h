// Test bodies in a process of their own: a forked child (a private
// namespace, a crash kept away from the suite) or a fresh start of the
// program (behaviour that happens once per process).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "ov_skip.h"

namespace ovtest {

// Exit status of a child whose body skipped (for a fresh start of the
// program: whose test skipped, and not only for what the hardware lacks).
inline constexpr int kChildSkip = 77;
// Exit status of a fresh start of the program whose test made a hardware
// skip (ov_skip.h).
inline constexpr int kChildHardwareSkip = 78;
// Set in a fresh start of the program for one test: that test's full name.
inline constexpr const char* kFreshProcessVar = "OV_FRESH_PROCESS_TEST";

// Forks; the child runs body and leaves with 0 (passed), kChildSkip (skipped)
// or 1 (failed or threw) without returning into the suite. The parent gets
// that status, or 128 + signal when the child was killed.
inline int RunInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = 1;
    try {
      body();
      code = ::testing::Test::HasFailure() ? 1 : ::testing::Test::IsSkipped() ? kChildSkip : 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "child threw\n");
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// For behaviour that by design happens once per process (a switch kept for
// good after the first call, state a library never gives back): true when
// this process is fresh for the current test, so its body runs here; else
// starts the same program again for this one test, fails or skips the test
// as that process did (its messages are printed above) and gives false.
// When the test is the only one the program runs, this process is fresh
// already. Use at the top of the test body, which then stays the test's own
// function (log lines name it):
//   TEST(Log, FirstCallPrintsTheBanner) {
//     if (!ovtest::FreshProcessForThisTest()) return;
//     ...
//   }
// off_library_path, when given: the fresh start has no LD_LIBRARY_PATH entry
// containing it (sanitizer runs put the build's library folder there, where a
// library copied elsewhere would still find its neighbours), so a process
// started with such an entry always starts again.
inline bool FreshProcessForThisTest(const std::string& off_library_path = std::string()) {
  constexpr const char* kVar = kFreshProcessVar;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* mark = std::getenv(kVar);
  if (mark != nullptr && name == mark) return true;
  std::string kept;  // LD_LIBRARY_PATH without the entries to leave out
  bool dropped = false;
  if (const char* path = off_library_path.empty() ? nullptr : std::getenv("LD_LIBRARY_PATH")) {
    const std::string all = path;
    for (size_t from = 0; from <= all.size();) {
      const size_t to = std::min(all.find(':', from), all.size());
      const std::string entry = all.substr(from, to - from);
      if (entry.find(off_library_path) != std::string::npos) {
        dropped = true;
      } else if (!entry.empty()) {
        kept += (kept.empty() ? "" : ":") + entry;
      }
      from = to + 1;
    }
  }
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1 && !dropped) return true;
  const int status = RunInChild([&] {
    setenv(kVar, name.c_str(), 1);
    if (dropped && kept.empty()) unsetenv("LD_LIBRARY_PATH");
    if (dropped && !kept.empty()) setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
    const std::string filter = "--gtest_filter=" + name;
    execl("/proc/self/exe", "test", filter.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "cannot start the program again: %s\n", std::strerror(errno));
    std::fflush(nullptr);
    _exit(1);
  });
  // A skip there is a skip here (the reason is printed above).
  if (status == kChildSkip) {
    [] { GTEST_SKIP() << "skipped in its fresh process"; }();
    return false;
  }
  if (status == kChildHardwareSkip) {
    [] { OV_HARDWARE_SKIP() << "in its fresh process"; }();
    return false;
  }
  EXPECT_EQ(0, status) << "the fresh process failed (exit status, or 128 + signal)";
  return false;
}

// The same with the body as a function:
//   TEST(Log, FirstCallPrintsTheBanner) { ovtest::InFreshProcess([] { ... }); }
inline void InFreshProcess(const std::function<void()>& body, const std::string& off_library_path = std::string()) {
  if (FreshProcessForThisTest(off_library_path)) body();
}

}  // namespace ovtest
