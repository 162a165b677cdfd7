// Depth filters on 640 x 480 16-bit depth beside their OpenCV anchors, CPU
// paths (GPU use off), and colour conversion and JPEG decoding beside
// cv::cvtColor and tjDecompress2.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ov_algo_params.h"
#include "ov_common_inside.h"
#include "ov_image_filter.h"
#include "ov_image_process_color.h"

namespace {

cv::Mat Depth() {
  cv::Mat d(480, 640, CV_16UC1);
  cv::RNG rng(1);
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x)
      d.at<uint16_t>(y, x) =
          static_cast<uint16_t>(rng.uniform(0, 13) == 0 ? 0 : (x < 320 ? 1000 : 1600) + y + rng.uniform(-15, 16));
  return d;
}

OvMat Rec(cv::Mat& m) { return CvMat2OvMat(m, true); }

void BM_Median(benchmark::State& st) {
  cv::Mat src = Depth(), dst(src.size(), CV_16UC1);
  for (auto _ : st) {
    OvMat in = Rec(src), out = Rec(dst);
    ApplyMedianFilter(&in, &out, static_cast<int>(st.range(0)));
  }
}
BENCHMARK(BM_Median)->Arg(1)->Arg(2);

void BM_Anchor_MedianBlur(benchmark::State& st) {
  cv::Mat src = Depth(), dst;
  for (auto _ : st) cv::medianBlur(src, dst, 2 * static_cast<int>(st.range(0)) + 1);
}
BENCHMARK(BM_Anchor_MedianBlur)->Arg(1)->Arg(2);

void BM_FlyPixel(benchmark::State& st) {
  cv::Mat src = Depth(), dst(src.size(), CV_16UC1);
  for (auto _ : st) {
    OvMat in = Rec(src), out = Rec(dst);
    ApplyRmflypixelFilter(&in, &out, static_cast<int>(st.range(0)), 0.04f, 20);
  }
}
BENCHMARK(BM_FlyPixel)->Arg(1)->Arg(2)->Arg(3)->Arg(0);

// Worst case of the per-parameter limit table: a new (k1, k0) every call,
// more pairs than are kept, so each call builds its table first.
void BM_FlyPixel_NewParametersEachCall(benchmark::State& st) {
  cv::Mat src = Depth(), dst(src.size(), CV_16UC1);
  int i = 0;
  for (auto _ : st) {
    OvMat in = Rec(src), out = Rec(dst);
    ApplyRmflypixelFilter(&in, &out, static_cast<int>(st.range(0)), 0.04f, static_cast<float>(20 + i++ % 7));
  }
}
BENCHMARK(BM_FlyPixel_NewParametersEachCall)->Arg(1);

// A falling threshold (k1 < 0): the linear band does not fit, most
// decisions take the table.
void BM_FlyPixel_FallingThreshold(benchmark::State& st) {
  cv::Mat src = Depth(), dst(src.size(), CV_16UC1);
  for (auto _ : st) {
    OvMat in = Rec(src), out = Rec(dst);
    ApplyRmflypixelFilter(&in, &out, static_cast<int>(st.range(0)), -0.01f, 60);
  }
}
BENCHMARK(BM_FlyPixel_FallingThreshold)->Arg(1);

void BM_Anchor_ErodeDilate(benchmark::State& st) {
  cv::Mat src = Depth(), a, b;
  const int k = 2 * static_cast<int>(st.range(0)) + 1;
  cv::Mat el = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k));
  for (auto _ : st) {
    cv::erode(src, a, el);
    cv::dilate(src, b, el);
  }
}
BENCHMARK(BM_Anchor_ErodeDilate)->Arg(1)->Arg(2);

// arguments: the library's threads (SetParallelThread), both sigmas in
// tenths (whole-number limits 3 * sigma take the exact integer weights).
void BM_Bilateral(benchmark::State& st) {
  SetParallelThread(static_cast<int>(st.range(0)));
  const float sigma = static_cast<float>(st.range(1)) / 10.0f;
  cv::Mat src = Depth(), amp(src.size(), CV_16UC1, cv::Scalar(300)), dst(src.size(), CV_16UC1);
  for (auto _ : st) {
    OvMat out = Rec(dst);
    ApplyBilateralFilter(Rec(amp), Rec(src), &out, sigma, sigma);
  }
  SetParallelThread(1);
}
BENCHMARK(BM_Bilateral)->Args({1, 500})->Args({1, 375})->Args({1, 333})->Args({4, 500});

// A timing reference only, not the same job: cv::bilateralFilter weighs by
// Gaussian distance in depth alone, the library's filter by triangular
// weights in amplitude and depth. Argument: OpenCV's threads.
void BM_Anchor_OtherFilter_CvBilateralFilter(benchmark::State& st) {
  const int saved = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(st.range(0)));
  cv::Mat src, dst;
  Depth().convertTo(src, CV_32F);
  for (auto _ : st) cv::bilateralFilter(src, dst, 5, 150, 150);
  cv::setNumThreads(saved);
}
BENCHMARK(BM_Anchor_OtherFilter_CvBilateralFilter)->Arg(1)->Arg(4);

// argument: the library's threads (SetParallelThread) / OpenCV's threads
constexpr int kFillR = 2;

void BM_FillHole(benchmark::State& st) {
  SetParallelThread(static_cast<int>(st.range(0)));
  cv::Mat src = Depth(), dst(src.size(), CV_16UC1);
  for (auto _ : st) {
    OvMat out = Rec(dst);
    ApplyFillFilter(Rec(src), &out, kFillR);
  }
  SetParallelThread(1);
}
BENCHMARK(BM_FillHole)->Arg(1)->Arg(4);

// The same job in OpenCV calls over work images made once: closing of the
// validity mask, the hole mask without the margin of width r, then each hole
// takes the largest of its four axial neighbours at the first distance
// 1 .. r where one has depth, which is the dilation by a cross of that
// radius (the hole itself is 0). Counter diff_px: pixels where the result
// differs from ApplyFillFilter's (0: the same job).
struct FillAnchor {
  cv::Mat el_close, el_cross[kFillR + 1], valid, closed, hole, grown, empty, still;

  FillAnchor() {
    el_close = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * kFillR + 1, 2 * kFillR + 1));
    for (int s = 1; s <= kFillR; ++s) {
      el_cross[s] = cv::Mat::zeros(2 * s + 1, 2 * s + 1, CV_8U);
      el_cross[s].row(s).setTo(1);
      el_cross[s].col(s).setTo(1);
    }
  }

  void Run(const cv::Mat& src, cv::Mat& dst) {
    cv::compare(src, 0, valid, cv::CMP_NE);
    cv::morphologyEx(valid, closed, cv::MORPH_CLOSE, el_close, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());
    cv::subtract(closed, valid, hole);
    hole.rowRange(0, kFillR).setTo(0);
    hole.rowRange(hole.rows - kFillR, hole.rows).setTo(0);
    hole.colRange(0, kFillR).setTo(0);
    hole.colRange(hole.cols - kFillR, hole.cols).setTo(0);
    src.copyTo(dst);
    for (int s = 1; s <= kFillR; ++s) {
      cv::dilate(src, grown, el_cross[s]);
      if (s == 1) {
        grown.copyTo(dst, hole);
      } else {
        cv::compare(dst, 0, empty, cv::CMP_EQ);
        cv::bitwise_and(empty, hole, still);
        grown.copyTo(dst, still);
      }
    }
  }
};

void BM_Anchor_FillHole_CloseAndCrossDilate(benchmark::State& st) {
  const int saved = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(st.range(0)));
  cv::Mat src = Depth(), dst, lib(src.size(), CV_16UC1);
  FillAnchor anchor;
  anchor.Run(src, dst);
  OvMat out = Rec(lib);
  ApplyFillFilter(Rec(src), &out, kFillR);
  st.counters["diff_px"] = static_cast<double>(cv::countNonZero(dst != lib));
  for (auto _ : st) anchor.Run(src, dst);
  cv::setNumThreads(saved);
}
BENCHMARK(BM_Anchor_FillHole_CloseAndCrossDilate)->Arg(1)->Arg(4);

// Only part of the job: the closing of the validity mask, not the fill.
void BM_Anchor_MorphologyClose(benchmark::State& st) {
  const int saved = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(st.range(0)));
  cv::Mat src = Depth() != 0, dst;
  cv::Mat el = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * kFillR + 1, 2 * kFillR + 1));
  for (auto _ : st) cv::morphologyEx(src, dst, cv::MORPH_CLOSE, el);
  cv::setNumThreads(saved);
}
BENCHMARK(BM_Anchor_MorphologyClose)->Arg(1)->Arg(4);

void BM_FloodFill(benchmark::State& st) {
  cv::Mat src = Depth(), dst(src.size(), CV_16UC1);
  for (auto _ : st) {
    OvMat out = Rec(dst);
    ApplyFloodfilledFilter(Rec(src), &out, 20, 0.02f, 10);
  }
}
BENCHMARK(BM_FloodFill);

void BM_FilterChain(benchmark::State& st) {
  qv::ALGO_PARAMS h;
  cv::Mat src = Depth();
  h.cur_ampt = cv::Mat(src.size(), CV_16UC1, cv::Scalar(300));
  const char* json = R"({"filter_mode": 3, "filter_func": [
      {"func_name": "median", "is_enable": true, "func_param": {"r": 1}},
      {"func_name": "rmFlyPix", "is_enable": true, "func_param": {"r": 1, "k1": 0.05, "k0": 30}},
      {"func_name": "floodfill", "is_enable": true, "func_param": {"threshold": 20, "distance_k": 0.02, "distance_b": 10}},
      {"func_name": "kalman", "is_enable": true, "func_param": {"rest_diff": 0.01}}]})";
  for (auto _ : st) {
    h.cur_depth = src;
    ApplyFilter(&h, json, false);
  }
}
BENCHMARK(BM_FilterChain);

void BM_ConvertColorUyvy(benchmark::State& st) {
  qv::ALGO_PARAMS h;
  cv::Mat src(480, 640, CV_8UC2);
  cv::RNG(2).fill(src, cv::RNG::UNIFORM, 16, 236);
  for (auto _ : st) {
    h.cur_rgb = src;
    ApplyConvertColor(&h, cv::COLOR_YUV2BGR_UYVY);
  }
}
BENCHMARK(BM_ConvertColorUyvy);

void BM_Anchor_CvtColorUyvy(benchmark::State& st) {
  cv::Mat src(480, 640, CV_8UC2), dst;
  cv::RNG(2).fill(src, cv::RNG::UNIFORM, 16, 236);
  for (auto _ : st) cv::cvtColor(src, dst, cv::COLOR_YUV2BGR_UYVY);
}
BENCHMARK(BM_Anchor_CvtColorUyvy);

std::vector<uchar> Jpeg1080() {
  cv::Mat pic(1080, 1920, CV_8UC3);
  cv::RNG(3).fill(pic, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(pic, pic, cv::Size(9, 9), 3);
  std::vector<uchar> s;
  cv::imencode(".jpg", pic, s);
  return s;
}

void BM_JpegToImage(benchmark::State& st) {
  std::vector<uchar> s = Jpeg1080();
  cv::Mat dst(1080, 1920, CV_8UC3);
  for (auto _ : st) {
    OvMat out = Rec(dst);
    if (JpegToImage(reinterpret_cast<char*>(s.data()), static_cast<int>(s.size()), &out) != 0) {
      st.SkipWithError("JpegToImage failed");
      break;
    }
  }
}
BENCHMARK(BM_JpegToImage);

void BM_Anchor_TjDecompress2(benchmark::State& st) {
  std::vector<uchar> s = Jpeg1080();
  std::vector<uchar> dst(1920 * 1080 * 3);
  tjhandle tj = tjInitDecompress();
  for (auto _ : st)
    if (tjDecompress2(tj, s.data(), s.size(), dst.data(), 1920, 0, 1080, TJPF_BGR, 0) != 0) {
      st.SkipWithError("tjDecompress2 failed");
      break;
    }
  tjDestroy(tj);
}
BENCHMARK(BM_Anchor_TjDecompress2);

}  // namespace
