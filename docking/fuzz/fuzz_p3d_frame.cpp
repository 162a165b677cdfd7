// XYZ frames of any size and content (non-finite values included) through
// the leg detection and both renderings. Input: rows, columns, a switch
// byte, then the pixels' floats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fuzz_instance.h"

// Builds a small point image and a set of switches from one input and runs a fresh instance with
// alg_type 1 on them. The frame is put straight into the instance's field before run. Afterwards
// run must have returned 0 or 1 and left both a result and a cloud, or the process traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto instance = qhfuzz::freshInstance("p3d");
  auto& o = *instance;
  o.alg_type = 1;
  const int rows = 1 + data[0] % 64, cols = 1 + data[1] % 96;
  const uint8_t sw = data[2];
  o.orientation = sw & 3;
  o.autoGround = (sw & 4) != 0;
  o.multiLevel = (sw & 8) != 0;
  o.twoLeg = (sw >> 4) & 1;
  o.threeLeg = (sw >> 5) & 1;
  o.fourLeg = (sw >> 6) & 1;
  o.showProjected = (sw >> 7) & 1;
  // Bits 0 and 1 also pick the orientation, so tilt and orientation vary together: sw = 1 gives
  // orientation 1 with 3.0 about the first axis.
  o.installationR = {(sw & 1) ? 3.0f : 0.0f, 0.0f, (sw & 2) ? -2.0f : 0.0f};
  o.groundY = 300;
  o.levelDist = 20;
  o.groundExtraH1 = 40;
  o.groundExtraH0 = -20;

  cv::Mat xyz(rows, cols, CV_32FC3, cv::Scalar::all(0));
  // Unfilled pixels stay zero and a partial float is dropped: 13 bytes give (13 - 3) / 4 = 2
  // floats.
  const size_t n = std::min((size - 3) / sizeof(float), static_cast<size_t>(rows) * cols * 3);
  std::memcpy(xyz.data, data + 3, n * sizeof(float));

  algPlatform::ImageFrame f;
  f.xyz_image = std::make_shared<cv::Mat>(xyz);
  if (sw & 1) f.color_image = std::make_shared<cv::Mat>(xyz.size(), CV_8UC3, cv::Scalar(1, 2, 3));
  o.frame = f;
  const int rc = o.run();
  if (rc != 0 && rc != 1) __builtin_trap();
  if (!o.lastResult || !o.resultCloud) __builtin_trap();
  (void)o.getResult();
  return 0;
}
