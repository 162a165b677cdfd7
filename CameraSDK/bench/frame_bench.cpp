// One frame through GetNewFrame with its blocks already in the slots, beside
// the same depth-processing stages called directly on the same handle (the
// points of a frame are measured in points_bench). The camera is emulated
// in a network namespace of the program's own (the benchmarks are skipped
// where none can be made).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "device_component.h"
#include "device_gige.h"
#include "gige_emulator.h"
#include "gvsp_streamer.h"
#include "interface_gige.h"
#include "lib_loader.h"

namespace ZTAPI {
// Marks the block in the depth slot as new, as the receiver does when a
// block completes.
struct DeviceGigeTestAccess {
  static bool refresh(DeviceGige& d) {
    TImgData* r = d.record(IMG_DEPTH);
    if (!r) return false;
    {
      std::lock_guard<std::mutex> g(r->mutex);
      if (r->avail_index < 0) return false;
      ++r->slots[r->avail_index].sensor_time;
    }
    StreamEvent& e = d.stream_events[IMG_DEPTH];
    std::lock_guard<std::mutex> g(e.mutex);
    ++e.notify_count;
    return true;
  }
};
}  // namespace ZTAPI

namespace {

using namespace ZTAPI;
constexpr int kW = 640, kH = 480;

struct Rig {
  std::unique_ptr<ovemu::GigeEmulator> emu;
  std::unique_ptr<ovemu::GvspStreamer> streamer;
  InterfaceGige gige;
  std::string why;
};

// An opened camera that streamed one depth frame and stopped sending; the
// host converts distance to Z and filters.
Rig* makeRig() {
  auto* rig = new Rig;
  spdlog::set_level(spdlog::level::err);
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    rig->why = "no network namespace";
    return rig;
  }
  ovemu::EmulatorConfig c;
  rig->emu.reset(new ovemu::GigeEmulator(c));
  for (const auto& p : CUS_REG) {
    uint32_t v;
    if (!rig->emu->GetRegister(p.second, v)) rig->emu->SetRegister(p.second, 0);
  }
  for (auto rv : {std::pair<int, uint32_t>{3002, 1}, {3003, 0}, {1070, 1}, {3104, 1}, {1012, 10000}})
    rig->emu->SetRegister(CUS_REG.at(rv.first), rv.second);
  rig->emu->SetMemoryText(0x1007D800, R"({"Intrs":{"Intr_TOF":[500,0,319.5,0,500,239.5,0,0,1],)"
                                      R"("distCoeffs_TOF":[0,0,0,0,0],"Intr_RGB":[500,0,319.5,0,500,239.5,0,0,1]}})");
  if (!rig->emu->Start()) {
    rig->why = "emulator did not start";
    return rig;
  }
  std::string ip = "127.0.0.1", local;
  int port = 3956;
  OV_DEVICE_TYPE type = 1005;
  int opened = rig->gige.OpenDevice(ip, port, type, local, false, 0);
  if (opened != OV_SUCCESS) {
    rig->why = "camera did not open: " + std::to_string(opened);
    return rig;
  }
  ovemu::StreamConfig sc;
  sc.width = kW;
  sc.height = kH;
  sc.amplitude = false;
  sc.depth_format = 0x01100005;  // Mono12
  sc.fps = 20;
  rig->streamer.reset(new ovemu::GvspStreamer(*rig->emu, sc));
  rig->streamer->Start();
  int r = rig->gige.Start();
  if (r != OV_SUCCESS) {
    rig->why = "stream did not start: " + std::to_string(r);
    return rig;
  }
  r = -1;
  for (int i = 0; i < 50 && r != OV_SUCCESS; ++i) r = rig->gige.GetNewFrame(200);
  rig->streamer->Stop();
  if (r != OV_SUCCESS) rig->why = "no first frame: " + std::to_string(r);
  return rig;
}

Rig& rig() {
  static Rig* r = makeRig();  // lives to the end: library threads use it
  return *r;
}

void BM_GetNewFrameFromSlots(benchmark::State& state) {
  Rig& r = rig();
  if (!r.why.empty()) return state.SkipWithError(r.why.c_str());
  for (auto _ : state) {
    if (!DeviceGigeTestAccess::refresh(*r.gige.device())) return state.SkipWithError("no depth block");
    int e = r.gige.GetNewFrame(1000);
    if (e != OV_SUCCESS) return state.SkipWithError(("GetNewFrame " + std::to_string(e)).c_str());
  }
}
BENCHMARK(BM_GetNewFrameFromSlots)->Unit(benchmark::kMicrosecond);

// Anchor: the stages GetNewFrame runs, called directly with the same
// arguments on the same handle.
void BM_Anchor_KarvondStagesDirect(benchmark::State& state) {
  Rig& r = rig();
  if (!r.why.empty()) return state.SkipWithError(r.why.c_str());
  // The frame as sent, copied into the source buffer for every frame as the
  // partition does (the stages may work in place).
  const std::vector<uint8_t> sent = ovemu::GvspStreamer::DepthImage(kW, kH);
  std::vector<uint16_t> depth(size_t(kW) * kH);
  OvMat d{};
  d.rows = kH, d.cols = kW, d.depth = 2, d.channels = 1, d.data = depth.data();
  OvMat none{};
  void* h = r.gige.m_process_handle;
  const std::string filter = r.gige.m_filter_file;
  for (auto _ : state) {
    std::memcpy(depth.data(), sent.data(), sent.size());
    qv_SetSrcImage(h, d, none, none);
    qv_ApplyDepthToZ(h, 0, 0, 10000);
    qv_ApplyFilter(h, filter.c_str(), false);
    OvMat od, oa, orgb;
    qv_GetDstImage(h, &od, &oa, &orgb);
    benchmark::DoNotOptimize(od.data);
  }
}
BENCHMARK(BM_Anchor_KarvondStagesDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
