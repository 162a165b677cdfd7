// Processing handle: creation and release, stage marks, settings, and the
// images that cross the handle's boundary (SetSrcImage, GetDstImage,
// GetNewPtr).
#include "ov_image_process.h"

#include <mutex>

#include "ov_image_process_impl.h"
#include "ov_image_process_util.h"

namespace qv {

// Owns the life of a processing handle, its per-handle settings and the images that go in and out
// of it. SetSrcImage stores whichever images the caller supplies and clears the stage marks that
// belong to them, so SetProcessMark has to follow it for a frame whose stages were already done
// elsewhere. GetDstImage reads back the same current images, mapping them to CPU memory first when
// the GPU is on. The functions answer with 0 or a negative code. Optional dumps number their files
// through dump points that all handles share.
std::string DumpName(DumpPoint& point, void* handle, const char* name) {
  void* expected = nullptr;
  // The exchange succeeds just while the point is unclaimed, so the first handle to dump gets
  // prefix 0 and other handles get 1. A second handle at count 5 saving "rgb_src.png" writes
  // "1_5rgb_src.png".
  point.first.compare_exchange_strong(expected, handle);
  const int k = point.first.load() == handle ? 0 : 1;
  // Without continuous saving the counter is read but not advanced, so a handle's next dump gets
  // the same name again.
  const int n = g_qv_save_continue ? ++point.counter : point.counter.load();
  return std::to_string(k) + "_" + std::to_string(n) + name;
}

void DumpImage(DumpPoint& point, void* handle, cv::Mat& img, const char* name) {
  if (!g_qv_save_image) return;
  HLOG_E("save");
  const std::string path = DumpName(point, handle, name);
  SaveImage(CvMat2OvMat(img, true), path.c_str());
}

}  // namespace qv

namespace {

using qv::ALGO_PARAMS;
using qv::AsParams;

// Refuses records that cannot describe an image: the converter would raise
// on a row step that is not a multiple of the element size.
bool RecordUsable(const OvMat& m) {
  // A null pointer means that the image was not supplied, which SetSrcImage allows.
  if (m.data == nullptr) return true;
  if (m.rows < 0 || m.cols < 0 || m.step < 0) return false;
  if (m.depth < 0 || m.depth > 6) return true;  // becomes an empty image
  if (m.channels < 1 || m.channels > CV_CN_MAX) return false;
  const int elem1 = static_cast<int>(CV_ELEM_SIZE1(m.depth));
  // A step of 0 skips both row checks. Any other step must cover a full row: 640 columns of three
  // 8-bit channels need at least 1920 bytes. The product is taken in 64 bits so that large sizes
  // cannot wrap past the test.
  if (m.step != 0) {
    if (m.step % elem1 != 0) return false;
    if (static_cast<int64_t>(m.step) < static_cast<int64_t>(m.cols) * m.channels * elem1) return false;
  }
  return true;
}

// Depth and colour have separate points, so each keeps its own first handle and its own count.
qv::DumpPoint g_dump_depth_src;
qv::DumpPoint g_dump_rgb_src;

// Takes the caller's record as it came, where DumpImage starts from a cv::Mat and converts it.
void DumpRecord(qv::DumpPoint& point, void* handle, OvMat m, const char* name) {
  if (!qv::g_qv_save_image) return;
  HLOG_E("save");
  const std::string path = qv::DumpName(point, handle, name);
  SaveImage(m, path.c_str());
}

}  // namespace

extern "C" {

int CreateHandle(void** handle) {
  OV_FN_NAME;
  return qv::ExportGuard(ov_fn, [&]() -> int {
    if (handle == nullptr) {
      HLOG_E("input illegal");
      return -4;
    }
    // An existing handle is kept and reported as success, so the caller's variable must be null
    // before the first call.
    if (*handle != nullptr) return 0;
    *handle = new ALGO_PARAMS();
    return 0;
  });
}

int ReleaseHandle(void** handle) {
  OV_FN_NAME;
  return qv::ExportGuard(ov_fn, [&]() -> int {
    // The first release nulls the caller's variable, so a second one through the same variable
    // ends here with 0.
    if (handle == nullptr || *handle == nullptr) return 0;
    ALGO_PARAMS* p = AsParams(*handle);
    if (!p->is_valid.load(std::memory_order_acquire)) return 0;
    *handle = nullptr;
    // The flag goes down before anything is freed; this release store pairs with the acquire load
    // above.
    p->is_valid.store(false, std::memory_order_release);
    // Swapping with an empty vector gives back the vector's own storage too, which clear() would
    // keep.
    std::vector<cv::Mat>().swap(p->new_ptr_mats);
    // Images from the last to the first, then the slots likewise.
    p->rgb_converted.release();
    p->depth_full.release();
    p->depth_z_out.release();
    p->cur_aux.release();
    p->fillhole_out.release();
    p->bilateral_out.release();
    p->rect_out.release();
    p->kalman_out.release();
    p->rmflypix_out.release();
    p->floodfill_out.release();
    p->median_out.release();
    p->cur_rgb.release();
    p->cur_ampt.release();
    p->cur_depth.release();
    p->convert_color_cl.reset();
    p->split_depth_cl.reset();
    p->jpeg_cl.reset();
    p->converz_cl.reset();
    p->rgbd_sparse_cl.reset();
    p->rgbd_cl.reset();
    p->pav8g_cl.reset();
    p->dtof_module.reset();
    p->kalman_cpu.reset();
    p->kalman_cl.reset();
    p->multi_camera_detector.reset();
    p->wiggling_param.reset();
    p->temp_calib_param.reset();
    p->fppn_param.reset();
    p->tof_calc_param.reset();
    // The model points back to this handle through align_state, so the handle lets go of it before
    // p is deleted. Being a shared pointer, this drops one reference.
    p->intr_info.reset();
    p->rgb_roi_param.reset();
    p->tof_roi_param.reset();
    delete p;
    return 0;
  });
}

int SetProcessMark(void* handle, ProcessMark mark) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    // The whole set is replaced: a mark that is not set in the argument is cleared, whatever it
    // was before.
    p->process_mark = mark;
    if (p->intr_info) {
      qv::IntrInfo& intr = *p->intr_info;
      // The camera already did these stages: later readers of the stage
      // results find the frame's depth there.
      if (mark.rgb_align_depth) {
        // The tests run from the latest stage to the earliest and one branch at most is taken.
        // With both rgb_align_depth and depth_undistort set, just the aligned depth is filled in.
        intr.rgbd_depth = p->cur_depth;
      } else if (mark.depth_undistort) {
        intr.undist_depth = p->cur_depth;
      } else if (mark.depth_roi_binning && intr.tof_roi_param != nullptr) {
        intr.tof_roi_param->dst_first = p->cur_depth;
      }
    }
    return 0;
  });
}

int SetProcessQualityMode(void* handle, int mode) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    p->quality_mode = mode;
    return 0;
  });
}

int SetEnableAmp(void* handle, int enable) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    p->enable_amp = enable;
    return 0;
  });
}

int SetRgbImageType(void* handle, int type) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    // SetSrcImage may turn a 1 into 3 or 4, and the new value stays until this is called again.
    p->rgb_image_type = type;
    return 0;
  });
}

int SetDepthRatio(void* handle, float ratio) {
  HLOG_D("depth_ratio ", ratio);
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    p->depth_ratio = ratio;
    return 0;
  });
}

int GetDepthRatio(void* handle, float* ratio) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    if (ratio == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    *ratio = p->depth_ratio;
    return 0;
  });
}

int SetSrcImage(void* handle, OvMat depth, OvMat amplitude, OvMat rgb) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    // All three records are checked before the first is stored, so a refused call leaves the
    // handle's images and marks as they were.
    if (!RecordUsable(depth) || !RecordUsable(amplitude) || !RecordUsable(rgb)) {
      HLOG_E("input illegal");
      return -4;
    }
    ProcessMark& mk = p->process_mark;
    // An image that is not supplied keeps its previous pixels and marks.
    if (rgb.data != nullptr) {
      p->cur_rgb = OvMat2CvMat(rgb);
      mk.rgb_roi_binning = mk.rgb_undistort = mk.rgb_align_depth = 0;
      if (p->rgb_image_type == 1 && p->intr_info) {
        // A model height of 720 matches an image of 1080 rows. This test comes before the channel
        // count, so a two-channel image of that height becomes type 3.
        if (static_cast<double>(rgb.rows) == 1.5 * p->intr_info->rgb_height) {
          p->rgb_image_type = 3;
        } else if (rgb.channels == 2) {
          p->rgb_image_type = 4;
        }
      }
      HLOG_D("cur_rgb:", p->cur_rgb.size(), " type:", p->rgb_image_type);
    }
    if (depth.data != nullptr) {
      p->cur_depth = OvMat2CvMat(depth);
      // The pre-binning copy belongs to the frame it came from.
      p->depth_full.release();
      mk.depth_wiggling = mk.depth_hdr_fusion = mk.depth_freq_fusion = mk.depth_to_z = 0;
      mk.depth_roi_binning = mk.depth_undistort = mk.depth_align_rgb = 0;
      HLOG_D("cur_depth:", p->cur_depth.size());
    }
    if (amplitude.data != nullptr) {
      p->cur_ampt = OvMat2CvMat(amplitude);
      mk.amp_roi_binning = mk.amp_undistort = mk.amp_align_rgb = 0;
      HLOG_D("cur_ampt:", p->cur_ampt.size());
    }
    DumpRecord(g_dump_depth_src, handle, depth, "depth_src.bin");
    DumpRecord(g_dump_rgb_src, handle, rgb, "rgb_src.png");
    return 0;
  });
}

int GetDstImage(void* handle, OvMat* depth, OvMat* amplitude, OvMat* rgb) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    const bool gpu = IsGpuEnable() == 1;
    if (depth != nullptr) {
      // Mapping has to come before the record is made, because the record is for CPU use. A
      // failure returns at once, and outputs filled earlier in the call stay filled.
      if (gpu && CL_CONTEXT::GetInstance()->MapToCPUMem(p->cur_depth) != 0) return -27;
      *depth = CvMat2OvMat(p->cur_depth, true);
      depth->flag = 0;
    }
    if (amplitude != nullptr) {
      if (gpu && CL_CONTEXT::GetInstance()->MapToCPUMem(p->cur_ampt) != 0) return -27;
      *amplitude = CvMat2OvMat(p->cur_ampt, true);
    }
    if (rgb != nullptr) {
      if (gpu && CL_CONTEXT::GetInstance()->MapToCPUMem(p->cur_rgb) != 0) return -27;
      *rgb = CvMat2OvMat(p->cur_rgb, true);
      // The flag tells the caller which colour type the pixels have, including a type that
      // SetSrcImage changed.
      rgb->flag = p->rgb_image_type;
    }
    HLOG_D(timer.GetTotalTime(), "ms. cur_depth:", p->cur_depth.size(), " cur_ampt:", p->cur_ampt.size(),
           " cur_rgb:", p->cur_rgb.size());
    return 0;
  });
}

int GetNewPtr(void* handle, OvMat* image, int slot) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    // The record is a request on entry, giving size and type, and the answer on return.
    if (image == nullptr || slot < 0 || image->rows <= 0 || image->cols <= 0 || image->depth < 0 || image->depth > 6 ||
        image->channels < 1 || image->channels > CV_CN_MAX) {
      HLOG_E("input illegal");
      return -4;
    }
    // Slots appear on demand: asking for slot 5 first makes six entries, with 0 to 4 empty.
    if (p->new_ptr_mats.size() < static_cast<size_t>(slot) + 1) p->new_ptr_mats.resize(slot + 1);
    cv::Mat& entry = p->new_ptr_mats[slot];
    // Counted in 64 bits to avoid int overflow; 640 x 480 with one 16-bit channel gives 614400
    // bytes.
    const uint64_t wanted = static_cast<uint64_t>(image->rows) * static_cast<uint64_t>(image->cols) *
                            static_cast<uint64_t>(image->channels) * CV_ELEM_SIZE1(image->depth);
    // A slot whose byte count already fits is handed out again, so a call for each frame does not
    // allocate each time.
    if (entry.data == nullptr || static_cast<uint64_t>(entry.total() * entry.elemSize()) != wanted) {
      HLOG_T("new memory ", slot);
      try {
        // Built apart from the slot, so a failed allocation leaves the old entry in place.
        cv::Mat fresh(image->rows, image->cols, CV_MAKETYPE(image->depth, image->channels));
        entry = fresh;
      } catch (const cv::Exception& e) {
        HLOG_E(e.what());
        return -26;
      } catch (...) {
        HLOG_E("unknow error");
        return -1;
      }
    }
    *image = CvMat2OvMat(entry, true);
    return 0;
  });
}

}  // extern "C"

namespace qv {

int EnsureHandle(const char* func, void** handle) {
  if (handle == nullptr) {
    qv::LogLine(2, "ov_image_process.cpp", __LINE__, func, "input PARAMS_HANDLE is NULL! ", "handle");
    return -3;
  }
  // The result of CreateHandle is not needed, as the pointer itself shows whether creation worked.
  if (*handle == nullptr) CreateHandle(handle);
  return *handle != nullptr ? 0 : -3;
}

}  // namespace qv
