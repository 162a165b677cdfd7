/*
 * Thins point clouds on a voxel grid, grows smooth regions over a cloud, and provides small
 * helpers for normals, contours, boxes, indices and cut rows. Thinning labels each point with its
 * voxel, sums the points in one table per worker, merges the tables by key and writes the means,
 * so no stage needs a lock. The region grower is used in order: set the cloud, assign normals of
 * the same length and the thresholds, then extract. Extraction derives the squared limits that the
 * pairwise test reads, so that test depends on it having run. The other helpers keep no state
 * between calls.
 */
#include "softpack_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "selvatrix/segment.h"
#include "selvatrix/visualization.h"
#include "torvan_util/xlog.h"

namespace {

// Running sums of one voxel; they become means when divided by count at the end. Keys in use are
// non-negative, because points labelled -1 are skipped.
struct VoxelSum {
  std::int64_t key;
  float x, y, z;
  float r, g, b;
  int count;
};

// Open-addressing table of voxel sums; entries stay in insertion order.
// Cache-line aligned: neighbouring tables are written by different threads.
class alignas(64) VoxelTable {
 public:
  // The slot count is a power of two, so a mask can replace the modulo, and at least twice the
  // expected entries: 100 expected gives 256 slots. A slot of -1 is free.
  explicit VoxelTable(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, -1);
    mask_ = cap - 1;
    entries_.reserve(std::min<size_t>(expected, 1u << 20));
  }
  // Entry of the key, created (zeroed) when new; `fresh` tells which.
  VoxelSum& find(std::int64_t key, bool& fresh) {
    // Linear probing: start at the hashed slot and step on until the key or a free slot turns up.
    // The returned reference is good until the next insertion, which may move the entries.
    size_t h = static_cast<size_t>(mix(key)) & mask_;
    for (;;) {
      const std::int32_t s = slots_[h];
      if (s < 0) {
        // At most half the slots are filled, so a probe is sure to meet a free one. With 16 slots
        // the ninth entry triggers growth, and the search restarts because slot positions have
        // changed.
        if ((entries_.size() + 1) * 2 > slots_.size()) {
          grow();
          return find(key, fresh);
        }
        // Slots hold positions in entries_, not pointers, so they survive a reallocation of that
        // vector.
        slots_[h] = static_cast<std::int32_t>(entries_.size());
        entries_.push_back(VoxelSum{key, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0});
        fresh = true;
        return entries_.back();
      }
      if (entries_[static_cast<size_t>(s)].key == key) {
        fresh = false;
        return entries_[static_cast<size_t>(s)];
      }
      h = (h + 1) & mask_;
    }
  }
  std::vector<VoxelSum>& entries() { return entries_; }
  const std::vector<VoxelSum>& entries() const { return entries_; }
  // Uses the top eight bits of the hash, whereas slots use the low bits, so the keys of one part
  // still spread over its table. A top byte of 203 with 8 parts gives part 3.
  static int part(std::int64_t key, int parts) {
    return static_cast<int>((mix(key) >> 56) % static_cast<unsigned>(parts));
  }
  // splitmix64's finaliser: neighbouring voxel labels land far apart.
  static std::uint64_t mix(std::int64_t key) {
    std::uint64_t z = static_cast<std::uint64_t>(key) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  // Doubles the slots and inserts the entries again in their old order, which preserves insertion
  // order. The doubled table has room for them, so find does not call grow again from here.
  void grow() {
    std::vector<VoxelSum> old;
    old.swap(entries_);
    slots_.assign(slots_.size() * 2, -1);
    mask_ = slots_.size() - 1;
    entries_.reserve(old.size() * 2);
    bool f = false;
    for (const auto& e : old) find(e.key, f) = e;
  }
  std::vector<std::int32_t> slots_;
  size_t mask_ = 0;
  std::vector<VoxelSum> entries_;
};

template <typename PointT>
inline bool finite3(const PointT& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Bounds of the finite points; false when there are none.
template <typename PointT>
bool finiteBounds(const std::vector<PointT, Eigen::aligned_allocator<PointT>>& pts, float lo[3], float hi[3]) {
  // Inverted start values let the first finite point set both bounds.
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::numeric_limits<float>::max();
    hi[a] = -std::numeric_limits<float>::max();
  }
  size_t finite_count = 0;
  for (const auto& p : pts) {
    if (!finite3(p)) continue;
    ++finite_count;
    lo[0] = std::min(lo[0], p.x);
    hi[0] = std::max(hi[0], p.x);
    lo[1] = std::min(lo[1], p.y);
    hi[1] = std::max(hi[1], p.y);
    lo[2] = std::min(lo[2], p.z);
    hi[2] = std::max(hi[2], p.z);
  }
  return finite_count > 0;
}

// Voxel label of every point (x fastest, then y, then z); -1 for a
// non-finite point.
template <typename PointT>
std::vector<std::int64_t> voxelLabels(const std::vector<PointT, Eigen::aligned_allocator<PointT>>& pts,
                                      const float lo[3], const float inv[3], std::int64_t nx, std::int64_t nxy) {
  // Labels are written by point index, so threads touch separate elements and the order of the
  // points is kept for the later stages.
  std::vector<std::int64_t> labels(pts.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(pts.size())), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      const auto& p = pts[static_cast<size_t>(i)];
      if (!finite3(p)) {
        labels[static_cast<size_t>(i)] = -1;
        continue;
      }
      // Differences from the lower bound are not negative, so the cast rounds down. With nx 10 and
      // nxy 50, cell (3, 2, 1) gets 3 + 20 + 50 = 73.
      labels[static_cast<size_t>(i)] = static_cast<std::int64_t>((p.x - lo[0]) * inv[0]) +
                                       static_cast<std::int64_t>((p.y - lo[1]) * inv[1]) * nx +
                                       nxy * static_cast<std::int64_t>((p.z - lo[2]) * inv[2]);
    }
  });
  return labels;
}

// Each worker sums its contiguous share of the points into its own table; a
// voxel's colour is the sum (average) or its first point's.
template <typename PointT, bool kColour>
std::vector<VoxelTable> accumulateVoxels(const std::vector<PointT, Eigen::aligned_allocator<PointT>>& pts,
                                         const std::vector<std::int64_t>& labels, int workers, bool average) {
  const size_t n = pts.size();
  // The last worker takes the remainder: 10 points for 4 workers make shares of 2, 2, 2 and 4.
  // `workers` must be at least 1.
  const size_t chunk = n / static_cast<size_t>(workers);
  std::vector<VoxelTable> tables;
  tables.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    const size_t b = static_cast<size_t>(w) * chunk;
    const size_t e = (w == workers - 1) ? n : b + chunk;
    // Each table is sized for a share in which every point has its own voxel, so it does not need
    // to grow while the workers run.
    tables.emplace_back(e - b);
  }
  cv::parallel_for_(
      cv::Range(0, workers),
      [&](const cv::Range& r) {
        for (int w = r.start; w < r.end; ++w) {
          const size_t b = static_cast<size_t>(w) * chunk;
          const size_t e = (w == workers - 1) ? n : b + chunk;
          VoxelTable& t = tables[static_cast<size_t>(w)];
          for (size_t i = b; i < e; ++i) {
            if (labels[i] < 0) continue;
            const auto& p = pts[i];
            bool fresh = false;
            // The reference is used up before the next find call, which could move the entries.
            VoxelSum& v = t.find(labels[i], fresh);
            v.x += p.x;
            v.y += p.y;
            v.z += p.z;
            ++v.count;
            if constexpr (kColour) {
              if (average) {
                v.r += p.r;
                v.g += p.g;
                v.b += p.b;
              } else if (fresh) {
                // Points are visited in order, so this is the colour of the voxel's first point in
                // this share. The merge then keeps the earliest share's colour.
                v.r = p.r;
                v.g = p.g;
                v.b = p.b;
              }
            }
          }
        }
      },
      workers);
  return tables;
}

// Merge in worker order, split by key across the workers: every voxel is
// merged by one thread, visiting the worker tables in order, so a voxel
// keeps its first point's colour and the sums do not depend on scheduling.
std::vector<VoxelTable> mergeVoxelTables(std::vector<VoxelTable>& tables, bool sumColour) {
  std::vector<VoxelTable> parts;
  const int P = static_cast<int>(tables.size());
  // A single table already holds complete sums, so it is moved out; the caller's table is not to
  // be used afterwards.
  if (P == 1) {
    parts.push_back(std::move(tables[0]));
    return parts;
  }
  size_t total = 0;
  for (auto& t : tables) total += t.entries().size();
  // An even split plus some slack; a part that gets more voxels grows its own table.
  for (int p = 0; p < P; ++p) parts.emplace_back(total / static_cast<size_t>(P) + 16);
  cv::parallel_for_(
      cv::Range(0, P),
      [&](const cv::Range& r) {
        for (int p = r.start; p < r.end; ++p) {
          VoxelTable& dst = parts[static_cast<size_t>(p)];
          for (auto& t : tables)
            for (const auto& e : t.entries()) {
              // Each task reads through all worker tables and takes just its own keys. The source
              // tables are read-only here and each destination has one writer, so no locking is
              // needed.
              if (VoxelTable::part(e.key, P) != p) continue;
              bool fresh = false;
              VoxelSum& v = dst.find(e.key, fresh);
              if (fresh) {
                // The first table with this voxel supplies the whole entry, colour included; later
                // ones add to it.
                v = e;
                continue;
              }
              v.x += e.x;
              v.y += e.y;
              v.z += e.z;
              v.count += e.count;
              if (sumColour) {
                v.r += e.r;
                v.g += e.g;
                v.b += e.b;
              }
            }
        }
      },
      P);
  return parts;
}

// One point per voxel, the mean of its points, part after part.
template <typename PointT, bool kColour>
void writeVoxelMeans(const std::vector<VoxelTable>& parts, bool average, pcl::PointCloud<PointT>& out) {
  // Running totals give each part its own output range: part sizes 3, 0 and 5 give offsets 0, 3, 3
  // and 8. Output order therefore follows parts and insertion, not position in space, and changes
  // with the worker count.
  std::vector<size_t> offset(parts.size() + 1, 0);
  for (size_t p = 0; p < parts.size(); ++p) offset[p + 1] = offset[p] + parts[p].entries().size();
  out.points.resize(offset.back());
  out.width = static_cast<std::uint32_t>(offset.back());
  out.height = 1;
  auto& op = out.points;
  cv::parallel_for_(cv::Range(0, static_cast<int>(parts.size())), [&](const cv::Range& r) {
    for (int p = r.start; p < r.end; ++p) {
      const auto& vox = parts[static_cast<size_t>(p)].entries();
      for (size_t k = 0; k < vox.size(); ++k) {
        const VoxelSum& v = vox[k];
        auto& q = op[offset[static_cast<size_t>(p)] + k];
        const float c = static_cast<float>(v.count);
        q.x = v.x / c;
        q.y = v.y / c;
        q.z = v.z / c;
        if constexpr (kColour) {
          if (average) {
            // The mean is cut down to a whole number, so 127.9 is stored as 127.
            q.r = static_cast<std::uint8_t>(static_cast<int>(v.r / c));
            q.g = static_cast<std::uint8_t>(static_cast<int>(v.g / c));
            q.b = static_cast<std::uint8_t>(static_cast<int>(v.b / c));
          } else {
            q.r = static_cast<std::uint8_t>(v.r);
            q.g = static_cast<std::uint8_t>(v.g);
            q.b = static_cast<std::uint8_t>(v.b);
          }
        }
      }
    }
  });
}

// Checks the input, then runs the stages: labels, worker tables, merge, means. The output is
// cleared first, so `in` and `out` must be different clouds. Missing input, a non-positive x leaf
// or no finite point leaves it empty.
template <typename PointT, bool kColour>
void voxelDownsample(const std::shared_ptr<pcl::PointCloud<PointT>>& in, std::shared_ptr<pcl::PointCloud<PointT>>& out,
                     float lx, float ly, float lz, int workers, bool average) {
  if (!out) return;
  out->points.clear();
  out->width = 0;
  out->height = 0;
  // The negated comparison also turns away a NaN leaf.
  if (!in || in->points.empty() || !(lx > 0.f)) return;
  // A y or z leaf that is not positive takes the x leaf, giving square or cubic cells.
  if (!(ly > 0.f)) ly = lx;
  if (!(lz > 0.f)) lz = lx;
  float lo[3], hi[3];
  if (!finiteBounds(in->points, lo, hi)) return;
  const float inv[3] = {1.0f / lx, 1.0f / ly, 1.0f / lz};
  // Cell counts as one fused multiply-add; too many cells cannot be labelled.
  double cells[3];
  // The added 1 counts the cell that holds the upper bound: an extent of 10 with leaf 4 gives 3.5,
  // so 3 cells.
  for (int a = 0; a < 3; ++a) cells[a] = std::floor(static_cast<double>(std::fma(inv[a], hi[a] - lo[a], 1.0f)));
  // The product must stay below the 64-bit signed maximum of about 9.22e18. Written as a negation,
  // the test also catches NaN and infinity.
  if (!(cells[0] * cells[1] * cells[2] < 9.2e18)) {
    XLOG_INIT_Log(1, 2,
                  "downsampling: leaf size too small for the input, integer indices would overflow; copying input");
    *out = *in;
    return;
  }
  const std::int64_t nx = static_cast<std::int64_t>(cells[0]);
  const std::int64_t nxy = nx * static_cast<std::int64_t>(cells[1]);
  const std::vector<std::int64_t> labels = voxelLabels(in->points, lo, inv, nx, nxy);
  // A worker count outside 1 to 32 becomes 8. It also fixes how points are shared out, so it can
  // affect rounding of the sums.
  if (workers < 1 || workers > 32) workers = 8;
  std::vector<VoxelTable> tables = accumulateVoxels<PointT, kColour>(in->points, labels, workers, average);
  const std::vector<VoxelTable> parts = mergeVoxelTables(tables, kColour && average);
  writeVoxelMeans<PointT, kColour>(parts, average, *out);
}

}  // namespace

// This point type has no colour, so the colour code is compiled out.
void downsampling(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& in,
                  std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& out, float lx, float ly, float lz, int workers) {
  voxelDownsample<pcl::PointXYZ, false>(in, out, lx, ly, lz, workers, false);
}

// With average_colour unset, each voxel takes the colour of its first point in input order.
void downsampling(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& in,
                  std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& out, float lx, float ly, float lz, int workers,
                  bool average_colour) {
  voxelDownsample<pcl::PointXYZRGB, true>(in, out, lx, ly, lz, workers, average_colour);
}

namespace torVan {

// Selects the indices of normals by their angle to `dir`, inside the closed band or outside it.
// With a band of 20 to 160 degrees about z and `outside` set, normals within 20 degrees of z or of
// -z pass. An inverted band selects nothing.
std::vector<int> normalFilter(const std::shared_ptr<pcl::PointCloud<pcl::Normal>>& normals, float min_deg,
                              float max_deg, Eigen::Vector3f dir, bool outside, const std::vector<int>& candidates) {
  std::vector<int> kept;
  if (max_deg < min_deg || !normals) return kept;
  const int n = static_cast<int>(normals->size());
  // A zero direction is left alone; its dot products are 0, so finite normals then measure 90
  // degrees.
  if (dir.squaredNorm() > 0.f) dir.normalize();
  const float lo = static_cast<float>(min_deg * M_PI / 180.0);
  const float hi = static_cast<float>(max_deg * M_PI / 180.0);
  auto test = [&](int i) {
    // Candidates outside the cloud are skipped without an error.
    if (i < 0 || i >= n) return;
    const auto& nm = (*normals)[static_cast<size_t>(i)];
    const float a = std::acos(nm.normal_x * dir.x() + nm.normal_y * dir.y() + nm.normal_z * dir.z());
    const bool inside = lo <= a && a <= hi;
    // Tested separately and not as the negation of `inside`: a NaN angle fails both, so such a
    // normal is dropped in either mode.
    const bool out = a < lo || a > hi;
    if (outside ? out : inside) kept.push_back(i);
  };
  // An empty candidate list means the whole cloud, so a caller with no candidates must not pass it
  // on expecting an empty result.
  if (candidates.empty())
    for (int i = 0; i < n; ++i) test(i);
  else
    for (int i : candidates) test(i);
  return kept;
}

// Smooths a closed contour in place, with x and y blurred as separate one-row signals. The point
// count stays the same; an empty contour or negative k changes nothing.
void smothContour(std::vector<cv::Point>& contour, int k, double sigma) {
  const int n = static_cast<int>(contour.size());
  if (n == 0 || k < 0) return;
  const int len = n + 2 * k;
  cv::Mat xs(1, len, CV_32F), ys(1, len, CV_32F);
  for (int i = 0; i < len; ++i) {
    // Wraps the contour round so that its ends are smoothed together. With 5 points and k 2, the
    // first two samples are points 3 and 4; adding n handles the negative remainder, and the outer
    // modulo also copes with k above n.
    const int src = (((i - k) % n) + n) % n;
    xs.at<float>(0, i) = static_cast<float>(contour[static_cast<size_t>(src)].x);
    ys.at<float>(0, i) = static_cast<float>(contour[static_cast<size_t>(src)].y);
  }
  cv::Mat xo, yo;
  // The kernel reaches k samples each way, which the padding covers, so the border mode does not
  // affect the samples that are kept.
  cv::GaussianBlur(xs, xo, cv::Size(2 * k + 1, 2 * k + 1), sigma, sigma, cv::BORDER_REFLECT_101);
  cv::GaussianBlur(ys, yo, cv::Size(2 * k + 1, 2 * k + 1), sigma, sigma, cv::BORDER_REFLECT_101);
  // Reading starts k samples in to skip the padding. The casts drop the fraction, not round it.
  for (int i = 0; i < n; ++i)
    contour[static_cast<size_t>(i)] =
        cv::Point(static_cast<int>(xo.at<float>(0, i + k)), static_cast<int>(yo.at<float>(0, i + k)));
}

// Appends sampled points of an axis-aligned box to the cloud in one fixed colour. A box thinner
// than `spacing` along an axis, or with swapped corners, adds nothing.
void addBoxToCloud(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, Eigen::Vector3f min_pt,
                   Eigen::Vector3f max_pt, float spacing) {
  if (!cloud) return;
  const Eigen::Vector3f size = max_pt - min_pt;
  if (size.x() < spacing || size.y() < spacing || size.z() < spacing) return;
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();
  // The box is built around its centre, so the pose carries the midpoint of the two corners and no
  // rotation.
  pose.translation() = (min_pt + max_pt) * 0.5f;
  pcl::PointCloud<pcl::PointXYZRGB> box;
  torVan::createOBBCloud(size, pose, box, spacing);
  for (auto& p : box.points) {
    p.r = 255;
    p.g = 248;
    p.b = 220;
  }
  *cloud += box;
}

}  // namespace torVan

namespace torVan {

// The members start as empty objects and not null, so callers can assign straight into *normals_.
RegionGrowing::RegionGrowing()
    : normals_(std::make_shared<pcl::PointCloud<pcl::Normal>>()),
      cloud_(std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>()),
      indices_(std::make_shared<std::vector<int>>()),
      search_tree_(std::make_shared<pcl::KdTreeFLANN<pcl::PointXYZRGB>>(false)) {}

// Keeps its own copy of the cloud, so later changes by the caller have no effect. Normals are not
// touched and must be assigned separately with the same length.
void RegionGrowing::setInputCloud(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud) {
  *cloud_ = cloud ? *cloud : pcl::PointCloud<pcl::PointXYZRGB>();
  all_indices_.clear();
  if (cloud_->empty()) return;
  search_tree_->setInputCloud(cloud_);
  // The resolution serves as fallback in extract when no search radius or x-y distance is set.
  cloud_resolution_ = torVan::computeCloudResolution(cloud_);
  all_indices_.resize(cloud_->size());
  for (size_t i = 0; i < all_indices_.size(); ++i) all_indices_[i] = static_cast<int>(i);
}

// Decides whether point j may join from point i: 0 rejects it, 1 lets it join without spreading
// further, and 2 also queues it. It reads the squared limits that extract prepares.
int RegionGrowing::discriminate(int i, int j, float /*sq_distance*/) {
  const auto& pi = cloud_->points.at(static_cast<size_t>(i));
  const auto& pj = cloud_->points.at(static_cast<size_t>(j));
  const auto& ni = normals_->points.at(static_cast<size_t>(i));
  const auto& nj = normals_->points.at(static_cast<size_t>(j));
  const int dr = static_cast<int>(pi.r) - pj.r, dg = static_cast<int>(pi.g) - pj.g, db = static_cast<int>(pi.b) - pj.b;
  // The limit is three times the squared threshold, so with threshold 10 a difference of 10 in
  // each channel gives 300 and still passes.
  if (dr * dr + dg * dg + db * db > sq_rgb_limit_) return 0;
  const float dot = ni.normal_x * nj.normal_x + ni.normal_y * nj.normal_y + ni.normal_z * nj.normal_z;
  // The absolute value lets opposite-facing normals match. Points whose normals differ too much
  // get a second chance below if they are close in x-y and both face nearly up or down.
  if (!(std::abs(dot) >= smoothness_cos_)) {
    const float dx = pi.x - pj.x, dy = pi.y - pj.y;
    if (dx * dx + dy * dy > sq_distance_xy_) return 0;
    Eigen::Vector3f a(ni.normal_x, ni.normal_y, ni.normal_z), b(nj.normal_x, nj.normal_y, nj.normal_z);
    if (a.z() < 0.f) a = -a;
    if (b.z() < 0.f) b = -b;
    // NaN normals fail here too.
    if (!(static_cast<double>(a.z()) >= 0.9) || !(static_cast<double>(b.z()) >= 0.9)) return 0;
    // Comparing the two squared lengths tests the sign of (P - Q) dot a. For P = (0,0,0), Q =
    // (1,0,0) and a leaning to -x, it is positive, as on a ridge; with a leaning to +x it is
    // negative and the pair is rejected.
    const Eigen::Vector3f P = pi.getVector3fMap(), Q = pj.getVector3fMap();
    // Across a normal change only at a ridge: each point lies on the side
    // opposite to the other's normal, never in a crease between two bags.
    if ((P + a - Q).squaredNorm() <= (P - a - Q).squaredNorm()) return 0;
    if ((Q + b - P).squaredNorm() <= (Q - b - P).squaredNorm()) return 0;
  }
  return nj.curvature > curvature_threshold_ ? 1 : 2;
}

// Grows regions breadth first from the flattest points and returns those of accepted size, largest
// first. The result is empty when there are no points or the normals do not match the cloud in
// number.
void RegionGrowing::extract(std::vector<pcl::PointIndices>& regions) {
  regions.clear();
  region_seeds_.clear();
  const size_t n = cloud_->size();
  if (n == 0 || normals_->size() != n) return;
  // Without a set radius, a resolution of 2.5 gives a search radius of 10.
  search_radius_ = radius_ > 0.f ? radius_ : 4.f * cloud_resolution_;
  const float xy = distance_threshold_xy_ >= 0.f ? distance_threshold_xy_ : cloud_resolution_;
  sq_distance_xy_ = xy * xy;
  sq_rgb_limit_ = 3 * rgb_threshold_ * rgb_threshold_;

  std::vector<int> work;
  // Sorting a copy of the indices removes duplicates and lets the range check look at just the two
  // ends. Duplicates must go because neighbour lists are later written in parallel, one writer per
  // point.
  if (use_indices_) {
    work = *indices_;
    std::sort(work.begin(), work.end());
    work.erase(std::unique(work.begin(), work.end()), work.end());
    if (work.empty()) return;
    if (work.front() < 0 || static_cast<size_t>(work.back()) >= n)
      throw std::out_of_range("RegionGrowing: index outside the cloud");
  } else {
    work = all_indices_;
  }
  const auto& nrm = normals_->points;
  // Seeds are tried from the lowest curvature upwards, so regions start on flat surface and not on
  // edges.
  std::sort(work.begin(), work.end(), [&](int a, int b) {
    return nrm.at(static_cast<size_t>(a)).curvature < nrm.at(static_cast<size_t>(b)).curvature;
  });

  // Points outside the working set stay marked as taken, which keeps them out of every region even
  // when a search finds them.
  std::vector<bool> taken(n, true);
  for (int i : work) taken[static_cast<size_t>(i)] = false;

  // Neighbour lists in one flat block of `cap` slots per point (no
  // allocation per point); an unlimited search keeps a list per point.
  const float radius = search_radius_;
  // Zero stands for no limit, which is also how radiusSearch reads it.
  const unsigned cap = number_of_neighbours_ > 0 ? static_cast<unsigned>(number_of_neighbours_) : 0u;
  const auto& tree = *search_tree_;
  const auto& pts = *cloud_;
  std::vector<int> flat_idx, count(n, 0);
  std::vector<float> flat_sqd;
  std::vector<std::vector<int>> nbr;
  std::vector<std::vector<float>> sqd;
  if (cap > 0) {
    flat_idx.resize(n * cap);
    flat_sqd.resize(n * cap);
  } else {
    nbr.resize(n);
    sqd.resize(n);
  }
  cv::parallel_for_(cv::Range(0, static_cast<int>(work.size())), [&](const cv::Range& r) {
    std::vector<int> idx;
    std::vector<float> d;
    for (int k = r.start; k < r.end; ++k) {
      const size_t p = static_cast<size_t>(work[static_cast<size_t>(k)]);
      if (cap == 0) {
        tree.radiusSearch(pts.points[p], radius, nbr[p], sqd[p], 0);
        count[p] = static_cast<int>(nbr[p].size());
        continue;
      }
      const int found = tree.radiusSearch(pts.points[p], radius, idx, d, cap);
      // Clamping to cap keeps a list within its own block of the flat arrays.
      const int m = std::min(found, static_cast<int>(cap));
      std::copy(idx.begin(), idx.begin() + m, flat_idx.begin() + static_cast<std::ptrdiff_t>(p * cap));
      std::copy(d.begin(), d.begin() + m, flat_sqd.begin() + static_cast<std::ptrdiff_t>(p * cap));
      count[p] = m;
    }
  });
  // Hides the two storage forms from the growing loop; the list length comes from `count` in both
  // cases.
  const auto neighbours = [&](size_t p) -> std::pair<const int*, const float*> {
    if (cap == 0) return {nbr[p].data(), sqd[p].data()};
    return {flat_idx.data() + p * cap, flat_sqd.data() + p * cap};
  };

  std::deque<int> queue;
  std::vector<int> region;
  // Sign extension turns a negative maximum into a huge unsigned value, so -1 means no upper
  // limit. A negative minimum would likewise turn every region away.
  const auto lo = static_cast<std::uint64_t>(static_cast<std::int64_t>(min_region_size_));
  const auto hi = static_cast<std::uint64_t>(static_cast<std::int64_t>(max_region_size_));
  for (int s : work) {
    if (taken[static_cast<size_t>(s)]) continue;
    region.clear();
    // The seed is queued but not yet in the region; it joins when a search, its own included,
    // lists it as a neighbour and it passes the test.
    queue.assign(1, s);
    while (!queue.empty()) {
      const int c = queue.front();
      queue.pop_front();
      const auto list = neighbours(static_cast<size_t>(c));
      const int* nc = list.first;
      const float* dc = list.second;
      for (int k = 0, m = count[static_cast<size_t>(c)]; k < m; ++k) {
        const int j = nc[k];
        if (taken[static_cast<size_t>(j)]) continue;
        const int verdict = discriminate(c, j, dc[k]);
        if (verdict <= 0) continue;
        region.push_back(j);
        // A point is marked on joining, not on rejection, so one refused from here can still join
        // through another neighbour.
        taken[static_cast<size_t>(j)] = true;
        if (verdict == 2) queue.push_back(j);
      }
    }
    const auto size = static_cast<std::uint64_t>(region.size());
    // Points of a region refused for its size stay taken and are not offered to later seeds.
    if (lo <= size && size <= hi) {
      // Seeds stay in the order found, whereas the regions are sorted by size below.
      region_seeds_.push_back(s);
      pcl::PointIndices out;
      out.indices = region;
      regions.push_back(std::move(out));
    }
  }
  std::sort(regions.begin(), regions.end(),
            [](const pcl::PointIndices& a, const pcl::PointIndices& b) { return a.indices.size() > b.indices.size(); });
}

// With no usable index, lo stays above hi, which a caller can test for.
void indexBounds(const pcl::PointCloud<pcl::PointXYZRGB>& cloud, const std::vector<int>& indices, Eigen::Vector3f& lo,
                 Eigen::Vector3f& hi) {
  lo.setConstant(std::numeric_limits<float>::max());
  hi.setConstant(-std::numeric_limits<float>::max());
  for (int i : indices) {
    const auto& p = cloud.points.at(static_cast<size_t>(i));
    // The finite check is skipped for a cloud flagged as dense, so that flag has to be right.
    if (!cloud.is_dense && !finite3(p)) continue;
    const Eigen::Vector3f v(p.x, p.y, p.z);
    lo = lo.cwiseMin(v);
    hi = hi.cwiseMax(v);
  }
}

// Joins the index lists in cluster order; an index found in two clusters appears twice.
std::vector<int> extractIndices(const std::vector<pcl::PointIndices>& clusters) {
  std::vector<int> all;
  size_t total = 0;
  for (const auto& c : clusters) total += c.indices.size();
  all.reserve(total);
  for (const auto& c : clusters) all.insert(all.end(), c.indices.begin(), c.indices.end());
  return all;
}

}  // namespace torVan

// Looks for a better cut row near cut_y in five slots: the first k are scanned from the top, the
// rest from the bottom. The first slot with a hit decides. Fewer than five slots or IoU values, or
// a pattern that is not 8-bit single-channel, returns cut_y unchanged.
int getCutY(const cv::Mat& pattern, const std::vector<cv::Rect>& rects, const std::vector<float>& ious,
            float iou_threshold, int value_threshold, int cut_y, int max_shift, int mode) {
  if (rects.size() < 5 || ious.size() < 5 || pattern.empty() || pattern.type() != CV_8UC1) return cut_y;
  // A candidate counts only within max_shift of the current cut: with cut_y 100 and max_shift 10,
  // 108 is taken but 115 gives 100.
  const auto accept = [&](int r) { return std::abs(static_cast<long>(cut_y) - r) <= max_shift ? r : cut_y; };
  const int k = mode == 0 ? 3 : 2;
  const cv::Rect image(0, 0, pattern.cols, pattern.rows);
  // First row over value_threshold in one column of the slot, scanning from
  // its top (down) or its bottom (up); `none` when the column has none.
  const auto firstRow = [&](const cv::Rect& r, int x, bool down, int none) {
    for (int i = 0; i < r.height; ++i) {
      const int y = down ? r.y + i : r.y + r.height - 1 - i;
      if (pattern.at<uchar>(y, x) > value_threshold) return y;
    }
    return none;
  };
  bool empty = false;
  for (int i = 0; i < k; ++i) {
    if (ious[static_cast<size_t>(i)] > iou_threshold) continue;
    // Clipping to the image keeps the pixel reads in bounds; a slot wholly outside has no columns
    // and counts as empty.
    const cv::Rect r = rects[static_cast<size_t>(i)] & image;
    int best = -1;
    // Takes the lowest of the columns' first hits: rows 12 and 15 and an empty column give 15.
    for (int x = r.x; x < r.x + r.width; ++x) best = std::max(best, firstRow(r, x, true, -1));
    if (best != -1) return accept(best);
    empty = true;
  }
  // An examined slot without a hit proposes row -1, just above the image, and ends the search. The
  // remaining slots are therefore reached only when the IoU test skipped all of the first k.
  if (empty) return accept(-1);
  // Lies below the last row, so it loses to any real hit when the minimum is taken.
  const int none = pattern.rows + 1;
  for (int i = k; i < 5; ++i) {
    if (ious[static_cast<size_t>(i)] > iou_threshold) continue;
    const cv::Rect r = rects[static_cast<size_t>(i)] & image;
    int best = none;
    // The mirror case: hits at rows 40 and 37 from the bottom give 37, the highest one.
    for (int x = r.x; x < r.x + r.width; ++x) best = std::min(best, firstRow(r, x, false, none));
    if (best != none) return accept(best);
    empty = true;
  }
  // With every slot skipped by the IoU test there is no evidence, so the cut stays. Otherwise the
  // examined slots were empty and the row past the bottom is proposed, subject to max_shift.
  return empty ? accept(none) : cut_y;
}
