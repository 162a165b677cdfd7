// Rule publishers: building a framed text payload with a repeat block over 64
// boxes beside plain std::string appends of the same text; Modbus register
// packing beside a plain packing loop and a bare nlohmann parse; the generic
// HTTP server under 16 keep-alive clients beside a bare mg_http_reply server
// on the same networking layer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bench_net.h"
#include "mongoose.h"
#include "rules/RuleParser.h"
#include "rules/RulePublisher.h"
#include "rules/RuleText.h"
#include "wire/ModbusRegisters.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;
using nlohmann::json;

namespace {

// Used for the result, the anchor's text and its trailing count, so all three change together.
constexpr int kBoxes = 64;

// Values chosen so "%g" and the template's number text agree.
double X(int i) { return i + 0.5; }
double Y(int i) { return -(i + 0.25); }
// Box 1 has x 1.5, y -1.25 and z 801.5. The longest values, such as 863.5 or -63.25, need four
// significant digits, within the six that "%g" prints.
double Z(int i) { return 800.5 + i; }

std::string BoxesResult() {
  json boxes = json::array();
  for (int i = 0; i < kBoxes; ++i) boxes.push_back({{"id", i}, {"x", X(i)}, {"y", Y(i)}, {"z", Z(i)}});
  return json{{"boxes", boxes}}.dump();
}

// The template must spell out the same text as AppendFrame: rows joined by "|", then the row
// count, behind a two-byte length. Changing one side alone makes the comparison before the timed
// loop fail.
ProtocolRule FrameRule() {
  const RuleLoadResult r = ParseProtocolRuleText(R"({"schema_version":1,"id":"bench","forward":{
      "transport":"tcp_client","frame":{"length_bytes":2},
      "payload":{"type":"text","text":"POS;${block.boxes};N=${block.boxes.count}",
        "blocks":{"boxes":{"path":"res.json.boxes","item":"${item.id},${item.x},${item.y},${item.z}","join":"|"}}}}})",
                                                 "bench.json");
  return r.rule;
}

std::string AppendFrame() {
  std::string text = "POS;";
  char num[64];
  for (int i = 0; i < kBoxes; ++i) {
    if (i) text += '|';
    std::snprintf(num, sizeof(num), "%d,%g,%g,%g", i, X(i), Y(i), Z(i));
    text += num;
  }
  text += ";N=";
  text += std::to_string(kBoxes);
  std::string out;
  out.reserve(text.size() + 2);
  // The length goes first, high byte first, and counts the text without the prefix itself. For 64
  // boxes the text is 1322 bytes, so the prefix is 05 2A.
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out += text;
  return out;
}

void BM_RulePublisher_BuildFrame_Repeat64(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  PublisherConfig config;
  config.name = "bench";
  config.port = 0;
  RulePublisher p(config, FrameRule());
  const std::string result = BoxesResult();
  // Both sides must produce identical bytes before anything is timed, otherwise the two timings
  // would describe different work.
  if (p.buildFrame("a", result, "s") != AppendFrame()) {
    state.SkipWithError("frame differs from the anchor's text");
    return;
  }
  for (auto _ : state) {
    std::string frame = p.buildFrame("a", result, "s");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_RulePublisher_BuildFrame_Repeat64);

// Anchor: the same bytes with std::string appends.
void BM_Anchor_StringAppends_Repeat64(benchmark::State& state) {
  for (auto _ : state) {
    std::string frame = AppendFrame();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_Anchor_StringAppends_Repeat64);

std::string BytesPayload() {
  std::string s(65536, '\0');
  // The bytes are a repeating pattern cut to 8 bits: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
  return s;
}

void BM_ModbusPayloadToRegisters_Bytes64K(benchmark::State& state) {
  const std::string payload = BytesPayload();
  for (auto _ : state) {
    std::vector<uint16_t> regs = ModbusPayloadToRegisters(payload, "bytes");
    benchmark::DoNotOptimize(regs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_ModbusPayloadToRegisters_Bytes64K);

// Anchor: a length register and the bytes packed two per register.
void BM_Anchor_PackLoop_Bytes64K(benchmark::State& state) {
  const std::string payload = BytesPayload();
  for (auto _ : state) {
    // The length has to fit one 16-bit register, so the 65536-byte payload is cut to 65535 here.
    const size_t n = std::min<size_t>(payload.size(), 65535);
    std::vector<uint16_t> regs;
    regs.reserve(1 + (n + 1) / 2);
    regs.push_back(static_cast<uint16_t>(n));
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    size_t i = 0;
    for (; i + 1 < n; i += 2) regs.push_back(static_cast<uint16_t>((p[i] << 8) | p[i + 1]));
    // An odd last byte fills the high half of its register and leaves the low half zero. For 65535
    // bytes that makes 32767 full pairs, this one and the length register: 32769 in all.
    if (i < n) regs.push_back(static_cast<uint16_t>(p[i] << 8));
    benchmark::DoNotOptimize(regs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_Anchor_PackLoop_Bytes64K);

std::string NumberArray() {
  json a = json::array();
  // The largest value is 999 * 37 = 36963, so each number fits an unsigned 16-bit register.
  for (int i = 0; i < 1000; ++i) a.push_back((i * 37) % 70000);
  return a.dump();
}

void BM_ModbusPayloadToRegisters_Json1000(benchmark::State& state) {
  const std::string payload = NumberArray();
  for (auto _ : state) {
    std::vector<uint16_t> regs = ModbusPayloadToRegisters(payload, "registers");
    benchmark::DoNotOptimize(regs.data());
  }
}
BENCHMARK(BM_ModbusPayloadToRegisters_Json1000);

// Anchor: a bare parse of the same text.
void BM_Anchor_NlohmannParse_Json1000(benchmark::State& state) {
  const std::string payload = NumberArray();
  for (auto _ : state) {
    json v = json::parse(payload, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Anchor_NlohmannParse_Json1000);

// ---- HTTP: 16 keep-alive clients, one GET after the other each ----

int Connect(uint16_t port) {
  // The server may not be accepting yet, so up to 100 attempts are made 10 ms apart, about one
  // second in total, before -1 is returned.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int s = rdbench::ConnectLoopback(port);
    if (s >= 0) return s;
    usleep(10000);
  }
  return -1;
}

// One request and its whole response (head plus Content-Length body).
bool Exchange(int s, std::string& buf) {
  static const char kGet[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  // The terminating NUL is left out of the request. MSG_NOSIGNAL turns a connection closed by the
  // peer into a failed send instead of a SIGPIPE that would end the process.
  if (send(s, kGet, sizeof(kGet) - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(kGet) - 1)) return false;
  buf.clear();
  char b[8192];
  for (;;) {
    const size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t cl = buf.find("Content-Length: ");
      // The header must lie before the blank line, so the same words inside a body are not taken
      // for it.
      if (cl != std::string::npos && cl < head) {
        const size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        // The response is complete at head + 4 + len bytes: with the blank line found at 80 and a
        // 41-byte body, that is 125. Until then the loop goes on receiving, since one response may
        // arrive in several pieces.
        if (buf.size() >= head + 4 + len) return true;
      }
    }
    const ssize_t n = recv(s, b, sizeof(b), 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<size_t>(n));
  }
}

// Connections are opened once and kept across iterations, so connecting is not timed, while
// starting and joining the 16 threads is. One iteration makes 16 * 100 = 1600 exchanges.
void RunClients(benchmark::State& state, uint16_t port) {
  constexpr int kClients = 16;
  constexpr int kPerClient = 100;
  std::vector<int> socks;
  for (int i = 0; i < kClients; ++i) socks.push_back(Connect(port));
  for (int s : socks) {
    if (s < 0) {
      state.SkipWithError("cannot connect");
      for (int t : socks) close(t);
      return;
    }
  }
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int s : socks) {
      // The socket is captured by value and each thread has its own buffer; the atomic flag is the
      // one thing they share. A failed exchange ends its thread, and the flag is read after the
      // loop.
      threads.emplace_back([s, &failed] {
        std::string buf;
        for (int i = 0; i < kPerClient; ++i) {
          if (!Exchange(s, buf)) {
            failed = true;
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int s : socks) close(s);
  if (failed) state.SkipWithError("exchange failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClients * kPerClient);
}

std::string HttpPayload() { return std::string(R"({"boxes":[1,2,3],"code":0,"message":"ok"})"); }

using rdbench::FreePort;

void BM_GenericHttpServer_16Clients(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const uint16_t port = FreePort();
  PublisherConfig config;
  config.name = "bench";
  config.host = "127.0.0.1";
  config.port = port;
  const RuleLoadResult r = ParseProtocolRuleText(
      R"({"schema_version":1,"id":"bench","forward":{"transport":"http_server","payload":"${res.raw}"}})", "b.json");
  RulePublisher p(config, r.rule);
  // The payload is published before the first client connects, so the requests do not race with
  // the first result.
  p.publish("a", HttpPayload(), "s");
  RunClients(state, port);
}
// The requests are handled in other threads, so wall time is used; the CPU time of the benchmark's
// own thread would leave out most of the work.
BENCHMARK(BM_GenericHttpServer_16Clients)->UseRealTime()->Unit(benchmark::kMillisecond);

// Anchor: the networking layer's own HTTP listener answering every request
// with mg_http_reply from one poll loop.
void BareHandler(mg_connection* c, int ev, void* ev_data) {
  (void)ev_data;
  if (ev != MG_EV_HTTP_MSG) return;
  static const std::string body = HttpPayload();
  // The body is passed as an argument to "%s", so a percent sign in it would not be read as a
  // format.
  mg_http_reply(c, 200, "Content-Type: text/plain; charset=utf-8\r\n", "%s", body.c_str());
}

void BM_Anchor_BareMongooseHttp_16Clients(benchmark::State& state) {
  const uint16_t port = FreePort();
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (mg_http_listen(&mgr, url.c_str(), BareHandler, nullptr) == nullptr) {
    mg_mgr_free(&mgr);
    state.SkipWithError("listen failed");
    return;
  }
  std::atomic<bool> running{true};
  std::thread loop([&] {
    while (running) mg_mgr_poll(&mgr, 50);
  });
  RunClients(state, port);
  // The poll loop notices the flag after at most about 50 ms without events. The manager may be
  // freed only after the join, because the loop thread is using it until then.
  running = false;
  loop.join();
  mg_mgr_free(&mgr);
}
BENCHMARK(BM_Anchor_BareMongooseHttp_16Clients)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
