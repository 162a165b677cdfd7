// Exported iToF functions: every one goes through the handle-call routine of
// the image-processing module (RawtoUnifiedData and SplitUnifiedIamge take no
// lock: their callers hold the handle's lock when they share a handle).
#include "ov_tof_process.h"

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "ov_image_process_util.h"
#include "ov_thread_slot.h"
#include "ov_tof_calc.h"
#include "ov_tof_cl.h"
#include "ov_tof_wiggling.h"

// Needs a variable named ov_fn in scope; when it is null the compiler's own function name is
// logged. Arguments are evaluated only when the level passes the threshold, so they must have no
// side effects the code relies on.
#define TLOG(lvl, ...)                                                                                 \
  do {                                                                                                 \
    if (qv::g_qv_log_level <= (lvl))                                                                   \
      qv::LogLine((lvl), "ov_tof_process.cpp", __LINE__, ov_fn ? ov_fn : __FUNCTION__, ##__VA_ARGS__); \
  } while (0)
// The level is -1, so these lines appear only when g_qv_log_level is -1 or lower.
#define TLOG_T(...) TLOG(-1, ##__VA_ARGS__)
#define TLOG_D(...) TLOG(0, ##__VA_ARGS__)
#define TLOG_E(...) TLOG(2, ##__VA_ARGS__)

namespace {

// One dump point for each of three stages, shared by all handles; the handle is passed along with
// each dump.
qv::DumpPoint g_dump_freq;
qv::DumpPoint g_dump_hdr;
qv::DumpPoint g_dump_split;

// Width comes first, the reverse of the rows-then-columns order of cv::Mat constructors.
std::string SizeText(const cv::Mat& m) { return "[" + std::to_string(m.cols) + " x " + std::to_string(m.rows) + "]"; }

bool HasPixels(const cv::Mat& m) { return m.data != nullptr && m.total() > 0; }

// Signed and unsigned words both pass, but a two-channel image of pairs does not.
bool IsWord(const cv::Mat& m) { return m.channels() == 1 && (m.depth() == CV_16U || m.depth() == CV_16S); }

// Must succeed before the CPU touches pixels that the GPU may hold. Without the GPU there is
// nothing to map and the result is 0; callers turn any other result into -27.
int MapToHost(const cv::Mat& m) { return IsGpuEnable() == 1 ? CL_CONTEXT::GetInstance()->MapToCPUMem(m) : 0; }

// New unified images replace the frame: no stage has run on them yet.
void ClearMarks(ProcessMark& mk) {
  mk.depth_wiggling = mk.depth_hdr_fusion = mk.depth_freq_fusion = mk.depth_to_z = 0;
  mk.depth_roi_binning = mk.depth_undistort = mk.depth_align_rgb = 0;
  mk.amp_roi_binning = mk.amp_undistort = mk.amp_align_rgb = 0;
}

// One row of (code, amplitude) pairs: codes scaled to millimetres (the
// fraction dropped, 32767 kept) or copied, amplitudes copied.
void SplitRow(const uint16_t* in, uint16_t* d, uint16_t* a, int cols, float s, bool scaled) {
  // Shared by both loops: the vector loop leaves it at the first column not yet done, so with 642
  // columns the scalar loop handles the last 2.
  int c = 0;
#if CV_SIMD128
  // Vector products stay below 65536 only for scales below one.
  if (!scaled || s < 1.0f) {
    // At a scale of one or more the two loops would disagree, because v_pack_u saturates while the
    // scalar cast wraps. Code 60000 at scale 1.5 gives 90000, which is 65535 packed but 24464 in
    // the scalar loop.
    const cv::v_float32x4 vs = cv::v_setall_f32(s);
    const cv::v_uint16x8 invalid = cv::v_setall_u16(32767);
    for (; c + 8 <= cols; c += 8) {
      cv::v_uint16x8 code, amp;
      cv::v_load_deinterleave(in + 2 * c, code, amp);
      cv::v_store(a + c, amp);
      if (scaled) {
        cv::v_uint32x4 lo, hi;
        // Codes are widened to 32 bits for the float conversion, which takes signed integers.
        // Values up to 65535 keep their meaning when reinterpreted as signed.
        cv::v_expand(code, lo, hi);
        // Truncation, not rounding, matches the integer cast of the scalar loop, so a pixel's
        // result does not depend on which loop handles it.
        const cv::v_uint16x8 mm = cv::v_pack_u(cv::v_trunc(cv::v_cvt_f32(cv::v_reinterpret_as_s32(lo)) * vs),
                                               cv::v_trunc(cv::v_cvt_f32(cv::v_reinterpret_as_s32(hi)) * vs));
        // Lanes that held 32767 take back their original code, since the multiplication has
        // already changed them in mm.
        code = cv::v_select(code == invalid, code, mm);
      }
      cv::v_store(d + c, code);
    }
  }
#endif
  // Finishes the row, or does all of it without SIMD or when the scale is one or more.
  for (; c < cols; ++c) {
    const uint16_t code = in[2 * c];
    // The cast goes through uint32_t because converting a float above 65535 straight to uint16_t
    // is undefined; this way the low 16 bits are kept.
    d[c] = (!scaled || code == 32767) ? code : static_cast<uint16_t>(static_cast<uint32_t>(code * s));
    a[c] = in[2 * c + 1];
  }
}

// The iToF exports' prologue: the handle routine (locked or not) and the
// calculation state, which must exist (-3 naming `missing` otherwise).
template <typename F>
int RunOnTof(const char* func, void* handle, bool locked, const char* missing, F&& body) {
  // The body gets a plain reference to the calculation state, so it must not replace
  // p->tof_calc_param while still using it.
  auto inner = [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->tof_calc_param) {
      // Calls LogLine directly because the function name arrives here as func and TLOG would look
      // for ov_fn.
      qv::LogLine(2, "ov_tof_process.cpp", __LINE__, func, "input PARAMS_HANDLE is NULL! ", missing);
      return -3;
    }
    return body(p, *p->tof_calc_param, timer);
  };
  return locked ? qv::RunOnHandle(func, handle, inner) : qv::RunOnHandleUnlocked(func, handle, inner);
}

}  // namespace

extern "C" {

int InitTofCalculationParam(void** handle, int input_data_format, int freq1, int freq2, int freq3, int subframe_width,
                            int subframe_height, int min_amp, int max_amp, int tof_sensor, int phase_shift_count) {
  OV_FN_NAME;
  TLOG_D("input_data_format:", input_data_format, " freq1:", freq1, " freq2:", freq2, " freq3:", freq3,
         " subframe_width:", subframe_width, " subframe_height:", subframe_height, " min_amp:", min_amp,
         " max_amp:", max_amp, " tof_sensor:", tof_sensor, " phase_shift_count:", phase_shift_count);
  return qv::RunOnNewHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    auto param =
        std::make_shared<qv::TofCalculationParam>(input_data_format, freq1, freq2, freq3, subframe_width,
                                                  subframe_height, min_amp, max_amp, tof_sensor, phase_shift_count);
    p->tof_calc_param = param;
    // If the handle already carries wiggling data, its period table is passed to the new state, so
    // the wiggling data may be loaded before this call.
    if (p->wiggling_param) param->SetRealT(p->wiggling_param->period_by_key);
    TLOG_D(timer.GetTotalTime(), "ms");
    // The state is already stored on the handle when a non-zero status is returned.
    return param->init_status;
  });
}

int RawtoUnifiedData(void* handle, void* raw, int data_lenth, int motion_blur_tolerance, int gray_mode, int hdr_flag,
                     int pixel_mode, int pyr_binning) {
  OV_FN_NAME;
  TLOG_D("data_lenth:", data_lenth, " gray_mode:", gray_mode, " hdr_flag:", hdr_flag, " pixel_mode:", pixel_mode,
         " pyr_binning:", pyr_binning);
  auto body = [&](qv::ALGO_PARAMS*, qv::TofCalculationParam& param, OvTime& timer) -> int {
    // A length of zero passes this check and is left to the parser to judge.
    if (raw == nullptr || data_lenth < 0) {
      TLOG_E("input illegal ", data_lenth);
      return -4;
    }
    int ret;
    // The sensor chosen at initialisation selects the parser. pixel_mode and pyr_binning reach
    // only the first two; the last one takes param.st_option and is given its output images
    // explicitly.
    if (param.tof_sensor == 0) {
      ret =
          param.ParseGtofRawdata(raw, data_lenth, motion_blur_tolerance, gray_mode, hdr_flag, pixel_mode, pyr_binning);
    } else if (param.tof_sensor == 1 || param.tof_sensor == 7) {
      ret = param.Parse570Rawdata(raw, data_lenth, motion_blur_tolerance, gray_mode, hdr_flag, pixel_mode, pyr_binning);
    } else {
      ret = qv::parse_ST_rawdata(&param, raw, data_lenth, param.unified_depth, param.unified_amp, motion_blur_tolerance,
                                 gray_mode, hdr_flag, param.st_option);
    }
    if (ret != 0) {
      TLOG_E("ERROR:");
      return ret;
    }
    TLOG_D(timer.GetTotalTime(), "ms");
    return 0;
  };
  return RunOnTof(ov_fn, handle, false, "tof params", body);
}

int GetUnifiedIamge(void* handle, OvMat* depth, OvMat* amplitude) {
  OV_FN_NAME;
  return RunOnTof(
      ov_fn, handle, true, "tof params", [&](qv::ALGO_PARAMS* p, qv::TofCalculationParam& param, OvTime& timer) -> int {
        // Both images are mapped before either output is written, so a mapping failure leaves the
        // caller's structures untouched, even if only one was asked for.
        if (MapToHost(param.unified_depth) != 0 || MapToHost(param.unified_amp) != 0) return -27;
        if (depth != nullptr) *depth = CvMat2OvMat(param.unified_depth, true);
        if (amplitude != nullptr) *amplitude = CvMat2OvMat(param.unified_amp, true);
        TLOG_T("unified_depth:", SizeText(param.unified_depth), " unified_amp:", SizeText(param.unified_amp));
        return 0;
      });
}

// Takes one of three paths on the handle's current images: format 7 adds up amplitude halves, an
// image already W wide passes through, and one 2 * W wide is fused. Only the last sets the
// depth_hdr_fusion mark.
int ApplyHdrFusion(void* handle, int hdr_mode, float exposure_ratio) {
  OV_FN_NAME;
  TLOG_T("");
  return RunOnTof(
      ov_fn, handle, true, "tof params", [&](qv::ALGO_PARAMS* p, qv::TofCalculationParam& param, OvTime& timer) -> int {
        const int W = param.subframe_width, H = param.subframe_height;
        cv::Mat& depth = p->cur_depth;
        cv::Mat& amp = p->cur_ampt;
        const bool has_amp = HasPixels(amp);
        if (param.input_data_format == 7) {
          // Format 7 needs two amplitude sub-frames stacked vertically; with no amplitude at all,
          // only the depth is forwarded.
          if (has_amp && (amp.rows < 2 * H || H <= 0 || !IsWord(amp))) {
            TLOG_E("subframe_width: ", W, " subframe_height: ", H, " image size: ", SizeText(amp));
            return -11;
          }
          if (MapToHost(amp) != 0) return -27;
          // Assigning a cv::Mat shares its pixels, so hdr_depth and cur_depth are the same buffer
          // from here on.
          param.hdr_depth = depth;
          if (has_amp) {
            // Both operands are views into amp, so the sum overwrites the first H rows of cur_ampt
            // and its size stays the same. For unsigned words, 40000 + 30000 gives 65535.
            cv::Mat top = amp.rowRange(0, H);
            cv::add(top, amp.rowRange(H, 2 * H), top);  // saturating
          }
          return 0;
        }
        // Already one sub-frame wide. A second call on a fused frame also ends here, because the
        // fused depth is W wide.
        if (depth.cols == W && HasPixels(depth)) {
          TLOG_T("Not HDR mode");
          param.hdr_depth = depth;
          param.hdr_amp = amp;
          return 0;
        }
        // The two exposures lie side by side, hence exactly 2 * W columns; an amplitude image, if
        // present, must match the depth in size.
        if (H <= 0 || W <= 0 || !HasPixels(depth) || depth.cols != 2 * W || !IsWord(depth) ||
            (has_amp && (amp.size() != depth.size() || !IsWord(amp)))) {
          TLOG_E("subframe_width: ", W, " subframe_height: ", H, " image size: ", SizeText(depth));
          return -11;
        }
        // All rows are kept, because the sub-frames of several frequencies may still be stacked.
        // With W 640 and H 480, a 1280 x 960 input becomes 640 x 960.
        const int R = depth.rows;
        // The fused images may still share a buffer handed out or set earlier.
        qv::DetachBorrowed(param.hdr_depth);
        qv::DetachBorrowed(param.hdr_amp);
        // The buffers are reallocated only when shape or type changes; otherwise the previous
        // frame's are overwritten.
        if (param.hdr_depth.rows != R || param.hdr_depth.cols != W || param.hdr_depth.type() != depth.type())
          param.hdr_depth = cv::Mat::zeros(R, W, depth.type());
        if (has_amp && (param.hdr_amp.size() != param.hdr_depth.size() || param.hdr_amp.type() != amp.type()))
          param.hdr_amp = cv::Mat::zeros(R, W, amp.type());
        if (MapToHost(depth) != 0 || MapToHost(amp) != 0 || MapToHost(param.hdr_depth) != 0 ||
            MapToHost(param.hdr_amp) != 0)
          return -27;
        const int ret = qv::hdr_fusion(&param, amp, depth, param.hdr_amp, param.hdr_depth, hdr_mode, exposure_ratio);
        if (ret != 0) {
          TLOG_E("ERROR:", ret);
          return ret;
        }
        // The current images are switched only after the fusion succeeded, so an error leaves them
        // in place. The depth reference names cur_depth and therefore means the fused image after
        // this.
        if (has_amp) p->cur_ampt = param.hdr_amp;
        p->cur_depth = param.hdr_depth;
        p->process_mark.depth_hdr_fusion = 1;
        TLOG_D(SizeText(p->cur_depth), " => ", SizeText(param.hdr_depth), " ", timer.GetTotalTime(), "ms");
        qv::DumpImage(g_dump_hdr, handle, param.hdr_depth, "depth_hdr.bin");
        return 0;
      });
}

// Merges two or three sub-frames stacked vertically into one of H rows. It must follow the HDR
// fusion, since an image still 2 * W wide is refused with -11.
int ApplyFrequencyFusion(void* handle) {
  OV_FN_NAME;
  TLOG_T("");
  return RunOnTof(
      ov_fn, handle, true, "tof params", [&](qv::ALGO_PARAMS* p, qv::TofCalculationParam& param, OvTime& timer) -> int {
        const int W = param.subframe_width, H = param.subframe_height;
        cv::Mat& depth = p->cur_depth;
        if (H <= 0 || W <= 0 || depth.cols != W || !HasPixels(depth)) {
          TLOG_E("subframe_width: ", W, " subframe_height: ", H, " image size: ", SizeText(depth));
          return -11;
        }
        // A single sub-frame has nothing to merge; the mark stays unset.
        if (depth.rows == H) {
          TLOG_T("not process");
          return 0;
        }
        if (!IsWord(depth)) {
          TLOG_E("input illegal");
          return -4;
        }
        // The row count alone tells the number of frequencies: with H 240, 480 rows mean two and
        // 720 mean three.
        if (depth.rows != 2 * H && depth.rows != 3 * H) {
          TLOG_E("not found matched freq and image size");
          return -1;
        }
        if (param.fused_depth.rows != H || param.fused_depth.cols != W || param.fused_depth.type() != depth.type())
          param.fused_depth.create(H, W, depth.type());
        if (MapToHost(param.fused_depth) != 0) return -27;
        // A second header on the input pixels.
        cv::Mat stack = depth;
        int ret;
        if (depth.rows == 3 * H) {
          if (MapToHost(stack) != 0) return -27;
          ret = qv::freq3_fusion(&param, stack, param.fused_depth);
        } else {
          // For two frequencies, format 7 skips the mapping here, while three frequencies map for
          // every format. Only the two-frequency routine also receives the amplitude.
          if (param.input_data_format != 7 && MapToHost(stack) != 0) return -27;
          ret = qv::freq_fusion(&param, stack, param.fused_depth, p->cur_ampt);
        }
        if (ret != 0) {
          TLOG_E("ERROR:", ret);
          return ret;
        }
        // Changes depth too, as it refers to cur_depth, so decisions based on the stack's row
        // count have to come earlier.
        p->cur_depth = param.fused_depth;
        cv::Mat& amp = p->cur_ampt;
        if (amp.data != nullptr) {
          if (MapToHost(amp) != 0) return -27;
          try {
            // One amplitude sub-frame is kept: with H 240, rows 240 to 479 for format 7 and rows 0
            // to 239 otherwise.
            const int first = param.input_data_format == 7 ? H : 0;
            // rowRange throws when the amplitude has too few rows, which ends as -26 below. The
            // copy gives the result its own buffer instead of a view into the larger image.
            amp.rowRange(first, first + H).copyTo(param.fused_amp);
            p->cur_ampt = param.fused_amp;
          } catch (const cv::Exception& e) {
            TLOG_E(e.what());
            return -26;
          } catch (...) {
            TLOG_E("unknow error");
            return -1;
          }
        }
        p->process_mark.depth_freq_fusion = 1;
        TLOG_D("[", W, " x ", H, "]", " ", timer.GetTotalTime(), "ms");
        qv::DumpImage(g_dump_freq, handle, param.fused_depth, "depth_freq.bin");
        return 0;
      });
}

// Separates a packed frame into depth and amplitude, trying OpenCL first for pairs and using the
// CPU otherwise, then makes the results the handle's current images for the later fusion calls.
int SplitUnifiedIamge(void* handle, OvMat* packed, int scale_flag) {
  OV_FN_NAME;
  TLOG_T("start");
  return RunOnTof(
      ov_fn, handle, false, "TofCalculationParam",
      [&](qv::ALGO_PARAMS* p, qv::TofCalculationParam& param, OvTime& timer) -> int {
        const int32_t freqs[3] = {param.freq1, param.freq2, param.freq3};
        float scale[3];
        // Millimetres per code: light travels 3e11 mm per second, the path is there and back, and
        // 16384 codes span one period. At 100 MHz the period is 1500 mm and the factor about
        // 0.0916, so code 8192 becomes 750 mm.
        for (int k = 0; k < 3; ++k)
          scale[k] = static_cast<float>(3e11 / (static_cast<double>(freqs[k]) * 2.0 * 1000000.0) * (1.0 / 16384.0));
        int freq_count = 0, hdr_count = 0;
        if (!qv::FormatCounts(param.input_data_format, &freq_count, &hdr_count)) {
          TLOG_E("unsupported format! ", param.input_data_format);
          return -4;
        }
        const int W = param.subframe_width, H = param.subframe_height;
        // Frequencies are stacked vertically and exposures sit side by side. Two of each with W
        // 640 and H 480 require 960 rows and 1280 columns.
        const bool shape_ok = packed != nullptr && packed->data != nullptr && packed->rows == freq_count * H &&
                              packed->cols == hdr_count * W && H > 0 && W > 0 &&
                              (packed->depth == CV_16U || packed->depth == CV_16S) &&
                              (packed->channels == 1 || packed->channels == 2);
        // Without scaling only a lone sub-frame of pairs can be copied.
        const bool mode_ok = shape_ok && (scale_flag != 0 || (param.input_data_format == 0 && packed->channels == 2));
        if (!shape_ok || !mode_ok) {
          TLOG_E("input illegal ", " rows: ", packed ? packed->rows : 0, " cols:", packed ? packed->cols : 0,
                 " channel:", packed ? packed->channels : 0, " freq_count:", freq_count, " hdr_count:", hdr_count);
          return -4;
        }
        cv::Mat src = OvMat2CvMat(*packed);
        if (src.empty()) {
          TLOG_E("input illegal");
          return -4;
        }
        cv::Mat& depth = param.unified_depth;
        cv::Mat& amp = param.unified_amp;
        const int out_rows = scale_flag != 0 ? src.rows : H, out_cols = scale_flag != 0 ? src.cols : W;
        // The outputs are unsigned words even when the packed data is signed; matching buffers are
        // reused from frame to frame.
        if (depth.rows != out_rows || depth.cols != out_cols || depth.type() != CV_16UC1 ||
            amp.size() != depth.size() || amp.type() != CV_16UC1) {
          depth.create(out_rows, out_cols, CV_16UC1);
          amp.create(out_rows, out_cols, CV_16UC1);
        }
        // Starts as a failure so that single-channel input, which skips the OpenCL attempt, goes
        // to the CPU branch. A failed attempt lands there too and the whole image is redone.
        int ret = -1;
        if (src.channels() == 2)
          ret = qv::SlotOf(p->split_depth_cl).split(src, &depth, &amp, freq_count, scale, scale_flag);
        if (ret == 0) {
          TLOG_D(timer.GetTotalTime(), "ms OPENCL");
          qv::DumpImage(g_dump_split, handle, depth, "depth_split.bin");
        } else {
          if (MapToHost(src) != 0 || MapToHost(depth) != 0 || MapToHost(amp) != 0) return -27;
          if (src.channels() == 1) {
            src.copyTo(depth);
            // Scaling is done in place after the copy. It needs no look at scale_flag, because
            // single-channel input without scaling was refused above.
            qv::ParallelRows(depth.rows, [&](const cv::Range& rows) {
              for (int r = rows.start; r < rows.end; ++r) {
                // Dividing the row by the sub-frame height gives the frequency: with H 240, row
                // 500 uses the third factor.
                const float s = scale[std::min(r / H, 2)];
                uint16_t* d = depth.ptr<uint16_t>(r);
                for (int c = 0; c < depth.cols; ++c)
                  if (d[c] != 32767) d[c] = static_cast<uint16_t>(static_cast<uint32_t>(d[c] * s));
              }
            });
          } else {
            // When false, codes are copied unchanged and the factor passed to SplitRow is ignored.
            const bool scaled = scale_flag != 0;
            qv::ParallelRows(out_rows, [&](const cv::Range& rows) {
              for (int r = rows.start; r < rows.end; ++r) {
                SplitRow(src.ptr<uint16_t>(r), depth.ptr<uint16_t>(r), amp.ptr<uint16_t>(r), out_cols,
                         scale[std::min(r / H, 2)], scaled);
              }
            });
          }
          TLOG_D(timer.GetTotalTime(), "ms");
        }
        // Only headers are assigned, so the current images share their pixels with unified_depth
        // and unified_amp, and the next split into the same buffers overwrites them.
        p->cur_depth = depth;
        p->cur_ampt = amp;
        ClearMarks(p->process_mark);
        return 0;
      });
}

}  // extern "C"
