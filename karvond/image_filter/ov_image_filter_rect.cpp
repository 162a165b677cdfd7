// Rectangular-window (5 x 3) consistency and hole filter.
#include <cmath>
#include <cstdlib>

#include "cl_params.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_thread_slot.h"

// Cleans a single-channel image with a window 5 wide and 3 high: a nonzero pixel becomes the mean
// of the window values close to it, or 0 when too few agree, and a zero pixel is filled when
// enough similar, evenly placed neighbours surround it. ApplyRectFilter checks the images and
// tries the OpenCL kernel first; on a nonzero code it maps the images for the host, clears the
// output and runs RectFilterCpu.
extern const char ovcl_rect_filter[];

using qv::filt::Empty;

std::string& RectFilter_CL::rectfilter() {
  static std::string kernels(ovcl_rect_filter);
  return kernels;
}

// Gives 0 once the kernel has run, -1 when the GPU path does not apply, and another code on an
// error; ApplyRectFilter goes on with the CPU after any nonzero code.
int RectFilter_CL::run(cv::Mat& in, cv::Mat* out, float threshold_fill, float threshold_avg) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (in.channels() != 1 || Empty(in)) {
    FLOG_E("input illegal");
    return -4;
  }
  const std::string tn = GetCvTypeName(in.type());
  if (tn != "float" && tn != "ushort") {
    FLOG_E("input illegal type_name should be float");
    return -4;
  }
  // The null test has to stay ahead of SameShape, which dereferences out.
  if (in.cols % 4 != 0 || in.rows % 4 != 0 || !in.isContinuous() || out == nullptr || !qv::filt::SameShape(in, *out) ||
      !out->isContinuous())
    return -1;
  int ret = Init(rectfilter(), tn == "float" ? "rectfilter" : "rectfilter_short", "", tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  cv::Mat src = out->data == in.data ? in.clone() : in;
  const int cols = src.cols, rows = src.rows;
  if ((ret = SetInputImage(src, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(*out, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetKernelArg(2, sizeof(int), &cols)) != 0 || (ret = SetKernelArg(3, sizeof(int), &rows)) != 0 ||
      (ret = SetKernelArg(4, sizeof(float), &threshold_fill)) != 0 ||
      (ret = SetKernelArg(5, sizeof(float), &threshold_avg)) != 0 ||
      (ret = RunKernel(16, 16, cols / 4, rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  GetOutputImage(*out, 1, OV_CL_WRITE_ONLY);
  return 0;
}

// Rows run in parallel without locks because each iteration writes only its own output row, so in
// and out must not share data. The two outer columns on each side, and holes that fail the test,
// keep what the caller put in out.
template <typename T>
int RectFilterCpu(cv::Mat& in, cv::Mat& out, float threshold_fill, float threshold_avg) {
  float tol[5];
  // With threshold_avg 0.25 the five columns get 1.0, 0.75, 0.5, 0.75, 1.0. The factor z / 1000
  // then scales them: at z = 2000 the centre column accepts differences below 1 and the outer ones
  // below 2.
  for (int dx = -2; dx <= 2; ++dx) tol[dx + 2] = 0.5f + std::abs(dx) * threshold_avg;
  const int rows = in.rows, cols = in.cols;
  qv::ParallelRows(rows, [&](cv::Range range) {
    for (int i = range.start; i < range.end; ++i) {
      T* o = out.ptr<T>(i);
      const T* s = in.ptr<T>(i);
      for (int j = 2; j <= cols - 3; ++j) {
        if (i == 0 || i == rows - 1) {
          o[j] = s[j];
          continue;
        }
        const float z = static_cast<float>(s[j]);
        int n = 0;
        float S = 0.0f;
        if (z != 0.0f) {
          const float f = z / 1000.0f;
          for (int r = i - 1; r <= i + 1; ++r) {
            const T* w = in.ptr<T>(r);
            for (int dx = -2; dx <= 2; ++dx) {
              const float v = static_cast<float>(w[j + dx]);
              if (v != 0.0f && std::fabs(v - z) < f * tol[dx + 2]) {
                ++n;
                S += v;
              }
            }
          }
          o[j] = n >= 7 ? static_cast<T>(S / static_cast<float>(n)) : T(0);
        } else {
          int D = 0;
          float mx = 0.0f, mn = 0.0f;
          for (int r = i - 1; r <= i + 1; ++r) {
            const T* w = in.ptr<T>(r);
            for (int dx = -2; dx <= 2; ++dx) {
              const float v = static_cast<float>(w[j + dx]);
              if (v == 0.0f) continue;
              // The first nonzero value seeds both extremes; starting from 0 would pin the minimum
              // at 0.
              if (n == 0) mx = mn = v;
              mx = std::max(mx, v);
              mn = std::min(mn, v);
              ++n;
              S += v;
              D += dx;
            }
          }
          // D sums the column offsets of the values found, so a one-sided window is refused: six
          // values left of the centre plus one in its column give D = -9, and the hole stays.
          if (n >= 7 && std::abs(D) <= 3 && mx - mn <= threshold_fill) o[j] = static_cast<T>(S / static_cast<float>(n));
        }
      }
    }
  });
  return 0;
}

template int RectFilterCpu<float>(cv::Mat&, cv::Mat&, float, float);
template int RectFilterCpu<unsigned short>(cv::Mat&, cv::Mat&, float, float);

extern "C" OV_EXPORT int ApplyRectFilter(OvMat in, OvMat* out, float threshold_fill, float threshold_avg) {
  FLOG_T("");
  OvTime timer;
  cv::Mat src = OvMat2CvMat(in);
  if (out != nullptr && Empty(src)) return qv::filt::ClearForEmptyInput(*out);
  if (out == nullptr || (src.type() != CV_32FC1 && src.type() != CV_16UC1)) {
    FLOG_E("input illegal");
    return -4;
  }
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(src, dst)) {
    FLOG_E("input illegal");
    return -4;
  }
  RectFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->rect_cl);
  if (kernel.run(src, &dst, threshold_fill, threshold_avg) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D("fill:", threshold_fill, " avg:", threshold_avg, " ", timer.GetTotalTime(), "ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  // The rule reads the unfiltered input, also in place.
  cv::Mat source = src.data == dst.data ? src.clone() : src;
  // RectFilterCpu leaves pixels unwritten and relies on this zero fill. The clone has to come
  // first, or an in-place call would wipe its own input.
  dst.setTo(0);
  if (source.type() == CV_32FC1)
    RectFilterCpu<float>(source, dst, threshold_fill, threshold_avg);
  else
    RectFilterCpu<unsigned short>(source, dst, threshold_fill, threshold_avg);
  FLOG_D("fill:", threshold_fill, " avg:", threshold_avg, " ", timer.GetTotalTime(), "ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyRectFilter2(void* handle, float threshold_fill, float threshold_avg) {
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::rect_out, [=](OvMat* in, OvMat* out) {
    return ApplyRectFilter(*in, out, threshold_fill, threshold_avg);
  });
}
