// Stand-in for an outside OpenCV build: imwrite writes a marker text, rotate
// and medianBlur only count their calls. ov_stub_calls(name) reports counts.
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex g_lock;
std::map<std::string, long>& Calls() {
  static std::map<std::string, long> calls;
  return calls;
}
void Count(const char* name) {
  std::lock_guard<std::mutex> lk(g_lock);
  ++Calls()[name];
}
}  // namespace

extern "C" long ov_stub_calls(const char* name) {
  std::lock_guard<std::mutex> lk(g_lock);
  auto it = Calls().find(name);
  return it == Calls().end() ? 0 : it->second;
}

namespace cv {
class _InputArray;
class _OutputArray;

bool imwrite(const std::string& filename, const _InputArray&, const std::vector<int>& params) {
  Count("imwrite");
  std::ofstream f(filename, std::ios::binary);
  f << "stub-imwrite params=" << params.size();
  return static_cast<bool>(f);
}

void rotate(const _InputArray&, const _OutputArray&, int) { Count("rotate"); }

void medianBlur(const _InputArray&, const _OutputArray&, int) { Count("medianBlur"); }
}  // namespace cv
