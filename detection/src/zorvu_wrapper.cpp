/*
 * Runs a segmentation model from a shared library opened with dlopen, looking up each entry point
 * by name when it is needed. The model must be initialised before an image is passed on, and since
 * a prediction carries only points and labels, the image has to be set first. The returned mask
 * becomes outlines: occupied pixels are cleared, the rest is traced and the longest outline comes
 * first.
 */
#include "sorbanet/zorvu_wrapper.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "xlog_stream.h"
#include "zorvu/ZorvuAPI.h"

namespace {
std::string dlText() {
  // dlerror returns null when no error is pending, and a std::string must not be built from a null
  // pointer.
  const char* e = dlerror();
  return e ? e : "";
}
}  // namespace

LibraryLoader::LibraryLoader(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_LAZY);
  if (!handle_) throw std::runtime_error("Failed to load library: " + dlText());
}

LibraryLoader::~LibraryLoader() {
  if (handle_) dlclose(handle_);
}

void* LibraryLoader::symbol(const char* name) const {
  // Drops any older error text, so that the message thrown below belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle_, name);
  if (!sym) throw std::runtime_error("Failed to load symbol: " + dlText());
  return sym;
}

ZorvuWrapper::~ZorvuWrapper() {
  // The model goes before the library: its clean-up may run library code, which must still be
  // mapped then.
  model_handle_.reset();
  loader_.reset();
}

void ZorvuWrapper::initModel() {
  // A call after success does nothing; after a failure initialized_ stays false, so calling again
  // retries the load.
  if (initialized_) return;
  try {
    loader_ = std::make_shared<LibraryLoader>(kZorvuEnginePath);
  } catch (const std::exception& e) {
    SLOG(3) << "Error: " << e.what();
  }
  if (!loaded()) {
    SLOG(3) << "Zorvu library not loaded, skipping zorvuInit.";
  } else {
    auto init = reinterpret_cast<ZORVU::InitFn*>(loader_->symbol("zorvuInit"));
    model_handle_ = init(model_path_);
  }
  if (!model_handle_) {
    initialized_ = false;
    SLOG(2) << "SAM model init failed.";
  } else {
    initialized_ = true;
    SLOG(1) << "SAM model initialized.";
  }
}

void ZorvuWrapper::samSetImage(const cv::Mat& image) {
  if (!initialized_) {
    SLOG(2) << "SAM model not initialized.";
    return;
  }
  if (!loaded()) {
    SLOG(3) << "Zorvu library not loaded, skipping ZorvuSAMSetImage.";
    return;
  }
  auto setImage = reinterpret_cast<ZORVU::SAMSetImageFn*>(loader_->symbol("zorvuSAMSetImage"));
  setImage(model_handle_, image);
}

cv::Mat ZorvuWrapper::samPredictMask(const std::vector<cv::Point>& points, std::vector<int> labels) {
  std::vector<std::pair<int, int>> prompts;
  prompts.reserve(points.size());
  for (const auto& p : points) prompts.emplace_back(p.x, p.y);
  const auto start = std::chrono::steady_clock::now();
  cv::Mat mask;
  if (!loaded()) {
    SLOG(3) << "Zorvu library not loaded, skipping zorvuSAMPredict.";
  } else {
    auto predict = reinterpret_cast<ZORVU::SAMPredictFn*>(loader_->symbol("zorvuSAMPredict"));
    std::shared_ptr<cv::Mat> result = predict(model_handle_, prompts, labels, true, false);
    if (!result || result->empty())
      SLOG(3) << "zorvuSAMPredict returned an empty result.";
    else
      mask = *result;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  SLOG(1) << "inference time: " << ms;
  return mask;
}

std::vector<std::vector<cv::Point>> ZorvuWrapper::samPredict(const std::vector<cv::Point>& points,
                                                             std::vector<int> labels, const cv::Mat& occupancy) {
  cv::Mat mask = samPredictMask(points, std::move(labels));
  std::vector<std::vector<cv::Point>> contours;
  if (mask.empty()) return contours;
  if (mask.type() != CV_8UC1) {
    // Contours are traced on a one-byte mask only.
    SLOG(3) << "zorvuSAMPredict returned an empty result.";
    return contours;
  }
  // An occupancy of another size or depth cannot be matched pixel to pixel.
  if (occupancy.rows == mask.rows && occupancy.cols == mask.cols && occupancy.depth() == CV_8U) {
    const int cn = occupancy.channels();
    for (int y = 0; y < mask.rows; ++y) {
      const uint8_t* o = occupancy.ptr<uint8_t>(y);
      uint8_t* m = mask.ptr<uint8_t>(y);
      for (int x = 0; x < mask.cols; ++x) {
        // One non-zero channel is enough to clear the pixel: with three channels, x = 2 looks at
        // bytes 6 to 8 of the row.
        for (int c = 0; c < cn; ++c)
          if (o[x * cn + c]) {
            m[x] = 0;
            break;
          }
      }
    }
  }
  // Outer borders only, so a hole inside the mask gives no outline. Every border pixel is kept,
  // which makes size() an outline length and not an area: a filled 10 x 10 square has 36 points.
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  std::sort(contours.begin(), contours.end(),
            [](const std::vector<cv::Point>& a, const std::vector<cv::Point>& b) { return a.size() > b.size(); });
  return contours;
}
