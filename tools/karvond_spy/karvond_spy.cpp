// Recording stand-in of the depth-processing library: every exported call
// is written as one line ("Name arg arg ...") to a log the test reads
// through KarvondSpy_Calls; results come from KarvondSpy_SetResult.
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

#include "lib_loader.h"
#include "ov_common_function.h"
#include "ov_image_filter.h"
#include "ov_image_process.h"
#include "ov_image_process_color.h"

// Not in the public headers of the real library.
extern "C" {
OV_EXPORT void SetEnableGpu(bool enable);
OV_EXPORT bool GetGpuEnable();
OV_EXPORT int SetLoadOpenCV(bool load);
#ifdef OV_SPY_NOK6
// Both functions are declared in every build, but exported and defined only with OV_SPY_NOK6.
// Without it this library does not offer the two names.
OV_EXPORT
#endif
int InitNok6Params_JsonString(void** handle, const char* first, const char* second, INIT_NOK6ALGO_PARAMS p);
#ifdef OV_SPY_NOK6
OV_EXPORT
#endif
int Nok6DepthtoZ(void* handle, OvMat in, OvMat* out, REALTIME_NOK6ALGO_PARAMS p);
}

// The camera library binds exactly the signatures of the library's own
// declarations.
#define OV_SPY_CHECK(name, sig) \
  static_assert(std::is_same<decltype(&::name), std::add_pointer<sig>::type>::value, #name " differs");
namespace ZTAPI {
// Each check compares pointer types at compile time, so a signature that drifts from the headers
// stops the build. decltype does not evaluate its operand, so checking a function does not call
// it.
OV_KARVOND_FUNCTIONS(OV_SPY_CHECK)
}

namespace {

// Held while the log, the preset results and the stored source images are touched. It is not
// recursive and call() takes it, so a function must not hold it when it calls call().
std::mutex g_mu;
std::string g_log;
std::map<std::string, int> g_results;
std::string g_version = "1.3.0";
int g_width = 640, g_height = 480, g_model = 5;
int g_handle_object;
// Row-major 3x3 matrix: focal lengths 500 and 510, centre at 320, 240, the middle of the default
// 640x480 image. The two focal lengths differ, so swapped axes would show.
double g_intrinsic[9] = {500, 0, 320, 0, 510, 240, 0, 0, 1};
double g_distortion[5] = {0.1, -0.2, 0.001, 0.002, 0.05};

// Writes the shape, and for depth 5 (read as float) or 6 (read as double) up to nine leading
// values. The default intrinsic matrix gives "3x3d6c1[500,0,320,0,510,240,0,0,1]"; a matrix of
// another depth, or one without data, gives the shape alone.
std::string mat(const OvMat& m) {
  std::ostringstream s;
  s << m.rows << "x" << m.cols << "d" << m.depth << "c" << m.channels;
  if (m.data && m.rows * m.cols > 0 && (m.depth == 5 || m.depth == 6)) {
    s << "[";
    int n = m.rows * m.cols < 9 ? m.rows * m.cols : 9;
    for (int i = 0; i < n; ++i)
      s << (i ? "," : "")
        << (m.depth == 5 ? static_cast<const float*>(m.data)[i] : static_cast<const double*>(m.data)[i]);
    s << "]";
  }
  return s.str();
}
std::string mat(const OvMat* m) { return m ? mat(*m) : std::string("null"); }
// The quotes keep a null pointer (null) apart from a string that reads null ("null"), and an empty
// string stays visible as a pair of quotes.
std::string text(const char* t) { return t ? std::string("\"") + t + "\"" : std::string("null"); }

// Ends the recursion of the template below once no arguments are left.
void put(std::ostringstream&) {}
template <typename T, typename... R>
void put(std::ostringstream& s, const T& v, const R&... rest) {
  // Default stream formatting applies, so a bool is logged as 1 or 0, not as true or false.
  s << " " << v;
  put(s, rest...);
}

// Shared path of the recorded functions: it builds the line, appends it to the log and looks up
// the result by the same name. Tests therefore have to preset results under the exact text passed
// as name; without a preset the call returns 0.
template <typename... A>
int call(const char* name, const A&... args) {
  std::ostringstream s;
  s << name;
  put(s, args...);
  // Taken only after the line is complete, so lines from several threads do not mix and formatting
  // does not hold up other callers.
  std::lock_guard<std::mutex> g(g_mu);
  g_log += s.str() + "\n";
  auto it = g_results.find(name);
  return it == g_results.end() ? 0 : it->second;
}

void makeHandle(void** handle) {
  // Fills only an empty handle and keeps one that is already set. New handles all get the same
  // address, so they can be told from null but not from each other.
  if (handle && !*handle) *handle = &g_handle_object;
}

}  // namespace

extern "C" {

OV_EXPORT const char* KarvondSpy_Calls() {
  // The returned pointer has to outlive the lock, so each thread keeps its own copy. It stays
  // valid until the same thread calls this function again.
  static thread_local std::string copy;
  std::lock_guard<std::mutex> g(g_mu);
  copy = g_log;
  return copy.c_str();
}
OV_EXPORT void KarvondSpy_Clear() {
  std::lock_guard<std::mutex> g(g_mu);
  g_log.clear();
  // Preset results go together with the log, so a test has to call KarvondSpy_SetResult after
  // clearing. The image size and model set through KarvondSpy_SetImage stay.
  g_results.clear();
}
OV_EXPORT void KarvondSpy_SetResult(const char* name, int result) {
  std::lock_guard<std::mutex> g(g_mu);
  g_results[name] = result;
}
OV_EXPORT void KarvondSpy_SetImage(int width, int height, int model) {
  std::lock_guard<std::mutex> g(g_mu);
  g_width = width;
  g_height = height;
  g_model = model;
}

const char* GetLibVersion() {
  call("GetLibVersion");
  return g_version.c_str();
}
void SetLogPath(const char* dir, int level, bool print) { call("SetLogPath", text(dir), level, print); }
// Pointers are logged as set or not set, since their addresses would change from run to run and
// could not be compared.
int SetLogCallback(KarvondLogSink sink, void* user) { return call("SetLogCallback", sink != nullptr, user != nullptr); }
void SetEnableGpu(bool enable) { call("SetEnableGpu", enable); }
// Reports false until a nonzero result is preset for this name; SetEnableGpu does not influence
// it.
bool GetGpuEnable() { return call("GetGpuEnable") != 0; }
void SetParallelThread(int n) { call("SetParallelThread", n); }
int SetLoadOpenCV(bool load) { return call("SetLoadOpenCV", load); }
int JpegToImage(char* data, int size, OvMat* out) { return call("JpegToImage", data != nullptr, size, mat(out)); }
int JpegToImage2(void** handle, char* data, int size, OvMat* out) {
  // The handle is filled before the result is looked up, so the caller gets one even when a
  // failure is preset. The other functions that take void** for setup do the same.
  makeHandle(handle);
  return call("JpegToImage2", data != nullptr, size, mat(out));
}
int SaveImage(OvMat img, const char* path) { return call("SaveImage", mat(img), text(path)); }
int RotateImage(OvMat* image, bool positive) { return call("RotateImage", mat(image), positive); }
int InitIntriFromJsonString(void** handle, const char* json, int tw, int th, int rw, int rh) {
  makeHandle(handle);
  return call("InitIntriFromJsonString", text(json), tw, th, rw, rh);
}
int InitTofIntriMat(void** handle, OvMat intr, OvMat dist, int w, int h) {
  makeHandle(handle);
  return call("InitTofIntriMat", mat(intr), mat(dist), w, h);
}
int InitRgbIntriMat(void** handle, OvMat intr, OvMat dist, OvMat rot, OvMat trans, int w, int h) {
  makeHandle(handle);
  return call("InitRgbIntriMat", mat(intr), mat(dist), mat(rot), mat(trans), w, h);
}
int InitTofIntriMatWithdistortModel(void** handle, OvMat intr, OvMat dist, int w, int h, int model) {
  makeHandle(handle);
  return call("InitTofIntriMatWithdistortModel", mat(intr), mat(dist), w, h, model);
}
int InitRgbIntriMatWithdistortModel(void** handle, OvMat intr, OvMat dist, OvMat rot, OvMat trans, int w, int h,
                                    int model) {
  makeHandle(handle);
  return call("InitRgbIntriMatWithdistortModel", mat(intr), mat(dist), mat(rot), mat(trans), w, h, model);
}
int InitRoiAndBinning(void** handle, IMAGE_SELECT kind, float undistort_scale, float binning, int x, int y, int brx,
                      int bry) {
  makeHandle(handle);
  return call("InitRoiAndBinning", static_cast<int>(kind), undistort_scale, binning, x, y, brx, bry);
}
#ifdef OV_SPY_NOK6
int InitNok6Params_JsonString(void** handle, const char* first, const char* second, INIT_NOK6ALGO_PARAMS p) {
  makeHandle(handle);
  // Of the parameter struct only width and height reach the log.
  return call("InitNok6Params_JsonString", text(first), text(second), p.width, p.height);
}
int Nok6DepthtoZ(void* handle, OvMat in, OvMat* out, REALTIME_NOK6ALGO_PARAMS) {
  return call("Nok6DepthtoZ", handle != nullptr, mat(in), mat(out));
}
#endif
int GetImageSize(void* handle, IMAGE_SELECT kind, int* w, int* h, int flag) {
  int r = call("GetImageSize", handle != nullptr, static_cast<int>(kind), flag);
  // Sizes are written only on result 0, so a preset failure leaves the caller's values alone. The
  // lock can be taken here because call() has already released it.
  if (r == 0 && w && h) {
    std::lock_guard<std::mutex> g(g_mu);
    *w = g_width;
    *h = g_height;
  }
  return r;
}
int GetIntrinsic(void* handle, IMAGE_SELECT kind, OvMat* intr, OvMat* dist, int flag) {
  return call("GetIntrinsic", handle != nullptr, static_cast<int>(kind), mat(intr), mat(dist), flag);
}
int GetIntrinsicGeneric(void* handle, IMAGE_SELECT kind, OvMat* intr, OvMat* dist, int* model, int flag) {
  int r = call("GetIntrinsicGeneric", handle != nullptr, static_cast<int>(kind), flag);
  if (r == 0) {
    // The matrices point straight at the arrays of this file: they stay valid while the library is
    // loaded, must not be freed, and writing through them changes what later calls hand out.
    if (intr) *intr = OvMat{3, 3, 6, 1, g_intrinsic, 0, 1, nullptr};
    if (dist) *dist = OvMat{5, 1, 6, 1, g_distortion, 0, 1, nullptr};
    if (model) *model = g_model;
  }
  return r;
}
int GetExtrinsicParameters(void* handle, double* rot, double* trans, int flag) {
  int r = call("GetExtrinsicParameters", handle != nullptr, flag);
  if (r == 0 && rot && trans) {
    // Indices 0, 4 and 8 are the diagonal, so this writes the identity rotation.
    for (int i = 0; i < 9; ++i) rot[i] = i % 4 == 0 ? 1.0 : 0.0;
    trans[0] = 25.0, trans[1] = 0.5, trans[2] = -1.0;
  }
  return r;
}
int GetExtrinsic(void* handle, OvMat* rot, OvMat* trans, int flag) {
  return call("GetExtrinsic", handle != nullptr, mat(rot), mat(trans), flag);
}
int ReleaseHandle(void** handle) {
  // Logs 1 for a live handle and 0 for a null one. A result preset for this name has no effect, as
  // the function returns 0 regardless.
  call("ReleaseHandle", handle && *handle);
  if (handle) *handle = nullptr;
  return 0;
}
// The images last given are handed back unchanged, as a run without stages.
OvMat g_src[3];
int SetSrcImage(void* handle, OvMat d, OvMat a, OvMat c) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Stored before the result is looked up, so a SetSrcImage preset to fail still changes what
    // GetDstImage hands back. There is one set for the whole library, not one per handle.
    g_src[0] = d, g_src[1] = a, g_src[2] = c;
  }
  return call("SetSrcImage", handle != nullptr, mat(d), mat(a), mat(c));
}
int GetDstImage(void* handle, OvMat* d, OvMat* a, OvMat* c) {
  // The log shows the output matrices as the caller passed them in, because they are overwritten
  // only afterwards. The overwrite happens even when a failure is preset.
  int r = call("GetDstImage", handle != nullptr, mat(d), mat(a), mat(c));
  std::lock_guard<std::mutex> g(g_mu);
  OvMat* out[3] = {d, a, c};
  for (int i = 0; i < 3; ++i)
    if (out[i]) *out[i] = g_src[i];
  return r;
}
int GetNewPtr(void* handle, OvMat* m, int slot) { return call("GetNewPtr", handle != nullptr, mat(m), slot); }
int ApplyRoiAndBinning(void* handle, IMAGE_SELECT kind) {
  return call("ApplyRoiAndBinning", handle != nullptr, static_cast<int>(kind));
}
int ApplyUndistort(void* handle, IMAGE_SELECT kind) {
  return call("ApplyUndistort", handle != nullptr, static_cast<int>(kind));
}
int ApplyRgbD(void* handle) { return call("ApplyRgbD", handle != nullptr); }
int ApplyRgbDSparse(void* handle) { return call("ApplyRgbDSparse", handle != nullptr); }
int ApplyRgbtoD(void* handle) { return call("ApplyRgbtoD", handle != nullptr); }
int ApplyDepthToZ(void* handle, int offset, int min, int max) {
  return call("ApplyDepthToZ", handle != nullptr, offset, min, max);
}
int ApplyFilter(void* handle, const char* json, bool flag) {
  return call("ApplyFilter", handle != nullptr, text(json), flag);
}
int ApplyConvertColor(void* handle, int code) { return call("ApplyConvertColor", handle != nullptr, code); }
int SetProcessMark(void* handle, ProcessMark mark) {
  std::ostringstream s;
  // Reads the struct as 14 consecutive 32-bit integers and joins them without separators: with
  // only the third one set to 1 the log shows 00100000000000. ProcessMark has to stay at least 56
  // bytes long for this.
  const int32_t* m = reinterpret_cast<const int32_t*>(&mark);
  for (int i = 0; i < 14; ++i) s << m[i];
  return call("SetProcessMark", handle != nullptr, s.str());
}
int GetPointCloud(void* handle, OvMat* out, int flag) {
  return call("GetPointCloud", handle != nullptr, mat(out), flag);
}

}  // extern "C"
