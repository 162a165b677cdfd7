// Evaluation of the frame's detections in 3-D: mask to instance cloud,
// work-area coverage, the instance fit and the work-area test of its
// reference point; conflicts between instances are settled at the end.
#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "pallet_hybrid/InstanceFit.h"
#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {

namespace {
constexpr double kMinWorkAreaRatio = 0.5;
// z must be strictly greater, which also discards pixels with zero depth.
constexpr float kMinValidZ = 0.1f;
}  // namespace

// Turns the mask's pixels into a cloud plus an index map that leads from a pixel to its point, -1
// where there is none. valid_xyz counts usable points under the mask and in_range those also
// inside the work area; the caller compares the two. Unusable or mismatched images throw.
pallet_hybrid::PalletInstanceInput QuorlHarbent::buildMaskedPalletCloud(const cv::Mat& mask, const cv::Mat& xyz) const {
  if (!mask.data || mask.total() == 0 || mask.type() != CV_8UC1)
    throw std::invalid_argument("masked pallet cloud requires a non-empty CV_8UC1 mask");
  if (!xyz.data || xyz.total() == 0 || xyz.type() != CV_32FC3)
    throw std::invalid_argument("masked pallet cloud requires a non-empty CV_32FC3 XYZ image");
  if (mask.rows != xyz.rows || mask.cols != xyz.cols)
    throw std::invalid_argument("mask and organized XYZ sizes must match");

  pallet_hybrid::PalletInstanceInput in;
  // Upper bound for the cloud size, so the reserve below avoids regrowth during the scan.
  in.mask_pixels = static_cast<size_t>(cv::countNonZero(mask));
  in.cloud = std::make_shared<pallet_hybrid::SliceCloud>();
  in.cloud->reserve(in.mask_pixels);
  // Every pixel of both images is written by the scan below: no fill first.
  in.mask.create(mask.rows, mask.cols, CV_8UC1);
  in.index_map.create(mask.rows, mask.cols, CV_32SC1);
  const float minX = static_cast<float>(this->minX), maxX = static_cast<float>(this->maxX);
  const float minZ = static_cast<float>(this->minZ), maxZ = static_cast<float>(this->maxZ);
  constexpr float kFiniteMax = std::numeric_limits<float>::max();
  pcl::PointXYZRGB q;
  q.r = q.g = q.b = 0;
  q.a = 255;
  for (int r = 0; r < xyz.rows; ++r) {
    const uchar* m = mask.ptr<uchar>(r);
    const auto* p = xyz.ptr<cv::Vec3f>(r);
    uchar* om = in.mask.ptr<uchar>(r);
    int32_t* idx = in.index_map.ptr<int32_t>(r);
    for (int c = 0; c < xyz.cols; ++c) {
#if CV_SIMD
      // Most of a frame lies outside any one mask: empty runs a vector at a time.
      constexpr int kLanes = cv::v_uint8::nlanes, kWords = cv::v_int32::nlanes;
      // Each byte vector needs several index stores: with 16 byte lanes and 4 integer lanes, four
      // of them. The loop stops at a vector holding a set pixel or when less than a full vector is
      // left.
      while (c + kLanes <= xyz.cols && cv::v_check_all(cv::vx_load(m + c) == cv::vx_setzero_u8())) {
        cv::v_store(om + c, cv::vx_setzero_u8());
        for (int k = 0; k < kLanes; k += kWords) cv::v_store(idx + c + k, cv::vx_setall_s32(-1));
        c += kLanes;
      }
      // An empty run can end exactly at the row's end, and the accesses below would then go past
      // it.
      if (c >= xyz.cols) break;
#endif
      // Written before the tests that skip a pixel, since neither output image was filled
      // beforehand.
      om[c] = 0;
      idx[c] = -1;
      if (!m[c]) continue;
      const float x = p[c][0], y = p[c][1], z = p[c][2];
      // The comparison with the largest float fails for infinity and NaN alike, so both are
      // skipped.
      if (!(std::fabs(x) <= kFiniteMax && std::fabs(y) <= kFiniteMax && std::fabs(z) <= kFiniteMax) ||
          !(z > kMinValidZ))
        continue;
      ++in.valid_xyz;
      // Limits are inclusive and y is not restricted. The point is already in valid_xyz, so
      // leaving here lowers the coverage ratio.
      if (x < minX || x > maxX || z < minZ || z > maxZ) continue;
      om[c] = m[c];
      // Taken before push_back, so it is the position the new point is about to get.
      idx[c] = static_cast<int32_t>(in.cloud->size());
      ++in.in_range;
      q.x = x;
      q.y = y;
      q.z = z;
      in.cloud->push_back(q);
    }
  }
  in.cloud->width = static_cast<uint32_t>(in.cloud->size());
  in.cloud->height = 1;
  // Holds because non-finite points were skipped above.
  in.cloud->is_dense = true;
  return in;
}

// Same inclusive x and z limits as the cloud filter, with y ignored, but compared in double.
bool QuorlHarbent::isAIPointInsideWorkArea(const cv::Vec3d& point) const {
  return point[0] >= static_cast<double>(minX) && point[0] <= static_cast<double>(maxX) &&
         point[2] >= static_cast<double>(minZ) && point[2] <= static_cast<double>(maxZ);
}

void QuorlHarbent::evaluateAIDetections(const cv::Mat& xyz, std::vector<DetectionResult>& detections) {
  aiGeometries.reserve(detections.size());
  const pallet_hybrid::LegDetectionModes modes{twoLeg != 0, threeLeg != 0, fourLeg != 0};
  for (size_t i = 0; i < detections.size(); ++i) {
    DetectionResult& d = detections[i];
    // Added before any rejection can skip the rest, so aiGeometries gets one entry per detection
    // in the same order; a rejected one keeps an empty geometry.
    aiGeometries.emplace_back();
    if (d.code != 0) {
      logger->info("Pallet instance {} rejected by 2D coarse filter: score={:.3f}, reason={}", i, d.score,
                   PalletErrorCodeName(d.code));
      continue;
    }
    pallet_hybrid::PalletInstanceInput input;
    try {
      // A detection without a mask passes an empty matrix, which makes the function throw and ends
      // in the fusion error code.
      input = buildMaskedPalletCloud(d.mask ? *d.mask : cv::Mat(), xyz);
    } catch (const std::exception& e) {
      d.code = PALLET_AI_MASK_XYZ_FUSION_FAILED;
      logger->warn("Pallet instance {} mask-to-XYZ rejected: {}", i, e.what());
      continue;
    }
    // With 1200 valid points, 500 in range give 41.67% and are rejected, while 600 give exactly
    // 50% and pass. Zero valid points give 0 here and get their own code below.
    const double ratio =
        input.valid_xyz ? static_cast<double>(input.in_range) / static_cast<double>(input.valid_xyz) : 0.0;
    logger->info("Pallet mask cloud {}: mask_pixels={}, valid_xyz={}, in_range={}, in_range_ratio={:.2f}%", i,
                 input.mask_pixels, input.valid_xyz, input.in_range, ratio * 100.0);
    if (input.valid_xyz == 0) {
      d.code = PALLET_AI_VALID_XYZ_TOO_FEW;
      logger->warn("Pallet instance {} has no valid XYZ under its mask", i);
      continue;
    }
    if (ratio < kMinWorkAreaRatio) {
      d.code = PALLET_AI_WORK_AREA_COVERAGE_TOO_LOW;
      logger->warn("Pallet instance {} rejected by work-area coverage: {:.2f}% < {:.2f}%", i, ratio * 100.0,
                   kMinWorkAreaRatio * 100.0);
      continue;
    }
    pallet_hybrid::PalletInstanceGeometry g;
    try {
      g = pallet_hybrid::fitPalletInstanceGeometry(input, xyz, aiThresholds, minZ, modes);
    } catch (const pallet_hybrid::PalletGeometryFailure& f) {
      // Expected fit failures bring their own code; other exceptions become the internal error,
      // and the loop goes on with the next instance.
      d.code = f.code;
      logger->warn("Pallet geometry {} rejected: {} ({})", i, f.what(), PalletErrorCodeName(f.code));
      continue;
    } catch (const std::exception& e) {
      d.code = PALLET_AI_GEOMETRY_INTERNAL_ERROR;
      logger->warn("Pallet geometry {} failed unexpectedly: {} ({})", i, e.what(),
                   PalletErrorCodeName(PALLET_AI_GEOMETRY_INTERNAL_ERROR));
      continue;
    }
    // Needed besides the coverage test: half the points may lie inside while the fitted reference
    // falls outside.
    if (!isAIPointInsideWorkArea(g.reference)) {
      d.code = PALLET_AI_REFERENCE_OUT_OF_WORK_AREA;
      logger->warn(
          "Pallet geometry {} reference is outside work area: reference=({:.1f},{:.1f},{:.1f})mm, x=[{},{}]mm, "
          "z=[{},{}]mm",
          i, g.reference[0], g.reference[1], g.reference[2], minX, maxX, minZ, maxZ);
      continue;
    }
    // An accepted slice always carries coverages; an empty list prints 0.
    const int32_t minimumBeam =
        g.beam_coverages.empty() ? 0 : *std::min_element(g.beam_coverages.begin(), g.beam_coverages.end());
    logger->info(
        "AI P3D geometry {}: cloud={}, filtered={}, slice_points={}, search_cloud={}, search_slice_points={}, "
        "full_resolution_fallback={}, clusters={}, slices_tried={}, cutting_y={:.1f}, legs={}, minimum_beam={}%, "
        "reference=({:.2f},{:.2f},{:.2f}), yaw={:.2f}, pitch=0, roll={:.2f}, leveling_roll={:.2f}, edge={}/{}, "
        "edge_coverage={:.0f}%",
        i, g.cloud_points, g.filtered_points, g.slice_points, g.search_cloud_points, g.search_slice_points,
        g.full_resolution_fallback, g.clusters, g.slices_tried, g.cutting_y, g.legs.size(), minimumBeam, g.reference[0],
        g.reference[1], g.reference[2], g.yaw_deg, g.roll_deg, g.leveling_roll_deg, g.edge_inliers, g.edge_points,
        g.edge_coverage * 100.0);
    d.code = PALLET_OK;
    // Moved only after the last check and the log line, which still read g.
    aiGeometries.back() = std::move(g);
  }
  // Runs after the loop because conflicts can be judged only once all instances have their codes
  // and geometries. The copy to aiDetections follows it, so that it holds the final codes.
  rejectAIInstanceConflicts(detections);
  aiDetections = detections;
}

}  // namespace algPlatform_QH
