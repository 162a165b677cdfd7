// Stream start and stop: stream sockets and receive threads, the camera's
// stream-channel registers and the start register.
#include <arpa/inet.h>

#include <chrono>

#include "common.h"
#include "device_component.h"
#include "device_gige.h"
#include "device_info.h"
#include "gvsp_wire.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
const int kStreamSourcePort = ovwire::gvsp::kSourcePort;
const int kStreamRecvBuffer = 26214400;

uint32_t packetSizeFor(const std::string& local_ip, uint32_t configured) {
  return local_ip.find("127.0.0.1") != std::string::npos ? 9000u : configured;
}
}  // namespace

void DeviceGige::get_stream_enable_status() {
  OV_RWGuard g(param_lock, OV_RWMode::Read);
  auto on = [this](int32_t f) {
    auto it = param_cache.find(f);
    return it != param_cache.end() && it->second != 0;
  };
  enable_depth = on(3002);
  enable_amp = on(3003);
  enable_rgb = on(3011);
  enable_raw = on(3105);
  enable_algor = on(1065);
  enable_dtof = on(3120);
}

bool DeviceGige::openStreamSocket(int channel, const std::string& local, int32_t DeviceInfo::*port, unsigned wait) {
  SocketUdp& s = stream_sockets[channel];
  int remote = kStreamSourcePort;
  // Only a start writes the port (under the stream lock); others copy the record.
  int lport = device_info.*port;
  // Not connected: a camera may send its stream from any port. Only its
  // address is accepted.
  in_addr camera{};
  if (inet_pton(AF_INET, device_info.ip.c_str(), &camera) != 1 || !s.InitSock(device_info.ip, remote, 1000) ||
      !s.BindSock(local, lport)) {
    LOG_E << id() << " InitWithBindConn failed";
    s.CloseSock();
    return false;
  }
  s.AcceptOnlyFrom(camera.s_addr);
  edit_info([&](DeviceInfo& d) { d.*port = lport; });
  stream_channel_ids[channel] = channel;
  // Receive buffers follow the datagram size asked of the camera.
  uint32_t datagram = packetSizeFor(device_info.localip, gvsp_packet_size) - ovwire::gvsp::kIpUdpHeaders;
  s.SetRecvBufferSize(datagram);
  // Room for several frames while the receive thread is off the core.
  int granted = s.GrowRecvBuffer(kStreamRecvBuffer);
  if (granted < kStreamRecvBuffer)
    LOG_I << id() << " stream receive buffer limited by the system to " << granted << " bytes (asked "
          << kStreamRecvBuffer << ")";
  s.SetBatchPause(stream_batch_pause(granted, datagram));
  s.StartRecvTaskSelect([this](const char* from, const unsigned char* data, int& len, SocketUdp* sock,
                               void* user) { return deal_gvsp_data(from, data, len, sock, user); },
                        &stream_channel_ids[channel], wait);
  return true;
}

// The stream state. Every change goes through move(), under state_mutex;
// each applied change begins a new epoch and records the outcome of the one
// it ends, which is what a start (or a reconnection's restart) checking
// that epoch answers. Waits for frames, for a start's first frame and for
// its outcome end when their epoch ends. The camera states the status
// callback reports (CameraStatus numbers) are made here alone, each handed
// to the sink in order, before the new state is published.
//
//  state \ call | start (host)         | checked(e, r)            | stop (host)      | stopped     | lose             | restart (reconnection) | regain     | close        | open    | overheat
//  -------------+----------------------+--------------------------+------------------+-------------+------------------+------------------------+------------+--------------+---------+----------
//  stopped      | starting, 0 (owner:  | -                        | -, 0             | -           | -, report 3      | -, 0 (left stopped)    | rep. 4, 1  | closing,     | rep. 1  | -
//               |  sockets open first) |                          |                  |             |                  |                        |            |  rep. 0      |         |
//  starting e   | -, waits: outcome(e) | r=0: streaming, rep. 2;  | stopping,        | -           | reconnecting,    | -                      | rep. 4     | closing,     | -       | -
//               |                      |  else stopping, r (-21)  |  outcome(e) -26  |             |  outcome(e) 0,   |                        |            |  outcome(e)  |         |
//               |                      |  (owner stops camera)    |                  |             |  report 3        |                        |            |  -13, rep. 0 |         |
//  streaming    | -, 0 (started before)| -                        | stopping         | -           | reconnecting,    | -                      | rep. 4     | closing,     | -       | rep. 5 (when
//               |                      |                          |                  |             |  report 3        |                        |            |  rep. 0      |         |  2 or 4 last)
//  stopping     | (stop holds the      | -                        | (stream lock)    | stopped,    | -, report 3      | -                      | rep. 4     | closing,     | -       | -
//               |  stream lock)        |                          |                  |  report 1   |                  |                        |            |  rep. 0      |         |
//  reconnecting | -, 0 (the reconnec-  | r=0: streaming (its      | stopping,        | -           | -, report 3      | reconnecting, new      | rep. 4     | closing,     | -       | -
//   e           |  tion restarts it)   |  regain reports 4); else |  outcome(e) -26  |             |                  |  epoch, its own check  |            |  outcome(e)  |         |
//               |                      |  reconnecting, r (-21)   |                  |             |                  |                        |            |  -13, rep. 0 |         |
//  closing      | -, -13               | -                        | -, 0             | -           | -                | -, -13                 | -          | -            | stopped,| -
//               |                      |                          |                  |             |                  |                        |            |              |  rep. 1 |
// "-": the state stays (no new epoch). checked(e, r) with an epoch already
// ended changes nothing: the check answers the outcome recorded when its
// epoch ended. Pulls, a second start and size reads made while starting
// wait for outcome(e) (the pull then waits for its frame as on a streaming
// camera); registrations of the frame callback are refused while starting,
// streaming or reconnecting. A regain on a stopped stream reports 4 (the
// connection is back) and then 1 (the stream stays stopped).
DeviceGige::StreamMove DeviceGige::move(StreamCall call, uint64_t e, OV_STATE r) {
  using S = StreamState;
  StreamMove m;
  {
    std::lock_guard<std::mutex> g(state_mutex);
    const S s = cur_state;
    S next = s;
    OV_STATE outcome = OV_SUCCESS;
    int32_t reports[2] = {-1, -1};
    bool renew = false;  // a new epoch in the same state
    switch (call) {
      case StreamCall::start:
        if (s == S::stopped) next = S::starting;
        break;
      case StreamCall::checked:
        if (e != cur_epoch) break;
        if (s == S::starting) {
          next = r == OV_SUCCESS ? S::streaming : S::stopping;
          if (r == OV_SUCCESS) reports[0] = 2;
        } else if (s == S::reconnecting) {
          next = r == OV_SUCCESS ? S::streaming : S::reconnecting;
          renew = r != OV_SUCCESS;
        }
        outcome = r;
        break;
      case StreamCall::stop:
        if (s == S::starting || s == S::streaming || s == S::reconnecting) next = S::stopping;
        outcome = r;
        break;
      case StreamCall::stopped:
        if (s == S::stopping) next = S::stopped, reports[0] = 1;
        break;
      case StreamCall::lose:
        if (s == S::starting || s == S::streaming) next = S::reconnecting;
        if (s != S::closing) reports[0] = 3;
        break;
      case StreamCall::restart:
        renew = s == S::reconnecting;
        outcome = OV_E_NOT_RECEIVE_STREAM;
        break;
      case StreamCall::regain:
        if (s != S::closing) reports[0] = 4;
        if (s == S::stopped) reports[1] = 1;
        break;
      case StreamCall::close:
        if (s != S::closing) next = S::closing, reports[0] = 0;
        outcome = OV_E_DEVICE_NOT_CONNECTED;
        break;
      case StreamCall::open:
        if (s == S::closing || s == S::stopped) next = S::stopped, reports[0] = 1;
        break;
      case StreamCall::overheat:
        if (s == S::streaming && (last_report == 2 || last_report == 4)) reports[0] = 5;
        break;
    }
    for (int32_t report : reports) {
      if (report < 0) continue;
      last_report = report;
      if (camera_state_sink) camera_state_sink(report);
    }
    m.from = s;
    m.applied = next != s || renew;
    if (m.applied) {
      end_epoch_locked(outcome);
      cur_state = next;
      state_now.store(next);
    }
    m.to = cur_state;
    m.epoch = cur_epoch;
    m.result = outcome;
  }
  if (m.applied) {
    state_cv.notify_all();
    // A pull waiting for depth sees its epoch end.
    StreamEvent& ev = stream_events[IMG_DEPTH];
    { std::lock_guard<std::mutex> g(ev.mutex); }
    ev.cv.notify_all();
    probe(ProbePoint::moved, m.to);
  }
  return m;
}

void DeviceGige::end_epoch_locked(OV_STATE outcome) {
  outcomes[cur_epoch % 8] = Outcome{cur_epoch, outcome};
  epoch_now.store(++cur_epoch);
}

OV_STATE DeviceGige::await_outcome(uint64_t e) {
  std::unique_lock<std::mutex> lock(state_mutex);
  state_cv.wait(lock, [&] { return cur_epoch != e; });
  const Outcome& o = outcomes[e % 8];
  if (o.epoch == e) return o.state;
  // Long past: what the stream is now.
  return cur_state == StreamState::streaming ? OV_SUCCESS : OV_E_FUNCTION_CALL_LOGIC_ERROR;
}

bool DeviceGige::stream_pause(int ms, uint64_t e) {
  std::unique_lock<std::mutex> lock(state_mutex);
  return !state_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return cur_epoch != e; });
}

uint64_t DeviceGige::streaming_epoch() {
  std::lock_guard<std::mutex> g(state_mutex);
  return cur_state == StreamState::streaming ? cur_epoch : 0;
}

OV_STATE DeviceGige::start_stream(bool restart) {
  const StreamOpen open = open_stream(restart);
  return open.check ? check_stream(open) : open.state;
}

DeviceGige::StreamOpen DeviceGige::open_stream(bool restart) {
  std::lock_guard<std::mutex> g(stream_mutex);
  return open_stream_locked(restart);
}

bool DeviceGige::stop_stream() {
  std::lock_guard<std::mutex> g(stream_mutex);
  return stop_stream_locked();
}

DeviceGige::StreamOpen DeviceGige::open_stream_locked(bool restart) {
  static thread_local int save_log = 0;
  StreamOpen open;
  const StreamState s = stream_state();
  if (!is_opened || s == StreamState::closing) {
    OV_REPEAT_FAIL(save_log, device_info.ip << " start_stream failed, not open");
    open.state = OV_E_DEVICE_NOT_CONNECTED;
    return open;
  }
  OV_REPEAT_OK(save_log, device_info.ip << " start_stream failed, not open");
  if (!restart && s != StreamState::stopped) {
    LOG_W << " has start_stream before";
    // A start still checking its first frame: its outcome is this one's.
    open.epoch = starting_epoch();
    open.check = open.epoch != 0;
    return open;
  }
  // A reconnection restarts only the stream it took over (a host stop
  // meanwhile stays).
  if (restart && s != StreamState::reconnecting) return open;
  if (restart) {
    for (auto& p : img_ptr) {
      TImgData* r = p.load(std::memory_order_acquire);
      if (!r) continue;
      std::lock_guard<std::mutex> lk(r->mutex);
      r->write_index = r->avail_index = r->last_index = -1;
      r->is_new_data = false;
      r->last_sensor_time_stamp = 0;
      r->fps = 0;
    }
  }
  get_stream_enable_status();
  LOG_W << id() << " begin start stream. depth " << enable_depth << " amp " << enable_amp << " rgb " << enable_rgb
        << " app " << enable_algor;
  const std::string& local = device_info.localip;
  bool ok = true;
  if (stream_channel_count >= 2) {
    if (ok && (enable_amp || enable_raw)) ok = openStreamSocket(0, "", &DeviceInfo::recv_stream_port, 50);
    if (ok && enable_depth) ok = openStreamSocket(1, local, &DeviceInfo::recv_stream_port_2, 50);
    if (ok && enable_rgb) ok = openStreamSocket(2, local, &DeviceInfo::recv_stream_port_3, 50);
    if (ok && enable_algor) ok = openStreamSocket(3, local, &DeviceInfo::recv_stream_port_4, 2000);
  } else {
    LOG_W << "use localip: " << local << " remoteip: " << device_info.ip
          << " recv_stream_port: " << device_info.recv_stream_port << " remote_port " << kStreamSourcePort;
    unsigned wait = (enable_depth || enable_amp || enable_raw || enable_rgb) ? 50 : 2000;
    ok = openStreamSocket(0, local, &DeviceInfo::recv_stream_port, wait);
  }
  if (!ok) {
    for (auto& sock : stream_sockets)
      if (sock.handle() > 0) sock.CloseSock();
    open.state = OV_E_NETWORK_ERROR;
    return open;
  }
  bool started = set_start_param();
  if (started) started = gvcp->setreg<unsigned int>(START_STREAM_REG, 1u, GVCP::request_time_out) == OV_SUCCESS;
  if (!started) {
    for (auto& sock : stream_sockets)
      if (sock.handle() > 0) sock.CloseSock();
    LOG_E << id() << " start stream failed.";
    open.state = OV_ERROR;
    return open;
  }
  LOG_I << "Set start stream reg success";
  camera_sending = true;
  const StreamMove m = move(restart ? StreamCall::restart : StreamCall::start);
  if (!m.applied) {
    // Closed meanwhile.
    stop_camera_locked();
    open.state = OV_E_DEVICE_NOT_CONNECTED;
    return open;
  }
  open.epoch = m.epoch;
  uint32_t trigger_mode = cached(1069, 0);
  if (trigger_mode == 0) {
    open.check = open.owner = true;
    return open;
  }
  move(StreamCall::checked, m.epoch, OV_SUCCESS);
  LOG_W << id() << " device start stream success. current trigger_mode:" << trigger_mode;
  return open;
}

OV_STATE DeviceGige::check_stream(const StreamOpen& open) {
  const uint64_t e = open.epoch;
  if (!open.owner) return await_outcome(e);
  OV_STATE r = OV_E_TIME_OUT;
  if (stream_pause(100, e)) r = get_one_frame(1000, e);
  for (uint32_t i = 0; r == OV_E_TIME_OUT && i < start_frame_wait_count && stream_pause(200, e); ++i)
    r = get_one_frame(1000, e);
  probe(ProbePoint::deciding, stream_state());
  std::lock_guard<std::mutex> g(stream_mutex);
  OV_STATE outcome = OV_SUCCESS;
  if (!epoch_live(e)) {
    LOG_W << id() << " stream stopped, restarted or closed while its start waited for a first frame";
  } else if (r == OV_E_TIME_OUT || r == OV_E_FUNCTION_CALL_LOGIC_ERROR) {
    LOG_E << id() << " gvcp start success, but not receive any stream, now stream enable:"
          << " depth:" << enable_depth << " amp:" << enable_amp << " rgb:" << enable_rgb << " raw:" << enable_raw
          << " algor:" << enable_algor << " dtof:" << enable_dtof << " so auto stop stream";
    outcome = OV_E_NOT_RECEIVE_STREAM;
  } else {
    if (r == OV_E_NOT_RECEIVE_STREAM)
      LOG_W << id() << " gvcp start success, but not receive stream data, please enable any stream";
    LOG_W << id() << " device start stream success. current trigger_mode:" << 0;
  }
  const StreamMove m = move(StreamCall::checked, e, outcome);
  if (m.applied && outcome != OV_SUCCESS) {
    // The camera stops again; a reconnection tries once more.
    stop_camera_locked();
    if (m.to == StreamState::stopping) move(StreamCall::stopped);
  }
  return await_outcome(e);
}

bool DeviceGige::set_start_param() {
  static thread_local int save_log = 0, save_log_0 = 0;
  uint32_t local = 0;
  if (device_info.localip.empty() || !get_ip_by_name(device_info.localip, local)) {
    OV_REPEAT_FAIL(save_log, id() << " set_start_param failed. because get localip failed");
    return false;
  }
  OV_REPEAT_OK(save_log, id() << " set_start_param failed. because get localip failed");
  uint32_t size = packetSizeFor(device_info.localip, gvsp_packet_size);
  const int32_t ports[5] = {device_info.recv_stream_port, device_info.recv_stream_port_2,
                            device_info.recv_stream_port_3, device_info.recv_stream_port_4,
                            device_info.recv_stream_port_5};
  std::ostringstream programmed;
  uint32_t answer = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    if (ports[i] <= 0 || stream_sockets[i].handle() <= 0) continue;
    const uint32_t stride = 0x40 * i;
    uint32_t back_ip = 0, back_port = 0;
    const uint32_t port = static_cast<uint32_t>(ports[i]);
    bool ok =
        gvcp->setreg<unsigned int>(GVSP_RECV_IP_REG + stride, local, GVCP::request_time_out) == OV_SUCCESS &&
        gvcp->getreg<unsigned int>(GVSP_RECV_IP_REG + stride, back_ip, GVCP::request_time_out) == OV_SUCCESS &&
        back_ip == local &&
        gvcp->setreg<unsigned int>(GVSP_RECV_PORT_REG + stride, port, GVCP::request_time_out) == OV_SUCCESS &&
        gvcp->getreg<unsigned int>(GVSP_RECV_PORT_REG + stride, back_port, GVCP::request_time_out) == OV_SUCCESS &&
        back_port == port &&
        gvcp->setreg<unsigned int>(GVSP_RECV_SIZE_REG + stride, size, GVCP::request_time_out) == OV_SUCCESS &&
        gvcp->getreg<unsigned int>(GVSP_RECV_SIZE_REG + stride, answer, GVCP::request_time_out) == OV_SUCCESS;
    if (!ok) {
      OV_REPEAT_FAIL(save_log_0, id() << " set_start_param failed. because set recv ip or port or recv_size failed");
      return false;
    }
    programmed << " recv_port"
               << ":" << port;
  }
  OV_REPEAT_OK(save_log_0, id() << " set_start_param failed. because set recv ip or port or recv_size failed");
  if (answer > ovwire::gvsp::kIpUdpHeaders) gvsp_real_data_size_ = answer - ovwire::gvsp::kIpUdpHeaders;
  LOG_I << id() << " set_start_param recv_ip:" << device_info.localip << programmed.str() << " set recv_size:" << size
        << " response recv_size:" << answer;
  return true;
}

bool DeviceGige::stop_stream_locked() {
  if (!is_opened) return true;
  const StreamMove m = move(StreamCall::stop, 0, OV_E_FUNCTION_CALL_LOGIC_ERROR);
  if (camera_sending) stop_camera_locked();
  if (m.applied) move(StreamCall::stopped);
  return true;
}

void DeviceGige::stop_camera_locked() {
  LOG_I << id() << " stop_stream";
  camera_sending = false;
  for (auto& s : stream_sockets)
    if (s.handle() > 0) s.CloseSock();
  if (gvcp->setreg<unsigned int>(START_STREAM_REG, 0u, is_reconnecting ? 50 : 1000) != OV_SUCCESS)
    LOG_I << "recv stop response failed";
  clear_buf_data();
  LOG_W << id() << " Device stop_stream success";
}

void DeviceGige::clear_buf_data() {
  LOG_D << " clear_buf_data";
  for (auto& r : img_ptr) clear_img_data(r.load(std::memory_order_acquire));
  clear_h264_buf_data();
}

void DeviceGige::clear_img_data(TImgData* r) {
  if (!r) return;
  std::lock_guard<std::mutex> g(r->mutex);
  r->is_new_data = false;
  r->avail_index = r->last_index = -1;
  r->fps = 1.0e-6f;
  for (auto& s : r->slots) s.reset();
}

void DeviceGige::clear_h264_buf_data() {
  std::queue<std::shared_ptr<H264Data>> old;
  {
    std::lock_guard<std::mutex> g(rgb_frames_mutex);
    std::swap(old, rgb_frames);
  }
  std::lock_guard<std::mutex> g(rgb_list_mutex);
  rgb_list.clear();
}

uint64_t DeviceGige::truncated_datagrams() const {
  uint64_t n = 0;
  for (const auto& s : stream_sockets) n += s.TruncatedCount();
  return n;
}

}  // namespace ZTAPI
