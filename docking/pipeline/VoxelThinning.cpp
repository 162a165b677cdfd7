#include "VoxelThinning.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace algPlatform_QH {

namespace {
// Cells of one block of 8 x 8 x 8 take neighbouring slots (2 KiB of the
// table); blocks are mixed so that they spread over the whole table. Points
// come in image order, so one block serves many look-ups in a row and the
// table is not read at random once per point.
constexpr int kBlockBits = 9;
uint64_t hashCell(uint32_t group, int32_t ix, int32_t iy, int32_t iz) {
  const auto u = [](int32_t v) { return static_cast<uint64_t>(static_cast<uint32_t>(v)); };
  uint64_t h = (u(ix) >> 3 & 0x1FFFFFFF) | (u(iy) >> 3 << 32);
  h ^= ((u(iz) >> 3) | (static_cast<uint64_t>(group) << 32)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  const uint64_t inner = (u(ix) & 7) | (u(iy) & 7) << 3 | (u(iz) & 7) << 6;
  return h << kBlockBits | inner;
}

int bitsFor(uint64_t v) {
  int b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

// Least significant digit first, 11 bits per pass, on bits [from, to).
void radixSort(std::vector<uint64_t>& a, std::vector<uint64_t>& tmp, int from, int to) {
  constexpr int kDigit = 11;
  constexpr uint32_t kMask = (1u << kDigit) - 1;
  tmp.resize(a.size());
  std::vector<uint32_t> count(kMask + 1);
  for (int shift = from; shift < to; shift += kDigit) {
    std::fill(count.begin(), count.end(), 0u);
    for (uint64_t v : a) ++count[(v >> shift) & kMask];
    if (count[(a.front() >> shift) & kMask] == a.size()) continue;  // one bucket: already in order
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      const uint32_t k = c;
      c = sum;
      sum += k;
    }
    for (uint64_t v : a) tmp[count[(v >> shift) & kMask]++] = v;
    a.swap(tmp);
  }
}
}  // namespace

constexpr size_t kRecent = 1u << 12;

void VoxelThinner::begin() {
  cells_.clear();
  last_ = nullptr;
  recent_.assign(kRecent, 0);
  if (slots_.empty()) slots_.assign(1u << 12, 0);
  else std::memset(slots_.data(), 0, slots_.size() * sizeof(uint64_t));
}

namespace {
// A slot: the cell's position + 1 below, a tag of its hash above (the cell
// within its block and bits the slot index leaves out), so that a probe
// reads only cells that may be the one looked for.
uint64_t slotTag(uint64_t hash) {
  constexpr uint64_t kInner = (1u << kBlockBits) - 1;
  return (((hash >> 32) & ~kInner) | (hash & kInner)) << 32;
}
}  // namespace

VoxelThinner::Cell& VoxelThinner::recent(uint32_t group, int32_t ix, int32_t iy, int32_t iz) {
  const uint64_t h = hashCell(group, ix, iy, iz);
  int32_t& at = recent_[h & (kRecent - 1)];
  if (at != 0) {
    Cell& c = cells_[static_cast<size_t>(at - 1)];
    if (c.is(group, ix, iy, iz)) return c;
  }
  Cell& c = find(group, ix, iy, iz, h);
  at = static_cast<int32_t>(&c - cells_.data()) + 1;
  return c;
}

VoxelThinner::Cell& VoxelThinner::find(uint32_t group, int32_t ix, int32_t iy, int32_t iz, uint64_t hash) {
  if (2 * (cells_.size() + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = slotTag(hash);
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const uint64_t at = slots_[s];
    if (at == 0) {
      cells_.push_back(Cell{ix, iy, iz, group, 0.0, 0.0, 0.0, 0, 0, 0, 0});
      slots_[s] = tag | cells_.size();
      return cells_.back();
    }
    if ((at & ~0xFFFFFFFFull) != tag) continue;
    Cell& c = cells_[static_cast<uint32_t>(at) - 1];
    if (c.is(group, ix, iy, iz)) return c;
  }
}

void VoxelThinner::grow() {
  slots_.assign(slots_.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i];
    const uint64_t h = hashCell(c.group, c.ix, c.iy, c.iz);
    size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slotTag(h) | (i + 1);
  }
}

// order_ := cell positions by group, z, y, x.
void VoxelThinner::sortCells() {
  const size_t n = cells_.size();
  order_.resize(n);
  int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
  uint32_t groups = 0;
  for (const Cell& c : cells_) {
    const int64_t v[3] = {c.ix, c.iy, c.iz};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], v[a]);
      hi[a] = std::max(hi[a], v[a]);
    }
    groups = std::max(groups, c.group);
  }
  const int bx = bitsFor(static_cast<uint64_t>(hi[0] - lo[0])), by = bitsFor(static_cast<uint64_t>(hi[1] - lo[1])),
            bz = bitsFor(static_cast<uint64_t>(hi[2] - lo[2])), bg = bitsFor(groups), bi = bitsFor(n);
  if (bx + by + bz + bg + bi > 64) {
    for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
      const Cell &p = cells_[a], &q = cells_[b];
      return std::tie(p.group, p.iz, p.iy, p.ix) < std::tie(q.group, q.iz, q.iy, q.ix);
    });
    return;
  }
  keys_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Cell& c = cells_[i];
    uint64_t k = c.group;
    k = (k << bz) | static_cast<uint64_t>(c.iz - lo[2]);
    k = (k << by) | static_cast<uint64_t>(c.iy - lo[1]);
    k = (k << bx) | static_cast<uint64_t>(c.ix - lo[0]);
    keys_[i] = (k << bi) | i;
  }
  radixSort(keys_, keysTmp_, bi, bx + by + bz + bg + bi);
  const uint64_t indexMask = bi == 64 ? ~0ull : (1ull << bi) - 1;
  for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(keys_[i] & indexMask);
}

void VoxelThinner::emit(pcl::PointCloud<pcl::PointXYZRGB>& out) {
  if (cells_.empty()) return;
  sortCells();
  const size_t base = out.size();
  out.resize(base + cells_.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    const Cell& c = cells_[order_[i]];
    pcl::PointXYZRGB& p = out[base + i];
    const double n = static_cast<double>(c.n);
    p.x = static_cast<float>(c.sx / n);
    p.y = static_cast<float>(c.sy / n);
    p.z = static_cast<float>(c.sz / n);
    const float fn = static_cast<float>(c.n);
    p.r = static_cast<uint8_t>(static_cast<float>(c.r) / fn);
    p.g = static_cast<uint8_t>(static_cast<float>(c.g) / fn);
    p.b = static_cast<uint8_t>(static_cast<float>(c.b) / fn);
    p.a = 255;
  }
}

}  // namespace algPlatform_QH
