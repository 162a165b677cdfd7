// Aravis' fake GigE Vision camera, an independent implementation of the
// standard bootstrap registers, as a child process on 127.0.0.1.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cam_test_util.h"
#include "gvcp.h"

namespace camtest {

inline bool HaveAravisFakeCamera() { return Run("command -v arv-fake-gv-camera-0.8 >/dev/null") == 0; }

// Starts the fake camera and returns it once it answers a register read (a
// busy machine may take seconds to start it); null when it has not answered
// within `ms`.
inline std::unique_ptr<Child> StartAravisFakeCamera(const std::string& serial, int ms = 20000) {
  auto camera =
      std::make_unique<Child>(std::vector<std::string>{"arv-fake-gv-camera-0.8", "-i", "127.0.0.1", "-s", serial});
  ZTAPI::DeviceAttribute attr;
  ZTAPI::DeviceInfo info;
  ZTAPI::GVCP client{attr, info};
  if (client.connect("127.0.0.1", 3956, "127.0.0.1") != OV_SUCCESS) return nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  unsigned value = 0;
  while (client.getreg(0x0008, value, 200) != OV_SUCCESS) {
    if (std::chrono::steady_clock::now() > until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return camera;
}

}  // namespace camtest
