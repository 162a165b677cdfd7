/* Forwarding OpenCL library for tests. Every entry point libKarvond binds is
 * passed to the system ICD loader (opened by absolute path); a GPU-type
 * device query is answered with the first device of the platform, and the
 * device reports itself as a GPU. Environment switches, read on every call,
 * inject the failure paths:
 *   OV_SHIM_NO_GPU=1            no GPU device
 *   OV_SHIM_DEVICE_VERSION=txt  CL_DEVICE_VERSION text
 *   OV_SHIM_HALF=1              device reports half precision
 *   OV_SHIM_NO_COARSE_SVM=1     coarse-grained SVM bit cleared
 *   OV_SHIM_FAIL_CONTEXT=1      clCreateContext fails
 *   OV_SHIM_FAIL_QUEUE=1        clCreateCommandQueueWithProperties fails
 *   OV_SHIM_SVM_ALLOC_NULL=1    clSVMAlloc returns null
 *   OV_SHIM_FAIL_MAP=1          clEnqueueSVMMap fails
 *   OV_SHIM_FAIL_UNMAP=1        clEnqueueSVMUnmap fails
 *   OV_SHIM_NO_CLONE=1          clCloneKernel behaves as missing (null)
 *   OV_SHIM_FAIL_BUILD=1        clBuildProgram fails
 *   OV_SHIM_FAIL_BINARY=1       clCreateProgramWithBinary fails
 *   OV_SHIM_FAIL_ENQUEUE=1      clEnqueueNDRangeKernel fails
 *   OV_SHIM_FAIL_SETARG=1       clSetKernelArg / clSetKernelArgSVMPointer fail
 *   OV_SHIM_PLATFORMS=n         the platform is listed n times
 *   OV_SHIM_NO_GPU_ON=k         the k-th GPU device query finds none
 *   OV_SHIM_HALF_ON=k           the k-th half-precision query reports support
 *   OV_SHIM_FP16_EXT_ON=k       the k-th extension query lists cl_khr_fp16
 * ov_shim_count(name) returns how often an entry point was called;
 * ov_shim_last_range() the last NDRange. */
#define _GNU_SOURCE
#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef CL_DEVICE_HALF_FP_CONFIG
#define CL_DEVICE_HALF_FP_CONFIG 0x1033
#endif

static void* g_real;
static void open_real(void) {
  g_real = dlopen(OV_SYSTEM_OPENCL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!g_real) fprintf(stderr, "gpu shim: cannot open %s\n", OV_SYSTEM_OPENCL_PATH);
}
static void* real_handle(void) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, open_real);
  return g_real;
}

static void* real(const char* name) {
  void* h = real_handle();
  return h ? dlsym(h, name) : NULL;
}

static int on(const char* var) {
  const char* v = getenv(var);
  return v && *v && strcmp(v, "0") != 0;
}

static long env_num(const char* var) {
  const char* v = getenv(var);
  return v ? atol(v) : 0;
}

/* Call counters. */
#define MAX_COUNTERS 64
static struct {
  const char* name;
  long count;
} g_counters[MAX_COUNTERS];
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static void count(const char* name) {
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < MAX_COUNTERS; ++i) {
    if (g_counters[i].name == NULL) {
      g_counters[i].name = name;
      g_counters[i].count = 1;
      break;
    }
    if (strcmp(g_counters[i].name, name) == 0) {
      g_counters[i].count++;
      break;
    }
  }
  pthread_mutex_unlock(&g_lock);
}

long ov_shim_count(const char* name) {
  long c = 0;
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < MAX_COUNTERS && g_counters[i].name; ++i)
    if (strcmp(g_counters[i].name, name) == 0) c = g_counters[i].count;
  pthread_mutex_unlock(&g_lock);
  return c;
}

static size_t g_last_dims, g_last_global[3], g_last_local[3];
void ov_shim_last_range(size_t* dims, size_t* global, size_t* local) {
  *dims = g_last_dims;
  for (size_t i = 0; i < 3; ++i) {
    global[i] = g_last_global[i];
    local[i] = g_last_local[i];
  }
}

#define REAL(ret, name, params)               \
  typedef ret(CL_API_CALL* name##_fn) params; \
  name##_fn f = (name##_fn)real(#name);       \
  count(#name);

cl_int CL_API_CALL clGetPlatformIDs(cl_uint n, cl_platform_id* p, cl_uint* np) {
  REAL(cl_int, clGetPlatformIDs, (cl_uint, cl_platform_id*, cl_uint*));
  if (!f) return CL_PLATFORM_NOT_FOUND_KHR;
  long copies = env_num("OV_SHIM_PLATFORMS");
  if (copies <= 1) return f(n, p, np);
  cl_uint real_n = 0;
  cl_int st = f(0, NULL, &real_n);
  if (st != CL_SUCCESS || real_n == 0) return f(n, p, np);
  if (np) *np = real_n * (cl_uint)copies;
  if (p && n > 0) {
    cl_platform_id ids[16];
    cl_uint k = real_n < 16 ? real_n : 16;
    st = f(k, ids, NULL);
    for (cl_uint i = 0; i < n; ++i) p[i] = ids[i % k];
  }
  return st;
}

cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id p, cl_device_type t, cl_uint n, cl_device_id* d, cl_uint* nd) {
  REAL(cl_int, clGetDeviceIDs, (cl_platform_id, cl_device_type, cl_uint, cl_device_id*, cl_uint*));
  if (!f) return CL_INVALID_PLATFORM;
  if (t == CL_DEVICE_TYPE_GPU) {
    static long gpu_queries;
    long q = __atomic_add_fetch(&gpu_queries, 1, __ATOMIC_SEQ_CST);
    if (on("OV_SHIM_NO_GPU") || env_num("OV_SHIM_NO_GPU_ON") == q) {
      if (nd) *nd = 0;
      return CL_DEVICE_NOT_FOUND;
    }
    t = CL_DEVICE_TYPE_ALL;
  }
  return f(p, t, n, d, nd);
}

static cl_int put(const void* v, size_t len, size_t size, void* out, size_t* ret) {
  if (ret) *ret = len;
  if (out) {
    if (size < len) return CL_INVALID_VALUE;
    memcpy(out, v, len);
  }
  return CL_SUCCESS;
}

cl_int CL_API_CALL clGetDeviceInfo(cl_device_id d, cl_device_info i, size_t s, void* v, size_t* r) {
  REAL(cl_int, clGetDeviceInfo, (cl_device_id, cl_device_info, size_t, void*, size_t*));
  if (!f) return CL_INVALID_DEVICE;
  if (i == CL_DEVICE_TYPE) {
    cl_device_type t = CL_DEVICE_TYPE_GPU;
    return put(&t, sizeof(t), s, v, r);
  }
  if (i == CL_DEVICE_VERSION && getenv("OV_SHIM_DEVICE_VERSION")) {
    const char* txt = getenv("OV_SHIM_DEVICE_VERSION");
    return put(txt, strlen(txt) + 1, s, v, r);
  }
  if (i == CL_DEVICE_HALF_FP_CONFIG) {
    static long half_queries;
    long q = __atomic_add_fetch(&half_queries, 1, __ATOMIC_SEQ_CST);
    if (on("OV_SHIM_HALF") || env_num("OV_SHIM_HALF_ON") == q) {
      cl_device_fp_config c = CL_FP_ROUND_TO_NEAREST | CL_FP_INF_NAN;
      return put(&c, sizeof(c), s, v, r);
    }
  }
  if (i == CL_DEVICE_EXTENSIONS) {
    static long ext_queries;
    long q = __atomic_add_fetch(&ext_queries, 1, __ATOMIC_SEQ_CST);
    if (env_num("OV_SHIM_FP16_EXT_ON") == q) {
      const char* txt = "cl_khr_icd cl_khr_fp16";
      return put(txt, strlen(txt) + 1, s, v, r);
    }
  }
  cl_int st = f(d, i, s, v, r);
  if (st == CL_SUCCESS && i == CL_DEVICE_SVM_CAPABILITIES && v && on("OV_SHIM_NO_COARSE_SVM"))
    *(cl_device_svm_capabilities*)v &= ~(cl_device_svm_capabilities)CL_DEVICE_SVM_COARSE_GRAIN_BUFFER;
  return st;
}

cl_context CL_API_CALL clCreateContext(const cl_context_properties* p, cl_uint n, const cl_device_id* d,
                                       void(CL_CALLBACK* cb)(const char*, const void*, size_t, void*), void* u,
                                       cl_int* e) {
  REAL(cl_context, clCreateContext,
       (const cl_context_properties*, cl_uint, const cl_device_id*,
        void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void*, cl_int*));
  if (!f || on("OV_SHIM_FAIL_CONTEXT")) {
    if (e) *e = CL_OUT_OF_HOST_MEMORY;
    return NULL;
  }
  return f(p, n, d, cb, u, e);
}

cl_int CL_API_CALL clReleaseContext(cl_context c) {
  REAL(cl_int, clReleaseContext, (cl_context));
  return f ? f(c) : CL_INVALID_CONTEXT;
}

cl_command_queue CL_API_CALL clCreateCommandQueueWithProperties(cl_context c, cl_device_id d,
                                                                const cl_queue_properties* p, cl_int* e) {
  REAL(cl_command_queue, clCreateCommandQueueWithProperties,
       (cl_context, cl_device_id, const cl_queue_properties*, cl_int*));
  if (!f || on("OV_SHIM_FAIL_QUEUE")) {
    if (e) *e = CL_OUT_OF_RESOURCES;
    return NULL;
  }
  return f(c, d, p, e);
}

cl_int CL_API_CALL clFinish(cl_command_queue q) {
  REAL(cl_int, clFinish, (cl_command_queue));
  return f ? f(q) : CL_INVALID_COMMAND_QUEUE;
}

cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue q) {
  REAL(cl_int, clReleaseCommandQueue, (cl_command_queue));
  return f ? f(q) : CL_INVALID_COMMAND_QUEUE;
}

cl_program CL_API_CALL clCreateProgramWithSource(cl_context c, cl_uint n, const char** s, const size_t* l, cl_int* e) {
  REAL(cl_program, clCreateProgramWithSource, (cl_context, cl_uint, const char**, const size_t*, cl_int*));
  return f ? f(c, n, s, l, e) : NULL;
}

cl_program CL_API_CALL clCreateProgramWithBinary(cl_context c, cl_uint n, const cl_device_id* d, const size_t* l,
                                                 const unsigned char** b, cl_int* st, cl_int* e) {
  REAL(cl_program, clCreateProgramWithBinary,
       (cl_context, cl_uint, const cl_device_id*, const size_t*, const unsigned char**, cl_int*, cl_int*));
  if (!f || on("OV_SHIM_FAIL_BINARY")) {
    if (e) *e = CL_INVALID_BINARY;
    return NULL;
  }
  return f(c, n, d, l, b, st, e);
}

cl_int CL_API_CALL clBuildProgram(cl_program p, cl_uint n, const cl_device_id* d, const char* o,
                                  void(CL_CALLBACK* cb)(cl_program, void*), void* u) {
  REAL(cl_int, clBuildProgram,
       (cl_program, cl_uint, const cl_device_id*, const char*, void(CL_CALLBACK*)(cl_program, void*), void*));
  if (!f) return CL_INVALID_PROGRAM;
  if (on("OV_SHIM_FAIL_BUILD")) return CL_BUILD_PROGRAM_FAILURE;
  return f(p, n, d, o, cb, u);
}

cl_int CL_API_CALL clGetProgramBuildInfo(cl_program p, cl_device_id d, cl_program_build_info i, size_t s, void* v,
                                         size_t* r) {
  REAL(cl_int, clGetProgramBuildInfo, (cl_program, cl_device_id, cl_program_build_info, size_t, void*, size_t*));
  return f ? f(p, d, i, s, v, r) : CL_INVALID_PROGRAM;
}

cl_int CL_API_CALL clGetProgramInfo(cl_program p, cl_program_info i, size_t s, void* v, size_t* r) {
  REAL(cl_int, clGetProgramInfo, (cl_program, cl_program_info, size_t, void*, size_t*));
  return f ? f(p, i, s, v, r) : CL_INVALID_PROGRAM;
}

cl_int CL_API_CALL clReleaseProgram(cl_program p) {
  REAL(cl_int, clReleaseProgram, (cl_program));
  return f ? f(p) : CL_INVALID_PROGRAM;
}

cl_kernel CL_API_CALL clCreateKernel(cl_program p, const char* n, cl_int* e) {
  REAL(cl_kernel, clCreateKernel, (cl_program, const char*, cl_int*));
  return f ? f(p, n, e) : NULL;
}

cl_kernel CL_API_CALL clCloneKernel(cl_kernel k, cl_int* e) {
  REAL(cl_kernel, clCloneKernel, (cl_kernel, cl_int*));
  if (!f || on("OV_SHIM_NO_CLONE")) return NULL; /* like a missing entry point */
  return f(k, e);
}

cl_int CL_API_CALL clReleaseKernel(cl_kernel k) {
  REAL(cl_int, clReleaseKernel, (cl_kernel));
  return f ? f(k) : CL_INVALID_KERNEL;
}

cl_int CL_API_CALL clSetKernelArg(cl_kernel k, cl_uint i, size_t s, const void* v) {
  REAL(cl_int, clSetKernelArg, (cl_kernel, cl_uint, size_t, const void*));
  if (!f || on("OV_SHIM_FAIL_SETARG")) return CL_INVALID_ARG_INDEX;
  return f(k, i, s, v);
}

cl_int CL_API_CALL clSetKernelArgSVMPointer(cl_kernel k, cl_uint i, const void* v) {
  REAL(cl_int, clSetKernelArgSVMPointer, (cl_kernel, cl_uint, const void*));
  if (!f || on("OV_SHIM_FAIL_SETARG")) return CL_INVALID_ARG_INDEX;
  return f(k, i, v);
}

cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue q, cl_kernel k, cl_uint d, const size_t* o, const size_t* g,
                                          const size_t* l, cl_uint n, const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueNDRangeKernel,
       (cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*, const size_t*, cl_uint, const cl_event*,
        cl_event*));
  pthread_mutex_lock(&g_lock);
  g_last_dims = d;
  for (cl_uint i = 0; i < 3; ++i) {
    g_last_global[i] = (g && i < d) ? g[i] : 0;
    g_last_local[i] = (l && i < d) ? l[i] : 0;
  }
  pthread_mutex_unlock(&g_lock);
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  if (on("OV_SHIM_FAIL_ENQUEUE")) return CL_OUT_OF_RESOURCES;
  return f(q, k, d, o, g, l, n, w, e);
}

void* CL_API_CALL clSVMAlloc(cl_context c, cl_svm_mem_flags fl, size_t s, cl_uint a) {
  REAL(void*, clSVMAlloc, (cl_context, cl_svm_mem_flags, size_t, cl_uint));
  if (!f || on("OV_SHIM_SVM_ALLOC_NULL")) return NULL;
  return f(c, fl, s, a);
}

void CL_API_CALL clSVMFree(cl_context c, void* p) {
  REAL(void, clSVMFree, (cl_context, void*));
  if (f) f(c, p);
}

cl_int CL_API_CALL clEnqueueSVMMap(cl_command_queue q, cl_bool b, cl_map_flags fl, void* p, size_t s, cl_uint n,
                                   const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueSVMMap,
       (cl_command_queue, cl_bool, cl_map_flags, void*, size_t, cl_uint, const cl_event*, cl_event*));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  if (on("OV_SHIM_FAIL_MAP")) return CL_MAP_FAILURE;
  return f(q, b, fl, p, s, n, w, e);
}

cl_int CL_API_CALL clEnqueueSVMUnmap(cl_command_queue q, void* p, cl_uint n, const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueSVMUnmap, (cl_command_queue, void*, cl_uint, const cl_event*, cl_event*));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  if (on("OV_SHIM_FAIL_UNMAP")) return CL_INVALID_OPERATION;
  return f(q, p, n, w, e);
}

cl_int CL_API_CALL clEnqueueSVMMemcpy(cl_command_queue q, cl_bool b, void* d, const void* s, size_t sz, cl_uint n,
                                      const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueSVMMemcpy,
       (cl_command_queue, cl_bool, void*, const void*, size_t, cl_uint, const cl_event*, cl_event*));
  return f ? f(q, b, d, s, sz, n, w, e) : CL_INVALID_COMMAND_QUEUE;
}

cl_mem CL_API_CALL clCreateBuffer(cl_context c, cl_mem_flags fl, size_t s, void* h, cl_int* e) {
  REAL(cl_mem, clCreateBuffer, (cl_context, cl_mem_flags, size_t, void*, cl_int*));
  return f ? f(c, fl, s, h, e) : NULL;
}

cl_int CL_API_CALL clEnqueueFillBuffer(cl_command_queue q, cl_mem b, const void* p, size_t ps, size_t o, size_t s,
                                       cl_uint n, const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueFillBuffer,
       (cl_command_queue, cl_mem, const void*, size_t, size_t, size_t, cl_uint, const cl_event*, cl_event*));
  return f ? f(q, b, p, ps, o, s, n, w, e) : CL_INVALID_COMMAND_QUEUE;
}

cl_int CL_API_CALL clReleaseMemObject(cl_mem m) {
  REAL(cl_int, clReleaseMemObject, (cl_mem));
  return f ? f(m) : CL_INVALID_MEM_OBJECT;
}

cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s, const void* p,
                                        cl_uint n, const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueWriteBuffer,
       (cl_command_queue, cl_mem, cl_bool, size_t, size_t, const void*, cl_uint, const cl_event*, cl_event*));
  return f ? f(q, b, bl, o, s, p, n, w, e) : CL_INVALID_COMMAND_QUEUE;
}

cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s, void* p, cl_uint n,
                                       const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueReadBuffer,
       (cl_command_queue, cl_mem, cl_bool, size_t, size_t, void*, cl_uint, const cl_event*, cl_event*));
  return f ? f(q, b, bl, o, s, p, n, w, e) : CL_INVALID_COMMAND_QUEUE;
}

cl_int CL_API_CALL clWaitForEvents(cl_uint n, const cl_event* e) {
  REAL(cl_int, clWaitForEvents, (cl_uint, const cl_event*));
  return f ? f(n, e) : CL_INVALID_EVENT;
}

cl_int CL_API_CALL clReleaseEvent(cl_event e) {
  REAL(cl_int, clReleaseEvent, (cl_event));
  return f ? f(e) : CL_INVALID_EVENT;
}

cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id p, cl_platform_info i, size_t s, void* v, size_t* r) {
  REAL(cl_int, clGetPlatformInfo, (cl_platform_id, cl_platform_info, size_t, void*, size_t*));
  return f ? f(p, i, s, v, r) : CL_INVALID_PLATFORM;
}
