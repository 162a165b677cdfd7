// One Brisel feature set (code, "0", 4-byte value, "0") through the device
// interface against the fake camera on loopback, beside its anchor: the same
// four exchanges with plain send and recv on a connected socket to the same
// fake.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "brisel_fake.h"
#include "brisel_wire.h"
#include "feature_ids.h"
#include "interface_brisel.h"

namespace {

// Times the setting of one integer feature, through an opened InterfaceBrisel or as raw socket
// traffic. Both functions start their own BriselFake and finish all setup before the timed loop,
// so only the exchanges are measured. The process id modulo 250 becomes the third number of the
// address: process 1260 with n = 1 gives 127.82.10.1. Different n keep the two fakes apart on the
// shared port 8088.
std::string benchAddress(int n) { return "127.82." + std::to_string(getpid() % 250) + "." + std::to_string(n); }

const char* kCap = R"({"capability_list":[{"first_exposure":{"min":0,"max":100000}}]})";

void BM_BriselFeatureSet(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  ovemu::BriselFakeOptions o;
  o.address = benchAddress(1);
  ovemu::BriselFake fake(o);
  fake.SetParamCapability(kCap);
  if (!fake.Start()) return state.SkipWithError("fake");
  ZTAPI::InterfaceBrisel dev;
  std::string ip = o.address, local = "127.0.0.1";
  int port = 8088;
  ZTAPI::OV_DEVICE_TYPE type = 5001;
  if (dev.OpenDevice(ip, port, type, local, true, 0) != 0) return state.SkipWithError("open");
  int v = 0;
  for (auto _ : state) {
    // The value runs from 1 to 999, then 0, and repeats, so it changes on every pass and stays
    // inside the 0 to 100000 range given in kCap.
    if (dev.SetIntValue(ZTAPI::feature::OV_INT_FIRST_EXPOSURE, ++v % 1000) != 0) return state.SkipWithError("set");
  }
  dev.Close();
}
BENCHMARK(BM_BriselFeatureSet)->UseRealTime();

void BM_PlainFourExchanges(benchmark::State& state) {
  ovemu::BriselFakeOptions o;
  o.address = benchAddress(2);
  ovemu::BriselFake fake(o);
  if (!fake.Start()) return state.SkipWithError("fake");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8088);
  ::inet_pton(AF_INET, o.address.c_str(), &a.sin_addr);
  char buf[1024];
  // One byte is expected right after connecting. It must be read here, or the first recv in the
  // loop would take it for a reply.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::recv(fd, buf, sizeof(buf), 0) != 1)
    return state.SkipWithError("connect");
  std::vector<uint8_t> code = ovwire::brisel::encodeCommand(ZTAPI::feature::OV_INT_FIRST_EXPOSURE);
  uint8_t value[4] = {};
  uint32_t v = 0;
  for (auto _ : state) {
    ovwire::brisel::putLe32(value, ++v % 1000);
    if (::send(fd, code.data(), code.size(), 0) <= 0 || ::recv(fd, buf, sizeof(buf), 0) != 1 ||
        ::send(fd, value, 4, 0) != 4 || ::recv(fd, buf, sizeof(buf), 0) != 1)
      return state.SkipWithError("exchange");
  }
  ::close(fd);
}
BENCHMARK(BM_PlainFourExchanges)->UseRealTime();

}  // namespace
