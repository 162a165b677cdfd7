// The camera quick start of the README as a host program built against the
// installed tree: discover, open, enable the depth stream, start, receive one
// frame, turn its depth into a point cloud with libKarvond, close.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ZtApi.h"  // the camera library; brings OvFeatureIds.h
#include "ov_image_process.h"

namespace {

struct Depth {
  std::mutex mu;
  std::condition_variable cv;
  int width = 0, height = 0;
  std::vector<uint16_t> pixels;  // millimetres
};

// Called on the library's frame thread; the data is valid during the call.
void onFrame(FrameInfo* frame, void* user) {
  Depth* d = static_cast<Depth*>(user);
  const FrameDataBlock& b = frame->depth_data;
  if (frame->frame_state != 0 || b.data == nullptr || b.width <= 0 || b.height <= 0) return;
  std::lock_guard<std::mutex> lock(d->mu);
  if (!d->pixels.empty()) return;
  const uint16_t* p = static_cast<const uint16_t*>(b.data);
  d->pixels.assign(p, p + size_t(b.width) * b.height);
  d->width = b.width;
  d->height = b.height;
  d->cv.notify_all();
}

int fail(const char* step, int code) {
  std::fprintf(stderr, "%s failed: %d %s\n", step, code, ZtGetErrorStateString(code));
  return 1;
}

// Depth in millimetres to points (x, y, z in millimetres) through libKarvond,
// with the camera's depth intrinsics [fx, fy, cx, cy, k1, k2, p1, p2, k3].
int toPoints(Depth& d, const float* intr, std::vector<float>& xyz) {
  double k[9] = {intr[0], 0, intr[2], 0, intr[1], intr[3], 0, 0, 1};
  double dist[5] = {intr[4], intr[5], intr[6], intr[7], intr[8]};
  void* handle = nullptr;
  int r = InitTofIntri(&handle, k, dist, d.width, d.height);
  if (r != 0) return r;
  OvMat depth;
  depth.rows = d.height;
  depth.cols = d.width;
  depth.depth = 2;  // 16-bit unsigned
  depth.channels = 1;
  depth.data = d.pixels.data();
  OvMat cloud;  // filled by the library, valid until the handle goes
  r = SetSrcImage(handle, depth, OvMat(), OvMat());
  if (r == 0) r = GetPointCloud(handle, &cloud, 0);
  if (r == 0 && (cloud.rows != d.height || cloud.cols != d.width || cloud.channels != 3)) r = -1;
  if (r == 0) {
    const float* p = static_cast<const float*>(cloud.data);
    xyz.assign(p, p + 3 * size_t(d.width) * d.height);
  }
  ReleaseHandle(&handle);
  return r;
}

}  // namespace

int main() {
  OvDeviceInfo* list = nullptr;
  int count = 0;
  int r = ZtGetDeviceList(&list, &count, 0);
  if (r != OV_SUCCESS) return fail("ZtGetDeviceList", r);
  if (count < 1) return fail("discovery (no camera)", OV_ERROR);
  std::printf("found %s at %s\n", list[0].sn, list[0].ip);

  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  if ((r = ZtOpenDevice(0, "0", &h, &info)) != OV_SUCCESS) return fail("ZtOpenDevice", r);
  Depth depth;
  if ((r = ZtSetBoolValue(h, OV_BOOL_ENABLE_3D_DEPTH_STREAM, true)) != OV_SUCCESS) return fail("depth stream", r);
  if ((r = ZtRegisterFrameCallback(h, onFrame, &depth)) != OV_SUCCESS) return fail("frame callback", r);
  if ((r = ZtStartStream(h)) != OV_SUCCESS) return fail("ZtStartStream", r);
  bool got = false;
  {
    std::unique_lock<std::mutex> lock(depth.mu);
    got = depth.cv.wait_for(lock, std::chrono::seconds(20), [&] { return !depth.pixels.empty(); });
  }
  ZtStopStream(h);
  ZtUnregisterFrameCallback(h);
  if (!got) return fail("frame (none within 20 s)", OV_ERROR);
  std::printf("depth %d x %d\n", depth.width, depth.height);

  void* intr = nullptr;
  if ((r = ZtGetPtrValue(h, OV_PTR_3D_INTRIC_PARAM, &intr)) != OV_SUCCESS || !intr) return fail("depth intrinsics", r);
  // The library's intrinsics live until the device closes: keep a copy.
  float k[18];
  std::memcpy(k, intr, sizeof(k));
  std::vector<float> xyz;
  if ((r = toPoints(depth, k, xyz)) != 0) return fail("point cloud", r);
  if ((r = ZtCloseDevice(h)) != OV_SUCCESS) return fail("ZtCloseDevice", r);

  // Every point with a depth lies on the ray of its pixel at that depth.
  double worst = 0;
  for (int v = 0; v < depth.height; ++v)
    for (int u = 0; u < depth.width; ++u) {
      const size_t i = size_t(v) * depth.width + u;
      const double z = depth.pixels[i];
      const double e[3] = {(u - k[2]) / k[0] * z, (v - k[3]) / k[1] * z, z};
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(xyz[3 * i + c] - e[c]));
    }
  std::printf("points %zu, largest difference %.4f mm\n", xyz.size() / 3, worst);
  return worst <= 0.01 ? 0 : 1;
}
