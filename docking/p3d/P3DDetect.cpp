// One scan of the leg detection: the slab around the scan height, its front
// projection, the leg clusters of the cutting line and the leg searches.
#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/QuorlHarbent.h"
#include "selvatrix/segment.h"

namespace algPlatform_QH {

namespace {
int32_t msSince(std::chrono::steady_clock::time_point t0) {
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() / 1000000);
}

pcl::PointXYZRGB makePoint(const cv::Vec3f& q, uint8_t r, uint8_t g, uint8_t b) {
  pcl::PointXYZRGB p;
  p.x = q[0];
  p.y = q[1];
  p.z = q[2];
  p.r = r;
  p.g = g;
  p.b = b;
  p.a = 255;
  return p;
}

void finishCloud(algPlatform::CloudXYZRGB& c) {
  c.width = static_cast<uint32_t>(c.size());
  c.height = 1;
  c.is_dense = true;  // the slab tests let no non-finite coordinate through
}
}  // namespace

int QuorlHarbent::detect() {
  currentPose = PalletPose();
  p3dFilteredCloud.reset();
  p3dLineCloud.reset();
  p3dNoiseCloud.reset();
  p3dRenderCloud.reset();
  p3dClusters.clear();
  legCandidates.clear();

  if (p3dInput.empty() || p3dXYZ.empty()) {
    logger->error("P3D检测失败：点云输入尚未完成预处理");
    currentPose.code = PALLET_NO_DATA;
    return PALLET_NO_DATA;
  }
  if (p3dScanHeight < -400) {
    logger->error("P3D检测失败：无效地面高度 ground_y={}", p3dScanHeight);
    currentPose.code = PALLET_NO_GROUND;
    return PALLET_NO_GROUND;
  }

  auto filtered = std::make_shared<algPlatform::CloudXYZRGB>();
  auto line = std::make_shared<algPlatform::CloudXYZRGB>();
  auto noise = std::make_shared<algPlatform::CloudXYZRGB>();
  onloadFlag = false;
  const float cuttingY = static_cast<float>(p3dScanHeight - cuttingHeight);
  const float top = heightMethod == 0 ? cuttingY + static_cast<float>(thickness)
                                      : static_cast<float>((autoGround ? p3dScanHeight : groundY) + 2 * thickness);
  const float bottom = cuttingY - 5.5f * static_cast<float>(barSearchY) - 65.0f;
  const float band = 1.01f * static_cast<float>(thickness);
  const float k = static_cast<float>(maxFilterIncline);
  const float zLo = static_cast<float>(minZ) - 20.1f, zHi = static_cast<float>(maxZ);
  const float xLo = static_cast<float>(minX), xHi = static_cast<float>(maxX);
  const float zNeighbour = static_cast<float>(minZ);

  filtered->reserve(static_cast<size_t>(176 * 316));
  line->reserve(static_cast<size_t>(176 * 316) / 4);
  size_t aoiCount = 0;
  float yMin = std::numeric_limits<float>::max(), yMax = std::numeric_limits<float>::lowest();
  const int rows = p3dXYZ.rows, cols = p3dXYZ.cols;
  for (int r = 62; r <= std::min(237, rows - 2); ++r) {
    const cv::Vec3f* up = p3dXYZ.ptr<cv::Vec3f>(r - 1);
    const cv::Vec3f* row = p3dXYZ.ptr<cv::Vec3f>(r);
    const cv::Vec3f* down = p3dXYZ.ptr<cv::Vec3f>(r + 1);
    for (int c = 2; c <= std::min(317, cols - 2); ++c) {
      const cv::Vec3f& q = row[c];
      if (autoGround && !(std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]))) continue;
      if (!(q[2] >= zLo && q[2] <= zHi && q[0] >= xLo && q[0] <= xHi)) continue;
      ++aoiCount;
      yMin = std::min(yMin, q[1]);
      yMax = std::max(yMax, q[1]);
      if (!(q[1] > bottom && q[1] < top)) continue;
      const bool inBand = std::fabs(q[1] - cuttingY) <= band;
      const cv::Vec3f& l = row[c - 1];
      const cv::Vec3f& rr = row[c + 1];
      bool steep = l[2] > zNeighbour && rr[2] > zNeighbour && k * std::fabs(q[0] - l[0]) < std::fabs(q[2] - l[2]) &&
                   k * std::fabs(q[0] - rr[0]) < std::fabs(q[2] - rr[2]);
      if (!steep && inBand) {
        const cv::Vec3f& u = up[c];
        const cv::Vec3f& d = down[c];
        steep =
            k * std::fabs(q[1] - u[1]) < std::fabs(q[2] - u[2]) || k * std::fabs(q[1] - d[1]) < std::fabs(q[2] - d[2]);
      }
      if (steep) {
        if (inBand) noise->push_back(makePoint(q, 255, 25, 25));
        continue;
      }
      const uint8_t blue = static_cast<uint8_t>(cvRound(std::min(std::max(q[2] / 10.0f, 0.0f), 255.0f)));
      const pcl::PointXYZRGB p = makePoint(q, 200, 200, blue);
      filtered->push_back(p);
      if (inBand) line->push_back(p);
    }
  }
  finishCloud(*filtered);
  finishCloud(*line);
  finishCloud(*noise);
  p3dFilteredCloud = filtered;
  p3dLineCloud = line;
  p3dNoiseCloud = noise;

  p3dSliceMs = msSince(prepareStart);
  if (filtered->empty())
    p3dKdTree = std::make_shared<pcl::search::KdTree<pcl::PointXYZRGB>>(true);
  else
    p3dKdTree->setInputCloud(filtered);
  p3dAoiMs = msSince(prepareStart);
  logger->debug("P3D AOI完成：ground_y={}，cutting_y={}，filtered={}，line={}，noise={}，耗时={}ms", p3dScanHeight,
                cuttingY, filtered->size(), line->size(), noise->size(), p3dAoiMs);
  if (filtered->empty()) {
    if (aoiCount == 0)
      logger->warn("P3D AOI为空：没有点落在配置的X/Z范围内");
    else
      logger->warn("P3D AOI为空：X/Z范围内共{}点，实际Y范围=[{}, {}]，当前切片范围=({}, {})", aoiCount, yMin, yMax,
                   bottom, top);
  }

  buildP3DProjection();
  p3dRenderCloud = std::make_shared<algPlatform::CloudXYZRGB>();

  if (line->empty()) {
    logger->warn("P3D聚类跳过：切片点云为空");
    currentPose.code = PALLET_NO_SEGMENT;
    return PALLET_NO_SEGMENT;
  }

  {
    torVan::SegmentEuclidean seg;
    seg.setInputCloud(line);
    seg.setParameter(8, static_cast<int>(line->size()), static_cast<float>(spaceDist));
    p3dClusters = seg.getClusters();
  }
  p3dClusterMs = msSince(prepareStart);

  const float minWidth = static_cast<float>(minLeg - 11), maxWidth = 1.25f * static_cast<float>(maxLeg);
  for (const auto& cluster : p3dClusters) {
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest(), sumZ = 0.0f;
    size_t n = 0;
    for (int i : cluster.indices) {
      const auto& p = (*line)[static_cast<size_t>(i)];
      if (!line->is_dense && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
      sumZ += p.z;
      ++n;
    }
    if (n == 0) continue;
    float width = hi - lo;
    if (width < 20.0f) width += 11.0f;
    if (width > minWidth && width < maxWidth)
      legCandidates.emplace_back((lo + hi) / 2.0f, cuttingY, sumZ / static_cast<float>(n), width);
  }
  std::stable_sort(legCandidates.begin(), legCandidates.end(),
                   [](const LegCandidate& a, const LegCandidate& b) { return a.center_x() < b.center_x(); });

  const size_t required = twoLeg ? 2 : threeLeg ? 3 : 4;
  if (p3dClusters.size() < required) {
    logger->warn("P3D有效聚类不足：clusters={}，required={}", p3dClusters.size(), required);
    currentPose.code = PALLET_NO_SEGMENT;
    return PALLET_NO_SEGMENT;
  }
  logger->debug("P3D聚类完成：clusters={}，leg_candidates={}，t0={}ms，t1={}ms，t2={}ms", p3dClusters.size(),
                legCandidates.size(), p3dSliceMs, p3dAoiMs, p3dClusterMs);

  int code = PALLET_FEW_LEGS;
  do {
    if (threeLeg) {
      code = searchTriLegs(legCandidates, p3dRenderCloud);
      if (code == 0) break;
    }
    if (twoLeg) {
      code = searchTwoLegs(legCandidates, p3dRenderCloud);
      if (code == 0) break;
    }
    if (fourLeg) code = searchQuadLegs(legCandidates, p3dRenderCloud);
  } while (false);
  currentPose.code = code;
  return code;
}

void QuorlHarbent::buildP3DProjection() {
  projectionDepth = cv::Mat::zeros(160, 512, CV_16UC1);
  projectionColor = cv::Mat::zeros(160, 512, CV_32FC3);
  if (p3dFilteredCloud) {
    const float scan = static_cast<float>(p3dScanHeight);
    for (const auto& p : *p3dFilteredCloud) {
      const float fu = std::trunc(p.x / 5.0f), fv = std::trunc((p.y - scan) / 5.0f);
      if (!(fu >= -254.0f && fu <= 253.0f) || !(fv >= -79.0f && fv <= 77.0f)) continue;
      const int u = static_cast<int>(fu), v = static_cast<int>(fv);
      const uint16_t d = cv::saturate_cast<uint16_t>(p.z);
      const uint16_t held = projectionDepth.at<uint16_t>(v + 80, u + 256);
      if (held != 0 && held <= d) continue;  // the nearest point wins
      for (int r = v + 79; r <= v + 82; ++r) {
        uint16_t* depth = projectionDepth.ptr<uint16_t>(r);
        cv::Vec3f* xyz = projectionColor.ptr<cv::Vec3f>(r);
        for (int c = u + 254; c <= u + 258; ++c) {
          depth[c] = d;
          xyz[c] = cv::Vec3f(p.x, p.y, p.z);
        }
      }
    }
  }
  cv::Mat grey;
  projectionDepth.convertTo(grey, CV_8U, 0.1);
  cv::cvtColor(grey, projectionDisplay, cv::COLOR_GRAY2BGR);
  cv::resize(projectionDisplay.rowRange(8, 40), projectionPreview, cv::Size(256, 80), 0, 0, cv::INTER_LINEAR);
}

}  // namespace algPlatform_QH
