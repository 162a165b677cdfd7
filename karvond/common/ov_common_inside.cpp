// OvMat <-> cv::Mat converters and OpenCL type names.
#include "ov_common_inside.h"

#include <cstdio>

// The result is a header over the record's own pixels, so without a buffer record the caller must
// keep that memory alive. Illegal depths or channel counts give an empty matrix.
cv::Mat OvMat2CvMat(OvMat m) {
  if (m.data == nullptr || m.depth < 0 || m.depth > 6) return cv::Mat();
  if (m.channels < 1 || m.channels > CV_CN_MAX) return cv::Mat();
  const int type = CV_MAKETYPE(m.depth, m.channels);
  const size_t step = m.step == 0 ? cv::Mat::AUTO_STEP : static_cast<size_t>(m.step);
  cv::Mat out(m.rows, m.cols, type, m.data, step);
  if (m.buffer != nullptr) {
    // Share the SVM buffer record and its reference count.
    out.u = static_cast<cv::UMatData*>(m.buffer);
    // The destructor of out drops one reference; without this increment it would take the owner's.
    CV_XADD(&out.u->refcount, 1);
  }
  return out;
}

// Takes no reference, so m must outlive the record. Failures return a default OvMat.
OvMat CvMat2OvMat(cv::Mat& m, bool force_continue) {
  OvMat r;
  if (m.data == nullptr || m.dims == 0 || m.total() == 0 || m.depth() == 7) return r;
  if (force_continue && !m.isContinuous()) {
    std::fputs(" CvMat2OvMat force_continue \n", stdout);
    std::fflush(stdout);
    return r;
  }
  r.rows = m.rows;
  r.cols = m.cols;
  r.depth = m.depth();
  r.channels = m.channels();
  r.data = m.data;
  r.step = static_cast<int32_t>(m.step[0]);
  r.flag = 1;
  r.buffer = (m.u != nullptr && GetSVMBlock(m) != nullptr) ? static_cast<void*>(m.u) : nullptr;
  return r;
}

// CV_32FC3 is 21: the low three bits give 5, "float", and the bits above give 2, plus one, so
// "float3".
std::string GetCvTypeName(int type) {
  const int c = ((type >> CV_CN_SHIFT) & 511) + 1;
  if (c > 16) return "?";
  static const char* const base[8] = {"uchar", "char", "ushort", "short", "int", "float", "double", "?"};
  const std::string b = base[type & 7];
  if (c == 1) return b;
  if (b == "?") return b;
  // OpenCL vectors exist for 2, 3, 4, 8 and 16 lanes only.
  if (c == 2 || c == 3 || c == 4 || c == 8 || c == 16) return b + std::to_string(c);
  return "?";
}

SVMBlock* GetSVMBlock(const cv::Mat& m) {
  if (m.u == nullptr || m.u->handle == nullptr) return nullptr;
  SVMBlock* b = static_cast<SVMBlock*>(m.u->handle);
  return b->magic == kSVMBlockMagic ? b : nullptr;
}
