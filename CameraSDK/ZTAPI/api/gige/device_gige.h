// One opened GigE-class camera: control client, stream sockets and frame
// slots, parameter cache and the heartbeat that keeps the camera under
// control.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "OvCameraTypes.h"
#include "device_attribute.h"
#include "device_info.h"
#include "gvcp.h"
#include "image_frame_parser.h"
#include "imu.h"
#include "ov_rwlock.h"
#include "ov_state.h"
#include "socket_udp.h"

namespace pugi {
class xml_document;
}
namespace ovzip {
struct zip_t;
}

namespace ZTAPI {
class SocketTcp;

// Kind of a GigE image stream; indexes frame-loss counters and stream events.
enum _ImageType {
  IMG_DEPTH = 1,
  IMG_AMP = 2,
  IMG_RAW = 3,
  IMG_RGB = 4,
  IMG_ALGOR = 5,
  IMG_DTOF = 7,
  IMG_RGB420 = 14,
};

// Calibration values as the camera stores them (little-endian doubles), as floats.
void doublesToFloats(const uint8_t* bytes, size_t count, float* out);

// One image block buffer. The byte array is shared with consumers that took
// the block; a slot whose array is still held elsewhere gets a new one.
struct Data {
  std::shared_ptr<uint8_t[]> buffer;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t capacity = 0;
  uint32_t data_len = 0;
  uint32_t pixel_format = 0;
  uint16_t payload_type = 0;
  uint64_t block_id = 0;
  uint64_t sensor_time = 0;
  uint64_t recv_time = 0;
  uint32_t frame_id = 0;
  uint32_t multi_machine = 0;
  uint32_t error_code = 0;
  // Received flag per expected packet id (leader 0 … trailer count-1).
  std::vector<uint8_t> packets;
  // What the block's own leader said, stamped on the block by its trailer:
  // a thread's blocks may finish out of order, after later leaders.
  struct LeaderValues {
    uint64_t sensor_time = 0;
    uint32_t frame_id = 0;
    uint32_t multi_machine = 0;
    uint32_t error_code = 0;
    int img_type = 0;  // the stream it wakes (14: a 4:2:0 block of the colour record)
  } leader;
  uint64_t sequence = 0;  // order of the record's leaders, from 1
  bool complete = false;  // stamped by its trailer: never written or published again
  void reset();
};

// Frame record of one stream: three rotating slots and the frame handed out.
struct TImgData {
  Data slots[3];
  int32_t write_index = -1;
  int32_t avail_index = -1;
  int32_t last_index = -1;
  std::atomic<float> fps{0};  // read by frame assembly and get_fps without the mutex
  std::mutex mutex;
  Data frame;
  bool is_new_data = false;
  uint64_t last_sensor_time_stamp = 0;
};

struct StreamEvent {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t notify_count = 0;
  uint64_t seen_count = 0;
};

// The 2-D colour frame handed out by get_rgb_data.
struct H264Data {
  uint8_t valid = 0;
  uint32_t capacity = 0;
  uint32_t data_len = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t payload_type = 0;
  uint64_t recv_time = 0;
  uint64_t sensor_time = 0;
  uint32_t pixel_format = 0;
  uint32_t frame_id = 0;
  std::vector<uint8_t> data;
};

int64_t HexCharToDec(const char* text, int32_t length);

// Current image sizes as the camera reports them; callers zero it first.
struct DeviceImageSize {
  uint32_t tof_width = 0;
  uint32_t tof_height = 0;
  uint32_t rgb_width = 0;
  uint32_t rgb_height = 0;
  uint32_t raw_width = 0;
  uint32_t raw_height = 0;
  uint32_t dtof_width = 0;
  uint32_t dtof_height = 0;
  // Extended read only: 52 doubles of device geometry and calibration (the
  // 3-D origin width and height first).
  double geometry[52] = {};
};

// ROI scan timing of the depth sensor, used to time-stamp points; valid only
// after a successful load.
struct RoiTimestampConfig {
  uint8_t valid = 0;
  uint16_t tof_roi_scan_mode = 1;
  uint16_t vertical_ROI_nums = 1;
  uint16_t horizontal_ROI_nums = 1;
  uint16_t vertical_ROI_nums_once = 1;
  uint16_t horizontal_ROI_nums_once = 1;
  uint32_t roi_interval_us = 0;
  uint32_t hdr_interval_time_us = 0;
  uint8_t multi_exposure_times = 1;
  uint32_t roi_time_step_us = 0;
};

// One function item of the device description (its register XML).
struct TXmlFuncItem {
  uint32_t Address = 0;
  int32_t Length = 0;
  int32_t CommandValue = 0;
  std::string AccessMode;
  std::string pValue;
};

class DeviceGige {
 public:
  using ConnectStatusCallback = std::function<void(bool connected, void* user)>;
  using StreamEventCallback = void (*)(int image_type, OV_STATE state, void* user);

  DeviceGige(int32_t& device_type, int32_t privilege_mode);
  ~DeviceGige();
  DeviceGige(const DeviceGige&) = delete;
  DeviceGige& operator=(const DeviceGige&) = delete;

  DeviceAttribute& get_device_attribute() { return attribute; }

  // Open, heartbeat, reconnection.
  OV_STATE open(const std::string& device_ip, int32_t& port, const std::string& local_ip);
  bool close();
  bool auth_ret(int32_t mode);
  OV_STATE auth_recon_ret(uint32_t selector);
  void set_connect_status_callback(ConnectStatusCallback cb, void* user);

  // Version gates and device information.
  bool get_device_base_info(bool all);
  bool get_device_info_extend(bool all);
  bool get_system_status(bool all);
  OV_STATE check_device_version();

  // Feature writes, image sizes, region of interest, ROI timing.
  OV_STATE enabled_capability(int32_t feature, uint32_t value);
  template <typename B, typename std::enable_if<std::is_same<B, bool>::value, int>::type = 0>
  OV_STATE enabled_capability(int32_t feature, B enable) {
    return enabled_capability(feature, static_cast<uint32_t>(enable ? 1 : 0));
  }
  bool get_current_image_size(DeviceImageSize& size, bool extended);
  OV_STATE set_roi_offset(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t image);
  void load_roi_timestamp_config();
  const RoiTimestampConfig& roi_timestamp_config() const { return roi_timestamp; }
  void set_stream_error_callback(StreamEventCallback cb, void* user) {
    stream_error_callback = cb;
    stream_error_user = user;
  }
  void report_stream_error(int image_type, OV_STATE state) {
    if (stream_error_callback) stream_error_callback(image_type, state, stream_error_user);
  }

  // Files through the TCP file channel, uploads by kind, firmware, and the
  // Nok6 UDP block protocol.
  int upload_tcp_file(const std::string& path, int file_type, int index);
  int download_file(const char* name, int kind, int index, bool raw);
  bool fetch_files(const std::string& path, int file_type);
  int upload_files(const std::vector<std::string>& files, int kind);
  int update_nok6_param_file(const std::string& path, int mode);
  int firmwareupgrade(const std::string& path);
  // Remote port of the Nok6 block protocol (tests move it off 8889).
  uint16_t nok6_port = 8889;
  // Pause after a finished Nok6 transfer while the camera applies it (s).
  int nok6_settle_s = 5;
  // Pause after a write that changes the image geometry (binning and the
  // like) while the camera applies it (ms).
  int geometry_settle_ms = 1000;

  // Side data: MSOP laser packets, IMU switching, laser-scan upload.
  int start_msop_stream();
  int stop_msop();
  bool deal_msop_data(const char* from, const unsigned char* data, int& length, SocketUdp* socket, void* user);
  // Callback and user pointer change as one pair; once this returns, the old
  // pair is no longer called on another thread (unless the caller runs in
  // another callback of the camera: see CallbackGate). The callback runs
  // with no lock held.
  void set_msop_callback(void (*callback)(MsopData*, void*), void* user);
  // True when the calling thread runs inside the host's IMU or laser-packet callback.
  bool in_side_callback() const { return msop_callback.runningHere() || (imu && imu->inCallback()); }
  int start_imu_stream(uint16_t acc_level, uint16_t angular_level);
  bool stop_imu();
  int send_laser_info(void* laser, unsigned size);
  bool imu_running() const { return is_imu_running; }

  // Register and parameter access.
  OV_STATE operate_register(const uint32_t& address, uint32_t& value, bool read, int32_t timeout);
  OV_STATE get_one_param(int32_t feature, uint32_t& value, bool cache_only);
  void get_config_params(std::unordered_map<int32_t, uint32_t>& out);
  bool update_params(const std::unordered_map<int32_t, uint32_t>& params);
  bool save_param(int32_t feature);
  float get_float_value(int32_t feature);
  OV_STATE set_float_value(int32_t feature, float value);
  float get_fps(int32_t image_type);

  // Sensor registers, user memory windows, custom id, identity and network settings.
  bool oper_custom_reg(int32_t sensor_type, int32_t direction, uint32_t address, uint32_t& value);
  bool oper_custom_mem(int32_t direction, uint32_t offset, uint8_t** data, uint32_t size, bool second_window);
  bool set_custom_id(const std::string& text);
  bool get_custom_id(std::string& text);
  bool set_camera_ipv4(const std::string& ip, const std::string& mask, const std::string& gateway);
  bool set_camera_info(const std::string& mac, const std::string& sn, const std::string& cameraid);
  OV_STATE operate_camera_intr(std::string& json, int32_t index, bool read);

  // Texts in device memory (GVCP memory, else the file channel) and the
  // device description package named by the first URL.
  int operate_file_from_devmem(unsigned address, std::string& text, bool read);
  bool get_zip_info(unsigned address);
  bool unzip_from_buff(const char* data, unsigned length, const char* entry);
  bool unzip_from_file(const char* path, const char* entry);
  bool unzip_file(const char* data, unsigned length, const char* entry);
  bool parse_xml_file();
  const std::map<std::string, TXmlFuncItem>& func_items() const { return xml_func_items; }
  const std::string& get_first_url() const { return first_url; }
  uint32_t get_zip_mem_addr() const { return zip_mem_addr; }
  uint32_t get_zip_mem_len() const { return zip_mem_len; }
  void set_work_dir(const std::string& dir) { work_dir = dir; }

  // Streams: one state, changed only by move() under state_mutex (see the
  // table in device_gige_stream.cpp). A start opens the stream with
  // stream_mutex held, then, in trigger mode 0, checks that frames of its
  // own epoch come without it: a stop, a reconnection or a close ends the
  // epoch and decides the start's outcome. start_stream does both.
  enum class StreamState : uint8_t { stopped, starting, streaming, stopping, reconnecting, closing };
  enum class StreamCall : uint8_t { start, checked, stop, stopped, lose, restart, regain, close, open, overheat };
  // Where the test probe is called (see stream_probe).
  enum class ProbePoint : uint8_t { moved, deciding };
  using StreamProbe = void (*)(void* user, ProbePoint point, StreamState state);
  struct StreamOpen {
    OV_STATE state = OV_SUCCESS;
    bool check = false;  // the stream awaits its check
    bool owner = false;  // this start checks; others wait for its outcome
    uint64_t epoch = 0;  // the epoch checked
  };
  StreamOpen open_stream(bool restart);
  // The check of the start `open` names: the owner pulls frames of its
  // epoch, the others wait for its outcome: OV_SUCCESS once frames came
  // (or a reconnection took the stream over), OV_E_NOT_RECEIVE_STREAM,
  // OV_E_FUNCTION_CALL_LOGIC_ERROR when stopped, OV_E_DEVICE_NOT_CONNECTED
  // when closed.
  OV_STATE check_stream(const StreamOpen& open);
  OV_STATE start_stream(bool restart);
  StreamState stream_state() const { return state_now.load(); }
  // The epoch of a host start whose check runs, 0 when none: state and
  // epoch read together (a move() publishes them one after the other).
  uint64_t starting_epoch() const {
    std::lock_guard<std::mutex> g(state_mutex);
    return cur_state == StreamState::starting ? cur_epoch : 0;
  }
  // The epoch of a streaming stream, 0 when it does not stream.
  uint64_t streaming_epoch();
  bool epoch_live(uint64_t epoch) const { return epoch_now.load() == epoch; }
  // True while a start's check runs.
  bool stream_checking() const { return state_now.load() == StreamState::starting; }
  // A close begins: every wait of the stream ends (outcome -13).
  void begin_close() { move(StreamCall::close); }
  // The host's notice that a reconnection's refresh is done.
  void regained() { move(StreamCall::regain); }
  // An over-temperature reading of a streaming camera.
  void overheated() { move(StreamCall::overheat); }
  // Receives, in order, every camera state (CameraStatus) the transitions
  // report; called under the state lock before the new state and epoch are
  // published, so it only stores (what it stores is seen by whoever sees
  // the new state).
  void set_camera_state_sink(std::function<void(int32_t)> sink) {
    std::lock_guard<std::mutex> g(state_mutex);
    camera_state_sink = std::move(sink);
  }
  bool set_start_param();
  void get_stream_enable_status();
  bool stop_stream();
  void clear_buf_data();
  void clear_img_data(TImgData* record);
  void clear_h264_buf_data();
  void thread_process_h264() {}
  bool set_h264_param() { return true; }

  // GVSP reception.
  bool deal_gvsp_data(const char* from, const unsigned char* data, int& length, SocketUdp* socket, void* context);
  // Starts a block in the record's next slot; returns the block's sequence.
  uint64_t set_imgdata_buf(std::unique_ptr<TImgData>& holder, uint32_t height, uint32_t width, uint64_t size,
                           uint64_t block_id, uint16_t payload_type, uint32_t pixel_format, int32_t packet_size,
                           size_t header_length = 20, const Data::LeaderValues& leader = Data::LeaderValues());
  static int HandleTolerantPacketLoss(Data& data, int image_type, int32_t bytes_per_packet, int32_t tolerated);
  void notify_stream_event(int image_type);
  StreamEvent* get_stream_event(int image_type);

  // Frames.
  // One frame over the private capture channel: 0 with its bytes in `out`,
  // -21 when none completed, -1 for socket, address or register failures.
  int CaptureOnce(int image_type, std::vector<uint8_t>& out);
  priprotocal::ImageFrameParser capture_parser;

  // The next frame of the stream's epoch `epoch` (0: the current one, which
  // must be streaming); OV_E_FUNCTION_CALL_LOGIC_ERROR once that epoch ends.
  OV_STATE get_one_frame(int timeout_ms, uint64_t epoch = 0);
  // Depth wait of a frame: the time-out, or with -1 one frame period at the measured rate plus 50 ms.
  static int frame_wait(int timeout_ms, float fps);
  // Unanswered beats before a reconnection: heart_time / 1500 rounded up, 7 when it could not be read.
  static int heartbeat_limit(bool read_ok, uint32_t heart_time_ms);
  bool get_data_ex(TImgData& record, Data& out);
  bool get_img_data_ex(int image_type, Data& out);
  bool get_img_data(uint8_t*& data, int& width, int& height, int image_type, uint32_t& pixel_format,
                    uint16_t& payload_type);
  bool get_rgb_data(H264Data*& out, bool decoded);

  // Microseconds a stream socket of `datagram`-byte datagrams, granted
  // `buffer_bytes` of receive buffer, lets datagrams gather after each batch:
  // fewer wake-ups for standard-size datagrams; none for jumbo ones (a pause
  // gathers few of them and its own wake-up costs as much), nor where the
  // buffer could not hold a pause at 10 Gbit/s.
  static unsigned stream_batch_pause(int buffer_bytes, uint32_t datagram) {
    return buffer_bytes >= (4 << 20) && datagram <= 1500 ? 300 : 0;
  }

  // State seen by tests and the device interface.
  // A reconnection rewrites what the camera reports (texts, MAC, handle,
  // calibration, status words, encoding, rotation) on the heartbeat thread:
  // other threads copy it under the lock. The unlocked reference serves what
  // only an open sets (addresses, configuration path) and tests.
  DeviceInfo& info() { return device_info; }
  DeviceInfo info_copy() const {
    std::lock_guard<std::mutex> g(info_mutex);
    return device_info;
  }
  template <typename T>
  T info_value(T DeviceInfo::*field) const {
    std::lock_guard<std::mutex> g(info_mutex);
    return device_info.*field;
  }
  bool opened() const { return is_opened; }
  // The host's stream is on: starting, streaming or being restored by a
  // reconnection (a stop is needed before settings that change frames).
  bool streaming() const {
    const StreamState s = state_now.load();
    return s == StreamState::starting || s == StreamState::streaming || s == StreamState::reconnecting;
  }
  bool reconnecting() const { return is_reconnecting; }
  // A close or a new open ends the heartbeat thread.
  bool heartbeat_ending() const { return closing() || heartbeat_stop; }
  bool closing() const { return state_now.load() == StreamState::closing; }
  uint32_t real_data_size() const { return gvsp_real_data_size_; }
  int frame_loss(int image_type) const { return frame_loss_count[image_type & 15].load(); }
  // A frame received whole yet dropped by the host (no free frame to take it).
  void count_frame_loss(int image_type) { ++frame_loss_count[image_type & 15]; }
  uint64_t truncated_datagrams() const;
  TImgData* record(int image_type);
  uint32_t stream_channels() const { return stream_channel_count; }
  uint32_t device_code_value() const { return device_code; }
  std::shared_ptr<GVCP> control() { return gvcp; }
  // The IMU receiver and its settings (started and stopped with the device's IMU stream).
  IMU& imu_receiver() { return *imu; }
  DeviceImuOption& imu_settings() { return imu_option; }
  void set_imu_running(bool running) { is_imu_running = running; }
  bool tof_sensor_missing() const { return status_word(24) != 0; }
  bool rgb_sensor_missing() const { return status_word(25) != 0; }
  int32_t last_error_code() const { return last_error.load(); }

  std::atomic<bool> auto_reconnect{true};
  std::atomic<bool> sync_frame{false};
  uint32_t gvsp_packet_size = 1500;
  uint32_t max_tolerant_lost_packets = 5;

 private:
  friend struct DeviceGigeTestAccess;
  friend struct GvspSteps;  // the steps of deal_gvsp_data
  // Test probe (set through DeviceGigeTestAccess, null otherwise): called
  // after each applied stream transition and as a start's check is about to
  // decide its outcome, on that thread, with state_mutex free (stream_mutex
  // may be held). A test holds a step there to force an interleaving.
  std::atomic<StreamProbe> stream_probe{nullptr};
  std::atomic<void*> stream_probe_user{nullptr};
  void probe(ProbePoint point, StreamState state) {
    if (StreamProbe f = stream_probe.load()) f(stream_probe_user.load(), point, state);
  }
  // Receive threads keep their block state per device: a thread that starts
  // serving another device (or a new one at the same address) starts afresh.
  static uint64_t next_recv_key();
  const uint64_t recv_key = next_recv_key();
  OV_STATE connect_step(const std::string& candidate);
  // Writes 0 to every privilege register auth_ret took (the vendor register
  // when privilege_mode is not 0, then the one own_privilege_register names);
  // the result has a bit set for each write that failed.
  enum : unsigned { kVendorReleaseFailed = 1, kControlReleaseFailed = 2 };
  unsigned give_back_privilege(int timeout_ms);
  void release_privilege_after_failure(const char* text);
  void thread_heartbeat();
  void reconnect_func();
  // Opens a stream socket on the port the record keeps in `port` (0: any),
  // and stores the port it got there.
  bool openStreamSocket(int channel, const std::string& local, int32_t DeviceInfo::*port, unsigned wait);
  // Opening and stop with stream_mutex held: it orders them with the
  // reconnection, which closes and reopens the same sockets.
  StreamOpen open_stream_locked(bool restart);
  bool stop_stream_locked();
  // Up to `ms`, less once `epoch` ends; true when it did not.
  bool stream_pause(int ms, uint64_t epoch);
  // The one place the stream state changes (under state_mutex): applies
  // `call` to the state as the table says, records the outcome of the
  // epoch it ends, reports the camera state and wakes the waits.
  struct StreamMove {
    bool applied = false;  // the call changed the state
    StreamState from = StreamState::stopped;
    StreamState to = StreamState::stopped;
    uint64_t epoch = 0;  // the epoch after the call
    OV_STATE result = OV_SUCCESS;
  };
  StreamMove move(StreamCall call, uint64_t epoch = 0, OV_STATE result = OV_SUCCESS);
  void end_epoch_locked(OV_STATE outcome);
  // The outcome of a start's or a restart's epoch, once it ended.
  OV_STATE await_outcome(uint64_t epoch);
  // Stream sockets closed and the camera told to stop (stream_mutex held).
  void stop_camera_locked();
  // After a reconnection took the privilege again: device information,
  // the streams and IMU restarted, the host told; false to try again.
  bool resume_after_reconnect();
  // One heartbeat: reads the privilege register (its value into `value`).
  int beat(uint32_t& value);
  // Runs `work` while another thread beats every heartbeat period, so that
  // the camera keeps the privilege however long `work` takes.
  bool beating_while(const std::function<bool()>& work);
  bool collect(int image_type, TImgData* record, int timeout, uint32_t& frame_id, bool& frame_id_set,
               uint64_t epoch);
  bool wait_depth(TImgData* record, int wait_ms, int trigger_mode, uint32_t& frame_id, bool& frame_id_set,
                  uint64_t epoch);
  std::unique_ptr<TImgData>& holder(int image_type);
  uint32_t cached(int32_t feature, uint32_t fallback);
  std::string id() { return device_info.getString(); }

  // Calibration floats of the device information, chosen per call.
  using InfoFloats = float* (*)(DeviceInfo&);
  void read_calibration(uint32_t address, size_t bytes, InfoFloats out, const char* label);
  bool open_tcp_file(SocketTcp& tcp);
  // Stores into the device information: only values already read, never a
  // request to the camera, a log line or a callback under the lock.
  template <typename F>
  void edit_info(F&& store) {
    std::lock_guard<std::mutex> g(info_mutex);
    store(device_info);
  }
  int32_t status_word(int index) const {
    std::lock_guard<std::mutex> g(info_mutex);
    return device_info.status_words[index];
  }

  DeviceInfo device_info;
  mutable std::mutex info_mutex;
  RoiTimestampConfig roi_timestamp;
  StreamEventCallback stream_error_callback = nullptr;
  void* stream_error_user = nullptr;
  std::atomic<int32_t> last_error{0};
  bool is_opened = false;
  std::atomic<bool> is_imu_running{false};
  // Set by a start (also the reconnecting one) while a frame thread reads them.
  std::atomic<bool> enable_rgb{false};
  std::atomic<bool> enable_depth{false};
  std::atomic<bool> enable_amp{false};
  std::atomic<bool> enable_raw{false};
  std::atomic<bool> enable_algor{false};
  std::atomic<bool> enable_dtof{false};
  // The connection's reconnection runs (the heartbeat's; the stream's part
  // is the reconnecting state).
  std::atomic<bool> is_reconnecting{false};
  std::atomic<int32_t> sock_err_cnt{0};
  std::atomic<int32_t> heartbeat_fail_cnt{0};
  DeviceAttribute attribute;
  float device_temperature = 0, sensor_temperature = 0, apd_temperature = 0, apd_voltage = 0, tof2_temperature = 0;
  ConnectStatusCallback connect_status_callback;
  void* connect_status_user = nullptr;
  // Read again by a reconnection while exports start streams.
  std::atomic<uint32_t> gvcp_capability{0};
  std::atomic<uint32_t> primary_app_port{0};
  std::atomic<uint32_t> stream_channel_count{0};
  std::atomic<uint32_t> stream_channel_capability{0};
  std::atomic<uint32_t> message_channel_capability{0};
  uint32_t ccp_value = 0;
  std::atomic<uint32_t> heart_time{0};  // read by the heartbeat thread and by callers
  std::atomic<uint32_t> gvsp_real_data_size_{1472};
  int32_t privilege_mode = 0;
  uint32_t stall_error_limit = 10;
  uint32_t start_frame_wait_count = 8;
  std::atomic<bool> heartbeat_stop{false};
  DeviceImuOption imu_option;
  std::shared_ptr<GVCP> gvcp;
  std::shared_ptr<IMU> imu;
  SocketUdp stream_sockets[5];
  int32_t stream_channel_ids[5] = {0, 0, 0, 0, 0};
  std::atomic<int32_t> frame_loss_count[16] = {};
  std::string work_dir;
  OV_RWLock param_lock;
  std::unordered_map<int32_t, uint32_t> param_cache{10};
  // 2-D colour, depth, amplitude, raw, algorithm output, dToF.
  std::unique_ptr<TImgData> img_data[6];
  // The same records for readers on other threads; a record is created once
  // by a receive thread and freed only by close after those threads ended.
  std::atomic<TImgData*> img_ptr[6] = {};
  std::mutex records_mutex;
  std::thread heartbeat_thread;
  std::mutex open_mutex;
  // Orders the socket work of starts, stops and the reconnection.
  std::mutex stream_mutex;
  bool camera_sending = false;  // the camera was told to stream (stream_mutex)
  // The stream state and its epoch (state_mutex; mirrored for readers);
  // the outcomes of the last epochs ended; the camera state reported last.
  mutable std::mutex state_mutex;
  std::condition_variable state_cv;
  StreamState cur_state = StreamState::stopped;
  uint64_t cur_epoch = 0;
  int32_t last_report = -1;
  std::atomic<StreamState> state_now{StreamState::stopped};
  std::atomic<uint64_t> epoch_now{0};
  struct Outcome {
    uint64_t epoch = 0;
    OV_STATE state = OV_SUCCESS;
  };
  Outcome outcomes[8];
  std::function<void(int32_t)> camera_state_sink;
  std::mutex reconnect_mutex;
  std::vector<uint8_t> data_window_buf;
  std::vector<uint8_t> user_window_buf;
  std::mutex rgb_frames_mutex;
  std::queue<std::shared_ptr<H264Data>> rgb_frames;
  std::mutex rgb_list_mutex;
  std::vector<std::vector<uint8_t>> rgb_list;
  std::mutex rgb_data_mutex;
  H264Data rgb_data;
  StreamEvent stream_events[16];
  uint32_t device_code = 0;

  // Device description (see get_zip_info).
  bool get_xml_funname(const std::string& name, std::vector<std::string>& out);
  bool get_xml_funparam(const std::string& name, TXmlFuncItem& item);
  bool extract_entry(ovzip::zip_t* zip, const char* entry, const char* read_error);
  OV_STATE file_channel_state(int result, int file_type);
  bool open_file_channel(SocketTcp& tcp, unsigned address);
  std::string first_url;
  uint32_t zip_mem_addr = 0;
  uint32_t zip_mem_len = 0;
  std::shared_ptr<pugi::xml_document> xml_doc;
  std::map<std::string, TXmlFuncItem> xml_func_items;

  // Side data; the sockets go first at destruction, their receive threads
  // ending before the callback pair they read.
  CallbackSlot<MsopData> msop_callback;
  std::unique_ptr<SocketUdp> msop_socket;
  std::unique_ptr<SocketUdp> laser_socket;
};

}  // namespace ZTAPI
