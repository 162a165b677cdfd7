// Frame outputs of the GigE interface: the pointer features, the frame
// record handed to applications and the frame-callback thread.
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "ZtApi.h"
#include "common.h"
#include "device_component.h"
#include "image_feature_ids.h"
#include "interface_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

uint64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Counted message also kept as the last-error text.
void InterfaceGige::countedError(int& counter, const char* op, const std::string& text, bool keep) {
  RepeatFailure(counter, LOG_ERROR, __FILE__, __LINE__, op, std::string(op) + " " + m_log_prefix + text);
  if (keep) SetLastError(m_log_prefix + text);
}

void InterfaceGige::countedOk(int& counter, const char* op, const std::string& text) {
  if (counter > 1) RepeatSuccess(counter, __FILE__, __LINE__, op, std::string(op) + " " + m_log_prefix + text);
  counter = 0;
}

// The device checks of the output operations, in order: device object (-4),
// open (-13), connected (-5); `mask` picks them. 0 when all pass.
int InterfaceGige::deviceChecks(const char* op, int (&counters)[3], int mask, bool keep) {
  static const char* const texts[3] = {" device is NULL", " device not open", " device is reconnecting"};
  static const int results[3] = {OV_E_INPUT_ILLEGAL, OV_E_DEVICE_NOT_CONNECTED, OV_E_RECONNECTING};
  for (int i = 0; i < 3; ++i) {
    if (!(mask & (1 << i))) continue;
    const bool ok = i == 0 ? m_device != nullptr : i == 1 ? m_device->opened() : m_connected.load();
    if (!ok) {
      countedError(counters[i], op, texts[i], keep);
      return results[i];
    }
    countedOk(counters[i], op, texts[i]);
  }
  return 0;
}

bool InterfaceGige::GetImgShortData(uint16_t*& out, int& width, int& height, int type) {
  static thread_local int save_log = 0, save_log_0 = 0;
  out = nullptr;
  if (!m_device) {
    countedError(save_log, "GetImgShortData", " device is NULL", false);
    return false;
  }
  countedOk(save_log, "GetImgShortData", " device is NULL");
  const ImageProcessInfo& ip = m_image_process_info;
  FrameRef keep;
  switch (type) {
    case IMG_DEPTH:
    case IMG_AMP: {
      width = ip.tof_width, height = ip.tof_height;
      if (const Frame* f = viewFrame(keep, 1)) {
        width = f->info.depth_data.width, height = f->info.depth_data.height;
        out = static_cast<uint16_t*>(const_cast<void*>(type == IMG_DEPTH ? f->depth_out : f->amp_out));
      }
      return true;
    }
    case IMG_RGB: {
      width = ip.rgb_width, height = ip.rgb_height;
      if (const Frame* f = viewFrame(keep, 2)) {
        width = f->info.rgb_data.width, height = f->info.rgb_data.height;
        out = static_cast<uint16_t*>(const_cast<void*>(f->rgb_out));
      }
      return true;
    }
    case IMG_RAW: {
      static thread_local int s_get = 0, s_size = 0;
      uint8_t* bytes = nullptr;
      if (!takeBlock(IMG_RAW, bytes, width, height)) {
        countedError(s_get, "GetImgShortData", " get_img_data failed, imgtype:3", false);
        return false;
      }
      countedOk(s_get, "GetImgShortData", " get_img_data failed, imgtype:3");
      const std::string text = " raw size:[" + std::to_string(m_image_size.raw_width) + "," +
                               std::to_string(m_image_size.raw_height) + " real width:[" + std::to_string(width) + "," +
                               std::to_string(height) + "]";
      if (uint32_t(width) != m_image_size.raw_width || uint32_t(height) != m_image_size.raw_height) {
        countedError(s_size, "GetImgShortData", text, false);
        return false;
      }
      countedOk(s_size, "GetImgShortData", text);
      out = reinterpret_cast<uint16_t*>(bytes);
      return true;
    }
    default:
      countedError(save_log_0, "GetImgShortData", " not support this imgtype:" + std::to_string(type), false);
      return false;
  }
}

// The raw or dToF block of the frame read, taken with the frame (none when
// no new block came with it).
bool InterfaceGige::takeBlock(int type, uint8_t*& out, int& width, int& height) {
  out = nullptr;
  FrameRef keep;
  Frame* f = viewFrame(keep, 0);
  if (!f) return false;
  const HeldBlock& b = type == IMG_RAW ? f->raw_block : f->dtof_block;
  if (!b.data) return false;
  width = b.width;
  height = b.height;
  out = b.data;
  return true;
}

bool InterfaceGige::GetImgData(uint8_t*& out, int& width, int& height, int type) {
  static thread_local int save_log = 0, s_get[2] = {}, s_size[2] = {};
  out = nullptr;
  if (!m_device) {
    countedError(save_log, "GetImgData", " device is NULL", false);
    return false;
  }
  countedOk(save_log, "GetImgData", " device is NULL");
  if (type == IMG_RAW || type == IMG_DTOF) {
    const bool raw = type == IMG_RAW;
    const int k = raw ? 0 : 1;
    const char* fail = raw ? "get raw image failed" : " get dtof image failed";
    uint8_t* bytes = nullptr;
    if (!takeBlock(type, bytes, width, height)) {
      countedError(s_get[k], "GetImgData", fail, false);
      return false;
    }
    countedOk(s_get[k], "GetImgData", fail);
    const uint32_t ew = raw ? m_image_size.raw_width : m_image_size.dtof_width;
    const uint32_t eh = raw ? m_image_size.raw_height : m_image_size.dtof_height;
    const std::string text = raw ? " raw image size error raw size:[" + std::to_string(ew) + "," + std::to_string(eh) +
                                       "], real size:[" + std::to_string(width) + ", " + std::to_string(height) + "]"
                                 : " dtof image error,  raw size:[" + std::to_string(ew) + "," + std::to_string(eh) +
                                       " real width:[" + std::to_string(width) + "," + std::to_string(height) + "]";
    if (uint32_t(width) != ew || uint32_t(height) != eh) {
      countedError(s_size[k], "GetImgData", text, false);
      return false;
    }
    countedOk(s_size[k], "GetImgData", text);
    out = bytes;
    return true;
  }
  uint16_t* data = nullptr;
  const bool ok = GetImgShortData(data, width, height, type);
  out = reinterpret_cast<uint8_t*>(data);
  return ok;
}

namespace {
// A part the frame does not hand out: no pointer and no size beside it (its
// kind, timestamps and id stay, those of a block that came but was refused).
void dropBlock(FrameDataBlock& b) {
  b.data = nullptr;
  b.width = b.height = b.channels = 0;
}
}  // namespace

// The record of a published frame: sizes of the processed images, what the
// frame hands out, its algorithm output.
void InterfaceGige::completeRecord(Frame& f) {
  const ImageProcessInfo& ip = m_image_process_info;
  FrameInfo& r = f.info;
  r.device_handle = m_device_handle;
  FrameDataBlock* blocks[2] = {&r.depth_data, &r.amp_data};
  const void* data[2] = {f.depth_out, f.amp_out};
  for (int i = 0; i < 2; ++i) {
    blocks[i]->data_type = 2;
    blocks[i]->width = ip.tof_width;
    blocks[i]->height = ip.tof_height;
    blocks[i]->channels = ip.tof_channels;
    blocks[i]->data = const_cast<void*>(data[i]);
  }
  FrameDataBlock& rgb = r.rgb_data;
  if (m_2d_format == 4) {
    rgb.data_type = 0;
    rgb.width = static_cast<int32_t>(f.jpeg.bytes());
    rgb.height = 1;
    rgb.channels = 1;
    rgb.data = f.jpeg.empty() ? nullptr : f.jpeg.data<uint8_t>();
    if (f.jpeg.empty()) set_stream_process_error(IMG_RGB, OV_E_FRAME_LOSS);
  } else {
    const bool processed = f.rgb_done.contains(f.rgb_out);
    rgb.data_type = !processed && m_2d_value_bytes == 2 ? 2 : 0;
    const FrameImage& shown = processed ? f.rgb_done : f.rgb;
    rgb.width = ip.rgb_width > 0 ? ip.rgb_width : shown.width();
    rgb.height = ip.rgb_height > 0 ? ip.rgb_height : shown.height();
    rgb.channels = processed ? f.rgb_done.channels() : f.rgb.channels();
    rgb.data = const_cast<void*>(f.rgb_out);
  }
  for (FrameDataBlock* b : {&r.depth_data, &r.amp_data, &r.rgb_data})
    if (!b->data) dropBlock(*b);
  r.app_data.data = nullptr;
  switch (m_algor_mode) {
    case 1: r.app_data.data_type = 16; break;
    case 2:
    case 3:
      r.app_data.data_type = m_algor_mode == 2 ? 17 : 18;
      r.app_data.data = f.algor.empty() ? nullptr : f.algor.data();
      break;
    case 4: r.app_data.data_type = 19, r.app_data.data = f.avoidance.get(); break;
    default:
      if (!f.custom.empty()) {
        r.app_data.data_type = 100;
        r.app_data.width = static_cast<int32_t>(f.custom.size() - 4);
        r.app_data.height = 1;
        r.app_data.data = f.custom.data();
      }
      break;
  }
  r.frame_id = &f.id;
}

void InterfaceGige::recordOf(const Frame& f, uint32_t hidden, FrameInfo& info, FrameIdRecord& id) {
  info = f.info;
  id = f.id;
  info.frame_id = &id;
  if (hidden & 1) dropBlock(info.depth_data), dropBlock(info.amp_data);
  if (hidden & 2) dropBlock(info.rgb_data);
}

Frame* InterfaceGige::viewFrame(FrameRef& keep, uint32_t parts, uint32_t* hidden) {
  if (Frame* own = FrameOfCallback(this)) return own;
  std::lock_guard<std::mutex> g(m_frame_mutex);
  if (hidden) *hidden = m_hidden;
  if (m_hidden & parts) return nullptr;
  keep = m_current;
  return keep.get();
}

bool InterfaceGige::beginFrame() {
  static thread_local int s_held = 0;
  // Made once: this runs for every frame.
  static const std::string text = " " + PoolFullText();
  if (m_work) {
    m_work->reset();
  } else if (!(m_work = m_pool.acquire())) {
    // Counted as lost, per stream, like a frame the network lost.
    const int streams[3][2] = {{IMG_DEPTH, feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM},
                               {IMG_AMP, feature::OV_BOOL_ENABLE_3D_AMP_STREAM},
                               {IMG_RGB, feature::OV_BOOL_ENABLE_2D_STREAM}};
    for (const auto& s : streams) {
      if (!cachedParam(s[1])) continue;
      if (m_device) m_device->count_frame_loss(s[0]);
      set_stream_process_error(s[0], OV_E_FRAME_LOSS);
    }
    countedError(s_held, "GetNewFrame", text, false);
    return false;
  }
  countedOk(s_held, "GetNewFrame", text);
  return true;
}

// The work frame records the processing's result `state`, and becomes the
// current one once processing placed its images. A frame processed without
// fault that lacks an image of a stream that is on (of the 3-D streams,
// the 2-D stream, as the pull took them) records why the first such image
// is missing.
void InterfaceGige::publishWork(int state, bool three_d, bool two_d) {
  if (!m_work) return;
  m_work->info.frame_state = state;
  if (!m_work->placed) return;
  completeRecord(*m_work);
  const FrameInfo& r = m_work->info;
  const struct {
    bool taken;
    int type;
    int32_t stream;
    const FrameDataBlock& block;
  } parts[] = {{three_d, IMG_DEPTH, feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM, r.depth_data},
               {three_d, IMG_AMP, feature::OV_BOOL_ENABLE_3D_AMP_STREAM, r.amp_data},
               {two_d, IMG_RGB, feature::OV_BOOL_ENABLE_2D_STREAM, r.rgb_data}};
  for (const auto& p : parts) {
    if (state != OV_SUCCESS || !p.taken || p.block.data || !cachedParam(p.stream)) continue;
    const OV_STATE why = get_stream_process_error(p.type);
    m_work->info.frame_state = state = why != OV_SUCCESS ? why : OV_E_FRAME_LOSS;
  }
  {
    std::lock_guard<std::recursive_mutex> g(m_pcl_mutex);
    m_work->rays = m_rays;
  }
  FrameRef previous;  // let go after the lock
  std::lock_guard<std::mutex> g(m_frame_mutex);
  m_work->sequence = ++m_sequence;
  if (m_work->depth_to_library) m_cloud_of = m_work->sequence;
  previous = std::move(m_current);
  m_current = std::move(m_work);
  m_hidden = 0;
}

// The record of the frame read, in the interface's record (valid until the
// next frame).
int InterfaceGige::fillFrameInfo(void** out) {
  FrameRef keep;
  uint32_t hidden = 0;
  const Frame* f = viewFrame(keep, 0, &hidden);
  if (f) {
    recordOf(*f, hidden, m_frame_info, m_frame_id);
  } else {
    m_frame_info = FrameInfo{};
    m_frame_id = FrameIdRecord{};
    m_frame_info.device_handle = m_device_handle;
    m_frame_info.frame_id = &m_frame_id;
  }
  *out = &m_frame_info;
  OV_LOG_RAW(LOG_INFO) << "out frame." << m_log_prefix << " frame_id:" << m_frame_id.depth_id << " "
                       << m_frame_id.amp_id << " " << m_frame_id.rgb_id << " all delay:"
                       << static_cast<int64_t>(nowUs() - m_frame_info.depth_data.sensor_timestamp);
  return OV_SUCCESS;
}

namespace {
// Repeated-failure counters of GetPtrValue's checks (per thread, as the
// exports' log suppression is).
thread_local int s_ptr_ready[8] = {}, s_ptr_jpeg = 0, s_ptr_raw_off = 0;
}  // namespace

int InterfaceGige::GetPtrValue(int id, void** out) {
  static thread_local int s_device[3] = {};
  if (!out) return OV_E_INPUT_ILLEGAL;
  *out = nullptr;
  if (int r = deviceChecks("GetPtrValue", s_device, 7, true)) return r;
  void* p = nullptr;
  int r;
  switch (id) {
    case 6009:
      if (!ptr_frame_taken(4, "OV_PTR_FRAME_DATA")) return OV_E_INPUT_ILLEGAL;
      r = fillFrameInfo(&p);
      break;
    case 6010:
    case 6011: r = ptr_new_intrinsic(id == 6010, &p); break;
    case 6020: r = GetXYZIRT(&p); break;
    default:
      if ((r = ptr_of(id, p)) != 0) return r;
      r = p ? OV_SUCCESS : OV_ERROR;
      break;
  }
  Frame* own = FrameOfCallback(this);
  *out = own ? keptForCallback(id, p, *own) : p;
  return r;
}

// Records that live in the interface and that other threads' calls rewrite
// (intrinsics on a size change, the frame record): a frame callback gets a
// copy with its frame, made on its first request of the feature. Images,
// points and side data are the frame's own already.
void* InterfaceGige::keptForCallback(int id, void* p, Frame& frame) {
  if (!p) return p;
  std::lock_guard<std::mutex> g(frame.derived);
  auto copy = [&frame, id](const void* first, size_t bytes, const void* second = nullptr, size_t more = 0) {
    std::vector<uint8_t>& kept = frame.records[id];
    if (kept.empty()) {
      kept.resize(bytes + more);
      std::memcpy(kept.data(), first, bytes);
      if (more) std::memcpy(kept.data() + bytes, second, more);
    }
    return kept.data();
  };
  switch (id) {
    case 6005:
    case 6006:
    case 6010:
    case 6011:
    case 6012: return copy(p, 18 * sizeof(float));
    case 6007:
    case 6015: return copy(p, 12 * sizeof(float));
    case 6013:
    case 6014: {
      const auto* src = static_cast<const OvIntrinsicParameters*>(p);
      const size_t more = src->distortion ? src->distortion_count * sizeof(float) : 0;
      uint8_t* out = copy(src, sizeof(*src), src->distortion, more);
      auto* rec = reinterpret_cast<OvIntrinsicParameters*>(out);
      if (rec->distortion) rec->distortion = reinterpret_cast<float*>(out + sizeof(*src));
      return out;
    }
    case 6009: {
      const auto* src = static_cast<const FrameInfo*>(p);
      const size_t more = src->frame_id ? sizeof(FrameIdRecord) : 0;
      uint8_t* out = copy(src, sizeof(*src), src->frame_id, more);
      auto* rec = reinterpret_cast<FrameInfo*>(out);
      if (rec->frame_id) rec->frame_id = reinterpret_cast<FrameIdRecord*>(out + sizeof(*src));
      return out;
    }
    default: return p;
  }
}

// Features that need a frame taken first. A frame callback has its frame,
// whatever another thread pulls meanwhile.
bool InterfaceGige::ptr_frame_taken(int k, const char* name) {
  const std::string text = std::string(" call OV_CMD_GET_NEW_FRAME before get ") + name;
  if (!FrameOfCallback(this) && !m_frame_ready.load()) {
    countedError(s_ptr_ready[k], "GetPtrValue", text, false);
    return false;
  }
  countedOk(s_ptr_ready[k], "GetPtrValue", text);
  return true;
}

// The pointer of a feature that hands out one pointer; 0, or the refusal.
int InterfaceGige::ptr_of(int id, void*& p) {
  ImageProcessInfo& ip = m_image_process_info;
  switch (id) {
    case 6001:
    case 6002:
    case 6003: return ptr_image(id, p);
    case 6004: {
      float* points = nullptr;
      int w = 0, h = 0, count = 0;
      if (!GetXYZ(points, w, h, count)) return OV_ERROR;
      p = points;
      return OV_SUCCESS;
    }
    case 6005:
    case 6006: return ptr_intrinsic(id == 6005, p);
    case 6007: p = ip.extrinsic_array; return OV_SUCCESS;
    case 6008: return ptr_algorithm_output(p);
    case 6012: p = ip.tof_raw_array; return OV_SUCCESS;
    case 6013: p = &ip.rgb_intrinsic; return OV_SUCCESS;
    case 6014: p = &ip.tof_intrinsic; return OV_SUCCESS;
    case 6015: p = ip.imu_extrinsic_array; return OV_SUCCESS;
    case 6101:
    case 6106: return ptr_raw_or_dtof(id == 6101, p);
    case 6110: return ptr_dtof_points(p);
    default:
      OV_LOG_RAW(LOG_WARN) << m_log_prefix << "{" << ZtGetErrorStateString(OV_W_NOT_SUPPORT) << "} not support "
                           << GetFeatureString(id);
      return OV_W_NOT_SUPPORT;
  }
}

int InterfaceGige::ptr_image(int id, void*& p) {
  int w = 0, h = 0;
  uint16_t* d = nullptr;
  if (id == 6001) {
    if (m_2d_format == 4) {
      countedError(s_ptr_jpeg, "GetPtrValue", "not support jpeg, use OV_PTR_FRAME_DATA instead", false);
      return OV_E_INPUT_ILLEGAL;
    }
    countedOk(s_ptr_jpeg, "GetPtrValue", "not support jpeg, use OV_PTR_FRAME_DATA instead");
    if (!ptr_frame_taken(0, "OV_PTR_2D_IMAGE_DATA")) return OV_E_INPUT_ILLEGAL;
    GetImgShortData(d, w, h, IMG_RGB);
  } else {
    const bool amp = id == 6002;
    if (!ptr_frame_taken(amp ? 1 : 2, amp ? "OV_PTR_3D_AMP_DATA" : "OV_PTR_3D_DEPTH_DATA")) return OV_E_INPUT_ILLEGAL;
    GetImgShortData(d, w, h, amp ? IMG_AMP : IMG_DEPTH);
  }
  p = d;
  return OV_SUCCESS;
}

int InterfaceGige::ptr_intrinsic(bool rgb, void*& p) {
  ImageProcessInfo& ip = m_image_process_info;
  const OvIntrinsicParameters& r = rgb ? ip.rgb_intrinsic : ip.tof_intrinsic;
  if (r.distortion_model != 5) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix
                          << (rgb ? " not support new distort model, use OV_PTR_2D_INTRINSIC_PARAMETERS"
                                  : " not support new distort model, use OV_PTR_3D_INTRINSIC_PARAMETERS");
    return OV_E_NOT_SUPPORT;
  }
  p = rgb ? ip.rgb_intrinsic_array : ip.tof_intrinsic_array;
  return OV_SUCCESS;
}

int InterfaceGige::ptr_algorithm_output(void*& p) {
  if (!ptr_frame_taken(3, "OV_PTR_ALGORITHM_OUTPUT")) return OV_E_INPUT_ILLEGAL;
  FrameRef keep;
  Frame* f = viewFrame(keep, 0);
  if (!f) return OV_SUCCESS;
  switch (m_algor_mode) {
    case 1: p = nullptr; break;
    case 4: p = f->avoidance.get(); break;
    case 5: p = f->custom.empty() ? nullptr : f->custom.data(); break;
    default: p = f->algor.empty() ? nullptr : f->algor.data(); break;
  }
  return OV_SUCCESS;
}

// Intrinsics of the processed image; for the models the old feature cannot
// carry, the device's intrinsics scaled by the binning and moved by the ROI.
int InterfaceGige::ptr_new_intrinsic(bool rgb, void** out) {
  ImageProcessInfo& ip = m_image_process_info;
  const OvIntrinsicParameters& r = rgb ? ip.rgb_intrinsic : ip.tof_intrinsic;
  if (r.distortion_model == 5 || r.distortion_model == 14) {
    *out = rgb ? ip.rgb_intrinsic_array : ip.tof_intrinsic_array;
    return OV_SUCCESS;
  }
  const uint32_t mode = cachedParam(rgb ? feature::OV_INT_2D_BINNING_MODE : feature::OV_INT_3D_BINNING_MODE);
  const float f = mode == 1 ? 0.5f : mode == 2 ? 0.25f : 1.0f;
  const float ox = static_cast<float>(cachedParam(rgb ? 1043 : 1023));
  const float oy = static_cast<float>(cachedParam(rgb ? 1044 : 1024));
  const float* src = rgb ? ip.rgb_raw_array : ip.tof_raw_array;
  float* dst = rgb ? ip.rgb_new_array : ip.tof_new_array;
  dst[0] = f * src[0];
  dst[1] = f * src[1];
  dst[2] = f * src[2] - ox;
  dst[3] = f * src[3] - oy;
  for (int i = 4; i < 18; ++i) dst[i] = src[i];
  OV_LOG_RAW(LOG_WARN) << m_log_prefix
                       << (rgb ? " use OV_PTR_2D_INTRINSIC_PARAMETERS instead"
                               : " use OV_PTR_3D_INTRINSIC_PARAMETERS instead");
  *out = dst;
  return OV_SUCCESS;
}

int InterfaceGige::ptr_raw_or_dtof(bool raw, void*& p) {
  if (!ptr_frame_taken(raw ? 6 : 7, raw ? "OV_PTR_RAW_DATA" : "OV_PTR_DTOF_DATA")) return OV_E_INPUT_ILLEGAL;
  bool read = false;
  const uint32_t on = cachedParam(raw ? feature::OV_BOOL_ENABLE_GRAY_DATA : feature::OV_BOOL_ENABLE_DTOF_STREAM, &read);
  if (raw) {
    if (!read || !on) {
      countedError(s_ptr_raw_off, "GetPtrValue", " current not enable raw image", false);
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    countedOk(s_ptr_raw_off, "GetPtrValue", " current not enable raw image");
  } else if (!read || !on) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " current not enable dtof image";
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << "[300] current not enable dtof image";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  int w = 0, h = 0;
  uint8_t* d = nullptr;
  GetImgData(d, w, h, raw ? IMG_RAW : IMG_DTOF);
  p = d;
  return OV_SUCCESS;
}

int InterfaceGige::ptr_dtof_points(void*& p) {
  const char* text = " call OV_PTR_DTOF_POINT_DATA： before get OV_PTR_ALGORITHM_OUTPUT";
  if (!m_frame_ready.load()) {
    countedError(s_ptr_ready[5], "GetPtrValue", text, false);
    return OV_E_INPUT_ILLEGAL;
  }
  countedOk(s_ptr_ready[5], "GetPtrValue", text);
  FrameRef keep;
  Frame* f = viewFrame(keep, 0);
  p = f && !f->custom.empty() ? f->custom.data() : nullptr;
  return OV_SUCCESS;
}

// ---- frame callback ----

int InterfaceGige::RegistCallback(OvFrameCallback callback, void* user) {
  static thread_local int save_log = 0;
  if (!m_device) {
    countedError(save_log, "RegistCallback", " device is NULL", false);
    return false;
  }
  countedOk(save_log, "RegistCallback", " device is NULL");
  if (m_device->streaming()) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " regist frame callback must before start stream";
    return false;
  }
  if (m_closing.load()) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " regist frame callback while the device closes";
    return false;
  }
  // The guard is set before the new callback: from then on the thread
  // alone pulls. The swap waits for a running call of the old callback
  // (with the interface lock released), unless it is the caller.
  startFrameThread();
  m_frame_slot.set(callback, user);
  if (m_closing.load()) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " regist frame callback while the device closes";
    return false;
  }
  OV_LOG_RAW(LOG_WARN) << m_log_prefix << " regist frame callback at thread:" << m_sync_thread_id.load();
  return true;
}

void InterfaceGige::startFrameThread() {
  if (!m_frame_thread.running()) {
    OV_LOG_RAW(LOG_WARN) << m_log_prefix << " sync_frame_work thread start...";
    m_frame_thread.start([this] { runContained("frame thread", [this] { sync_frame_work(); }); });
    setThreadName(m_frame_thread.thread(), "api_gige_sync_" + m_device->info().ip);
  }
  std::ostringstream id;
  id << m_frame_thread.thread().native_handle();
  std::lock_guard<std::mutex> g(m_sync_mutex);
  m_guard_ending = false;
  m_sync_thread_tid.store(m_frame_thread.thread().get_id());
  m_sync_thread_id.store(std::stoll(id.str()));
}

void InterfaceGige::UnRegistCallback() {
  static thread_local int save_log = 0;
  if (!m_device) {
    countedError(save_log, "UnRegistCallback", " device is NULL", false);
  } else {
    countedOk(save_log, "UnRegistCallback", " device is NULL");
  }
  endFrameThread();
}

// From inside one of the camera's callbacks it waits for nothing: the
// callback that runs may be waiting for the caller. The thread then stays,
// idle, until a registration or the close; a pull it has begun ends before
// other threads may pull.
void InterfaceGige::endFrameThread() {
  if (!m_frame_slot.clear()) {
    if (!m_frame_slot.isSet()) releasePullGuard();
    return;
  }
  m_frame_thread.stop();
  std::lock_guard<std::mutex> g(m_sync_mutex);
  m_guard_ending = false;
  m_sync_thread_id.store(0);
  m_sync_thread_tid.store(std::thread::id());
}

void InterfaceGige::releasePullGuard() {
  std::lock_guard<std::mutex> g(m_sync_mutex);
  if (m_pulling) {
    m_guard_ending = true;
  } else {
    m_sync_thread_id.store(0);
  }
}

bool InterfaceGige::callbackSet() { return m_frame_slot.isSet(); }

bool InterfaceGige::InOwnCallback() {
  if (m_frame_slot.runningHere() || m_status_slot.runningHere()) return true;
  return m_device && m_device->in_side_callback();
}

// Hands the frame just taken to the host: the callback gets a share of the
// frame, which nothing writes while it is held, and a record of its own; its
// getters read that frame. It runs with no lock held, and only when the
// callback is still the one set when the frame was pulled and the stream
// still runs the epoch the frame was pulled in.
bool InterfaceGige::deliverFrame(uint64_t generation, uint64_t epoch, Delivered& out) {
  if (!m_frame_ready.load()) return true;
  uint32_t hidden = 0;
  {
    std::lock_guard<std::mutex> g(m_frame_mutex);
    out.frame = m_current;
    hidden = m_hidden;
  }
  if (!out.frame) return true;
  recordOf(*out.frame, hidden, out.info, out.id);
  bool called = false;
  {
    CallbackFrame mark(this, out.frame.get());
    // Decided right before the call: a stop ends the epoch, then waits
    // for the hand-off begun here to end as the callback is called (or
    // not, the callback changed), never for the callback.
    std::unique_lock<std::mutex> gate(m_delivery_mutex);
    if (epoch != 0 && m_device->epoch_live(epoch)) {
      m_handing_off = true;
      gate.unlock();
      auto handed = [this] {
        {
          std::lock_guard<std::mutex> g(m_delivery_mutex);
          if (!m_handing_off) return;
          m_handing_off = false;
        }
        m_delivery_cv.notify_all();
      };
      struct Ended {
        decltype(handed)& end;
        ~Ended() { end(); }
      } ended{handed};
      deliveryProbe(DeliveryPoint::handing_off);
      called = m_frame_slot.call(&out.info, generation, handed);
    }
  }
  out.frame.reset();
  return called;
}

void InterfaceGige::sync_frame_work() {
  Delivered delivered;
  bool idle = true;
  while (!m_frame_thread.stopping()) {
    const int32_t state = m_camera_state.load();
    const uint64_t generation = m_frame_slot.generation();
    uint64_t epoch = 0;
    {
      std::lock_guard<std::mutex> g(m_sync_mutex);
      m_pulling = m_frame_slot.isSet() && m_device && m_device->streaming() &&
                  (state == CAMERA_STREAMING || state == CAMERA_RECONNECTED);
      idle = !m_pulling;
    }
    // Taken before the pull: its frame is delivered only in this epoch.
    if (!idle) epoch = m_device->streaming_epoch();
    int r = OV_E_NOT_RECEIVE_STREAM;
    if (!idle) r = GetNewFrame(-1);
    {
      std::lock_guard<std::mutex> g(m_sync_mutex);
      m_pulling = false;
      if (m_guard_ending) m_sync_thread_id.store(0);
      m_guard_ending = false;
    }
    if (idle || r == OV_E_NOT_RECEIVE_STREAM) {
      if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      m_frame_thread.pause(std::chrono::milliseconds(100));
    } else if (r < 0) {
      if (m_device->streaming()) checkTemperature();
    } else {
      deliverFrame(generation, epoch, delivered);
    }
  }
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " sync_frame_work thread exit...";
}

void InterfaceGige::checkTemperature() {
  const float temperature = m_device->get_float_value(2007);
  auto reg = CUS_REG.find(2009);
  if (reg == CUS_REG.end()) return;
  float limit = 0;
  if (m_device->control()->getreg<float>(reg->second, limit, 300) != OV_SUCCESS) return;
  OV_LOG_RAW(LOG_INFO) << "temperature: " << temperature << "  temperature_limit: " << limit;
  // A change of the stream's state like the others: reported in order.
  if (temperature >= limit && limit >= 40.0f) m_device->overheated();
}

}  // namespace ZTAPI
