// OpenCL entry points of libKarvond, bound by name to the runtime found at
// run time. The library is not linked against any OpenCL library, so it
// loads and runs (on the CPU) where there is none.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>

#include "ov_common_inside.h"

namespace {
// Defines the OpenCL functions under their standard names and forwards calls to a runtime library
// opened with dlopen. On its first call a wrapper asks initOpenCLAndLoad for the address behind
// its own name, stores it in a static pointer and from then on calls straight through. The library
// handle is shared by the wrappers, and the search for it is remembered even when it fails.
// Without a runtime, wrappers that return a status give 0, the value of CL_SUCCESS, and those that
// return a handle or pointer give null. Callers must therefore check counts and handles, not just
// the status.
std::atomic<void*> g_cl_handle{nullptr};
// Set after the first search, found or not. Together with a null handle it means failure, so later
// calls do not go through dlopen again.
std::atomic<bool> g_cl_tried{false};

void PrintLoadFailed() {
  std::fputs("load cl failed\n", stdout);
  std::fflush(stdout);
}
}  // namespace

// Returns the address of the named function, or null if there is no runtime or it lacks that
// function. The first call also opens the library.
extern "C" void* initOpenCLAndLoad(const char* name) {
  void* h = g_cl_handle.load();
  if (h == nullptr) {
    if (g_cl_tried.load()) {
      PrintLoadFailed();
      return nullptr;
    }
    static const char* const kNames[] = {"libOpenCL.so", "libCL.so", "libOpenCL.so.1"};
    for (const char* n : kNames) {
      // The names are tried in order and the first that opens is used. The handle is not closed
      // here, so the addresses stored by the wrappers stay valid.
      h = dlopen(n, RTLD_LAZY);
      if (h) break;
    }
    g_cl_handle.store(h);
    g_cl_tried.store(true);
    if (h == nullptr) {
      PrintLoadFailed();
      return nullptr;
    }
  }
  // A null name opens the library without looking anything up; the result is null even on success.
  if (name == nullptr) return nullptr;
  // The search covers the opened library and its dependencies, so it finds the runtime's function
  // and not the wrapper of the same name in this library. An older runtime may lack newer
  // functions such as clCloneKernel, and null comes back for those.
  return dlsym(h, name);
}

// Each wrapper resolves its entry point on first use; an unresolved one
// returns the empty result of its type and is looked up again next time.
#define OV_CL_WRAP(ret, empty, name, params, args)     \
  extern "C" ret CL_API_CALL name params {             \
    using fn_t = ret(CL_API_CALL*) params;             \
    static std::atomic<void*> fp{nullptr};             \
    void* ov_fn_ = fp.load(std::memory_order_acquire); \
    if (ov_fn_ == nullptr) {                           \
      ov_fn_ = initOpenCLAndLoad(#name);               \
      if (ov_fn_ == nullptr) return empty;             \
      fp.store(ov_fn_, std::memory_order_release);     \
    }                                                  \
    return reinterpret_cast<fn_t>(ov_fn_) args;        \
  }

// The name argument is both the function defined here and, as text, the symbol looked up, so it
// must match the OpenCL name exactly. The second argument is returned when the lookup fails, and
// the output parameters are then not written. With no runtime, clGetPlatformIDs thus returns 0 and
// leaves the count alone, which is why callers must preset such variables; InitCL starts its count
// at 0 and stops there.
OV_CL_WRAP(cl_int, 0, clGetPlatformIDs, (cl_uint n, cl_platform_id* p, cl_uint* np), (n, p, np))
OV_CL_WRAP(cl_int, 0, clGetDeviceIDs, (cl_platform_id p, cl_device_type t, cl_uint n, cl_device_id* d, cl_uint* nd),
           (p, t, n, d, nd))
OV_CL_WRAP(cl_int, 0, clGetDeviceInfo, (cl_device_id d, cl_device_info i, size_t s, void* v, size_t* r),
           (d, i, s, v, r))
OV_CL_WRAP(cl_context, nullptr, clCreateContext,
           (const cl_context_properties* p, cl_uint n, const cl_device_id* d,
            void(CL_CALLBACK* cb)(const char*, const void*, size_t, void*), void* u, cl_int* e),
           (p, n, d, cb, u, e))
OV_CL_WRAP(cl_int, 0, clReleaseContext, (cl_context c), (c))
OV_CL_WRAP(cl_command_queue, nullptr, clCreateCommandQueueWithProperties,
           (cl_context c, cl_device_id d, const cl_queue_properties* p, cl_int* e), (c, d, p, e))
OV_CL_WRAP(cl_int, 0, clFinish, (cl_command_queue q), (q))
OV_CL_WRAP(cl_int, 0, clReleaseCommandQueue, (cl_command_queue q), (q))
OV_CL_WRAP(cl_program, nullptr, clCreateProgramWithSource,
           (cl_context c, cl_uint n, const char** s, const size_t* l, cl_int* e), (c, n, s, l, e))
OV_CL_WRAP(cl_program, nullptr, clCreateProgramWithBinary,
           (cl_context c, cl_uint n, const cl_device_id* d, const size_t* l, const unsigned char** b, cl_int* st,
            cl_int* e),
           (c, n, d, l, b, st, e))
OV_CL_WRAP(cl_int, 0, clBuildProgram,
           (cl_program p, cl_uint n, const cl_device_id* d, const char* o, void(CL_CALLBACK* cb)(cl_program, void*),
            void* u),
           (p, n, d, o, cb, u))
OV_CL_WRAP(cl_int, 0, clGetProgramBuildInfo,
           (cl_program p, cl_device_id d, cl_program_build_info i, size_t s, void* v, size_t* r), (p, d, i, s, v, r))
OV_CL_WRAP(cl_int, 0, clGetProgramInfo, (cl_program p, cl_program_info i, size_t s, void* v, size_t* r),
           (p, i, s, v, r))
OV_CL_WRAP(cl_int, 0, clReleaseProgram, (cl_program p), (p))
OV_CL_WRAP(cl_kernel, nullptr, clCreateKernel, (cl_program p, const char* n, cl_int* e), (p, n, e))
OV_CL_WRAP(cl_kernel, nullptr, clCloneKernel, (cl_kernel k, cl_int* e), (k, e))
OV_CL_WRAP(cl_int, 0, clReleaseKernel, (cl_kernel k), (k))
OV_CL_WRAP(cl_int, 0, clSetKernelArg, (cl_kernel k, cl_uint i, size_t s, const void* v), (k, i, s, v))
OV_CL_WRAP(cl_int, 0, clSetKernelArgSVMPointer, (cl_kernel k, cl_uint i, const void* v), (k, i, v))
OV_CL_WRAP(cl_int, 0, clEnqueueNDRangeKernel,
           (cl_command_queue q, cl_kernel k, cl_uint d, const size_t* o, const size_t* g, const size_t* l, cl_uint n,
            const cl_event* w, cl_event* e),
           (q, k, d, o, g, l, n, w, e))
OV_CL_WRAP(void*, nullptr, clSVMAlloc, (cl_context c, cl_svm_mem_flags f, size_t s, cl_uint a), (c, f, s, a))
OV_CL_WRAP(cl_int, 0, clEnqueueSVMMap,
           (cl_command_queue q, cl_bool b, cl_map_flags f, void* p, size_t s, cl_uint n, const cl_event* w,
            cl_event* e),
           (q, b, f, p, s, n, w, e))
OV_CL_WRAP(cl_int, 0, clEnqueueSVMUnmap, (cl_command_queue q, void* p, cl_uint n, const cl_event* w, cl_event* e),
           (q, p, n, w, e))
OV_CL_WRAP(cl_int, 0, clEnqueueSVMMemcpy,
           (cl_command_queue q, cl_bool b, void* d, const void* s, size_t sz, cl_uint n, const cl_event* w,
            cl_event* e),
           (q, b, d, s, sz, n, w, e))
OV_CL_WRAP(cl_mem, nullptr, clCreateBuffer, (cl_context c, cl_mem_flags f, size_t s, void* h, cl_int* e),
           (c, f, s, h, e))
OV_CL_WRAP(cl_int, 0, clEnqueueFillBuffer,
           (cl_command_queue q, cl_mem b, const void* p, size_t ps, size_t o, size_t s, cl_uint n, const cl_event* w,
            cl_event* e),
           (q, b, p, ps, o, s, n, w, e))
OV_CL_WRAP(cl_int, 0, clReleaseMemObject, (cl_mem m), (m))
OV_CL_WRAP(cl_int, 0, clEnqueueWriteBuffer,
           (cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s, const void* p, cl_uint n, const cl_event* w,
            cl_event* e),
           (q, b, bl, o, s, p, n, w, e))
OV_CL_WRAP(cl_int, 0, clWaitForEvents, (cl_uint n, const cl_event* e), (n, e))
OV_CL_WRAP(cl_int, 0, clReleaseEvent, (cl_event e), (e))

extern "C" void CL_API_CALL clSVMFree(cl_context c, void* p) {
  using fn_t = void(CL_API_CALL*)(cl_context, void*);
  // Two threads may both find null and look the function up; they store the same address, so no
  // lock is needed. The release store pairs with the acquire load.
  static std::atomic<void*> fp{nullptr};
  void* f = fp.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = initOpenCLAndLoad("clSVMFree");
    // Without a runtime the clSVMAlloc wrapper returned null as well, so there is no block to
    // free.
    if (f == nullptr) return;
    fp.store(f, std::memory_order_release);
  }
  reinterpret_cast<fn_t>(f)(c, p);
}
