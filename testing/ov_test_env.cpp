// Linked into test programs that need the environment ctest gives them (the
// GPU programs: the OpenCL shim that presents PoCL's device as a GPU; those
// given OWN_ENV: stand-in libraries found through LD_LIBRARY_PATH). The
// build bakes that environment in as OV_TEST_ENV ("NAME=value" entries joined
// by '|'), so a program started by hand runs as it does under ctest. The
// dynamic loader reads LD_LIBRARY_PATH only when a process starts: when that
// one differs, the program starts itself again. OV_TEST_ENV_SET in the
// environment leaves everything as it is.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* kMark = "OV_TEST_ENV_SET";

// Arguments of this process, as it was started.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

bool EnterTestEnvironment() {
  if (std::getenv(kMark) != nullptr) return false;
  setenv(kMark, "1", 1);
  bool restart = false;
  const std::string all = OV_TEST_ENV;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('|', start);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    start = end + 1;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    const char* now = std::getenv(name.c_str());
    if (now != nullptr && value == now) continue;
    setenv(name.c_str(), value.c_str(), 1);
    restart = restart || name == "LD_LIBRARY_PATH";
  }
  if (!restart) return false;
  std::vector<std::string> args = OwnArguments();
  if (args.empty()) return false;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "cannot start the test program again: %s\n", std::strerror(errno));
  return false;
}

const bool kEntered = EnterTestEnvironment();

}  // namespace
