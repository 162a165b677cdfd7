// The one OpenCL context of the process, the one-shot GPU switch, SVM
// argument buffers, the host/device hand-over of SVM matrices and the SVM
// matrix allocator.
#include <sys/stat.h>
#include <sys/types.h>

#include <CL/cl_ext.h>

#include <cstdlib>
#include <cstring>

#include "ov_common_inside.h"

#ifndef CL_DEVICE_HALF_FP_CONFIG
// Sets up the single OpenCL context of the process and passes shared virtual memory between host
// and device. SetGpu, which takes effect once, records the request and has GetInstance run InitCL;
// success there sets is_gpu_valid, the flag that IsGpuEnable reports. SetGpu then makes
// SVMMatAllocator the default of OpenCV, so matrices allocated later carry an SVMBlock in their
// handle. Its device_owned field says which side may use the pixels: MapToCPUMem maps a block for
// the host, MapToGPUMem unmaps it before a kernel runs.
#define CL_DEVICE_HALF_FP_CONFIG 0x1033
#endif

// This is the request and is_gpu_valid the outcome: InitCL refuses to start while the request is
// 0, and sets the outcome only once device, context and queue exist.
std::atomic<int32_t> is_gpu_enable{0};
std::atomic<int32_t> is_gpu_valid{0};

int IsGpuEnable() { return is_gpu_valid.load(); }

namespace {

void ShutdownAtExit() { CL_CONTEXT::GetInstance()->Shutdown(); }

// Leading decimal number of a text, blanks skipped; 0 when no digit comes first.
int LeadingNumber(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  int v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  return v;
}

std::string DeviceText(cl_device_id d, cl_device_info what, size_t cap) {
  std::vector<char> buf(cap, 0);
  // Querying cap - 1 bytes leaves a terminator in the last one; a failed query gives an empty
  // text. cap must be at least 1.
  if (clGetDeviceInfo(d, what, cap - 1, buf.data(), nullptr) != CL_SUCCESS) buf[0] = 0;
  buf[cap - 1] = 0;
  return std::string(buf.data());
}

bool HasHalf(cl_device_id d) {
  cl_ulong cfg = 0;
  // A failed or zero answer is not final; the extension list is searched next.
  if (clGetDeviceInfo(d, CL_DEVICE_HALF_FP_CONFIG, sizeof(cfg), &cfg, nullptr) == CL_SUCCESS && cfg != 0) return true;
  std::vector<char> ext(4096, 0);
  if (clGetDeviceInfo(d, CL_DEVICE_EXTENSIONS, ext.size() - 1, ext.data(), nullptr) != CL_SUCCESS) return false;
  std::string e(ext.data());
  return e.find("cl_khr_fp16") != std::string::npos || e.find("cl_amd_fp16") != std::string::npos;
}

}  // namespace

// The object is never deleted: matrices released during process exit still
// reach its mutex. Its destructor runs as an exit handler instead.
CL_CONTEXT* CL_CONTEXT::GetInstance() {
  static CL_CONTEXT* inst = [] {
    CL_CONTEXT* c = new CL_CONTEXT();
    qv::AtExitOrUnload(ShutdownAtExit);
    return c;
  }();
  // InitCL returns before setting init_tried while the GPU is not requested, so an early
  // GetInstance call does not use up the attempt. After a real attempt, failed or not, it is not
  // repeated here.
  if (!inst->init_tried) inst->InitCL();
  return inst;
}

CL_CONTEXT::~CL_CONTEXT() { Shutdown(); }

void CL_CONTEXT::Shutdown() {
  std::lock_guard<std::recursive_mutex> lk(cl_mutex);
  LOGD("");
  // The queue stays while Kernel_Param wrappers that hold an Impl are alive. The context is not
  // released here, so matrices freed later can still return their SVM blocks.
  if (is_gpu_valid.load() == 1 && wrapper_count.load() == 0 && queue_ != nullptr) {
    clFinish(queue_);
    clReleaseCommandQueue(queue_);
    queue_ = nullptr;
  }
  kernel_cache.clear();
}

int CL_CONTEXT::InitCL() {
  if (is_gpu_enable.load() == 0) return -1;
  init_tried = true;
  // Must start at 0: with no OpenCL runtime the loader's clGetPlatformIDs returns 0, which equals
  // CL_SUCCESS, and writes nothing. The nplat test below then catches it.
  cl_uint nplat = 0;
  cl_int st = clGetPlatformIDs(0, nullptr, &nplat);
  if (st != CL_SUCCESS) {
    LOGE("Failed to find any OpenCL platforms. ", st);
    return -1;
  }
  if (nplat == 0) {
    LOGE("Failed to find any OpenCL platforms. ", 0);
    return -1;
  }
  std::vector<cl_platform_id> plats(nplat);
  if (clGetPlatformIDs(nplat, plats.data(), nullptr) != CL_SUCCESS) {
    LOGE("Failed to find any OpenCL platforms. ", 0);
    return -1;
  }
  cl_device_id chosen = nullptr;
  for (cl_platform_id p : plats) {
    cl_device_id d = nullptr;
    cl_uint nd = 0;
    st = clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 1, &d, &nd);
    // The count and handle are tested besides the status, since a success code alone does not
    // prove that a device was returned.
    if (st != CL_SUCCESS || nd == 0 || d == nullptr) {
      LOGE("clGetDeviceIDs Failed. ", st);
      continue;
    }
    LOGD("gpu name:", DeviceText(d, CL_DEVICE_NAME, 1024));
    // Later platforms overwrite the choice until a device with half support ends the loop. With
    // two devices that both lack it, the second is used; if the first has it, the second is not
    // asked.
    chosen = d;
    if (HasHalf(d)) break;
  }
  if (chosen == nullptr) {
    LOGE("No valid OpenCL GPU device selected");
    return -1;
  }
  LOGD("select gpu name:", DeviceText(chosen, CL_DEVICE_NAME, 1024));
  has_half = HasHalf(chosen);
  const std::string version = DeviceText(chosen, CL_DEVICE_VERSION, 1024);
  LOGD("device version:", version);
  if (version.rfind("OpenCL ", 0) == 0) {
    // 7 is the length of "OpenCL ". For "OpenCL 1.2 X" the dot is at 8, giving major 1 and minor
    // 2, which is refused. A text in another form is not refused here; the SVM test below decides.
    size_t dot = version.find('.', 7);
    if (dot != std::string::npos) {
      int major = LeadingNumber(version.substr(7, dot - 7));
      int minor = LeadingNumber(version.substr(dot + 1));
      if (major <= 1) {
        LOGE("cl version:", major, ".", minor);
        return -1;
      }
    }
  }
  // Stays 0 if the query fails, which ends in the "not support svm" branch.
  cl_device_svm_capabilities caps = 0;
  clGetDeviceInfo(chosen, CL_DEVICE_SVM_CAPABILITIES, sizeof(caps), &caps, nullptr);
  if (caps & CL_DEVICE_SVM_FINE_GRAIN_SYSTEM) LOGD("CL_DEVICE_SVM_FINE_GRAIN_SYSTEM");
  if (caps & CL_DEVICE_SVM_FINE_GRAIN_BUFFER) LOGD("CL_DEVICE_SVM_FINE_GRAIN_BUFFER");
  if (caps & CL_DEVICE_SVM_ATOMICS) LOGD("CL_DEVICE_SVM_ATOMICS");
  // Coarse-grained buffers are enough because the code maps and unmaps blocks explicitly; finer
  // kinds are merely logged.
  if (!(caps & CL_DEVICE_SVM_COARSE_GRAIN_BUFFER)) {
    LOGI("not support svm");
    return -1;
  }
  LOGD("svm_caps:", static_cast<unsigned long long>(caps));
  cl_platform_id plat = nullptr;
  clGetDeviceInfo(chosen, CL_DEVICE_PLATFORM, sizeof(plat), &plat, nullptr);
  // A list of key and value pairs that must end with 0.
  cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(plat), 0};
  st = CL_SUCCESS;
  cl_context ctx = clCreateContext(props, 1, &chosen, nullptr, nullptr, &st);
  if (ctx == nullptr || st != CL_SUCCESS) {
    LOGE("Failed to create an context. ", st);
    if (ctx) clReleaseContext(ctx);
    return -1;
  }
  st = CL_SUCCESS;
  // Null properties give an in-order queue. The code relies on this: an unmap queued before a
  // kernel takes effect first, and a blocking map queued after it waits for it.
  cl_command_queue q = clCreateCommandQueueWithProperties(ctx, chosen, nullptr, &st);
  if (q == nullptr) {
    LOGE("Failed to create commandQueue for device. ", st);
    // The context is of no use without a queue.
    clReleaseContext(ctx);
    return -1;
  }
  device_ = chosen;
  queue_ = q;
  context_ = ctx;
  // Stored after the three handles, so a thread that reads 1 finds them set.
  is_gpu_valid.store(1);
  LOGI("opencl init done");
  return 0;
}

void CL_CONTEXT::SetEnable(bool enable) {
  // Can only switch the GPU off; passing true changes nothing.
  if (!enable) is_gpu_valid.store(0);
}

int CL_CONTEXT::CreateBuffer(CL_ImageBuffer* buffer, int32_t size, int32_t /*access*/) {
  if (buffer == nullptr) return -1;
  // The old block goes first, so its contents are lost even if the new allocation fails. The
  // buffer is then left with a null pointer and size 0, as it is for a size of 0 or less.
  if (buffer->svm_ptr) clSVMFree(context_, buffer->svm_ptr);
  buffer->svm_ptr = nullptr;
  buffer->size = 0;
  void* p = size > 0 ? clSVMAlloc(context_, CL_MEM_READ_WRITE, static_cast<size_t>(size), 0) : nullptr;
  if (p == nullptr) {
    LOGE("create buffer failed");
    return -1;
  }
  buffer->svm_ptr = p;
  buffer->size = static_cast<uint64_t>(size);
  return 0;
}

// source must hold buffer.size bytes. The blocking map waits for kernels queued earlier, so their
// argument data is not overwritten while in use, and the unmap returns the block to the device.
int CL_CONTEXT::CopyBuffer(const void* source, CL_ImageBuffer& buffer, int32_t /*access*/) {
  cl_int a = clEnqueueSVMMap(queue_, CL_TRUE, CL_MAP_WRITE, buffer.svm_ptr, buffer.size, 0, nullptr, nullptr);
  if (a == CL_SUCCESS && buffer.svm_ptr && source) std::memcpy(buffer.svm_ptr, source, buffer.size);
  cl_int b = clEnqueueSVMUnmap(queue_, buffer.svm_ptr, 0, nullptr, nullptr);
  if (a != CL_SUCCESS || b != CL_SUCCESS) {
    LOGE("copy buffer failed", (a | b));
    return -1;
  }
  return 0;
}

void CL_CONTEXT::ReleaseBuffer(CL_ImageBuffer& buffer) {
  if (buffer.svm_ptr) clSVMFree(context_, buffer.svm_ptr);
  buffer.svm_ptr = nullptr;
  buffer.size = 0;
}

int CL_CONTEXT::MapToCPUMem(const cv::Mat& m) {
  // A matrix without a block is already readable by the host, so this is success. MapToGPUMem
  // returns -1 for the same matrix, which tells SetInputImage to work with a private copy.
  if (is_gpu_valid.load() != 1 || m.u == nullptr || m.u->handle == nullptr) return 0;
  SVMBlock* b = static_cast<SVMBlock*>(m.u->handle);
  if (b->magic != kSVMBlockMagic) return -1;
  if (b->device_owned == 0) return 0;
  LOGD("clEnqueueSVMMap");
  // CL_TRUE blocks until the map is done, and on the in-order queue that includes kernels queued
  // before it. This is how results are waited for.
  cl_int st = clEnqueueSVMMap(queue_, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, b->pointer, b->size, 0, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    LOGE("clEnqueueSVMMap Failed:", st);
    return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  }
  b->device_owned = 0;
  return 0;
}

int CL_CONTEXT::MapToGPUMem(const cv::Mat& m) {
  if (is_gpu_valid.load() != 1 || m.u == nullptr || m.u->handle == nullptr) return -1;
  SVMBlock* b = static_cast<SVMBlock*>(m.u->handle);
  if (b->magic != kSVMBlockMagic) return -1;
  if (b->device_owned == 1) return 0;
  // Kind 2 is ordinary memory from cv::fastMalloc, which cannot be handed over as SVM. Its
  // device_owned stays 0, so the test above does not catch it.
  if (b->kind == 2) return -1;
  LOGD("clEnqueueSVMUnmap");
  // The unmap is queued without waiting; the queue order puts it ahead of the next kernel.
  cl_int st = clEnqueueSVMUnmap(queue_, b->pointer, 0, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    LOGE("clEnqueueSVMUnmap Failed:", st);
    return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  }
  b->device_owned = 1;
  return 0;
}

void SetGpu(bool enable) {
  static bool is_init = false;
  // The first call decides for the whole process, even if its initialization failed; later calls
  // only log.
  if (is_init) {
    LOGI("gpu has been initilizd: ", is_gpu_valid.load());
    return;
  }
  is_init = true;
  is_gpu_enable.store(enable ? 1 : 0);
  // Disabling before anything was initialized ends here, without creating a context or replacing
  // the allocator.
  if ((is_gpu_valid.load() != 0) == enable) {
    LOGI(is_gpu_valid.load(), "=>", enable);
    return;
  }
  const int previous = is_gpu_valid.load() != 0 ? 1 : 0;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // When enabling, the value InitCL left is kept, so a failed initialization leaves 0.
  if (!enable || !ctx->init_tried) is_gpu_valid.store(0);
  LOGW(previous, "=>", is_gpu_valid.load());
  if (is_gpu_valid.load() == 1) {
    // Never destroyed: OpenCV keeps using it for matrices freed at exit.
    static SVMMatAllocator* allocator = new SVMMatAllocator();
    // Matrices allocated before this point keep their old allocator and have no SVM block.
    cv::Mat::setDefaultAllocator(allocator);
    for (int attempt = 0; attempt < 2; ++attempt) {
      LOGI("mkdir ", qv::G_QV_CL_CACHE_PATH);
      struct stat st;
      // mkdir creates one level only. If the first path can neither be found nor made, the second
      // round tries "./cl_cache/". The trailing slash matters, as CreateProgram appends the file
      // name directly.
      if (stat(qv::G_QV_CL_CACHE_PATH.c_str(), &st) == 0 || mkdir(qv::G_QV_CL_CACHE_PATH.c_str(), 0775) == 0) break;
      qv::G_QV_CL_CACHE_PATH = "./cl_cache/";
    }
  }
}

extern "C" {
OV_EXPORT void SetEnableGpu(bool enable) {
  // No exception may leave through the C interface.
  try {
    SetGpu(enable);
  } catch (...) {
    LOGE("unknow error");
  }
}
OV_EXPORT bool GetGpuEnable() { return IsGpuEnable() != 0; }
}

// ---------------------------------------------------------------------------
// SVM matrix allocator.

cv::UMatData* SVMMatAllocator::allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                                        cv::AccessFlag /*flags*/, cv::UMatUsageFlags /*usage*/) const {
  size_t total = CV_ELEM_SIZE(type);
  if (step == nullptr) {
    for (int i = dims - 1; i >= 0; --i) total *= static_cast<size_t>(sizes[i]);
  } else if (data == nullptr) {
    for (int i = dims - 1; i >= 0; --i) {
      // Steps are filled from the innermost dimension outwards. For 4 rows of 5 three-byte pixels,
      // step[1] is 3, step[0] is 15 and total becomes 60, which is rounded up to 64 below.
      step[i] = total;
      total *= static_cast<size_t>(sizes[i]);
    }
  } else {
    for (int i = dims - 1; i >= 0; --i) {
      if (step[i] == cv::Mat::AUTO_STEP) {
        step[i] = total;
      } else {
        // A step given by the caller may include padding but must not be smaller than the packed
        // row.
        CV_Assert(total <= step[i]);
      }
      total = step[i] * static_cast<size_t>(sizes[i]);
    }
  }
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  total = (total + 63) & ~static_cast<size_t>(63);
  cv::UMatData* u = new cv::UMatData(this);
  // The caller keeps ownership of its memory. With no SVMBlock attached, the matrix counts as host
  // memory in the map functions.
  if (data != nullptr) {
    u->data = u->origdata = static_cast<uchar*>(data);
    u->size = total;
    u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }
  int kind = 0;
  int device_owned = 0;
  void* block = clSVMAlloc(ctx->context(), CL_MEM_READ_WRITE, total, 0);
  if (block == nullptr) block = clSVMAlloc(ctx->context(), CL_MEM_READ_WRITE, total, 0);
  if (block == nullptr) {
    block = cv::fastMalloc(total);
    kind = 2;
    LOGW("new mat, cpu memory:", total);
  } else {
    // OpenCV writes through the data pointer right after allocation, and the host may touch
    // coarse-grained SVM only while it is mapped. New blocks therefore start on the host side.
    cl_int st = clEnqueueSVMMap(ctx->cmdque(), CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, block, total, 0, nullptr, nullptr);
    if (st != CL_SUCCESS) {
      LOGE("clEnqueueSVMMap Failed:", st, " total:", total);
      // Marked as owned by the device, so a later MapToCPUMem tries the map again.
      device_owned = 1;
    }
  }
  u->data = u->origdata = static_cast<uchar*>(block);
  u->size = total;
  SVMBlock* b = new SVMBlock();
  b->magic = kSVMBlockMagic;
  b->pointer = block;
  b->size = total;
  b->kind = kind;
  b->device_owned = device_owned;
  u->handle = b;
  LOGD("new mat:", total, " state:", device_owned);
  return u;
}

bool SVMMatAllocator::allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const { return u != nullptr; }

void SVMMatAllocator::deallocate(cv::UMatData* u) const {
  if (u == nullptr) return;
  CV_Assert(u->urefcount == 0);
  CV_Assert(u->refcount == 0);
  SVMBlock* b = static_cast<SVMBlock*>(u->handle);
  if (b != nullptr && b->magic == kSVMBlockMagic) {
    // The fields are copied out because the block's record is deleted before the memory is
    // released.
    const int kind = b->kind;
    const int device_owned = b->device_owned;
    void* block = b->pointer;
    delete b;
    u->handle = nullptr;
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
    if (kind == 2) {
      cv::fastFree(block);
    } else {
      // The queue may already be gone after Shutdown; the block is then freed without unmapping.
      if (ctx->cmdque() != nullptr) {
        // No queued kernel may still use the block when it is freed.
        if (device_owned == 0) clEnqueueSVMUnmap(ctx->cmdque(), block, 0, nullptr, nullptr);
        clFinish(ctx->cmdque());
      }
      if (ctx->context() != nullptr) clSVMFree(ctx->context(), block);
    }
    u->origdata = nullptr;
  }
  // For user memory this is the only step: the header goes and the pixels stay with their owner.
  delete u;
}
