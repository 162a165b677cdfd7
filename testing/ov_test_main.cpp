// Test main shared by every test program. The libraries under test write
// relative paths (logs, caches, dumps, staged libraries), so each test case
// works in a fresh folder of its own, whether ctest runs it alone or the
// program runs whole: <process folder>/<n>. The process folder is removed
// afterwards unless OV_KEEP_TEST_DIR is set or a test failed.
//
// Under OV_CI_NO_SKIP=1 (set by CI) a skipped test fails with its reason,
// except skips marked as hardware skips (see ov_skip.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ov_child.h"
#include "ov_skip.h"
#ifdef OV_TEST_MAIN_CHECKED_PARALLEL
#include "ov_parallel_checked.h"
#endif

namespace fs = std::filesystem;

namespace {

class FreshFolderPerTest : public ::testing::EmptyTestEventListener {
 public:
  explicit FreshFolderPerTest(fs::path base) : base_(std::move(base)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    const fs::path dir = base_ / std::to_string(++count_);
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (!ec) fs::current_path(dir, ec);
    if (ec) std::fprintf(stderr, "cannot enter %s: %s\n", dir.c_str(), ec.message().c_str());
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    fs::current_path(base_, ec);
  }

 private:
  fs::path base_;
  int count_ = 0;
};

// A test may move the calling thread into a network namespace of its own
// (loopback only); the next test of a program run whole must start back in
// the network the program started in, where the kernel's global network
// settings are visible.
class HomeNetworkPerTest : public ::testing::EmptyTestEventListener {
 public:
  HomeNetworkPerTest() : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {}
  ~HomeNetworkPerTest() override {
    if (home_ >= 0) close(home_);
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    struct stat home {}, now {};
    if (home_ < 0 || fstat(home_, &home) != 0 || stat("/proc/thread-self/ns/net", &now) != 0) return;
    if (home.st_ino == now.st_ino && home.st_dev == now.st_dev) return;
    if (setns(home_, CLONE_NEWNET) != 0) {
      std::perror("cannot return to the starting network namespace");
      std::exit(3);
    }
  }

 private:
  int home_;
};

// Turns a skip into a failure that carries its reason, unless the skip is a
// hardware skip. The failure is added when the test ends (gtest holds a lock
// while it reports a result), before the printer writes the test's verdict:
// OnTestEnd reaches listeners in reverse order.
class SkipPolicy : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.skipped() || ovtest::IsHardwareSkip(r.message())) return;
    refused_.push_back({r.file_name() ? r.file_name() : "?", r.line_number(), r.message()});
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& s : refused_) {
      ADD_FAILURE_AT(s.file.c_str(), s.line) << "skipped under " << ovtest::kNoSkipVar << "=1: " << s.why;
    }
    refused_.clear();
  }

 private:
  struct Refused {
    std::string file;
    int line;
    std::string why;
  };
  std::vector<Refused> refused_;
};

// 0 when no test skipped, kChildHardwareSkip when every skip was a hardware
// skip, else kChildSkip.
int SkipStatus() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  int status = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestResult& result = *suite.GetTestInfo(j)->result();
      for (int k = 0; k < result.total_part_count(); ++k) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(k);
        if (!part.skipped()) continue;
        if (!ovtest::IsHardwareSkip(part.message())) return ovtest::kChildSkip;
        status = ovtest::kChildHardwareSkip;
      }
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef OV_TEST_MAIN_CHECKED_PARALLEL
  // Thread-sanitizer builds: OpenCV's loops in every library under test run
  // on several threads the sanitizer follows.
  qv::StartCheckedParallelLoops();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  const bool listing = ::testing::GTEST_FLAG(list_tests);
  fs::path dir;
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  if (!listing) {
    std::string tmpl = (fs::temp_directory_path() / "ovtest.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      return 2;
    }
    dir = tmpl;
    fs::current_path(dir);
    listeners.Append(new FreshFolderPerTest(dir));
    listeners.Append(new HomeNetworkPerTest);
    if (ovtest::SkipsRefused()) listeners.Append(new SkipPolicy);
  }
  int rc = RUN_ALL_TESTS();
  if (!dir.empty() && rc == 0 && std::getenv("OV_KEEP_TEST_DIR") == nullptr) {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(dir, ec);
  }
  // A fresh start for one test (ov_child.h) tells its parent how it skipped.
  if (rc == 0 && std::getenv(ovtest::kFreshProcessVar) != nullptr) rc = SkipStatus();
  return rc;
}
