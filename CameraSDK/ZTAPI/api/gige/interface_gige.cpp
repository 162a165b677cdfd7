// GigE device interface: construction and reset, opening with the reading of
// what the device reports, the reconnect notice and the status thread,
// closing, state queries and a few small operations.
#include "interface_gige.h"
#include "jpeg_decode.h"

#include <chrono>
#include <fstream>

#include "common.h"
#include "config.h"
#include "device_component.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
constexpr uint32_t kAvoidIoResultReg = 0x1000701C;

void streamErrorNotice(int image_type, OV_STATE state, void* user) {
  if (user) static_cast<InterfaceGige*>(user)->set_stream_process_error(image_type, state);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

InterfaceGige::InterfaceGige() = default;

InterfaceGige::~InterfaceGige() {
  Close();
  m_device.reset();
  ReleaseDecodeHandle(&m_jpeg_handle);
}

int InterfaceGige::guard(GuardSite& site, int mask, const char* op) {
  static const char* const messages[3] = {" device is NULL", " device not open", " device is reconnecting"};
  for (int i = 0; i < 3; ++i) {
    int bit = 1 << i;
    if (!(mask & bit)) continue;
    bool ok = i == 0 ? m_device != nullptr : i == 1 ? m_device->opened() : m_connected.load(std::memory_order_acquire);
    std::string text = std::string(op) + " " + m_log_prefix + messages[i];
    if (!ok) {
      RepeatFailure(site.counter[i], LOG_ERROR, __FILE__, __LINE__, op, text);
      return bit;
    }
    if (site.counter[i] > 1) RepeatSuccess(site.counter[i], __FILE__, __LINE__, op, text);
    site.counter[i] = 0;
  }
  return 0;
}

void InterfaceGige::releaseProcessHandle() {
  std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);  // the points read the handle's cloud
  if (m_process_handle && qv_ReleaseHandle) qv_ReleaseHandle(&m_process_handle);
  m_process_handle = nullptr;
  m_cloud_of = 0;
}

void InterfaceGige::init() {
  m_3d_width = m_3d_height = m_2d_width = m_2d_height = 0;
  m_further_size = 0;
  m_2d_data_type = 1;
  m_2d_channels = 1;
  m_avoid_io_result = 1000;
  m_depth_error = 0;
  m_amp_error = 0;
  m_rgb_error = 0;
  m_process_mv_up = 0;
  m_algor_mode = 0;
  m_algor_param.clear();
  m_algor_version.clear();
  m_image_process_info = ImageProcessInfo();
  m_image_size = DeviceImageSize();
  {
    std::lock_guard<std::mutex> g(m_frame_mutex);
    m_current.reset();
    m_hidden = 0;
  }
  m_work.reset();
  {
    std::lock_guard<std::recursive_mutex> g(m_pcl_mutex);
    m_rays.reset();
  }
  SetLastError("");
  m_param_path.clear();
  {
    std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
    m_filter_file.clear();
  }
  m_cap_file.clear();
  m_connected.store(true);
  m_frame_split_error.store(0);
  {
    std::lock_guard<std::mutex> g(m_int_cap_mutex);
    m_int_cap.clear();
  }
  {
    std::lock_guard<std::mutex> g(m_float_cap_mutex);
    m_float_cap.clear();
  }
  m_frame_info = FrameInfo{};
  m_frame_slot.set(nullptr, nullptr);
  m_image_size_known.store(false);
  releaseProcessHandle();
  m_process_ready.store(false);
}

int InterfaceGige::OpenDevice(std::string& address, int& port, OV_DEVICE_TYPE& type, std::string& local_address, bool,
                              int privilege) {
  // Held over the whole open: a reconnection of the heartbeat, which may
  // begin as soon as the device is open, refreshes the capabilities once
  // the open has written them.
  std::lock_guard<ApiMutex> api(InterfaceMutex());
  m_closing.store(false);
  init();
  if (!m_device) m_device.reset(new DeviceGige(type, privilege));
  m_frame_slot.setFamily(m_device.get());
  m_status_slot.setFamily(m_device.get());
  // The camera state the status callback reports follows the device's
  // stream state: written by its transitions alone.
  m_device->set_camera_state_sink([this](int32_t state) { reportCameraState(state); });
  if (m_device->opened()) return OV_SUCCESS;
  // Set before the heartbeat thread that calls it starts.
  m_device->set_connect_status_callback([this](bool connected, void* user) { reconnect_func(connected, user); }, this);
  int r = m_device->open(address, port, local_address);
  if (r != OV_SUCCESS) return r;
  m_device->set_stream_error_callback(&streamErrorNotice, this);
  r = update_deviceinfo();
  if (r != OV_SUCCESS) {
    Close();
    return r;
  }
  return OV_SUCCESS;
}

int InterfaceGige::update_deviceinfo() {
  static thread_local GuardSite site;
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " update_deviceinfo";
  if (guard(site, 1, "update_deviceinfo")) return OV_E_INPUT_ILLEGAL;
  DeviceInfo info = m_device->info_copy();
  m_device_type = info.type;
  if (info.internal_id.empty()) getDevIntenalId(info.ip, info.type, info.internal_id);
  // Other threads log with the prefix while a reconnection refreshes: it
  // is written only when it changes, which a reconnection never does.
  if (m_log_prefix != info.internal_id) m_log_prefix = info.internal_id;
  struct Text {
    uint32_t address;
    std::string* target;
    const char* error;
  } texts[] = {{CAPABILITY_ADDR, &m_cap_file, " open success, but get param capability file from devmem err!"},
               {0x1002B1B8, &m_func_cap_file, " open success, but get func capability file from devmem err!"},
               {FILTER_MEM_ADDR, &m_filter_file, " open success, but get filterfile from devmem err!"}};
  for (auto& t : texts) {
    std::string text;
    int r = m_device->operate_file_from_devmem(t.address, text, true);
    if (t.target == &m_filter_file) {
      std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
      *t.target = text;
    } else {
      *t.target = text;
    }
    if (r != OV_SUCCESS || text.empty()) OV_LOG_RAW(LOG_ERROR) << m_log_prefix << t.error;
  }
  if (!Config::OnlyCheckJsonFile(m_filter_file)) {
    std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
    m_filter_file = "{}";
    OV_LOG_RAW(LOG_WARN) << " filter json is illegal from device, so init m_filter_file:";
  }
  std::string suffix;
  size_t us = info.firmware_ver.find('_');
  if (us == std::string::npos) {
    m_fw_after_231220 = false;
  } else {
    suffix = info.firmware_ver.substr(us);
    if (suffix < "_231220") m_fw_after_231220 = false;
  }
  InitCapilityList();
  preload_roi_timestamp_config();
  int r = init_process_mv_up(suffix);
  if (r != OV_SUCCESS) return r;
  r = UpdateParams(true, 0);
  uint32_t mode = 0;
  m_device->get_one_param(1065, mode, true);
  m_algor_mode = mode;
  if (m_algor_mode == 4 || m_algor_mode == 1)
    m_device->operate_register(kAvoidIoResultReg, m_avoid_io_result, true, 1800);
  if (m_device_type == OV_DEVICE_NOK6) InitNok6Param();
  return r;
}

void InterfaceGige::reconnect_func(bool connected, void*) {
  if (!connected) {
    // The device's loss has reported state 3 and cleared the flag already.
    m_connected.store(false);
    SetLastError(" reconnecting ");
    return;
  }
  int updated;
  {
    // The refresh rewrites what the exports read and write (capabilities,
    // sizes), under their lock. An export holding it may be closing the
    // device, which joins this thread: a close marks the interface before
    // it takes the lock, and the refresh is then left out.
    if (!InterfaceMutex().lockUnless([this] { return m_closing.load() || m_device->heartbeat_ending(); })) return;
    std::lock_guard<ApiMutex> held(InterfaceMutex(), std::adopt_lock);
    // The device streams again already: a frame thread may be processing.
    std::lock_guard<std::recursive_mutex> work(m_frame_work_mutex);
    updated = update_deviceinfo();
  }
  if (updated != OV_SUCCESS) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " update device info failed after reconnect success";
    return;
  }
  m_connected.store(true);
  SetLastError("success, no error.");
  m_device->regained();
}

void InterfaceGige::reportCameraState(int32_t state) {
  // Before the device publishes its reconnecting state: a pull that sees
  // it sees the connection lost.
  if (state == CAMERA_RECONNECTING) m_connected.store(false);
  {
    std::lock_guard<std::mutex> g(m_status_mutex);
    SetCameraState(state);
    m_camera_status.camera_state = state;
    m_camera_status.timestamp = nowMs();
    if (m_status_listening) m_status_queue.push_back(m_camera_status);
  }
  m_status_cv.notify_all();
}

void InterfaceGige::update_connect_status() {
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " status thread start...";
  std::unique_lock<std::mutex> lock(m_status_mutex);
  for (;;) {
    // Woken by a report or by stopStatusThread; the owner's own stop is
    // looked at too, should the thread be stopped without it.
    while (!m_status_stop && m_status_queue.empty() && !m_status_thread.stopping())
      m_status_cv.wait_for(lock, std::chrono::seconds(1));
    if (m_status_stop || m_status_queue.empty()) break;
    CameraStatus status = m_status_queue.front();
    m_status_queue.pop_front();
    const uint64_t generation = m_status_slot.generation();
    // Cleared however the delivery ends (a callback that throws too): the
    // close waits for it.
    struct Delivering {
      InterfaceGige& g;
      std::unique_lock<std::mutex>& lock;
      ~Delivering() {
        if (!lock.owns_lock()) lock.lock();
        g.m_status_delivering = false;
        g.m_status_cv.notify_all();
      }
    };
    m_status_delivering = true;
    Delivering delivering{*this, lock};
    lock.unlock();
    // The callback gets its own copy and runs with no lock held.
    m_status_slot.call(&status, generation);
  }
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " status thread exit...";
}

void InterfaceGige::stopStatusThread() {
  {
    std::lock_guard<std::mutex> g(m_status_mutex);
    m_status_stop = true;
  }
  m_status_cv.notify_all();
  m_status_thread.stop();
}

void InterfaceGige::drainStatus() {
  if (InOwnCallback()) return;
  auto drained = [this] { return m_status_stop || (m_status_queue.empty() && !m_status_delivering); };
  {
    std::lock_guard<std::mutex> g(m_status_mutex);
    if (drained()) return;
  }
  // The callback may call exports meanwhile.
  ApiUnlock released;
  deliveryProbe(DeliveryPoint::status_drains);
  std::unique_lock<std::mutex> lock(m_status_mutex);
  m_status_cv.wait(lock, drained);
}

void InterfaceGige::awaitStatusRoom() {
  if (InOwnCallback()) return;
  auto room = [this] { return m_status_queue.size() < kStatusBacklog || m_closing.load(); };
  {
    std::lock_guard<std::mutex> g(m_status_mutex);
    if (room()) return;
  }
  if (!beginUnlockedWait()) return;
  {
    ApiUnlock released;
    std::unique_lock<std::mutex> lock(m_status_mutex);
    // The close sets m_closing without this lock: looked at every 100 ms.
    while (!room()) m_status_cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  endUnlockedWait();
}

int InterfaceGige::GetDeviceInfo(DeviceInfo& out) {
  if (m_device) {
    out = m_device->info_copy();
    return 1;
  }
  SetLastError("GetDeviceInfo" + m_log_prefix + " dev not open!!");
  OV_LOG_RAW(LOG_ERROR) << "GetDeviceInfo" << m_log_prefix << " dev not open!!";
  return 0;
}

void InterfaceGige::Close() {
  OV_LOG_RAW(LOG_DEBUG) << m_log_prefix << " Close";
  // Registrations refused from here on; those waiting give up, and so do
  // the exports waiting for frames with the interface lock released.
  m_closing.store(true);
  // The stream's waits (a start's check, pulls in the device) end here.
  if (m_device) m_device->begin_close();
  endUnlockedWaits();
  if (m_frame_thread.running()) OV_LOG_RAW(LOG_INFO) << m_log_prefix << " close sync_frame_thread";
  // The one frame thread ends before the device and the processing handle go.
  while (m_frame_thread.running() && !InOwnCallback()) endFrameThread();
  if (!m_device) reportCameraState(CAMERA_CLOSED);
  // The status callback gets every state queued, the close's 0 last,
  // before its thread ends.
  drainStatus();
  while (m_status_thread.running() && !InOwnCallback()) UnRegisterStatusCallback();
  if (m_device) {
    m_device->close();
    releaseProcessHandle();
  }
}

bool InterfaceGige::IsOpened() {
  static thread_local GuardSite site;
  if (guard(site, 1, "IsOpened")) return false;
  return m_device->opened();
}

bool InterfaceGige::IsStarted() {
  static thread_local GuardSite site;
  if (guard(site, 1, "IsStarted")) return false;
  return m_connected.load() && m_device->streaming();
}

int InterfaceGige::GetLastErrorCode() {
  if (!m_device) return OV_E_DEVICE_NOT_FOUND;
  return m_device->last_error_code();
}

int InterfaceGige::GetErrorCodeRegister(int& code) {
  if (!m_device) return OV_E_DEVICE_NOT_FOUND;
  uint32_t value = 0;
  int r = m_device->control()->getreg<unsigned int>(CUS_REG.at(1181), value, 300);
  if (r == OV_SUCCESS) code = static_cast<int>(value);
  return r;
}

int InterfaceGige::SetParamPath(const std::string& path) {
  m_param_path = path;
  if (!m_device) return OV_E_DEVICE_NOT_FOUND;
  std::string first, second;
  if (m_device->operate_camera_intr(first, 0, true) != OV_SUCCESS) return OV_E_GET_DEVICEINFO_ERROR;
  if (m_device->operate_camera_intr(second, 1, true) != OV_SUCCESS) return OV_E_GET_DEVICEINFO_ERROR;
  std::string f1 = path + "tof1.json", f2 = path + "tof2.json";
  Config* cfg = Config::getInstance();
  int a = cfg->OperateFileString(first, f1, true);
  int b = cfg->OperateFileString(second, f2, true);
  return a == 0 && b == 0 ? OV_SUCCESS : OV_E_FILE_INVALID;
}

// The configuration path of the device record names the file; nothing in the
// library fills it, so an empty path is reported rather than written.
int InterfaceGige::SaveJsonConf() {
  std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
  std::string path = m_device ? m_device->info().json_conf_path : std::string();
  if (path.empty()) return OV_E_FILE_INVALID;
  std::string text = m_filter_file;
  return Config::getInstance()->OperateFileString(text, path, true) == 0 ? OV_SUCCESS : OV_E_FILE_INVALID;
}

void InterfaceGige::preload_roi_timestamp_config() {
  if (!m_device) return;
  m_device->load_roi_timestamp_config();
  m_roi_timestamp = m_device->roi_timestamp_config();
}

bool InterfaceGige::GetHardwareSupport(int kind) {
  if (!m_device || !m_device->opened()) return false;
  if (kind == 1) return !m_device->rgb_sensor_missing();
  if (kind == 0) return !m_device->tof_sensor_missing();
  return false;
}

int InterfaceGige::InitNok6Param() {
  uint32_t value = 0;
  if (m_device) m_device->get_one_param(3104, value, true);
  OvIntValueInfo& e = m_int_cap[1026];
  e = OvIntValueInfo{};
  e.is_available = false;
  e.cur_value = value != 0 ? 3 : 2;
  e.max_value = 5;
  e.min_value = 0;
  e.support = 1;
  return OV_SUCCESS;
}

void InterfaceGige::RegisterStatusCallback(OvStatusCallback callback, void* user) {
  if (!callback) return UnRegisterStatusCallback();
  if (m_closing.load()) return;
  if (!m_status_thread.running()) {
    {
      std::lock_guard<std::mutex> g(m_status_mutex);
      m_status_stop = false;
    }
    m_status_thread.start([this] { runContained("status thread", [this] { update_connect_status(); }); });
  }
  // Waits for a running call of the old callback, unless it is the caller.
  m_status_slot.set(callback, user);
  {
    // Changes from now on are reported: not the state at registration, nor
    // those still queued for a callback replaced.
    std::lock_guard<std::mutex> g(m_status_mutex);
    m_status_queue.clear();
    m_status_listening = true;
  }
  m_status_cv.notify_all();
}

// Returns once no status callback runs on another thread, and then, unless
// another was set meanwhile, the thread has ended; from inside one of the
// camera's callbacks it waits for nothing and the thread stays, idle.
void InterfaceGige::UnRegisterStatusCallback() {
  {
    std::lock_guard<std::mutex> g(m_status_mutex);
    m_status_listening = false;
    m_status_queue.clear();
  }
  m_status_cv.notify_all();
  if (m_status_slot.clear()) stopStatusThread();
}

}  // namespace ZTAPI
