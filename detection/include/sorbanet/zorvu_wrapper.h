// Point-prompted segmentation through the inference engine library, bound
// at run time by path: the detectors never link against the engine.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Engine library and the SAM weight folder the owning detectors start with.
inline constexpr const char* kZorvuEnginePath = "/usr/local/lib/libZorvu.so";
inline constexpr const char* kDefaultSamWeightPath = "/root/sam/rk_edge_sam_zorvu_rkv2_weight";

// Holds one dlopen handle; throws when the library cannot be opened.
class LibraryLoader {
 public:
  explicit LibraryLoader(const std::string& path);
  ~LibraryLoader();
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;
  void* handle() const { return handle_; }
  // The named entry point; throws std::runtime_error("Failed to load symbol: ...").
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

class ZorvuWrapper {
 public:
  ZorvuWrapper() = default;
  ZorvuWrapper(const ZorvuWrapper&) = default;
  ZorvuWrapper& operator=(const ZorvuWrapper&) = default;
  // The handle's deleter lives in the engine library: release it before
  // the library can be closed.
  ~ZorvuWrapper();
  void initModel();
  void samSetImage(const cv::Mat& image);
  cv::Mat samPredictMask(const std::vector<cv::Point>& points, std::vector<int> labels);
  std::vector<std::vector<cv::Point>> samPredict(const std::vector<cv::Point>& points, std::vector<int> labels,
                                                 const cv::Mat& occupancy);

  std::string model_path_;
  bool initialized_ = false;
  std::shared_ptr<void> model_handle_;
  std::shared_ptr<LibraryLoader> loader_;

 private:
  bool loaded() const { return loader_ && loader_->handle(); }
};
