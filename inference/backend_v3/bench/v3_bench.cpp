// CPU work of one V3 inference, each routine beside an OpenCV anchor doing
// the same job the plain way.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "Postprocess.h"
#include "ZorvuModel.h"
#include "pp_util.h"
#include "rknn_standin.h"

using namespace pptest;

namespace {

// [1, 84, 8400] with `count` anchors above 0.25 spread over 80 classes.
Tensor detectionOutput(int count) {
  // Values lie row by row with one column per anchor, so v[r * N + a] is row r of anchor a: rows 0
  // to 3 hold cx, cy, width and height, and row 4 + c holds the score of class c.
  const int N = 8400, P = 84;
  std::vector<float> v(size_t(N) * P, 0.0f);
  // The fixed seed makes the tensor depend on count alone, so postprocess and its anchor measure
  // the same input.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> low(0.0f, 0.2f), pos(20.0f, 620.0f), size(10.0f, 120.0f), high(0.3f, 0.95f);
  for (int a = 0; a < N; ++a) {
    v[0 * N + a] = pos(rng);
    v[1 * N + a] = pos(rng);
    v[2 * N + a] = size(rng);
    v[3 * N + a] = size(rng);
    // Background scores stay below 0.2, under the 0.25 threshold both benchmarks pass.
    for (int c = 0; c < 80; ++c) v[size_t(4 + c) * N + a] = low(rng);
  }
  for (int i = 0; i < count; ++i) {
    // 7919 shares no factor with 8400, so the first 8400 values of i hit distinct anchors: 0,
    // 7919, 7438 and so on. A repeated anchor would leave fewer than count detections.
    int a = static_cast<int>((size_t(i) * 7919u) % N);
    v[size_t(4 + i % 80) * N + a] = high(rng);
  }
  return makeTensor({1, P, N}, v);
}

void BM_Postprocess(benchmark::State& state) {
  auto out = detectionOutput(static_cast<int>(state.range(0)));
  std::vector<std::string> labels(80, "c");
  ModelPackage p = package(1, labels);
  ImageTransform t = identity(640, 640);
  for (auto _ : state) benchmark::DoNotOptimize(postprocess({out}, p, t, 0.25f, 0.7f, nullptr));
}

void BM_PostprocessAnchor(benchmark::State& state) {
  auto out = detectionOutput(static_cast<int>(state.range(0)));
  const float* d = out.values.data();
  const int N = 8400;
  for (auto _ : state) {
    std::vector<std::vector<cv::Rect2d>> boxes(80);
    std::vector<std::vector<float>> scores(80);
    for (int a = 0; a < N; ++a) {
      // The search starts at class 0 and replaces it only on a strictly higher score, so a tie
      // keeps the lower class.
      int best = 0;
      float bs = d[size_t(4) * N + a];
      for (int c = 1; c < 80; ++c) {
        float s = d[size_t(4 + c) * N + a];
        if (s > bs) {
          bs = s;
          best = c;
        }
      }
      if (bs < 0.25f) continue;
      float cx = d[a], cy = d[N + a], w = d[2 * N + a], h = d[3 * N + a];
      // Rect2d wants the top-left corner, so half the size comes off the centre: cx 100 with w 20
      // starts at x 90.
      boxes[best].emplace_back(cx - w / 2, cy - h / 2, w, h);
      scores[best].push_back(bs);
    }
    size_t kept = 0;
    for (int c = 0; c < 80; ++c) {
      std::vector<int> idx;
      // Suppression runs per class, so overlapping boxes of different classes never remove each
      // other.
      if (!boxes[c].empty()) cv::dnn::NMSBoxes(boxes[c], scores[c], 0.25f, 0.7f, idx);
      kept += idx.size();
    }
    benchmark::DoNotOptimize(kept);
  }
}

// A 1280 x 1024 frame letterboxed into 640 x 640 (rows 64 … 575), 32
// prototype planes of 160 x 160. Small boxes are 60 x 50 input pixels (about
// 1 % of a plane each with the rectangle's margin); boxes of `percent` span
// that share of the frame's width and height (large: 92 %, about 70 % of a
// plane).
struct MaskSetup {
  // Shape is [1, 32, 160, 160] or, for channel-last, [1, 160, 160, 32], with the same values in
  // both.
  Tensor proto;
  std::vector<Candidate> cands;
  // 1280 x 0.5 fills the 640 width, while 1024 x 0.5 gives 512 rows, which leaves (640 - 512) / 2
  // = 64 rows of padding on top.
  ImageTransform t;
};

constexpr int kMaskChannels = 32, kProtoSide = 160;

// Percent 0 gives the small fixed boxes. Prototypes are drawn before coefficients from one seeded
// generator, so neither the layout nor the box size changes the numbers, and runs differ only in
// what they mean to compare.
MaskSetup maskSetup(int n, int percent = 0, bool channelFirst = true) {
  MaskSetup s;
  s.t.sourceWidth = 1280;
  s.t.sourceHeight = 1024;
  s.t.inputWidth = s.t.inputHeight = 640;
  s.t.scale = 0.5f;
  s.t.padY = 64;
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0, 1);
  const int k = kMaskChannels, side = kProtoSide;
  std::vector<float> v(size_t(k) * side * side);
  for (auto& x : v) x = nd(rng);
  if (channelFirst) {
    s.proto = makeTensor({1, k, side, side}, v);
  } else {
    std::vector<float> hwc(v.size());
    // Cell p of plane j moves to p * k + j: for j = 1 and p = 2, index 25602 becomes 65.
    for (int j = 0; j < k; ++j)
      for (int p = 0; p < side * side; ++p) hwc[size_t(p) * k + j] = v[size_t(j) * side * side + p];
    s.proto = makeTensor({1, side, side, k}, hwc);
  }
  for (int i = 0; i < n; ++i) {
    Candidate c;
    if (percent > 0) {
      // One percent of the 640 x 512 content is 6.4 x 5.12 input pixels, so 92 gives 588.8 x
      // 471.04.
      c.width = 6.4f * percent;
      c.height = 5.12f * percent;
      // The factor runs from 0 to 1 in steps of 0.01 and scales only the free space, so a box of
      // up to 100 percent stays inside the content. For i = 1 at 92 percent, cx is 294.4 + 0.37 *
      // 51.2, about 313.3.
      c.cx = c.width / 2 + float((i * 37) % 101) / 100 * (640 - c.width);
      c.cy = 64 + c.height / 2 + float((i * 53) % 101) / 100 * (512 - c.height);
    } else {
      // Centres span 60 to 579 and 100 to 539, so the boxes reach from column 30 to 609 and from
      // row 75 to 564, clear of the padding.
      c.cx = 60.0f + (i * 37) % 520;
      c.cy = 100.0f + (i * 53) % 440;
      c.width = 60;
      c.height = 50;
    }
    for (int j = 0; j < k; ++j) c.coefficients.push_back(nd(rng));
    s.cands.push_back(restore(c, s.t));
  }
  return s;
}

constexpr int kLarge = 92;

// Projection and decoding of n masks, as post-processing runs them.
void BM_MaskProjection(benchmark::State& state) {
  MaskSetup s = maskSetup(static_cast<int>(state.range(0)), state.range(1) ? kLarge : 0);
  for (auto _ : state) {
    auto maps = projectMasks(s.proto, s.cands, s.t, false);
    // Sized before the parallel loop so that each index writes its own slot and no lock is needed.
    std::vector<cv::Mat> masks(maps.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(maps.size())), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i)
        masks[i] = decodeProjectedMask(maps[i], s.cands[i], s.t, false, nullptr, nullptr);
    });
    benchmark::DoNotOptimize(masks);
  }
}

// The plain way: one product over whole planes, each map resized to the input
// and its letterbox content to the frame, then thresholded.
void BM_MaskProjectionAnchor(benchmark::State& state) {
  MaskSetup s = maskSetup(static_cast<int>(state.range(0)), state.range(1) ? kLarge : 0);
  const int n = static_cast<int>(s.cands.size());
  // This wraps the prototype values without copying, so s must outlive it. It reads one plane per
  // row and therefore needs the channel-first layout that maskSetup gives by default.
  cv::Mat protoMat(kMaskChannels, kProtoSide * kProtoSide, CV_32F, s.proto.values.data());
  for (auto _ : state) {
    cv::Mat coef(n, kMaskChannels, CV_32F);
    for (int i = 0; i < n; ++i)
      std::copy(s.cands[i].coefficients.begin(), s.cands[i].coefficients.end(), coef.ptr<float>(i));
    cv::Mat prod;
    // n x 32 times 32 x 25600 gives one flattened 160 x 160 map per row.
    cv::gemm(coef, protoMat, 1.0, cv::noArray(), 0.0, prod);
    std::vector<cv::Mat> masks(n);
    for (int i = 0; i < n; ++i) {
      cv::Mat full, crop;
      cv::resize(prod.row(i).reshape(1, kProtoSide), full, cv::Size(640, 640), 0, 0, cv::INTER_LINEAR);
      cv::resize(full(cv::Rect(0, 64, 640, 512)), crop, cv::Size(1280, 1024), 0, 0, cv::INTER_LINEAR);
      // Zero on the raw map is the same cut as 0.5 after a sigmoid, so no sigmoid is computed; the
      // comparison yields 0 or 255 per pixel.
      masks[i] = crop > 0;
    }
    benchmark::DoNotOptimize(masks);
  }
}

// Projection alone: count, box size (0 small, 1 large, else percent of the
// frame), channel-last, path (0 automatic, 1 box, 2 matrix), one thread (else
// OpenCV's default). The box and matrix curves give the break-even the
// automatic choice follows.
void BM_MaskProjectionPath(benchmark::State& state) {
  const int size = static_cast<int>(state.range(1));
  // Size 1 is taken by the large preset, so a real 1 percent box cannot be asked for.
  MaskSetup s = maskSetup(static_cast<int>(state.range(0)), size == 1 ? kLarge : size, state.range(2) == 0);
  const MaskPath path = state.range(3) == 1   ? MaskPath::Box
                        : state.range(3) == 2 ? MaskPath::Matrix
                                              : MaskPath::Automatic;
  // The thread count is global to OpenCV. It is saved here and put back after the loop, or a
  // single-threaded run would slow every benchmark after it.
  const int threads = cv::getNumThreads();
  if (state.range(4)) cv::setNumThreads(1);
  uint64_t area = 0;
  for (const auto& c : s.cands) area += prototypeRect(c, s.t, false, kProtoSide, kProtoSide).area();
  // Mean share of a prototype plane that one box's rectangle covers; 1 would mean whole planes.
  state.counters["rect_share"] = double(area) / (double(s.cands.size()) * kProtoSide * kProtoSide);
  // Records the cost rule's answer even when the path is forced, so it can be set against the
  // measured curves. It must come after the thread count is set, because that count is one of its
  // inputs.
  state.counters["box_chosen"] = boxPathCheaper(area, s.cands.size(), uint64_t(kProtoSide) * kProtoSide, kMaskChannels,
                                                state.range(2) == 0, cv::getNumThreads());
  state.counters["threads"] = cv::getNumThreads();
  for (auto _ : state) benchmark::DoNotOptimize(projectMasks(s.proto, s.cands, s.t, false, path));
  cv::setNumThreads(threads);
}

void maskCounts(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1, 4, 8, 9, 16, 32, 50, 100})
    for (int64_t large : {0, 1}) b->Args({n, large});
}

// The order n, size, channel-last, path, one thread must match both the state.range indexes in
// BM_MaskProjectionPath and its ArgNames. The first block registers 192 runs, the second 84.
void maskPathArgs(benchmark::internal::Benchmark* b) {
  for (int64_t one : {1, 0})
    for (int64_t cl : {0, 1})
      for (int64_t large : {0, 1})
        for (int64_t path : {0, 1, 2})
          for (int64_t n : {1, 4, 8, 9, 16, 32, 50, 100}) b->Args({n, large, cl, path, one});
  // Sixteen boxes growing across the break-even.
  for (int64_t one : {1, 0})
    for (int64_t cl : {0, 1})
      for (int64_t path : {0, 1, 2})
        for (int64_t percent = 20; percent <= 80; percent += 10) b->Args({16, percent, cl, path, one});
}

std::unique_ptr<ZorvuModel> benchModel() {
  rknn_standin::ModelSpec m;
  m.inputs.push_back({{1, 640, 640, 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}});
  rknn_standin::OutputSpec o;
  // One anchor with four box rows and one class row, in line with the single label in the package.
  o.dims = {1, 5, 1};
  m.outputs.push_back(o);
  std::string blob = m.serialize();
  // Hand-written package record: version 3, name, task 1, backend 1, model, label.
  auto len = [](const std::string& s) { return std::string(1, char(0x80 | (s.size() & 0x7F))) + char(s.size() >> 7); };
  // The lambda above writes a length as two 7-bit groups, low group first, so 300 becomes AC 02;
  // it holds up to 16383 bytes. The label "a" is a literal of its own because a hex escape
  // swallows every hex digit that follows, and "\x01a" would be read as one escape.
  std::string pkg = std::string("\x08\x03\x12\x04OD26\x18\x01\x20\x01", 12) + "\x2a" + len(blob) + blob +
                    "\x32\x01"
                    "a";
  auto path = std::filesystem::temp_directory_path() / "zorvu_v3_bench.zorvur3";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // model opens it.
  std::ofstream(path, std::ios::binary) << pkg;
  return std::make_unique<ZorvuModel>(path.string(), nullptr);
}

void BM_Letterbox(benchmark::State& state) {
  auto model = benchModel();
  cv::Mat img(1080, 1920, CV_8UC3);
  cv::randu(img, 0, 255);
  for (auto _ : state) {
    ImageTransform t;
    benchmark::DoNotOptimize(model->preprocess(img, t));
  }
}

void BM_LetterboxAnchor(benchmark::State& state) {
  cv::Mat img(1080, 1920, CV_8UC3);
  cv::randu(img, 0, 255);
  for (auto _ : state) {
    cv::Mat r, b, out;
    // 1920 x 1080 shrinks by 3 to 640 x 360, and 140 rows above and below bring it to 640.
    cv::resize(img, r, cv::Size(640, 360));
    cv::copyMakeBorder(r, b, 140, 140, 0, 0, cv::BORDER_CONSTANT, cv::Scalar::all(114));
    cv::cvtColor(b, out, cv::COLOR_BGR2RGB);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_Postprocess)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostprocessAnchor)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
// Wall time is reported because the work is spread over OpenCV's threads, which the main thread's
// CPU time would miss.
BENCHMARK(BM_MaskProjection)->Apply(maskCounts)->ArgNames({"n", "large"})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MaskProjectionAnchor)
    ->Apply(maskCounts)
    ->ArgNames({"n", "large"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_MaskProjectionPath)
    ->Apply(maskPathArgs)
    ->ArgNames({"n", "size", "cl", "path", "one"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Letterbox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LetterboxAnchor)->Unit(benchmark::kMicrosecond);
