// Frame cutting and rule parsing, each beside its plain anchor routine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/RuleParser.h"
#include "wire/ByteFraming.h"

using namespace result_dispatcher::rule;

namespace {

// Each line is width copies of one letter, cycling through a to z, plus a line feed. With 10000
// lines of width 64 the stream is 10000 * 65 = 650000 bytes.
std::string LineStream(size_t lines, size_t width) {
  std::string s;
  s.reserve(lines * (width + 1));
  for (size_t i = 0; i < lines; ++i) {
    s.append(width, static_cast<char>('a' + i % 26));
    s += '\n';
  }
  return s;
}

FrameIn Mode(const char* mode) {
  FrameIn f;
  SetFrameMode(f, mode);
  // 4 MiB leaves room for the 1 MiB frames of the large-frame runs, including their delimiter or
  // JSON wrapping.
  f.max_bytes = 4u << 20;
  return f;
}

// Many short lines delivered in 4 KiB reads.
void BM_PopFrame_Lines(benchmark::State& state) {
  const std::string stream = LineStream(10000, 64);
  const FrameIn rule = Mode("delimiter");
  size_t frames = 0;
  for (auto _ : state) {
    std::string buf, frame;
    // Reads do not line up with the 65-byte lines: the first 4096 bytes hold 63 whole lines (4095
    // bytes) and one byte of the next. That tail has to stay in buf until the following read
    // completes it.
    for (size_t i = 0; i < stream.size(); i += 4096) {
      buf.append(stream, i, 4096);
      while (PopFrameFromBuffer(buf, rule, frame)) ++frames;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PopFrame_Lines);

// The same reads cut by a connection's frame reader, as the rule trigger
// cuts them.
void BM_FrameReader_Lines(benchmark::State& state) {
  const std::string stream = LineStream(10000, 64);
  const FrameIn rule = Mode("delimiter");
  size_t frames = 0;
  for (auto _ : state) {
    FrameReader reader(rule);
    std::string frame;
    for (size_t i = 0; i < stream.size(); i += 4096) {
      // The pointer form has no bounds of its own, so the length is clamped by hand: after 158
      // full reads the last one takes 650000 - 647168 = 2832 bytes.
      reader.Append(stream.data() + i, std::min<size_t>(4096, stream.size() - i));
      while (reader.Pop(frame)) ++frames;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReader_Lines);

// Anchor: the same reads, lines found with std::string::find from a read
// offset, the consumed bytes dropped once per read.
void BM_StringFind_Lines(benchmark::State& state) {
  const std::string stream = LineStream(10000, 64);
  size_t frames = 0;
  for (auto _ : state) {
    std::string buf, frame;
    size_t off = 0;
    for (size_t i = 0; i < stream.size(); i += 4096) {
      buf.append(stream, i, 4096);
      for (size_t p; (p = buf.find('\n', off)) != std::string::npos; off = p + 1) {
        frame.assign(buf, off, p - off);
        ++frames;
      }
      // Erasing once per read moves just the unfinished tail to the front, instead of shifting the
      // whole buffer for each line. The offset must go back to 0 with it.
      buf.erase(0, off);
      off = 0;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StringFind_Lines);

// One 1 MiB frame arriving in 1 KiB segments; range(0): 0 delimiter, 1 json.
void BM_PopFrame_LargeFrame(benchmark::State& state) {
  const bool json = state.range(0) == 1;
  // The delimiter stream is 1048577 bytes and the JSON stream 1048584, so 1024 full segments are
  // followed by one of 1 or 8 bytes. The frame is complete only with that last segment; each
  // earlier pop looks at an unfinished frame, which is the cost measured here.
  std::string stream = json ? "{\"k\":\"" + std::string(1 << 20, 'x') + "\"}" : std::string(1 << 20, 'x') + "\n";
  const FrameIn rule = Mode(json ? "json" : "delimiter");
  size_t frames = 0;
  for (auto _ : state) {
    std::string buf, frame;
    for (size_t i = 0; i < stream.size(); i += 1024) {
      buf.append(stream, i, 1024);
      while (PopFrameFromBuffer(buf, rule, frame)) ++frames;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PopFrame_LargeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same segments through a connection's frame reader.
void BM_FrameReader_LargeFrame(benchmark::State& state) {
  const bool json = state.range(0) == 1;
  std::string stream = json ? "{\"k\":\"" + std::string(1 << 20, 'x') + "\"}" : std::string(1 << 20, 'x') + "\n";
  const FrameIn rule = Mode(json ? "json" : "delimiter");
  size_t frames = 0;
  // Storage kept across iterations, as a connection keeps it.
  FrameReader reader(rule);
  std::string frame;
  for (auto _ : state) {
    // The reader outlives the iteration, so it is emptied first to start each pass from the same
    // state.
    reader.Clear();
    for (size_t i = 0; i < stream.size(); i += 1024) {
      reader.Append(stream.data() + i, std::min<size_t>(1024, stream.size() - i));
      while (reader.Pop(frame)) ++frames;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReader_LargeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Anchor: the same segments, each searched once with std::string::find.
void BM_StringFind_LargeFrame(benchmark::State& state) {
  const std::string stream = std::string(1 << 20, 'x') + "\n";
  size_t frames = 0;
  std::string buf, frame;
  for (auto _ : state) {
    buf.clear();
    // Marks how much of buf has been searched. The delimiter is a single byte and cannot straddle
    // two segments, so resuming at the old end misses nothing and each byte is looked at once.
    size_t scanned = 0;
    for (size_t i = 0; i < stream.size(); i += 1024) {
      buf.append(stream, i, 1024);
      const size_t p = buf.find('\n', scanned);
      scanned = buf.size();
      if (p != std::string::npos) {
        frame.assign(buf, 0, p);
        buf.erase(0, p + 1);
        // The erase shifted the contents, so the old position no longer applies.
        scanned = 0;
        ++frames;
      }
    }
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StringFind_LargeFrame)->Unit(benchmark::kMillisecond);

// Pipelined input: range(0) frames of 40 bytes (39 + line feed) already in
// one buffer, all cut at once. Linear time: twice the frames, about twice
// the time.
void BM_PopFrames_Pipelined(benchmark::State& state) {
  const std::string stream = LineStream(static_cast<size_t>(state.range(0)), 39);
  const FrameIn rule = Mode("delimiter");
  std::vector<std::string> frames;
  frames.reserve(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh copy is needed each time because cutting works on the buffer itself. The copy is
    // timed, and the find anchor below makes the same one, so both carry that cost.
    std::string buf = stream;
    frames.clear();
    PopFrames(buf, rule, frames);
    benchmark::DoNotOptimize(frames.data());
  }
  // The frame total comes from the argument times the iterations, not from counting: 10000 frames
  // over 50 iterations gives 500000, which is then divided by the elapsed time.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PopFrames_Pipelined)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Anchor: one std::string::find pass over the same buffer, frames copied out.
void BM_StringFind_Pipelined(benchmark::State& state) {
  const std::string stream = LineStream(static_cast<size_t>(state.range(0)), 39);
  std::vector<std::string> frames;
  frames.reserve(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string buf = stream;
    frames.clear();
    size_t off = 0;
    // An offset walks the buffer and the consumed part is erased once after the loop, which keeps
    // the pass linear in the buffer size.
    for (size_t p; (p = buf.find('\n', off)) != std::string::npos; off = p + 1) {
      frames.emplace_back(buf, off, p - off);
    }
    buf.erase(0, off);
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StringFind_Pipelined)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Covers both halves of a rule: a trigger with a string condition, an "any" list, converted fields
// and a repeated reply item, and a forward payload built from a joined block. The JSON anchor
// parses this same text, so the difference between the two timings is the work done beyond the
// bare parse.
const char* const kRuleText = R"({
  "schema_version": 1, "id": "bench_rule", "variables": {"station": "A1"},
  "trigger": {"transport": "tcp_server", "request": {"encoding": "text", "split": ","},
    "commands": [
      {"name": "go", "when": "${req.field.0} == GO", "request": {"work_id": "${req.field.1|int}"},
       "reply": {"on_success": {"code": "${res.code}", "data": {"$repeat": "res.json.results",
                 "$item": {"x": "${item.x|round:1}", "y": "${item.y|fixed:2}"}}}}},
      {"name": "last", "when": {"any": ["${req.field.0} == LAST", "${req.field.0} == L"]}, "action": "latest_result"}
    ]},
  "forward": {"transport": "http_client", "http": {"endpoint": "/r"},
    "payload": {"type": "text", "text": "${block.rows}",
      "blocks": {"rows": {"path": "res.json.results", "item": "${item.x},${item.y}", "join": ";"}}}}
})";

void BM_ParseProtocolRuleText(benchmark::State& state) {
  const std::string text = kRuleText;
  for (auto _ : state) {
    RuleLoadResult r = ParseProtocolRuleText(text, "bench.json");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseProtocolRuleText);

// Anchor: the JSON parse alone.
void BM_JsonParse(benchmark::State& state) {
  const std::string text = kRuleText;
  for (auto _ : state) {
    // With exceptions turned off, malformed text would yield a discarded value rather than a
    // throw.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_JsonParse);

}  // namespace
