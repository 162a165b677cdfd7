#include "softpack_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "selvatrix/visualization.h"
#include "torvan_util/xlog.h"

namespace {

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
  explicit VoxelTable(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, -1);
    mask_ = cap - 1;
    entries_.reserve(std::min<size_t>(expected, 1u << 20));
  }
  // Entry of the key, created (zeroed) when new; `fresh` tells which.
  VoxelSum& find(std::int64_t key, bool& fresh) {
    size_t h = static_cast<size_t>(mix(key)) & mask_;
    for (;;) {
      const std::int32_t s = slots_[h];
      if (s < 0) {
        if ((entries_.size() + 1) * 2 > slots_.size()) {
          grow();
          return find(key, fresh);
        }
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

template <typename PointT, bool kColour>
void voxelDownsample(const std::shared_ptr<pcl::PointCloud<PointT>>& in, std::shared_ptr<pcl::PointCloud<PointT>>& out,
                     float lx, float ly, float lz, int workers, bool average) {
  if (!out) return;
  out->points.clear();
  out->width = 0;
  out->height = 0;
  if (!in || in->points.empty() || !(lx > 0.f)) return;
  if (!(ly > 0.f)) ly = lx;
  if (!(lz > 0.f)) lz = lx;
  const auto& pts = in->points;
  const size_t n = pts.size();

  float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                 std::numeric_limits<float>::max()};
  float hi[3] = {-lo[0], -lo[1], -lo[2]};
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
  if (finite_count == 0) return;
  const float inv[3] = {1.0f / lx, 1.0f / ly, 1.0f / lz};
  // Cell counts as one fused multiply-add; too many cells cannot be labelled.
  double cells[3];
  for (int a = 0; a < 3; ++a) cells[a] = std::floor(static_cast<double>(std::fma(inv[a], hi[a] - lo[a], 1.0f)));
  if (!(cells[0] * cells[1] * cells[2] < 9.2e18)) {
    XLOG_INIT_Log(1, 2,
                  "downsampling: leaf size too small for the input, integer indices would overflow; copying input");
    *out = *in;
    return;
  }
  const std::int64_t nx = static_cast<std::int64_t>(cells[0]);
  const std::int64_t nxy = nx * static_cast<std::int64_t>(cells[1]);

  std::vector<std::int64_t> labels(n);
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      const auto& p = pts[static_cast<size_t>(i)];
      if (!finite3(p)) {
        labels[static_cast<size_t>(i)] = -1;
        continue;
      }
      labels[static_cast<size_t>(i)] = static_cast<std::int64_t>((p.x - lo[0]) * inv[0]) +
                                       static_cast<std::int64_t>((p.y - lo[1]) * inv[1]) * nx +
                                       nxy * static_cast<std::int64_t>((p.z - lo[2]) * inv[2]);
    }
  });

  if (workers < 1 || workers > 32) workers = 8;
  const size_t chunk = n / static_cast<size_t>(workers);
  std::vector<VoxelTable> tables;
  tables.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    const size_t b = static_cast<size_t>(w) * chunk;
    const size_t e = (w == workers - 1) ? n : b + chunk;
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
                v.r = p.r;
                v.g = p.g;
                v.b = p.b;
              }
            }
          }
        }
      },
      workers);

  // Merge in worker order, split by key across the workers: every voxel is
  // merged by one thread, visiting the worker tables in order, so a voxel
  // keeps its first point's colour and the sums do not depend on scheduling.
  std::vector<VoxelTable> parts;
  const int P = workers;
  if (P == 1) {
    parts.push_back(std::move(tables[0]));
  } else {
    size_t total = 0;
    for (auto& t : tables) total += t.entries().size();
    for (int p = 0; p < P; ++p) parts.emplace_back(total / static_cast<size_t>(P) + 16);
    cv::parallel_for_(
        cv::Range(0, P),
        [&](const cv::Range& r) {
          for (int p = r.start; p < r.end; ++p) {
            VoxelTable& dst = parts[static_cast<size_t>(p)];
            for (auto& t : tables)
              for (const auto& e : t.entries()) {
                if (VoxelTable::part(e.key, P) != p) continue;
                bool fresh = false;
                VoxelSum& v = dst.find(e.key, fresh);
                if (fresh) {
                  v = e;
                  continue;
                }
                v.x += e.x;
                v.y += e.y;
                v.z += e.z;
                v.count += e.count;
                if (kColour && average) {
                  v.r += e.r;
                  v.g += e.g;
                  v.b += e.b;
                }
              }
          }
        },
        P);
  }
  std::vector<size_t> offset(parts.size() + 1, 0);
  for (size_t p = 0; p < parts.size(); ++p) offset[p + 1] = offset[p] + parts[p].entries().size();
  out->points.resize(offset.back());
  out->width = static_cast<std::uint32_t>(offset.back());
  out->height = 1;
  auto& op = out->points;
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

}  // namespace

void downsampling(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& in,
                  std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& out, float lx, float ly, float lz, int workers) {
  voxelDownsample<pcl::PointXYZ, false>(in, out, lx, ly, lz, workers, false);
}

void downsampling(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& in,
                  std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& out, float lx, float ly, float lz, int workers,
                  bool average_colour) {
  voxelDownsample<pcl::PointXYZRGB, true>(in, out, lx, ly, lz, workers, average_colour);
}

namespace torVan {

std::vector<int> normalFilter(const std::shared_ptr<pcl::PointCloud<pcl::Normal>>& normals, float min_deg,
                              float max_deg, Eigen::Vector3f dir, bool outside, const std::vector<int>& candidates) {
  std::vector<int> kept;
  if (max_deg < min_deg || !normals) return kept;
  const int n = static_cast<int>(normals->size());
  if (dir.squaredNorm() > 0.f) dir.normalize();
  const float lo = static_cast<float>(min_deg * M_PI / 180.0);
  const float hi = static_cast<float>(max_deg * M_PI / 180.0);
  auto test = [&](int i) {
    if (i < 0 || i >= n) return;
    const auto& nm = (*normals)[static_cast<size_t>(i)];
    const float a = std::acos(nm.normal_x * dir.x() + nm.normal_y * dir.y() + nm.normal_z * dir.z());
    const bool inside = lo <= a && a <= hi;
    const bool out = a < lo || a > hi;
    if (outside ? out : inside) kept.push_back(i);
  };
  if (candidates.empty())
    for (int i = 0; i < n; ++i) test(i);
  else
    for (int i : candidates) test(i);
  return kept;
}

void smothContour(std::vector<cv::Point>& contour, int k, double sigma) {
  const int n = static_cast<int>(contour.size());
  if (n == 0 || k < 0) return;
  const int len = n + 2 * k;
  cv::Mat xs(1, len, CV_32F), ys(1, len, CV_32F);
  for (int i = 0; i < len; ++i) {
    const int src = (((i - k) % n) + n) % n;
    xs.at<float>(0, i) = static_cast<float>(contour[static_cast<size_t>(src)].x);
    ys.at<float>(0, i) = static_cast<float>(contour[static_cast<size_t>(src)].y);
  }
  cv::Mat xo, yo;
  cv::GaussianBlur(xs, xo, cv::Size(2 * k + 1, 2 * k + 1), sigma, sigma, cv::BORDER_REFLECT_101);
  cv::GaussianBlur(ys, yo, cv::Size(2 * k + 1, 2 * k + 1), sigma, sigma, cv::BORDER_REFLECT_101);
  for (int i = 0; i < n; ++i)
    contour[static_cast<size_t>(i)] =
        cv::Point(static_cast<int>(xo.at<float>(0, i + k)), static_cast<int>(yo.at<float>(0, i + k)));
}

void addBoxToCloud(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, Eigen::Vector3f min_pt,
                   Eigen::Vector3f max_pt, float spacing) {
  if (!cloud) return;
  const Eigen::Vector3f size = max_pt - min_pt;
  if (size.x() < spacing || size.y() < spacing || size.z() < spacing) return;
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();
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
