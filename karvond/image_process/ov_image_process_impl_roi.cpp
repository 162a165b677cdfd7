// ROI and binning of one camera's images and intrinsics.
#include <algorithm>
#include <cstdio>

#include "ov_image_process_impl_priv.h"

extern const char ovcl_roi_binning[];

namespace qv {

// The corners are in pixels of the scaled image, not the raw one. With 1280x960 at scale 0.5 the
// image is 640x480; corners (100, 50) and (740, 400) are clipped to an ROI of 540x350 at (100,
// 50).
RoiBinningParam::RoiBinningParam(int raw_w, int raw_h, float scale, int lt_x, int lt_y, int br_x, int br_y)
    : raw_width(raw_w), raw_height(raw_h), binning_scale(scale) {
  const int sw = static_cast<int>(raw_w * scale);
  const int sh = static_cast<int>(raw_h * scale);
  const int x0 = std::max(std::min(lt_x, br_x), 0);
  const int y0 = std::max(std::min(lt_y, br_y), 0);
  const int w = std::min(std::max(lt_x, br_x), sw) - x0;
  const int h = std::min(std::max(lt_y, br_y), sh) - y0;
  // An empty or reversed rectangle, including four zeros, selects the whole scaled image.
  if (w > 0 && h > 0 && lt_x <= br_x && lt_y <= br_y) {
    roi = cv::Rect(x0, y0, w, h);
    // A chroma block has half the width and a quarter of the height of the luma, so the ROI above
    // gives 270x87 at (50, 12).
    roi_chroma = cv::Rect(x0 / 2, y0 / 4, w / 2, h / 4);
  } else {
    roi = cv::Rect(0, 0, sw, sh);
    roi_chroma = cv::Rect(0, 0, sw / 2, sh / 4);
  }
  has_roi_binning = raw_width != roi.width || raw_height != roi.height;
  LOGD("has_roi_binning:", has_roi_binning);
}

int RoiBinningParam::apply(cv::Mat& src, cv::Mat* dst, bool yuv420, int interpolation) {
  const double f = yuv420 ? 1.5 : 1.0;
  const int raw_rows = static_cast<int>(raw_height * f);
  // With nothing to do, or an image of another size, dst shares src's pixels and 1 is returned, to
  // tell this apart from 0 for a processed image.
  if (raw_rows != src.rows || raw_width != src.cols || !has_roi_binning) {
    LOGD("not apply. binning: ", has_roi_binning, " yuv:", yuv420, " src size:", geom::SizeText(src),
         " raw size:", geom::SizeText(raw_width, raw_rows));
    if (dst != &src) *dst = src;
    return 1;
  }
  try {
    const int out_rows = static_cast<int>(roi.height * f);
    if (dst->rows != out_rows || dst->cols != roi.width || dst->type() != src.type()) {
      LOGD("new memory");
      dst->create(out_rows, roi.width, src.type());
    }
    // If the scaled size is not a whole number this comparison never matches, but create() keeps a
    // buffer that already fits.
    if (static_cast<float>(scaled_frame.rows) != raw_height * binning_scale ||
        static_cast<float>(scaled_frame.cols) != binning_scale * raw_width || scaled_frame.type() != src.type()) {
      LOGD("new memory");
      scaled_frame.create(static_cast<int>(raw_height * binning_scale), static_cast<int>(raw_width * binning_scale),
                          src.type());
    }
    if (!yuv420) {
      if (!resizer) resizer = std::make_shared<Resize_CL>();
      // The kernel takes a whole binning factor: scale 0.5 gives 2.
      const int bin = static_cast<int>(1.0f / binning_scale);
      if (resizer->binning_roi(src, *dst, bin, roi.x, roi.y, roi.width, roi.height) == 0) {
        LOGD("RoiBinning OPENCL");
        return 0;
      }
      if (IsGpuEnable()) {
        if (geom::MapToHost(src) != 0) return -27;
        if (geom::MapToHost(*dst) != 0) return -27;
      }
      cv::Mat region = src(cv::Rect(0, 0, raw_width, raw_height));
      // At full scale scaled_frame only refers to src's pixels, so cropping costs a single copy.
      if (binning_scale >= 1.0f)
        scaled_frame = region;
      else
        cv_resize(region, scaled_frame, cv::Size(), binning_scale, binning_scale, interpolation);
      // The target is a view into dst of exactly the ROI's size, so copyTo writes into dst's
      // memory and does not reallocate.
      scaled_frame(roi).copyTo((*dst)(cv::Rect(0, 0, roi.width, roi.height)));
      return 0;
    }
    // Planar 4:2:0: luma plane, then four chroma blocks (two planes, even and odd halves).
    cv::Mat luma = src(cv::Rect(0, 0, raw_width, raw_height));
    cv_resize(luma, scaled_frame, cv::Size(), binning_scale, binning_scale, interpolation);
    scaled_frame(roi).copyTo((*dst)(cv::Rect(0, 0, roi.width, roi.height)));
    for (int q = 0; q < 2; ++q) {
      for (int p = 0; p < 2; ++p) {
        // q picks the left or right half, p the plane. For 1280x960, q = 1 and p = 1 give the
        // 640x240 block at (640, 1200).
        cv::Mat block =
            src(cv::Rect(raw_width * q / 2, raw_height + (raw_height / 4) * p, raw_width / 2, raw_height / 4));
        cv::Mat scaled;
        if (binning_scale > 0 && binning_scale < 1)
          cv_resize(block, scaled, cv::Size(), binning_scale, binning_scale, 0);
        else
          scaled = block;
        scaled(roi_chroma)
            .copyTo((*dst)(
                cv::Rect(q * roi.width / 2, roi.height + (roi.height / 4) * p, roi_chroma.width, roi_chroma.height)));
      }
    }
    return 0;
  }
  OV_CATCH_AS_RESULT
}

cv::Mat RoiBinningParam::apply_on_intr(cv::Mat& K) {
  // Scaling must precede the shift, because the ROI is in scaled pixels: cx = 640 at scale 0.5
  // with roi.x = 100 becomes 220. The product is a new matrix, so K is unchanged, and its last
  // element is set back to 1 because it was scaled too.
  cv::Mat out = K * binning_scale;
  out.at<double>(0, 2) -= roi.x;
  out.at<double>(1, 2) -= roi.y;
  out.at<double>(2, 2) = 1;
  return out;
}

}  // namespace qv

Resize_CL::Resize_CL() : program_source(ovcl_roi_binning) {}

Resize_CL::~Resize_CL() { std::string().swap(program_source); }

int Resize_CL::binning_roi(cv::Mat& src, cv::Mat& dst, int bin, int x0, int y0, int w, int h) {
  // Any non-zero result makes RoiBinningParam::apply use its CPU path.
  if (!usable || !IsGpuEnable()) return -1;
  if (qv::geom::IsEmptyImage(src)) {
    LOGE("input illegal");
    return -4;
  }
  const int type = src.type();
  std::string kernel;
  size_t gx = w;
  if (type == CV_16UC1) {
    kernel = "binning_mono";
  } else if (type == CV_8UC3) {
    kernel = "binning_rgb";
  } else if (type == CV_8UC2) {
    // This format is binned only as a whole frame; a cropped ROI is refused.
    if (src.cols != bin * w || src.rows != bin * h) return -1;
    kernel = "binning_yuv422";
    gx = w / 2;
  } else {
    return -1;
  }
  char tsize[32];
  std::snprintf(tsize, sizeof(tsize), "%lu", static_cast<unsigned long>(src.elemSize()));
  // type & 7 strips the channel count from an OpenCV type, so T is the type of one channel while
  // TSIZE is the bytes of a whole pixel: 3 for CV_8UC3.
  const std::string options = std::string(" -D T=") + GetCvTypeName(type & 7) + " -D TSIZE=" + tsize;
  int ret = Init(program_source, kernel, options, GetCvTypeName(type));
  if (ret == 0) ret = SetInputImage(src, 0, 4);
  if (ret == 0) ret = SetInputImage(dst, 1, 2);
  const int args[7] = {x0, y0, w, h, src.cols, src.rows, bin};
  // Arguments 0 and 1 are the images, so the integers start at 2, in the order of args. The first
  // failure skips all later steps.
  for (int i = 0; i < 7 && ret == 0; ++i) ret = SetKernelArg(2 + i, sizeof(int), &args[i]);
  if (ret == 0) ret = RunKernel(16, 16, gx, h);
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, 4, false);
  GetOutputImage(dst, 1, 2, false);
  return 0;
}
