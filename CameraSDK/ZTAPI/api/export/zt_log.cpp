/*
 * Builds one asynchronous spdlog logger with a rotating file and an optional console, makes it the
 * default logger, and routes user lines and another library's lines into the log. The first
 * successful set-up fixes the path and the sinks; later calls change just the level. spdlog_mutex
 * guards the set-up and the file limits, so limits must be set before that first success to have
 * an effect. The other library's functions come from a binding that has to be installed before the
 * set-up runs.
 */
#include "zt_log.h"

#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "ZtApi.h"
#include "spdlog_stream.h"

namespace ZTAPI {

std::atomic<bool> is_log_init{false};

namespace {

// %^ and %$ enclose the part a colour console tints, here the level letter alone. %s and %# print
// the source file and line handed over with each log call.
const char* kPattern = "[%^%L%$%Y-%m-%d %H:%M:%S,%e %t] %s [%#] %v";
std::mutex spdlog_mutex;
std::shared_ptr<spdlog::logger> async_logger;
int log_print_level = 0;
int max_log_file = 10;
// 52428800 bytes are 50 * 1024 * 1024; ZtSetMaxLogFileSize falls back to the same number.
int max_log_file_size = 52428800;

std::mutex binding_lk;
// Built on first use, so a binding can be stored before the other statics of the program are
// ready.
KarvondLogBinding& bindingSlot() {
  static KarvondLogBinding b;
  return b;
}

// Gives both the number that is reported and the spdlog level. Negative input is folded to -1 and
// means debug, while 3 and above keep their number and switch logging off: -5 is recorded as -1, 7
// as 7.
void mapLevel(int given, int& recorded, spdlog::level::level_enum& level) {
  if (given < 0) {
    recorded = -1;
    level = spdlog::level::debug;
  } else if (given == 0) {
    recorded = 0;
    level = spdlog::level::info;
  } else if (given == 1) {
    recorded = 1;
    level = spdlog::level::warn;
  } else if (given == 2) {
    recorded = 2;
    level = spdlog::level::err;
  } else {
    recorded = given;
    level = spdlog::level::off;
  }
}

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Directory and log file must be usable before any logger is made.
bool checkWritable(const std::string& dir, const std::string& file) {
  if (!isDir(dir)) return false;
  // access() judges by the real user id, while open() uses the effective one, so a refusal is
  // checked again by really creating a file. The process id in the name and O_EXCL keep the probe
  // from touching an existing file.
  if (access(dir.c_str(), W_OK) != 0) {
    std::string probe = dir + "/.__writetest_" + std::to_string(getpid());
    int fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
  }
  {
    // Append mode creates a missing log file and leaves the content of an existing one alone.
    std::ofstream f(file, std::ios::app);
    if (!f.is_open() || f.fail()) return false;
  }
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (access(file.c_str(), W_OK) != 0) {
    std::fstream f(file, std::ios::in | std::ios::out);
    if (!f.is_open()) return false;
  }
  return true;
}

OV_STATE setInfoOutput(int print_level, bool screen, const char* log_path) {
  std::lock_guard<std::mutex> g(spdlog_mutex);
  int recorded = 0;
  spdlog::level::level_enum level = spdlog::level::info;
  mapLevel(print_level, recorded, level);

  // After a successful set-up the path and screen arguments are ignored, since the sinks already
  // exist.
  if (is_log_init) {
    async_logger->set_level(level);
    OV_LOG_RAW(LOG_WARN) << "ZtSetInfoOutput"
                         << "Spdlog has already been set, print_level: " << log_print_level << " -> " << recorded;
    log_print_level = recorded;
    return OV_SUCCESS;
  }

  std::string dir = (log_path != nullptr && log_path[0] != 0) ? log_path : "./log/";
  if (dir.back() == '\\') dir.back() = '/';
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  // The mode is set explicitly so the process umask does not narrow it.
  if (!isDir(dir)) {
    // mkdir makes one level only. A path whose parent is missing therefore fails here and the log
    // goes to ./log/ instead.
    if (mkdir(dir.c_str(), 0775) == 0) {
      chmod(dir.c_str(), 0775);
    } else {
      dir = "./log/";
      if (!isDir(dir) && mkdir(dir.c_str(), 0775) == 0) chmod(dir.c_str(), 0775);
    }
  }
  std::string file = dir + "ov_camera.log";
  if (!checkWritable(dir, file)) {
    // Without a file the lines keep going to the console logger of before
    // the set-up; it gets the level the file would have had, so a service in
    // a folder it cannot write does not print every info line instead.
    if (auto console = spdlog::default_logger()) console->set_level(level);
    return OV_E_FILE_INVALID;
  }

  // The pool must exist before the logger below takes it. It has a queue of 8192 entries and one
  // worker thread; with the block policy a full queue makes the logging thread wait and no line is
  // dropped.
  spdlog::init_thread_pool(8192, 1);
  auto file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, static_cast<size_t>(max_log_file_size),
                                                                          static_cast<size_t>(max_log_file));
  std::vector<spdlog::sink_ptr> sinks{file_sink};
  if (screen) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_level(level);
    sinks.push_back(console);
  }
  auto logger = std::make_shared<spdlog::async_logger>("ztsdk", sinks.begin(), sinks.end(), spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern(kPattern);
  logger->set_level(level);
  logger->flush_on(spdlog::level::info);
  // Registering a name that is already taken throws, so a logger left by an attempt that failed
  // half-way is removed first.
  spdlog::drop("ztsdk");
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  async_logger = logger;

  OV_LOG(LOG_WARN) << "ZtSetInfoOutput called, print_level: " << recorded
                   << ", enable_screen_print: " << (screen ? 1 : 0)
                   << ", log_path: " << (log_path ? log_path : "nullptr");
  OV_LOG(LOG_WARN) << "api version:" << ZtGetApiVersion();
  OV_LOG(LOG_WARN) << "api begin ZtSetInfoOutput log_path:" << file << " log_level:" << recorded;

  KarvondLogBinding binding;
  {
    // Copied under its lock and used after release, so binding_lk is not held while the other
    // library runs.
    std::lock_guard<std::mutex> bg(binding_lk);
    binding = bindingSlot();
  }
  if (binding.loaded) {
    if (binding.set_log_path) binding.set_log_path(log_path, recorded, screen);
    if (binding.set_log_callback) binding.set_log_callback(&KarvondLogCallback, nullptr);
    if (binding.get_lib_version) {
      const char* v = binding.get_lib_version();
      OV_LOG(LOG_WARN) << "Karvond version:" << (v ? v : "");
    }
  } else {
    LOG_E << "load Karvond failed";
  }
  log_print_level = recorded;
  // Set last: an exception or early return above leaves it false, and the next call goes through
  // the whole set-up again.
  is_log_init = true;
  return OV_SUCCESS;
}

void userLine(int level, const char* text) {
  SpdlogStream s(level, __FILE__, __LINE__, "ZtLog");
  s << "USERLOG:";
  if (text != nullptr) s << text << '\0';
}

}  // namespace

void SetKarvondLogBinding(KarvondLogBinding binding) {
  std::lock_guard<std::mutex> g(binding_lk);
  bindingSlot() = std::move(binding);
}

// Registered while setInfoOutput still holds spdlog_mutex, so it must not take that mutex. Levels
// above 2 are dropped, and negative ones become debug lines.
void KarvondLogCallback(const char* text, int level, void*) {
  if (text == nullptr || level > 2) return;
  int lvl = level < 0 ? LOG_DEBUG : level == 0 ? LOG_INFO : level == 1 ? LOG_WARN : LOG_ERROR;
  OV_LOG_RAW(lvl) << text;
}

}  // namespace ZTAPI

extern "C" {

ZT_EXPORT OV_STATE ZtSetInfoOutput(int print_level, bool enable_screen_print, const char* log_path) {
  try {
    return ZTAPI::setInfoOutput(print_level, enable_screen_print, log_path);
  } catch (const std::exception& e) {
    LOG_E << "set up log failed: " << e.what();
    return OV_E_FILE_INVALID;
  } catch (...) {
    return OV_ERROR;
  }
}

ZT_EXPORT OV_STATE ZtLog(const char* text) {
  try {
    ZTAPI::userLine(ZTAPI::LOG_WARN, text);
  } catch (...) {}
  return OV_SUCCESS;
}

ZT_EXPORT OV_STATE ZtLogEx(const char* text, int level) {
  try {
    // Negative levels are accepted and write nothing; 0 is info, 1 a warning, and 2 or more an
    // error.
    if (level < 0) return OV_SUCCESS;
    ZTAPI::userLine(level == 0 ? ZTAPI::LOG_INFO : level == 1 ? ZTAPI::LOG_WARN : ZTAPI::LOG_ERROR, text);
  } catch (...) {}
  return OV_SUCCESS;
}

ZT_EXPORT OV_STATE ZtSetMaxLogFile(int count) {
  try {
    OV_LOG(ZTAPI::LOG_WARN) << "set max log file count:" << count;
    std::lock_guard<std::mutex> g(ZTAPI::spdlog_mutex);
    // Zero and negative counts become 1. The value is read when the file sink is built, so a
    // running logger keeps its old limit.
    ZTAPI::max_log_file = count <= 0 ? 1 : count;
  } catch (...) {}
  return OV_SUCCESS;
}

ZT_EXPORT OV_STATE ZtGetMaxLogFile(int* count) {
  try {
    std::lock_guard<std::mutex> g(ZTAPI::spdlog_mutex);
    OV_LOG(ZTAPI::LOG_WARN) << "get max log file count:" << ZTAPI::max_log_file;
    if (count) *count = ZTAPI::max_log_file;
  } catch (...) {}
  return OV_SUCCESS;
}

ZT_EXPORT OV_STATE ZtSetMaxLogFileSize(int bytes) {
  try {
    OV_LOG(ZTAPI::LOG_WARN) << "set max log file size:" << bytes;
    std::lock_guard<std::mutex> g(ZTAPI::spdlog_mutex);
    ZTAPI::max_log_file_size = bytes <= 0 ? 52428800 : bytes;
  } catch (...) {}
  return OV_SUCCESS;
}

ZT_EXPORT OV_STATE ZtGetMaxLogFileSize(int* bytes) {
  try {
    std::lock_guard<std::mutex> g(ZTAPI::spdlog_mutex);
    OV_LOG(ZTAPI::LOG_WARN) << "get max log file size:" << ZTAPI::max_log_file_size;
    if (bytes) *bytes = ZTAPI::max_log_file_size;
  } catch (...) {}
  return OV_SUCCESS;
}

}  // extern "C"
