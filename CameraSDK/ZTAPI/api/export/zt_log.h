// Set-up of the camera library's logger "ztsdk" and the hand-over of the
// depth-processing library's log lines.
#pragma once
#include <atomic>
#include <functional>
#include <string>

namespace ZTAPI {

extern std::atomic<bool> is_log_init;

// What the logging set-up needs of the depth-processing library; the run-time
// loader fills it when the library is loaded.
struct KarvondLogBinding {
  bool loaded = false;
  std::function<int(const char* path, int level, bool screen)> set_log_path;
  std::function<int(void (*cb)(const char*, int, void*), void* user)> set_log_callback;
  std::function<const char*()> get_lib_version;
};
void SetKarvondLogBinding(KarvondLogBinding binding);

void KarvondLogCallback(const char* text, int level, void* user);

}  // namespace ZTAPI
