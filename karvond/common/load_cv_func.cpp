/*
 * Routes a set of OpenCV calls through global function objects that can be switched at run time to
 * a separately loaded library. They start on wrappers around the linked-in OpenCV. SetLoadOpenCV
 * creates one process-wide loader, which opens a library, looks up each function by its mangled
 * name and replaces the matching object; a function that isn't found keeps its wrapper. The loader
 * puts the wrappers back before it closes the library. The swap takes no lock, so it has to happen
 * while no other thread is calling through the objects.
 */
#include "load_cv_func.h"

#include <dlfcn.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {
// The wrappers supply the arguments that the function objects leave out, and give the destructor a
// plain function to put back.
void builtin_remap(cv::InputArray src, cv::OutputArray dst, cv::InputArray m1, cv::InputArray m2, int interp,
                   int border, const cv::Scalar& value) {
  cv::remap(src, dst, m1, m2, interp, border, value);
}
cv::Mat builtin_imdecode(cv::InputArray buf, int flags) { return cv::imdecode(buf, flags); }
bool builtin_imwrite(const std::string& f, cv::InputArray img) { return cv::imwrite(f, img, std::vector<int>()); }
void builtin_resize(cv::InputArray src, cv::OutputArray dst, cv::Size size, double fx, double fy, int interp) {
  cv::resize(src, dst, size, fx, fy, interp);
}
void builtin_rotate(cv::InputArray src, cv::OutputArray dst, int code) { cv::rotate(src, dst, code); }
// The 0 lets OpenCV derive the number of output channels from the code.
void builtin_cvtColor(cv::InputArray src, cv::OutputArray dst, int code) { cv::cvtColor(src, dst, code, 0); }
cv::Scalar builtin_mean(cv::InputArray src) { return cv::mean(src); }
void builtin_medianBlur(cv::InputArray src, cv::OutputArray dst, int k) { cv::medianBlur(src, dst, k); }
}  // namespace

// These objects are filled during static initialisation, so a static initialiser elsewhere in the
// program can't rely on them being set yet.
std::function<void(cv::InputArray, cv::OutputArray, cv::InputArray, cv::InputArray, int, int, const cv::Scalar&)>
    cv_remap = builtin_remap;
std::function<cv::Mat(cv::InputArray, int)> cv_imdecode = builtin_imdecode;
std::function<bool(const std::string&, cv::InputArray)> cv_imwrite = builtin_imwrite;
std::function<void(cv::InputArray, cv::OutputArray, cv::Size, double, double, int)> cv_resize = builtin_resize;
std::function<void(cv::InputArray, cv::OutputArray, int)> cv_rotate = builtin_rotate;
std::function<void(cv::InputArray, cv::OutputArray, int)> cv_cvtColor = builtin_cvtColor;
std::function<cv::Scalar(cv::InputArray)> cv_mean = builtin_mean;
std::function<void(cv::InputArray, cv::OutputArray, int)> cv_medianBlur = builtin_medianBlur;

// Returns the linked-in version, whatever cv_medianBlur points to at the moment.
MedianBlurFn BuiltinMedianBlur() { return builtin_medianBlur; }
RemapFn BuiltinRemap() { return builtin_remap; }
ImdecodeFn BuiltinImdecode() { return builtin_imdecode; }

// The first string must match a branch in load_all_func, the second is the exported C++ symbol.
// Symbols encode the parameter types, so a library with another signature fails the lookup. They
// don't encode the return type, which the cast must get right.
const std::vector<std::pair<std::string, std::string>> func_syms = {
    {"remap", "_ZN2cv5remapERKNS_11_InputArrayERKNS_12_OutputArrayES2_S2_iiRKNS_7Scalar_IdEE"},
    {"imdecode", "_ZN2cv8imdecodeERKNS_11_InputArrayEi"},
    {"imwrite",
     "_ZN2cv7imwriteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayERKSt6vectorIiSaIiEE"},
    {"resize", "_ZN2cv6resizeERKNS_11_InputArrayERKNS_12_OutputArrayENS_5Size_IiEEddi"},
    {"rotate", "_ZN2cv6rotateERKNS_11_InputArrayERKNS_12_OutputArrayEi"},
    {"cvtColor", "_ZN2cv8cvtColorERKNS_11_InputArrayERKNS_12_OutputArrayEii"},
    {"mean", "_ZN2cv4meanERKNS_11_InputArrayES2_"},
    {"medianBlur", "_ZN2cv10medianBlurERKNS_11_InputArrayERKNS_12_OutputArrayEi"},
};

namespace {
using remap_fn = void (*)(cv::InputArray, cv::OutputArray, cv::InputArray, cv::InputArray, int, int, const cv::Scalar&);
using imdecode_fn = cv::Mat (*)(cv::InputArray, int);
using imwrite_fn = bool (*)(const std::string&, cv::InputArray, const std::vector<int>&);
using resize_fn = void (*)(cv::InputArray, cv::OutputArray, cv::Size, double, double, int);
using code_fn = void (*)(cv::InputArray, cv::OutputArray, int);
using cvt_fn = void (*)(cv::InputArray, cv::OutputArray, int, int);
using mean_fn = cv::Scalar (*)(cv::InputArray, cv::InputArray);
}  // namespace

// The names count only on the first call. Later calls return the same loader, even if it opened
// nothing, so a failed load isn't retried.
LibOpenCVLoader* LibOpenCVLoader::GetInstance(const std::vector<std::string>& names) {
  static LibOpenCVLoader loader(names);
  return &loader;
}

LibOpenCVLoader::LibOpenCVLoader(const std::vector<std::string>& names) {
  // The first library that opens wins and the remaining names are not tried.
  for (const auto& n : names) {
    handle_ = dlopen(n.c_str(), RTLD_LAZY);
    if (handle_) {
      load_all_func();
      break;
    }
  }
}

// The loader is first created by a call to GetInstance; when that comes after static
// initialisation, it is destroyed before the function objects, so they can still be assigned here.
LibOpenCVLoader::~LibOpenCVLoader() {
  // The objects may still point into the library; put them back first.
  if (handle_) {
    cv_remap = builtin_remap;
    cv_imdecode = builtin_imdecode;
    cv_imwrite = builtin_imwrite;
    cv_resize = builtin_resize;
    cv_rotate = builtin_rotate;
    cv_cvtColor = builtin_cvtColor;
    cv_mean = builtin_mean;
    cv_medianBlur = builtin_medianBlur;
    dlclose(handle_);
    handle_ = nullptr;
  }
}

void LibOpenCVLoader::load_all_func() {
  for (const auto& fs : func_syms) {
    void* sym = dlsym(handle_, fs.second.c_str());
    if (sym == nullptr) continue;
    LOGI("load ", fs.first);
    const std::string& n = fs.first;
    if (n == "remap") {
      cv_remap = reinterpret_cast<remap_fn>(sym);
    } else if (n == "imdecode") {
      cv_imdecode = reinterpret_cast<imdecode_fn>(sym);
    } else if (n == "imwrite") {
      auto f = reinterpret_cast<imwrite_fn>(sym);
      // A function pointer carries no default arguments, so the lambda passes the empty parameter
      // list itself; cvtColor and mean below need the same. f is captured by value because it goes
      // out of scope here.
      cv_imwrite = [f](const std::string& name, cv::InputArray img) { return f(name, img, std::vector<int>()); };
    } else if (n == "resize") {
      cv_resize = reinterpret_cast<resize_fn>(sym);
    } else if (n == "rotate") {
      cv_rotate = reinterpret_cast<code_fn>(sym);
    } else if (n == "cvtColor") {
      auto f = reinterpret_cast<cvt_fn>(sym);
      cv_cvtColor = [f](cv::InputArray s, cv::OutputArray d, int code) { f(s, d, code, 0); };
    } else if (n == "mean") {
      auto f = reinterpret_cast<mean_fn>(sym);
      cv_mean = [f](cv::InputArray s) { return f(s, cv::noArray()); };
    } else if (n == "medianBlur") {
      cv_medianBlur = reinterpret_cast<code_fn>(sym);
    }
  }
}

extern "C" OV_EXPORT int SetLoadOpenCV(bool /*enable*/) {
  // An exception must not cross the C interface, so each one becomes OV_ERROR.
  try {
    static const std::vector<std::string> names = {"libopencv_world.so"};
    LibOpenCVLoader* loader = LibOpenCVLoader::GetInstance(names);
    // Success means that the library opened, not that each symbol was found.
    if (loader->handle() != nullptr) {
      LOGI("load opencv success");
      return OV_SUCCESS;
    }
    LOGI("load opencv faild");
    return OV_ERROR;
  } catch (...) {
    LOGE("unknow error");
    return OV_ERROR;
  }
}
