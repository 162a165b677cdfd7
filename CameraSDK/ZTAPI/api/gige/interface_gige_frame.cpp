// Acquisition and host processing of the GigE interface: starting and
// stopping streams, taking one frame on request, and running the steps the
// camera did not run through the depth-processing library.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <sstream>
#include <thread>

#include "ZtApi.h"
#include "image_feature_ids.h"
#include "interface_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

constexpr uint32_t kAvoidIoResultReg = 0x1000701C;

// The pauses of a pull, with the caller's interface lock released: a
// reconnection's refresh and other exports go on meanwhile.
void pullPause() {
  ApiUnlock released;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

OvMat emptyMat() {
  OvMat m;
  m.flag = 1;
  return m;
}

OvMat mat16(FrameImage& buffer, uint32_t width, uint32_t height) {
  OvMat m = emptyMat();
  if (buffer.empty() || size_t(width) * height > buffer.count<uint16_t>()) return m;
  m.rows = static_cast<int32_t>(height);
  m.cols = static_cast<int32_t>(width);
  m.depth = 2;
  m.channels = 1;
  m.data = buffer.data<uint16_t>();
  return m;
}

// Bound function objects of one group, all present.
template <typename... F>
bool allBound(const F&... f) {
  bool ok = true;
  (void)std::initializer_list<int>{(ok = ok && static_cast<bool>(f), 0)...};
  return ok;
}

}  // namespace

void InterfaceGige::onceFail(bool& flag, const char* op, const std::string& text) {
  OnceFailure(flag, __FILE__, __LINE__, op, std::string(op) + " " + m_log_prefix + text);
  SetLastError(m_log_prefix + text);
}

uint32_t InterfaceGige::cachedParam(int32_t feature, bool* ok) {
  uint32_t v = 0;
  bool read = m_device && m_device->get_one_param(feature, v, true) == OV_SUCCESS;
  if (ok) *ok = read;
  return read ? v : 0;
}

// ---- stream results ----

void InterfaceGige::set_stream_process_error(int image_type, OV_STATE state) {
  static thread_local int save_log = 0, counters[3] = {0, 0, 0};
  if (!m_device) {
    OV_REPEAT_FAIL(save_log, m_log_prefix << " device is NULL");
    return;
  }
  OV_REPEAT_OK(save_log, m_log_prefix << " device is NULL");
  if (!m_device->streaming()) return;
  if (m_work) m_work->info.frame_state = state;
  std::atomic<int32_t>* target = nullptr;
  const char* text = nullptr;
  int* counter = nullptr;
  switch (image_type) {
    case IMG_DEPTH: target = &m_depth_error, text = " depth stream has error: ", counter = &counters[0]; break;
    case IMG_AMP: target = &m_amp_error, text = " amp stream has error: ", counter = &counters[1]; break;
    case IMG_RGB: target = &m_rgb_error, text = " rgb stream has error: ", counter = &counters[2]; break;
    default: return;
  }
  target->store(state);
  std::string line = std::string("set_stream_process_error ") + m_log_prefix + text + ZtGetErrorStateString(state);
  if (state != OV_SUCCESS) {
    RepeatFailure(*counter, LOG_WARN, __FILE__, __LINE__, "set_stream_process_error", line);
  } else {
    if (*counter > 1) RepeatSuccess(*counter, __FILE__, __LINE__, "set_stream_process_error", line);
    *counter = 0;
  }
}

void InterfaceGige::clear_stream_process_error(int image_type) { set_stream_process_error(image_type, OV_SUCCESS); }

OV_STATE InterfaceGige::get_stream_process_error(int image_type) {
  switch (image_type) {
    case IMG_DEPTH: return static_cast<OV_STATE>(m_depth_error.load());
    case IMG_AMP: return static_cast<OV_STATE>(m_amp_error.load());
    case IMG_RGB: return static_cast<OV_STATE>(m_rgb_error.load());
    default: return OV_SUCCESS;
  }
}

// ---- publication ----

// What the work frame hands out once published.
void InterfaceGige::publish3D(const void* depth, const void* amp) {
  if (!m_work) return;
  m_work->depth_out = depth;
  m_work->amp_out = amp;
  m_work->placed = true;
}

void InterfaceGige::publish2D(const void* rgb) {
  if (!m_work) return;
  m_work->rgb_out = rgb;
  m_work->placed = true;
}

int InterfaceGige::setSource(const OvMat& depth, const OvMat& amp, const OvMat& rgb) {
  // From here the library's depth is no published frame's until the work
  // frame is published.
  if (depth.data && m_work) {
    m_cloud_of = 0;
    m_work->depth_to_library = true;
  }
  return qv_SetSrcImage(m_process_handle, depth, amp, rgb);
}

const void* InterfaceGige::keepInFrame(FrameImage& dst, const OvMat& m) {
  if (!m.data || !m_work) return nullptr;
  const Frame& f = *m_work;
  for (const FrameImage* own : {&f.depth, &f.amp, &f.rgb, &f.depth_done, &f.amp_done, &f.rgb_done})
    if (own->contains(m.data)) return m.data;
  // Bytes a value of each OvMat depth (8U, 8S, 16U, 16S, 32S, 32F, 64F).
  static const size_t kValueBytes[7] = {1, 1, 2, 2, 4, 4, 8};
  const size_t value = m.depth >= 0 && m.depth < 7 ? kValueBytes[m.depth] : 1;
  const size_t n = size_t(std::max(0, m.rows)) * size_t(std::max(0, m.cols)) * size_t(std::max(1, m.channels)) * value;
  dst.assign(m.data, n, m.cols, m.rows, std::max(1, m.channels));
  return dst.data<uint8_t>();
}

OvMat InterfaceGige::sourceRgb(bool on) {
  OvMat m = emptyMat();
  uint8_t* rgb = m_work ? m_work->rgb.data<uint8_t>() : nullptr;
  if (!on || !rgb) return m;
  const uint32_t encode = m_device ? m_device->info_value(&DeviceInfo::rgb_encode_type) : 0;
  m.rows = static_cast<int32_t>(m_image_size.rgb_height);
  m.cols = static_cast<int32_t>(m_image_size.rgb_width);
  m.channels = m_work->rgb.channels();
  if (encode == 6) {
    m.channels = 2;
  } else if (encode == 5) {
    m.rows = static_cast<int32_t>(m_image_size.rgb_height * 1.5);
    m.channels = 1;
  }
  m.depth = m_2d_value_bytes == 2 && encode != 5 && encode != 6 ? 2 : 0;
  m.data = rgb;
  return m;
}

// The 2-D frames are packed 4:2:2 or planar 4:2:0 and the host wants BGR.
bool InterfaceGige::yuvToBgr() {
  const uint32_t encode = m_device ? m_device->info_value(&DeviceInfo::rgb_encode_type) : 0;
  return m_2d_format == 8 && (encode == 5 || encode == 6);
}

// Size check of one returned image; false (and a counted line) on mismatch.
bool InterfaceGige::checkSize(const OvMat& m, int kind) {
  static thread_local int counters[3] = {0, 0, 0};
  const ImageProcessInfo& ip = m_image_process_info;
  const bool rgb = kind == 2;
  int w = rgb ? ip.rgb_width : ip.tof_width, h = rgb ? ip.rgb_height : ip.tof_height;
  // Without 2-D geometry steps on the host (a colour conversion only) the
  // 2-D image keeps the size the camera sends.
  if (rgb && !(m_process_mv_up & 0xf0))
    w = static_cast<int>(m_image_size.rgb_width), h = static_cast<int>(m_image_size.rgb_height);
  // Planar 4:2:0 kept as it came: the chroma planes follow the luma rows.
  if (rgb && m_device && m_device->info_value(&DeviceInfo::rgb_encode_type) == 5 && !yuvToBgr()) h = h * 3 / 2;
  std::ostringstream text;
  text << "ProcessImage "
       << (kind == 0   ? "depth"
           : kind == 1 ? "amp"
                       : "rgb")
       << " image size not match. real size [" << m.cols << " " << m.rows;
  if (rgb) text << " " << m.channels;
  text << "]!=[" << w << " " << h;
  if (rgb) text << " " << ip.rgb_channels;
  text << "]";
  if (m.data && m.rows == h && m.cols == w) {
    if (counters[kind] > 1) RepeatSuccess(counters[kind], __FILE__, __LINE__, "ProcessImage", text.str());
    counters[kind] = 0;
    return true;
  }
  RepeatFailure(counters[kind], LOG_ERROR, __FILE__, __LINE__, "ProcessImage", text.str());
  return false;
}

// ---- processing ----

int InterfaceGige::ProcessData() {
  Frame* f = workFrame();
  if (!f) return OV_E_FRAME_LOSS;
  if (cachedParam(feature::OV_BOOL_ENABLE_TOF_DEPTH_CALIBE)) {
    publish3D(m_depth_error.load() == 0 ? f->depth.data<uint16_t>() : nullptr,
              m_amp_error.load() == 0 ? f->amp.data<uint16_t>() : nullptr);
    publish2D(m_rgb_error.load() == 0 ? f->rgb.data<uint8_t>() : nullptr);
    return OV_SUCCESS;
  }
  if (m_device_type == OV_DEVICE_NOK6) return ProcessNok6Image();
  return ProcessImage();
}

#define OV_STAGE(counter, label, call)  \
  do {                                  \
    if ((call) != 0) {                  \
      OV_REPEAT_FAIL(counter, label);   \
      return OV_E_PROCESS_IMAGE_FAILED; \
    }                                   \
    OV_REPEAT_OK(counter, label);       \
  } while (0)

// A 2-D step of a frame that may hold other images: its failure sets
// `failed` and skips the 2-D steps after it instead of ending the frame.
#define OV_STAGE_2D(counter, label, call, failed) \
  do {                                            \
    if (failed) break;                            \
    if ((call) != 0) {                            \
      OV_REPEAT_FAIL(counter, label);             \
      (failed) = true;                            \
    } else {                                      \
      OV_REPEAT_OK(counter, label);               \
    }                                             \
  } while (0)

int InterfaceGige::missingStages(const char* op) {
  static thread_local int counters[4] = {0, 0, 0, 0};
  static const char* const ops[4] = {"ProcessImage", "ProcessImage3D", "ProcessImage2D", "ProcessNok6Image"};
  int k = 0;
  while (k < 3 && std::strcmp(ops[k], op) != 0) ++k;
  RepeatFailure(counters[k], LOG_ERROR, __FILE__, __LINE__, op,
                std::string(op) + " " + m_log_prefix + " get func failed from dll when process image");
  return OV_W_LOAD_KARVONDLIB_ERROR;
}

int InterfaceGige::ProcessImage() {
  static thread_local int s_src = 0, s_z = 0, s_roi = 0, s_und = 0, s_roi2 = 0, s_und2 = 0, s_cvt = 0, s_reg = 0,
                          s_dst = 0;
  const auto start = std::chrono::steady_clock::now();
  const ImageProcessInfo& ip = m_image_process_info;
  if (!workFrame()) return OV_E_FRAME_LOSS;
  Frame& f = *m_work;
  bool depth_on = cachedParam(feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM) && m_depth_error.load() == 0;
  bool amp_on = cachedParam(feature::OV_BOOL_ENABLE_3D_AMP_STREAM) && m_amp_error.load() == 0;
  bool rgb_on = cachedParam(feature::OV_BOOL_ENABLE_2D_STREAM) && m_rgb_error.load() == 0 && m_2d_format != 4;
  const bool algor_on = cachedParam(feature::OV_INT_ALGORITHM_MODE) != 0;
  const bool mask3d = (m_process_mv_up & 0xf0f) != 0, mask2d = (m_process_mv_up & 0xf0) != 0;
  const bool rgb_stages = mask2d && ip.rgb_process_flag != 0;
  // Packed 4:2:2 and planar 4:2:0 frames become BGR on the host even when no
  // other 2-D step runs here.
  const bool rgb_steps = rgb_on && (rgb_stages || yuvToBgr());
  bool want3d = false, want2d = false;
  if (depth_on || amp_on) {
    if (mask3d) {
      want3d = true;
      want2d = rgb_steps;
    } else if (rgb_steps) {
      want2d = true;
    }
  } else {
    if (!rgb_on) {
      publish3D(nullptr, nullptr);
      publish2D(nullptr);
      return algor_on ? OV_SUCCESS : OV_E_TIME_OUT;
    }
    want2d = rgb_steps;
  }
  if (!want3d && !want2d) {
    publish3D(depth_on ? f.depth.data<uint16_t>() : nullptr, amp_on ? f.amp.data<uint16_t>() : nullptr);
    publish2D(rgb_on ? f.rgb.data<uint8_t>() : nullptr);
    return OV_SUCCESS;
  }
  OvMat depth = depth_on ? mat16(f.depth, m_image_size.tof_width, m_image_size.tof_height) : emptyMat();
  OvMat amp = amp_on ? mat16(f.amp, m_image_size.tof_width, m_image_size.tof_height) : emptyMat();
  OvMat rgb = sourceRgb(rgb_on);
  if (!allBound(qv_SetSrcImage, qv_GetDstImage, qv_ApplyRoiAndBinning, qv_ApplyUndistort, qv_ApplyDepthToZ,
                qv_ApplyFilter))
    return missingStages("ProcessImage");
  void* h = m_process_handle;
  OV_STAGE(s_src, "SetSrcImage", setSource(depth, amp, rgb));
  const bool to_z = cachedParam(feature::OV_BOOL_ENABLE_TOF_DISTANCETOZ) != 0;
  if ((m_process_mv_up & 1) && depth_on && to_z) {
    int mn = static_cast<int>(cachedParam(feature::OV_INT_MIN_DEPTH));
    int mx = static_cast<int>(cachedParam(feature::OV_INT_MAX_DEPTH));
    int off = static_cast<int>(cachedParam(feature::OV_INT_TOF_GLOBAL_OFFSET));
    OV_STAGE(s_z, "ApplyDepthToZ", qv_ApplyDepthToZ(h, off, mn, mx));
  }
  if ((m_process_mv_up & 0x100) && depth_on) {
    // The filter's result does not decide the frame here.
    std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
    qv_ApplyFilter(h, m_filter_file.c_str(), false);
  }
  if (want3d && ip.tof_process_flag != 0) {
    OV_STAGE(s_roi, "ApplyRoiAndBinning", qv_ApplyRoiAndBinning(h, IMAGE_TOF));
    if (ip.tof_process_flag & 2) OV_STAGE(s_und, "ApplyUndistort", qv_ApplyUndistort(h, IMAGE_TOF));
  }
  // A failed 2-D step loses the 2-D image; the frame's other images stay.
  bool rgb_failed = false;
  if (want2d) {
    if (rgb_stages) {
      OV_STAGE_2D(s_roi2, "ApplyRoiAndBinning", qv_ApplyRoiAndBinning(h, IMAGE_RGB), rgb_failed);
      if (ip.rgb_process_flag & 2) OV_STAGE_2D(s_und2, "ApplyUndistort", qv_ApplyUndistort(h, IMAGE_RGB), rgb_failed);
    }
    if (m_2d_format == 8 && (rgb.channels == 2 || rgb.channels == 1)) {
      // UYVY to BGR, and YV12 to BGR, so every 2-D path gives BGR.
      const int code = rgb.channels == 2 ? 108 : 99;
      OV_STAGE_2D(s_cvt, "ApplyConvertColor", qv_ApplyConvertColor ? qv_ApplyConvertColor(h, code) : -1, rgb_failed);
    }
  }
  if (rgb_failed && !depth_on && !amp_on) return OV_E_PROCESS_IMAGE_FAILED;
  if (ip.tof_process_flag & 4) {
    if (want3d) OV_STAGE(s_reg, "ApplyRgbD", qv_ApplyRgbD ? qv_ApplyRgbD(h) : -1);
  } else if (ip.tof_process_flag & 8) {
    // Colour onto depth makes the 2-D image.
    if (want3d && want2d) OV_STAGE_2D(s_reg, "ApplyRgbToD", qv_ApplyRgbtoD ? qv_ApplyRgbtoD(h) : -1, rgb_failed);
  } else if ((ip.tof_process_flag & 16) && want3d) {
    OV_STAGE(s_reg, "ApplyRgbDApplyRgbDSparse", qv_ApplyRgbDSparse ? qv_ApplyRgbDSparse(h) : -1);
  }
  OvMat d_out, a_out, r_out;
  OV_STAGE(s_dst, "GetDstImage", qv_GetDstImage(h, &d_out, &a_out, &r_out));
  int result = OV_SUCCESS;
  if (depth_on && !checkSize(d_out, 0)) depth_on = false, result = OV_E_IMAGE_SIZE_ERROR;
  if (amp_on && !checkSize(a_out, 1)) amp_on = false, result = OV_E_IMAGE_SIZE_ERROR;
  int rgb_result = rgb_failed ? OV_E_PROCESS_IMAGE_FAILED : OV_SUCCESS;
  if (rgb_on && !rgb_failed && !checkSize(r_out, 2)) rgb_result = OV_E_IMAGE_SIZE_ERROR;
  if (rgb_on && rgb_result != OV_SUCCESS) {
    // The frame goes on without its 2-D image, which says why; a frame of
    // no other image fails.
    rgb_on = false;
    set_stream_process_error(IMG_RGB, static_cast<OV_STATE>(rgb_result));
    if (!depth_on && !amp_on && result == OV_SUCCESS) result = rgb_result;
  }
  publish3D(depth_on ? keepInFrame(f.depth_done, d_out) : nullptr, amp_on ? keepInFrame(f.amp_done, a_out) : nullptr);
  publish2D(rgb_on ? keepInFrame(f.rgb_done, r_out) : nullptr);
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " ProcessImage " << msSince(start) << " ms";
  return result;
}

int InterfaceGige::ProcessImage3D() {
  static thread_local int s_src = 0, s_filter = 0, s_roi = 0, s_und = 0, s_reg = 0, s_dst = 0;
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " ProcessImage3D";
  if (!workFrame()) return OV_E_FRAME_LOSS;
  Frame& f = *m_work;
  bool depth_on = cachedParam(feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM) != 0;
  bool amp_on = cachedParam(feature::OV_BOOL_ENABLE_3D_AMP_STREAM) != 0;
  const bool undistort = cachedParam(feature::OV_BOOL_ENABLE_3D_UNDISTORT) != 0;
  const uint32_t align = cachedParam(feature::OV_INT_RGBD_ALIGN_MODE);
  const bool to_z = cachedParam(feature::OV_BOOL_ENABLE_TOF_DISTANCETOZ) != 0;
  const bool filter = (m_process_mv_up & 0x100) && depth_on;
  const bool wanted =
      filter || ((m_process_mv_up & 0xf) && (depth_on || amp_on) && (to_z || align == 1 || align == 3 || undistort));
  if (m_depth_error.load() != 0) depth_on = false;
  if (m_amp_error.load() != 0) amp_on = false;
  if (!wanted) {
    publish3D(depth_on ? f.depth.data<uint16_t>() : nullptr, amp_on ? f.amp.data<uint16_t>() : nullptr);
    publish2D(nullptr);
    return OV_SUCCESS;
  }
  if (!allBound(qv_SetSrcImage, qv_SetProcessMark, qv_GetDstImage, qv_ApplyRoiAndBinning, qv_ApplyUndistort,
                qv_ApplyDepthToZ, qv_ApplyFilter))
    return missingStages("ProcessImage3D");
  void* h = m_process_handle;
  OvMat depth = mat16(f.depth, m_image_size.tof_width, m_image_size.tof_height);
  OvMat amp = mat16(f.amp, m_image_size.tof_width, m_image_size.tof_height);
  OV_STAGE(s_src, "SetSrcImage", setSource(depth, amp, emptyMat()));
  qv_SetProcessMark(h, m_image_process_info.process_mark);
  if ((m_process_mv_up & 0x100) && depth_on) {
    std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
    OV_STAGE(s_filter, "ApplyFilter", qv_ApplyFilter(h, m_filter_file.c_str(), false));
  }
  if (m_device && !m_device->tof_sensor_missing() && (depth_on || amp_on)) {
    if (m_process_mv_up & 2) OV_STAGE(s_roi, "ApplyRoiAndBinning", qv_ApplyRoiAndBinning(h, IMAGE_TOF));
    if (undistort && (m_process_mv_up & 4)) OV_STAGE(s_und, "ApplyUndistort", qv_ApplyUndistort(h, IMAGE_TOF));
    if (m_process_mv_up & 8) {
      if (align == 1) OV_STAGE(s_reg, "ApplyRgbD", qv_ApplyRgbD ? qv_ApplyRgbD(h) : -1);
      if (align == 3) OV_STAGE(s_reg, "ApplyRgbDApplyRgbDSparse", qv_ApplyRgbDSparse ? qv_ApplyRgbDSparse(h) : -1);
    }
  }
  OvMat d_out, a_out;
  OV_STAGE(s_dst, "GetDstImage", qv_GetDstImage(h, &d_out, &a_out, nullptr));
  if (depth_on && !checkSize(d_out, 0)) depth_on = false;
  if (amp_on && !checkSize(a_out, 1)) amp_on = false;
  publish3D(depth_on ? keepInFrame(f.depth_done, d_out) : nullptr, amp_on ? keepInFrame(f.amp_done, a_out) : nullptr);
  publish2D(nullptr);
  return OV_SUCCESS;
}

int InterfaceGige::ProcessImage2D() {
  static thread_local int s_src = 0, s_reg = 0, s_roi = 0, s_und = 0, s_cvt = 0, s_dst = 0;
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " ProcessImage2D";
  if (!workFrame()) return OV_E_FRAME_LOSS;
  Frame& f = *m_work;
  bool rgb_on = cachedParam(feature::OV_BOOL_ENABLE_2D_STREAM) != 0 && m_2d_format != 4;
  const uint32_t align = cachedParam(feature::OV_INT_RGBD_ALIGN_MODE);
  const bool undistort = cachedParam(feature::OV_BOOL_ENABLE_2D_UNDISTORT) != 0 || align == 1;
  const uint32_t binning = cachedParam(feature::OV_INT_2D_BINNING_MODE);
  const bool wanted = rgb_on && (((m_process_mv_up & 0xf0) && (undistort || align == 2 || binning != 0)) || yuvToBgr());
  if (m_rgb_error.load() != 0) rgb_on = false;
  if (!wanted) {
    publish3D(nullptr, nullptr);
    publish2D(rgb_on ? f.rgb.data<uint8_t>() : nullptr);
    return OV_SUCCESS;
  }
  if (!allBound(qv_SetSrcImage, qv_SetProcessMark, qv_GetDstImage, qv_ApplyRoiAndBinning, qv_ApplyUndistort))
    return missingStages("ProcessImage2D");
  void* h = m_process_handle;
  OV_STAGE(s_src, "SetSrcImage", setSource(emptyMat(), emptyMat(), sourceRgb(true)));
  qv_SetProcessMark(h, m_image_process_info.process_mark);
  if (m_device && !m_device->rgb_sensor_missing() && rgb_on) {
    if (align == 2 && (m_process_mv_up & 0x40) && qv_ApplyRgbtoD) {
      OV_STAGE(s_reg, "ApplyRgbToD", qv_ApplyRgbtoD(h));
    } else {
      if (binning != 0 && (m_process_mv_up & 0x10))
        OV_STAGE(s_roi, "ApplyRoiAndBinning", qv_ApplyRoiAndBinning(h, IMAGE_RGB));
      if (undistort && (m_process_mv_up & 0x20)) OV_STAGE(s_und, "ApplyUndistort", qv_ApplyUndistort(h, IMAGE_RGB));
    }
    if (yuvToBgr()) {
      const int code = m_device->info_value(&DeviceInfo::rgb_encode_type) == 6 ? 108 : 99;
      OV_STAGE(s_cvt, "ApplyConvertColor", qv_ApplyConvertColor ? qv_ApplyConvertColor(h, code) : -1);
    }
  }
  OvMat r_out;
  OV_STAGE(s_dst, "GetDstImage", qv_GetDstImage(h, nullptr, nullptr, &r_out));
  publish3D(nullptr, nullptr);
  if (rgb_on && !checkSize(r_out, 2)) rgb_on = false;
  publish2D(rgb_on ? keepInFrame(f.rgb_done, r_out) : nullptr);
  return OV_SUCCESS;
}

int InterfaceGige::ProcessNok6Image() {
  static thread_local int s_src = 0, s_dst = 0, s_nok6 = 0;
  if (!workFrame()) return OV_E_FRAME_LOSS;
  Frame& f = *m_work;
  if (!allBound(qv_SetSrcImage, qv_GetDstImage, qv_ApplyFilter, qv_Nok6DepthtoZ))
    return missingStages("ProcessNok6Image");
  void* h = m_process_handle;
  const bool depth_on = cachedParam(feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM) != 0;
  const int32_t to_z = static_cast<int32_t>(cachedParam(feature::OV_BOOL_ENABLE_TOF_DISTANCETOZ));
  OvMat depth = mat16(f.depth, m_image_size.tof_width, m_image_size.tof_height);
  if (depth_on) {
    OV_STAGE(s_src, "SetSrcImage", setSource(depth, emptyMat(), emptyMat()));
    {
      std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
      qv_ApplyFilter(h, m_filter_file.c_str(), false);
    }
    OvMat d, a, r;
    OV_STAGE(s_dst, "GetDstImage", qv_GetDstImage(h, &d, &a, &r));
  }
  int32_t attribute = 1;
  {
    OV_RWGuard g(m_attribute_lock, OV_RWMode::Read);
    auto it = m_attributes.find(0);
    if (it != m_attributes.end()) attribute = it->second;
  }
  REALTIME_NOK6ALGO_PARAMS params{};
  params.reserved[0] = to_z;
  params.reserved[1] = attribute;
  OvMat out = emptyMat();
  OV_STAGE(s_nok6, "Nok6DepthtoZ", qv_Nok6DepthtoZ(h, depth, &out, params));
  publish3D(keepInFrame(f.depth_done, out), f.amp_out);
  return OV_SUCCESS;
}

// ---- acquisition ----

int InterfaceGige::Start() {
  static thread_local bool is_save_log = true, is_save_log_0 = true;
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " Start";
  if (!m_device) {
    onceFail(is_save_log, "Start", " device is NULL");
    return OV_E_INPUT_ILLEGAL;
  }
  OV_ONCE_OK(is_save_log);
  if (m_device->get_device_attribute().need_upgrade) {
    onceFail(is_save_log_0, "Start", " dev firmware version is lower, please upgrade first");
    return OV_E_DEVICE_NEED_UPDATE;
  }
  OV_ONCE_OK(is_save_log_0);
  awaitStatusRoom();
  const DeviceGige::StreamOpen open = m_device->open_stream(false);
  OV_STATE r = open.check ? awaitStart(open) : open.state;
  // Another start's check decided this one.
  if (r != OV_SUCCESS || (open.check && !open.owner)) return r;
  if (!callbackSet()) {
    uint32_t trigger = 0;
    m_device->get_one_param(feature::OV_INT_TRIGGER_MODE, trigger, true);
    if (trigger == 0) {
      // A check that frames come; the frame is not handed out.
      std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);
      const bool taken = beginFrame() && partitionData();
      // A stop since the first frame came took its buffers: started all the same.
      if (!taken && m_device->streaming()) {
        OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " start stream success, but partitionData failed";
        return OV_E_PARSE_STREAM_FAILED;
      }
      if (taken) m_frame_ready.store(true);
    }
  }
  // CAMERA_STREAMING was reported by the device as its check ended.
  // Through the device, so it knows the IMU runs and a later range change restarts it.
  if (m_imu_enabled) m_device->start_imu_stream(m_imu_acc_level, m_imu_angular_level);
  return OV_SUCCESS;
}

void InterfaceGige::Stop() {
  static thread_local int save_log = 0;
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " Stop";
  if (!m_device) {
    OV_REPEAT_FAIL(save_log, m_log_prefix << " device is NULL");
    return;
  }
  OV_REPEAT_OK(save_log, m_log_prefix << " device is NULL");
  m_device->stop_imu();
  m_device->stop_stream();
  // The stream's epoch has ended: a frame thread checks it under this lock
  // and calls no callback with a frame pulled before; one that passed the
  // check has its callback called before the stop returns (one already
  // called runs on).
  std::unique_lock<std::mutex> gate(m_delivery_mutex);
  if (!m_handing_off) return;
  deliveryProbe(DeliveryPoint::stop_waits);
  m_delivery_cv.wait(gate, [this] { return !m_handing_off; });
}

// Checks shared by the three pulls; 0 to go on, else the result.
int InterfaceGige::pullChecks(const char* op, bool guard_first, bool& is_save_log, bool& is_save_log_0,
                              int& reconnect_log) {
  auto guard = [&]() -> int {
    int64_t id = m_sync_thread_id.load();
    if (id > 0 && std::this_thread::get_id() != m_sync_thread_tid.load()) {
      if (guard_first) pullPause();
      const char* cmd = std::strcmp(op, "GetNewFrame3D") == 0   ? "OV_CMD_GET_NEW_FRAME_3D"
                        : std::strcmp(op, "GetNewFrame2D") == 0 ? "OV_CMD_GET_NEW_FRAME_2D"
                                                                : "OV_CMD_GET_NEW_FRAME";
      OV_LOG_RAW(LOG_ERROR) << "frame callback is registed, " << cmd
                            << " can not called outoff frame callback thread:" << id;
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    return 0;
  };
  // An export's pull ends once its camera closes (the pauses and the wait
  // for the frame release the interface lock).
  auto closing = [this] { return InterfaceMutex().heldHere() && m_closing.load(); };
  if (closing()) return OV_E_DEVICE_NOT_CONNECTED;
  if (guard_first) {
    if (int r = guard()) return r;
    OV_LOG_RAW(LOG_DEBUG) << op;
  } else {
    OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " " << op;
  }
  if (!m_device) {
    onceFail(is_save_log, op, " device is NULL");
    return OV_E_INPUT_ILLEGAL;
  }
  OV_ONCE_OK(is_save_log);
  // A start still waiting for its first frame: the pull waits for its
  // outcome, then waits for a frame as on a streaming camera, or answers
  // the start's failure.
  if (const uint64_t starting = m_device->starting_epoch()) {
    DeviceGige::StreamOpen open;
    open.check = true;
    open.epoch = starting;
    const OV_STATE s = awaitStart(open);
    if (s != OV_SUCCESS) return s;
  }
  if (!m_device->streaming()) {
    pullPause();
    if (!m_device->streaming()) {
      onceFail(is_save_log_0, op, " please start stream first ");
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
  }
  OV_ONCE_OK(is_save_log_0);
  const std::string text =
      std::string(op) + " " + m_log_prefix + (guard_first ? " reconnecting " : " device is reconnecting");
  if (!m_connected.load()) {
    pullPause();
    if (!m_connected.load()) {
      RepeatFailure(reconnect_log, LOG_ERROR, __FILE__, __LINE__, op, text);
      return OV_E_RECONNECTING;
    }
  }
  if (reconnect_log > 1) RepeatSuccess(reconnect_log, __FILE__, __LINE__, op, text);
  reconnect_log = 0;
  // Checked again after the pauses: a frame callback may have been
  // registered meanwhile, and its thread alone pulls.
  guard_first = false;
  if (int r = guard()) return r;
  return closing() ? OV_E_DEVICE_NOT_CONNECTED : 0;
}

// ---- waits with the interface lock released ----

bool InterfaceGige::beginUnlockedWait() {
  std::lock_guard<std::mutex> g(m_wait_mutex);
  if (m_closing.load()) return false;
  ++m_unlocked_waits;
  return true;
}

void InterfaceGige::endUnlockedWait() {
  {
    std::lock_guard<std::mutex> g(m_wait_mutex);
    --m_unlocked_waits;
  }
  m_wait_cv.notify_all();
}

void InterfaceGige::endUnlockedWaits() {
  {
    std::lock_guard<std::mutex> g(m_wait_mutex);
    if (m_unlocked_waits == 0) return;
  }
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " close waits for the calls waiting for frames";
  // They take the lock back before they end.
  ApiUnlock released;
  std::unique_lock<std::mutex> lock(m_wait_mutex);
  while (m_unlocked_waits > 0) {
    // A pull waiting in the device (for a trigger, maybe) and a start's
    // check ended with the stream's epoch as the close began.
    lock.unlock();
    m_wait_cv.notify_all();
    lock.lock();
    m_wait_cv.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_unlocked_waits == 0; });
  }
}

OV_STATE InterfaceGige::inDevice(const std::function<OV_STATE()>& pull) {
  std::unique_lock<std::mutex> lock(m_wait_mutex);
  m_wait_cv.wait(lock, [this] { return !m_pull_in_device || m_closing.load(); });
  if (m_closing.load()) return OV_E_DEVICE_NOT_CONNECTED;
  m_pull_in_device = true;
  lock.unlock();
  const OV_STATE e = pull();
  lock.lock();
  m_pull_in_device = false;
  lock.unlock();
  m_wait_cv.notify_all();
  return e;
}

OV_STATE InterfaceGige::awaitFrame(int timeout) {
  // The frame thread holds no interface lock, and the close joins it.
  if (!InterfaceMutex().heldHere()) return m_device->get_one_frame(timeout);
  if (!beginUnlockedWait()) return OV_E_DEVICE_NOT_CONNECTED;
  OV_STATE e;
  {
    ApiUnlock released;
    e = inDevice([&] { return m_device->get_one_frame(timeout); });
  }
  endUnlockedWait();
  return e;
}

OV_STATE InterfaceGige::awaitStart(const DeviceGige::StreamOpen& open) {
  auto check = [&] { return m_device->check_stream(open); };
  if (!InterfaceMutex().heldHere()) return check();
  if (!beginUnlockedWait()) {
    // The camera closes: its stream with it.
    if (open.owner) {
      m_device->stop_stream();
      check();
    }
    return OV_E_DEVICE_NOT_CONNECTED;
  }
  OV_STATE e;
  {
    // The owner pulls its first frame, taking turns with the pulls.
    ApiUnlock released;
    e = open.owner ? inDevice(check) : check();
  }
  endUnlockedWait();
  // The check's outcome is what ended the wait first: a stop that came
  // after the first frame (its 2 reported) leaves it 0.
  if (m_closing.load()) return OV_E_DEVICE_NOT_CONNECTED;
  return e;
}

int InterfaceGige::GetNewFrame(int timeout) {
  static thread_local bool is_save_log = true, is_save_log_0 = true;
  static thread_local int reconnect_log = 0;
  if (int r = pullChecks("GetNewFrame", true, is_save_log, is_save_log_0, reconnect_log)) return r;
  // An export waits with the interface lock released (other exports read
  // the frame taken last meanwhile); the camera may have closed, stopped,
  // reconnected or got a frame callback by the time it has the lock back.
  // The frame thread's getters answer -4 while it waits for its next frame;
  // an export's keep the frame taken last until a pull takes a new one
  // apart: a pull that gets none (-18 and the like) leaves them as they were.
  const bool unlocked = InterfaceMutex().heldHere();
  if (!unlocked) m_frame_ready.store(false);
  if (m_algor_mode == 1 || m_algor_mode == 4) {
    uint32_t value = 0;
    OV_STATE r = m_device->operate_register(kAvoidIoResultReg, value, true, 1800);
    if (r == OV_SUCCESS) m_avoid_io_result = value;
    if (m_algor_mode == 1) {
      bool streams = cachedParam(feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM) ||
                     cachedParam(feature::OV_BOOL_ENABLE_3D_AMP_STREAM) ||
                     cachedParam(feature::OV_BOOL_ENABLE_2D_STREAM);
      if (cachedParam(feature::OV_INT_ALGORITHM_MODE) != 0 && !streams) {
        m_frame_ready.store(true);
        return r;
      }
    }
  }
  OV_STATE e = awaitFrame(timeout);
  if (unlocked)
    if (int r = pullChecks("GetNewFrame", true, is_save_log, is_save_log_0, reconnect_log)) return r;
  if (e < 0) return e;
  std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);
  if (!beginFrame()) return OV_E_FRAME_LOSS;
  bool depth = partitionDepth();
  bool amp = partitionAmp();
  bool rgb = partitionRgb();
  bool algor = partitionAlgor();
  partitionSide();
  m_frame_ready.store(true);
  // A stream switched off counts as taken. An algorithm block that was
  // refused while no image came leaves only the last frame's outputs.
  const bool image = (depth && cachedParam(feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM)) ||
                     (amp && cachedParam(feature::OV_BOOL_ENABLE_3D_AMP_STREAM)) ||
                     (rgb && cachedParam(feature::OV_BOOL_ENABLE_2D_STREAM));
  if ((!depth && !amp && !rgb && !algor) || (m_algor_mode != 0 && !algor && !image))
    return m_partition_error_count.load() > 12 ? OV_E_IMAGE_SIZE_ERROR : OV_E_IMAGE_PARTITION_ERROR;
  int p = ProcessData();
  publishWork(p);
  if (p != OV_SUCCESS) return p;
  if (e == 28) return OV_E_FRAME_ID_NOT_MATCH;
  if (e == 29) return OV_E_FRAME_MULTI_MACHINE;
  return e;
}

int InterfaceGige::pullPart(const char* op, int timeout, bool three_d) {
  static thread_local bool is_save_log[2] = {true, true}, is_save_log_0[2] = {true, true};
  static thread_local int reconnect_log[2] = {0, 0}, frame_log[2] = {0, 0};
  const int k = three_d ? 0 : 1;
  if (int r = pullChecks(op, false, is_save_log[k], is_save_log_0[k], reconnect_log[k])) return r;
  if (!three_d && !cachedParam(feature::OV_BOOL_ENABLE_2D_STREAM)) return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  const bool unlocked = InterfaceMutex().heldHere();
  if (!unlocked) m_frame_ready.store(false);
  OV_STATE e = awaitFrame(timeout);
  if (unlocked)
    if (int r = pullChecks(op, false, is_save_log[k], is_save_log_0[k], reconnect_log[k])) return r;
  std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);
  const std::string text = std::string(op) + " " + m_log_prefix + " get_one_frame failed";
  if (e == OV_E_NOT_RECEIVE_STREAM || e == OV_E_TIME_OUT) {
    if (cachedParam(feature::OV_INT_TRIGGER_MODE) == 0) {
      RepeatFailure(frame_log[k], LOG_WARN, __FILE__, __LINE__, op, text);
    } else {
      if (frame_log[k] > 1) RepeatSuccess(frame_log[k], __FILE__, __LINE__, op, text);
      frame_log[k] = 0;
    }
  } else if (e == OV_SUCCESS) {
    if (frame_log[k] > 1) RepeatSuccess(frame_log[k], __FILE__, __LINE__, op, text);
    frame_log[k] = 0;
  }
  if (e != OV_SUCCESS) return e;
  if (!beginFrame()) return OV_E_FRAME_LOSS;
  bool ok = three_d ? partitionDataByType(2) : partitionDataByType(1);
  partitionSide();
  m_frame_ready.store(true);
  if (!ok) return m_partition_error_count.load() > 12 ? OV_E_IMAGE_SIZE_ERROR : OV_E_IMAGE_PARTITION_ERROR;
  const int p = three_d ? ProcessImage3D() : ProcessImage2D();
  publishWork(p, three_d, !three_d);
  return p;
}

int InterfaceGige::GetNewFrame3D(int timeout) { return pullPart("GetNewFrame3D", timeout, true); }
int InterfaceGige::GetNewFrame2D(int timeout) { return pullPart("GetNewFrame2D", timeout, false); }

}  // namespace ZTAPI
