// Image half of the camera library beside its anchors: the JPEG decode front
// vs cv::imdecode into a preallocated Mat, the Mono12Packed unpacking vs a
// plain reference loop, and one frame's host processing (publication of the
// frame buffers) vs reading the same buffers directly.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "jpeg_decode.h"
#include "pixel_unpack.h"

namespace {

// Measures JPEG decoding and 12-bit unpacking, each through the library and through a reference
// that does the same job. The inputs are random images built once per benchmark in a static,
// outside the timed loop, and outputs are allocated up front, so iterations time the conversion
// itself. This helper blurs its noise before encoding, which smooths away much of the fine detail
// that raw noise would force into the JPEG.
std::vector<uchar> Jpeg720p() {
  cv::Mat img(720, 1280, CV_8UC3);
  cv::randu(img, 0, 256);
  cv::GaussianBlur(img, img, cv::Size(9, 9), 0);
  std::vector<uchar> out;
  cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, 90});
  return out;
}

void BM_JpegDecode(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  static const std::vector<uchar> jpeg = Jpeg720p();
  cv::Mat out(720, 1280, CV_8UC3);
  OvMat m;
  // The OvMat only borrows the pixels of out, whose 1280 x 720 x 3 bytes are the decode target, so
  // out must outlive it.
  m.rows = 720, m.cols = 1280, m.channels = 3, m.data = out.data;
  // One handle serves every iteration and is released once, after the loop.
  void* handle = nullptr;
  for (auto _ : state) {
    if (ZTAPI::JpegDecode(jpeg.data(), static_cast<int>(jpeg.size()), &m, &handle) != 0) state.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data);
  }
  ZTAPI::ReleaseDecodeHandle(&handle);
}
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);

void BM_JpegDecode_Anchor_CvImdecode(benchmark::State& state) {
  static const std::vector<uchar> jpeg = Jpeg720p();
  cv::Mat out(720, 1280, CV_8UC3);
  for (auto _ : state) {
    // imdecode reuses the buffer of out because its size and type already match the decoded image.
    cv::imdecode(jpeg, cv::IMREAD_COLOR, &out);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_JpegDecode_Anchor_CvImdecode)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> Packed640x480() {
  // Two pixels share three bytes: 640 * 480 / 2 * 3 = 460800.
  std::vector<uint8_t> b(640 * 480 / 2 * 3);
  // The Mat is a header over the vector's memory, so randu fills b directly.
  cv::Mat m(1, static_cast<int>(b.size()), CV_8U, b.data());
  cv::randu(m, 0, 256);
  return b;
}

void BM_UnpackMono12Packed(benchmark::State& state) {
  static const std::vector<uint8_t> block = Packed640x480();
  std::vector<uint16_t> out(640 * 480);
  for (auto _ : state) {
    ovwire::pixel::Unpack(block.data(), block.size(), ovwire::pixel::kMono12Packed, out.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_UnpackMono12Packed)->Unit(benchmark::kMicrosecond);

void BM_UnpackMono12Packed_Anchor_PlainLoop(benchmark::State& state) {
  static const std::vector<uint8_t> block = Packed640x480();
  std::vector<uint16_t> out(640 * 480);
  for (auto _ : state) {
    const uint8_t* b = block.data();
    uint16_t* o = out.data();
    for (size_t i = 0; i < out.size(); i += 2, b += 3) {
      // Byte 1 holds the low four bits of both pixels, the first pixel's in its low half: bytes AB
      // CD EF (hex) give ABD and EFC.
      o[i] = static_cast<uint16_t>((b[0] << 4) | (b[1] & 0x0F));
      o[i + 1] = static_cast<uint16_t>((b[2] << 4) | (b[1] >> 4));
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_UnpackMono12Packed_Anchor_PlainLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
