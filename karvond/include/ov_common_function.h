// Process-wide services of libKarvond: the log, the version text, the global
// switches, and the file, JSON, text and time helpers shared by every stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_state.h"

#define OV_EXPORT __attribute__((visibility("default")))

// Plain image record crossing the library boundary. It never owns its pixels.
typedef struct OvMat {
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t depth = 0;     // OpenCV depth code 0..6
  int32_t channels = 0;  // 1..512
  void* data = nullptr;
  int32_t step = 0;  // bytes per row, 0 = packed
  int32_t flag = 1;
  void* buffer = nullptr;  // cv::UMatData* of an SVM matrix, else null
} OvMat;

// Host log sink: (line, level, key), called on each logging thread, several at once; the line lasts the call.
typedef void (*KarvondLogSink)(const char* text, int level, void* key);

namespace cv {
class Mat;
}

namespace qv {

// Log levels: -1 debug, 0 info, 1 warning, 2 error.
extern std::map<const char*, KarvondLogSink> g_qv_log_map;
// Settings of the exports, changed while other threads process frames.
extern std::atomic<int32_t> g_qv_log_level;
extern std::atomic<bool> g_qv_is_print_screen;
extern std::atomic<int32_t> g_qv_thread_num;
extern std::atomic<int32_t> g_qv_save_image;
extern std::atomic<int32_t> g_qv_save_continue;
extern std::string G_QV_DEFAULT_PATH;
extern std::string G_QV_CONST_PATH;
extern std::string G_QV_CL_CACHE_PATH;

extern const char* const kLibVersion;

void InitLog(const std::string& path, int level, bool print_screen);
bool isInitLog();

// Hands a finished line to the sinks, or to standard output.
void EmitLog(const std::string& line, int level);

// Streams a log value; a null text prints as nothing instead of crashing.
template <typename T>
inline void LogPut(std::ostringstream& s, const T& v) {
  s << v;
}
inline void LogPut(std::ostringstream& s, const char* v) {
  if (v) s << v;
}
inline void LogPut(std::ostringstream& s, char* v) {
  if (v) s << v;
}

constexpr const char* LogBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

template <typename... Args>
void LogLine(int level, const char* file, int line, const char* func, const Args&... args) {
  std::ostringstream s;
  s << file << "[" << line << "] " << func << ": ";
  (LogPut(s, args), ...);
  EmitLog(s.str(), level);
}

class LibInit {
 public:
  LibInit();
  ~LibInit();
};

}  // namespace qv

// Log macros: the values are streamed one after another with no separator;
// nothing is formatted when the threshold is above the level.
#define OV_LOG_AT(lvl, ...)                                                    \
  do {                                                                         \
    if (qv::g_qv_log_level <= (lvl)) {                                         \
      static constexpr const char* ov_log_file_ = qv::LogBaseName(__FILE__);   \
      qv::LogLine((lvl), ov_log_file_, __LINE__, __FUNCTION__, ##__VA_ARGS__); \
    }                                                                          \
  } while (0)
#define LOGD(...) OV_LOG_AT(-1, ##__VA_ARGS__)
#define LOGI(...) OV_LOG_AT(0, ##__VA_ARGS__)
#define LOGW(...) OV_LOG_AT(1, ##__VA_ARGS__)
#define LOGE(...) OV_LOG_AT(2, ##__VA_ARGS__)

// Scoped millisecond timer; not copyable (one owner of the start cell).
class OV_EXPORT OvTime {
 public:
  OvTime();
  ~OvTime();
  OvTime(const OvTime&) = delete;
  OvTime& operator=(const OvTime&) = delete;
  void Reset();
  float GetTotalTime();

 private:
  int64_t* start_;
};

extern "C" {
OV_EXPORT const char* GetLibVersion();
OV_EXPORT const char* GetLibVerion();
OV_EXPORT void SetLogPath(const char* dir, int level, bool print_screen);
OV_EXPORT int SetLogCallback(KarvondLogSink sink, void* user_data);
OV_EXPORT void SetParallelThread(int n);
OV_EXPORT int SetConfigPath(std::string& dir);
OV_EXPORT int SetEnableSaveImage(bool save_image, bool save_continue);

OV_EXPORT int SaveFile(const std::string& path, const void* data, int32_t len);
OV_EXPORT int SaveImage(OvMat img, const char* path);
OV_EXPORT int LoadFileString(const std::string& path, std::string& out);
OV_EXPORT int LoadBinFile(const std::string& path, std::vector<uint8_t>& out);
OV_EXPORT int GetFilesInDir(const char* dir, std::vector<std::string>& out, const std::string& suffix);
}

OV_EXPORT std::string GetParentPath(std::string path, uint64_t* pos);
OV_EXPORT std::string GetCurrentPath(std::string path, uint64_t* pos);
OV_EXPORT float LoadJsonFile(const std::string& file, const std::string& key, float def);
OV_EXPORT bool LoadJsonFile(const std::string& file, const std::string& key, bool def);
OV_EXPORT int LoadJsonFile(const std::string& file, const std::string& key, int def);
OV_EXPORT std::string LoadJsonFile(const std::string& file, const std::string& key, std::string def);
// A text literal would otherwise pick the bool overload.
inline std::string LoadJsonFile(const std::string& file, const std::string& key, const char* def) {
  return LoadJsonFile(file, key, std::string(def ? def : ""));
}
OV_EXPORT const char* GetDateTime();
OV_EXPORT void Sleep_ms(int ms);
OV_EXPORT cv::Mat Invalid2Nan(cv::Mat& m);

// Internal helpers.
namespace qv {
// Null for a missing file or a null path; a syntax error throws to the caller.
nlohmann::json load_json_safe(const char* path);
}  // namespace qv
std::vector<uint8_t> base64_decode(const std::string& text);
bool is_base64(char ch);
extern const std::string base64_chars;
