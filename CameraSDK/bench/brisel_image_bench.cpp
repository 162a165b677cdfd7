// Brisel images beside their anchors: reassembly of a 640 x 480 algorithm
// image from its 1472-byte pieces against memcpy of the same payloads; a
// depth pull of 640 x 480 floats through the device interface (trigger,
// then the pull) against the same two exchanges with plain send and recv on
// a connected socket to the same fake camera, on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "brisel_fake.h"
#include "brisel_image_wire.h"
#include "brisel_wire.h"
#include "feature_ids.h"
#include "interface_brisel.h"

namespace {

namespace bw = ovwire::brisel;
using namespace ZTAPI::feature;

// Measures two image paths: putting an algorithm image together from pieces already in memory, and
// fetching a depth image over TCP. For the first, algoPieces builds identical input for the
// assembler and the memcpy loop. For the second, depthFake starts a fake that holds one depth
// image, pulled either through InterfaceBrisel or by hand with recvAll collecting the bytes.
// Throughput is counted in image bytes without headers or commands, so the results of a pair
// compare directly.
constexpr int kW = 640, kH = 480;

std::string benchAddress(int n) { return "127.83." + std::to_string(getpid() % 250) + "." + std::to_string(n); }

std::vector<std::vector<uint8_t>> algoPieces() {
  std::vector<uint8_t> img(kW * kH);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 31);
  return bw::buildAlgoPieces(img.data(), img.size());
}

void BM_AlgoReassembly(benchmark::State& state) {
  const auto pieces = algoPieces();
  bw::AlgoAssembler a;
  for (auto _ : state) {
    for (const auto& p : pieces) a.Feed(p.data(), p.size());
    if (!a.IsComplete()) return state.SkipWithError("incomplete");
    benchmark::DoNotOptimize(a.Buffer()->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_AlgoReassembly);

void BM_AlgoMemcpyAnchor(benchmark::State& state) {
  const auto pieces = algoPieces();
  std::vector<uint8_t> image(kW * kH);
  for (auto _ : state) {
    for (const auto& p : pieces) {
      // Bytes 18 and 19 hold the zero-based piece number, low byte first: 5 and 0 give piece 5,
      // whose payload goes to offset 5 * kAlgoPayloadMax. This relies on every piece but the last
      // being full.
      const size_t index = size_t(p[18]) | (size_t(p[19]) << 8);
      std::memcpy(image.data() + index * bw::kAlgoPayloadMax, p.data() + bw::kAlgoHeaderSize,
                  p.size() - bw::kAlgoHeaderSize);
    }
    benchmark::DoNotOptimize(image.data());
    // Makes the compiler assume the image memory is read, so the copies cannot be dropped as dead
    // stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_AlgoMemcpyAnchor);

const char* kCap = R"({"capability_list":[{"tof_width":{"max":1280}},{"tof_height":{"max":1024}}]})";

// Returns null when the fake cannot start. The depth image is 640 * 480 * 4 = 1228800 bytes, one
// 4-byte float per pixel, filled with a repeating 0 to 255 byte pattern. Sizes and image are set
// before Start, so the first client already finds them.
std::unique_ptr<ovemu::BriselFake> depthFake(int n) {
  ovemu::BriselFakeOptions o;
  o.address = benchAddress(n);
  std::unique_ptr<ovemu::BriselFake> fake(new ovemu::BriselFake(o));
  fake->SetParamCapability(kCap);
  fake->SetInt(OV_INT_3D_IMAGE_WIDTH, kW);
  fake->SetInt(OV_INT_3D_IMAGE_HEIGHT, kH);
  std::vector<uint8_t> depth(size_t(kW) * kH * 4);
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = static_cast<uint8_t>(i);
  fake->SetImagePart(OV_PTR_3D_DEPTH_DATA, depth);
  if (!fake->Start()) fake.reset();
  return fake;
}

void BM_BriselDepthPull(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  auto fake = depthFake(1);
  if (!fake) return state.SkipWithError("fake");
  ZTAPI::InterfaceBrisel dev;
  std::string ip = fake->Options().address, local = "127.0.0.1";
  int port = 8088;
  ZTAPI::OV_DEVICE_TYPE type = 5001;
  if (dev.OpenDevice(ip, port, type, local, true, 0) != 0) return state.SkipWithError("open");
  for (auto _ : state) {
    void* p = nullptr;
    // The || chain stops at the first failure, so no pull follows a failed trigger. A null pointer
    // counts as a failure even when the call returns 0.
    if (dev.SetCmd(OV_CMD_SOFTWARE_TRIGGER) != 0 || dev.GetPtrValue(OV_PTR_3D_DEPTH_DATA, &p) != 0 || !p)
      return state.SkipWithError("pull");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
  dev.Close();
}
BENCHMARK(BM_BriselDepthPull)->UseRealTime();

// Loops because TCP is a byte stream and one recv may deliver only part of the image. Returns
// false on an error or when the peer closes before n bytes have arrived; the bytes read so far
// then stay in p.
bool recvAll(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void BM_PlainTcpReceiveAnchor(benchmark::State& state) {
  auto fake = depthFake(2);
  if (!fake) return state.SkipWithError("fake");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8088);
  ::inet_pton(AF_INET, fake->Options().address.c_str(), &a.sin_addr);
  uint8_t state_buf[1024];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::recv(fd, state_buf, 1024, 0) != 1)
    return state.SkipWithError("connect");
  const auto trigger = bw::encodeCommand(OV_CMD_GET_NEW_FRAME);
  const auto pull = bw::encodeCommand(OV_PTR_3D_DEPTH_DATA);
  const auto go = bw::encodeCommand(0);
  std::vector<uint8_t> depth(size_t(kW) * kH * 4);
  for (auto _ : state) {
    // Trigger and pull are each answered by one byte. The image follows only after the one-byte go
    // command, so each reply must be read before the next send to keep state bytes out of the
    // depth data.
    if (::send(fd, trigger.data(), trigger.size(), 0) <= 0 || ::recv(fd, state_buf, 1024, 0) != 1 ||
        ::send(fd, pull.data(), pull.size(), 0) <= 0 || ::recv(fd, state_buf, 1024, 0) != 1 ||
        ::send(fd, go.data(), go.size(), 0) != 1 || !recvAll(fd, depth.data(), depth.size()))
      return state.SkipWithError("exchange");
    benchmark::DoNotOptimize(depth.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
  ::close(fd);
}
BENCHMARK(BM_PlainTcpReceiveAnchor)->UseRealTime();

}  // namespace
