// What the Brisel targets that drive an opened device share: a fake Brisel
// camera made anew for each input on a loopback address of the process's
// own (its port 8088, which the heartbeat's reconnection also uses, is then
// no other program's), with small images, and the device interface opened
// against it the way a host opens one.
#pragma once
#include <unistd.h>

#include <memory>
#include <string>

#include "brisel_fake.h"
#include "feature_ids.h"
#include "fuzz_quiet.h"
#include "fuzz_udp_peer.h"
#include "interface_brisel.h"
#include "ov_state.h"

namespace fuzzcam {

// A started fake with the contents every input shares; null when the
// address cannot be bound.
inline std::unique_ptr<ovemu::BriselFake> StartBriselFake(const std::string& filter_text) {
  using namespace ZTAPI::feature;
  ovemu::BriselFakeOptions options;
  options.address = OwnLoopback(1);
  std::unique_ptr<ovemu::BriselFake> fake(new ovemu::BriselFake(options));
  fake->SetParamCapability(R"({"capability_list":[{"first_exposure":{"min":10,"max":2000,"support":1}}]})");
  fake->SetFuncCapability(R"({"capability_list":[{"enable_3d_depth":1}]})");
  fake->SetInt(OV_INT_3D_IMAGE_WIDTH, 64);
  fake->SetInt(OV_INT_3D_IMAGE_HEIGHT, 48);
  fake->SetInt(OV_INT_2D_IMAGE_WIDTH, 64);
  fake->SetInt(OV_INT_2D_IMAGE_HEIGHT, 48);
  fake->SetInt(OV_INT_RAW_WIDTH, 32);
  fake->SetInt(OV_INT_RAW_HEIGHT, 0);
  fake->SetText(OV_STRING_FILTER_PARAMS_INNER, filter_text);
  if (!fake->Start()) return nullptr;
  return fake;
}

// Opens `dev` against `fake`; the open's result.
inline int OpenBrisel(ZTAPI::InterfaceBrisel& dev, ovemu::BriselFake& fake) {
  std::string ip = fake.Options().address, local = "127.0.0.1";
  int port = fake.Options().port;
  ZTAPI::OV_DEVICE_TYPE type = 5001;
  return dev.OpenDevice(ip, port, type, local, true, 0);
}

// Closes `dev` and waits (boundedly) until the fake has seen it go, so that
// the fake stops with no session left.
inline void CloseBrisel(ZTAPI::InterfaceBrisel& dev, ovemu::BriselFake& fake) {
  dev.Close();
  for (int i = 0; i < 20000 && fake.Serving(); ++i) ::usleep(100);
  fake.Stop();
}

}  // namespace fuzzcam
