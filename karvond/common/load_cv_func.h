// Eight OpenCV operations called through replaceable function objects: by
// default the linked OpenCV, after SetLoadOpenCV the outside build
// "libopencv_world.so" for every symbol it exports.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ov_common_function.h"

extern std::function<void(cv::InputArray, cv::OutputArray, cv::InputArray, cv::InputArray, int, int, const cv::Scalar&)>
    cv_remap;
extern std::function<cv::Mat(cv::InputArray, int)> cv_imdecode;
extern std::function<bool(const std::string&, cv::InputArray)> cv_imwrite;
extern std::function<void(cv::InputArray, cv::OutputArray, cv::Size, double, double, int)> cv_resize;
extern std::function<void(cv::InputArray, cv::OutputArray, int)> cv_rotate;
extern std::function<void(cv::InputArray, cv::OutputArray, int)> cv_cvtColor;
extern std::function<cv::Scalar(cv::InputArray)> cv_mean;
extern std::function<void(cv::InputArray, cv::OutputArray, int)> cv_medianBlur;

// The linked OpenCV's median, remap and imdecode, the defaults of
// cv_medianBlur, cv_remap and cv_imdecode (an outside build bound by
// SetLoadOpenCV replaces them).
using MedianBlurFn = void (*)(cv::InputArray, cv::OutputArray, int);
MedianBlurFn BuiltinMedianBlur();
using RemapFn = void (*)(cv::InputArray, cv::OutputArray, cv::InputArray, cv::InputArray, int, int, const cv::Scalar&);
RemapFn BuiltinRemap();
using ImdecodeFn = cv::Mat (*)(cv::InputArray, int);
ImdecodeFn BuiltinImdecode();

// (short name, exported symbol) in binding order.
extern const std::vector<std::pair<std::string, std::string>> func_syms;

class LibOpenCVLoader {
 public:
  static LibOpenCVLoader* GetInstance(const std::vector<std::string>& names);
  ~LibOpenCVLoader();
  void* handle() const { return handle_; }

 private:
  explicit LibOpenCVLoader(const std::vector<std::string>& names);
  void load_all_func();
  void* handle_ = nullptr;
};

extern "C" OV_EXPORT int SetLoadOpenCV(bool enable);
