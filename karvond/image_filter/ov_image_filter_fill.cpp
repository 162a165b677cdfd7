// Hole fill, over-exposure marking and the depth-range filter.
#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "ov_image_filter_priv.h"

using qv::filt::Empty;

extern "C" OV_EXPORT int ApplyFillFilter(OvMat depth, OvMat* out, int32_t r) {
  FLOG_T("");
  if (depth.data == nullptr || out == nullptr) return -4;
  OvTime timer;
  cv::Mat src = OvMat2CvMat(depth);
  if (Empty(src) || src.type() != CV_16UC1) return -4;
  // The closing and the margin need a whole structuring element.
  if (r < 0 || src.rows < 2 * r + 1 || src.cols < 2 * r + 1) {
    FLOG_E("input illegal r:", r);
    return -4;
  }
  if (out->data == nullptr) *out = depth;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(dst, src)) {
    FLOG_E("input illegal");
    return -4;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  const int rows = src.rows, cols = src.cols;
  // The fill searches read a snapshot, so in-place results equal separate ones.
  cv::Mat in = src.data == dst.data ? src.clone() : src;
  cv::Mat valid = cv::Mat::zeros(rows, cols, CV_8UC1);
  cv::Mat closed, hole;
  qv::ParallelRows(rows, [&](cv::Range range) {
    for (int y = range.start; y < range.end; ++y) {
      const uint16_t* s = in.ptr<uint16_t>(y);
      uint16_t* d = dst.ptr<uint16_t>(y);
      uint8_t* v = valid.ptr<uint8_t>(y);
      for (int x = 0; x < cols; ++x) {
        v[x] = s[x] != 0;
        d[x] = s[x];
      }
    }
  });
  cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1));
  cv::morphologyEx(valid, closed, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
  cv::subtract(closed, valid, hole);
  if (rows - r > r) {
    qv::ParallelRows(rows - 2 * r, [&](cv::Range range) {
      for (int y = range.start + r; y < range.end + r; ++y) {
        const uint8_t* h = hole.ptr<uint8_t>(y);
        uint16_t* d = dst.ptr<uint16_t>(y);
        for (int x = r; x < cols - r; ++x) {
          if (h[x] == 0) continue;
          for (int s = 1; s <= r; ++s) {
            const uint16_t a = in.at<uint16_t>(y, x + s), b = in.at<uint16_t>(y - s, x);
            const uint16_t c = in.at<uint16_t>(y, x - s), e = in.at<uint16_t>(y + s, x);
            if (a || b || c || e) {
              d[x] = std::max(std::max(a, b), std::max(c, e));
              break;
            }
          }
        }
      }
    });
  }
  FLOG_D("r:", r, " ", timer.GetTotalTime(), "ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyFillFilter2(void* handle, int32_t r) {
  if (handle != nullptr && r != 1 && r != 2 && r != 3) {
    qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(handle);
    std::lock_guard<std::recursive_mutex> lk(p->mutex);
    if (!Empty(p->cur_depth)) {
      FLOG_E("r only support 1、2、3");
      return -4;
    }
  }
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::fillhole_out,
                               [=](OvMat* in, OvMat* out) { return ApplyFillFilter(*in, out, r); });
}

extern "C" OV_EXPORT int OverExposureFilter(OvMat reference, OvMat depth, int32_t threshold, int32_t r) {
  FLOG_T("");
  OvTime timer;
  if (r < 1) {
    FLOG_E("input illegal over_exposure_r:", r);
    return -4;
  }
  cv::Mat d = OvMat2CvMat(depth);
  if (Empty(d) || d.type() != CV_16UC1) {
    FLOG_E("image empty");
    return -4;
  }
  cv::Mat marks;
  cv::Mat ref = OvMat2CvMat(reference);
  if (threshold != 0 && !Empty(ref)) {
    if (ref.rows != d.rows || ref.cols != d.cols || ref.channels() != 1) {
      FLOG_E("input illegal");
      return -4;
    }
    cv::Mat rf = ref;
    if (rf.depth() == CV_16U || rf.depth() == CV_16S || rf.depth() == CV_32S) rf.convertTo(rf, CV_32F);
    cv::threshold(rf, marks, threshold - 1, 1, cv::THRESH_BINARY);
  } else {
    cv::Mat df;
    d.convertTo(df, CV_32F);
    cv::threshold(df, marks, 32766, 1, cv::THRESH_BINARY);
  }
  cv::Mat spread;
  cv::boxFilter(marks, spread, CV_8U, cv::Size(r, r), cv::Point(-1, -1), false, cv::BORDER_REFLECT_101);
  d.setTo(32767, spread != 0);
  FLOG_D(timer.GetTotalTime(), "ms");
  return 0;
}

extern "C" OV_EXPORT int OverExposureFilter2(void* handle, int32_t threshold, int32_t r) {
  if (handle == nullptr) {
    FLOG_E("input PARAMS_HANDLE is NULL! ", "handle");
    return -3;
  }
  qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(handle);
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  if (Empty(p->cur_depth)) {
    FLOG_E("image empty");
    return -4;
  }
  if (!p->cur_depth.isContinuous()) p->cur_depth = p->cur_depth.clone();
  OvMat amp = p->cur_ampt.isContinuous() ? CvMat2OvMat(p->cur_ampt, true) : OvMat();
  OvMat dep = CvMat2OvMat(p->cur_depth, true);
  int ret = OverExposureFilter(amp, dep, threshold, r);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  return 0;
}

extern "C" OV_EXPORT int DepthValueFilter(OvMat* depth, int32_t offset, int32_t minimum_depth, int32_t maximum_depth,
                                          bool valid2zero) {
  if (depth == nullptr || depth->data == nullptr) {
    FLOG_E("image empty");
    return -4;
  }
  minimum_depth = std::max(minimum_depth, 0);
  maximum_depth = std::min(maximum_depth, 32767);
  OvTime timer;
  cv::Mat d = OvMat2CvMat(*depth);
  if (Empty(d) || d.depth() != CV_16U) {
    FLOG_E("image empty");
    return -4;
  }
  if (qv::filt::MapForCpu({&d}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  const int n = d.cols * d.channels();
  qv::ParallelRows(d.rows, [&](cv::Range range) {
    for (int y = range.start; y < range.end; ++y) {
      uint16_t* row = d.ptr<uint16_t>(y);
      for (int x = 0; x < n; ++x) {
        if (row[x] == 0) continue;
        const int v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int16_t>(row[x]) + offset));
        row[x] = (v >= minimum_depth && v <= maximum_depth) ? static_cast<uint16_t>(v) : 0;
      }
    }
  });
  FLOG_D("offset ", offset, " minimum_depth ", minimum_depth, " maximum_depth ", maximum_depth, " valid2zero ",
         valid2zero ? 1 : 0, " ", timer.GetTotalTime(), "ms");
  return 0;
}
