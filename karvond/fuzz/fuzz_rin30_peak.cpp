// Rin30 inputs read on the CPU: the two wave template files of the
// maximum-likelihood peak finder, and small raw histogram frames through the
// CPU peak search parseDTOF. The first 12 bytes choose the frame's shape and
// arguments; the rest fills the template file images and the frame.
#include <cstdint>
#include <cstring>
#include <vector>

#include "rin30_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const std::vector<uint8_t> body(data + 12, data + size);
  const std::vector<cv::Mat> halves = MleSimpleTemplates(body);
  for (const cv::Mat& h : halves)
    if (!h.empty() && (h.type() != CV_8UC1 || h.rows < 64)) __builtin_trap();
  cv::Mat table = MleTemplateTable(body);

  const int rows = 1 + data[0] % 5, cols = 1 + data[1] % 7, bins = data[2] % 70;
  const int stride = bins + 1 + data[3] % 4;
  const int bintime = static_cast<int>(data[4] | (data[5] << 8)) * 4;  // 0 .. 262140 ps
  const int binning = data[6] % 4;
  const float d = static_cast<float>(data[7]) / 64.0f;
  const int e = data[8] % 3, f = data[9] % 3, g = 1 + data[10] % 2;
  const bool with_records = data[11] & 1;
  std::vector<uint16_t> frame(static_cast<size_t>(rows) * cols * stride);
  for (size_t i = 0; i < frame.size() * 2; ++i)
    reinterpret_cast<uint8_t*>(frame.data())[i] = body.empty() ? 0 : body[i % body.size()];
  if (table.empty() || data[11] & 2) {  // a well-formed table, so the fit is reached
    table = cv::Mat(128, 9, CV_32FC1);
    for (int i = 0; i < table.rows * 9; ++i) table.ptr<float>()[i] = 0.05f + 0.01f * static_cast<float>(i % 13);
  }
  std::vector<PeakResult> records(static_cast<size_t>(rows) * cols * g);
  cv::Mat dist, amp;
  std::vector<cv::Point> debug;
  DTOF_Mat<uint16_t> m{frame.data(), rows, cols, bins, stride};
  parseDTOF(m, table, dist, amp, bintime, debug, binning, d, with_records ? records.data() : nullptr, e, f, g);
  return 0;
}
