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
// Whole milliseconds, cut off rather than rounded: 1,999,999 ns gives 1.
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

// To be called after the last push_back, because the width is taken from the present size. The
// cloud becomes a single unorganised row, and an empty one gets width 0.
void finishCloud(algPlatform::CloudXYZRGB& c) {
  c.width = static_cast<uint32_t>(c.size());
  c.height = 1;
  c.is_dense = true;  // the slab tests let no non-finite coordinate through
}

// The slab around the cutting height: its limits from the parameters.
struct SlabLimits {
  // Members initialise in the order declared here, so cuttingY has to stay first: top and bottom
  // are computed from it.
  float cuttingY, top, bottom, band, k, zLo, zHi, xLo, xHi, zNeighbour;
  // bottom is the smaller Y and top the larger. With scan height 500, cuttingHeight 50, thickness
  // 10, barSearchY 20 and heightMethod 0, cuttingY is 450, top 460, bottom 450 - 110 - 65 = 275
  // and band 10.1. zLo admits points up to 20.1 nearer than minZ, while zNeighbour is minZ itself.
  explicit SlabLimits(const QuorlHarbent& qh)
      : cuttingY(static_cast<float>(qh.p3dScanHeight - qh.cuttingHeight)),
        top(qh.heightMethod == 0
                ? cuttingY + static_cast<float>(qh.thickness)
                : static_cast<float>((qh.autoGround ? qh.p3dScanHeight : qh.groundY) + 2 * qh.thickness)),
        bottom(cuttingY - 5.5f * static_cast<float>(qh.barSearchY) - 65.0f),
        band(1.01f * static_cast<float>(qh.thickness)),
        k(static_cast<float>(qh.maxFilterIncline)),
        zLo(static_cast<float>(qh.minZ) - 20.1f),
        zHi(static_cast<float>(qh.maxZ)),
        xLo(static_cast<float>(qh.minX)),
        xHi(static_cast<float>(qh.maxX)),
        zNeighbour(static_cast<float>(qh.minZ)) {}
};

// The points of line are also in filtered; noise shares none with either. A steep point outside
// the cutting band goes into no cloud at all.
struct SlabClouds {
  std::shared_ptr<algPlatform::CloudXYZRGB> filtered = std::make_shared<algPlatform::CloudXYZRGB>();
  std::shared_ptr<algPlatform::CloudXYZRGB> line = std::make_shared<algPlatform::CloudXYZRGB>();
  std::shared_ptr<algPlatform::CloudXYZRGB> noise = std::make_shared<algPlatform::CloudXYZRGB>();
  // Counted after the X/Z test but before the Y test, so detect() can tell an empty X/Z range from
  // a slab at the wrong height.
  size_t aoiCount = 0;
  // The extremes start inverted and mean something only when aoiCount is above 0.
  float yMin = std::numeric_limits<float>::max(), yMax = std::numeric_limits<float>::lowest();
};

// A point whose depth jumps against its row neighbours (and, in the cutting
// band, against the rows above and below) more than the incline allows.
bool steepPoint(const cv::Vec3f* up, const cv::Vec3f* row, const cv::Vec3f* down, int c, bool inBand,
                const SlabLimits& L) {
  const cv::Vec3f& q = row[c];
  const cv::Vec3f& l = row[c - 1];
  const cv::Vec3f& rr = row[c + 1];
  // Both row neighbours must lie deeper than zNeighbour and both must jump, so the edge of a
  // surface survives. With k = 3 and neighbours 5 away in x, a jump of 20 counts (15 < 20) and one
  // of 10 does not.
  if (l[2] > L.zNeighbour && rr[2] > L.zNeighbour && L.k * std::fabs(q[0] - l[0]) < std::fabs(q[2] - l[2]) &&
      L.k * std::fabs(q[0] - rr[0]) < std::fabs(q[2] - rr[2]))
    return true;
  if (!inBand) return false;
  const cv::Vec3f& u = up[c];
  const cv::Vec3f& d = down[c];
  // In the band a jump to either the row above or the row below is enough.
  return L.k * std::fabs(q[1] - u[1]) < std::fabs(q[2] - u[2]) || L.k * std::fabs(q[1] - d[1]) < std::fabs(q[2] - d[2]);
}

// The slab's points of the work area: kept (and the cutting band's line
// apart), steep ones of the band as noise.
SlabClouds buildSlab(const cv::Mat& xyz, bool autoGround, const SlabLimits& L) {
  SlabClouds out;
  // 176 rows by 316 columns is the whole scanned window, so filtered never has to grow while it is
  // filled.
  out.filtered->reserve(static_cast<size_t>(176 * 316));
  out.line->reserve(static_cast<size_t>(176 * 316) / 4);
  const int rows = xyz.rows, cols = xyz.cols;
  // The steepness test reads one row and one column to each side, hence the caps at rows - 2 and
  // cols - 2. For a 240 x 320 image the fixed limits 237 and 317 are the tighter ones.
  for (int r = 62; r <= std::min(237, rows - 2); ++r) {
    const cv::Vec3f* up = xyz.ptr<cv::Vec3f>(r - 1);
    const cv::Vec3f* row = xyz.ptr<cv::Vec3f>(r);
    const cv::Vec3f* down = xyz.ptr<cv::Vec3f>(r + 1);
    for (int c = 2; c <= std::min(317, cols - 2); ++c) {
      const cv::Vec3f& q = row[c];
      if (autoGround && !(std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]))) continue;
      // Written as a negated "inside" test so that a NaN in x or z, which fails every comparison,
      // is dropped too.
      if (!(q[2] >= L.zLo && q[2] <= L.zHi && q[0] >= L.xLo && q[0] <= L.xHi)) continue;
      ++out.aoiCount;
      // The running value must stay the first argument: std::min and std::max then return it when
      // q[1] is NaN.
      out.yMin = std::min(out.yMin, q[1]);
      out.yMax = std::max(out.yMax, q[1]);
      if (!(q[1] > L.bottom && q[1] < L.top)) continue;
      const bool inBand = std::fabs(q[1] - L.cuttingY) <= L.band;
      if (steepPoint(up, row, down, c, inBand, L)) {
        if (inBand) out.noise->push_back(makePoint(q, 255, 25, 25));
        continue;
      }
      // Blue encodes depth in tenths: z = 1234 gives 123, and from 2550 on it stays at 255.
      const uint8_t blue = static_cast<uint8_t>(cvRound(std::min(std::max(q[2] / 10.0f, 0.0f), 255.0f)));
      const pcl::PointXYZRGB p = makePoint(q, 200, 200, blue);
      out.filtered->push_back(p);
      if (inBand) out.line->push_back(p);
    }
  }
  finishCloud(*out.filtered);
  finishCloud(*out.line);
  finishCloud(*out.noise);
  return out;
}

// Leg candidates from the line's clusters of a plausible leg width, by x.
std::vector<LegCandidate> legCandidatesOf(const std::vector<pcl::PointIndices>& clusters,
                                          const algPlatform::CloudXYZRGB& line, float cuttingY, float minWidth,
                                          float maxWidth) {
  std::vector<LegCandidate> legs;
  for (const auto& cluster : clusters) {
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest(), sumZ = 0.0f;
    size_t n = 0;
    // The indices refer to the cloud that was clustered, so line must be that same cloud,
    // unchanged.
    for (int i : cluster.indices) {
      const auto& p = line[static_cast<size_t>(i)];
      if (!line.is_dense && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
      sumZ += p.z;
      ++n;
    }
    // Guards the mean depth below against a division by zero.
    if (n == 0) continue;
    float width = hi - lo;
    // Narrow clusters are widened before the limits are tested, and the candidate keeps the
    // widened value: 15 becomes 26, while 20 stays 20.
    if (width < 20.0f) width += 11.0f;
    if (width > minWidth && width < maxWidth)
      legs.emplace_back((lo + hi) / 2.0f, cuttingY, sumZ / static_cast<float>(n), width);
  }
  // Orders the candidates by rising centre x; equal centres keep their cluster order.
  std::stable_sort(legs.begin(), legs.end(),
                   [](const LegCandidate& a, const LegCandidate& b) { return a.center_x() < b.center_x(); });
  return legs;
}

// The enabled leg searches in order three, two, four; the first success ends it.
int searchLegs(QuorlHarbent& qh) {
  // This code stands when no search is enabled. Otherwise a failure reports the code of the last
  // search that ran.
  int code = PALLET_FEW_LEGS;
  if (qh.threeLeg) {
    code = qh.searchTriLegs(qh.legCandidates, qh.p3dRenderCloud);
    if (code == 0) return code;
  }
  if (qh.twoLeg) {
    code = qh.searchTwoLegs(qh.legCandidates, qh.p3dRenderCloud);
    if (code == 0) return code;
  }
  if (qh.fourLeg) code = qh.searchQuadLegs(qh.legCandidates, qh.p3dRenderCloud);
  return code;
}

}  // namespace

// Runs once per scan height on the p3dXYZ left by prepareP3DInput(), with p3dScanHeight set by the
// caller. Whatever an earlier scan left in the pose, clouds, clusters and candidates is cleared
// first, and the returned code is also stored in currentPose.code on each path.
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

  onloadFlag = false;
  const SlabLimits L(*this);
  const SlabClouds slab = buildSlab(p3dXYZ, autoGround, L);
  const auto& filtered = slab.filtered;
  const auto& line = slab.line;
  p3dFilteredCloud = slab.filtered;
  p3dLineCloud = slab.line;
  p3dNoiseCloud = slab.noise;

  // The three times count from prepareStart, not from the previous step, so they include the input
  // preparation and any earlier scans of the frame.
  p3dSliceMs = msSince(prepareStart);
  // An empty cloud gets a new tree without input; otherwise the tree would still index the points
  // of an earlier scan.
  if (filtered->empty())
    p3dKdTree = std::make_shared<pcl::search::KdTree<pcl::PointXYZRGB>>(true);
  else
    p3dKdTree->setInputCloud(filtered);
  p3dAoiMs = msSince(prepareStart);
  logger->debug("P3D AOI完成：ground_y={}，cutting_y={}，filtered={}，line={}，noise={}，耗时={}ms", p3dScanHeight,
                L.cuttingY, filtered->size(), line->size(), slab.noise->size(), p3dAoiMs);
  // Only explains the empty slab. The scan goes on, so the projection is still renewed, and then
  // ends at the empty line below.
  if (filtered->empty()) {
    if (slab.aoiCount == 0)
      logger->warn("P3D AOI为空：没有点落在配置的X/Z范围内");
    else
      logger->warn("P3D AOI为空：X/Z范围内共{}点，实际Y范围=[{}, {}]，当前切片范围=({}, {})", slab.aoiCount,
                   slab.yMin, slab.yMax, L.bottom, L.top);
  }

  // Comes before the early returns below, so the projection images belong to this scan even when
  // it finds no segment.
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
  // The lower limit allows for the 11 added to narrow clusters: with minLeg 30 it is 19, so a
  // measured 15 passes as 26 and a measured 8 fails at 19.
  legCandidates = legCandidatesOf(p3dClusters, *line, L.cuttingY, static_cast<float>(minLeg - 11),
                                  1.25f * static_cast<float>(maxLeg));

  // The smallest leg count among the enabled searches. It is compared with the raw clusters, so
  // fewer candidates than this can still reach the searches.
  const size_t required = twoLeg ? 2 : threeLeg ? 3 : 4;
  if (p3dClusters.size() < required) {
    logger->warn("P3D有效聚类不足：clusters={}，required={}", p3dClusters.size(), required);
    currentPose.code = PALLET_NO_SEGMENT;
    return PALLET_NO_SEGMENT;
  }
  logger->debug("P3D聚类完成：clusters={}，leg_candidates={}，t0={}ms，t1={}ms，t2={}ms", p3dClusters.size(),
                legCandidates.size(), p3dSliceMs, p3dAoiMs, p3dClusterMs);
  currentPose.code = searchLegs(*this);
  return currentPose.code;
}

void QuorlHarbent::buildP3DProjection() {
  projectionDepth = cv::Mat::zeros(160, 512, CV_16UC1);
  // Holds the x, y, z of the point drawn at each pixel, not a colour; zeros where nothing was
  // drawn.
  projectionColor = cv::Mat::zeros(160, 512, CV_32FC3);
  if (p3dFilteredCloud) {
    const float scan = static_cast<float>(p3dScanHeight);
    for (const auto& p : *p3dFilteredCloud) {
      // Cells of 5 units, with x = 0 at column 256 and the scan height at row 80. For x = 52, y -
      // scan = -23 the cell is (10, -4), painted over rows 75 to 78 and columns 264 to 268.
      const float fu = std::trunc(p.x / 5.0f), fv = std::trunc((p.y - scan) / 5.0f);
      // The limits keep the 4 x 5 patch inside the image: fu = 253 ends at column 511, fv = 77 at
      // row 159. They are tested as floats because converting an out-of-range float to int is
      // undefined.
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
  // The preview takes rows 8 to 39, roughly y 205 to 365 less than the scan height, at half width
  // and 2.5 times the height.
  cv::resize(projectionDisplay.rowRange(8, 40), projectionPreview, cv::Size(256, 80), 0, 0, cv::INTER_LINEAR);
}

}  // namespace algPlatform_QH
