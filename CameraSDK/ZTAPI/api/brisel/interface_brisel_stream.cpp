// Brisel streaming: start and stop, the frame thread that triggers the
// device and hands each frame to the frame callback, and the callback
// registration. The device pushes nothing: every part is pulled after a
// trigger (interface_brisel_images.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ZtApi.h"
#include "brisel_image_wire.h"
#include "common.h"
#include "feature_ids.h"
#include "interface_brisel.h"
#include "socket_udp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

using namespace feature;

namespace {
int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local port the descriptor is bound to, or -1.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}
}  // namespace

int InterfaceBrisel::Start() {
  LOG_I << m_log_prefix << "Start";
  if (m_closing.load()) {
    setError("device closing");
    LOG_E << m_log_prefix << "device closing";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  // A start the frame thread still serves ends only with Stop or Close, so
  // a second Start is refused rather than waiting for it.
  if (m_live_run.load() != 0) {
    setError("stream already started, Stop first");
    LOG_E << m_log_prefix << "stream already started, Stop first";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  // Read before the status mutex, which comes after the feature mutex.
  int depth, amp, rgb;
  {
    std::lock_guard<std::recursive_mutex> g(feature_mutex);
    depth = m_bool_state[OV_BOOL_ENABLE_3D_DEPTH_STREAM];
    amp = m_bool_state[OV_BOOL_ENABLE_3D_AMP_STREAM];
    rgb = m_bool_state[OV_BOOL_ENABLE_2D_STREAM];
  }
  std::unique_lock<std::mutex> status(m_status_mutex);
  int local_port = ovwire::brisel::kAlgoPort, remote_port = ovwire::brisel::kAlgoPort;
  m_udp->InitWithBindConn(dev_info.localip, dev_info.ip, local_port, remote_port, 2000);
  // The socket falls back to any port when the bind fails; algorithm images
  // reach only port 21000, so that is a failed start.
  if (boundPort(m_udp->handle()) != ovwire::brisel::kAlgoPort) {
    m_udp->CloseSock();
    setError("bind udp port " + std::to_string(ovwire::brisel::kAlgoPort) + " on " + dev_info.localip + " failed");
    LOG_E << m_log_prefix << errorText();
    return OV_E_NETWORK_ERROR;
  }
  // An image of up to 4 MiB arrives in one burst of pieces.
  int rcvbuf = 2 * static_cast<int>(ovwire::brisel::kAlgoImageMax);
  ::setsockopt(m_udp->handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  m_camera_status.camera_state = CAMERA_STREAMING;
  SetCameraState(CAMERA_STREAMING);
  m_camera_status.timestamp = epochMs();
  const CameraStatus started = m_camera_status;
  m_frame_ready = false;
  m_started = true;
  m_live_run = ++m_stream_run;
  if (m_frame_thread.start([this] { runContained("frame thread", [this] { ContinueThread(); }); }))
    setThreadName(m_frame_thread.thread(), "api_bs_frame_" + dev_info.ip);
  status.unlock();
  reportStatus(started);
  LOG_W << m_log_prefix << " 3D_DEPTH_STREAM " << depth << " 3D_AMP_STREAM " << amp << " 2D_STREAM " << rgb;
  return OV_SUCCESS;
}

void InterfaceBrisel::Stop() {
  LOG_I << m_log_prefix << "Stop";
  m_started = false;
  ++m_stream_run;
  m_live_run = 0;
  // Outside this camera's callbacks: once no frame callback runs (waited
  // for with the interface lock released, as it may be waiting for it), the
  // thread is joined, unless a start came meanwhile; it gives up waiting for
  // the interface lock once its start has ended. From inside one of them it
  // is not waited for (it may be the caller, or run a callback that waits
  // for the caller): it stays, idle, until the next start or the close.
  if (!InOwnCallback()) {
    m_frame_slot.pause();
    if (m_live_run.load() == 0) m_frame_thread.stop();
    m_frame_slot.resume();
  }
  m_udp->CloseSock();
  int rc;
  {
    std::lock_guard<std::recursive_mutex> g(feature_mutex);
    CommandLock exchange;
    check(0, true, exchange);
    rc = SendCmd(9);
    if (rc == OV_SUCCESS) rc = RevCmd();
  }
  CameraStatus stopped;
  {
    std::lock_guard<std::mutex> status(m_status_mutex);
    m_camera_status.camera_state = CAMERA_OPEN;
    SetCameraState(CAMERA_OPEN);
    m_camera_status.timestamp = epochMs();
    stopped = m_camera_status;
  }
  reportStatus(stopped);
  if (rc != OV_SUCCESS) failPause();
}

void InterfaceBrisel::ContinueThread() {
  LOG_I << m_log_prefix << "ContinueThread start";
  // What this thread hands to the callback, with a share of the frame it
  // points into: its own, as the callback may hold it while the next part
  // is pulled.
  FrameInfo delivered{};
  FrameIdRecord delivered_id{};
  FrameRef held;
  while (m_frame_thread.pause(std::chrono::milliseconds(10))) {
    uint64_t run = m_live_run.load();
    if (run == 0 || !m_started.load() || m_stream_run.load() != run) continue;
    // The start ended by itself: a later Start may begin another.
    if (!IsOpened()) {
      m_live_run.compare_exchange_strong(run, 0);
      continue;
    }
    frameCycle(run, delivered, delivered_id, held);
  }
  LOG_I << m_log_prefix << "ContinueThread exit";
}

void InterfaceBrisel::frameCycle(uint64_t run, FrameInfo& delivered, FrameIdRecord& delivered_id, FrameRef& held) {
  auto current = [&] {
    return IsOpened() && m_started.load() && m_stream_run.load() == run && !m_frame_thread.stopping();
  };
  if (CameraState() != CAMERA_RECONNECTING && m_trigger_mode.load() == 0) SetCmd(OV_CMD_SOFTWARE_TRIGGER);
  bool pending = !m_depth_fetched.load(std::memory_order_acquire) || !m_amp_fetched.load(std::memory_order_acquire) ||
                 !m_rgb_fetched.load(std::memory_order_acquire) || !m_algor_fetched.load(std::memory_order_acquire);
  if (!m_frame_ready.load() || !pending || !m_frame_slot.isSet()) return;
  // The record is copied, with shares of the images it points into, under
  // the interface lock; the callback runs with no lock held. A stopping
  // caller holding the lock is not waited for.
  std::unique_lock<ApiMutex> api(InterfaceMutex(), std::defer_lock);
  while (!api.try_lock() && current()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!api.owns_lock()) return;
  void* frame = nullptr;
  GetPtrValue(OV_PTR_FRAME_DATA, &frame);
  FrameInfo* record = nullptr;
  if (frame) {
    delivered = *static_cast<FrameInfo*>(frame);
    if (delivered.frame_id) {
      delivered_id = *delivered.frame_id;
      delivered.frame_id = &delivered_id;
    }
    std::lock_guard<std::recursive_mutex> g(feature_mutex);
    held = m_frame;
    record = &delivered;
  }
  api.unlock();
  {
    CallbackFrame mark(this, held.get());
    m_frame_slot.call(record);
  }
  held.reset();
}

int InterfaceBrisel::RegistCallback(OvFrameCallback callback, void* user) {
  m_frame_slot.set(callback, user);
  return 1;
}

// Returns once no frame callback runs on another thread; from inside one of
// the camera's callbacks, without waiting for another of them.
void InterfaceBrisel::UnRegistCallback() { m_frame_slot.set(nullptr, nullptr); }

bool InterfaceBrisel::InOwnCallback() { return m_frame_slot.runningHere() || m_status_slot.runningHere(); }

}  // namespace ZTAPI
