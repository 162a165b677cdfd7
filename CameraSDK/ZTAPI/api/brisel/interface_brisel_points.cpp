// Brisel point clouds: points of the current depth image through the ray
// table, and their text, PLY and PCD files.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "ZtApi.h"
#include "feature_ids.h"
#include "interface_brisel.h"
#include "spdlog_stream.h"

namespace ZTAPI {

using namespace feature;

namespace {
// Pixels with points: bounded by every buffer, whatever the sizes say.
size_t pointPixels(const InterfaceBrisel::ImageSizes& s, size_t depth, size_t points, size_t rays) {
  // Sizes that are zero or negative give no pixels, which also keeps a negative product from
  // turning into a huge size_t.
  size_t n = s.depth_width > 0 && s.depth_height > 0 ? static_cast<size_t>(s.depth_width * s.depth_height) : 0;
  // Points take three floats a pixel and rays two. A 640 x 480 image has 307200 pixels, but a ray
  // table of 600000 floats limits the result to 300000.
  return std::min({n, depth, points / 3, rays / 2});
}
}  // namespace

// Inside a frame callback the points belong to that callback's frame, elsewhere to the current
// one. The pointer handed out lies in the frame's own buffer, so it is good only as long as that
// frame; out may be null to just have the points made.
int InterfaceBrisel::GetXYZ(float** out) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  Frame* own = FrameOfCallback(this);
  Frame* f = own ? own : m_frame.get();
  if (f == m_frame.get() && !m_depth_fetched.load(std::memory_order_acquire)) {
    void* depth = nullptr;
    int rc = GetPtrValue(OV_PTR_3D_DEPTH_DATA, &depth);
    if (rc != OV_SUCCESS) {
      failPause();
      return rc;
    }
    // Looked up again because fetching the depth may have put another frame in m_frame.
    f = own ? own : m_frame.get();
  }
  if (!f) return OV_E_FRAME_LOSS;
  // Made once a frame, with the rays of then: whoever holds the frame reads
  // the same points.
  std::lock_guard<std::mutex> made(f->derived);
  if (!f->points_made) {
    f->points_made = true;
    if (!f->rays) f->rays = m_ray_table;
    const std::vector<float>& rays = *f->rays;
    const float* depth = f->depth.data<float>();
    const size_t n = pointPixels(m_buffer_sizes, f->depth.count<float>(), 3 * f->depth.count<float>(), rays.size());
    float* xyz = f->points.shape<float>(static_cast<int>(n), 1, 3);
    // Pixels skipped below must read as 0 0 0, so the buffer is cleared before the loop.
    std::fill(xyz, xyz + 3 * n, 0.f);
    for (size_t i = 0; i < n; ++i) {
      const float d = depth[i];
      // Also true for NaN, which therefore stays a zero point. For a ray of 0.1, -0.2 and depth
      // 500 the point is 50, -100, 500.
      if (!(d > 1.0f)) continue;
      xyz[3 * i] = rays[2 * i] * d;
      xyz[3 * i + 1] = rays[2 * i + 1] * d;
      xyz[3 * i + 2] = d;
    }
  }
  if (out) *out = f->points.data<float>();
  LOG_I << m_log_prefix << "GetXYZ done ";
  return OV_SUCCESS;
}

// Holds feature_mutex from making the points to writing them, so that writePoints finds the frame
// GetXYZ has just filled. The file type is whatever follows the last dot.
int InterfaceBrisel::SaveXYZ(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) {
    setError("Error Filename");
    LOG_E << m_log_prefix << "Error Filename";
    return OV_E_FILE_INVALID;
  }
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    setError("Open File Error");
    LOG_E << m_log_prefix << "Open File Error";
    return OV_E_FILE_INVALID;
  }
  float* points = nullptr;
  int rc = GetXYZ(&points);
  if (rc != OV_SUCCESS) {
    // No points: leave no empty file that looks like a cloud.
    file.close();
    std::remove(path.c_str());
    setError("GetXYZ failed, " + path + " not written");
    LOG_E << m_log_prefix << errorText();
    return rc;
  }
  return writePoints(path.substr(dot), file);
}

// Expects GetXYZ to have succeeded under the same lock. The extension comes with its dot and in
// any case, so ".PLY" works.
int InterfaceBrisel::writePoints(std::string ext, std::ofstream& file) {
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  Frame* own = FrameOfCallback(this);
  Frame* f = own ? own : m_frame.get();
  const float* p = f ? f->points.data<float>() : nullptr;
  // GetXYZ shapes the buffer as n wide and 1 high, so the width is the number of points.
  const size_t n = p ? static_cast<size_t>(f->points.width()) : 0;
  size_t count = 0;
  // Counted ahead because the PLY and PCD headers state the number before the data. The last loop
  // must use the same test: depths 0, 500, 0, 700 give a header of 2 and two lines, while the text
  // file gets four.
  for (size_t i = 0; i < n; ++i) count += p[3 * i + 2] >= 1.f;
  const char* tail = nullptr;
  if (ext == ".txt") {
    // Every pixel, zero points included.
    for (size_t i = 0; i < n; ++i) file << p[3 * i] << " " << p[3 * i + 1] << " " << p[3 * i + 2] << "\n";
  } else if (ext == ".ply") {
    file << "ply\nformat ascii 1.0\ncomment PCL generated\nelement vertex " << count
         << "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
            "property uchar blue\nend_header\n";
    tail = " 255 255 255\n";
  } else if (ext == ".pcd") {
    file << "# .PCD v.5 - Point Cloud Data file format\nVERSION .5\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\n"
            "COUNT 1 1 1 1\nWIDTH "
         << count << "\nHEIGHT 1\nPOINTS " << count << "\nDATA ascii\n";
    tail = " 33554431\n";
  } else {
    LOG_E << m_log_prefix << "not support this filetype " << ext;
    return OV_E_NOT_SUPPORT;
  }
  // tail stays null for text files, which are already complete, so this loop does nothing for
  // them.
  for (size_t i = 0; tail && i < n; ++i)
    if (p[3 * i + 2] >= 1.f) file << p[3 * i] << " " << p[3 * i + 1] << " " << p[3 * i + 2] << tail;
  // Closing flushes the buffer, so a write that fails this late, as on a full disk, shows in the
  // check that follows.
  file.close();
  if (!file) {
    setError("Write File Error");
    LOG_E << m_log_prefix << "Write File Error";
    return OV_E_FILE_INVALID;
  }
  return OV_SUCCESS;
}

}  // namespace ZTAPI
