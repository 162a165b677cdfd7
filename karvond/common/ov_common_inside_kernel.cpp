// Kernel wrapper base: a private clone of a cached kernel, matrices bound
// without copies when they live in SVM, private SVM copies otherwise.
#include <cmath>

#include "ov_common_inside.h"

// Lets a caller bind arguments to one kernel, run it and collect its images. Init must succeed
// first, since binding and running use the clone it stores; then come the Set calls, RunKernel,
// which only queues the work, and GetOutputImage, which waits for it. An image already in SVM is
// shared through its slot, while other images go through a private SVM matrix that is copied
// before or after the run. The calls that bind, run or deliver hold the context's mutex. Without a
// valid GPU at construction, impl stays null and they return an error.
struct Kernel_Param::Impl {
  // Indexed by kernel argument number. These blocks belong to the wrapper and are freed in its
  // destructor.
  std::vector<CL_ImageBuffer> arg_buffers;
  // Also indexed by argument number. A slot holds a reference to the caller's pixels or a private
  // SVM matrix, and so keeps the memory alive while the kernel uses it.
  std::vector<cv::Mat> image_slots;
  // Kept at the length of image_slots. True means that the kernel writes to a private matrix and
  // GetOutputImage must copy the pixels back.
  std::vector<bool> private_output;
  cl_kernel kernel = nullptr;
  std::string kernel_name;

  // Called when binding an argument fails: it gives the bound matrices back to the host, so the
  // caller can read its images again.
  void ResetCpuMem() {
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    for (auto& s : image_slots)
      if (HasPixels(s)) ctx->MapToCPUMem(s);
  }
  static bool HasPixels(const cv::Mat& m) { return m.data != nullptr && m.dims > 0 && m.total() > 0; }
};

namespace {
std::string SizeText(const cv::Mat& m) { return "[" + std::to_string(m.cols) + " x " + std::to_string(m.rows) + "]"; }
}  // namespace

Kernel_Param::Kernel_Param() {
  impl = nullptr;
  usable = false;
  if (is_gpu_valid.load(std::memory_order_acquire) == 1) {
    impl = new Impl();
    usable = true;
    // Counts wrappers that have an Impl, and the destructor subtracts under the same condition.
    // Shutdown keeps the queue while the count is above 0.
    CL_CONTEXT::GetInstance()->wrapper_count.fetch_add(1);
  }
}

Kernel_Param::~Kernel_Param() {
  if (impl == nullptr) return;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  for (auto& b : impl->arg_buffers) {
    if (b.svm_ptr) clSVMFree(ctx->context(), b.svm_ptr);
    b.svm_ptr = nullptr;
    b.size = 0;
  }
  if (impl->kernel) clReleaseKernel(impl->kernel);
  delete impl;
  impl = nullptr;
  ctx->wrapper_count.fetch_sub(1);
}

int Kernel_Param::Init(std::string& source, std::string name, std::string options, std::string tag) {
  if (impl == nullptr) return -1;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  LOGD("func_name ", name);
  // The result is not checked because the lookup that follows shows whether the kernel exists.
  ctx->addNewKernel(name, tag, source, options);
  cl_kernel cached = ctx->getKernel(name, tag, options);
  if (cached == nullptr) {
    usable = false;
    LOGE("add kernel failed");
    return -1;
  }
  impl->kernel_name = name;
  // A repeated Init drops the old clone with its bound arguments, so they must be set again.
  if (impl->kernel) {
    clReleaseKernel(impl->kernel);
    impl->kernel = nullptr;
  }
  cl_int err = CL_SUCCESS;
  // Arguments are part of a kernel object's state. With a clone, two wrappers of the same kernel
  // do not overwrite each other's arguments.
  cl_kernel clone = clCloneKernel(cached, &err);
  // The null test is needed besides err: if the runtime lacks clCloneKernel, the loader returns
  // null and leaves err at CL_SUCCESS.
  if (err != CL_SUCCESS || clone == nullptr) {
    if (clone) clReleaseKernel(clone);
    LOGE("clCloneKernel failed: ", err);
    return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  }
  impl->kernel = clone;
  return 0;
}

int Kernel_Param::SetKernelArg(int index, size_t size, const void* value) {
  if (impl == nullptr || index < 0) return OV_E_INPUT_ILLEGAL;
  std::lock_guard<std::recursive_mutex> lk(CL_CONTEXT::GetInstance()->cl_mutex);
  // OpenCL copies the value during this call, so the caller may reuse its memory afterwards.
  cl_int st = clSetKernelArg(impl->kernel, static_cast<cl_uint>(index), size, value);
  if (st != CL_SUCCESS) {
    impl->ResetCpuMem();
    LOGE("func ", impl->kernel_name, " set ", index, " arg failed. errnum", st);
    return -1;
  }
  return 0;
}

int Kernel_Param::SetKernelPtr(int index, size_t size, const void* data, int access) {
  if (impl == nullptr || index < 0) return OV_E_INPUT_ILLEGAL;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  // Resizing can move the entries, so the reference to one of them is taken afterwards.
  if (impl->arg_buffers.size() <= static_cast<size_t>(index)) impl->arg_buffers.resize(index + 1);
  CL_ImageBuffer& buf = impl->arg_buffers[index];
  // A buffer of the same size is reused and just refilled, which saves an allocation on repeated
  // runs.
  if (buf.size != size) {
    int r = ctx->CreateBuffer(&buf, static_cast<int32_t>(size), access);
    if (r != 0) {
      LOGE("ERROR:", r);
      return r;
    }
  }
  int r = ctx->CopyBuffer(data, buf, access);
  if (r != 0) {
    LOGE("ERROR:", r);
    return r;
  }
  cl_int st = clSetKernelArgSVMPointer(impl->kernel, static_cast<cl_uint>(index), buf.svm_ptr);
  if (st != CL_SUCCESS) {
    impl->ResetCpuMem();
    LOGE("func ", impl->kernel_name, " set ", index, " arg failed. errnum", st);
    return -1;
  }
  return 0;
}

int Kernel_Param::SetInputImage(cv::Mat& image, int index, int access) {
  OvTime timer;
  if (impl == nullptr || index < 0) return OV_E_INPUT_ILLEGAL;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  LOGD("[", image.cols, " x ", image.rows, "]", " index:", index);
  if (!Impl::HasPixels(image)) {
    LOGE("OpenCL image input empty.", index);
    return OV_E_INPUT_ILLEGAL;
  }
  // The kernel receives a bare pointer without a row step, so gaps between rows would go
  // unnoticed.
  if (!image.isContinuous()) {
    LOGE("OpenCL image input must be continuous.", index);
    return OV_E_INPUT_ILLEGAL;
  }
  if (impl->image_slots.size() <= static_cast<size_t>(index)) {
    impl->image_slots.resize(index + 1);
    impl->private_output.resize(index + 1, false);
  }
  // Cleared first, so that an index once used for a private output is not copied back after being
  // bound directly.
  impl->private_output[index] = false;
  cv::Mat& slot = impl->image_slots[index];
  if (ctx->MapToGPUMem(image) == 0) {
    // Shares the pixels and adds a reference. The block now belongs to the device until it is
    // mapped back to the host.
    slot = image;
  } else {
    // A private matrix is filled before the run or copied out after it, but not both, so
    // read-write access needs an SVM matrix.
    if (access == OV_CL_READ_WRITE) {
      LOGI("not support read write cpu memory");
      return OV_E_INPUT_ILLEGAL;
    }
    try {
      if (slot.rows != image.rows || slot.cols != image.cols || slot.type() != image.type() || slot.dims > 2) {
        LOGD("new memory ", index, ":", SizeText(slot), "!=", SizeText(image));
        // Comes from the default allocator installed by SetGpu. If that had to fall back to
        // ordinary memory, the hand-over below returns -1 and the call ends.
        slot = cv::Mat(image.rows, image.cols, image.type());
        int r = ctx->MapToGPUMem(slot);
        if (r != 0) {
          LOGE("ERROR:", r);
          return r;
        }
      }
      if (access == OV_CL_READ_ONLY) {
        // The host must own the slot during the copy, and the device must own it again before the
        // kernel reads it.
        int r = ctx->MapToCPUMem(slot);
        if (r != 0) {
          LOGE("ERROR:", r);
          return r;
        }
        image.copyTo(slot);
        r = ctx->MapToGPUMem(slot);
        if (r != 0) {
          LOGE("ERROR:", r);
          return r;
        }
        LOGD("copy image index: ", index, " ", timer.GetTotalTime(), "ms");
      } else if (access == OV_CL_WRITE_ONLY) {
        impl->private_output[index] = true;
        // A reused slot was handed back to the host by the last delivery; the
        // kernel may only write it, and the next delivery only waits for the
        // kernel, once it belongs to the device again.
        int r = ctx->MapToGPUMem(slot);
        if (r != 0) {
          LOGE("ERROR:", r);
          return r;
        }
      }
    } catch (const cv::Exception& e) {
      LOGE(e.what());
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    } catch (...) {
      LOGE("unknow error");
      return OV_ERROR;
    }
  }
  cl_int st = clSetKernelArgSVMPointer(impl->kernel, static_cast<cl_uint>(index), slot.data);
  if (st != CL_SUCCESS) {
    impl->ResetCpuMem();
    LOGE("clSetKernelArgSVMPointer ", st);
    return -1;
  }
  return 0;
}

int Kernel_Param::GetOutputImage(cv::Mat& out, int index, int, bool) {
  OvTime timer;
  if (impl == nullptr) return OV_E_INPUT_ILLEGAL;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  if (index < 0 || static_cast<size_t>(index) >= impl->image_slots.size() ||
      !Impl::HasPixels(impl->image_slots[index])) {
    LOGE("input argc not correct. size=", impl->image_slots.size(), ", argc=", index);
    return OV_E_INPUT_ILLEGAL;
  }
  cv::Mat& slot = impl->image_slots[index];
  if (!Impl::HasPixels(out)) {
    // An empty output takes a reference to the slot's pixels; the map further down then makes them
    // readable.
    if (&out != &slot) out = slot;
  } else if (impl->private_output[index]) {
    // With another size copyTo would allocate new memory for out, and the caller's own buffer
    // would not receive the result.
    if (out.rows != slot.rows || out.cols != slot.cols) {
      LOGE("image size not match.", SizeText(out), "!=", SizeText(slot));
      return OV_E_INPUT_ILLEGAL;
    }
    // The blocking map waits for the queued kernel, so the copy sees finished pixels.
    int r = ctx->MapToCPUMem(slot);
    if (r != 0) {
      LOGE("ERROR:", r);
      return r;
    }
    try {
      slot.copyTo(out);
    } catch (const cv::Exception& e) {
      LOGE(e.what());
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    } catch (...) {
      LOGE("unknow error");
      return OV_ERROR;
    }
    LOGD("copy image index:", index, " ", timer.GetTotalTime(), "ms");
    return 0;
  }
  // For an output bound directly, or just made to share the slot, the map is the whole delivery
  // and no pixels are copied.
  if (ctx->MapToCPUMem(out) == 0) return 0;
  int r = ctx->MapToCPUMem(slot);
  if (r != 0) {
    LOGE("ERROR:", r);
    return r;
  }
  out = slot;
  return 0;
}

cl_kernel Kernel_Param::KernelObject() const { return impl ? impl->kernel : nullptr; }

int Kernel_Param::RunKernel(size_t local_x, size_t local_y, size_t global_x, size_t global_y) {
  if (impl == nullptr) return OV_E_INPUT_ILLEGAL;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  LOGD("run");
  // Also keeps the rounding below from dividing by zero.
  if (global_x == 0 || local_x == 0) return OV_E_INPUT_ILLEGAL;
  size_t global[2];
  size_t local[2];
  cl_uint dims;
  // If either y size is 0 the kernel runs in one dimension.
  if (global_y != 0 && local_y != 0) {
    dims = 2;
    local[0] = local_x;
    local[1] = local_y;
    // The global size is rounded up to a multiple of the local size: 100 with local 16 gives 115 /
    // 16 * 16 = 112. Ids 100 to 111 therefore run as well, and the kernel has to bound them
    // itself.
    global[0] = (global_x + local_x - 1) / local_x * local_x;
    global[1] = (global_y + local_y - 1) / local_y * local_y;
  } else {
    dims = 1;
    local[0] = local_x;
    global[0] = (global_x + local_x - 1) / local_x * local_x;
  }
  // Returns once the kernel is queued, so 0 does not mean that it has finished.
  cl_int st = clEnqueueNDRangeKernel(ctx->cmdque(), impl->kernel, dims, nullptr, global, local, 0, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    LOGE("func ", impl->kernel_name, " queuing kernel for execution.", st);
    return -1;
  }
  return 0;
}
