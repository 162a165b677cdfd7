// Temporal Kalman filter on 16-bit depth streams.
#include "kalman_filter.h"

#include <cmath>

#include "ov_image_filter_priv.h"
#include "ov_image_process.h"

extern const char ovcl_kalman_filter[];

using qv::filt::Empty;

namespace {

inline float Pow4(float x) {
  const float x2 = x * x;
  return x2 * x2;
}

// Serialises the shared initialisation kernel's arguments and launch.
std::mutex& InitKernelMutex() {
  static std::mutex m;
  return m;
}

// Largest power of two up to `most` dividing n, so no work item lies past
// the last pixel.
size_t GroupSize(size_t n, size_t most) {
  // `most` is a power of two at both calls. n = 100 with 16 halves down to 4; an odd n ends at 1.
  size_t g = most;
  while (g > 1 && n % g != 0) g /= 2;
  return g;
}

}  // namespace

// The state is a value and its change per frame: predict both, then correct them by the error
// against z. Error limits scale with z * s, so z = 1000 and s = 0.01 make the unit 10.
float KalmanUpdate(real_kalman& k, float z, float s) {
  float x0 = k.x[0] + k.x[1];
  const float x1 = k.x[1];
  const float P00 = k.P[0] + (((k.P[1] + k.P[2]) + k.P[3]) + 1.0f);
  const float P01 = k.P[1] + k.P[3];
  const float P10 = k.P[2] + k.P[3];
  const float P11 = k.P[3] + 1.0f;
  const float y = z - x0;
  // Only a settled record tests for a jump, and the last four errors must pile up one way: with a
  // unit of 10, four of +8 sum to 32 and exceed 30, while +8 and -8 cancel.
  if (P00 < 10000.0f) {
    k.err_array[k.err_array_idx] = y;
    k.err_array_idx = (k.err_array_idx + 1) & 3;
    float sum = k.err_array[0] + k.err_array[1];
    sum = sum + k.err_array[2];
    sum = sum + k.err_array[3];
    if (std::fabs(sum) > z * s * 3.0f) {
      // The restart stores the prediction, not z, but the huge covariance puts the next frame's
      // gain near 1, so the state then moves to the measurement.
      k.x[0] = x0;
      k.x[1] = x1;
      k.P[0] = 1000000.0f;
      k.P[1] = 0.0f;
      k.P[2] = 0.0f;
      k.P[3] = 1000000.0f;
      for (float& e : k.err_array) e = 0.0f;
      return z;
    }
  }
  k.EMA = k.EMA * 0.5f + std::fabs(y) * 0.5f;
  // EMA = 25 over a unit of 10 gives d = 2, so wR = 4096 and wQ = 16: strong smoothing. Larger
  // errors shrink wR and favour z. z = 0 yields infinity or NaN and takes the else branch.
  float d = static_cast<float>(static_cast<double>(std::fabs(k.EMA)) / (static_cast<double>(z) * s) - 0.5);
  float wR, wQ;
  if (d < 10.0f) {
    wR = Pow4(10.0f - d);
    wQ = Pow4(d);
  } else {  // also NaN
    wR = 0.0f;
    wQ = 10000.0f;
  }
  const float S = P00 + wR + 1.0f;
  const float k0 = P00 / S, k1 = P10 / S;
  x0 = x0 + k0 * y;
  k.x[0] = x0;
  k.x[1] = x1 + k1 * y;
  k.P[0] = (1.0f - k0) * P00 + wQ;
  k.P[1] = (1.0f - k0) * P01;
  k.P[2] = P10 - k1 * P00;
  k.P[3] = P11 - k1 * P01 + wQ;
  // z passes through while the covariance is large or the estimate is over 5 units away (50 for z
  // = 1000, s = 0.01). The updated state is kept either way.
  return (k.P[0] > 10000.0f || std::fabs(z - x0) > 5.0f * z * s) ? z : x0;
}

std::string& KalmanFilter_CL::kalman() {
  static std::string text(ovcl_kalman_filter);
  return text;
}

KalmanFilter_CL::KalmanFilter_CL() {}

KalmanFilter_CL::~KalmanFilter_CL() { uninitial_memory(); }

// Releases nothing unless usable is set, so a failure path with buffers already made must set it
// first. Null handles are skipped.
void KalmanFilter_CL::uninitial_memory() {
  if (usable) {
    for (cl_mem* m : {&P_buf, &x_buf, &EMA_buf, &err_array_buf, &err_array_idx_buf}) {
      if (*m) clReleaseMemObject(*m);
      *m = nullptr;
    }
  }
  usable = false;
}

// Any failure leaves usable false; work then returns -1 before it gets here again, so later frames
// take the CPU path.
int KalmanFilter_CL::initial_memory() {
  uninitial_memory();
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  const size_t n = static_cast<size_t>(cols * rows);
  cl_int err = CL_SUCCESS;
  // The sizes mirror real_kalman, 16 + 8 + 4 + 16 + 4 = 48 bytes per pixel. Each call overwrites
  // err, so the handles are tested instead.
  P_buf = clCreateBuffer(ctx->context(), CL_MEM_READ_WRITE, 16 * n, nullptr, &err);
  x_buf = clCreateBuffer(ctx->context(), CL_MEM_READ_WRITE, 8 * n, nullptr, &err);
  EMA_buf = clCreateBuffer(ctx->context(), CL_MEM_READ_WRITE, 4 * n, nullptr, &err);
  err_array_buf = clCreateBuffer(ctx->context(), CL_MEM_READ_WRITE, 16 * n, nullptr, &err);
  err_array_idx_buf = clCreateBuffer(ctx->context(), CL_MEM_READ_WRITE, 4 * n, nullptr, &err);
  usable = true;  // lets uninitial_memory release what was made
  if (!P_buf || !x_buf || !EMA_buf || !err_array_buf || !err_array_idx_buf) {
    uninitial_memory();
    return -1;
  }
  usable = false;
  // Arguments belong to the kernel object, so another thread's must not slip in between setting
  // and queuing. Queuing captures them, which lets the locks go on return.
  std::lock_guard<std::recursive_mutex> cl_lock(ctx->cl_mutex);
  std::lock_guard<std::mutex> lk(InitKernelMutex());
  ctx->addNewKernel("KalmanFilterInit", "ushort", kalman(), "");
  cl_kernel init = ctx->getKernel("KalmanFilterInit", "ushort", "");
  if (init == nullptr) {
    usable = true;
    uninitial_memory();
    return -1;
  }
  // CL_SUCCESS is 0, so the OR is 0 only if all five calls succeeded.
  cl_int st = clSetKernelArg(init, 0, sizeof(cl_mem), &P_buf) | clSetKernelArg(init, 1, sizeof(cl_mem), &x_buf) |
              clSetKernelArg(init, 2, sizeof(cl_mem), &EMA_buf) |
              clSetKernelArg(init, 3, sizeof(cl_mem), &err_array_buf) |
              clSetKernelArg(init, 4, sizeof(cl_mem), &err_array_idx_buf);
  if (st != CL_SUCCESS) {
    FLOG_E("setting kernel arguments ", st);
    usable = true;
    uninitial_memory();
    return -1;
  }
  size_t global[3] = {n, 1, 1};
  size_t local[3] = {GroupSize(n, 16), 1, 1};
  st = clEnqueueNDRangeKernel(ctx->cmdque(), init, 1, nullptr, global, local, 0, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    FLOG_E("queuing kernel for execution ", st);
    usable = true;
    uninitial_memory();
    return -1;
  }
  usable = true;
  return 0;
}

int KalmanFilter_CL::work(cv::Mat& in, cv::Mat* out, float rest_diff) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (in.type() != CV_16UC1 || Empty(in) || out == nullptr || !qv::filt::SameShape(in, *out)) {
    FLOG_E("input illegal");
    return -4;
  }
  // The kernel is given no width or row step, so pixels must lie packed to line up with their
  // state records.
  if (!in.isContinuous() || !out->isContinuous()) return -1;
  int ret = Init(kalman(), "KalmanFilter", "", "ushort");
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  if (in.cols != cols || in.rows != rows) {
    cols = in.cols;
    rows = in.rows;
    ret = initial_memory();
    if (ret != 0) {
      FLOG_E("ERROR:", ret);
      return ret;
    }
  }
  // In place, the kernel would read the image it is writing, so it gets a copy.
  cv::Mat src = out->data == in.data ? in.clone() : in;
  if ((ret = SetInputImage(src, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(*out, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetKernelArg(2, sizeof(cl_mem), &P_buf)) != 0 || (ret = SetKernelArg(3, sizeof(cl_mem), &x_buf)) != 0 ||
      (ret = SetKernelArg(4, sizeof(cl_mem), &EMA_buf)) != 0 ||
      (ret = SetKernelArg(5, sizeof(cl_mem), &err_array_buf)) != 0 ||
      (ret = SetKernelArg(6, sizeof(cl_mem), &err_array_idx_buf)) != 0 ||
      (ret = SetKernelArg(7, sizeof(float), &rest_diff)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  // The kernel has no bound test: the group size must divide the pixel count.
  const size_t n = static_cast<size_t>(cols * rows);
  if ((ret = RunKernel(GroupSize(n, 32), 0, n, 0)) != 0) {
    FLOG_E("queuing kernel for execution ", ret);
    return -1;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  GetOutputImage(*out, 1, OV_CL_WRITE_ONLY);
  return 0;
}

extern "C" OV_EXPORT int ApplyKalmanFilter(OvMat* in, OvMat* out, void** handle, float rest_diff) {
  FLOG_T("");
  if (in == nullptr || in->data == nullptr) {
    FLOG_E("image empty");
    return -4;
  }
  if (out == nullptr || handle == nullptr) {
    FLOG_E("input illegal");
    return -4;
  }
  OvTime timer;
  cv::Mat src = OvMat2CvMat(*in);
  if (Empty(src) || src.type() != CV_16UC1) {
    FLOG_E("input illegal");
    return -4;
  }
  if (out->data == nullptr) *out = *in;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(src, dst)) {
    FLOG_E("input illegal");
    return -4;
  }
  // The history lives in the handle, so a stream must pass the same one for each frame.
  if (*handle == nullptr) {
    const int created = CreateHandle(handle);
    if (created != 0) return created;
  }
  qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(*handle);
  // Held for the whole frame, because the update reads and rewrites the handle's state.
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  if (!p->kalman_cl) p->kalman_cl = std::make_shared<KalmanFilter_CL>();
  if (p->kalman_cl->work(src, &dst, rest_diff) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D(timer.GetTotalTime(), "ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  const size_t n = static_cast<size_t>(src.rows) * src.cols;
  KalmanCpu* cpu = dynamic_cast<KalmanCpu*>(p->kalman_cpu.get());
  // The CPU records are separate from the GPU buffers, and a fallback copies no state across.
  // Another pixel count starts over from real_kalman's defaults.
  if (cpu == nullptr || cpu->records.size() != n) {
    p->kalman_cpu = std::make_shared<KalmanCpu>(n);
    cpu = static_cast<KalmanCpu*>(p->kalman_cpu.get());
  }
  const int cols = src.cols;
  qv::ParallelRows(src.rows, [&](cv::Range range) {
    for (int y = range.start; y < range.end; ++y) {
      const uint16_t* s = src.ptr<uint16_t>(y);
      uint16_t* d = dst.ptr<uint16_t>(y);
      real_kalman* rec = cpu->records.data() + static_cast<size_t>(y) * cols;
      for (int x = 0; x < cols; ++x) {
        const float z = s[x];
        const float v = KalmanUpdate(rec[x], z, rest_diff);
        // Rounded, saturated at the 16-bit range; non-positive estimates pass z.
        d[x] = v > 0.0f ? static_cast<uint16_t>(std::min(65535.0f, std::floor(v + 0.5f))) : s[x];
      }
    }
  });
  FLOG_D(timer.GetTotalTime(), "ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyKalmanFilter2(void* handle, float rest_diff) {
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::kalman_out, [=](OvMat* in, OvMat* out) {
    // ApplyKalmanFilter wants the handle's address but replaces only a null handle, so a copy will
    // do.
    void* h = handle;
    return ApplyKalmanFilter(in, out, &h, rest_diff);
  });
}
