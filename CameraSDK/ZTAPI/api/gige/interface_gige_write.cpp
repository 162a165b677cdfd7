// The one path by which a capability value is written to a GigE camera, and
// the refresh of image sizes, calibration copies, buffers and the ray table
// after a geometry change.
#include <chrono>
#include <cstring>
#include <mutex>

#include "interface_gige.h"
#include "pixel_unpack.h"
#include "spdlog_stream.h"

extern "C" const char* GetFeatureString(int32_t id);

namespace ZTAPI {

namespace {
bool oneOf(int id, std::initializer_list<int> ids) {
  for (int i : ids)
    if (i == id) return true;
  return false;
}
}  // namespace

int InterfaceGige::SetCapability(int type, unsigned value) {
  static thread_local GuardSite site;
  switch (guard(site, 7, "SetCapability")) {
    case 1: return OV_E_INPUT_ILLEGAL;
    case 2: return OV_E_DEVICE_NOT_CONNECTED;
    case 4: return OV_E_RECONNECTING;
    default: break;
  }
  if (m_device->streaming() &&
      oneOf(type, {1025, 1027, 1045, 1053, 1069, 1070, 1075, 1077, 1503, 1736, 1737, 3009, 3016, 3018, 3019, 3106})) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " stop stream first ";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  int r;
  if (type == 1070) {
    unsigned v = value;
    if (v & 0xF0Fu) {
      // The callers hold the table mutexes they serve; the tables are read
      // here without taking them again.
      if (m_func_cap.count(1025) != 0) {
        v |= 0xF0Fu;
      } else {
        OV_LOG_RAW(LOG_WARN) << m_log_prefix
                             << " device feature capility has no OV_INT_3D_BINNING_MODE node, not support tof algor "
                                "move up";
        v &= 0xF0u;
      }
    }
    if (v & 0xF0u) v |= 0xF0u;
    value = v;
    r = m_device->enabled_capability(type, static_cast<uint32_t>(value));
  } else if (type == 1077 && value == 3 && (m_process_mv_up & 0x7E) == 0) {
    OV_LOG_RAW(LOG_ERROR) << "set OV_INT_CALCULATE_UP to 4095 or 0";
    return OV_E_INPUT_ILLEGAL;
  } else {
    r = m_device->enabled_capability(type, static_cast<uint32_t>(value));
  }
  if (r != OV_SUCCESS) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " SetCapability, type:" << GetFeatureString(type) << " value:" << value
                          << " bret:" << r;
    return r;
  }
  bool refresh =
      oneOf(type, {1025, 1027, 1045, 1062, 1070, 1077, 1503, 1520, 1736, 1737, 3007, 3009, 3015, 3016, 3106});
  if (type == 3104) {
    InitNok6Param();
  } else if (type == 1065) {
    m_algor_mode = value;
  } else if (type == 1053) {
    put_int_cap(1046, 1, 3, m_2d_channels, false);
    put_int_cap(1047, 0, 5, m_2d_data_type, false);
  } else {
    if (type == 1070) {
      std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);  // the stage mask frames read
      update_process_mv_up();
    }
    // The refresh takes the frame work itself, after its wait for a frame
    // of the new size, which only the frame thread may bring.
    if (refresh) {
      r = UpdateParams(false, 0);
      if (r != OV_SUCCESS) return r;
    }
  }
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " Set type:" << GetFeatureString(type) << " value:" << value << " success";
  return OV_SUCCESS;
}

int InterfaceGige::EnabledCapability(int type, bool enable) { return SetCapability(type, enable ? 1u : 0u); }

void InterfaceGige::awaitFrameSize() {
  // The partition writes the size under the frame work.
  auto size = [this] {
    std::lock_guard<std::recursive_mutex> g(m_frame_work_mutex);
    return std::make_pair(m_3d_width, m_3d_height);
  };
  if (!beginUnlockedWait()) return;
  {
    ApiUnlock released;
    const auto before = size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && !m_closing.load() && m_device->streaming() &&
           size() == before) {
      // A registered frame callback's thread alone pulls.
      if (m_frame_ready.load() && m_sync_thread_id.load() == 0) {
        inDevice([this] { return m_device->get_one_frame(100); });
      } else {
        std::unique_lock<std::mutex> lock(m_wait_mutex);
        m_wait_cv.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_closing.load(); });
      }
    }
  }
  endUnlockedWait();
}

int InterfaceGige::UpdateParams(bool first, int reason) {
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " UpdateParams";
  if (!m_device) return OV_E_INPUT_ILLEGAL;
  int32_t before_3d[2];
  {
    std::lock_guard<std::recursive_mutex> g(m_3d_mutex);
    before_3d[0] = m_3d_width, before_3d[1] = m_3d_height;
  }
  auto capValue = [this](int id) {
    auto it = m_int_cap.find(id);
    return it == m_int_cap.end() ? 0 : it->second.cur_value;
  };
  const bool preget = m_device->get_device_attribute().support_preget_size;
  // Without a size to read, the frames in flight bring it: wait for them
  // before holding the frame work, with the interface lock released. An
  // open or a reconnection changes no size.
  if (!first && !preget && m_device->streaming()) {
    awaitFrameSize();
    if (m_closing.load()) return OV_E_DEVICE_NOT_CONNECTED;
  }
  // A frame in process (also one taken just before a stop) is published or
  // dropped before anything it reads changes, and a later one sees all of
  // the change.
  std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);
  if (preget) {
    if (m_device->get_current_image_size(m_image_size, first)) {
      {
        std::lock_guard<std::recursive_mutex> g(m_3d_mutex);
        m_3d_width = static_cast<int32_t>(m_image_size.tof_width);
        m_3d_height = static_cast<int32_t>(m_image_size.tof_height);
      }
      {
        std::lock_guard<std::recursive_mutex> g(m_2d_mutex);
        m_2d_width = static_cast<int32_t>(m_image_size.rgb_width);
        m_2d_height = static_cast<int32_t>(m_2d_format == 5 ? ovwire::pixel::PlanarRows(m_image_size.rgb_height)
                                                            : m_image_size.rgb_height);
      }
      m_image_size_known.store(true, std::memory_order_release);
      OV_LOG_RAW(LOG_WARN) << m_log_prefix << " get current image size from device success, tof_width:" << m_3d_width
                           << " tof_height:" << m_3d_height;
    } else {
      OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " get current image size from device failed";
      {
        std::lock_guard<std::recursive_mutex> g(m_3d_mutex);
        m_3d_width = capValue(1021);
        m_3d_height = capValue(1022);
      }
      std::lock_guard<std::recursive_mutex> g(m_2d_mutex);
      m_2d_width = capValue(1041);
      m_2d_height = capValue(1042);
    }
  }
  {
    // The camera's own numbers: what the image half uses when the camera
    // keeps no calibration text, and when it runs the 3-D steps itself.
    const DeviceInfo info = m_device->info_copy();
    ImageProcessInfo& ip = m_image_process_info;
    {
      std::lock_guard<std::recursive_mutex> g(m_3d_mutex);
      std::memcpy(ip.tof_intrinsic_array, info.intr_tof, sizeof(ip.tof_intrinsic_array));
      std::memcpy(ip.extrinsic_array, info.rd_to_rgb, sizeof(ip.extrinsic_array));
    }
    std::lock_guard<std::recursive_mutex> g(m_2d_mutex);
    std::memcpy(ip.rgb_intrinsic_array, info.intr_rgb, sizeof(ip.rgb_intrinsic_array));
  }
  const ImageProcessInfo before = m_image_process_info;
  int r = update_image_process_info(first, reason);
  if (r != OV_SUCCESS) OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " update_image_process_size failed";
  {
    // Frames already taken keep their images; those of the old size are
    // not handed out outside callbacks until a frame of the new size comes.
    const ImageProcessInfo& ip = m_image_process_info;
    uint32_t hide = 0;
    if (ip.tof_width != before.tof_width || ip.tof_height != before.tof_height || m_3d_width != before_3d[0] ||
        m_3d_height != before_3d[1])
      hide |= 1;
    if (ip.rgb_width != before.rgb_width || ip.rgb_height != before.rgb_height ||
        ip.rgb_channels != before.rgb_channels)
      hide |= 2;
    std::lock_guard<std::mutex> g(m_frame_mutex);
    m_hidden |= hide;
  }
  {
    m_int_cap[1021].cur_value = m_3d_width;
    m_int_cap[1022].cur_value = m_3d_height;
    m_int_cap[1041].cur_value = m_2d_width;
    m_int_cap[1042].cur_value = m_2d_height;
    m_int_cap[1512].cur_value = static_cast<int32_t>(m_image_size.raw_width);
    m_int_cap[1513].cur_value = static_cast<int32_t>(m_image_size.raw_height);
  }
  {
    // One ray per pixel of the processed depth image (the size Undistort
    // fills), in a new table: published frames keep the one they were made with.
    const ImageProcessInfo& ip = m_image_process_info;
    auto rays = std::make_shared<std::vector<float>>(3 * size_t(std::max(0, ip.tof_width)) *
                                                     size_t(std::max(0, ip.tof_height)));
    if (!rays->empty()) Undistort(rays->data(), ip.tof_intrinsic);
    std::lock_guard<std::recursive_mutex> g(m_pcl_mutex);
    m_rays = std::move(rays);
  }
  return r;
}

}  // namespace ZTAPI
