// Module loggers: console plus a rotating file per module, registered in
// this deliverable's own spdlog registry.
#include "OvLogger.h"

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "Log.h"

namespace algPlatform {
namespace {

// Builds one logger per module name and takes it out of the registry again on request. The
// constructor looks the name up first; if nothing is there, it gathers a console sink and a
// rotating file sink, sets level and flushing, and registers the result. Failures fall back in
// turn to a file under logs, to the console alone and to Log::Get(). Creation and release share
// one mutex, which makes lookup plus registration a single step; it is taken before the mutex
// inside Log::Get(), never after it.
std::mutex& ModuleLoggerMutex() {
  static auto* m = new std::mutex;  // never destroyed: loggers are released at exit too
  return *m;
}

// Relative paths, the default included, start from the log root: module "cam" with an empty path
// gives <root>/logs/cam.log. Missing parent folders are created. Failures throw, which sends the
// constructor to its next fallback.
std::filesystem::path ResolveLogFilePath(const std::string& module, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path.empty() ? fs::path("logs") / (module + ".log") : fs::path(path);
  std::error_code ec;
  if (!p.has_root_directory()) {
    fs::path abs = AbsoluteLogPath(p, ec);
    if (ec) throw fs::filesystem_error("resolve log path", p, ec);
    p = abs;
  }
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) throw fs::filesystem_error("create log directory", p.parent_path(), ec);
  }
  return p;
}

// Function-local, so a logger built during another file's static initialization finds it ready;
// atomic because SetModuleLogLevel writes it without the module mutex.
std::atomic<int>& InitialModuleLevel() {
  static std::atomic<int> level{spdlog::level::trace};
  return level;
}

}  // namespace

void SetModuleLogLevel(spdlog::level::level_enum level) { InitialModuleLevel().store(level); }

int32_t OvLogger::m_spdLevelMap[4] = {1, 2, 3, 4};

OvLogger::OvLogger(const std::string& module, const std::string& path) {
  std::lock_guard<std::mutex> lock(ModuleLoggerMutex());
  // An empty module name shares the default logger's name, so the lookup below may return that
  // very logger.
  const std::string name = module.empty() ? "qz5" : module;
  if (!ArmLogRegistry()) {
    m_logger = Log::Get();
    return;
  }
  // A module asked for again keeps its one logger: a second rotating sink
  // on the same file would lose lines at rotation.
  if (auto existing = spdlog::get(name)) {
    m_logger = existing;
    return;
  }
  std::vector<spdlog::sink_ptr> sinks;
  std::string file;
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>());
    // The inner try keeps the console sink already gathered when the file cannot be opened.
    try {
      std::filesystem::path p = ResolveLogFilePath(name, path);
      file = p.string();
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, LogRotateMaxBytes(),
                                                                             LogRotateMaxFiles(), false));
    } catch (const std::exception& e) {
      std::cerr << "[QZ_LOG] " << name << " cannot open log file '" << path << "': " << e.what() << "; using logs/"
                << name << ".log" << std::endl;
      file.clear();
      try {
        // The empty path selects the default file, so a bad custom path changes the location but
        // does not lose the log.
        std::filesystem::path p = ResolveLogFilePath(name, std::string());
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(p.string(), LogRotateMaxBytes(),
                                                                               LogRotateMaxFiles(), false));
        file = p.string();
      } catch (const std::exception& e2) {
        std::cerr << "[QZ_LOG] " << name << " fallback log file failed: " << e2.what() << std::endl;
        file.clear();
      }
    } catch (...) {
      std::cerr << "[QZ_LOG] " << name << " cannot initialize its file logger; using console output only" << std::endl;
      file.clear();
    }
  } catch (...) {
    // The console sink itself failed: registration below falls back.
  }
  try {
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(static_cast<spdlog::level::level_enum>(InitialModuleLevel().load()));
    // Entry 1 holds 2, spdlog's info: lines from info up are flushed at once, debug and trace
    // lines wait for the periodic flush or a later info line.
    logger->flush_on(static_cast<spdlog::level::level_enum>(m_spdLevelMap[1]));
    spdlog::flush_every(std::chrono::seconds(2));
    // Throws if the name is taken by now, for instance by Log::Init, which does not hold this
    // mutex; the handlers below then use the default logger.
    spdlog::register_logger(logger);
    m_logger = logger;
    logger->info("QZ_LOG initialized module={} file={}", name, file.empty() ? "<console only>" : file);
  } catch (const std::exception& e) {
    std::cerr << "[QZ_LOG] " << name << " logger registration failed: " << e.what() << std::endl;
    m_logger = Log::Get();
  } catch (...) {
    std::cerr << "[QZ_LOG] " << name << " logger registration failed" << std::endl;
    m_logger = Log::Get();
  }
}

OvLogger::~OvLogger() = default;

// The holder can go at once, since the registry and the returned pointer keep the logger alive.
std::shared_ptr<spdlog::logger> initOvLogger(const std::string& module, const std::string& path) {
  OvLogger holder(module, path);
  auto logger = holder.logger();
  return logger ? logger : Log::Get();
}

void releaseOvLogger(const std::shared_ptr<spdlog::logger>& logger) {
  if (!logger) return;
  try {
    std::lock_guard<std::mutex> lock(ModuleLoggerMutex());
    logger->flush();
    // During exit the registry and the default logger may be gone already;
    // the logger itself lives as long as the caller's reference.
    if (LogRegistryClosed()) return;
    // Log::Get() may have to create the default here; a module logger registered as "qz5" is then
    // adopted as the default and stays registered.
    if (logger == Log::Get()) return;
    // Another logger may hold the name by now, so the entry is dropped only if it is this one.
    if (spdlog::get(logger->name()) == logger) spdlog::drop(logger->name());
  } catch (...) {}
}

}  // namespace algPlatform
