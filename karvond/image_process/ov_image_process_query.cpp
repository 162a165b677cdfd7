// Camera model queries: intrinsics, distortion model, extrinsics, output
// sizes, rays and the stereo matrices, for the images as they will be after
// the stages a process flag names.
#include <algorithm>
#include <mutex>

#include "ov_image_process.h"
#include "ov_image_process_impl.h"
#include "ov_image_process_util.h"

namespace {

using qv::ALGO_PARAMS;

// Element i (row-major) of a one-channel double record, or 0 past its end.
double ValueAt(const OvMat& m, int i) {
  // Since i must lie below rows * cols, a record with no columns is turned away here, before the
  // division and modulo by cols.
  if (m.data == nullptr || m.depth != CV_64F || m.channels != 1 || i < 0 || i >= m.rows * m.cols) return 0.0;
  // A step of 0 is taken to mean tightly packed rows. For a 3x3 record, index 5 then becomes row
  // 1, column 2, found 24 bytes plus two doubles into the data.
  const int step = m.step != 0 ? m.step : m.cols * static_cast<int>(sizeof(double));
  const int r = i / m.cols;
  const int c = i % m.cols;
  return reinterpret_cast<const double*>(static_cast<const char*>(m.data) + static_cast<size_t>(r) * step)[c];
}
// Number of doubles in a record. Anything that holds no doubles counts as 0, so copy loops bounded
// by it don't run and the caller's zero-filled array stays as it is.
int CountOf(const OvMat& m) { return (m.data == nullptr || m.depth != CV_64F) ? 0 : m.rows * m.cols * m.channels; }

// Common answer of the queries when the handle has no camera model: one log line and -3, distinct
// from the -4 used for bad arguments.
int NoModel() {
  HLOG_E("input PARAMS_HANDLE is NULL! ", "intri");
  return -3;
}

}  // namespace

extern "C" {

// Works in two steps. The flag and kind first settle which camera is meant (tof) and which stages
// count (f), then those two pick one matrix and one distortion record from the model. Either
// output pointer may be null if the caller doesn't want that part.
int GetIntrinsic(void* handle, IMAGE_SELECT kind, OvMat* intrinsic, OvMat* distortion, int process_flag) {
  HLOG_D("image_type:", static_cast<int>(kind), " process_flag: ", process_flag);
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    // -1 has every bit set, so it would pass the ENABLE_RGBD test below and be answered as dense
    // registration. It is refused before that can happen.
    if (process_flag == -1) {
      HLOG_E("not support process_flag -1");
      return -4;
    }
    if (!p->intr_info) return NoModel();
    qv::IntrInfo& intr = *p->intr_info;
    bool tof = true;
    int f = process_flag;
    // The order of these tests is a ranking: dense registration wins over colour-to-depth, that
    // over sparse, and only then does kind decide by itself. With ENABLE_RGBD the kind is not
    // looked at, since the result is on the colour grid whichever image was asked for.
    if (process_flag & ENABLE_RGBD) {
      tof = false;
      f = ENABLE_ROI_BINNING | ENABLE_UNDISTORT | ENABLE_RGBD;
    } else if (process_flag & ENABLE_RGB_TO_D) {
      // Colour registered to depth lies on the ToF grid, so tof stays true and the caller's own
      // ROI and undistort bits still choose among the ToF matrices.
      if (kind != IMAGE_TOF) {
        HLOG_E("when ENABLE_RGB_TO_D, only support IMAGE_TOF");
        return -4;
      }
    } else if (process_flag & ENABLE_RGBD_SPARSE) {
      // f is left alone here, so sparse registration reports raw colour intrinsics with their
      // distortion unless the caller also sets ENABLE_UNDISTORT.
      if (kind != IMAGE_RGB) {
        HLOG_E("when ENABLE_RGBD_SPARSE, only support IMAGE_RGB");
        return -4;
      }
      tof = false;
    } else if (kind == IMAGE_TOF) {
    } else if (kind == IMAGE_STEREO) {
      // Stereo images are described as rectified whatever the caller passed, which leads to an
      // undistorted ToF matrix and zero distortion below.
      f |= ENABLE_UNDISTORT;
    } else if (kind == IMAGE_RGB || kind == IMAGE_RGB_YUV420) {
      tof = false;
    } else {
      HLOG_E("input illegal");
      return -4;
    }
    cv::Mat* k = nullptr;
    cv::Mat* d = nullptr;
    const bool roi = (f & ENABLE_ROI_BINNING) != 0;
    const bool undist = (f & ENABLE_UNDISTORT) != 0;
    if (tof) {
      if (undist) {
        k = roi ? &intr.intr_tof_undist_roi : &intr.intr_tof_undist;
        d = &intr.dist_zero;
      } else {
        k = roi ? &intr.intr_tof_roi : &intr.intr_tof;
        d = &intr.dist_tof;
      }
    } else if (undist || (f & ENABLE_RGBD)) {
      // Undistorted colour has one matrix here whether or not the ROI bit is set, unlike ToF,
      // which keeps a separate one for each case.
      k = &intr.intr_rgb_undist_roi;
      d = &intr.dist_zero;
    } else {
      k = roi ? &intr.intr_rgb_roi : &intr.intr_rgb;
      d = &intr.dist_rgb;
    }
    // Both records are converted before the null checks because the log line reads them even when
    // the caller wants neither.
    const OvMat km = CvMat2OvMat(*k, true);
    const OvMat dm = CvMat2OvMat(*d, true);
    if (intrinsic != nullptr) *intrinsic = km;
    if (distortion != nullptr) *distortion = dm;
    const int nd = CountOf(dm);
    HLOG_I(tof ? "get tof intrinsic " : "get rgb intrinsic ", ValueAt(km, 0), " ", ValueAt(km, 4), " ", ValueAt(km, 2),
           " ", ValueAt(km, 5), " dist ", ValueAt(dm, 0), " ", ValueAt(dm, 1), " ", ValueAt(dm, 2), " ", ValueAt(dm, 3),
           " ", ValueAt(dm, 4), " ", nd >= 6 ? ValueAt(dm, 5) : 0.0);
    return 0;
  });
}

// Adds the distortion model number to what GetIntrinsic returns. distort_model is input as well as
// output: without a camera model, or for a kind not listed, the caller's value stays and goes
// through the mapping below.
int GetIntrinsicGeneric(void* handle, IMAGE_SELECT kind, OvMat* intrinsic, OvMat* distortion, int* distort_model,
                        int process_flag) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    if (distort_model == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    if (p->intr_info) {
      if (kind == IMAGE_TOF || kind == IMAGE_STEREO) {
        *distort_model = p->intr_info->tof_dist_model;
      } else if (kind == IMAGE_RGB || kind == IMAGE_RGB_YUV420) {
        *distort_model = p->intr_info->rgb_dist_model;
      }
    }
    // Undistorted output is reported as model 5 whatever the lens had. Otherwise 6 to 14 collapse
    // to 14, so 8 becomes 14 while 5 or 15 pass unchanged.
    if (process_flag & ENABLE_UNDISTORT) {
      *distort_model = 5;
    } else if (*distort_model >= 6 && *distort_model <= 14) {
      *distort_model = 14;
    }
    HLOG_D("image_type:", static_cast<int>(kind), " process_flag: ", process_flag, " distort_model ", *distort_model);
    // This enters RunOnHandle a second time on the same handle from inside its callback, so that
    // wrapper has to allow nested entry.
    return GetIntrinsic(handle, kind, intrinsic, distortion, process_flag);
  });
}

// Flat-array form of GetIntrinsicGeneric. The caller must provide room for 4 doubles in intrinsic
// and 5 in distortion; the handle itself is checked by the nested call.
int GetIntrinsicParams(void* handle, IMAGE_SELECT kind, double* intrinsic, double* distortion, int process_flag) {
  OV_FN_NAME;
  return qv::ExportGuard(ov_fn, [&]() -> int {
    HLOG_D("image_type:", static_cast<int>(kind), " process_flag: ", process_flag);
    if (intrinsic == nullptr || distortion == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    // Cleared before the query, so a failed call leaves zeros and not old values.
    std::fill(intrinsic, intrinsic + 4, 0.0);
    std::fill(distortion, distortion + 5, 0.0);
    OvMat k;
    OvMat d;
    // GetIntrinsicGeneric insists on a model pointer, so a local takes the number, which is not
    // passed on.
    int model = 0;
    const int ret = GetIntrinsicGeneric(handle, kind, &k, &d, &model, process_flag);
    if (ret != 0) {
      HLOG_E("ERROR:", ret);
      return ret;
    }
    // The 3x3 matrix is row-major, so focal lengths sit at 0 and 4 and the principal point at 2
    // and 5. The output order is fx, fy, cx, cy.
    intrinsic[0] = ValueAt(k, 0);
    intrinsic[1] = ValueAt(k, 4);
    intrinsic[2] = ValueAt(k, 2);
    intrinsic[3] = ValueAt(k, 5);
    // At most five coefficients fit: a record of 8 is cut to its first 5, and one of 4 leaves
    // distortion[4] at zero.
    const int nd = std::min(5, CountOf(d));
    for (int i = 0; i < nd; ++i) distortion[i] = ValueAt(d, i);
    return 0;
  });
}

// Once a registration has put depth and colour on one grid, no transform remains between them, so
// identity and zero are returned. Otherwise, for example with flag 0, the caller gets the
// calibrated ToF-to-colour pose. Either output may be null.
int GetExtrinsic(void* handle, OvMat* rotation, OvMat* translation, int process_flag) {
  HLOG_D("process_flag ", process_flag);
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    if (!p->intr_info) return NoModel();
    qv::IntrInfo& intr = *p->intr_info;
    // -1 asks for the raw state: the calibrated extrinsics.
    const bool one_grid = process_flag != -1 && (process_flag & (ENABLE_RGBD | ENABLE_RGB_TO_D | ENABLE_RGBD_SPARSE));
    if (rotation != nullptr) *rotation = CvMat2OvMat(one_grid ? intr.rot_identity : intr.rot_tof_to_rgb, true);
    if (translation != nullptr) *translation = CvMat2OvMat(one_grid ? intr.trans_zero : intr.trans_tof_to_rgb, true);
    return 0;
  });
}

// Shared body of the two array exports, which check the pointers first. It writes 9 rotation
// values in row-major order and 3 translation values, all zero if GetExtrinsic fails.
static int CopyExtrinsic(void* handle, double* rotation, double* translation, int process_flag) {
  std::fill(rotation, rotation + 9, 0.0);
  std::fill(translation, translation + 3, 0.0);
  OvMat r;
  OvMat t;
  const int ret = GetExtrinsic(handle, &r, &t, process_flag);
  if (ret != 0) {
    HLOG_E("ERROR:", ret);
    return ret;
  }
  for (int i = 0; i < std::min(9, CountOf(r)); ++i) rotation[i] = ValueAt(r, i);
  for (int i = 0; i < std::min(3, CountOf(t)); ++i) translation[i] = ValueAt(t, i);
  return 0;
}

int GetExtrinsicParameters(void* handle, double* rotation, double* translation, int process_flag) {
  OV_FN_NAME;
  return qv::ExportGuard(ov_fn, [&]() -> int {
    if (rotation == nullptr || translation == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    return CopyExtrinsic(handle, rotation, translation, process_flag);
  });
}

int GetExtrinsicParams(void* handle, double* rotation, double* translation) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    HLOG_D("WARNING: use GetExtrinsic instead");
    if (rotation == nullptr || translation == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    // -1 selects the calibrated pose, so this export doesn't take registration into account.
    return CopyExtrinsic(handle, rotation, translation, -1);
  });
}

// Not a pure read: it may fix the colour layout of the handle and create a default ROI setting.
// The outputs are zeroed before the handle is looked at, so they read 0 after a failure there too.
int GetImageSize(void* handle, IMAGE_SELECT kind_in, int* width, int* height, int process_flag) {
  HLOG_D("image_type:", static_cast<int>(kind_in), " process_flag: ", process_flag);
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    if (width == nullptr || height == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    if (process_flag == -1) {
      if (!p->intr_info) return NoModel();
      *width = p->intr_info->src_width;
      *height = p->intr_info->src_height;
      return 0;
    }
    int kind = kind_in;
    int flag = process_flag;
    // Registered depth has the size of the colour image after ROI and binning, so both the kind
    // and the flag given by the caller are replaced.
    if (flag & (ENABLE_RGBD | ENABLE_RGBD_SPARSE)) {
      kind = p->rgb_image_type;
      flag = ENABLE_ROI_BINNING;
    } else if (flag & ENABLE_RGB_TO_D) {
      kind = IMAGE_TOF;
    }
    const bool colour = kind == IMAGE_RGB || kind == IMAGE_RGB_YUV420 || kind == IMAGE_RGB_UYVY;
    const bool depth = kind == IMAGE_TOF || kind == IMAGE_STEREO;
    if (!colour && !depth) {
      HLOG_E("input illegal");
      return -4;
    }
    // A size query can be the first to name the colour layout, and ApplyRoiAndBinning later
    // refuses a different one.
    if (colour && p->rgb_image_type == 1) p->rgb_image_type = kind;
    // A reference to the slot and not a copy, so the second null test sees what InitRoiAndBinning
    // stored in the handle.
    std::shared_ptr<qv::param_handle_base>& slot = colour ? p->rgb_roi_param : p->tof_roi_param;
    if (!slot) {
      void* h = handle;
      // Default setting with binning 1.0 and all ROI corners 0. Its return value is not needed
      // because the slot is tested again right after.
      InitRoiAndBinning(&h, colour ? IMAGE_RGB : static_cast<IMAGE_SELECT>(kind), 0.01f, 1.0f, 0, 0, 0, 0);
    }
    if (!slot) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "roi");
      return -3;
    }
    const auto* s = static_cast<const qv::RoiBinningParam*>(slot.get());
    if (flag & ENABLE_ROI_BINNING) {
      *width = s->roi.width;
      *height = s->roi.height;
    } else {
      *width = s->raw_width;
      *height = s->raw_height;
    }
    HLOG_I(colour ? "rgb image size " : "3d image size ", *width, " ", *height);
    return 0;
  });
}

int GetIntrinsicRays(void* handle, OvMat* rays, int process_flag) {
  HLOG_D("process_flag ", process_flag);
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    if (rays == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    if (!p->intr_info) return NoModel();
    qv::IntrInfo& intr = *p->intr_info;
    // Rays after ROI/binning need the setting of the camera concerned.
    const bool colour = (process_flag & (ENABLE_RGBD | ENABLE_RGBD_SPARSE)) != 0;
    // Undistorted rays need the setting even without the ROI bit, and rays on the colour grid need
    // it whatever other bits are set.
    const bool needs = (process_flag & (ENABLE_ROI_BINNING | ENABLE_UNDISTORT)) != 0 || colour;
    // These are the pointers held by the camera model, not the slots of the handle that
    // GetImageSize reads.
    if (needs && (colour ? intr.rgb_roi_param : intr.tof_roi_param) == nullptr) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "roi");
      return -3;
    }
    // The flag goes only to GetRays, so it has to run before rays_out is converted.
    intr.GetRays(process_flag);
    *rays = CvMat2OvMat(intr.rays_out, true);
    return 0;
  });
}

int GetStereoQ(void* handle, OvMat* q) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    if (q == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    if (!p->intr_info) return NoModel();
    *q = CvMat2OvMat(p->intr_info->stereo_q, true);
    return 0;
  });
}

// All five outputs are required, unlike in GetIntrinsic. Maps 0 and 1 belong to the left half and
// 2 and 3 to the right, the order the stereo stages also use, but taken from the full set together
// with its own Q matrix.
int GetFpgaMap(void* handle, OvMat* left_map1, OvMat* left_map2, OvMat* right_map1, OvMat* right_map2, OvMat* q_copy) {
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p) -> int {
    if (!left_map1 || !left_map2 || !right_map1 || !right_map2 || !q_copy) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    if (!p->intr_info) return NoModel();
    qv::IntrInfo& intr = *p->intr_info;
    *left_map1 = CvMat2OvMat(intr.stereo_map_full[0], true);
    *left_map2 = CvMat2OvMat(intr.stereo_map_full[1], true);
    *right_map1 = CvMat2OvMat(intr.stereo_map_full[2], true);
    *right_map2 = CvMat2OvMat(intr.stereo_map_full[3], true);
    *q_copy = CvMat2OvMat(intr.stereo_q_full, true);
    return 0;
  });
}

}  // extern "C"
