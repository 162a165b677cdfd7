// The segmenter's parameter file driving a whole coarse segmentation, with
// every refinement stage, over a small fixed pile: whatever the file holds,
// the stages must end and keep their indices inside the cloud.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "softpack_segment.h"
#include "torvan_util/xlog.h"

namespace {
using Cloud = SoftPackSegment::Cloud;

// Five domed tops in the 3 + 2 layout (10 mm below the voxel size of the
// default file, so every stage has points to work on), z up.
std::shared_ptr<Cloud> pile() {
  auto c = std::make_shared<Cloud>();
  const auto top = [&](float x0, float y0, float w, float h) {
    for (float x = x0; x <= x0 + w; x += 20.f)
      for (float y = y0; y <= y0 + h; y += 20.f) {
        const float u = 2.f * (x - x0) / w - 1.f, v = 2.f * (y - y0) / h - 1.f;
        pcl::PointXYZRGB p;
        p.x = x;
        p.y = y;
        p.z = 60.f * std::sqrt(std::max(0.f, 1.f - u * u * u * u - v * v * v * v));
        p.r = p.g = p.b = 200;
        c->push_back(p);
      }
  };
  for (int k = 0; k < 3; ++k) top(480.f * static_cast<float>(k), 0.f, 460.f, 760.f);
  top(0.f, 780.f, 760.f, 460.f);
  top(780.f, 780.f, 760.f, 460.f);
  return c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    torvan_util::SetLogLevel(5);
    return true;
  }();
  (void)quiet;
  static const Cloud base = *pile();
  // A fresh copy per input: nothing a run does to the scene reaches the next.
  const auto scene = std::make_shared<Cloud>(base);
  SoftPackSegment s;
  try {
    s.setParameter(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  std::ostringstream sink;
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  Cloud out;
  std::vector<pcl::PointIndices> clusters;
  Pile p;
  int code = 0;
  try {
    code = s.coarseSegment(scene, out, clusters, p);
  } catch (const std::bad_alloc&) {
    // A file asking for more neighbours or bins than memory holds.
    code = -1;
  }
  std::cout.rdbuf(old);
  if (code == 0)
    for (const auto& c : clusters)
      for (int i : c.indices)
        if (i < 0 || static_cast<size_t>(i) >= out.size()) __builtin_trap();
  return 0;
}
