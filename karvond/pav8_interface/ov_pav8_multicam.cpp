// DetectMultiCamera: interference from other cameras shows as blocks whose
// near depth jumped since the last frame next to a sharp amplitude peak. Such
// blocks are cleared at once; persistent interference is reported.
#include "ov_pav8_multicam.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace qv {
namespace pav8 {

int DetectBlockSize(int rows) { return rows < 480 ? 10 : 20; }

uint16_t Percentile(uint16_t* values, int n, double p) {
  const int k = static_cast<int>((n - 1) * p);
  std::nth_element(values, values + k, values + n);
  return values[k];
}

void DetectGrids(const cv::Mat& depth, const cv::Mat& amp, int b, cv::Mat* near_grid, cv::Mat* amp_grid) {
  const int rows = depth.rows, cols = depth.cols;
  const int gr = (rows + b - 1) / b, gc = (cols + b - 1) / b;
  near_grid->create(gr, gc, CV_16UC1);
  amp_grid->create(gr, gc, CV_16UC1);
  cv::Mat& ng = *near_grid;
  cv::Mat& ag = *amp_grid;
  ParallelRows(gr, [&](cv::Range range) {
    std::vector<uint16_t> dv(static_cast<size_t>(b) * b), av(static_cast<size_t>(b) * b);
    for (int y = range.start; y < range.end; ++y) {
      const int r0 = y * b, r1 = std::min(r0 + b, rows);
      for (int x = 0; x < gc; ++x) {
        const int c0 = x * b, c1 = std::min(c0 + b, cols);
        int nd = 0, na = 0;
        for (int r = r0; r < r1; ++r) {
          const uint16_t* dp = depth.ptr<uint16_t>(r);
          const uint16_t* ap = amp.ptr<uint16_t>(r);
          for (int c = c0; c < c1; ++c) {
            if (dp[c] != 0) dv[nd++] = dp[c];
            av[na++] = ap[c];
          }
        }
        ng.at<uint16_t>(y, x) = nd > 0 ? Percentile(dv.data(), nd, 0.15) : 0;
        ag.at<uint16_t>(y, x) = Percentile(av.data(), na, 0.95);
      }
    }
  });
}

namespace {

bool InGrid(const cv::Mat& g, int x, int y) { return x >= 0 && y >= 0 && x < g.cols && y < g.rows; }

// Cells higher than every in-grid neighbour of their 3 x 3 window by more
// than trunc(A x amp_ratio + amp_offset). A cell without neighbours is none.
std::vector<cv::Point> Peaks(const cv::Mat& amp, float amp_ratio, float amp_offset) {
  std::vector<cv::Point> peaks;
  for (int y = 0; y < amp.rows; ++y)
    for (int x = 0; x < amp.cols; ++x) {
      const int a = amp.at<uint16_t>(y, x);
      int least_drop = -1;  // smallest A - A' over the neighbours; -1: none yet
      bool highest = true;
      for (int dy = -1; dy <= 1 && highest; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx == 0 && dy == 0) || !InGrid(amp, x + dx, y + dy)) continue;
          const int drop = a - amp.at<uint16_t>(y + dy, x + dx);
          if (drop < 0) {
            highest = false;
            break;
          }
          if (least_drop < 0 || drop < least_drop) least_drop = drop;
        }
      if (!highest || least_drop < 0) continue;
      const int t = static_cast<int>(std::fma(static_cast<float>(a), amp_ratio, amp_offset));
      if (t < least_drop) peaks.emplace_back(x, y);
    }
  return peaks;
}

// The 3 x 3 neighbourhoods of the cells whose near depth is farther than
// v x ratio + offset from every non-zero value of the previous grid's 7 x 7
// window. Only against a previous grid of the same shape.
CellSet JumpNeighbourhood(const cv::Mat& cur, const cv::Mat& prev, float ratio, float offset) {
  CellSet out;
  if (prev.empty() || prev.size() != cur.size()) return out;
  for (int y = 0; y < cur.rows; ++y)
    for (int x = 0; x < cur.cols; ++x) {
      const int v = cur.at<uint16_t>(y, x);
      if (v == 0) continue;
      int dist = 100000;
      for (int py = std::max(0, y - 3); py <= std::min(cur.rows - 1, y + 3); ++py)
        for (int px = std::max(0, x - 3); px <= std::min(cur.cols - 1, x + 3); ++px) {
          const int p = prev.at<uint16_t>(py, px);
          if (p != 0) dist = std::min(dist, std::abs(p - v));
        }
      if (!(static_cast<float>(dist) > std::fma(static_cast<float>(v), ratio, offset))) continue;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (InGrid(cur, x + dx, y + dy)) out.emplace(x + dx, y + dy);
    }
  return out;
}

// Counts (cell, peak) pairs within `reach` cells of each other and collects
// the cells that had any.
int Match(const CellSet& cells, const std::vector<cv::Point>& peaks, int reach, std::vector<cv::Point>* hit) {
  int count = 0;
  for (const cv::Point& s : cells)
    for (const cv::Point& h : peaks)
      if (std::abs(h.x - s.x) <= reach && std::abs(h.y - s.y) <= reach) {
        ++count;
        hit->push_back(s);
      }
  return count;
}

bool Is16U1(const OvMat& m) { return m.data != nullptr && m.depth == CV_16U && m.channels == 1; }

}  // namespace
}  // namespace pav8
}  // namespace qv

extern "C" {

int DetectMultiCamera(OvMat depth, OvMat amplitude) {
  using namespace qv::pav8;
  const int level = k_multicamdetect_level.load(), reset = k_multicamdetect_reset_threshold.load();
  const float ratio = k_multicamdetect_ratio.load(), offset = k_multicamdetect_offset.load(),
              amp_ratio = k_multicamdetect_amp_ratio.load(), amp_offset = k_multicamdetect_amp_offset.load();
  LOGI("k_multicamdetect_level:", level, " k_multicamdetect_reset_threshold:", reset, " k_multicamdetect_ratio", ratio,
       " k_multicamdetect_offset:", offset, " k_multicamdetect_amp_ratio:", amp_ratio,
       " k_multicamdetect_amp_offset:", amp_offset);
  if (level == 0) return 0;
  qv::ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  // The amplitude is read at the depth's pixel positions.
  if (!Is16U1(depth) || !Is16U1(amplitude) || depth.rows != amplitude.rows || depth.cols != amplitude.cols ||
      depth.rows <= 0 || depth.cols <= 0)
    return -4;
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  if (!p->multi_camera_detector) p->multi_camera_detector = std::make_shared<MultiCameraDetector>();
  auto* det = static_cast<MultiCameraDetector*>(p->multi_camera_detector.get());
  cv::Mat d = OvMat2CvMat(depth);
  const cv::Mat a = OvMat2CvMat(amplitude);
  const int b = DetectBlockSize(d.rows);
  cv::Mat near_grid, amp_grid;
  DetectGrids(d, a, b, &near_grid, &amp_grid);
  const std::vector<cv::Point> peaks = Peaks(amp_grid, amp_ratio, amp_offset);
  CellSet jump = JumpNeighbourhood(near_grid, det->prev_near, ratio, offset);
  std::vector<cv::Point> clear;
  int count = Match(jump, peaks, 3, &clear);
  count += Match(det->prev_jump, peaks, 2, &clear);
  det->prev_jump = std::move(jump);
  det->prev_near = near_grid;
  LOGI(count, " > ", det->counter);
  for (const cv::Point& c : clear) {
    // Cut at the image edge; a cell of an earlier, larger grid may lie outside.
    const int x0 = std::max(b * c.x, 0), y0 = std::max(b * c.y, 0);
    const int x1 = std::min(b * c.x + b, d.cols), y1 = std::min(b * c.y + b, d.rows);
    if (x1 > x0 && y1 > y0) d(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(0);
  }
  if (count == 0) {
    det->counter = 0;
    return 0;
  }
  if (++det->counter < reset) return 0;
  det->counter = 0;
  LOGI("return multi detect");
  return -1;
}

}  // extern "C"
