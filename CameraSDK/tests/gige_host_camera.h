// An emulated GigE camera at 127.0.0.1 for tests that drive it through the
// exports, with the real depth-processing library.
#pragma once
#include <memory>
#include <string>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_component.h"
#include "device_manager.h"
#include "emulated_camera.h"
#include "gvsp_streamer.h"
#include "interface_gige.h"

namespace camtest {

// A frame callback's restart from inside: stop, register `callback` again,
// start. True when the registration took.
inline bool RestartFromInside(OV_DEVICE_HANDLE h, OvFrameCallback callback, void* user) {
  ZtStopStream(h);
  const bool registered = ZtRegisterFrameCallback(h, callback, user) == OV_SUCCESS;
  ZtStartStream(h);
  return registered;
}

// Sends depth and amplitude of 640 x 480 at 30 frames a second.
struct Camera {
  std::unique_ptr<ovemu::GigeEmulator> emu;
  std::unique_ptr<ovemu::GvspStreamer> streamer;
  OV_DEVICE_HANDLE h = 0;
  // `functions`, `params`: the capability texts, when not the emulator's
  // own (either given: the other empty).
  explicit Camera(const char* functions = nullptr, const char* params = nullptr) {
    ovemu::EmulatorConfig c;
    c.bind_ip = "127.0.0.1";
    emu = EmulatedCamera(c);
    for (int f : {3002, 3003}) emu->SetRegister(ZTAPI::CUS_REG.at(f), 1);  // depth, amplitude
    const char* none = R"({"capability_list":[]})";
    if (functions || params)
      emu->SetCapabilityTexts(params ? params : none, functions ? functions : none, R"({"filters":[]})");
    ovemu::StreamConfig sc;
    sc.width = 640;
    sc.height = 480;
    sc.fps = 30;
    sc.depth_format = 0x01100005;  // Coord3D_C16
    streamer = std::make_unique<ovemu::GvspStreamer>(*emu, sc);
  }
  // The camera up and open, its stream sending; false on failure.
  bool Open() {
    OvDeviceInfo info;
    return emu->Start() && ZtOpenDevice(1, "127.0.0.1", &h, &info) == OV_SUCCESS && streamer->Start();
  }
  ZTAPI::InterfaceGige* Gige() {
    std::shared_ptr<ZTAPI::InterfaceBase> dev = ZTAPI::DeviceManager::Instance().IsInDevMap(h);
    return dynamic_cast<ZTAPI::InterfaceGige*>(dev.get());
  }
  ~Camera() {
    streamer->Stop();
    emu->Stop();
  }
};

}  // namespace camtest
