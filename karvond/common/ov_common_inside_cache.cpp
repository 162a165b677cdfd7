// Kernel cache of the OpenCL context and the on-disk cache of compiled
// program binaries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ov_common_inside.h"

// Turns OpenCL C source into kernels and keeps the results at two levels: kernels in a map in
// memory, and program binaries in disk files named by a hash of source and options. addNewKernel
// drives the path: it looks in the map, then calls CreateProgram, which tries the disk file first
// and compiles the source only on a miss, writing the new binary back. getKernel is a pure lookup
// and builds nothing. The map is read and filled under the context's recursive mutex. Its key is
// name, tag and options without the source text, so different sources need different names or
// tags.
uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  uint64_t h = seed ^ (len * m);
  const unsigned char* data = static_cast<const unsigned char*>(key);
  // Whole 8-byte words end here: for len 19 the loop takes 16 bytes and leaves a tail of 3.
  const unsigned char* end = data + (len & ~static_cast<size_t>(7));
  for (; data != end; data += 8) {
    uint64_t k = 0;
    for (int i = 7; i >= 0; --i) k = (k << 8) | data[i];  // little-endian word
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const size_t tail = len & 7;
  if (tail != 0) {
    uint64_t t = 0;
    // After the loop data points at the tail, so three bytes b0 b1 b2 become b0 | b1 << 8 | b2 <<
    // 16.
    for (int i = static_cast<int>(tail) - 1; i >= 0; --i) t = (t << 8) | data[i];
    h ^= t;
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// The hash covers the source as passed in, before ProcessLineBreaks, and the options, so a change
// in either leads to another file.
std::string ProgramCacheName(const std::string& source, const std::string& options) {
  const std::string joined = source + options;
  return std::to_string(MurmurHash64A(joined.data(), joined.size(), 0xc70f6907ULL));
}

std::string ProcessLineBreaks(const std::string& in) {
  std::string t = in;
  size_t pos = 1;
  while (pos < t.size()) {
    size_t p = t.find('#', pos);
    if (p == std::string::npos) break;
    // "##" is the token-pasting operator; a line break inside it would break the macro, so both
    // characters are stepped over.
    if (p + 1 < t.size() && t[p + 1] == '#') {
      pos = p + 2;
    } else {
      t.insert(p, 1, '\n');
      // The insertion moved '#' to p + 1. Resuming behind it keeps the loop from finding the same
      // '#' again.
      pos = p + 3;
    }
  }
  pos = 1;
  while (pos < t.size()) {
    size_t p = t.find("__kernel", pos);
    if (p == std::string::npos) break;
    t.insert(p, 1, '\n');
    // The keyword now fills p + 1 to p + 8, so the search resumes beyond it.
    pos = p + 10;
  }
  pos = 1;
  while (pos < t.size()) {
    size_t p = t.find('}', pos);
    if (p == std::string::npos) break;
    // The break goes behind the brace and the search resumes on it, so "a}}" becomes "a}\n}\n".
    t.insert(p + 1, 1, '\n');
    pos = p + 1;
  }
  return t;
}

namespace {

// Replaces the file at path in one step, so readers never see a partial
// binary. Returns false when it could not be written.
bool WriteFileAtomically(const std::string& path, const void* data, size_t len) {
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep writers in other processes and threads off this temporary file. It
  // lies beside the target because rename is atomic only within one file system.
  const std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    len -= static_cast<size_t>(n);
  }
  // A delayed write error can surface only at close, so it too prevents the rename.
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// Cached binaries are native code: only files that are ours and that no one
// else can write are trusted.
bool CacheFileTrusted(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;  // missing: LoadBinFile reports it
  // lstat does not follow links, so a symbolic link fails the regular-file test.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LOGW("ignore untrusted cl cache ", path);
    return false;
  }
  return true;
}

}  // namespace

// On failure program is left untouched, so the null set by CreateProgram stays null and the source
// is compiled instead.
bool CreateProgramFromCache(const std::string& path, cl_program& program, const std::string& options) {
  if (IsGpuEnable() != 1) return false;
  if (!CacheFileTrusted(path)) return false;
  std::vector<uint8_t> bin;
  if (LoadBinFile(path, bin) != 0) return false;
  // CreateProgram leaves an empty file after a failed build; it counts as a miss.
  if (bin.empty()) {
    LOGD("cl program is null");
    return false;
  }
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  cl_device_id dev = ctx->device();
  const size_t len = bin.size();
  const unsigned char* ptr = bin.data();
  cl_int err = CL_SUCCESS;
  cl_program p = clCreateProgramWithBinary(ctx->context(), 1, &dev, &len, &ptr, nullptr, &err);
  if (p == nullptr) {
    LOGE("CreateProgramFromCache", "create failed", err);
    return false;
  }
  // A program made from a binary must still be built before kernels can be created from it.
  cl_int st = clBuildProgram(p, 0, nullptr, options.c_str(), nullptr, nullptr);
  if (st != CL_SUCCESS) {
    LOGE("CreateProgramFromCache", "build failed");
    clReleaseProgram(p);
    return false;
  }
  program = p;
  return true;
}

// Releases the program passed in, so it must be null or a reference the caller owns. It is null
// again after any failed build.
void CreateProgram(std::string& source, cl_program& program, const std::string& options) {
  if (IsGpuEnable() != 1) return;
  if (program != nullptr) clReleaseProgram(program);
  program = nullptr;
  const std::string cache_path = qv::G_QV_CL_CACHE_PATH + ProgramCacheName(source, options);
  if (CreateProgramFromCache(cache_path, program, options)) return;

  std::string text = source;
  if (text.find("do not process this cl file!") == std::string::npos) text = ProcessLineBreaks(text);

  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  LOGI("create program ");
  const char* src = text.c_str();
  cl_program p = clCreateProgramWithSource(ctx->context(), 1, &src, nullptr, nullptr);
  if (p == nullptr) {
    LOGE("Failed to create CL program from source.");
  } else {
    cl_int st = clBuildProgram(p, 0, nullptr, options.c_str(), nullptr, nullptr);
    if (st != CL_SUCCESS) {
      std::vector<char> log(16384, 0);
      cl_device_id dev = ctx->device();
      // The size passed is one less than the buffer, so the last byte stays zero and ends the text
      // for "%s".
      clGetProgramBuildInfo(p, dev, CL_PROGRAM_BUILD_LOG, log.size() - 1, log.data(), nullptr);
      std::fprintf(stderr, "%s\n", log.data());
      LOGE("Failed to build program: ", st);
      clReleaseProgram(p);
    } else {
      size_t size = 0;
      // One size and one pointer are enough because the context is created with a single device.
      clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr);
      std::vector<unsigned char> bin(size, 0);
      unsigned char* bp = bin.data();
      if (size > 0) clGetProgramInfo(p, CL_PROGRAM_BINARIES, sizeof(bp), &bp, nullptr);
      // The result is not needed: if the write fails, the program is still usable and the next
      // process compiles again.
      WriteFileAtomically(cache_path, bin.data(), bin.size());
      LOGI("new cl cache generated. save cache:", cache_path);
      program = p;
      return;
    }
  }
  // Reached when creation or building failed. The processed text goes to a fixed name that the
  // next failure overwrites, and the cache entry becomes empty.
  WriteFileAtomically(qv::G_QV_CL_CACHE_PATH + "/cl_func.txt", text.data(), text.size());
  WriteFileAtomically(cache_path, "", 0);
}

cl_kernel CL_CONTEXT::getKernel(const std::string& name, const std::string& tag, const std::string& options) {
  std::lock_guard<std::recursive_mutex> lk(cl_mutex);
  auto it = kernel_cache.find(name + tag + options);
  if (it == kernel_cache.end()) {
    LOGD("kernel is null");
    return nullptr;
  }
  // The handle is not retained for the caller. Kernel_Param::Init clones it rather than binding
  // arguments to the shared object.
  return it->second;
}

int CL_CONTEXT::addNewKernel(const std::string& name, const std::string& tag, std::string& source,
                             const std::string& options) {
  if (IsGpuEnable() != 1) return -1;
  if (source.empty()) {
    LOGE("input code empty ", name);
    return OV_E_INPUT_ILLEGAL;
  }
  std::lock_guard<std::recursive_mutex> lk(cl_mutex);
  // The recursive mutex lets getKernel lock again. Holding it through the build keeps two threads
  // from compiling the same kernel.
  if (getKernel(name, tag, options) != nullptr) return 0;
  cl_program program = nullptr;
  CreateProgram(source, program, options);
  if (program == nullptr) {
    LOGE("create program failed. ", name);
    return -1;
  }
  LOGI("create kernel ", name);
  cl_int st = CL_SUCCESS;
  cl_kernel k = clCreateKernel(program, name.c_str(), &st);
  // The kernel holds its own reference to the program, so ours can go at once.
  clReleaseProgram(program);
  if (k == nullptr) {
    LOGE("create kernel failed ", name, "[", st, "]");
    return -1;
  }
  kernel_cache[name + tag + options] = k;
  return 0;
}
