// The short-connection trigger's test for a whole request, over a 1 MiB JSON
// request arriving in 1 KiB reads appended to the connection's receive
// buffer, beside a plain search of each read for the closing brace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "mongoose.h"
#include "triggers/MongooseTriggerRequest.h"

using result_dispatcher::mongoose_trigger::RequestScan;

namespace {

constexpr size_t kPiece = 1024;

// range(0): 0 a long string member, 1 an array of numbers.
std::string Request(int64_t kind) {
  if (kind == 0) return R"({"camera":"c1","param_json":")" + std::string(1 << 20, 'x') + "\"}";
  std::string s = R"({"camera":"c1","params":[)";
  for (int i = 0; s.size() < (1u << 20); ++i) s += std::to_string(i % 1000) + ",";
  s.back() = ']';
  return s + "}";
}

void BM_RequestScan(benchmark::State& state) {
  const std::string request = Request(state.range(0));
  size_t whole = 0;
  for (auto _ : state) {
    mg_iobuf recv{nullptr, 0, 0};
    RequestScan scan;
    for (size_t i = 0; i < request.size(); i += kPiece) {
      const size_t n = std::min(kPiece, request.size() - i);
      mg_iobuf_add(&recv, recv.len, request.data() + i, n);
      if (scan.Check(std::string_view(reinterpret_cast<const char*>(recv.buf), recv.len)) ==
          RequestScan::Whole::kYes) {
        ++whole;
      }
    }
    mg_iobuf_free(&recv);
  }
  if (whole != static_cast<size_t>(state.iterations())) state.SkipWithError("not whole exactly once");
  state.SetBytesProcessed(static_cast<int64_t>(request.size()) * state.iterations());
}
BENCHMARK(BM_RequestScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Anchor: the same reads, each searched once for the closing brace.
void BM_PlainSearch(benchmark::State& state) {
  const std::string request = Request(state.range(0));
  size_t whole = 0;
  for (auto _ : state) {
    mg_iobuf recv{nullptr, 0, 0};
    for (size_t i = 0; i < request.size(); i += kPiece) {
      const size_t n = std::min(kPiece, request.size() - i);
      const size_t from = recv.len;
      mg_iobuf_add(&recv, recv.len, request.data() + i, n);
      if (std::memchr(recv.buf + from, '}', n) != nullptr) ++whole;
    }
    mg_iobuf_free(&recv);
  }
  if (whole == 0) state.SkipWithError("no brace found");
  state.SetBytesProcessed(static_cast<int64_t>(request.size()) * state.iterations());
}
BENCHMARK(BM_PlainSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
