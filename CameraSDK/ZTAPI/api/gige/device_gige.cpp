// Device object life: construction, open with control privilege, the
// heartbeat thread, reconnection and close.
#include "device_gige.h"

#include <chrono>
#include <cstdlib>

#include "common.h"
#include "ptp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
// Writing 2 here takes control of the camera and writing 0 gives it back; the heartbeat reads it
// to see that the 2 still stands.
const uint32_t kCcpReg = 0x0A00;
// Stands in for kCcpReg when auth_ret is refused there in mode 1 or 2; own_privilege_register
// records which of the two is in use.
const uint32_t kOwnPrivilegeReg = 0x10007084;
const uint32_t kPrivilegeReg = 0x10007048;
const uint32_t kHeartTimeReg = 0x0938;
const uint32_t kDeviceCodeReg = 0x10007088;
// heartbeat_limit divides by this same 1500, so the two must change together.
const auto kBeatPeriod = std::chrono::milliseconds(1500);
}  // namespace

// Lets go of this slot's share of the byte array; a consumer still holding the block keeps the
// array alive.
void Data::reset() {
  buffer.reset();
  width = height = capacity = data_len = pixel_format = 0;
  payload_type = 0;
  block_id = sensor_time = recv_time = 0;
  frame_id = multi_machine = error_code = 0;
  packets.clear();
  leader = LeaderValues();
  sequence = 0;
  complete = false;
}

// Reads `length` hex digits, highest first: "1A" with length 2 gives 1, shifted to 16, plus 10,
// which is 26. A character that is no hex digit counts as 0 but still takes a place. A negative
// length gives -1, a zero length 0.
int64_t HexCharToDec(const char* text, int32_t length) {
  if (length < 0) return -1;
  int64_t sum = 0;
  for (int32_t i = 0; i < length; ++i) {
    char c = text[i];
    int v = 0;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    sum += v;
    // The shift goes through unsigned because sixteen digits can set the sign bit. It leaves the
    // low four bits zero, so adding the next digit cannot overflow.
    if (i < length - 1) sum = static_cast<int64_t>(static_cast<uint64_t>(sum) << 4);
    if (c == 0) break;
  }
  return sum;
}

// The IMU gets the control client as a raw pointer, without a share in it. The member gvcp is
// declared before imu, so the device lets go of the IMU first at destruction.
DeviceGige::DeviceGige(int32_t& device_type, int32_t mode) : privilege_mode(mode) {
  device_info.type = device_type;
  device_info.port = 3956;
  gvcp = std::make_shared<GVCP>(attribute, device_info);
  imu = std::make_shared<IMU>(gvcp.get(), device_info, imu_option);
  // The host callbacks of one camera form a family (see CallbackGate).
  msop_callback.setFamily(this);
  imu->setFamily(this);
}

DeviceGige::~DeviceGige() {
  msop_callback.pause();  // its receive thread is joined below, with the socket
  close();
  // close() has joined the thread by now, or no open ever started one. A thread still running here
  // would go on using members that are about to be destroyed.
  if (heartbeat_thread.joinable()) std::abort();
}

// Belongs before open: the heartbeat thread calls this pair without a lock.
void DeviceGige::set_connect_status_callback(ConnectStatusCallback cb, void* user) {
  connect_status_callback = std::move(cb);
  connect_status_user = user;
}

// Mode 2 takes the vendor register first and then goes on as mode 1; mode 1 tries the standard
// control register and, if refused, the alternative one; other modes try the standard one alone.
// On success own_privilege_register names the register taken, which beats, reconnection and
// release all rely on.
bool DeviceGige::auth_ret(int32_t mode) {
  int to = GVCP::request_time_out;
  if (mode == 2) {
    if (gvcp->setreg<unsigned int>(kPrivilegeReg, 2u, to) != OV_SUCCESS) return false;
    if (auth_ret(1)) return true;
    // No control register was taken: the vendor privilege goes back too.
    gvcp->setreg<unsigned int>(kPrivilegeReg, 0u, to);
    return false;
  }
  if (mode == 1) {
    device_info.own_privilege_register = 0;
    if (gvcp->setreg<unsigned int>(kCcpReg, 2u, to) == OV_SUCCESS) return true;
    device_info.own_privilege_register = 1;
    return gvcp->setreg<unsigned int>(kOwnPrivilegeReg, 2u, to) == OV_SUCCESS;
  }
  device_info.own_privilege_register = 0;
  return gvcp->setreg<unsigned int>(kCcpReg, 2u, to) == OV_SUCCESS;
}

// Takes again the register the open settled on, without trying the other one, so `selector` must
// be the stored own_privilege_register.
OV_STATE DeviceGige::auth_recon_ret(uint32_t selector) {
  uint32_t reg = selector == 1 ? kOwnPrivilegeReg : kCcpReg;
  return static_cast<OV_STATE>(gvcp->setreg<unsigned int>(reg, 2u, GVCP::request_time_out));
}

unsigned DeviceGige::give_back_privilege(int timeout_ms) {
  unsigned failed = 0;
  if (privilege_mode != 0 && gvcp->setreg<unsigned int>(kPrivilegeReg, 0u, timeout_ms) != OV_SUCCESS)
    failed |= kVendorReleaseFailed;
  const int32_t own = device_info.own_privilege_register;
  // With any other value no control register is known to be held, so just the vendor result is
  // reported.
  if (own != 0 && own != 1) return failed;
  if (gvcp->setreg<unsigned int>(own == 1 ? kOwnPrivilegeReg : kCcpReg, 0u, timeout_ms) != OV_SUCCESS)
    failed |= kControlReleaseFailed;
  return failed;
}

// Must run before gvcp->stop(), since the releases are written over that connection. The text
// names the standard register; when the alternative one was taken, its address is put in so that
// the log shows the register really written.
void DeviceGige::release_privilege_after_failure(const char* text) {
  unsigned failed = give_back_privilege(500);
  if (failed & kVendorReleaseFailed) LOG_E << device_info.ip << " release Privilege Control (0x10007048) error";
  if ((failed & kControlReleaseFailed) == 0) return;
  std::string line(text);
  const std::string ccp = "0x00000a00";
  size_t at = line.find(ccp);
  if (device_info.own_privilege_register == 1 && at != std::string::npos) line.replace(at, ccp.size(), "0x10007084");
  LOG_E << device_info.ip << line;
}

// One complete attempt: connect, take control, read the device, check its version. Each failure
// leaves the client stopped and any control it took offered back, so open can go straight on to
// the next local address.
OV_STATE DeviceGige::connect_step(const std::string& candidate) {
  // A client left connected by an earlier failed step would refuse this one.
  gvcp->stop();
  if (gvcp->connect(device_info.ip, device_info.port, device_info.localip) != OV_SUCCESS) {
    LOG_E << device_info.ip << " udp_util_gvcp_ Connect failed";
    return OV_E_NETWORK_ERROR;
  }
  if (gvcp->getreg<unsigned int>(kCcpReg, ccp_value, GVCP::request_time_out) != OV_SUCCESS) {
    LOG_E << device_info.ip << "get_reg failed";
    gvcp->stop();
    return OV_E_NETWORK_ERROR;
  }
  // Another holder is just logged here; whether control can be had is decided by the write in
  // auth_ret.
  if (ccp_value == 2) LOG_W << "Control Channel Privilege == " << 2;
  if (!auth_ret(privilege_mode)) {
    LOG_E << device_info.ip << " write control error, open failed";
    gvcp->stop();
    return OV_E_CTRL_PERMISS_ERROR;
  }
  OV_STATE r = OV_SUCCESS;
  if (!get_device_base_info(true)) {
    release_privilege_after_failure(
        " open success but get_device_base_info failed, release Control Channel Privilege (0x00000a00) error");
    LOG_E << device_info.ip << " get_device_base_info failed";
    r = OV_E_GET_DEVICEINFO_ERROR;
  } else if (!get_device_info_extend(true)) {
    release_privilege_after_failure(
        " open success but get_device_info_extend failed, release Control Channel Privilege (0x00000a00) error");
    LOG_E << device_info.ip << " get_device_info_extend failed";
    r = OV_E_GET_DEVICEINFO_ERROR;
  } else {
    r = check_device_version();
    // Privilege taken for a camera we will not use goes back at once.
    if (r != OV_SUCCESS) release_privilege_after_failure(" release Control Channel Privilege (0x00000a00) error");
  }
  if (r != OV_SUCCESS) {
    gvcp->stop();
    return r;
  }
  // Kept for reconnect_func, which passes it to connect again.
  device_info.localip = candidate;
  // The log prefix is built once here, before other threads read it.
  device_info.internal_id.clear();
  id();
  is_opened = true;
  return OV_SUCCESS;
}

// An already opened device returns success without touching the connection, whatever valid address
// is given. Without a local address, the host's own addresses on the camera's network are tried in
// turn until one works; if none does, the last error is returned.
OV_STATE DeviceGige::open(const std::string& device_ip, int32_t& port, const std::string& local_ip) {
  std::lock_guard<std::mutex> g(open_mutex);
  if (port < 0) port = 3956;
  if (!CheckIP(device_ip.c_str())) {
    LOG_E << device_ip << "Device: Open error, IP Format Error";
    return OV_E_INPUT_ILLEGAL;
  }
  if (is_opened) return OV_SUCCESS;
  device_info.ip = device_ip;
  device_info.port = 3956;
  device_info.json_conf_path.clear();
  work_dir = "./";
  if (device_ip.find("127.0.0.1") != std::string::npos)
    device_info.localip = "127.0.0.1";
  else
    device_info.localip = local_ip;
  OV_STATE r = OV_ERROR;
  if (!device_info.localip.empty()) {
    r = connect_step(device_info.localip);
  } else {
    std::vector<std::string> locals;
    getLocalIpList(locals);
    // Network membership is judged by the text before the last dot: for "a.b.c.9" that is "a.b.c".
    // The interface's real mask plays no part.
    std::string prefix = device_ip.substr(0, device_ip.rfind('.'));
    std::vector<std::string> kept;
    for (const auto& l : locals)
      if (l.rfind('.') == device_ip.rfind('.') && l.substr(0, l.rfind('.')) == prefix) kept.push_back(l);
    if (kept.empty()) {
      LOG_E << device_ip << " open_dev failed, no availed localip";
    } else {
      for (const auto& candidate : kept) {
        r = connect_step(candidate);
        if (r == OV_SUCCESS) break;
      }
    }
  }
  if (r != OV_SUCCESS) {
    LOG_E << device_ip << " open_dev failed";
    return r;
  }
  // Assigning to a std::thread that is still joinable terminates the process, so an earlier thread
  // is ended first.
  if (heartbeat_thread.joinable()) {
    heartbeat_stop = true;
    heartbeat_thread.join();
  }
  uint32_t code_reg = kDeviceCodeReg;
  // A failed read of the device code does not fail the open.
  operate_register(code_reg, device_code, true, 1800);
  // Both this and the move come before the thread starts: a stop flag still set would end it on
  // its first pass, and a state still closing would keep reconnect_func from trying.
  heartbeat_stop = false;
  move(StreamCall::open);
  heartbeat_thread = std::thread([this] { runContained("heartbeat thread", [this] { thread_heartbeat(); }); });
  setThreadName(heartbeat_thread, "api_gige_heart_" + device_ip);
  return OV_SUCCESS;
}

// The order matters: the closing state ends waits and a running reconnection, the heartbeat is
// joined, the stream stops, and control is returned while the client is still connected. Failed
// releases are logged and do not stop the close.
bool DeviceGige::close() {
  if (!is_opened) return true;
  move(StreamCall::close);
  // A reconnection runs on this thread and can reopen the stream sockets, so it has to be over
  // before they are stopped.
  if (heartbeat_thread.joinable()) {
    heartbeat_stop = true;
    heartbeat_thread.join();
  }
  stop_stream();
  unsigned failed = give_back_privilege(50);
  if (failed & kVendorReleaseFailed) LOG_W << "[100] release Privilege Control (0x10007048) error";
  if (failed & kControlReleaseFailed)
    LOG_W << (device_info.own_privilege_register == 1 ? "[100] release Control Channel Privilege (0x10007084) error"
                                                       : "[100] release Control Channel Privilege (0x00000a00) error");
  // Receive threads may still be inside a datagram: they end before their records go.
  for (auto& s : stream_sockets) s.JoinRecvThread();
  {
    std::lock_guard<std::mutex> g(records_mutex);
    for (int i = 0; i < 6; ++i) {
      // Readers on other threads must find null here before the record itself is freed.
      img_ptr[i].store(nullptr, std::memory_order_release);
      img_data[i].reset();
    }
  }
  gvcp->stop();
  is_opened = false;
  return true;
}

// For 7000 ms, 8499 / 1500 gives 5 beats; for 3000 ms, 4499 / 1500 gives 2. A heart time of 0
// gives 0, so the first failed beat already reconnects. The 64-bit sum keeps values near the
// 32-bit top from wrapping.
int DeviceGige::heartbeat_limit(bool read_ok, uint32_t heart_time_ms) {
  return read_ok ? static_cast<int>((uint64_t(heart_time_ms) + 1499) / 1500) : 7;
}

// Wakes about every 10 ms, so a stop is noticed soon, and does two timed jobs: a report about once
// a second while streaming and a beat every 1500 ms. A reconnection runs inside this loop, which
// means no ordinary beats come until it returns.
void DeviceGige::thread_heartbeat() {
  // Per thread, so that cameras beating side by side do not mix their repeated-message counts.
  static thread_local int save_log = 0, report_log = 0;
  id();
  LOG_W << device_info.internal_id << " heartbeat thread start...";
  uint32_t beat_ms = heart_time.load();
  bool read_ok = gvcp->getreg<unsigned int>(kHeartTimeReg, beat_ms, 400) == OV_SUCCESS;
  if (read_ok) heart_time.store(beat_ms);
  // Fixed for the life of the thread; a later change of heart_time does not alter it.
  const int limit = heartbeat_limit(read_ok, beat_ms);
  auto last_beat = std::chrono::steady_clock::now();
  auto last_report = last_beat;
  for (;;) {
    if (heartbeat_stop) {
      LOG_W << device_info.internal_id << " heartbeat thread exit...";
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (streaming() && now - last_report > std::chrono::nanoseconds(999999999)) {
      int errs = sock_err_cnt.load();
      if (errs > 7) {
        OV_REPEAT_FAIL_LVL(report_log, LOG_WARN, device_info.internal_id << " sock_err_cnt:" << errs);
      } else {
        OV_REPEAT_OK(report_log, device_info.internal_id << " sock_err_cnt:" << errs);
      }
      // Taken and cleared in one step: a loss counted while the report is written goes into the next one.
      int lost[16];
      int reported = 0;
      for (int t = 0; t < 16; ++t) lost[t] = frame_loss_count[t].exchange(0);
      // All sixteen counters were cleared above, but these four kinds alone decide whether a line
      // is written.
      for (int t : {IMG_DEPTH, IMG_AMP, IMG_RGB, IMG_ALGOR}) reported += lost[t];
      if (reported != 0)
        LOG_W << device_info.internal_id << " frame loss: depth " << lost[IMG_DEPTH] << " amp " << lost[IMG_AMP]
              << " rgb " << lost[IMG_RGB] << " app " << lost[IMG_ALGOR];
      last_report = now;
    }
    if (now - last_beat < kBeatPeriod) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    last_beat = now;
    if (is_reconnecting) continue;
    LOG_I << " heartbreat time " << 7000;
    uint32_t value = 0;
    int r = beat(value);
    // An answer is not enough: the register must still hold 2, the value that took control.
    if (r == OV_SUCCESS && value == 2) {
      if (heartbeat_stop) continue;
      OV_REPEAT_OK(save_log, device_info.internal_id << " read heartbeat faild, device is offline");
      heartbeat_fail_cnt = 0;
      continue;
    }
    if (heartbeat_stop) continue;
    OV_REPEAT_FAIL_LVL(save_log, LOG_WARN, device_info.internal_id << " read heartbeat faild, device is offline");
    // A failed read may be a passing loss, so it takes `limit` of them in a row: with a limit of
    // 5, the fifth reconnects. A read that works but shows another value means control is gone,
    // and reconnects at once.
    if (r != OV_SUCCESS) {
      if (++heartbeat_fail_cnt < limit) continue;
    }
    heartbeat_fail_cnt = 0;
    std::lock_guard<std::mutex> g(reconnect_mutex);
    if (!is_reconnecting) reconnect_func();
  }
}

int DeviceGige::beat(uint32_t& value) {
  uint32_t reg = device_info.own_privilege_register == 1 ? kOwnPrivilegeReg : kCcpReg;
  return gvcp->getreg<unsigned int>(reg, value, 400);
}

// The helper's destructor ends and joins the beating thread after `work` returns or throws, while
// the mutex and condition variable it uses still exist.
bool DeviceGige::beating_while(const std::function<bool()>& work) {
  struct Beater {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
    ~Beater() {
      {
        std::lock_guard<std::mutex> g(mu);
        done = true;
      }
      cv.notify_all();
      if (thread.joinable()) thread.join();
    }
  } b;
  b.thread = std::thread([this, &b] {
    std::unique_lock<std::mutex> lock(b.mu);
    // Gives false after a full period without `done`, which is the moment to beat, and true as
    // soon as the work has finished.
    while (!b.cv.wait_for(lock, kBeatPeriod, [&] { return b.done; })) {
      // The lock is free during the register read, so the destructor can set `done` without
      // waiting for the camera's answer.
      lock.unlock();
      uint32_t value = 0;
      beat(value);
      lock.lock();
    }
  });
  return work();
}

// A false from any step makes reconnect_func begin again from a new connection, so the host hears
// "connected" only after everything before it worked.
bool DeviceGige::resume_after_reconnect() {
  if (!get_device_base_info(false) || !get_device_info_extend(false)) return false;
  bool ok = true;
  if (stream_state() == StreamState::reconnecting) {
    StreamOpen open;
    {
      std::lock_guard<std::mutex> g(stream_mutex);
      // The camera may still be sending from before the loss; it is told to stop and old frames
      // are dropped before the stream is opened anew.
      if (camera_sending) stop_camera_locked();
      clear_buf_data();
      if (auto_reconnect) {
        open = open_stream_locked(true);
      } else if (move(StreamCall::stop, 0, OV_E_FUNCTION_CALL_LOGIC_ERROR).applied) {
        move(StreamCall::stopped);  // not restored: stopped
      }
    }
    // A stop meanwhile is the host's: the camera is back all the same.
    const OV_STATE r = open.check ? check_stream(open) : open.state;
    ok = r == OV_SUCCESS || (open.check && r == OV_E_FUNCTION_CALL_LOGIC_ERROR && !closing());
  }
  if (ok && is_imu_running && auto_reconnect) ok = imu->restart() == 0;
  if (ok && connect_status_callback) connect_status_callback(true, connect_status_user);
  return ok;
}

// Repeats close sockets, connect, take control, resume until that works or a close begins. It runs
// on the heartbeat thread, and so do its calls of the connection callback; a callback must not
// call close, which would join its own thread.
void DeviceGige::reconnect_func() {
  if (is_reconnecting.exchange(true)) return;
  LOG_E << device_info.internal_id << " Try to begin reconnect...";
  // The stream (running or starting) is the reconnection's to restore. The
  // loss (state 3) reaches the host with the state change itself: a pull
  // that sees the stream reconnecting sees the connection lost.
  move(StreamCall::lose);
  if (connect_status_callback) connect_status_callback(false, connect_status_user);
  sock_err_cnt = 0;
  int pause = 100;
  clear_buf_data();
  auto attempt_start = std::chrono::steady_clock::now();
  bool forced = false;
  while (!closing()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Used for the logged cost alone; the pause between attempts is measured on the steady clock,
    // which clock changes do not affect.
    auto wall = std::chrono::system_clock::now();
    {
      // A start on another thread opens these sockets under the same lock;
      // a stream it started meanwhile is restarted with the others.
      std::lock_guard<std::mutex> g(stream_mutex);
      const StreamState s = stream_state();
      if (s == StreamState::starting || s == StreamState::streaming) move(StreamCall::lose);
      for (auto& s : stream_sockets) {
        if (s.handle() > 0) {
          s.CleanSocketBuff();
          s.CloseSock();
        }
      }
    }
    gvcp->stop();
    bool ok = false;
    if (gvcp->connect(device_info.ip, device_info.port, device_info.localip) != OV_SUCCESS) {
      LOG_I << "connect failed";
    } else {
      LOG_D << "get access";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auth_recon_ret(static_cast<uint32_t>(device_info.own_privilege_register)) != OV_SUCCESS) {
        LOG_I << "get access failed";
      } else {
        // The camera counts beats again from here: they go on while the
        // device is read again, the streams restart and the host refreshes.
        ok = beating_while([&] { return resume_after_reconnect(); });
      }
    }
    auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - wall);
    LOG_I << device_info.internal_id << "  is_connected:" << (ok ? 1 : 0) << ", cost time:" << cost.count();
    if (ok) break;
    get_stream_enable_status();
    // The pause counts from the start of the attempt, not its end. The first attempt sleeps 100 ms
    // itself, so the first pause of 100 ms has already passed and the next attempt follows
    // directly.
    while (std::chrono::steady_clock::now() - attempt_start < std::chrono::milliseconds(pause)) {
      if (closing()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (closing()) {
      LOG_W << device_info.internal_id << " force close, reconnect exit";
      forced = true;
      break;
    }
    attempt_start = std::chrono::steady_clock::now();
    // Grows by 10 ms per failed attempt from 100 and stays at 5000, reached after 490 failures.
    if (pause <= 4999) pause += 10;
    LOG_I << device_info.internal_id << "  sleep_time_ms:" << pause << " in reconnect";
  }
  // A forced exit has logged its own line. Otherwise the loop ended by success or by a close, and
  // the clock synchronisation is set up again only if no close has begun.
  if (!forced) {
    if (closing())
      LOG_W << device_info.internal_id << " exit reconnect. current trigger_mode:" << 0;
    else {
      PtpManager::instance()->reinit(device_info.ip);
      LOG_W << device_info.internal_id << " reconnect success. current trigger_mode:" << 0;
    }
  }
  is_reconnecting = false;
}

}  // namespace ZTAPI
