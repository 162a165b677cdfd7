// Process-wide state of libKarvond (log, version, switches) and the file,
// JSON, text and time helpers.
#include "ov_common_function.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "load_cv_func.h"
#include "ov_common_inside.h"

// The globals below are constructed before any other static object of the
// library so that logging from other initialisers finds them ready.
namespace qv {
// Keys compare by address, not by text. SetLogCallback installs its sink under the null key, so a
// second sink replaces the first.
__attribute__((init_priority(101))) std::map<const char*, KarvondLogSink> g_qv_log_map;
__attribute__((init_priority(101))) std::string G_QV_DEFAULT_PATH = "/userdata/default/";
__attribute__((init_priority(101))) std::string G_QV_CONST_PATH = "/userdata/const/";
__attribute__((init_priority(101))) std::string G_QV_CL_CACHE_PATH = "/var/cl_cache/";
// These atomics need no init_priority: their constructors are constexpr, so the values are in
// place before any dynamic initialiser runs.
std::atomic<int32_t> g_qv_log_level{1};
std::atomic<bool> g_qv_is_print_screen{false};
std::atomic<int32_t> g_qv_thread_num{1};
std::atomic<int32_t> g_qv_save_image{0};
std::atomic<int32_t> g_qv_save_continue{0};
const char* const kLibVersion = "1.4.1,20260729_20";
}  // namespace qv

// A character's position here is its 6-bit value, which base64_decode gets with find, so the order
// must not change.
__attribute__((init_priority(101))) const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// This library's handle for its exit handlers (the C++ runtime's).
extern "C" void* __dso_handle;

namespace {
std::atomic<bool> is_init_log{false};

// The host's sink may use objects of the host that exit destroys before the
// library's own exit-time work (OpenCL shutdown, released matrices) logs.
// Once exit begins no host sink is called. The flag is set by an exit
// handler registered after a newly installed sink first ran, so it runs
// before the destructors of whatever the sink had set up by then.
std::atomic<bool> g_exiting{false};
// True once MarkExiting is registered for the current sink; SetLogCallback clears it so that the
// next sink gets its own, later registration.
std::atomic<bool> g_exit_hook_armed{false};
void MarkExiting() { g_exiting.store(true); }
}  // namespace

namespace qv {

// Registered sinks take the line in place of the screen: std::cout is reached only while the map
// is empty and the screen switch is on. Once exit has begun, a line meant for a sink is dropped,
// not printed.
void EmitLog(const std::string& line, int level) {
  if (!g_qv_log_map.empty()) {
    if (g_exiting.load()) return;
    for (auto& kv : g_qv_log_map) {
      if (kv.second) kv.second(line.c_str(), level, const_cast<char*>(kv.first));
    }
    // Exchange returns the old value, so of several threads logging at once just one registers the
    // handler.
    if (!g_exit_hook_armed.exchange(true)) AtExitOrUnload(MarkExiting);
    return;
  }
  if (g_qv_is_print_screen) {
    std::cout << line << std::endl;
  }
}

// Levels above 2 are stored as 2, lower ones unchanged, negatives included. The version line
// appears only on a first call with level 0 or less, and after the new settings are stored, so it
// is already logged under them.
void InitLog(const std::string& /*path*/, int level, bool print_screen) {
  if (level > 2) {
    g_qv_log_level = 2;
    g_qv_is_print_screen = print_screen;
  } else {
    g_qv_log_level = level;
    g_qv_is_print_screen = print_screen;
    if (!is_init_log && level <= 0) {
      LOGI("Karvond Version:", kLibVersion);
    }
  }
  is_init_log = true;
}

bool isInitLog() { return is_init_log; }

// The C++ runtime passes its handlers a void*, so fn travels as that argument and the captureless
// lambda casts it back. Giving this library's __dso_handle ties the call to the library's unload
// as well as to process exit.
void AtExitOrUnload(void (*fn)()) {
  abi::__cxa_atexit([](void* f) { reinterpret_cast<void (*)()>(f)(); }, reinterpret_cast<void*>(fn), &__dso_handle);
}

LibInit::LibInit() {
#ifdef OV_THREAD_SANITIZER
  // Sanitizer builds start with several workers so that loop bodies run
  // concurrently under the sanitizer; other builds start with one.
  UseCheckedParallelBackend(true);
  SetParallelThread(kCheckedBackendThreads);
#else
  SetParallelThread(1);
#endif
}
LibInit::~LibInit() {
#ifdef OV_THREAD_SANITIZER
  UseCheckedParallelBackend(false);
#endif
}

}  // namespace qv

// Constructed after the globals above (same unit, later definition).
static qv::LibInit g_lib_init;

extern "C" {

OV_EXPORT const char* GetLibVersion() { return qv::kLibVersion; }
OV_EXPORT const char* GetLibVerion() { return qv::kLibVersion; }

OV_EXPORT void SetLogPath(const char* dir, int level, bool print_screen) {
  try {
    // Logged before InitLog runs, so this line still follows the previous settings.
    LOGI("log path: ", dir, " level: ", level, " print_screen: ", print_screen);
    std::string path = dir ? dir : "";
    if (!path.empty()) path += "/karvond.log";
    qv::InitLog(path, level, print_screen);
  } catch (...) {}
}

// The sink receives its map key as third argument, which is null here.
OV_EXPORT int SetLogCallback(KarvondLogSink sink, void* /*user_data*/) {
  try {
    // A null sink unregisters the host's sink.
    if (sink == nullptr) {
      qv::g_qv_log_map.erase(nullptr);
      return 0;
    }
    qv::g_qv_log_map[nullptr] = sink;
    g_exit_hook_armed.store(false);
  } catch (...) {}
  return 0;
}

// Sets both the stripe count ParallelRows asks for and the thread count of OpenCV's own loops, so
// the two stay equal.
OV_EXPORT void SetParallelThread(int n) {
  try {
    LOGI("thread_num:", n);
    qv::g_qv_thread_num = n;
    cv::setNumThreads(n);
  } catch (...) {}
}

// Both folders become the same directory; the OpenCL cache folder keeps its own path. The slash is
// added here because the stored paths end in one.
OV_EXPORT int SetConfigPath(std::string& dir) {
  try {
    qv::G_QV_DEFAULT_PATH = dir + "/";
    qv::G_QV_CONST_PATH = dir + "/";
  } catch (...) {}
  return 0;
}

OV_EXPORT int SetEnableSaveImage(bool save_image, bool save_continue) {
  qv::g_qv_save_image = save_image ? 1 : 0;
  qv::g_qv_save_continue = save_continue ? 1 : 0;
  return 0;
}

// Replaces the file's content with len bytes and reports success only after write, fsync and close
// have gone through. A zero len is legal even with null data and leaves an empty file.
OV_EXPORT int SaveFile(const std::string& path, const void* data, int32_t len) {
  try {
    if (len < 0 || (len > 0 && data == nullptr)) {
      LOGE("illegal buffer for ", path, " len:", len);
      return OV_E_INPUT_ILLEGAL;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      LOGE("open file failed ", path);
      return OV_E_FILE_INVALID;
    }
    const char* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(len);
    bool ok = true;
    // One write may take fewer bytes than asked: with 10000 left and 4096 taken, p moves on by
    // 4096 and the loop goes round for 5904. A call interrupted by a signal is simply repeated.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // EINVAL and EROFS are tolerated because they mean that the target does not support syncing,
    // not that data was lost.
    if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    // Runs after a failed write too, so the descriptor is released on both paths; close can also
    // report a delayed write error.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      // A short write must not look like a saved file.
      LOGE("write file failed ", path);
      return OV_E_FILE_INVALID;
    }
    LOGI("save file done ", path);
    return OV_SUCCESS;
  } catch (...) {
    LOGE("unknow error");
    return OV_ERROR;
  }
}

OV_EXPORT int SaveImage(OvMat img, const char* path) {
  try {
    LOGW(path);
    if (img.data == nullptr) return OV_E_INPUT_ILLEGAL;
    if (path == nullptr) return OV_E_INPUT_ILLEGAL;
    cv::Mat m = OvMat2CvMat(img);
    if (m.empty()) return OV_E_INPUT_ILLEGAL;
    std::string p = path;
    // The test finds ".bin" anywhere in the path, so "a.bin.png" is dumped raw as well. Other
    // names go to cv_imwrite, which picks the format from the extension.
    if (p.find(".bin") != std::string::npos) {
      // Raw dump: rows are written packed whatever the row step.
      const cv::Mat packed = m.isContinuous() ? m : m.clone();
      size_t bytes = packed.total() * packed.elemSize();
      // SaveFile takes an int32 length, so a larger size would wrap in the cast. A 1920x1080 image
      // of three bytes per pixel needs 6220800.
      if (bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        LOGE("image too large for ", p);
        return OV_E_INPUT_ILLEGAL;
      }
      return SaveFile(p, packed.data, static_cast<int32_t>(bytes));
    }
    bool ok;
    // Two channels are taken as packed UYVY and turned into three-channel BGR, since image
    // encoders do not generally accept two-channel input.
    if (m.channels() == 2) {
      cv::Mat bgr;
      cv::cvtColor(m, bgr, cv::COLOR_YUV2BGR_UYVY);
      ok = cv_imwrite(p, bgr);
    } else {
      ok = cv_imwrite(p, m);
    }
    if (!ok) {
      LOGE("write image failed ", p);
      return OV_E_FILE_INVALID;
    }
    return OV_SUCCESS;
  } catch (const cv::Exception& e) {
    LOGE(e.what());
    return OV_E_FILE_INVALID;
  } catch (...) {
    LOGE("unknow error");
    return OV_E_FILE_INVALID;
  }
}

OV_EXPORT int LoadFileString(const std::string& path, std::string& out) {
  try {
    std::ifstream f(path);
    if (!f.is_open()) {
      out.clear();
      LOGE("load file failed ", path);
      return OV_E_FILE_INVALID;
    }
    // An empty file sets the stream's fail bit here, but the result is still an empty string and
    // OV_SUCCESS.
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return OV_SUCCESS;
  } catch (...) {
    out.clear();
    LOGE("unknow error");
    return OV_ERROR;
  }
}

// Sizes the vector from the end position, then reads in one go. An empty file succeeds with an
// empty vector; after a failure the vector is empty too, so only the result tells them apart.
OV_EXPORT int LoadBinFile(const std::string& path, std::vector<uint8_t>& out) {
  try {
    out.clear();
    std::ifstream f(path, std::ios::binary);
    if (!f.is_open()) {
      LOGI("load file failed:", path);
      return OV_E_FILE_INVALID;
    }
    f.seekg(0, std::ios::end);
    std::streamoff len = f.tellg();
    // The length is kept as int32: anything larger (or unknown) is refused.
    if (len < 0 || len > std::numeric_limits<int32_t>::max()) {
      LOGE("file too large:", path);
      return OV_E_FILE_INVALID;
    }
    f.seekg(0, std::ios::beg);
    out.resize(static_cast<size_t>(len));
    if (len > 0 && !f.read(reinterpret_cast<char*>(out.data()), len)) {
      out.clear();
      LOGE("read file failed:", path);
      return OV_E_FILE_INVALID;
    }
    return OV_SUCCESS;
  } catch (...) {
    out.clear();
    LOGE("unknow error");
    return OV_ERROR;
  }
}

// Lists one folder without descending, in readdir's order, which is not sorted. Each result is the
// folder, a slash and the name; a null dir means the root folder.
OV_EXPORT int GetFilesInDir(const char* dir, std::vector<std::string>& out, const std::string& suffix) {
  try {
    LOGD("search dir: ", dir, " name: ", suffix);
    out.clear();
    std::string d = dir ? std::string(dir) + "/" : std::string("/");
    DIR* h = ::opendir(d.c_str());
    if (h == nullptr) {
      LOGE("open dir dev failed , cannot open ", d);
      return OV_ERROR;
    }
    while (dirent* e = ::readdir(h)) {
      if (e->d_type != DT_REG) continue;
      std::string name = e->d_name;
      // The name must be longer than the suffix: ".png" alone does not match ".png". This also
      // keeps the subtraction below from wrapping; "a.png" is compared from position 1.
      if (name.size() <= suffix.size()) continue;
      if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      out.push_back(d + name);
    }
    ::closedir(h);
    return OV_SUCCESS;
  } catch (...) {
    LOGE("unknow error");
    return OV_ERROR;
  }
}

}  // extern "C"

// Drops trailing "/" then trailing "\\" and returns the position of the last
// separator of either kind (npos when there is none).
static size_t SplitPath(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.back() == '\\') path.pop_back();
  const size_t a = path.rfind('/');
  const size_t b = path.rfind('\\');
  // npos is the largest size_t, so std::max would choose it whenever one kind of separator is
  // absent; these two tests come first for that reason.
  if (a == std::string::npos) return b;
  if (b == std::string::npos) return a;
  return std::max(a, b);
}

// Keeps the separator: "/a/b/" is trimmed to "/a/b", the last separator is at 2 and the result is
// "/a/". Without a separator the result is empty and pos receives npos.
OV_EXPORT std::string GetParentPath(std::string path, uint64_t* pos) {
  const size_t p = SplitPath(path);
  if (pos) *pos = static_cast<uint64_t>(p);
  if (p == std::string::npos) return std::string();
  return path.substr(0, p + 1);
}

// The counterpart of GetParentPath: "/a/b/" gives "b", and a path without a separator comes back
// whole apart from the trimmed trailing ones.
OV_EXPORT std::string GetCurrentPath(std::string path, uint64_t* pos) {
  const size_t p = SplitPath(path);
  if (pos) *pos = static_cast<uint64_t>(p);
  if (p == std::string::npos) return path;
  return path.substr(p + 1);
}

// The JSON library's conversion of a member.
template <typename T>
static T JsonMemberAs(const nlohmann::json& v) {
  return v.get<T>();
}

// The same for an int, but a number beyond the int range is a conversion
// error, not a wrapped or undefined value (a fraction is cut toward zero).
template <>
int JsonMemberAs<int>(const nlohmann::json& v) {
  // Values that are not numbers keep this true and are left to get<int> below, which converts them
  // or throws.
  bool fits = true;
  // Must come before the integer test, which is also true for unsigned values:
  // 18446744073709551615 read as int64 would become -1 and seem to fit.
  if (v.is_number_unsigned()) {
    fits = v.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max());
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    fits = i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The cut toward zero lets 2147483647.9 through as 2147483647, while 2147483648.0 is refused.
    // NaN fails both comparisons.
    fits = d > double(std::numeric_limits<int>::min()) - 1.0 && d < double(std::numeric_limits<int>::max()) + 1.0;
  }
  if (!fits) throw std::out_of_range("number out of the int range");
  return v.get<int>();
}

// Opens and parses the file on each call. A file that cannot be opened or a missing key gives def
// silently; a parse or conversion error is logged and gives def too.
template <typename T>
static T LoadJsonValue(std::string file, std::string key, T def) {
  try {
    std::ifstream f(file);
    if (!f.is_open()) return def;
    nlohmann::json j;
    f >> j;
    if (!j.is_object() || !j.contains(key)) return def;
    return JsonMemberAs<T>(j.at(key));
  } catch (...) {
    LOGE("load calib_params.json failed! ", key);
    return def;
  }
}

OV_EXPORT float LoadJsonFile(const std::string& file, const std::string& key, float def) {
  return LoadJsonValue<float>(file, key, def);
}
OV_EXPORT bool LoadJsonFile(const std::string& file, const std::string& key, bool def) {
  return LoadJsonValue<bool>(file, key, def);
}
OV_EXPORT int LoadJsonFile(const std::string& file, const std::string& key, int def) {
  return LoadJsonValue<int>(file, key, def);
}
// The type of def selects the overload. A string literal would convert to bool first, so pass a
// std::string here.
OV_EXPORT std::string LoadJsonFile(const std::string& file, const std::string& key, std::string def) {
  return LoadJsonValue<std::string>(file, key, def);
}

namespace qv {
// A null path or unopened file gives a null JSON value, but malformed text throws out of this
// function, unlike in LoadJsonValue.
nlohmann::json load_json_safe(const char* path) {
  nlohmann::json j;
  if (path == nullptr) return j;
  std::ifstream f(path);
  if (!f.is_open()) {
    LOGI("open file failed. ", path);
    return j;
  }
  f >> j;
  return j;
}
}  // namespace qv

bool is_base64(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || ch == '+' || ch == '/';
}

// Decoding ends at the first "=" or foreign character, line breaks included, and returns the bytes
// so far without an error. "TWFu" gives 19, 22, 5, 46, joined to 0x4D616E, the bytes of "Man".
std::vector<uint8_t> base64_decode(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  int n = 0;
  for (char ch : text) {
    if (ch == '=' || !is_base64(ch)) break;
    quad[n++] = static_cast<uint32_t>(base64_chars.find(ch));
    if (n == 4) {
      uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
      n = 0;
    }
  }
  // Two leftover characters hold one whole byte and three hold two: "TWE=" gives "Ma". A single
  // one has only 6 bits and is dropped.
  if (n >= 2) {
    for (int i = n; i < 4; ++i) quad[i] = 0;
    uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (n == 3) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

static int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OvTime::OvTime() : start_(new int64_t(NowTicks())) {}
OvTime::~OvTime() { delete start_; }
void OvTime::Reset() { *start_ = NowTicks(); }
// Milliseconds since construction or the last Reset, cut to whole microseconds: 1234567 ns becomes
// 1234 us and returns 1.234. Reading does not restart the count.
float OvTime::GetTotalTime() {
  int64_t us = (NowTicks() - *start_) / 1000;
  return static_cast<float>(us) / 1000.0f;
}

// The result points to one static buffer that the next call overwrites; copy the text to keep it.
OV_EXPORT const char* GetDateTime() {
  static char buf[48];
  auto now = std::chrono::system_clock::now();
  int64_t ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms_total / 1000);
  int ms = static_cast<int>(ms_total % 1000);
  struct tm t {};
  localtime_r(&secs, &t);
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec, ms);
  return buf;
}

OV_EXPORT void Sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec ts;
  // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

// Returns a float copy and leaves m as it is. An element becomes NaN when the low 16 bits of its
// integer part are zero: 0.5 and 65536 do, 65537 stays.
OV_EXPORT cv::Mat Invalid2Nan(cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F, 1.0, 0.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int n = f.cols * f.channels();
  for (int r = 0; r < f.rows; ++r) {
    float* p = f.ptr<float>(r);
    for (int c = 0; c < n; ++c) {
      float v = p[c];
      uint64_t u = 0;
      // Converting a negative or too large float to uint64 is undefined, so such values, and NaN,
      // skip the cast and keep u at 0, which makes them NaN below.
      if (v > 0 && v < 1.8e19f) u = static_cast<uint64_t>(v);
      if ((u & 0xFFFFu) == 0) p[c] = nan;
    }
  }
  return f;
}
