// Internal building blocks of libKarvond: OvMat <-> cv::Mat converters, the
// handle-object base, the parallel-loop adapter, and the OpenCL runtime
// (context and GPU switch, SVM buffers and matrices, kernel caches and the
// kernel wrapper base every OpenCL stage derives from).
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 200
#endif
#include <CL/cl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "ov_common_function.h"
#include "ov_parallel_checked.h"

// ---------------------------------------------------------------------------
// Image record converters. Neither copies pixels.
cv::Mat OvMat2CvMat(OvMat m);
OvMat CvMat2OvMat(cv::Mat& m, bool force_continue);
// OpenCL type name of an OpenCV type ("ushort", "float3", "?").
std::string GetCvTypeName(int type);

namespace qv {

// Base of every helper object a processing handle owns through a shared_ptr.
class param_handle_base {
 public:
  virtual ~param_handle_base() {}
};

// Runs a function of a row range on OpenCV's worker pool.
class LambdaParallelLoopBody : public cv::ParallelLoopBody {
 public:
  explicit LambdaParallelLoopBody(const std::function<void(cv::Range)>& fn) : fn_(fn) {}
  ~LambdaParallelLoopBody() override {}
  void operator()(const cv::Range& range) const override { fn_(range); }

 private:
  std::function<void(cv::Range)> fn_;
};

// Ends a try block of a function that reports failures as results: an
// OpenCV error is logged and gives -26, anything else "unknow error" and -1.
// A macro so that the log line names the function it stands in.
#define OV_CATCH_AS_RESULT         \
  catch (const cv::Exception& e) { \
    LOGE(e.what());                \
    return -26;                    \
  }                                \
  catch (...) {                    \
    LOGE("unknow error");          \
    return -1;                     \
  }

// Convention of the CPU stages: rows [0, rows) split into g_qv_thread_num stripes.
inline void ParallelRows(int rows, const std::function<void(cv::Range)>& fn) {
  cv::parallel_for_(cv::Range(0, rows), LambdaParallelLoopBody(fn), static_cast<double>(g_qv_thread_num));
}

// Runs fn at exit, in the order of std::atexit, or when this copy of the
// library is unloaded before that. std::atexit from a library can register
// for the whole process (the thread sanitizer's does) and then call into
// code that left with the library.
void AtExitOrUnload(void (*fn)());

#ifdef OV_THREAD_SANITIZER
// Puts OpenCV's parallel loops (ours and its own) on threads the sanitizer
// follows (on), or gives them back to OpenCV's own pool (off).
void UseCheckedParallelBackend(bool on);
#endif

}  // namespace qv

// ---------------------------------------------------------------------------
// OpenCL runtime loader. The library is not linked against OpenCL: the
// standard entry points used by the library (clGetPlatformIDs ...) are
// defined inside libKarvond and bind to the runtime found at run time
// ("libOpenCL.so", "libCL.so", "libOpenCL.so.1"). An entry point that cannot
// be resolved returns 0 (status), null (object) or nothing.
extern "C" void* initOpenCLAndLoad(const char* name);
#ifndef CL_VERSION_2_1
extern "C" cl_kernel clCloneKernel(cl_kernel source_kernel, cl_int* errcode_ret);
#endif

// ---------------------------------------------------------------------------
// GPU switch and SVM records.

// Memory-access values of the kernel wrapper (OpenCL's flags).
enum { OV_CL_READ_WRITE = 1, OV_CL_WRITE_ONLY = 2, OV_CL_READ_ONLY = 4 };

struct CL_ImageBuffer {
  uint64_t size = 0;
  void* svm_ptr = nullptr;
};

constexpr uint32_t kSVMBlockMagic = 0x53564D4D;  // "SVMM"

// Attached to cv::UMatData::handle of every matrix of the SVM allocator.
struct SVMBlock {
  uint32_t magic = kSVMBlockMagic;
  void* pointer = nullptr;
  uint64_t size = 0;
  int32_t kind = 0;          // 0 SVM block, 2 host heap fallback
  int32_t device_owned = 0;  // 1 unmapped (device side), 0 mapped for the host
};

// The SVMBlock of a matrix, or null for ordinary host memory.
SVMBlock* GetSVMBlock(const cv::Mat& m);

extern std::atomic<int32_t> is_gpu_enable;
extern std::atomic<int32_t> is_gpu_valid;

int IsGpuEnable();
void SetGpu(bool enable);

extern "C" {
OV_EXPORT void SetEnableGpu(bool enable);
OV_EXPORT bool GetGpuEnable();
}

class CL_CONTEXT {
 public:
  static CL_CONTEXT* GetInstance();
  ~CL_CONTEXT();
  // Process exit: waits for and releases the queue unless wrappers are alive.
  void Shutdown();

  int InitCL();
  cl_context context() const { return context_; }
  cl_device_id device() const { return device_; }
  cl_command_queue cmdque() const { return queue_; }
  void SetEnable(bool enable);

  int CreateBuffer(CL_ImageBuffer* buffer, int32_t size, int32_t access);
  int CopyBuffer(const void* source, CL_ImageBuffer& buffer, int32_t access);
  void ReleaseBuffer(CL_ImageBuffer& buffer);
  int MapToCPUMem(const cv::Mat& m);
  int MapToGPUMem(const cv::Mat& m);

  // Kernel cache: key = name + tag + options.
  cl_kernel getKernel(const std::string& name, const std::string& tag, const std::string& options);
  int addNewKernel(const std::string& name, const std::string& tag, std::string& source, const std::string& options);

  std::unordered_map<std::string, cl_kernel> kernel_cache;
  std::recursive_mutex cl_mutex;
  std::atomic<int32_t> wrapper_count{0};
  bool init_tried = false;
  // The chosen device computes in half precision (cl_khr_fp16); kernels
  // written for half arithmetic build with float arithmetic otherwise.
  bool has_half = false;

 private:
  CL_CONTEXT() = default;
  cl_context context_ = nullptr;
  cl_device_id device_ = nullptr;
  cl_command_queue queue_ = nullptr;
};

// Program cache (compiled binaries under qv::G_QV_CL_CACHE_PATH).
void CreateProgram(std::string& source, cl_program& program, const std::string& options);
bool CreateProgramFromCache(const std::string& path, cl_program& program, const std::string& options);
// MurmurHash64A, the hash behind the cache file names.
uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed);
// File name of the cached binary of (source, options), without the folder.
std::string ProgramCacheName(const std::string& source, const std::string& options);
// Puts each directive and kernel of a one-line program text on its own line.
std::string ProcessLineBreaks(const std::string& text);

// ---------------------------------------------------------------------------
// OpenCV matrix allocator placing matrices in coarse-grained SVM.
class SVMMatAllocator : public cv::MatAllocator {
 public:
  SVMMatAllocator() {}
  ~SVMMatAllocator() override {}
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override;
  bool allocate(cv::UMatData* u, cv::AccessFlag access, cv::UMatUsageFlags usage) const override;
  void deallocate(cv::UMatData* u) const override;
};

// ---------------------------------------------------------------------------
// Base of every OpenCL stage class. Use: test `usable` and IsGpuEnable(),
// Init(source, name, options, tag), SetInputImage for inputs (access 4) and
// outputs (access 2), SetKernelArg / SetKernelPtr, RunKernel, then
// GetOutputImage for each bound image in the same index order.
class Kernel_Param {
 public:
  Kernel_Param();
  virtual ~Kernel_Param();
  Kernel_Param(const Kernel_Param&) = delete;
  Kernel_Param& operator=(const Kernel_Param&) = delete;

  int Init(std::string& source, std::string name, std::string options, std::string tag);
  int SetKernelArg(int index, size_t size, const void* value);
  int SetKernelPtr(int index, size_t size, const void* data, int access);
  int SetInputImage(cv::Mat& image, int index, int access);
  int GetOutputImage(cv::Mat& out, int index, int access = 0, bool unused = false);
  int RunKernel(size_t local_x, size_t local_y, size_t global_x, size_t global_y);
  // The prepared kernel (after a successful Init), for wrappers that bind
  // their arguments themselves; null otherwise.
  cl_kernel KernelObject() const;

  struct Impl;
  Impl* impl = nullptr;
  bool usable = false;
};
