// What the camera fuzz targets that talk to a camera share: the library's
// log silenced once, and one emulated camera on a loopback port of the
// system's choice (the peer, not what is tested: it lives for the run).
#pragma once
#include "fuzz_quiet.h"
#include "gige_emulator.h"
#include "gvcp.h"

namespace fuzzcam {

// Silences the log; also shortens the control channel's wait, since the
// emulator answers at once or never.
inline void Quiet() {
  static bool done = [] {
    Silence();
    ZTAPI::GVCP::request_time_out = 300;
    return true;
  }();
  (void)done;
}

inline ovemu::GigeEmulator& Camera() {
  static ovemu::GigeEmulator* emu = [] {
    ovemu::EmulatorConfig c;
    c.bind_ip = "127.0.0.1";
    c.port = 0;
    auto* e = new ovemu::GigeEmulator(c);
    if (!e->Start()) __builtin_trap();
    return e;
  }();
  return *emu;
}

// The camera for the next input: it forgets the datagrams earlier inputs
// sent it, which it would otherwise keep for the whole run.
inline ovemu::GigeEmulator& FreshCamera() {
  ovemu::GigeEmulator& emu = Camera();
  emu.ClearRequests();
  return emu;
}

}  // namespace fuzzcam
