// Per-frame geometric stages of the handle: ROI and binning, undistortion
// (also stereo rectification and the initial-ROI crop) and the registrations
// of depth and colour.
#include <mutex>

#include "ov_image_process.h"
#include "ov_image_process_impl.h"
#include "ov_image_process_util.h"

namespace {

using qv::ALGO_PARAMS;

// The cast is unchecked and relies on InitRoiAndBinning storing nothing but RoiBinningParam in
// these slots. An empty slot gives null, and the pointer is good only while the slot keeps its
// object.
qv::RoiBinningParam* Roi(const std::shared_ptr<qv::param_handle_base>& slot) {
  return static_cast<qv::RoiBinningParam*>(slot.get());
}

// Compares exact values, so ApplyUndistort strips the pair bit from a kind before asking.
bool IsColourKind(int kind) { return kind == IMAGE_RGB || kind == IMAGE_RGB_YUV420 || kind == IMAGE_RGB_UYVY; }

// The colour selector follows the layout of cur_rgb once that is known.
int ColourKind(const ALGO_PARAMS* p, int kind) {
  // Only the general IMAGE_RGB is replaced, and 1 means no layout is known yet. An explicitly
  // named layout is kept so that a mismatch can still be detected later.
  return (kind == IMAGE_RGB && p->rgb_image_type != 1) ? p->rgb_image_type : kind;
}

qv::DumpPoint g_dump_depth_roi;
qv::DumpPoint g_dump_rgb_roi;
qv::DumpPoint g_dump_depth_undist;
qv::DumpPoint g_dump_rgb_undist;
qv::DumpPoint g_dump_align_dense;
qv::DumpPoint g_dump_align_sparse;

// Makes dst an image of size x type unless it already is one.
void EnsureImage(cv::Mat& dst, int rows, int cols, int type) {
  // Pixels are not cleared in either case, so whatever the caller doesn't overwrite keeps old or
  // undefined values.
  if (dst.rows != rows || dst.cols != cols || dst.type() != type) dst.create(rows, cols, type);
}

}  // namespace

extern "C" {

// Checks the request, stores a fresh RoiBinningParam for the camera and has the model build its
// maps for it. The stages call it with binning 1.0 and zero corners when no setting exists yet.
int InitRoiAndBinning(void** handle, IMAGE_SELECT kind_in, float undistort_scale, float binning_scale, int roi_lt_x,
                      int roi_lt_y, int roi_br_x, int roi_br_y) {
  OV_FN_NAME;
  HLOG_I("image_type: ", static_cast<int>(kind_in), " undistort_scale: ", undistort_scale,
         " binning_scale: ", binning_scale, " roi_lt_x: ", roi_lt_x, " roi_lt_y: ", roi_lt_y, " roi_br_x: ", roi_br_x,
         " roi_br_y: ", roi_br_y);
  return qv::RunOnNewHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->intr_info) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "intri");
      return -3;
    }
    // Written as a negated range so that NaN, which fails every comparison, is refused along with
    // 0 and 1.5.
    if (!(binning_scale > 0.0f && binning_scale <= 1.0f)) {
      HLOG_E("binning scale not correct");
      return -4;
    }
    // The undistort scale is limited to 0..1 and not refused: -2 and NaN become 0, and 1.7 becomes
    // 1.
    if (!(undistort_scale > 0.0f)) undistort_scale = 0.0f;
    if (undistort_scale > 1.0f) undistort_scale = 1.0f;
    const int kind = ColourKind(p, kind_in);
    qv::IntrInfo& intr = *p->intr_info;
    int w = 0;
    int h = 0;
    if (kind == IMAGE_TOF || kind == IMAGE_STEREO) {
      w = intr.tof_width;
      h = intr.tof_height;
    } else if (kind == IMAGE_RGB || kind == IMAGE_RGB_YUV420) {
      w = intr.rgb_width;
      h = intr.rgb_height;
    } else {
      // Other kinds succeed without storing a setting, so a caller that needs one must test the
      // slot and not the return value.
      HLOG_D(timer.GetTotalTime(), "ms");
      return 0;
    }
    // Equal corners are accepted, which lets the default 0, 0, 0, 0 through. The top-left corner
    // must lie inside the image: with width 640, 639 passes and 640 fails. Zero image sizes are
    // refused.
    if (!(roi_br_x >= roi_lt_x && roi_br_y >= roi_lt_y && roi_lt_x < w && roi_lt_y < h && w != 0 && h != 0)) {
      HLOG_E("ERROR: roi params not correct ", " roi_lt_x ", roi_lt_x, " roi_lt_y ", roi_lt_y, " roi_br_x ", roi_br_x,
             " roi_br_y ", roi_br_y, " raw_width ", w, " raw_height ", h);
      return -4;
    }
    const bool colour = kind == IMAGE_RGB || kind == IMAGE_RGB_YUV420;
    if (colour) {
      if (p->rgb_image_type == 1) p->rgb_image_type = kind;
      // The ToF setting has to exist before the colour maps are generated. The recursion stops
      // after one level, because IMAGE_TOF doesn't reach this branch.
      if (!p->tof_roi_param) InitRoiAndBinning(handle, IMAGE_TOF, 0.01f, 1.0f, 0, 0, 0, 0);
    }
    // The slot takes ownership before generateMap receives the raw pointer, so the setting lives
    // on after this call. Replacing an earlier setting also starts with new output buffers.
    auto setting = std::make_shared<qv::RoiBinningParam>(w, h, binning_scale, roi_lt_x, roi_lt_y, roi_br_x, roi_br_y);
    (colour ? p->rgb_roi_param : p->tof_roi_param) = setting;
    const int ret = intr.generateMap(static_cast<IMAGE_SELECT>(kind), undistort_scale, setting.get());
    if (ret != 0) {
      HLOG_E("ERROR:", ret);
      return ret;
    }
    HLOG_D(timer.GetTotalTime(), "ms");
    return 0;
  });
}

// Crops and bins the current images of one camera and puts the results in their place. The process
// marks keep a second call from cropping an image that has already been done.
int ApplyRoiAndBinning(void* handle, IMAGE_SELECT kind_in) {
  HLOG_T("image_type ", static_cast<int>(kind_in));
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    const int kind = ColourKind(p, kind_in);
    ProcessMark& mk = p->process_mark;
    if (kind == IMAGE_TOF || kind == IMAGE_STEREO) {
      // The depth before this stage stays available for the point cloud.
      if (!mk.depth_roi_binning) p->depth_full = p->cur_depth;
      void* h = handle;
      // Without a setting the default one is created and the images count as done unchanged, so
      // later stages can rely on the marks.
      if (!p->tof_roi_param) {
        InitRoiAndBinning(&h, static_cast<IMAGE_SELECT>(kind), 0.01f, 1.0f, 0, 0, 0, 0);
        mk.depth_roi_binning = mk.amp_roi_binning = 1;
        return 0;
      }
      qv::RoiBinningParam* s = Roi(p->tof_roi_param);
      if (!s->has_roi_binning) {
        mk.depth_roi_binning = mk.amp_roi_binning = 1;
        return 0;
      }
      // Depth and amplitude have separate marks: if amplitude fails after depth succeeded, a
      // repeated call won't crop the depth twice.
      if (!mk.depth_roi_binning) {
        qv::DetachBorrowed(s->dst_first);
        const cv::Size in = p->cur_depth.size();
        // Only negative results are failures here, whereas the remap and alignment calls further
        // down treat any nonzero value as one.
        const int r = s->apply(p->cur_depth, &s->dst_first, false, 0);
        if (r < 0) {
          HLOG_E("ERROR:", r);
          return r;
        }
        HLOG_D("depth:", in, "==>", s->dst_first.size());
        // Assigning a cv::Mat shares its pixels, so from here on cur_depth is the setting's own
        // buffer and not a copy of it.
        p->cur_depth = s->dst_first;
        mk.depth_roi_binning = 1;
      }
      if (!mk.amp_roi_binning) {
        const cv::Size in = p->cur_ampt.size();
        // Amplitude goes to dst_second because dst_first now holds the depth. Colour also uses
        // dst_second, but in the setting of its own slot.
        const int r = s->apply(p->cur_ampt, &s->dst_second, false, 0);
        if (r < 0) {
          HLOG_E("ERROR:", r);
          return r;
        }
        HLOG_D("ampt:", in, "==>", s->dst_second.size());
        p->cur_ampt = s->dst_second;
        mk.amp_roi_binning = 1;
      }
      HLOG_D("image_type:", kind, " ", timer.GetTotalTime(), " ms");
      qv::DumpImage(g_dump_depth_roi, handle, p->cur_depth, "depth_roi.bin");
      return 0;
    }
    if (IsColourKind(kind)) {
      // The first colour image fixes the layout. A plain IMAGE_RGB has already been translated by
      // ColourKind, so only an explicitly different layout fails here.
      if (p->rgb_image_type == 1) {
        p->rgb_image_type = kind;
      } else if (p->rgb_image_type != kind) {
        HLOG_E("image type not correct ", p->rgb_image_type, "!=", kind);
        return -4;
      }
      if (!p->rgb_roi_param) {
        void* h = handle;
        InitRoiAndBinning(&h, static_cast<IMAGE_SELECT>(kind), 0.01f, 1.0f, 0, 0, 0, 0);
        mk.rgb_roi_binning = 1;
        return 0;
      }
      qv::RoiBinningParam* s = Roi(p->rgb_roi_param);
      if (!s->has_roi_binning) {
        mk.rgb_roi_binning = 1;
        return 0;
      }
      if (mk.rgb_roi_binning) return 0;
      const cv::Size in = p->cur_rgb.size();
      // The flag tells apply that the image is 4:2:0. Quality mode 2 passes 0 as the last argument
      // and the other modes 1, while depth and amplitude get 0 in every mode.
      const int r = s->apply(p->cur_rgb, &s->dst_second, kind == IMAGE_RGB_YUV420, p->quality_mode == 2 ? 0 : 1);
      if (r < 0) {
        HLOG_E("ERROR:", r);
        return r;
      }
      HLOG_D("rgb:", in, "==>", s->dst_second.size());
      p->cur_rgb = s->dst_second;
      mk.rgb_roi_binning = 1;
      HLOG_D("image_type:", kind, " ", timer.GetTotalTime(), " ms");
      qv::DumpImage(g_dump_rgb_roi, handle, p->cur_rgb, "rgb_roi.png");
      return 0;
    }
    // Kinds that belong to neither camera change nothing and still return success.
    HLOG_D("image_type:", kind, " ", timer.GetTotalTime(), " ms");
    qv::DumpImage(g_dump_rgb_roi, handle, p->cur_rgb, "rgb_roi.png");
    return 0;
  });
}

}  // extern "C"

namespace {

// Steps of ApplyUndistort; each takes the export's name for its log lines.

// Remaps the columns [x0, x0 + w) of src into those of dst through a map
// pair; a failure is logged when log is set.
int RemapColumns(const char* ov_fn, cv::Mat& src, cv::Mat& dst, int x0, int w, cv::Mat& mx, cv::Mat& my, int interp,
                 bool log) {
  // The column ranges are views, so the result lands in dst only if dst already has its full size
  // and type. With x0 and w both 640 they cover columns 640 to 1279.
  cv::Mat s = src.colRange(x0, x0 + w), d = dst.colRange(x0, x0 + w);
  const int r = qv::ov_remap(s, d, mx, my, interp);
  if (r != 0 && log) HLOG_E("ERROR:", r);
  return r;
}

// Amplitude of a side-by-side pair: the left half, or both halves.
int RectifyPairAmplitude(const char* ov_fn, ALGO_PARAMS* p, bool pair, bool report_right) {
  qv::IntrInfo& intr = *p->intr_info;
  const int w = intr.tof_width, h = intr.tof_height;
  // Without pair the output is a single frame wide, so a right half in the input is dropped.
  EnsureImage(intr.undist_amp, h, pair ? 2 * w : w, p->cur_ampt.type());
  int r = RemapColumns(ov_fn, p->cur_ampt, intr.undist_amp, 0, w, intr.stereo_map[0], intr.stereo_map[1], 0, true);
  if (r != 0) return r;
  if (pair) {
    r = RemapColumns(ov_fn, p->cur_ampt, intr.undist_amp, w, w, intr.stereo_map[2], intr.stereo_map[3], 0,
                     report_right);
    // With report_right off, a failed right half is tolerated and the image with its rectified
    // left half is still adopted.
    if (r != 0 && report_right) return r;
  }
  p->cur_ampt = intr.undist_amp;
  return 0;
}

// Depth must hold two ToF frames side by side and the maps must be one frame wide: for a ToF width
// of 640 that means 1280 and 640 columns. Heights are not compared.
bool StereoWidthOk(const char* ov_fn, const ALGO_PARAMS* p) {
  const qv::IntrInfo& intr = *p->intr_info;
  if (p->cur_depth.cols != 2 * intr.tof_width || intr.stereo_map[0].cols != intr.tof_width) {
    HLOG_E("cur_depth.cols:", p->cur_depth.cols, " stereo_map.cols:", intr.stereo_map[0].cols,
           " cols:", intr.tof_width);
    return false;
  }
  return true;
}

// Remaps cur through the ToF maps into its kept buffer; a size that does not
// match the maps leaves the image as it is.
int RemapTofImage(const char* ov_fn, cv::Mat& cur, cv::Mat& kept, qv::IntrInfo& intr, int interp, bool detach,
                  const char* mismatch) {
  // A size mismatch returns 0 on purpose of the contract above, so the caller goes on and marks
  // the image as handled.
  if (cur.size() != intr.map_tof_x.size()) {
    HLOG_E(mismatch, cur.size(), " != ", intr.map_tof_x.size());
    return 0;
  }
  if (detach) qv::DetachBorrowed(kept);
  const int r = qv::ov_remap_kept(cur, kept, intr.map_tof_x, intr.map_tof_y, intr.map_tof_offsets, interp);
  if (r != 0) {
    HLOG_E("ERROR:", r);
    return r;
  }
  // Reached only after a successful remap, so on error cur still refers to the input image.
  cur = kept;
  return 0;
}

// Depth and amplitude are handled independently, each under its own mark, so a call can finish
// what an earlier one left open.
int UndistortTof(const char* ov_fn, void* handle, ALGO_PARAMS* p) {
  qv::IntrInfo& intr = *p->intr_info;
  ProcessMark& mk = p->process_mark;
  if (!intr.tof_intr_valid) {
    HLOG_E("depth intr not correct");
    return -4;
  }
  // ROI and binning come first because the maps were generated for the ROI setting, and
  // RemapTofImage skips an image whose size differs from them.
  if (!mk.depth_roi_binning || !mk.amp_roi_binning) ApplyRoiAndBinning(handle, IMAGE_TOF);
  int interp = 1;
  // Mode 0 decides by map size: 320x240 is exactly 76800 points and keeps interp 1, while 640x480
  // gets 0. Mode 2 uses 0 at any size, and the remaining modes keep 1.
  if (p->quality_mode == 0) {
    interp = intr.map_tof_x.total() <= 76800 ? 1 : 0;
  } else if (p->quality_mode == 2) {
    interp = 0;
  }
  if (!mk.depth_undistort) {
    if (p->cur_depth.empty()) {
      HLOG_E("Not Apply Undistort", p->cur_depth.size(), " != ", intr.map_tof_x.size());
    } else {
      const int r =
          RemapTofImage(ov_fn, p->cur_depth, intr.undist_depth, intr, interp, true, "Not Apply Undistort");
      if (r != 0) return r;
    }
    mk.depth_undistort = 1;
  }
  if (!mk.amp_undistort) {
    if (!p->cur_ampt.empty()) {
      // Amplitude uses interp 0 in every quality mode.
      const int r = RemapTofImage(ov_fn, p->cur_ampt, intr.undist_amp, intr, 0, false, "Not Apply Undistort ");
      if (r != 0) return r;
    }
    mk.amp_undistort = 1;
  }
  return 0;
}

// Depth of a side-by-side pair into its kept buffer, which then stands for
// it: each half (0 left, 1 right) through half_op when run is set and there
// is depth. The buffer is made ready either way.
template <class HalfOp>
int StereoDepth(const char* ov_fn, ALGO_PARAMS* p, bool run, HalfOp half_op) {
  qv::IntrInfo& intr = *p->intr_info;
  const int w = intr.tof_width;
  // Checked even when run is off, so a frame of the wrong width yields -11 on repeated calls as
  // well.
  if (!StereoWidthOk(ov_fn, p)) return -11;
  qv::DetachBorrowed(intr.undist_depth);
  EnsureImage(intr.undist_depth, intr.tof_height, 2 * w, p->cur_depth.type());
  if (!run || p->cur_depth.empty()) return 0;
  // The halves are views into one image: with w = 640, half 1 covers columns 640 to 1279 of both
  // source and buffer.
  for (int half = 0; half < 2; ++half) {
    cv::Mat src = p->cur_depth.colRange(half * w, (half + 1) * w);
    cv::Mat dst = intr.undist_depth.colRange(half * w, (half + 1) * w);
    const int r = half_op(src, dst, half);
    if (r != 0) {
      HLOG_E("ERROR:", r);
      return r;
    }
  }
  // Switched only after both halves succeeded, so an error leaves cur_depth pointing at the input.
  p->cur_depth = intr.undist_depth;
  return 0;
}

int RectifyStereo(const char* ov_fn, ALGO_PARAMS* p, bool pair) {
  qv::IntrInfo& intr = *p->intr_info;
  ProcessMark& mk = p->process_mark;
  const int r = StereoDepth(ov_fn, p, !mk.depth_undistort, [&](cv::Mat& src, cv::Mat& dst, int half) {
    // Half 0 takes maps 0 and 1, half 1 takes maps 2 and 3.
    return qv::ov_remap(src, dst, intr.stereo_map[2 * half], intr.stereo_map[2 * half + 1], 1);
  });
  if (r != 0) return r;
  if (!p->cur_depth.empty()) mk.depth_undistort = 1;
  if (!p->cur_ampt.empty() && !mk.amp_undistort) {
    // Passing false for report_right means a right amplitude half that can't be remapped doesn't
    // fail the rectification.
    const int ra = RectifyPairAmplitude(ov_fn, p, pair, false);
    if (ra != 0) return ra;
    mk.amp_undistort = 1;
  }
  return 0;
}

// The first colour image fixes the layout; later ones must keep it.
int AdoptColourKind(const char* ov_fn, ALGO_PARAMS* p, int base) {
  if (p->rgb_image_type == 1) {
    p->rgb_image_type = base;
  } else if (p->rgb_image_type != base) {
    HLOG_E("image type not correct ", p->rgb_image_type, "!=", base);
    return -4;
  }
  return 0;
}

// Remaps the colour image with the part of the maps that fits its layout. An empty or wrongly
// sized image is left alone but still marked, so the stage is not tried again while the mark
// stands.
int UndistortColour(const char* ov_fn, void* handle, ALGO_PARAMS* p, int base) {
  qv::IntrInfo& intr = *p->intr_info;
  ProcessMark& mk = p->process_mark;
  if (!intr.rgb_intr_valid) {
    HLOG_E("rgb intr not correct");
    return -4;
  }
  if (!mk.rgb_roi_binning) ApplyRoiAndBinning(handle, static_cast<IMAGE_SELECT>(base));
  if (!p->cur_rgb.empty()) {
    // Maps carry the chroma rows of a 4:2:0 image below the luma rows.
    int rows = intr.map_rgb_x.rows;
    // Layouts other than 4:2:0 use just the luma rows: the ROI height when there is a setting,
    // else two thirds of the map, such as 1080 of 1620 rows. A 4:2:0 image uses all 1620.
    if (base != IMAGE_RGB_YUV420) {
      rows = p->rgb_roi_param ? Roi(p->rgb_roi_param)->roi.height : rows * 2 / 3;
      // Keeps rowRange from reaching past the end of the map when the ROI is taller.
      rows = std::min(rows, intr.map_rgb_x.rows);
    }
    cv::Mat mx = intr.map_rgb_x.rowRange(0, rows);
    cv::Mat my = intr.map_rgb_y.rowRange(0, rows);
    int interp = 1;
    // The limit applies to the rows selected above: 960x540 is exactly 518400 points and keeps
    // interp 1, but the same picture in 4:2:0 has 960x810 points and gets 0.
    if (p->quality_mode == 0) {
      interp = mx.total() <= 518400 ? 1 : 0;
    } else if (p->quality_mode == 2) {
      interp = 0;
    }
    if (p->cur_rgb.size() == mx.size()) {
      const int r = qv::ov_remap(p->cur_rgb, intr.undist_rgb, mx, my, interp);
      if (r != 0) {
        HLOG_E("ERROR:", r);
        return r;
      }
      p->cur_rgb = intr.undist_rgb;
    } else {
      HLOG_E("Not Apply Undistort ", p->cur_rgb.size(), " != ", mx.size());
    }
  }
  mk.rgb_undistort = 1;
  return 0;
}

int CropStereoInitRoi(const char* ov_fn, ALGO_PARAMS* p, bool pair) {
  qv::IntrInfo& intr = *p->intr_info;
  // run is always true here because ApplyUndistort has already returned if the depth was marked.
  const int r = StereoDepth(ov_fn, p, true, [&](cv::Mat& src, cv::Mat& dst, int) { return intr.applyInitRoi(src, dst); });
  if (r != 0) return r;
  if (!p->cur_ampt.empty()) {
    // Amplitude goes through the stereo maps and not applyInitRoi, and here a failed right half
    // does fail the stage.
    const int ra = RectifyPairAmplitude(ov_fn, p, pair, true);
    if (ra != 0) return ra;
  }
  p->process_mark.depth_undistort = 1;
  return 0;
}

// One image cropped into its work buffer; an empty image stays empty.
int CropInitRoi(const char* ov_fn, qv::IntrInfo& intr, cv::Mat& img, cv::Mat& work) {
  if (img.empty()) return 0;
  qv::DetachBorrowed(work);
  // The result has the full ToF size in the type of the input, whatever size the input had.
  EnsureImage(work, intr.tof_height, intr.tof_width, img.type());
  const int r = intr.applyInitRoi(img, work);
  if (r != 0) {
    HLOG_E("ERROR:", r);
    return r;
  }
  img = work;
  return 0;
}

int CropTofInitRoi(const char* ov_fn, ALGO_PARAMS* p) {
  qv::IntrInfo& intr = *p->intr_info;
  // Depth and amplitude must match in size, so depth without amplitude gives -11, while two empty
  // images pass and are simply skipped.
  if (p->cur_depth.size() != p->cur_ampt.size()) {
    HLOG_E("depth.cols:", p->cur_depth.cols, "depth.rows:", p->cur_depth.rows, "ampt.cols:", p->cur_ampt.cols,
           "ampt.rows:", p->cur_ampt.rows);
    return -11;
  }
  // cur_aux has no kept buffer in the model. The local may go out of scope because cv::Mat counts
  // references and cur_aux then holds the pixels.
  cv::Mat aux_work;
  int r = CropInitRoi(ov_fn, intr, p->cur_depth, intr.undist_depth);
  // Each step runs only if the one before succeeded, and the mark is set after all three.
  if (r == 0) r = CropInitRoi(ov_fn, intr, p->cur_ampt, intr.undist_amp);
  if (r == 0) r = CropInitRoi(ov_fn, intr, p->cur_aux, aux_work);
  if (r != 0) return r;
  p->process_mark.depth_undistort = 1;
  return 0;
}

}  // namespace

extern "C" {

// Picks the geometric step from the kind: ToF undistortion, stereo rectification, colour
// undistortion or one of the two initial-ROI crops. Kinds outside these change nothing and return
// 0.
int ApplyUndistort(void* handle, IMAGE_SELECT kind_in) {
  HLOG_T("image_type:", static_cast<int>(kind_in));
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->intr_info) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "intri");
      return -3;
    }
    const int kind = ColourKind(p, kind_in);
    // The low four bits name the kind and bit 16 says that both halves of the amplitude are
    // wanted: 18 splits into base 2 with pair set.
    const int base = kind & 15;
    const bool pair = (kind & 16) != 0;
    int r = 0;
    if (base == IMAGE_TOF) {
      r = UndistortTof(ov_fn, handle, p);
    } else if (base == IMAGE_STEREO) {
      r = RectifyStereo(ov_fn, p, pair);
    } else if (IsColourKind(base)) {
      // The layout is checked before the mark, so a wrong colour kind is refused even when the
      // image has already been undistorted.
      if ((r = AdoptColourKind(ov_fn, p, base)) != 0) return r;
      if (p->process_mark.rgb_undistort) return 0;
      r = UndistortColour(ov_fn, handle, p, base);
    } else if (base == IMAGE_STEREO_INIT_ROI) {
      // The crops share the depth mark with undistortion, so depth that was already undistorted or
      // rectified is not cropped afterwards.
      if (p->process_mark.depth_undistort) return 0;
      r = CropStereoInitRoi(ov_fn, p, pair);
    } else if (base == IMAGE_TOF_INIT_ROI) {
      if (p->process_mark.depth_undistort) return 0;
      r = CropTofInitRoi(ov_fn, p);
    }
    if (r != 0) return r;
    HLOG_D("image_type:", base, " ", timer.GetTotalTime(), " ms");
    if (IsColourKind(base)) {
      qv::DumpImage(g_dump_rgb_undist, handle, p->cur_rgb, "rgb_undist.png");
    } else {
      qv::DumpImage(g_dump_depth_undist, handle, p->cur_depth, "depth_undist.bin");
    }
    return 0;
  });
}

// Moves the colour image onto the depth grid. Undistortion, if wanted, has to be done before this
// call, because the alignment is told through the marks which state both images are in.
int ApplyRgbtoD(void* handle) {
  HLOG_T("");
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->intr_info) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "intri");
      return -3;
    }
    ProcessMark& mk = p->process_mark;
    if (mk.rgb_align_depth) return 0;
    // The finished mark is tested first, so -25 is returned only for a frame that has not been
    // aligned yet.
    if (!p->enable_rgb_to_d) return -25;
    // Unlike the depth-to-colour direction, no default colour setting is created here; the caller
    // must have set one up.
    if (!p->rgb_roi_param) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "roi");
      return -3;
    }
    // The stage is called only if there is something to crop or bin, as it would otherwise do no
    // more than set its mark.
    if (!mk.rgb_roi_binning && Roi(p->rgb_roi_param)->has_roi_binning)
      ApplyRoiAndBinning(handle, static_cast<IMAGE_SELECT>(p->rgb_image_type));
    qv::IntrInfo& intr = *p->intr_info;
    if (!p->cur_rgb.empty()) {
      const int r = intr.alignRgbToTof(p->cur_rgb, p->cur_depth, &intr.rgb_on_tof, mk.depth_undistort != 0,
                                       mk.rgb_undistort != 0, p->rgb_image_type, p->depth_ratio);
      if (r != 0) {
        HLOG_E("ERROR:", r);
        return r;
      }
      p->cur_rgb = intr.rgb_on_tof;
    }
    // Set even when there was no colour image, so the stage counts as done for this frame.
    mk.rgb_align_depth = 1;
    HLOG_D(timer.GetTotalTime(), " ms ", p->cur_rgb.size());
    return 0;
  });
}

// Dense and sparse depth-to-colour registration share everything but the call.
static int RegisterDepthOnColour(const char* ov_fn, void* handle, ALGO_PARAMS* p, OvTime& timer, bool sparse) {
  if (!p->intr_info) {
    HLOG_E("input PARAMS_HANDLE is NULL! ", "intri");
    return -3;
  }
  ProcessMark& mk = p->process_mark;
  if (mk.depth_align_rgb) return 0;
  if (!p->rgb_roi_param) {
    void* h = handle;
    InitRoiAndBinning(&h, IMAGE_RGB, 0.01f, 1.0f, 0, 0, 0, 0);
  }
  // Amplitude can follow the depth only if both have the same size. Otherwise enable_amp is
  // cleared and an empty image is passed to the alignment, leaving cur_ampt as it is.
  const bool amp_fits = p->cur_ampt.rows == p->cur_depth.rows && p->cur_ampt.cols == p->cur_depth.cols;
  p->enable_amp = amp_fits ? 1 : 0;
  cv::Mat amp = amp_fits ? p->cur_ampt : cv::Mat();
  qv::IntrInfo& intr = *p->intr_info;
  if (p->cur_depth.data != nullptr && p->cur_depth.total() > 0) {
    qv::DetachBorrowed(intr.rgbd_depth);
    // Only the sparse call is told whether colour is undistorted. That agrees with GetIntrinsic,
    // which reports undistorted colour for dense registration in any case but follows the
    // undistort bit for sparse.
    const int r = sparse ? intr.alignTOFtoRGBSparse(p->cur_depth, &intr.rgbd_depth, amp, &intr.rgbd_amp,
                                                    mk.depth_undistort != 0, mk.rgb_undistort != 0, p->depth_ratio)
                         : intr.alignTOFtoRGB(p->cur_depth, &intr.rgbd_depth, amp, &intr.rgbd_amp,
                                              mk.depth_undistort != 0, p->depth_ratio);
    if (r != 0) {
      HLOG_E("ERROR:", r);
      return r;
    }
    p->cur_depth = intr.rgbd_depth;
    // Replaced only if amplitude was passed in, since otherwise rgbd_amp may not belong to this
    // frame.
    if (!amp.empty()) p->cur_ampt = intr.rgbd_amp;
  }
  mk.depth_align_rgb = 1;
  HLOG_D(timer.GetTotalTime(), " ms ", p->cur_depth.size());
  qv::DumpImage(sparse ? g_dump_align_sparse : g_dump_align_dense, handle, p->cur_depth, "depth_align.bin");
  return 0;
}

// Shares its mark with ApplyRgbDSparse, so whichever of the two runs first registers the frame and
// the other then returns 0 without changing it.
int ApplyRgbD(void* handle) {
  HLOG_T("");
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    return RegisterDepthOnColour(ov_fn, handle, p, timer, false);
  });
}

int ApplyRgbDSparse(void* handle) {
  HLOG_T("");
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    return RegisterDepthOnColour(ov_fn, handle, p, timer, true);
  });
}

}  // extern "C"
