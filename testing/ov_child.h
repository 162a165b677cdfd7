// Test bodies in a process of their own: a forked child (a private
// namespace, a crash kept away from the suite) or a fresh start of the
// program (behaviour that happens once per process).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace ovtest {

// Exit status of a child whose body skipped.
inline constexpr int kChildSkip = 77;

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
inline bool FreshProcessForThisTest() {
  constexpr const char* kVar = "OV_FRESH_PROCESS_TEST";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* mark = std::getenv(kVar);
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1 || (mark != nullptr && name == mark)) return true;
  const int status = RunInChild([&] {
    setenv(kVar, name.c_str(), 1);
    const std::string filter = "--gtest_filter=" + name;
    execl("/proc/self/exe", "test", filter.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "cannot start the program again: %s\n", std::strerror(errno));
    std::fflush(nullptr);
    _exit(1);
  });
  EXPECT_EQ(0, status) << "the fresh process failed (exit status, or 128 + signal)";
  return false;
}

// The same with the body as a function:
//   TEST(Log, FirstCallPrintsTheBanner) { ovtest::InFreshProcess([] { ... }); }
inline void InFreshProcess(const std::function<void()>& body) {
  if (FreshProcessForThisTest()) body();
}

}  // namespace ovtest
