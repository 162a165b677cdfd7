// Pav8G kernel holder and SVM images.
#include "ov_pav8g_cl.h"

#include <utility>

#include "ov_image_filter_cl.h"
#include "ov_pav8g_kernels.h"

// Creates, tracks and frees the OpenCL objects that the GPU frame path keeps between frames, all
// in the context of the CL_CONTEXT singleton. Kernels come from its cache, while images and
// buffers belong to the holder. Both allocation steps first free what an earlier size left, so
// they can be called again, and the destructor frees the rest. MAPCPU and UNMAP share the table of
// mapped addresses, which lets the host read results and the device write the same image again.
cv::Mat createSVMMat(int rows, int cols, int type) {
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
  void* data = nullptr;
  if (bytes > 0) {
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    if (ctx->context() != nullptr) data = clSVMAlloc(ctx->context(), CL_MEM_READ_WRITE, bytes, 0);
    if (data == nullptr) cv::error(cv::Error::StsAssert, "total() == 0 || data != NULL", "Mat", __FILE__, __LINE__);
  }
  return cv::Mat(rows, cols, type, data);
}

namespace {

void FreeSvm(cv::Mat& m) {
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // clSVMFree does not wait for enqueued commands, so the queue must be done with the image by
  // now. Copies of the Mat header keep the old address and must be dropped by their owners, as
  // Holder does for the current images.
  if (m.data != nullptr && ctx->context() != nullptr) clSVMFree(ctx->context(), m.data);
  m = cv::Mat();
}

void Release(cl_mem& b) {
  if (b != nullptr) clReleaseMemObject(b);
  b = nullptr;
}

void Release(cl_event& e) {
  if (e != nullptr) clReleaseEvent(e);
  e = nullptr;
}

}  // namespace

// The kernel members are not released here, because they were fetched from the shared cache.
Pav8G_CL::~Pav8G_CL() {
  mapped.clear();
  for (cl_event* e : {&rgb_copy_event, &remap_event, &tof_copy_event, &split_event, &median_event, &rmfly_event,
                      &align_event, &refine_event})
    Release(*e);
  for (cv::Mat* m : {&tof_svm, &depth_svm, &rgb_svm, &rgb_remap_svm}) FreeSvm(*m);
  for (cl_mem* b : {&split_buf, &median_buf, &rmfly_buf, &align_buf, &lut0_buf, &lut1_buf, &ratio_buf, &ray_x_buf,
                    &ray_y_buf, &ray_z_buf, &map_x_buf, &map_y_buf})
    Release(*b);
}

std::string& Pav8G_CL::median_code() { return MedianProgramText(); }

std::string& Pav8G_CL::rmFlyPixel_code() { return RmFlyPixelProgramText(); }

int Pav8G_CL::BuildKernel(qv::pav8g::KernelId id) {
  static const char* const kMember[qv::pav8g::kKernelCount] = {"split_to_z_kernel", "split_kernel", "median_kernel",
                                                               "rmflypixel_kernel", "align_kernel", "refine_kernel",
                                                               "remap_kernel"};
  // The id indexes both this table and kMember, so the two must keep the order of KernelId;
  // otherwise a kernel lands in the wrong member or the log names the wrong one.
  cl_kernel* slots[qv::pav8g::kKernelCount] = {&split_to_z_kernel, &split_kernel,  &median_kernel, &rmflypixel_kernel,
                                               &align_kernel,      &refine_kernel, &remap_kernel};
  cl_kernel& slot = *slots[id];
  // A kernel already fetched is kept, so a repeated call costs nothing.
  if (slot != nullptr) return 0;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // Held over both adding and fetching, so that no other thread holding this mutex comes between
  // the two.
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  const qv::pav8g::Program& p = qv::pav8g::ProgramOf(id);
  ctx->addNewKernel(p.kernel, p.type, *p.text, p.options);
  slot = ctx->getKernel(p.kernel, p.type, p.options);
  if (slot == nullptr) {
    LOGE(kMember[id]);
    return -1;
  }
  return 0;
}

int Pav8G_CL::BuildKernels() {
  for (int i = 0; i < qv::pav8g::kKernelCount; ++i)
    if (BuildKernel(static_cast<qv::pav8g::KernelId>(i)) != 0) return -1;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  cl_device_svm_capabilities caps = 0;
  // If the query fails, fine_grained_svm keeps its value, false by default, and UNMAP then treats
  // the device as coarse-grained.
  if (ctx->device() != nullptr &&
      clGetDeviceInfo(ctx->device(), CL_DEVICE_SVM_CAPABILITIES, sizeof(caps), &caps, nullptr) == CL_SUCCESS)
    fine_grained_svm = (caps & CL_DEVICE_SVM_FINE_GRAIN_BUFFER) != 0;
  return 0;
}

int Pav8G_CL::Allocate(int tof_w, int tof_h, int rgb_w, int rgb_h, int type, int lut0_entries, int lut1_entries) {
  int r = AllocateImages(tof_w, tof_h, rgb_w, rgb_h, type);
  return r != 0 ? r : AllocateBuffers(tof_w, tof_h, rgb_w, rgb_h, lut0_entries, lut1_entries);
}

int Pav8G_CL::AllocateImages(int tof_w, int tof_h, int rgb_w, int rgb_h, int type) {
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  if (ctx->context() == nullptr) return -1;
  try {
    // A new image may get the address of a freed one; a leftover entry would make MAPCPU take it
    // for mapped and skip the mapping.
    mapped.clear();
    for (cv::Mat* m : {&tof_svm, &depth_svm, &rgb_svm, &rgb_remap_svm}) FreeSvm(*m);
    // Two subframes lie one above the other: for 640 x 480 this is 960 rows of 640 pixels at 4
    // bytes, 2457600 bytes.
    tof_svm = createSVMMat(2 * tof_h, tof_w, CV_16UC2);
    depth_svm = createSVMMat(rgb_h, rgb_w, CV_16UC1);
    rgb_svm = createSVMMat(rgb_h, rgb_w, type);
    rgb_remap_svm = createSVMMat(rgb_h, rgb_w, type);
  } catch (const cv::Exception& e) {
    LOGE(e.what());
    // Images made before the failure stay in their members until the next call or the destructor
    // frees them.
    return -26;
  }
  // The sizes are recorded only once all four images exist, since Serves compares them to decide
  // whether the holder still fits a frame.
  tof_width = tof_w;
  tof_height = tof_h;
  rgb_width = rgb_w;
  rgb_height = rgb_h;
  rgb_type = type;
  return 0;
}

int Pav8G_CL::AllocateBuffers(int tof_w, int tof_h, int rgb_w, int rgb_h, int lut0_entries, int lut1_entries) {
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  if (ctx->context() == nullptr) return -1;
  const size_t tof = static_cast<size_t>(tof_w) * tof_h, rgb = static_cast<size_t>(rgb_w) * rgb_h;
  // Depth buffers take 2 bytes a pixel, table entries 4. For 640 x 480, or 307200 pixels,
  // split_buf gets 614400 bytes and ratio_buf 1228800.
  const std::pair<cl_mem*, size_t> buffers[] = {{&split_buf, tof * 2},
                                                {&median_buf, tof * 2},
                                                {&rmfly_buf, tof * 2},
                                                {&align_buf, rgb * 2},
                                                {&lut0_buf, lut0_entries * sizeof(int32_t)},
                                                {&lut1_buf, lut1_entries * sizeof(int32_t)},
                                                {&ratio_buf, tof * sizeof(float)},
                                                {&ray_x_buf, tof * sizeof(float)},
                                                {&ray_y_buf, tof * sizeof(float)},
                                                {&ray_z_buf, tof * sizeof(float)},
                                                {&map_x_buf, rgb * sizeof(float)},
                                                {&map_y_buf, rgb * sizeof(float)}};
  for (const auto& b : buffers) {
    Release(*b.first);
    // OpenCL refuses a buffer of size zero, so such a slot stays null after its old buffer was
    // released.
    if (b.second == 0) continue;
    cl_int err = CL_SUCCESS;
    *b.first = clCreateBuffer(ctx->context(), CL_MEM_READ_WRITE, b.second, nullptr, &err);
    if (err != CL_SUCCESS || *b.first == nullptr) {
      LOGE("clCreateBuffer failed: ", err);
      return -26;
    }
  }
  // RunFrame passes these entry counts to the split_to_z kernel along with the tables.
  lut0_size = lut0_entries;
  lut1_size = lut1_entries;
  return 0;
}

void Pav8G_CL::MAPCPU(cv::Mat& image) {
  void* p = image.data;
  auto it = mapped.find(p);
  if (it != mapped.end() && it->second) return;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // The map call blocks, so the pixels are ready for the host when it returns.
  if (ctx->cmdque() != nullptr)
    clEnqueueSVMMap(ctx->cmdque(), CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, p, image.total() * image.elemSize(), 0, nullptr,
                    nullptr);
  mapped[p] = true;
}

void Pav8G_CL::UNMAP(cv::Mat& image) {
  if (fine_grained_svm) return;
  auto it = mapped.find(image.data);
  if (it == mapped.end() || !it->second) return;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  if (ctx->cmdque() != nullptr) clEnqueueSVMUnmap(ctx->cmdque(), image.data, 0, nullptr, nullptr);
  // Forgetting the address makes the next MAPCPU map the image again, which the host needs after
  // the device has written it.
  mapped.erase(it);
}
