// Removal of small connected depth regions: a scan-line fill whose test is
// relative to depth, run per 25 x 25 tile and then on the whole image for the
// regions that reach a tile edge.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "ov_image_filter_floodfill.h"
#include "ov_image_filter_priv.h"

using qv::filt::Empty;

namespace qv {
namespace filt {

namespace {

// The allowance scales with the candidate v, not with u, so the test is not symmetric. With scales
// 0.5 and 1.5 and tolerance 0, v = 100 accepts u = 50, but v = 50 refuses u = 100 because 75 is
// its upper bound. Argument order therefore matters at every call.
struct RelDiff {
  float low_scale, high_scale, tolerance;
  // Candidate v against reference u.
  bool operator()(uint16_t v, uint16_t u) const {
    const float fv = v, fu = u;
    return std::fmaf(low_scale, fv, -tolerance) <= fu && fu <= std::fmaf(high_scale, fv, tolerance);
  }
};

}  // namespace

// Fills by horizontal runs: each popped run looks for new runs in the rows above and below and
// pushes them. The mask must be one pixel larger than the image on every side with a nonzero
// frame, since that frame is the only bounds check. A seed already masked returns 0 and leaves
// region untouched.
int floodFillGrad_CnIR(cv::Mat& img, cv::Mat& mask, cv::Point seed, uint16_t, uint8_t mask_value, int32_t,
                       const RelDiffParams& diff, ConnectedComp* region, std::vector<FFillSegment>* stack,
                       std::vector<FFillSegment>* taken, int32_t max_area) {
  const RelDiff accept{diff.low_scale, diff.high_scale, diff.tolerance};
  auto M = [&](int y, int x) -> uint8_t& { return mask.at<uint8_t>(y + 1, x + 1); };
  auto I = [&](int y, int x) -> uint16_t { return img.at<uint16_t>(y, x); };
  if (M(seed.y, seed.x) != 0) return 0;
  const int y0 = seed.y;
  M(y0, seed.x) = mask_value;
  int L = seed.x, R = seed.x;
  while (M(y0, R + 1) == 0 && accept(I(y0, R + 1), I(y0, R))) M(y0, ++R) = mask_value;
  while (M(y0, L - 1) == 0 && accept(I(y0, L - 1), I(y0, L))) M(y0, --L) = mask_value;
  int xmin = L, xmax = R, ymin = y0, ymax = y0;
  stack->clear();
  // Callers mark a run in the mask before pushing it, so no pixel is pushed twice. The stack
  // shrinks again, while taken keeps the full list for the caller to clear or unmark.
  auto push = [&](int y, int l, int r, int pl, int pr, int dir) {
    FFillSegment s{static_cast<uint16_t>(y),  static_cast<uint16_t>(l),  static_cast<uint16_t>(r),
                   static_cast<uint16_t>(pl), static_cast<uint16_t>(pr), static_cast<int8_t>(dir)};
    if (stack->size() == stack->capacity()) stack->reserve(std::max<size_t>(16, stack->size() * 3 / 2));
    stack->push_back(s);
    if (taken) taken->push_back(s);
  };
  // The seed run has no parent, so it gets an empty one (left = R + 1, right = R). The two
  // parent-side ranges below then join up and cover L - 1 to R + 1 in full.
  push(y0, L, R, R + 1, R, 1);
  int64_t area = 0;
  while (!stack->empty()) {
    const FFillSegment s = stack->back();
    stack->pop_back();
    const int YC = s.y, sl = s.left, sr = s.right, PL = s.prev_left, PR = s.prev_right, dir = s.dir;
    // Area, like the bounding box, counts a run when it is popped, so after an early stop runs
    // still on the stack are in taken but not in the area.
    area += sr - sl + 1;
    xmin = std::min(xmin, sl);
    xmax = std::max(xmax, sr);
    ymin = std::min(ymin, YC);
    ymax = std::max(ymax, YC);
    const int length = sr - sl;
    // Accepted against a pixel of row YC inside the popped run touching i.
    auto from_run = [&](int Y, int i) {
      // j is the offset of column i - 1 in the run. For a run 4..6 and i = 3, j is -2, so only j +
      // 2 = 0 is valid and pixel 4 alone is compared.
      const int j = i - sl - 1;
      const uint16_t v = I(Y, i);
      return (j >= 0 && j <= length && accept(v, I(YC, i - 1))) ||
             (j + 1 >= 0 && j + 1 <= length && accept(v, I(YC, i))) ||
             (j + 2 >= 0 && j + 2 <= length && accept(v, I(YC, i + 1)));
    };
    // dir points back to the parent's row. The row ahead is searched over the whole run plus one
    // diagonal column each side; the parent's row only outside the parent run, which is already
    // masked. A run 2..9 with parent 4..6 looks back at columns 1..3 and 7..10.
    const int ranges[3][3] = {{YC - dir, sl - 1, sr + 1}, {YC + dir, sl - 1, PL - 1}, {YC + dir, PR + 1, sr + 1}};
    for (const auto& rg : ranges) {
      const int Y = rg[0];
      for (int i = rg[1]; i <= rg[2]; ++i) {
        // The mask test must come first: on the frame it is nonzero, which keeps from_run from
        // reading outside the image.
        if (M(Y, i) != 0 || !from_run(Y, i)) continue;
        M(Y, i) = mask_value;
        // Growth to the left needs no from_run test, as those columns have already failed it, are
        // masked or do not touch the run. Growth to the right meets columns not yet tested, so
        // either test may admit them.
        int l = i, r = i;
        while (M(Y, l - 1) == 0 && accept(I(Y, l - 1), I(Y, l))) M(Y, --l) = mask_value;
        while (M(Y, r + 1) == 0 && (accept(I(Y, r + 1), I(Y, r)) || from_run(Y, r + 1))) M(Y, ++r) = mask_value;
        push(Y, l, r, sl, sr, -(Y - YC));
        i = r;  // the loop step moves past the run's end
      }
    }
    // Checked once per popped run, so the returned area can exceed max_area by more than one.
    if (area > max_area) break;
  }
  if (region) {
    region->rect = cv::Rect(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1);
    region->seed = seed;
    region->label = mask_value;
    region->area = static_cast<int32_t>(std::min<int64_t>(area, INT32_MAX));
  }
  return static_cast<int32_t>(std::min<int64_t>(area, INT32_MAX));
}

int FloodFillCore(cv::Mat* image, cv::Mat* mask, cv::Point seed, uint16_t fill_value, ConnectedComp* comp, float k,
                  float b, int32_t flags, std::shared_ptr<std::vector<FFillSegment>>& stack,
                  std::shared_ptr<std::vector<FFillSegment>>& taken, int32_t max_area) {
  const RelDiffParams diff{1.0f - k, 1.0f + k, b};
  // The unsigned casts turn negative coordinates into large values, so one comparison per axis
  // covers both ends.
  if (static_cast<unsigned>(seed.x) >= static_cast<unsigned>(image->cols) ||
      static_cast<unsigned>(seed.y) >= static_cast<unsigned>(image->rows)) {
    FLOG_E("Seed point is outside of image");
    return 0;
  }
  if (!stack) stack = std::make_shared<std::vector<FFillSegment>>();
  if (!taken) taken = std::make_shared<std::vector<FFillSegment>>();
  stack->clear();
  stack->reserve(static_cast<size_t>(std::min<int64_t>(max_area, 2LL * std::max(image->rows, image->cols))));
  taken->clear();
  int mv = (flags >> 8) & 0xff;
  // A mask value of 0 would leave filled pixels looking free, and the fill would take them again
  // without end.
  if (mv == 0) mv = 1;
  return floodFillGrad_CnIR(*image, *mask, seed, fill_value, static_cast<uint8_t>(mv), flags, diff, comp, stack.get(),
                            taken.get(), max_area);
}

}  // namespace filt
}  // namespace qv

namespace {

constexpr int kTile = 25;
// Bits 8-15 hold 2, which keeps filled pixels distinct from the 1 used for the frame and for zero
// depth.
constexpr int32_t kFlags = 0x20208;

void ClearRuns(cv::Mat& out, const std::vector<qv::filt::FFillSegment>& runs, int ox, int oy) {
  for (const auto& s : runs) {
    uint16_t* row = out.ptr<uint16_t>(s.y + oy);
    for (int x = s.left; x <= s.right; ++x) row[x + ox] = 0;
  }
}

// The frame sits around w x h, not at the mask's own border, because narrower tiles at the right
// and bottom reuse the full-size mask. A 15-wide tile has its right frame in column 16.
void FrameMask(cv::Mat& mask, int w, int h) {
  mask(cv::Rect(1, 1, w, h)).setTo(0);
  mask.row(0).colRange(0, w + 2).setTo(1);
  mask.row(h + 1).colRange(0, w + 2).setTo(1);
  mask.col(0).rowRange(0, h + 2).setTo(1);
  mask.col(w + 1).rowRange(0, h + 2).setTo(1);
}

}  // namespace

extern "C" OV_EXPORT int ApplyFloodfilledFilter(OvMat depth, OvMat* out, int32_t threshold, float distance_k,
                                                float distance_b) {
  using namespace qv::filt;
  FLOG_T("");
  OvTime timer;
  cv::Mat src = OvMat2CvMat(depth);
  if (Empty(src) || out == nullptr || src.type() != CV_16UC1) {
    FLOG_E("input illegal");
    return -4;
  }
  // Without a separate output the work goes to a clone, so the tile pass can read src unchanged
  // while clearing dst; the result is copied back at the end.
  const bool separate = out->data != nullptr && out->data != depth.data;
  cv::Mat dst;
  if (separate) {
    dst = OvMat2CvMat(*out);
    if (!SameShape(dst, src)) {
      FLOG_E("input illegal");
      return -4;
    }
    src.copyTo(dst);
  } else {
    dst = src.clone();
  }
  if (MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  threshold = std::max(threshold, 3);
  const int rows = src.rows, cols = src.cols;
  std::vector<cv::Rect> tiles;
  for (int y = 0; y < rows; y += kTile)
    for (int x = 0; x < cols; x += kTile)
      tiles.emplace_back(x, y, std::min(x + kTile, cols) - x, std::min(y + kTile, rows) - y);
  std::vector<cv::Point> seeds;
  std::mutex seeds_mutex;
  cv::parallel_for_(cv::Range(0, static_cast<int>(tiles.size())), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      // Mask and run lists belong to one range call, so threads share only seeds,
                      // which is locked, and dst, where each tile writes its own pixels.
                      cv::Mat mask(kTile + 2, kTile + 2, CV_8UC1);
                      auto stack = std::make_shared<std::vector<FFillSegment>>();
                      auto taken = std::make_shared<std::vector<FFillSegment>>();
                      for (int t = range.start; t < range.end; ++t) {
                        const cv::Rect& tr = tiles[t];
                        const int w = tr.width, h = tr.height;
                        FrameMask(mask, w, h);
                        cv::Mat tile = src(tr);
                        for (int y = 0; y < h; ++y)
                          for (int x = 0; x < w; ++x)
                            if (tile.at<uint16_t>(y, x) == 0) mask.at<uint8_t>(y + 1, x + 1) = 1;
                        for (int y = 0; y < h; ++y)
                          for (int x = 0; x < w; ++x) {
                            if (mask.at<uint8_t>(y + 1, x + 1) != 0) continue;
                            ConnectedComp comp;
                            const int area = FloodFillCore(&tile, &mask, cv::Point(x, y), 0, &comp, distance_k,
                                                           distance_b, kFlags, stack, taken, INT32_MAX);
                            if (area >= threshold) continue;
                            const cv::Rect& b = comp.rect;
                            // A small region at the tile's edge may continue next door, so its
                            // seed is kept in image coordinates for the second pass.
                            if (b.x == 0 || b.y == 0 || b.x + b.width == w || b.y + b.height == h) {
                              std::lock_guard<std::mutex> lk(seeds_mutex);
                              seeds.emplace_back(tr.x + x, tr.y + y);
                            } else {
                              ClearRuns(dst, *taken, tr.x, tr.y);
                            }
                          }
                      }
                    }),
                    static_cast<double>(std::min(cv::getNumberOfCPUs(), 4)));
  if (!seeds.empty()) {
    cv::Mat mask(rows + 2, cols + 2, CV_8UC1);
    FrameMask(mask, cols, rows);
    qv::ParallelRows(rows, [&](cv::Range range) {
      for (int y = range.start; y < range.end; ++y) {
        const uint16_t* d = dst.ptr<uint16_t>(y);
        uint8_t* m = mask.ptr<uint8_t>(y + 1) + 1;
        for (int x = 0; x < cols; ++x)
          if (d[x] == 0) m[x] = 1;
      }
    });
    auto stack = std::make_shared<std::vector<FFillSegment>>();
    auto taken = std::make_shared<std::vector<FFillSegment>>();
    // A seed whose region an earlier seed cleared is still masked: the fill returns 0 with taken
    // empty, and nothing more happens.
    for (const cv::Point& s : seeds) {
      ConnectedComp comp;
      const int area =
          FloodFillCore(&dst, &mask, s, 0, &comp, distance_k, distance_b, kFlags, stack, taken, threshold + 1);
      // Stopping past threshold + 1 is enough to know the region stays. A region of exactly
      // threshold pixels is cleared here, whereas the tile pass keeps it.
      if (area > threshold) {
        // Unmark kept regions, including runs not yet counted. Otherwise a partial fill would
        // block later seeds in the same region, and they would look small and be cleared.
        for (const auto& run : *taken) {
          uint8_t* m = mask.ptr<uint8_t>(run.y + 1) + 1;
          for (int x = run.left; x <= run.right; ++x) m[x] = 0;
        }
      } else {
        ClearRuns(dst, *taken, 0, 0);
      }
    }
  }
  if (!separate) {
    dst.copyTo(src);
    *out = CvMat2OvMat(src, true);
  }
  FLOG_D("max_dist_k:", distance_k, " max_dist_b:", distance_b, " threshold:", threshold, " ", timer.GetTotalTime(),
         " ms");
  return 0;
}

extern "C" OV_EXPORT int ApplyFloodfilledFilter2(void* handle, int32_t threshold, float distance_k, float distance_b) {
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::floodfill_out, [=](OvMat* in, OvMat* out) {
    return ApplyFloodfilledFilter(*in, out, threshold, distance_k, distance_b);
  });
}
