// Image remapping through float coordinate maps, OpenCL first, CPU fallback.
#include <opencv2/imgproc.hpp>

#include "ov_image_process_impl_priv.h"
#include "ov_thread_slot.h"

// Resamples an image at positions read from coordinate maps. ov_remap tries the calling thread's
// OpenCL wrapper first and, on any non-zero result, maps the images back to the host and uses the
// CPU. ov_remap_kept is a shortcut for continuous 16-bit images without GPU use: it turns the maps
// into source offsets once, then only copies samples by offset. That table belongs to the caller
// and must be dropped when the maps change.
extern const char ovcl_remap_yuv[];
extern const char ovcl_remap_nearest[];
extern const char ovcl_remap_linear[];

namespace {
std::string remap_cl_yuv = ovcl_remap_yuv;
std::string remap_cl_nearest = ovcl_remap_nearest;
std::string remap_cl_linear = ovcl_remap_linear;

std::string DepthName(int depth) { return GetCvTypeName(CV_MAKETYPE(depth, 1)); }
}  // namespace

// Picks a kernel by building its name from the map types, interpolation and sample depth, then
// sets twelve arguments and runs it. The output must already be allocated. No error here is final
// for ov_remap, which goes on to its CPU path.
int REMAP_CL::remap(cv::Mat& src, cv::Mat* dst, cv::Mat& map_x, cv::Mat& map_y, int interp) {
  if (!usable || !IsGpuEnable()) return -1;
  if (qv::geom::IsEmptyImage(src)) {
    LOGE("input illegal");
    return -4;
  }
  // Kernels read both maps at every destination pixel: unequal maps are refused.
  if (map_y.size() != map_x.size() && !(map_x.type() == CV_16SC2 && map_y.empty())) {
    LOGD("map sizes differ");
    return -4;
  }
  std::string name = "remap";
  std::string* program;
  // Two channels are taken to mean packed UYVY, which has kernels of its own and accepts float
  // maps only.
  if (src.channels() == 2) {
    if (map_x.depth() != CV_32F) {
      LOGD("only support float map");
      return -1;
    }
    // UYVY samples are bytes; the bilinear kernel addresses maps and output by
    // the source's width, so they must all have the source's size.
    if (src.depth() != CV_8U || map_y.depth() != CV_32F || (src.cols & 1) ||
        (interp != 0 && map_x.size() != src.size()))
      return -4;
    name += interp != 0 ? "_uyvy_linear" : "_uyvy_nearest";
    program = &remap_cl_yuv;
  } else {
    // The suffixes join up to the kernel name: two float maps with interp 1 on 16-bit samples give
    // remap_2_32FC1_LINEAR_ushort, while a CV_16SC2 map with a second map and nearest sampling
    // gives remap_16SC2_16UC1.
    if (map_x.type() == CV_32FC1 && map_y.type() == CV_32FC1) {
      name += "_2_32FC1";
    } else if (map_x.type() == CV_16SC2) {
      name += "_16SC2";
      if (!map_y.empty()) name += "_16UC1";
    } else {
      LOGD("Unsupported map types");
      return -4;
    }
    if (interp == 1) {
      name += "_LINEAR";
      if (src.depth() == CV_16U) name += "_ushort";
      program = &remap_cl_linear;
    } else {
      program = &remap_cl_nearest;
    }
  }
  const int cn = src.channels();
  const std::string T = GetCvTypeName(src.type());
  // The working type is at least float: max picks CV_32F for integer depths and leaves CV_64F
  // sources in double.
  const std::string WT = GetCvTypeName(CV_MAKETYPE(std::max(src.depth(), CV_32F), cn));
  const std::string WT2 = GetCvTypeName(CV_MAKETYPE(std::max(src.depth(), CV_32F), 2));
  const std::string options = " -D T=" + T + " -D T1=" + DepthName(src.depth()) + " -D cn=" + std::to_string(cn) +
                              " -D WT=" + WT + " -D WT2=" + WT2 + " -D convertToT=convert_" + T +
                              " -D convertToWT=convert_" + WT + " -D convertToWT2=convert_" + WT2;
  int ret = Init(*program, name, options, T);
  cv::Mat& out = *dst;
  if (ret == 0) ret = SetInputImage(src, 0, 4);
  if (ret == 0) ret = SetInputImage(out, 1, 2);
  if (ret == 0) ret = SetInputImage(map_x, 2, 4);
  // The kernel argument list has a fixed length, so an absent second map is filled by the first
  // one.
  cv::Mat map_y_arg = map_y.empty() ? map_x : map_y;
  if (ret == 0) ret = SetInputImage(map_y_arg, 3, 4);
  const int args[8] = {static_cast<int>(src.step[0]),
                       static_cast<int>(out.step[0]),
                       static_cast<int>(map_x.step[0]),
                       static_cast<int>(map_y_arg.step[0]),
                       src.rows,
                       src.cols,
                       out.rows,
                       out.cols};
  for (int i = 0; i < 8 && ret == 0; ++i) ret = SetKernelArg(4 + i, sizeof(int), &args[i]);
  if (ret == 0) {
    // The bilinear UYVY kernel gets one work item per two pixels, so a 640-wide output runs 320
    // items per row.
    const size_t gx = (src.channels() == 2 && interp != 0) ? (out.cols + 1) / 2 : out.cols;
    ret = RunKernel(16, 16, gx, out.rows);
  }
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, 4, false);
  GetOutputImage(out, 1, 2, false);
  GetOutputImage(map_x, 2, 4, false);
  GetOutputImage(map_y_arg, 3, 4, false);
  return 0;
}

namespace qv {

int ov_remap(cv::Mat& src, cv::Mat& dst, cv::Mat& map_x, cv::Mat& map_y, int interp) {
  OvTime timer;
  try {
    // The output takes its size from the maps and its type from the source; a matching dst is
    // reused with its old content.
    if (dst.size() != map_x.size() || dst.type() != src.type()) {
      LOGD("new memory");
      dst = cv::Mat::zeros(map_x.size(), src.type());
    }
    REMAP_CL& remapper = SlotOf(PerThread<ImageProcessCL>().remap_cl);
    if (remapper.remap(src, &dst, map_x, map_y, interp) == 0) {
      LOGI(timer.GetTotalTime(), "ms OPENCL", " interp:", interp, " ", geom::SizeText(src), "=>", geom::SizeText(dst));
      return 0;
    }
    // The OpenCL attempt may have left the images in device-side memory, so they are mapped back
    // before the CPU touches them.
    if (IsGpuEnable()) {
      if (geom::MapToHost(src) != 0) return -27;
      if (geom::MapToHost(dst) != 0) return -27;
    }
    if (src.channels() == 2) {
      LOGE("not support 2 channels");
      return -4;
    }
    // 16-bit images are sampled at the nearest position whatever was asked, so no output value is
    // a blend of neighbours. ov_remap_kept relies on this when it ignores interp.
    const int eff = src.depth() == CV_16U ? 0 : interp;
    cv_remap(src, dst, map_x, map_y, eff, cv::BORDER_CONSTANT, cv::Scalar());
    LOGI(timer.GetTotalTime(), "ms", " interp:", eff, " ", geom::SizeText(src), "=>", geom::SizeText(dst));
    return 0;
  }
  OV_CATCH_AS_RESULT
}

void NearestOffsets(const cv::Mat& map_x, const cv::Mat& map_y, cv::Size src_size, cv::Mat& offsets) {
  // OpenCV's own rounding of float maps for a nearest remap.
  cv::Mat xy;
  cv::convertMaps(map_x, map_y, xy, cv::noArray(), CV_16SC2, true);
  offsets.create(map_x.size(), CV_32SC1);
  const unsigned cols = static_cast<unsigned>(src_size.width), rows = static_cast<unsigned>(src_size.height);
  for (int y = 0; y < xy.rows; ++y) {
    const int16_t* p = xy.ptr<int16_t>(y);
    int32_t* o = offsets.ptr<int32_t>(y);
    for (int x = 0; x < xy.cols; ++x) {
      const int sx = p[2 * x], sy = p[2 * x + 1];
      // A negative coordinate turns into a huge unsigned value, so one comparison checks both
      // ends. In a 640-wide source, (10, 2) gives offset 1290; a position outside gives -1.
      o[x] = static_cast<unsigned>(sx) < cols && static_cast<unsigned>(sy) < rows ? sy * src_size.width + sx : -1;
    }
  }
}

// Offsets count samples from the start of the image, so src must be continuous and as wide as the
// source the table was built for. An offset of -1 writes 0, matching the constant border of the
// CPU remap. Rows are independent and can run in parallel.
void RemapByOffsets(const cv::Mat& src, cv::Mat& dst, const cv::Mat& offsets) {
  const uint16_t* s = src.ptr<uint16_t>();
  ParallelRows(dst.rows, [&](cv::Range range) {
    for (int y = range.start; y < range.end; ++y) {
      const int32_t* o = offsets.ptr<int32_t>(y);
      uint16_t* d = dst.ptr<uint16_t>(y);
      for (int x = 0; x < dst.cols; ++x) d[x] = o[x] >= 0 ? s[o[x]] : 0;
    }
  });
}

int ov_remap_kept(cv::Mat& src, cv::Mat& dst, cv::Mat& map_x, cv::Mat& map_y, cv::Mat& offsets, int interp) {
  const RemapFn* builtin = cv_remap.target<RemapFn>();
  // The shortcut needs cv_remap to still hold the built-in function, so a replaced one is honoured
  // through ov_remap. Requiring src to have the maps' size also means the size test on the table
  // below covers the source width.
  const bool mine = src.type() == CV_16UC1 && src.isContinuous() && src.size() == map_x.size() &&
                    map_x.type() == CV_32FC1 && map_y.type() == CV_32FC1 && map_y.size() == map_x.size() &&
                    !IsGpuEnable() && builtin != nullptr && *builtin == BuiltinRemap();
  if (!mine) return ov_remap(src, dst, map_x, map_y, interp);
  // The thread's remap wrapper is made here as ov_remap makes it, so a later
  // switch to GPU use finds this thread in the same state either way.
  SlotOf(PerThread<ImageProcessCL>().remap_cl);
  OvTime timer;
  try {
    // Only size and type are compared, not the maps' contents, so a caller that changes the maps
    // must release offsets.
    if (offsets.size() != map_x.size() || offsets.type() != CV_32SC1) {
      LOGD("new memory");
      NearestOffsets(map_x, map_y, src.size(), offsets);
    }
    if (dst.size() != map_x.size() || dst.type() != src.type()) {
      LOGD("new memory");
      // No clearing is needed, because RemapByOffsets writes each pixel of dst.
      dst.create(map_x.size(), src.type());
    }
    RemapByOffsets(src, dst, offsets);
  }
  OV_CATCH_AS_RESULT
  LOGI(timer.GetTotalTime(), "ms", " interp:", 0, " ", geom::SizeText(src), "=>", geom::SizeText(dst));
  return 0;
}

}  // namespace qv
