// Log line object of the camera library and the two repeated-failure rules.
// Every statement builds one SpdlogStream; its destruction hands exactly one
// record to the logging library's default logger.
#pragma once
#include <sstream>
#include <string>

namespace ZTAPI {

enum LogLevel { LOG_TRACE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARN = 3, LOG_ERROR = 4 };

class SpdlogStream : public std::ostringstream {
 public:
  SpdlogStream(int lvl, const char* f, int l, const char* fn) : level(lvl), file(f), line(l), function(fn) {}
  SpdlogStream(const SpdlogStream&) = delete;
  SpdlogStream& operator=(const SpdlogStream&) = delete;
  ~SpdlogStream() override;

  int level;
  const char* file;
  int line;
  const char* function;
};

// Whether a line of this level would reach the default logger; hot paths ask
// before composing a line.
bool LogEnabled(int level);

// Hands one finished text to the default logger (what the destructor does).
void EmitLogRecord(int level, const char* file, int line, const char* function, const std::string& text);

// Counter rule: info at every failure, ". start" at the first of a run,
// ". stop,all count:" at the first success after a run of more than one.
void RepeatFailure(int& counter, int start_level, const char* file, int line, const char* function,
                   const std::string& text);
void RepeatSuccess(int& counter, const char* file, int line, const char* function, const std::string& text);

// Once-flag rule: info every time, error while the flag is set; clears the flag.
void OnceFailure(bool& flag, const char* file, int line, const char* function, const std::string& text);

}  // namespace ZTAPI

#define OV_LOG_RAW(lvl) ::ZTAPI::SpdlogStream((lvl), __FILE__, __LINE__, __func__)
// Lines start with the function name and a blank.
#define OV_LOG(lvl) OV_LOG_AS(lvl, __func__)
// The same line on behalf of the named function (a step split out of a
// function keeps the lines of that function).
#define OV_LOG_AS(lvl, fn) ::ZTAPI::SpdlogStream((lvl), __FILE__, __LINE__, (fn)) << (fn) << " "
#define LOG_D OV_LOG(::ZTAPI::LOG_DEBUG)
#define LOG_I OV_LOG(::ZTAPI::LOG_INFO)
#define LOG_W OV_LOG(::ZTAPI::LOG_WARN)
#define LOG_E OV_LOG(::ZTAPI::LOG_ERROR)

// Failure site of the counter rule; `counter` is a function-local
// `static thread_local int`. `expr` is streamed after the function name.
// The _AS forms name the function whose lines they write.
#define OV_REPEAT_FAIL_LVL_AS(counter, start_level, fn, expr)                                 \
  do {                                                                                        \
    std::ostringstream ov_rs_;                                                                \
    ov_rs_ << (fn) << " " << expr;                                                            \
    ::ZTAPI::RepeatFailure((counter), (start_level), __FILE__, __LINE__, (fn), ov_rs_.str()); \
  } while (0)
#define OV_REPEAT_FAIL_LVL(counter, start_level, expr) OV_REPEAT_FAIL_LVL_AS(counter, start_level, __func__, expr)
#define OV_REPEAT_FAIL(counter, expr) OV_REPEAT_FAIL_LVL_AS(counter, ::ZTAPI::LOG_ERROR, __func__, expr)
#define OV_REPEAT_FAIL_AS(counter, fn, expr) OV_REPEAT_FAIL_LVL_AS(counter, ::ZTAPI::LOG_ERROR, fn, expr)
// Success at the same site: only a run of more than one failure writes a line.
#define OV_REPEAT_OK_AS(counter, fn, expr)                                       \
  do {                                                                           \
    if ((counter) > 1) {                                                         \
      std::ostringstream ov_rs_;                                                 \
      ov_rs_ << (fn) << " " << expr;                                             \
      ::ZTAPI::RepeatSuccess((counter), __FILE__, __LINE__, (fn), ov_rs_.str()); \
    }                                                                            \
    (counter) = 0;                                                               \
  } while (0)
#define OV_REPEAT_OK(counter, expr) OV_REPEAT_OK_AS(counter, __func__, expr)
#define OV_ONCE_FAIL(flag, expr)                                              \
  do {                                                                        \
    std::ostringstream ov_rs_;                                                \
    ov_rs_ << __func__ << " " << expr;                                        \
    ::ZTAPI::OnceFailure((flag), __FILE__, __LINE__, __func__, ov_rs_.str()); \
  } while (0)
#define OV_ONCE_OK(flag) ((flag) = true)
