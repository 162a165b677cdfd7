// Segmentation detections: the model's IS26 results as ordered detections
// with clamped boxes, own masks and a 2-D verdict, nested same-class
// instances merged and cross-class overlaps suppressed.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "ai/ZorvuInference.h"
#include "pipeline/QuorlHarbent.h"
#include "zorvu_v3/ZorvuV3Result.h"

namespace algPlatform_QH {

namespace {

// Upper limit for the threshold given to the model. With minAcceptScore 0.5 the model runs at 0.1,
// so a 0.3 result still comes back and is reported as too low instead of vanishing; with 0.05 it
// runs at 0.05.
constexpr float kModelThresholdCap = 0.1f;
// Share of the smaller box that must lie inside the other. Below it computeDetectionOverlap does
// not count mask pixels at all.
constexpr float kNestedBox = 0.85f;
constexpr float kNestedMask = 0.85f;
// Stricter than the same-class limit: two different classes must share nearly the whole smaller
// mask before one is dropped.
constexpr float kCrossMask = 0.9f;
constexpr float kCrossIou = 0.5f;

// One dropped detection and the one that displaced it, kept for the log. It is filled by brace
// lists, so the order of the fields matters. kept and suppressed are instance ids, not positions
// in a list.
struct OverlapSuppression {
  size_t kept = 0, suppressed = 0;
  std::string kept_class, suppressed_class;
  float kept_score = 0.0f, suppressed_score = 0.0f;
  DetectionOverlap overlap;
  bool same_class = false;
  // Also selects the log format: "bbox_iou" entries are printed without mask values.
  std::string rule;
};

bool usableMask(const std::shared_ptr<cv::Mat>& m) { return m && m->data && m->total() > 0 && m->type() == CV_8UC1; }

// The low edge rounds down and the high edge up, so the integer box covers the real one: 10.3 to
// 20.2 becomes 10 to 21. The limit itself is allowed, so right can equal the image width and acts
// as an exclusive edge. NaN must be ruled out by the caller.
int32_t clampEdge(float v, float limit, bool low) {
  if (v < 0.0f) return 0;
  if (v > limit) return static_cast<int32_t>(limit);
  return static_cast<int32_t>(low ? std::floor(v) : std::ceil(v));
}

int64_t boxArea(const DetectionResult& d) {
  // Widened to 64 bits before multiplying; a reversed edge pair counts as zero area.
  return static_cast<int64_t>(std::max(0, d.right - d.left)) * std::max(0, d.bottom - d.top);
}

}  // namespace

// Both masks must be CV_8UC1 and of equal size; nothing is checked here, computeDetectionOverlap
// does it before the call.
MaskCounts countMaskOverlap(const cv::Mat& a, const cv::Mat& b) {
  MaskCounts out;
  // Two masks without row padding are scanned as one long row, which leaves a single scalar tail
  // instead of one per row.
  const bool continuous = a.isContinuous() && b.isContinuous();
  const int rows = continuous ? 1 : a.rows;
  const size_t cols = continuous ? a.total() : static_cast<size_t>(a.cols);
  for (int r = 0; r < rows; ++r) {
    const uchar* pa = a.ptr<uchar>(r);
    const uchar* pb = b.ptr<uchar>(r);
    // Shared by both loops, so the scalar loop resumes where the vector loop stopped. With 16
    // lanes and 100 columns the vectors cover 0 to 95 and the scalar loop the last 4. Without SIMD
    // the scalar loop does everything.
    size_t x = 0;
#if CV_SIMD
    const size_t lanes = static_cast<size_t>(cv::v_uint8::nlanes);
    const cv::v_uint8 one = cv::vx_setall_u8(1);
    while (x + lanes <= cols) {
      // min(v, 1) is 1 for a set pixel; byte counters take at most 255 steps before they are widened.
      cv::v_uint8 ca = cv::vx_setzero_u8(), cb = ca, cab = ca;
      const size_t steps = std::min<size_t>(255, (cols - x) / lanes);
      for (size_t k = 0; k < steps; ++k, x += lanes) {
        const cv::v_uint8 va = cv::vx_load(pa + x), vb = cv::vx_load(pb + x);
        ca += cv::v_min(va, one);
        cb += cv::v_min(vb, one);
        cab += cv::v_min(va & vb, one);
      }
      out.a += cv::v_reduce_sum(ca);
      out.b += cv::v_reduce_sum(cb);
      out.both += cv::v_reduce_sum(cab);
    }
#endif
    for (; x < cols; ++x) {
      out.a += pa[x] != 0;
      out.b += pb[x] != 0;
      out.both += (pa[x] & pb[x]) != 0;
    }
  }
  return out;
}

// Box measures are always computed, mask measures only for nested boxes with usable masks of equal
// size; otherwise the mask fields keep their defaults. For boxes 0..100 and 50..150 wide, both 100
// high, the intersection is 5000 and the union 15000, so IoU is 0.33 and containment 0.5, and the
// masks are not read.
DetectionOverlap computeDetectionOverlap(const DetectionResult& a, const DetectionResult& b) {
  DetectionOverlap o;
  const float xa = static_cast<float>(a.left), ya = static_cast<float>(a.top);
  const float wa = static_cast<float>(a.right - a.left), ha = static_cast<float>(a.bottom - a.top);
  const float xb = static_cast<float>(b.left), yb = static_cast<float>(b.top);
  const float wb = static_cast<float>(b.right - b.left), hb = static_cast<float>(b.bottom - b.top);
  const float iw = std::min(xa + wa, xb + wb) - std::max(xa, xb);
  const float ih = std::min(ya + ha, yb + hb) - std::max(ya, yb);
  // Both sides must be positive, otherwise two negative extents of separate boxes would multiply
  // to a positive area.
  const float inter = (iw > 0.0f && ih > 0.0f && iw * ih > 0.0f) ? iw * ih : 0.0f;
  const float A = wa * ha, B = wb * hb, uni = A + B - inter, small = std::min(A, B);
  o.bbox_iou = uni > 0.0f ? inter / uni : 0.0f;
  o.bbox_containment = small > 0.0f ? inter / small : 0.0f;
  if (!(small > 0.0f) || o.bbox_containment < kNestedBox || !usableMask(a.mask) || !usableMask(b.mask) ||
      a.mask->rows != b.mask->rows || a.mask->cols != b.mask->cols)
    return o;
  const MaskCounts c = countMaskOverlap(*a.mask, *b.mask);
  const float ca = static_cast<float>(c.a), cb = static_cast<float>(c.b), ci = static_cast<float>(c.both);
  const float denom = ca + cb - ci, smallMask = std::min(ca, cb);
  // The zero checks here and below keep empty masks from dividing by zero.
  o.mask_iou = denom > 0.0f ? ci / denom : 0.0f;
  o.mask_containment = smallMask > 0.0f ? ci / smallMask : 0.0f;
  return o;
}

namespace {

struct AdaptCounts {
  // raw also numbers the instances, so it is advanced for rejected results as well.
  size_t raw = 0, lowScore = 0, invalidMask = 0;
};

// The model's IS26 list as detections: boxes clamped to the image, a score
// below the limit or an unusable mask marked by its code. Throws on results
// that are not segmentations or carry invalid numbers.
void adaptResults(const ZorvuResultMap& results, const cv::Mat& image, float minAcceptScore,
                  std::vector<DetectionResult>& detections, AdaptCounts& n) {
  const float W = static_cast<float>(image.cols), H = static_cast<float>(image.rows);
  for (const auto& element : results.at("IS26")) {
    const auto* seg = dynamic_cast<const ZORVU_V3::InstanceSegmentationResultE*>(element.get());
    if (!seg) throw std::runtime_error("ZorvuV3 IS26 returned a non-segmentation result");
    const float cx = seg->cx, cy = seg->cy, w = seg->width, h = seg->height, s = seg->score;
    // One bad number fails the whole frame, not just its result. It also keeps NaN out of
    // clampEdge and out of the score sort, which needs a consistent order.
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h) || !std::isfinite(s) ||
        w <= 0.0f || h <= 0.0f)
      throw std::runtime_error("ZorvuV3 returned an invalid bounding box/score");
    DetectionResult d;
    d.left = clampEdge(cx - w / 2.0f, W, true);
    d.top = clampEdge(cy - h / 2.0f, H, true);
    d.right = clampEdge(cx + w / 2.0f, W, false);
    d.bottom = clampEdge(cy + h / 2.0f, H, false);
    // The position in the model's list; it survives the sorting and breaks ties between equal
    // scores.
    d.instance_id = n.raw;
    d.score = s;
    d.class_name = seg->className;
    d.class_index = seg->classIndex;
    d.code = PALLET_OK;
    // A low score decides first: such a result gets no mask, and its mask is neither checked nor
    // counted as invalid.
    if (s < minAcceptScore) {
      d.code = PALLET_AI_MODEL_SCORE_TOO_LOW;
      ++n.lowScore;
    } else {
      const cv::Mat& m = seg->segmat;
      // The low 12 bits of flags hold the matrix type, and zero there means CV_8UC1. The size must
      // equal the image, as the mask is later matched pixel by pixel with the XYZ image.
      // countNonZero comes last because it needs a single channel and reads the whole mask.
      if (!m.data || m.total() == 0 || (m.flags & 0xFFF) != 0 || m.rows != image.rows || m.cols != image.cols ||
          cv::countNonZero(m) == 0) {
        d.code = PALLET_AI_MASK_INVALID;
        ++n.invalidMask;
      } else {
        // A deep copy, so the detection does not depend on the model's results, which
        // inferAIDetections releases right after this step.
        d.mask = std::make_shared<cv::Mat>(m.clone());
      }
    }
    // Rejected results are kept too, so that later stages can report their code.
    detections.push_back(std::move(d));
    ++n.raw;
  }
}

// Indices by score, highest first, ties by instance id.
std::vector<size_t> scoreOrder(const std::vector<DetectionResult>& detections) {
  // The detections stay in place; only this index list is sorted. A position in it is the rank
  // used by links, visited and suppressed. Scores 0.4, 0.9, 0.9 give {1, 2, 0}.
  std::vector<size_t> order(detections.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& da = detections[a];
    const auto& db = detections[b];
    if (da.score != db.score) return da.score > db.score;
    return da.instance_id < db.instance_id;
  });
  return order;
}

// Links between valid detections of one class, one nested in the other (by rank).
std::vector<std::vector<size_t>> nestedLinks(const std::vector<DetectionResult>& detections,
                                             const std::vector<size_t>& order) {
  const size_t n = order.size();
  std::vector<std::vector<size_t>> links(n);
  for (size_t a = 0; a < n; ++a) {
    const auto& da = detections[order[a]];
    if (da.code != 0) continue;
    for (size_t b = a + 1; b < n; ++b) {
      const auto& db = detections[order[b]];
      // Rejected detections get no links, so each stays a component of its own and is never
      // merged.
      if (db.code != 0 || db.class_index != da.class_index) continue;
      const DetectionOverlap o = computeDetectionOverlap(da, db);
      if (o.bbox_containment >= kNestedBox && o.mask_containment >= kNestedMask) {
        // Stored in both directions so that the walk finds the whole component from whichever
        // member it starts at.
        links[a].push_back(b);
        links[b].push_back(a);
      }
    }
  }
  return links;
}

// The linked component of start (ranks), marking them visited.
std::vector<size_t> linkedComponent(size_t start, const std::vector<std::vector<size_t>>& links,
                                    std::vector<bool>& visited) {
  // Ranks are marked when they are stacked, not when they are taken off, so one reached through
  // two neighbours is listed once. Links chain: if A links to B and B to C, all three form one
  // component even when A and C do not overlap enough themselves.
  visited[start] = true;
  std::vector<size_t> component, stack;
  size_t current = start;
  for (;;) {
    component.push_back(current);
    for (size_t nb : links[current])
      if (!visited[nb]) {
        visited[nb] = true;
        stack.push_back(nb);
      }
    if (stack.empty()) break;
    current = stack.back();
    stack.pop_back();
  }
  return component;
}

// The component's representative: most mask pixels, then the larger box,
// the higher score, the lower instance id.
size_t componentRepresentative(const std::vector<size_t>& component, const std::vector<DetectionResult>& detections,
                               const std::vector<size_t>& order) {
  // A missing or unusable mask counts as 0 pixels, leaving the choice to the box and the score.
  auto maskPixels = [&](const DetectionResult& d) -> int64_t {
    return usableMask(d.mask) ? cv::countNonZero(*d.mask) : 0;
  };
  size_t best = component[0];
  int64_t bestPixels = maskPixels(detections[order[best]]);
  for (size_t k = 1; k < component.size(); ++k) {
    const auto& m = detections[order[component[k]]];
    const auto& b = detections[order[best]];
    const int64_t px = maskPixels(m);
    bool better = px > bestPixels;
    // The further criteria matter only on equal pixel counts: with 5000 pixels each, a box of 6400
    // beats one of 6000 even at a lower score. The instance id makes the result independent of the
    // walk order.
    if (px == bestPixels) {
      const int64_t am = boxArea(m), ab = boxArea(b);
      better = am > ab || (am == ab && (m.score > b.score || (m.score == b.score && m.instance_id < b.instance_id)));
    }
    if (better) {
      best = component[k];
      // Has to move together with best, or later members would be compared with an old count.
      bestPixels = px;
    }
  }
  return best;
}

// Nested instances of one class: one representative per linked component.
size_t suppressNested(const std::vector<DetectionResult>& detections, const std::vector<size_t>& order,
                      std::vector<bool>& suppressed, std::vector<OverlapSuppression>& log) {
  const size_t n = order.size();
  const std::vector<std::vector<size_t>> links = nestedLinks(detections, order);
  std::vector<bool> visited(n, false);
  size_t count = 0;
  for (size_t start = 0; start < n; ++start) {
    if (visited[start]) continue;
    const std::vector<size_t> component = linkedComponent(start, links, visited);
    // A lone detection has nothing to be merged with.
    if (component.size() < 2) continue;
    const size_t best = componentRepresentative(component, detections, order);
    const auto& keep = detections[order[best]];
    for (size_t member : component) {
      if (member == best) continue;
      // Indexed by rank, as suppressAcrossClasses reads it, not by position in detections.
      suppressed[member] = true;
      const auto& s = detections[order[member]];
      // Measured anew between the representative and this member. Members joined only through a
      // chain can show values below the nesting limits in the log.
      log.push_back({keep.instance_id, s.instance_id, keep.class_name, s.class_name, keep.score, s.score,
                     computeDetectionOverlap(keep, s), true, "same_class_nested_component"});
      ++count;
    }
  }
  return count;
}

// Greedy suppression across classes in score order; the retained list in that order.
std::vector<DetectionResult> suppressAcrossClasses(const std::vector<DetectionResult>& detections,
                                                   const std::vector<size_t>& order, std::vector<bool>& suppressed,
                                                   std::vector<OverlapSuppression>& log, size_t& count) {
  const size_t n = order.size();
  std::vector<DetectionResult> retained;
  retained.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    // Detections merged within their class are skipped here, so they cannot suppress another class
    // either.
    if (suppressed[k]) continue;
    const auto& cur = detections[order[k]];
    retained.push_back(cur);
    // A rejected detection stays in the list for reporting but displaces nothing.
    if (cur.code != 0) continue;
    for (size_t l = k + 1; l < n; ++l) {
      const auto& later = detections[order[l]];
      // Only lower ranks are tested, so the higher score wins. A detection already dropped is not
      // counted twice and drops nothing itself: if A removes B, a C that overlaps only B remains.
      if (suppressed[l] || later.code != 0 || later.class_index == cur.class_index) continue;
      const DetectionOverlap o = computeDetectionOverlap(cur, later);
      // Box IoU is enough without masks and names the rule when both tests hold. A 20 x 20 box
      // inside a 100 x 100 one has IoU 0.04 but containment 1, so there the masks decide.
      const bool byIou = o.bbox_iou >= kCrossIou;
      if ((o.bbox_containment >= kNestedBox && o.mask_containment >= kCrossMask) || byIou) {
        suppressed[l] = true;
        log.push_back({cur.instance_id, later.instance_id, cur.class_name, later.class_name, cur.score, later.score, o,
                       false, byIou ? "bbox_iou" : "nested_containment"});
        ++count;
      }
    }
  }
  return retained;
}

void logSuppressions(spdlog::logger& logger, const std::vector<OverlapSuppression>& log) {
  for (const auto& e : log) {
    const char* type = e.same_class ? "same_class_dedup" : "cross_class_nms";
    // This rule can fire without the masks having been compared, so their values are left out.
    if (e.rule == "bbox_iou")
      logger.info(
          "Pallet overlap suppression type={}: kept instance={} class={} score={:.3f}, suppressed instance={} "
          "class={} score={:.3f}, rule={}, bbox_iou={:.3f}, bbox_containment={:.3f}",
          type, e.kept, e.kept_class, e.kept_score, e.suppressed, e.suppressed_class, e.suppressed_score, e.rule,
          e.overlap.bbox_iou, e.overlap.bbox_containment);
    else
      logger.info(
          "Pallet overlap suppression type={}: kept instance={} class={} score={:.3f}, suppressed instance={} "
          "class={} score={:.3f}, rule={}, bbox_iou={:.3f}, bbox_containment={:.3f}, mask_iou={:.3f}, "
          "mask_containment={:.3f}",
          type, e.kept, e.kept_class, e.kept_score, e.suppressed, e.suppressed_class, e.suppressed_score, e.rule,
          e.overlap.bbox_iou, e.overlap.bbox_containment, e.overlap.mask_iou, e.overlap.mask_containment);
  }
}

}  // namespace

// Expects an empty list: adaptResults appends to it and numbers instances from 0. On success the
// list is replaced by the retained detections in score order, rejected ones included, and an empty
// result still returns PALLET_OK.
int QuorlHarbent::inferAIDetections(const cv::Mat& image, std::vector<DetectionResult>& detections) {
  if (image.empty() || image.type() != CV_8UC3) {
    logger->error("QuorlHarbent AI preprocessing failed for {}x{} input: {}", image.cols, image.rows,
                  "ZorvuV3 requires non-empty CV_8UC3 input");
    return PALLET_AI_PREPROCESSING_FAILED;
  }
  const float threshold = minAcceptScore < kModelThresholdCap ? minAcceptScore : kModelThresholdCap;
  std::shared_ptr<ZorvuResultMap> results;
  try {
    results = model->run(image, threshold);
  } catch (const std::exception& e) {
    logger->error("ZorvuV3 inference failed: {}", e.what());
    return PALLET_AI_INFERENCE_FAILED;
  }
  AdaptCounts counts;
  try {
    adaptResults(*results, image, minAcceptScore, detections, counts);
  } catch (const std::exception& e) {
    logger->error("ZorvuV3 result adaptation failed: {}", e.what());
    return PALLET_AI_INFERENCE_FAILED;
  }
  // Drops this reference to the model's output before the overlap work; the detections hold their
  // own masks by now.
  results.reset();

  const std::vector<size_t> order = scoreOrder(detections);
  std::vector<OverlapSuppression> log;
  std::vector<bool> suppressed(order.size(), false);
  // Must run before the cross-class pass, which relies on the marks set here so that each class
  // competes with its representatives only.
  const size_t sameClass = suppressNested(detections, order, suppressed, log);
  size_t crossClass = 0;
  std::vector<DetectionResult> retained = suppressAcrossClasses(detections, order, suppressed, log, crossClass);
  logSuppressions(*logger, log);
  detections = std::move(retained);
  logger->info(
      "Pallet inference model_canvas={}x{}, source={}x{}, raw_detections={}, retained_detections={}, low_score={}, "
      "invalid_mask={}, same_class_suppressed={}, cross_class_suppressed={}",
      modelInputSize[0], modelInputSize[1], image.cols, image.rows, counts.raw, detections.size(), counts.lowScore,
      counts.invalidMask, sameClass, crossClass);
  return PALLET_OK;
}

}  // namespace algPlatform_QH
