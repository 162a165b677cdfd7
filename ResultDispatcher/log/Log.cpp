// The process default logger "qz5" and the rotation settings shared by every
// log file of this deliverable.
#include "Log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace algPlatform {
namespace {

// Never destroyed: hosts often drop their last handle (and with it a module
// logger) while the static objects are being destroyed at exit.
std::mutex& LogMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<spdlog::logger>& DefaultLoggerSlot() {
  static auto* p = new std::shared_ptr<spdlog::logger>;
  return *p;
}

std::atomic<bool> g_registry_closed{false};
void MarkRegistryClosed() { g_registry_closed.store(true); }

constexpr const char* kDefaultPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v";

// strtoull reading of an environment variable; false when unset, empty or
// without digits.
bool ReadEnvUnsigned(const char* name, unsigned long long* value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return false;
  *value = v;  // overflow saturates, which the callers cap anyway
  return true;
}

// The log root, under a mutex of its own: it is read with LogMutex() held.
std::mutex& LogRootMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::string& LogRootSlot() {
  static auto* root = new std::string;
  return *root;
}

// Directory joined with name + ".log"; empty on failure (reported on stderr).
std::string MakeLogFilePath(const std::string& name, const std::string& directory) {
  namespace fs = std::filesystem;
  fs::path dir = directory.empty() ? fs::path("logs") : fs::path(directory);
  std::error_code ec;
  if (!dir.has_root_directory()) {
    dir = AbsoluteLogPath(dir, ec);
    if (ec) {
      std::cerr << "[QZ_LOG] failed to resolve log directory '" << dir.string() << "': " << ec.message() << std::endl;
      return std::string();
    }
  }
  fs::create_directories(dir, ec);
  if (ec) {
    std::cerr << "[QZ_LOG] failed to create log directory '" << dir.string() << "': " << ec.message() << std::endl;
    return std::string();
  }
  return (dir / (name + ".log")).string();
}

// Called with LogMutex() held.
std::shared_ptr<spdlog::logger> CreateDefaultLogger() {
  if (auto existing = spdlog::get("qz5")) {
    spdlog::set_default_logger(existing);
    return existing;
  }
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>());
  std::string file = MakeLogFilePath("qz5", "logs");
  if (!file.empty()) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, LogRotateMaxBytes(),
                                                                             LogRotateMaxFiles(), false));
    } catch (const std::exception& e) {
      std::cerr << "[QZ_LOG] failed to open default log file '" << file << "': " << e.what() << std::endl;
      file.clear();
    }
  }
  auto logger = std::make_shared<spdlog::logger>("qz5", sinks.begin(), sinks.end());
  logger->set_pattern(kDefaultPattern, spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  spdlog::flush_every(std::chrono::seconds(2));
  logger->info("QZ_LOG default logger initialized file={}", file.empty() ? "<console only>" : file);
  return logger;
}

}  // namespace

// spdlog's registry is a static of its own, destroyed at exit in reverse
// order of construction. A handler registered once the registry exists runs
// before it goes, so nothing here touches it afterwards.
bool ArmLogRegistry() {
  static const bool armed = [] {
    spdlog::details::registry::instance();
    std::atexit(MarkRegistryClosed);
    return true;
  }();
  return !g_registry_closed.load();
}

bool LogRegistryClosed() { return g_registry_closed.load(); }

void SetLogRoot(const std::string& folder) {
  std::lock_guard<std::mutex> lock(LogRootMutex());
  LogRootSlot() = folder;
}

std::filesystem::path AbsoluteLogPath(const std::filesystem::path& path, std::error_code& ec) {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(LogRootMutex());
    root = LogRootSlot();
  }
  return std::filesystem::absolute(root.empty() ? path : std::filesystem::path(root) / path, ec);
}

uint64_t LogRotateMaxBytes() {
  constexpr uint64_t kMiB = 1048576;
  unsigned long long v = 0;
  if (!ReadEnvUnsigned("QZ5_LOG_MAX_MB", &v)) return 5 * kMiB;
  if (v <= 1) return kMiB;
  if (v >= 512) return 512 * kMiB;
  return v * kMiB;
}

uint64_t LogRotateMaxFiles() {
  unsigned long long v = 0;
  if (!ReadEnvUnsigned("QZ5_LOG_MAX_FILES", &v)) return 2;
  if (v <= 1) return 1;
  if (v >= 50) return 50;
  return v;
}

void Log::Init(const std::string& name, const std::string& directory, spdlog::level::level_enum level) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (!ArmLogRegistry()) return;
  std::string logger_name = name.empty() ? "qz5" : name;
  spdlog::drop(logger_name);
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>());
  std::string file = MakeLogFilePath(logger_name, directory);
  if (!file.empty()) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, LogRotateMaxBytes(),
                                                                             LogRotateMaxFiles(), false));
    } catch (const std::exception& e) {
      std::cerr << "[QZ_LOG] failed to open log file '" << file << "': " << e.what() << std::endl;
      file.clear();
    }
  }
  auto logger = std::make_shared<spdlog::logger>(logger_name, sinks.begin(), sinks.end());
  logger->set_pattern(kDefaultPattern, spdlog::pattern_time_type::local);
  logger->set_level(level);
  logger->flush_on(level);
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  spdlog::flush_every(std::chrono::seconds(2));
  DefaultLoggerSlot() = logger;
  logger->info("QZ_LOG initialized module={} file={}", logger_name, file.empty() ? "<console only>" : file);
}

std::shared_ptr<spdlog::logger> Log::Get() {
  std::lock_guard<std::mutex> lock(LogMutex());
  auto& slot = DefaultLoggerSlot();
  if (!slot) {
    // At exit, an unregistered logger without sinks: callers may log, nothing is written.
    if (!ArmLogRegistry()) return std::make_shared<spdlog::logger>("qz5");
    slot = CreateDefaultLogger();
  }
  return slot;
}

void Log::SetLevel(spdlog::level::level_enum level) { Get()->set_level(level); }

void Log::Shutdown() {
  std::lock_guard<std::mutex> lock(LogMutex());
  DefaultLoggerSlot().reset();
  if (!LogRegistryClosed()) spdlog::shutdown();
}

}  // namespace algPlatform
