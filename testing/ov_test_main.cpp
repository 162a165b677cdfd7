// Test main shared by every test program. Each ctest entry runs one test case
// in its own process; the libraries under test write relative paths (logs,
// caches, dumps), so each process works in a fresh temporary directory that
// is removed afterwards unless OV_KEEP_TEST_DIR is set or the test failed.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool listing = ::testing::GTEST_FLAG(list_tests);
  fs::path dir;
  if (!listing) {
    std::string tmpl = (fs::temp_directory_path() / "ovtest.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      return 2;
    }
    dir = tmpl;
    fs::current_path(dir);
  }
  int rc = RUN_ALL_TESTS();
  if (!dir.empty() && rc == 0 && std::getenv("OV_KEEP_TEST_DIR") == nullptr) {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(dir, ec);
  }
  return rc;
}
