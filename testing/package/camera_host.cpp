// The camera quick start of the README as a host program built against the
// installed tree: discover, open, enable the depth stream, start, receive one
// frame, turn its depth into a point cloud with libKarvond, close.
// With `--twod KIND` (the emulator started with the same switch) the colour
// host instead: enable the 2-D stream, receive one 2-D image and check its
// size, channels and value size against what the README says of KIND.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZtApi.h"  // the camera library; brings OvFeatureIds.h
#include "ov_image_process.h"

namespace {

// What a frame callback hands the host's thread: `taken` once it has its frame.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;
};

struct Depth : Received {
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
  d->taken = true;
  d->cv.notify_all();
}

// The first 2-D image, copied within the call.
struct TwoD : Received {
  FrameDataBlock block{};
  std::vector<uint8_t> bytes;
};

size_t twoDBytes(const FrameDataBlock& b) {
  return size_t(b.width) * size_t(b.height) * size_t(b.channels) * (b.data_type == 2 ? 2 : 1);
}

void onTwoD(FrameInfo* frame, void* user) {
  TwoD* t = static_cast<TwoD*>(user);
  const FrameDataBlock& b = frame->rgb_data;
  if (frame->frame_state != 0 || b.data == nullptr || b.width <= 0 || b.height <= 0 || b.channels <= 0) return;
  std::lock_guard<std::mutex> lock(t->mu);
  if (!t->bytes.empty()) return;
  const uint8_t* p = static_cast<const uint8_t*>(b.data);
  t->bytes.assign(p, p + twoDBytes(b));
  t->block = b;
  t->taken = true;
  t->cv.notify_all();
}

int fail(const char* step, int code) {
  std::fprintf(stderr, "%s failed: %d %s\n", step, code, ZtGetErrorStateString(code));
  return 1;
}

// Enables the stream `stream_id`, registers `callback` with `r` and starts;
// waits up to 20 s for the callback's frame, then stops and unregisters.
// 0 when a frame came, else 1 (the failed step printed).
int receiveOne(OV_DEVICE_HANDLE h, int stream_id, const char* stream, OvFrameCallback callback, Received& r) {
  int e;
  if ((e = ZtSetBoolValue(h, stream_id, true)) != OV_SUCCESS) return fail(stream, e);
  if ((e = ZtRegisterFrameCallback(h, callback, &r)) != OV_SUCCESS) return fail("frame callback", e);
  if ((e = ZtStartStream(h)) != OV_SUCCESS) return fail("ZtStartStream", e);
  bool got = false;
  {
    std::unique_lock<std::mutex> lock(r.mu);
    got = r.cv.wait_for(lock, std::chrono::seconds(20), [&] { return r.taken; });
  }
  ZtStopStream(h);
  ZtUnregisterFrameCallback(h);
  return got ? 0 : fail("frame (none within 20 s)", OV_ERROR);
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

// The 2-D image of the emulator's `--twod kind`: 640 x 480; raw formats as
// sent (mono8 one channel, mono16 one channel of 16-bit values, data type 2,
// rgb8 three, rgba8 four), uyvy and yv12 as BGR of three channels.
int colourHost(OV_DEVICE_HANDLE h, const std::string& kind) {
  struct Kind {
    const char* name;
    int channels, data_type;
  } const kinds[] = {{"mono8", 1, 0}, {"mono16", 1, 2}, {"rgb8", 3, 0},
                     {"rgba8", 4, 0}, {"uyvy", 3, 0},   {"yv12", 3, 0}};
  const Kind* want = nullptr;
  for (const Kind& k : kinds)
    if (kind == k.name) want = &k;
  if (!want) return fail(("2-D kind " + kind).c_str(), OV_ERROR);
  OvIntValueInfo width{}, height{};
  int r = ZtGetIntValue(h, OV_INT_2D_IMAGE_WIDTH, &width);
  if (r == OV_SUCCESS) r = ZtGetIntValue(h, OV_INT_2D_IMAGE_HEIGHT, &height);
  if (r != OV_SUCCESS) return fail("2-D size", r);
  TwoD t;
  const int got = receiveOne(h, OV_BOOL_ENABLE_2D_STREAM, "2-D stream", onTwoD, t);
  if ((r = ZtCloseDevice(h)) != OV_SUCCESS) return fail("ZtCloseDevice", r);
  if (got != 0) return got;
  const FrameDataBlock& b = t.block;
  // Not one value throughout: the pixels were filled.
  bool varied = false;
  for (uint8_t v : t.bytes) varied = varied || v != t.bytes[0];
  std::printf("2-D %s: camera %d x %d, image %d x %d, %d channels, data type %d, %zu bytes\n", kind.c_str(),
              width.cur_value, height.cur_value, b.width, b.height, b.channels, b.data_type, t.bytes.size());
  const bool right = width.cur_value == 640 && height.cur_value == 480 && b.width == 640 && b.height == 480 &&
                     b.channels == want->channels && b.data_type == want->data_type &&
                     t.bytes.size() == size_t(640) * 480 * want->channels * (want->data_type == 2 ? 2 : 1) && varied;
  return right ? 0 : fail("2-D image", OV_ERROR);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string twod = argc == 3 && std::string(argv[1]) == "--twod" ? argv[2] : "";
  if (argc != 1 && twod.empty()) return std::fprintf(stderr, "usage: %s [--twod KIND]\n", argv[0]), 2;
  OvDeviceInfo* list = nullptr;
  int count = 0;
  int r = ZtGetDeviceList(&list, &count, 0);
  if (r != OV_SUCCESS) return fail("ZtGetDeviceList", r);
  if (count < 1) return fail("discovery (no camera)", OV_ERROR);
  std::printf("found %s at %s\n", list[0].sn, list[0].ip);

  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  if ((r = ZtOpenDevice(0, "0", &h, &info)) != OV_SUCCESS) return fail("ZtOpenDevice", r);
  if (!twod.empty()) return colourHost(h, twod);
  Depth depth;
  if (receiveOne(h, OV_BOOL_ENABLE_3D_DEPTH_STREAM, "depth stream", onFrame, depth) != 0) return 1;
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
