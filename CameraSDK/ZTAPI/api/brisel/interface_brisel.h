// Device interface of the Brisel camera family: one TCP command channel to
// the device (port 8088) carrying short command codes, reply states and
// fixed-length data blocks; a heartbeat thread keeps it alive and reconnects.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_pool.h"
#include "interface_base.h"
#include "spdlog_stream.h"

// Info lines of the exchange steps are composed only when they are written.
#define BS_LOG_I                                 \
  if (!::ZTAPI::LogEnabled(::ZTAPI::LOG_INFO)) { \
  } else                                         \
    LOG_I

namespace ovwire {
namespace brisel {
class AlgoAssembler;
template <typename T>
struct DefaultInitAllocator;
}  // namespace brisel
}  // namespace ovwire

namespace ZTAPI {

class SocketUdp;

// Sends ":" (close) on an open descriptor, closes it and sets it to -1.
void InternelClose(int& fd);
void InternelClose(std::atomic<int>& fd);
// Length of an open input file; the read position goes back to the start.
int64_t getFileSize(std::ifstream& file);

class InterfaceBrisel : public InterfaceBase {
 public:
  InterfaceBrisel();
  ~InterfaceBrisel() override;

  int GetDeviceInfo(DeviceInfo& out) override;
  int OpenDevice(std::string& ip, int& port, OV_DEVICE_TYPE& type, std::string& local_ip, bool flag,
                 int privilege) override;
  void Close() override;
  bool IsOpened() override;
  bool IsStarted() override;
  int SetIntValue(int id, int value) override;
  int GetIntValue(int id, OvIntValueInfo* info, bool cached) override;
  int SetFloatValue(int id, float value) override;
  int GetFloatValue(int id, OvFloatValueInfo* info, bool cached) override;
  int SetBoolValue(int id, bool value) override;
  int GetBoolValue(int id, bool* value, bool cached) override;
  int SetStringValue(int id, const char* text) override;
  int GetStringValue(int id, char** text) override;
  int SetCmd(int id) override;
  int SetRoIOffset(int offset_x, int offset_y, int width, int height, int unused) override;
  int OperCustomMem(int mode, unsigned offset, unsigned char** data, unsigned& length, bool flag) override;
  int UpLoadFiles(const std::vector<std::string>& files, OV_UPLOAD_FILE_TYPE type) override;
  void RegisterStatusCallback(OvStatusCallback callback, void* user) override;
  void UnRegisterStatusCallback() override;
  std::string& GetLastError() override;

  // Streaming and images.
  int Start() override;
  void Stop() override;
  int GetPtrValue(int id, void** out) override;
  int SaveXYZ(const std::string& path) override;
  int RegistCallback(OvFrameCallback callback, void* user) override;
  void UnRegistCallback() override;
  bool InOwnCallback() override;
  int GetXYZ(float** out);
  int GetColor(unsigned char** out, bool jpeg);
  // The frame thread of start number `run`: it ends once that start is over.
  void ContinueThread();
  // One cycle of the frame thread for start `run`: trigger, and hand a
  // complete frame to the callback (`held` shares the frame meanwhile).
  void frameCycle(uint64_t run, FrameInfo& delivered, FrameIdRecord& delivered_id, FrameRef& held);
  // Datagram callback of the algorithm-image receive: true once the image is
  // complete; throws std::out_of_range for a piece beyond the image.
  bool on_recv_algo_image(const char* remote, const unsigned char* data, int& length, SocketUdp* socket, void* user);
  // Size of the last algorithm image handed out.
  size_t AlgoImageSize();
  bool Streaming() const { return m_started.load(); }
  // How long one algorithm-image receive waits for its pieces.
  unsigned algo_timeout_ms = 2000;

  void SetDeviceInfo(std::string& camera_id, std::string& mac, uint64_t& handle);
  // The address the device has now, for an object that is not opened (its
  // set-IP answers are taken only from there or from the new address).
  void SetAddress(const std::string& ip) { dev_info.ip = ip; }
  int SetCameraInfo(std::string new_ip, std::string netmask, std::string gateway, std::string unused_a,
                    std::string unused_b, std::string camera_id);
  int FirmwareUpgrade(const std::string& path);
  int upload_tcp_file(const std::string& path, int file_type, int argument);
  int InitParams();
  void init_params_capility();
  void init_func_capility();
  // Takes both capability texts as the device sent them and parses them.
  void ParseCapabilityTexts(const std::string& param_text, const std::string& func_text);

  // Command channel primitives: 0 or a negative state.
  int SendCmd(int code);
  int RevCmd();
  int RevCmdLongTime(uint64_t timeout_ms);
  int SendData(const void* data, int64_t length);
  int RevData(void* buffer, int64_t length, uint64_t timeout_ms);
  void cleanSocketBuff();
  // The command lock of one exchange: taken by check and held until the
  // exchange's last byte, so the heartbeat never talks in between.
  using CommandLock = std::unique_lock<std::recursive_mutex>;
  // Precondition of an exchange; on 0 `exchange` holds the command lock.
  int check(int code, bool wait, CommandLock& exchange);
  void setBlockMode(int fd, bool non_blocking);

  float GetTemperature();
  int SetStringValue_64(int id, const char* text);
  int SetStringValue_3072(int id, const char* text);
  int GetStringValue_3072(int id, char** text);
  int SetIntValue_inner(int id, int value);
  int GetIntValue_inner(int id, int* value);
  // Re-reads the image sizes and replaces the image buffers; -11 when the
  // buffers cannot be made (sizes and buffers then stay as they were).
  int update_size();

  void HeartBeatThread();

  // Image sizes and buffers as update_size left them.
  struct ImageSizes {
    int64_t depth_width, depth_height, amp_channels, rgb_width, rgb_height, rgb_channels, raw_width, raw_height;
  };
  ImageSizes Sizes();
  std::shared_ptr<std::vector<float>> RayTable() { return m_ray_table; }
  std::string FilterJson();
  int32_t TriggerMode() const { return m_trigger_mode.load(); }
  int32_t BitDepth() const { return m_bit_depth.load(); }
  void SetStarted(bool started) { m_started.store(started); }

  uint64_t long_cmd_timeout_ms = 4000;

 private:
  enum class Block { Int, Bool, Text64, Text3072 };
  int64_t nowNs() const;
  void touch() { m_last_activity.store(nowNs()); }
  void setError(const std::string& text);
  void setErrnoText(const char* label, int err);
  void appendError(const std::string& text);
  void failPause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
  const char* codeName(int code);
  std::shared_ptr<std::recursive_mutex> cmdMutex();
  // Sets the camera state and reports it to the status callback.
  void notifyStatus(int32_t code, bool refresh_time);
  // Hands a copy of `status` to the status callback, with every library lock
  // of the calling thread released.
  void reportStatus(const CameraStatus& status);
  int setExchange(int id, const void* data, int64_t length);
  int getExchange(int id, void* data, int64_t length);
  int filterIntEdit(int id, int value);
  int recvState(bool long_mode, uint64_t timeout_ms);
  std::string errorText();
  int pullExchange(int code, void* data, int64_t length);
  int ensureBuffers(int64_t need, int64_t have_bytes, const char* name);
  int fetchPart(int id, const char* name, void** out, int64_t start_ns);
  int fetchCalibration(int id, void** out);
  int fetchAlgorithm(void** out, int64_t start_ns);
  int frameRecord(void** out);
  // The frame parts are pulled into (made when none), and the one a getter
  // of a frame callback reads when a later trigger took another.
  Frame* pullFrame();
  int ownPart(Frame& own, int id, void** out);
  bool startFrame();
  void countFrames(int id);
  void logFetchTime(const char* name, int64_t start_ns);
  int writePoints(std::string ext, std::ofstream& file);

  std::atomic<int> sock_fd{-1};
  std::atomic<bool> closed{true};
  std::atomic<bool> heartbeat_busy{false};
  std::atomic<bool> link_error{false};
  std::atomic<bool> params_ready{false};
  std::string device_message;
  DeviceInfo dev_info;
  std::atomic<int64_t> m_last_activity{0};
  // Held by the heartbeat for a keep-alive or probe and by a caller for a
  // whole exchange (recursive: an exchange may read the sizes it changed).
  std::shared_ptr<std::recursive_mutex> cmd_mutex;
  std::mutex error_mutex;
  std::recursive_mutex feature_mutex;
  std::atomic<int> last_cmd{0};

  std::atomic<bool> m_frame_ready{false};
  std::atomic<bool> m_started{false};
  std::atomic<int32_t> m_trigger_mode{1};
  std::atomic<int32_t> m_bit_depth{8};
  std::string m_algorithm_version;
  // 63 kept bytes and a zero byte, so the text always ends.
  char m_quality_sign[64] = {};
  std::string m_filter_json;
  std::mutex m_filter_mutex;
  int64_t m_depth_height = 0, m_depth_width = 0, m_amp_channels = 3;
  int64_t m_rgb_height = 0, m_rgb_width = 0, m_rgb_channels = 0;
  int64_t m_raw_height = 0, m_raw_width = 0;
  std::map<int, int> m_bool_state;
  std::atomic<float> m_depth_fps{0.f}, m_amp_fps{0.f}, m_rgb_fps{0.f};
  std::atomic<float> m_device_temperature{0.f}, m_laser_temperature{0.f};
  std::atomic<bool> m_depth_fetched{false}, m_amp_fetched{false}, m_rgb_fetched{false}, m_algor_fetched{false};
  // Frames: the parts pulled after a trigger go into m_frame (under
  // feature_mutex), a frame of the pool taken at the trigger, each part once;
  // a frame callback holds a share of the frame it was handed, whose parts
  // are then never written again.
  FramePool m_pool{kCameraFrames};
  FrameRef m_frame;
  std::shared_ptr<std::vector<float>> m_ray_table;  // replaced, never rewritten
  std::string m_param_cap_text, m_func_cap_text;
  // Keeps the connection and reconnects: started by the open, stopped and
  // joined by the close (or the next open, or the destruction).
  OwnedThread m_heartbeat;
  std::unique_ptr<SocketUdp> m_udp;
  // Sizes the image buffers were made for (update_size).
  ImageSizes m_buffer_sizes{};
  // The one frame thread: started by the first Start, idle while stopped,
  // joined by a Stop from outside the camera's callbacks and by the close.
  OwnedThread m_frame_thread;
  // Number of the current start (each Stop ends one), and of the start the
  // frame thread still serves (0: none).
  std::atomic<uint64_t> m_stream_run{0};
  std::atomic<uint64_t> m_live_run{0};
  std::unique_ptr<ovwire::brisel::AlgoAssembler> m_algo;
  void* m_decode_handle = nullptr;
  // The host's frame and status callbacks; called with no library lock held.
  CallbackSlot<FrameInfo> m_frame_slot;
  CallbackSlot<CameraStatus> m_status_slot;
};

}  // namespace ZTAPI
