// The 3-D soft-pack detector's JSON text and its segmenter's parameter file,
// as a text and as the file the detector reads (set3DConfigFile).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "ov_fuzz_tmp.h"
#include "softpack_segment.h"
#include "sorbanet/softpack_wrapper.h"
#include "torvan_util/xlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    torvan_util::SetLogLevel(5);
    return true;
  }();
  (void)quiet;
  // A fresh detector per input, so what an input leaves behind shows with it.
  SoftPackWrapper detector;
  const std::string text(reinterpret_cast<const char*>(data), size);
  detector.updatePara(text);
  const std::string path = ov_fuzz::FreshDir("softpack3d") + "/segment.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  detector.set3DConfigFile(path);
  SoftPackSegment s;
  try {
    s.setParameter(text);
  } catch (const std::exception&) {
    // Syntax, type and range errors are the caller's to log.
  }
  // What was stored must leave the schedule, the smoothness steps and the
  // layouts well defined.
  std::vector<float> schedule;
  if (s.isFindBest(schedule) && schedule.size() > 100000) __builtin_trap();
  float v = s.smoothnessThreshold;
  for (int i = 0; i < 64 && v >= 0.f; ++i) v = s.updateSmooth(v);
  s.isJudgePileState();
  cv::Mat layout;
  std::vector<cv::Rect> rects;
  const float ratio = s.scale_short > 0.f ? s.scale_short : s.length_2 / (s.length_1 + s.length_2);
  SoftPackSegment::getMaskRect(layout, rects, 64, 96, 4, std::isfinite(ratio) ? ratio : 0.f, s.pilePrior, 0);
  return 0;
}
