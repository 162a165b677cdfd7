// The device interface's text work beside its anchors: building the
// capability tables from a camera's three texts vs parsing the same texts
// with nlohmann; the filter list clean-up vs a parse and dump of the same
// text; the Nok6 checksum over 16 MiB vs a plain byte sum folded once.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <random>

#include "filter_string.h"
#include "interface_gige.h"
#include "nok6_wire.h"

namespace {

const char* kParam =
    R"({"capability_list":[{"first_exposure":{"min":0,"max":4000,"support":1}},{"second_exposure":{"min":0,"max":4000,"support":1}},)"
    R"({"tof_gain":{"min":0,"max":31,"support":1}},{"tof_depth":{"min":100,"max":9000,"support":1}},{"tof_amp":{"min":0,"max":4095,"support":1}},)"
    R"({"tof_binning_mode":{"min":0,"max":2,"support":1}},{"rgb_binning_mode":{"min":0,"max":2,"support":1}},{"depth_data_type":{"min":0,"max":5,"support":2}},)"
    R"({"tof_width":{"min":0,"max":640,"support":2}},{"tof_height":{"min":0,"max":480,"support":2}},{"rgb_width":{"min":0,"max":1920,"support":2}},)"
    R"({"rgb_height":{"min":0,"max":1080,"support":2}},{"rgb_exposure":{"min":0,"max":100000,"support":1}},{"rgb_gain":{"min":0,"max":64,"support":1}},)"
    R"({"work_mode":{"min":0,"max":1,"support":1}},{"trigger_mode":{"min":0,"max":2,"support":1}},{"tof_fps":{"min":1,"max":30,"support":1}},)"
    R"({"rgb_fps":{"min":1,"max":30,"support":1}},{"cam_temperature":{"min":-40,"max":120,"support":2}},{"tof_firstfreq":{"min":10,"max":100,"support":1}},)"
    R"({"heart_time":{"min":500,"max":60000,"support":1}},{"power_mode":{"min":1,"max":3,"support":1}}]})";
const char* kFunc =
    R"({"capability_list":[{"enable_3d_depth":1},{"enable_3d_amp":1},{"enable_3d_hflip":1},{"enable_3d_vflip":1},)"
    R"({"enable_3d_undistort":1},{"enable_3d_binning":1},{"enable_2d_stream":1},{"enable_2d_undistort":1},)"
    R"({"enable_2d_todepth":1},{"cmd_save_param":1},{"cmd_restart":1},{"enable_resend":1},{"imu":1},{"avoid_index":0}]})";
const char* kFilter =
    R"({"filter_simple":{"filter_level":0.5},"filter_module":{"smooth_level":1,"noise_level":2,"time_level":0},)"
    R"("filter_func":[{"func_name":"global","is_enable":true},{"func_name":"median","func_param":{"r":2},"is_enable":true},)"
    R"({"func_name":"floodfill","func_param":{"distance_k":0.02,"distance_b":10,"threshold":20},"is_enable":false},)"
    R"({"func_name":"rmFlyPix","func_param":{"k0":20,"k1":0.04,"r":2},"is_enable":true}],"det_area":[[1,2,3,4]]})";

void BM_InitCapilityList(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  ZTAPI::InterfaceGige gige;
  for (auto _ : state) {
    gige.m_cap_file = kParam;
    gige.m_func_cap_file = kFunc;
    gige.m_filter_file = kFilter;
    gige.InitCapilityList();
    benchmark::DoNotOptimize(gige.m_int_cap.size());
  }
}
BENCHMARK(BM_InitCapilityList);

void BM_Anchor_NlohmannParseThreeTexts(benchmark::State& state) {
  for (auto _ : state) {
    auto a = nlohmann::json::parse(kParam);
    auto b = nlohmann::json::parse(kFunc);
    auto c = nlohmann::json::parse(kFilter);
    benchmark::DoNotOptimize(a.size() + b.size() + c.size());
  }
}
BENCHMARK(BM_Anchor_NlohmannParseThreeTexts);

void BM_OperateFilterStringValue(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  std::string second;
  for (auto _ : state) {
    std::string text = kFilter;
    ZTAPI::OperateFilterStringValue(text, "filter_func", second, false, false);
    benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_OperateFilterStringValue);

void BM_Anchor_NlohmannParseDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = kFilter;
    text = nlohmann::json::parse(text).dump();
    benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_Anchor_NlohmannParseDump);

const std::vector<uint8_t>& sixteenMiB() {
  static std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(16u << 20);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return d;
}

void BM_Nok6Checksum16MiB(benchmark::State& state) {
  const auto& d = sixteenMiB();
  for (auto _ : state) benchmark::DoNotOptimize(ovwire::nok6::checksum(d.data(), d.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Nok6Checksum16MiB);

void BM_Anchor_PlainSumFold16MiB(benchmark::State& state) {
  const auto& d = sixteenMiB();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint8_t b : d) sum += b;
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Anchor_PlainSumFold16MiB);

}  // namespace
