// GVSP reception per datagram: one 640x480 Mono16 block cut into 1472- and
// 8972-byte datagrams, fed in process to the stream callback; the anchor
// copies the same payloads into place and writes one received flag each.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "device_gige.h"
#include "gvsp_streamer.h"
#include "gvsp_wire.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static std::atomic<uint32_t>& real(DeviceGige& d) { return d.gvsp_real_data_size_; }
};
}  // namespace ZTAPI

namespace {

using namespace ovwire::gvsp;

std::vector<std::vector<uint8_t>> block(size_t datagram) {
  std::vector<uint8_t> image = ovemu::GvspStreamer::DepthImage(640, 480);
  Header h;
  h.block_id = 1;
  Leader l;
  l.image_type = 1;
  l.payload_type = 1;
  l.pixel_format = kMono16;
  l.width = 640;
  l.height = 480;
  return buildBlock(h, l, image.data(), image.size(), datagram - kStandardHeader);
}

void BM_DealGvspData(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const size_t datagram = static_cast<size_t>(state.range(0));
  int32_t type = 1005;
  ZTAPI::DeviceGige dev(type, 0);
  ZTAPI::DeviceGigeTestAccess::real(dev) = static_cast<uint32_t>(datagram);
  auto packets = block(datagram);
  size_t i = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& p = packets[i];
    int len = static_cast<int>(p.size());
    benchmark::DoNotOptimize(dev.deal_gvsp_data("127.0.0.1", p.data(), len, nullptr, nullptr));
    if (++i == packets.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram));
}
BENCHMARK(BM_DealGvspData)->Arg(1472)->Arg(8972);

// Anchor: the payload copies and one flag write per packet, nothing else.
void BM_MemcpyAndFlag(benchmark::State& state) {
  const size_t datagram = static_cast<size_t>(state.range(0));
  auto packets = block(datagram);
  std::vector<uint8_t> image(640 * 480 * 2);
  std::vector<uint8_t> flags(packets.size());
  const size_t per = datagram - kStandardHeader;
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& p = packets[i];
    if (i > 0 && i + 1 < packets.size()) {
      std::memcpy(image.data() + per * (i - 1), p.data() + kStandardHeader, p.size() - kStandardHeader);
    }
    flags[i] = 1;
    benchmark::ClobberMemory();
    if (++i == packets.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram));
}
BENCHMARK(BM_MemcpyAndFlag)->Arg(1472)->Arg(8972);

}  // namespace
