// Helpers of the OpenCL runtime tests: log capture, the GPU-presenting shim's
// counters, and running a body in a forked child (the GPU switch is one-shot
// per process).
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ov_common_inside.h"

namespace ovgpu {

struct LogLine {
  std::string text;
  int level;
};

inline std::vector<LogLine>& Lines() {
  static std::vector<LogLine> lines;
  return lines;
}
inline std::mutex& LinesMutex() {
  static std::mutex m;
  return m;
}
inline void Sink(const char* t, int l, void*) {
  std::lock_guard<std::mutex> lk(LinesMutex());
  Lines().push_back({t, l});
}
// Captured lines belong to one test: they are cleared when each test starts,
// so a test counts only its own lines whether it runs alone or after others.
struct ClearLinesPerTest : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lk(LinesMutex());
    Lines().clear();
  }
};
inline const bool kLinesClearedPerTest = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClearLinesPerTest);
  return true;
}();

// Captures every line from debug level on.
inline void CaptureLog() {
  SetLogCallback(Sink, nullptr);
  SetLogPath(nullptr, -1, false);
}
// Number of captured lines containing text (at the given level, or any).
inline int Count(const std::string& text, int level = 99) {
  std::lock_guard<std::mutex> lk(LinesMutex());
  int n = 0;
  for (auto& l : Lines())
    if (l.text.find(text) != std::string::npos && (level == 99 || l.level == level)) ++n;
  return n;
}
inline std::string Dump() {
  std::lock_guard<std::mutex> lk(LinesMutex());
  std::string s;
  for (auto& l : Lines()) s += std::to_string(l.level) + " " + l.text + "\n";
  return s;
}

// An entry point of the shim (null while it is not loaded).
template <typename Fn>
Fn ShimFunction(const char* name) {
  void* h = dlopen("libOpenCL.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto f = reinterpret_cast<Fn>(dlsym(h, name));
  dlclose(h);  // the library stays loaded: it was loaded before
  return f;
}

// Calls of an entry point seen by the shim (0 while it is not loaded).
inline long ShimCount(const char* name) {
  auto f = ShimFunction<long (*)(const char*)>("ov_shim_count");
  return f ? f(name) : 0;
}
// Sequence number of the last call of an entry point (0: none yet); calls
// are numbered in the order the shim saw them.
inline long ShimLastCall(const char* name) {
  auto f = ShimFunction<long (*)(const char*)>("ov_shim_last_call");
  return f ? f(name) : 0;
}
// Live OpenCL objects of a kind: "context", "command_queue", "program",
// "kernel", "mem", "svm", "svm_map" (SVM regions mapped for the host), "event".
inline long ShimLive(const char* kind) {
  auto f = ShimFunction<long (*)(const char*)>("ov_shim_live");
  return f ? f(kind) : 0;
}
// Accesses past the end of a buffer the shim has seen (under
// OV_SHIM_GUARD=count; by default the first one aborts the program).
inline long ShimOverruns(size_t* last_size = nullptr) {
  auto f = ShimFunction<long (*)(size_t*)>("ov_shim_overruns");
  return f ? f(last_size) : 0;
}
inline bool ShimLastRange(size_t* dims, size_t* global, size_t* local) {
  auto f = ShimFunction<void (*)(size_t*, size_t*, size_t*)>("ov_shim_last_range");
  if (f) f(dims, global, local);
  return f != nullptr;
}

// Program cache inside the test's working directory, never /var.
inline std::string CacheDir() { return std::filesystem::current_path().string() + "/clc/"; }

inline bool EnableGpu() {
  qv::G_QV_CL_CACHE_PATH = CacheDir();
  SetEnableGpu(true);
  return GetGpuEnable();
}

// Runs body in a child process; the child's result (0 = pass) and its
// message come back. The parent must not have touched OpenCL yet.
struct ChildResult {
  int code;
  std::string message;
};
inline ChildResult InChild(const std::function<std::string()>& body) {
  char tmpl[] = "child_msg_XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    std::string msg;
    try {
      msg = body();
    } catch (...) {
      msg = "exception";
    }
    std::ofstream(tmpl) << msg;
    std::fflush(nullptr);
    _exit(msg.empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(tmpl);
  std::string msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(tmpl);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, msg};
}

}  // namespace ovgpu
