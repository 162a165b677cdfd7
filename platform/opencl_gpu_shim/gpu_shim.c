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
 *   OV_SHIM_GUARD=mode          buffer ends guarded (default "abort"; "count",
 *                               or "0" for none), see below
 * ov_shim_count(name) returns how often an entry point was called;
 * ov_shim_last_call(name) the sequence number of its last call (0: never);
 * ov_shim_last_range() the last NDRange; ov_shim_live(kind) how many objects
 * of a kind are alive ("context", "command_queue", "program", "kernel",
 * "mem", "svm", "svm_map" for SVM regions mapped for the host, "event").
 *
 * Buffer ends: every buffer the caller does not back itself lies in pages of
 * the shim, its last byte right before a page that may not be touched (the
 * device runs kernels in this process). A kernel reading or writing past the
 * end faults there: with "abort" the shim names the buffer on stderr and
 * aborts; with "count" it counts the access (ov_shim_overruns(), which also
 * gives the size of the buffer last overrun), opens that page and goes on.
 * A request the driver refuses (a host pointer and the copy flag not given
 * together) is passed on as it came, and refused as the driver does. */
#define _GNU_SOURCE
#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef CL_DEVICE_HALF_FP_CONFIG
#define CL_DEVICE_HALF_FP_CONFIG 0x1033
#endif

/* Handle of the system loader. It is set once by open_real and stays null if the open failed, in
   which case each entry point answers with its own error or null. */
static void* g_real;
/* RTLD_LOCAL keeps the loader's symbols out of the global scope, where they would share names with
   the entry points defined here. */
static void open_real(void) {
  g_real = dlopen(OV_SYSTEM_OPENCL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!g_real) fprintf(stderr, "gpu shim: cannot open %s\n", OV_SYSTEM_OPENCL_PATH);
}
/* The first caller on whichever thread opens the library. A failed open is not tried again, so the
   message on stderr appears once. */
static void* real_handle(void) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, open_real);
  return g_real;
}

/* Looks the name up through the loader's own handle. A plain call by name would reach the shim's
   function of that name and recurse. */
static void* real(const char* name) {
  void* h = real_handle();
  return h ? dlsym(h, name) : NULL;
}

/* Unset, empty and "0" mean off, and other text means on, so "no" or "00" also switches on. */
static int on(const char* var) {
  const char* v = getenv(var);
  return v && *v && strcmp(v, "0") != 0;
}

/* Unset or non-numeric text gives 0. The numbered switches compare this with query counters that
   start at 1, so 0 matches no query. */
static long env_num(const char* var) {
  const char* v = getenv(var);
  return v ? atol(v) : 0;
}

/* Call counters. */
#define MAX_COUNTERS 64
/* Filled from the front and never shrunk, so the first null name marks the end of the used part.
   The name pointer is stored as passed, which works because REAL hands in string literals. Guarded
   by g_lock. */
static struct {
  const char* name;
  long count;
  long last;
} g_counters[MAX_COUNTERS];
/* One sequence shared by the counted entry points, so comparing two ov_shim_last_call results
   tells which of the two was called later. */
static long g_sequence;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* Either bumps the entry that has this name or claims the first empty one. With all 64 slots taken
   by other names, a new name is dropped while the sequence number still advances. */
static void count(const char* name) {
  pthread_mutex_lock(&g_lock);
  ++g_sequence;
  for (int i = 0; i < MAX_COUNTERS; ++i) {
    if (g_counters[i].name == NULL) {
      g_counters[i].name = name;
      g_counters[i].count = 1;
      g_counters[i].last = g_sequence;
      break;
    }
    if (strcmp(g_counters[i].name, name) == 0) {
      g_counters[i].count++;
      g_counters[i].last = g_sequence;
      break;
    }
  }
  pthread_mutex_unlock(&g_lock);
}

/* A nonzero last selects the sequence number, zero the call count. A name not in the table gives
   0, which is how "never called" reads for both. */
static long counter(const char* name, int last) {
  long c = 0;
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < MAX_COUNTERS && g_counters[i].name; ++i)
    if (strcmp(g_counters[i].name, name) == 0) c = last ? g_counters[i].last : g_counters[i].count;
  pthread_mutex_unlock(&g_lock);
  return c;
}

long ov_shim_count(const char* name) { return counter(name, 0); }
long ov_shim_last_call(const char* name) { return counter(name, 1); }

/* Live objects: made minus released (libKarvond never retains). */
enum { K_CONTEXT, K_QUEUE, K_PROGRAM, K_KERNEL, K_MEM, K_SVM, K_SVM_MAP, K_EVENT, K_KINDS };
/* Indexed by the K_ constants, so the order here must follow the enum. A new kind needs its name
   added at the same position. */
static const char* const g_kind_names[K_KINDS] = {"context", "command_queue", "program", "kernel",
                                                  "mem",     "svm",           "svm_map", "event"};
static long g_live[K_KINDS];
/* Atomic rather than under g_lock, because objects may be made and released on different threads.
   The sum can go below zero if more releases than creations succeed. */
static void live(int kind, int made) { __atomic_add_fetch(&g_live[kind], made ? 1 : -1, __ATOMIC_SEQ_CST); }
/* An object came back (or a call succeeded): it counts. */
static void made_if(int kind, const void* object) {
  if (object) live(kind, 1);
}
/* Each successful release counts as the end of an object, with no look at the reference count. One
   extra retain in the caller would make this total too low. */
static void released_if(int kind, cl_int st) {
  if (st == CL_SUCCESS) live(kind, 0);
}
/* An enqueue creates an event only if the caller passed a place for it, so a null e adds nothing
   to the live count. */
static void event_if(cl_int st, const cl_event* e) {
  if (st == CL_SUCCESS && e && *e) live(K_EVENT, 1);
}

/* An unknown kind gives -1, so a misspelt name in a test does not pass for "none alive". */
long ov_shim_live(const char* kind) {
  for (int i = 0; i < K_KINDS; ++i)
    if (strcmp(g_kind_names[i], kind) == 0) return __atomic_load_n(&g_live[i], __ATOMIC_SEQ_CST);
  return -1;
}

/* Range of the latest clEnqueueNDRangeKernel call. Entries beyond its dimension count are 0, and
   so are all local sizes when the caller left them to the driver. */
static size_t g_last_dims, g_last_global[3], g_last_local[3];
/* Writes three entries to each array whatever the dimension count is, so callers must give room
   for three. */
void ov_shim_last_range(size_t* dims, size_t* global, size_t* local) {
  *dims = g_last_dims;
  for (size_t i = 0; i < 3; ++i) {
    global[i] = g_last_global[i];
    local[i] = g_last_local[i];
  }
}

/* Opens each wrapper: it declares f with the real signature, looks it up by the wrapper's own name
   and counts the call. Counting comes before the failure switches are read, so calls that are made
   to fail are counted too. As it expands to several declarations, it must stand at the start of a
   function body and not under an if. */
#define REAL(ret, name, params)               \
  typedef ret(CL_API_CALL* name##_fn) params; \
  name##_fn f = (name##_fn)real(#name);       \
  count(#name);

cl_int CL_API_CALL clGetPlatformIDs(cl_uint n, cl_platform_id* p, cl_uint* np) {
  REAL(cl_int, clGetPlatformIDs, (cl_uint, cl_platform_id*, cl_uint*));
  if (!f) return CL_PLATFORM_NOT_FOUND_KHR;
  long copies = env_num("OV_SHIM_PLATFORMS");
  /* Unset, 0 and 1 leave the platform list as the loader gives it. */
  if (copies <= 1) return f(n, p, np);
  cl_uint real_n = 0;
  cl_int st = f(0, NULL, &real_n);
  if (st != CL_SUCCESS || real_n == 0) return f(n, p, np);
  /* The count is scaled and the ids repeat in order. With one real platform and
     OV_SHIM_PLATFORMS=3, *np becomes 3, and a caller asking for three gets ids[0] three times,
     since i % 1 is 0. */
  if (np) *np = real_n * (cl_uint)copies;
  if (p && n > 0) {
    cl_platform_id ids[16];
    /* At most 16 real platforms fit the local array. The list handed out cycles through those k. */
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
    /* Counts GPU-type calls alone, over the life of the process, and includes calls that merely
       ask for the number of devices. With OV_SHIM_NO_GPU_ON=2 the first such call succeeds, the
       second finds none and the third succeeds again. */
    long q = __atomic_add_fetch(&gpu_queries, 1, __ATOMIC_SEQ_CST);
    if (on("OV_SHIM_NO_GPU") || env_num("OV_SHIM_NO_GPU_ON") == q) {
      if (nd) *nd = 0;
      return CL_DEVICE_NOT_FOUND;
    }
    /* The system may have a CPU device only, so the type is widened and the request goes on with
       the caller's own limits. Queries for other types pass unchanged. */
    t = CL_DEVICE_TYPE_ALL;
  }
  return f(p, t, n, d, nd);
}

/* Follows the OpenCL info-query contract: the needed length is reported even when the buffer is
   too small, and a null out makes it a pure size query. */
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
  /* Matches the widened query in clGetDeviceIDs: whatever kind of device was found there, its type
     reads as GPU here. */
  if (i == CL_DEVICE_TYPE) {
    cl_device_type t = CL_DEVICE_TYPE_GPU;
    return put(&t, sizeof(t), s, v, r);
  }
  if (i == CL_DEVICE_VERSION && getenv("OV_SHIM_DEVICE_VERSION")) {
    const char* txt = getenv("OV_SHIM_DEVICE_VERSION");
    /* The length includes the terminating zero, so "OpenCL 2.0" reports 11 bytes. A variable that
       is set but empty still replaces the driver's text, with a length of 1. */
    return put(txt, strlen(txt) + 1, s, v, r);
  }
  if (i == CL_DEVICE_HALF_FP_CONFIG) {
    static long half_queries;
    /* Advances on each call for this property, a size query included, and also while OV_SHIM_HALF
       is on. A call that is not chosen goes on to the driver, which may itself report half
       precision. */
    long q = __atomic_add_fetch(&half_queries, 1, __ATOMIC_SEQ_CST);
    if (on("OV_SHIM_HALF") || env_num("OV_SHIM_HALF_ON") == q) {
      cl_device_fp_config c = CL_FP_ROUND_TO_NEAREST | CL_FP_INF_NAN;
      return put(&c, sizeof(c), s, v, r);
    }
  }
  if (i == CL_DEVICE_EXTENSIONS) {
    static long ext_queries;
    long q = __atomic_add_fetch(&ext_queries, 1, __ATOMIC_SEQ_CST);
    /* Replaces the whole extension list for this one call. The calls before and after it see the
       driver's list, so a test can make a single device in a series look fp16-capable. */
    if (env_num("OV_SHIM_FP16_EXT_ON") == q) {
      const char* txt = "cl_khr_icd cl_khr_fp16";
      return put(txt, strlen(txt) + 1, s, v, r);
    }
  }
  cl_int st = f(d, i, s, v, r);
  /* The driver's answer is edited in place, which needs a successful call and a result buffer; a
     size query has v null. Other SVM capability bits stay as reported. */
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
  /* An unavailable loader and the injected failure take the same path, so the caller sees a null
     context with an error code and the live count stays unchanged. */
  if (!f || on("OV_SHIM_FAIL_CONTEXT")) {
    if (e) *e = CL_OUT_OF_HOST_MEMORY;
    return NULL;
  }
  cl_context made = f(p, n, d, cb, u, e);
  made_if(K_CONTEXT, made);
  return made;
}

cl_int CL_API_CALL clReleaseContext(cl_context c) {
  REAL(cl_int, clReleaseContext, (cl_context));
  if (!f) return CL_INVALID_CONTEXT;
  cl_int st = f(c);
  released_if(K_CONTEXT, st);
  return st;
}

cl_command_queue CL_API_CALL clCreateCommandQueueWithProperties(cl_context c, cl_device_id d,
                                                                const cl_queue_properties* p, cl_int* e) {
  REAL(cl_command_queue, clCreateCommandQueueWithProperties,
       (cl_context, cl_device_id, const cl_queue_properties*, cl_int*));
  if (!f || on("OV_SHIM_FAIL_QUEUE")) {
    if (e) *e = CL_OUT_OF_RESOURCES;
    return NULL;
  }
  cl_command_queue made = f(c, d, p, e);
  made_if(K_QUEUE, made);
  return made;
}

cl_int CL_API_CALL clFinish(cl_command_queue q) {
  REAL(cl_int, clFinish, (cl_command_queue));
  return f ? f(q) : CL_INVALID_COMMAND_QUEUE;
}

cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue q) {
  REAL(cl_int, clReleaseCommandQueue, (cl_command_queue));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  cl_int st = f(q);
  released_if(K_QUEUE, st);
  return st;
}

cl_program CL_API_CALL clCreateProgramWithSource(cl_context c, cl_uint n, const char** s, const size_t* l, cl_int* e) {
  REAL(cl_program, clCreateProgramWithSource, (cl_context, cl_uint, const char**, const size_t*, cl_int*));
  cl_program made = f ? f(c, n, s, l, e) : NULL;
  made_if(K_PROGRAM, made);
  return made;
}

cl_program CL_API_CALL clCreateProgramWithBinary(cl_context c, cl_uint n, const cl_device_id* d, const size_t* l,
                                                 const unsigned char** b, cl_int* st, cl_int* e) {
  REAL(cl_program, clCreateProgramWithBinary,
       (cl_context, cl_uint, const cl_device_id*, const size_t*, const unsigned char**, cl_int*, cl_int*));
  /* Fails before the driver sees the binary. The per-device status array is left unwritten on this
     path; the error goes through e alone. */
  if (!f || on("OV_SHIM_FAIL_BINARY")) {
    if (e) *e = CL_INVALID_BINARY;
    return NULL;
  }
  cl_program made = f(c, n, d, l, b, st, e);
  made_if(K_PROGRAM, made);
  return made;
}

cl_int CL_API_CALL clBuildProgram(cl_program p, cl_uint n, const cl_device_id* d, const char* o,
                                  void(CL_CALLBACK* cb)(cl_program, void*), void* u) {
  REAL(cl_int, clBuildProgram,
       (cl_program, cl_uint, const cl_device_id*, const char*, void(CL_CALLBACK*)(cl_program, void*), void*));
  if (!f) return CL_INVALID_PROGRAM;
  /* The driver is not called, so the program remains unbuilt and a later build-info query returns
     whatever the driver holds for it, not a log of this failure. */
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
  if (!f) return CL_INVALID_PROGRAM;
  cl_int st = f(p);
  released_if(K_PROGRAM, st);
  return st;
}

cl_kernel CL_API_CALL clCreateKernel(cl_program p, const char* n, cl_int* e) {
  REAL(cl_kernel, clCreateKernel, (cl_program, const char*, cl_int*));
  cl_kernel made = f ? f(p, n, e) : NULL;
  made_if(K_KERNEL, made);
  return made;
}

cl_kernel CL_API_CALL clCloneKernel(cl_kernel k, cl_int* e) {
  REAL(cl_kernel, clCloneKernel, (cl_kernel, cl_int*));
  /* Leaves e unwritten, so the null result is the caller's one sign that cloning is unavailable. */
  if (!f || on("OV_SHIM_NO_CLONE")) return NULL; /* like a missing entry point */
  cl_kernel made = f(k, e);
  made_if(K_KERNEL, made);
  return made;
}

cl_int CL_API_CALL clReleaseKernel(cl_kernel k) {
  REAL(cl_int, clReleaseKernel, (cl_kernel));
  if (!f) return CL_INVALID_KERNEL;
  cl_int st = f(k);
  released_if(K_KERNEL, st);
  return st;
}

cl_int CL_API_CALL clSetKernelArg(cl_kernel k, cl_uint i, size_t s, const void* v) {
  REAL(cl_int, clSetKernelArg, (cl_kernel, cl_uint, size_t, const void*));
  /* One switch covers this function and clSetKernelArgSVMPointer, so kernels fail at their first
     argument of either sort. The argument held by the driver is not changed. */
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
  /* Recorded before the failure checks, so a test can see the range of an enqueue that was made to
     fail. */
  pthread_mutex_lock(&g_lock);
  g_last_dims = d;
  for (cl_uint i = 0; i < 3; ++i) {
    /* Each call rewrites all three entries, so none survive from a call with more dimensions. With
       d = 2 and g = {64, 32} this stores {64, 32, 0}. */
    g_last_global[i] = (g && i < d) ? g[i] : 0;
    g_last_local[i] = (l && i < d) ? l[i] : 0;
  }
  pthread_mutex_unlock(&g_lock);
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  if (on("OV_SHIM_FAIL_ENQUEUE")) return CL_OUT_OF_RESOURCES;
  cl_int st = f(q, k, d, o, g, l, n, w, e);
  event_if(st, e);
  return st;
}

void* CL_API_CALL clSVMAlloc(cl_context c, cl_svm_mem_flags fl, size_t s, cl_uint a) {
  REAL(void*, clSVMAlloc, (cl_context, cl_svm_mem_flags, size_t, cl_uint));
  if (!f || on("OV_SHIM_SVM_ALLOC_NULL")) return NULL;
  void* made = f(c, fl, s, a);
  made_if(K_SVM, made);
  return made;
}

void CL_API_CALL clSVMFree(cl_context c, void* p) {
  REAL(void, clSVMFree, (cl_context, void*));
  if (!f) return;
  f(c, p);
  /* Freeing null is allowed and releases nothing, so it must not lower the count. */
  if (p) live(K_SVM, 0);
}

cl_int CL_API_CALL clEnqueueSVMMap(cl_command_queue q, cl_bool b, cl_map_flags fl, void* p, size_t s, cl_uint n,
                                   const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueSVMMap,
       (cl_command_queue, cl_bool, cl_map_flags, void*, size_t, cl_uint, const cl_event*, cl_event*));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  if (on("OV_SHIM_FAIL_MAP")) return CL_MAP_FAILURE;
  cl_int st = f(q, b, fl, p, s, n, w, e);
  /* The count moves once the command is accepted, not once it has run. After a non-blocking map
     the region counts as mapped although the host may still have to wait. */
  if (st == CL_SUCCESS) live(K_SVM_MAP, 1);
  event_if(st, e);
  return st;
}

cl_int CL_API_CALL clEnqueueSVMUnmap(cl_command_queue q, void* p, cl_uint n, const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueSVMUnmap, (cl_command_queue, void*, cl_uint, const cl_event*, cl_event*));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  /* The driver is not called and the count stays up, so the region still shows as mapped in
     ov_shim_live("svm_map"). */
  if (on("OV_SHIM_FAIL_UNMAP")) return CL_INVALID_OPERATION;
  cl_int st = f(q, p, n, w, e);
  if (st == CL_SUCCESS) live(K_SVM_MAP, 0);
  event_if(st, e);
  return st;
}

cl_int CL_API_CALL clEnqueueSVMMemcpy(cl_command_queue q, cl_bool b, void* d, const void* s, size_t sz, cl_uint n,
                                      const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueSVMMemcpy,
       (cl_command_queue, cl_bool, void*, const void*, size_t, cl_uint, const cl_event*, cl_event*));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  cl_int st = f(q, b, d, s, sz, n, w, e);
  event_if(st, e);
  return st;
}

/* Guarded buffers: the pages of each one and the page after its last byte. */
#define MAX_GUARDS 4096
/* The signal handler reads this table without g_lock, since waiting for a mutex inside a handler
   could deadlock. An entry's other fields must therefore be complete before guard is set, and
   guard must be cleared before the pages go away. */
static struct {
  char* guard; /* the page after the buffer; null: free slot */
  /* Also marks the slot as taken: it holds MAP_FAILED while a buffer is being set up. A slot may
     be reused only when guard and base are both null. */
  char* base;
  size_t length; /* of the whole mapping */
  size_t size;   /* of the buffer */
} g_guards[MAX_GUARDS];
static long g_overruns;
static size_t g_overrun_size;
/* One mode for the whole process, set by the latest guarded buffer. Changing OV_SHIM_GUARD between
   buffers thus also changes what happens at the ends of older ones. */
static int g_guard_mode; /* 1 count, 2 abort */
static struct sigaction g_old_segv;

/* The size is 0 until a first overrun. last_size may be null if only the count is wanted. */
long ov_shim_overruns(size_t* last_size) {
  if (last_size) *last_size = __atomic_load_n(&g_overrun_size, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&g_overruns, __ATOMIC_SEQ_CST);
}

/* Unset and empty mean "abort", so guarding is on by default. Text other than "abort" and "count"
   turns it off. */
static int guard_mode(void) {
  const char* v = getenv("OV_SHIM_GUARD");
  if (!v || !*v || strcmp(v, "abort") == 0) return 2;
  if (strcmp(v, "count") == 0) return 1;
  return 0;
}

/* Runs inside the signal handler, so it formats by hand and uses write(), which is
   async-signal-safe, where fprintf is not. The text fits: 45 characters, up to 20 digits for a
   64-bit size and 7 for the ending make 72 of 96. */
static void say_overrun(size_t size) {
  char text[96] = "gpu shim: access past the end of a buffer of ";
  size_t n = strlen(text);
  char digits[24];
  int k = 0;
  /* Digits come out lowest first and are copied back in reverse: 120 is stored as 0, 2, 1. The do
     loop makes a size of 0 print as "0". */
  do digits[k++] = (char)('0' + size % 10), size /= 10;
  while (size);
  while (k) text[n++] = digits[--k];
  memcpy(text + n, " bytes\n", 7);
  ssize_t ignored = write(2, text, n + 7);
  (void)ignored;
}

/* Looks for the guard page that holds the faulting address. Returning from the handler runs the
   faulting instruction again, so something must have changed by then: either the page was opened
   or the previous SIGSEGV action was put back. */
static void on_segv(int sig, siginfo_t* info, void* context) {
  (void)context;
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  char* at = (char*)info->si_addr;
  for (int i = 0; i < MAX_GUARDS; ++i) {
    char* guard = __atomic_load_n(&g_guards[i].guard, __ATOMIC_SEQ_CST);
    /* One page is watched per buffer. An access that jumps beyond it, or lands before the buffer's
       first byte, does not match that buffer. */
    if (!guard || at < guard || at >= guard + page) continue;
    size_t size = g_guards[i].size;
    __atomic_store_n(&g_overrun_size, size, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&g_overruns, 1, __ATOMIC_SEQ_CST);
    say_overrun(size);
    if (g_guard_mode == 2) abort();
    /* With the page open, the repeated access succeeds and later ones raise no fault. In "count"
       mode a buffer thus adds one overrun however many elements are touched past its end, unless
       threads fault on it at the same moment. */
    mprotect(guard, page, PROT_READ | PROT_WRITE);
    return;
  }
  /* Not a buffer end: the fault goes to whoever handled it before. */
  sigaction(sig, &g_old_segv, NULL);
}

static void install_handler(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = on_segv;
  /* SA_SIGINFO selects the three-argument handler, which gets the faulting address in si_addr. */
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_old_segv);
}

/* Called by the driver when the memory object is destroyed, which can be later than
   clReleaseMemObject if queued commands still use it. Unmapping at release time could pull the
   pages from under a running kernel. */
static void CL_CALLBACK unmap_guarded(cl_mem m, void* slot) {
  (void)m;
  long i = (long)(size_t)slot;
  char* base = g_guards[i].base;
  size_t length = g_guards[i].length;
  /* Cleared first, so the handler no longer claims an address that the system may soon give to
     another mapping. base is cleared last and keeps the slot reserved until munmap is done. */
  __atomic_store_n(&g_guards[i].guard, (char*)NULL, __ATOMIC_SEQ_CST);
  munmap(base, length);
  __atomic_store_n(&g_guards[i].base, (char*)NULL, __ATOMIC_SEQ_CST);
}

/* A buffer of size s whose last byte lies before a closed page, or null
 * (then the caller makes an ordinary one). */
static cl_mem guarded_buffer(cl_context c, cl_mem_flags fl, size_t s, void* h, cl_int* e) {
  typedef cl_mem(CL_API_CALL * create_fn)(cl_context, cl_mem_flags, size_t, void*, cl_int*);
  typedef cl_int(CL_API_CALL * callback_fn)(cl_mem, void(CL_CALLBACK*)(cl_mem, void*), void*);
  create_fn create = (create_fn)real("clCreateBuffer");
  callback_fn on_release = (callback_fn)real("clSetMemObjectDestructorCallback");
  int mode = guard_mode();
  /* Zero sizes go to the driver to be judged. Memory the caller supplies cannot be moved in front
     of a guard page, and CL_MEM_ALLOC_HOST_PTR may not be combined with the CL_MEM_USE_HOST_PTR
     flag used below. */
  if (!create || !on_release || !mode || s == 0 || (fl & (CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR))) return NULL;
  /* A host pointer without the copy flag, or the flag without a pointer, is
   * the driver's to refuse. */
  if (!(fl & CL_MEM_COPY_HOST_PTR) != !h) return NULL;
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  /* Rounds up to whole pages. With 4096-byte pages, s = 5000 gives body = 8192 and a mapping of
     12288 with its guard page; the buffer then starts at offset 3192 and ends exactly at 8192. */
  const size_t body = (s + page - 1) / page * page;
  pthread_mutex_lock(&g_lock);
  long slot = -1;
  for (long i = 0; i < MAX_GUARDS && slot < 0; ++i)
    if (!g_guards[i].guard && !g_guards[i].base) slot = i;
  /* Reserves the slot under the lock, so the slow mapping and driver calls below can run without
     it. Each failure path from here on must set base back to null, or the slot is lost. */
  if (slot >= 0) g_guards[slot].base = (char*)MAP_FAILED; /* taken */
  pthread_mutex_unlock(&g_lock);
  if (slot < 0) return NULL;
  char* base = mmap(NULL, body + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED || mprotect(base + body, page, PROT_NONE) != 0) {
    if (base != MAP_FAILED) munmap(base, body + page);
    g_guards[slot].base = NULL;
    return NULL;
  }
  /* Aligned to the end, not the start, so that even one byte too many reaches the closed page. The
     slack lies in front of the buffer, where accesses go unnoticed. */
  char* host = base + body - s;
  if (h) memcpy(host, h, s);
  /* The contents were copied above, so the copy flag is dropped and the driver is told to use
     these pages as the buffer's storage. OpenCL does not allow both flags together. */
  cl_mem m = create(c, (fl & ~(cl_mem_flags)CL_MEM_COPY_HOST_PTR) | CL_MEM_USE_HOST_PTR, s, host, e);
  /* Returning null makes clCreateBuffer try again with the caller's own arguments, and that second
     result and error code are what the caller sees. */
  if (!m) {
    munmap(base, body + page);
    g_guards[slot].base = NULL;
    return NULL;
  }
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  /* Installed with the first guarded buffer, so a process that makes none keeps its own SIGSEGV
     action. It must be in place before the caller can run a kernel on the buffer. */
  pthread_once(&once, install_handler);
  g_guard_mode = mode;
  g_guards[slot].base = base;
  g_guards[slot].length = body + page;
  g_guards[slot].size = s;
  /* Publishes the entry: from here the handler recognises the page, so size and mode have to be
     set already. */
  __atomic_store_n(&g_guards[slot].guard, base + body, __ATOMIC_SEQ_CST);
  /* The slot number travels in the user-data pointer; unmap_guarded turns it back into an index. */
  on_release(m, unmap_guarded, (void*)(size_t)slot);
  return m;
}

cl_mem CL_API_CALL clCreateBuffer(cl_context c, cl_mem_flags fl, size_t s, void* h, cl_int* e) {
  REAL(cl_mem, clCreateBuffer, (cl_context, cl_mem_flags, size_t, void*, cl_int*));
  if (!f) return NULL;
  cl_mem made = guarded_buffer(c, fl, s, h, e);
  /* Reached when guarding is off, does not apply to these flags or could not be set up. Running
     out of slots or address space thus costs the check, not the buffer. */
  if (!made) made = f(c, fl, s, h, e);
  made_if(K_MEM, made);
  return made;
}

cl_int CL_API_CALL clEnqueueFillBuffer(cl_command_queue q, cl_mem b, const void* p, size_t ps, size_t o, size_t s,
                                       cl_uint n, const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueFillBuffer,
       (cl_command_queue, cl_mem, const void*, size_t, size_t, size_t, cl_uint, const cl_event*, cl_event*));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  cl_int st = f(q, b, p, ps, o, s, n, w, e);
  event_if(st, e);
  return st;
}

cl_int CL_API_CALL clReleaseMemObject(cl_mem m) {
  REAL(cl_int, clReleaseMemObject, (cl_mem));
  if (!f) return CL_INVALID_MEM_OBJECT;
  cl_int st = f(m);
  /* Counts the buffer as gone at release, independent of when the driver runs unmap_guarded for
     its pages. */
  released_if(K_MEM, st);
  return st;
}

cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s, const void* p,
                                        cl_uint n, const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueWriteBuffer,
       (cl_command_queue, cl_mem, cl_bool, size_t, size_t, const void*, cl_uint, const cl_event*, cl_event*));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  cl_int st = f(q, b, bl, o, s, p, n, w, e);
  event_if(st, e);
  return st;
}

cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s, void* p, cl_uint n,
                                       const cl_event* w, cl_event* e) {
  REAL(cl_int, clEnqueueReadBuffer,
       (cl_command_queue, cl_mem, cl_bool, size_t, size_t, void*, cl_uint, const cl_event*, cl_event*));
  if (!f) return CL_INVALID_COMMAND_QUEUE;
  cl_int st = f(q, b, bl, o, s, p, n, w, e);
  event_if(st, e);
  return st;
}

cl_int CL_API_CALL clWaitForEvents(cl_uint n, const cl_event* e) {
  REAL(cl_int, clWaitForEvents, (cl_uint, const cl_event*));
  return f ? f(n, e) : CL_INVALID_EVENT;
}

cl_int CL_API_CALL clReleaseEvent(cl_event e) {
  REAL(cl_int, clReleaseEvent, (cl_event));
  if (!f) return CL_INVALID_EVENT;
  cl_int st = f(e);
  released_if(K_EVENT, st);
  return st;
}

/* Passed through unchanged. Platforms repeated by OV_SHIM_PLATFORMS share one id, so each copy
   gives the same answers. */
cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id p, cl_platform_info i, size_t s, void* v, size_t* r) {
  REAL(cl_int, clGetPlatformInfo, (cl_platform_id, cl_platform_info, size_t, void*, size_t*));
  return f ? f(p, i, s, v, r) : CL_INVALID_PLATFORM;
}
