// The kernel holder of the all-GPU Pav8G frame path: compiled kernels,
// device buffers, shared-virtual-memory images and command events kept
// between frames. Internal to libKarvond.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"
#include "ov_pav8g_kernels.h"

namespace qv {
class IntrInfo;
class WigglingParam;
}  // namespace qv

// An image whose pixels lie in OpenCL shared virtual memory: continuous, no
// allocator, no reference counter (the pixels belong to whoever made it and
// are freed with clSVMFree). A failed allocation of a non-empty image raises
// the OpenCV error "total() == 0 || data != NULL".
cv::Mat createSVMMat(int rows, int cols, int type);

class Pav8G_CL : public Kernel_Param {
 public:
  ~Pav8G_CL() override;

  // The depth filters' median and flying-pixel programs.
  static std::string& median_code();
  static std::string& rmFlyPixel_code();

  // Fetches the seven kernels from the kernel cache (adding them first);
  // 0, or -1 when one cannot be built.
  int BuildKernels();
  // Fetches one kernel into its member; 0, or -1 after logging the member's name.
  int BuildKernel(qv::pav8g::KernelId id);
  // Makes the images and buffers of one frame size (ToF input of two stacked
  // frequencies, two channels; colour input of `rgb_type`); 0, -26 when an
  // allocation fails (everything made so far is freed with the holder).
  int Allocate(int tof_width, int tof_height, int rgb_width, int rgb_height, int rgb_type, int lut0_entries,
               int lut1_entries);
  // The two halves of Allocate: the four SVM images, then the device buffers.
  int AllocateImages(int tof_width, int tof_height, int rgb_width, int rgb_height, int rgb_type);
  int AllocateBuffers(int tof_width, int tof_height, int rgb_width, int rgb_height, int lut0_entries, int lut1_entries);
  // Host access to an SVM image; each address is mapped once.
  void MAPCPU(cv::Mat& image);
  // Before the device writes an image again: on a device with coarse-grained
  // SVM a mapped image is unmapped (and forgotten); fine-grained SVM needs nothing.
  void UNMAP(cv::Mat& image);

  cl_kernel split_to_z_kernel = nullptr, split_kernel = nullptr, median_kernel = nullptr, rmflypixel_kernel = nullptr,
            align_kernel = nullptr, refine_kernel = nullptr, remap_kernel = nullptr;
  cl_event rgb_copy_event = nullptr, remap_event = nullptr, tof_copy_event = nullptr, split_event = nullptr,
           median_event = nullptr, rmfly_event = nullptr, align_event = nullptr, refine_event = nullptr;
  cv::Mat tof_svm, depth_svm, rgb_svm, rgb_remap_svm;
  cl_mem split_buf = nullptr, median_buf = nullptr, rmfly_buf = nullptr, align_buf = nullptr, lut0_buf = nullptr,
         lut1_buf = nullptr, ratio_buf = nullptr, ray_x_buf = nullptr, ray_y_buf = nullptr, ray_z_buf = nullptr,
         map_x_buf = nullptr, map_y_buf = nullptr;
  int32_t lut0_size = 0, lut1_size = 0;
  std::unordered_map<void*, bool> mapped;
  bool fine_grained_svm = false;

  // What the static tables were uploaded from: a handle whose camera model,
  // wiggling calibration, frequencies or sizes differ needs a new holder.
  std::weak_ptr<qv::IntrInfo> uploaded_intr;
  std::weak_ptr<qv::WigglingParam> uploaded_wiggling;
  int32_t uploaded_freq1 = 0, uploaded_freq2 = 0;
  int tof_width = 0, tof_height = 0, rgb_width = 0, rgb_height = 0, rgb_type = -1;
};
