// Device interface of GigE-class cameras. The parameter half (opening,
// capability tables, feature writes, files and registers) lives in the
// interface_gige*.cpp files here; the image half (frame pipeline, callbacks,
// pointer features) adds its operations to the same class.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device_gige.h"
#include "frame_pool.h"
#include "interface_base.h"
#include "lib_loader.h"

namespace ZTAPI {

// Camera model of one image as the depth-processing library takes it.
struct OvIntrinsicParameters {
  int32_t width = 0;
  int32_t height = 0;
  float intrinsic[9] = {};
  int32_t distortion_model = 0;  // 5, 14 pinhole; 15 fisheye
  float* distortion = nullptr;   // into the array the record was built from
  uint8_t distortion_count = 0;
};

// Host-side processing set-up of the image half.
struct ImageProcessInfo {
  int32_t tof_width = 0;
  int32_t tof_height = 0;
  int32_t rgb_width = 0;
  int32_t rgb_height = 0;
  uint32_t tof_process_flag = 0;
  uint32_t rgb_process_flag = 0;
  ProcessMark process_mark{};
  OvIntrinsicParameters tof_intrinsic;
  OvIntrinsicParameters tof_raw_intrinsic;
  OvIntrinsicParameters rgb_intrinsic;
  float tof_intrinsic_array[18] = {};
  float rgb_intrinsic_array[18] = {};
  float tof_calib_array[18] = {};
  float extrinsic_array[12] = {};
  float imu_extrinsic_array[12] = {};
  float tof_raw_array[18] = {};
  float rgb_raw_array[18] = {};
  float tof_new_array[18] = {};
  float rgb_new_array[18] = {};
  int32_t tof_channels = 1;
  int32_t rgb_channels = 3;
  int32_t xyz_coordinate = 0;
  int32_t xyz_unit = 0;
};

// Fills the camera matrix and distortion view of `out` from an 18-float
// array (fx, fy, cx, cy, coefficients); model 0 is chosen from the array.
void ConvertIntrinsic(float* array, int model, OvIntrinsicParameters& out);

// Stores captured bytes as the whole file; false (with an error line) when
// the buffer is empty or any byte could not be written.
bool writeBufferToFile(const std::vector<uint8_t>& buffer, const std::string& path);

class InterfaceGige : public InterfaceBase {
 public:
  InterfaceGige();
  ~InterfaceGige() override;

  // Lifecycle.
  void init();
  int OpenDevice(std::string& address, int& port, OV_DEVICE_TYPE& type, std::string& local_address, bool flag,
                 int privilege) override;
  int update_deviceinfo();
  void reconnect_func(bool connected, void* user);
  void update_connect_status();
  // The device's sink of camera states (under its state lock): stores the
  // state, queues it for the status callback, and marks the connection
  // lost with state 3.
  void reportCameraState(int32_t state);
  int GetDeviceInfo(DeviceInfo& out) override;
  void Close() override;
  bool IsOpened() override;
  bool IsStarted() override;
  int GetLastErrorCode() override;
  int GetErrorCodeRegister(int& code) override;
  int SetParamPath(const std::string& path) override;
  int SaveJsonConf() override;
  void preload_roi_timestamp_config();
  bool GetHardwareSupport(int kind);
  int InitNok6Param();

  // Capability tables.
  void put_int_cap(int id, int min, int max, int cur, bool available);
  void put_float_cap(int id, float min, float max, float cur, bool available);
  void InitCapilityList();
  void InitParamCapbility();
  // Steps of InitParamCapbility.
  void put_param_defaults();
  void read_param_capability_text();
  void derive_param_capabilities();
  void put_param_fallbacks();
  void put_roi_and_rate_capabilities();
  void InitFuncCapbility();
  void InitFilterCapbility();

  // Capability writes and size refresh.
  int SetCapability(int type, unsigned value);
  int EnabledCapability(int type, bool enable);
  int UpdateParams(bool first, int reason);
  // Up to five seconds for a frame to bring a new 3-D size (cameras whose
  // size cannot be read while they stream), with the interface lock
  // released; over once the size changes or the camera closes.
  void awaitFrameSize();

  // Typed feature access.
  int SetIntValue(int id, int value) override;
  // Steps of SetIntValue.
  static const char* filterKeyOf(int id);
  int set_filter_level(int id, const char* filter_key, int value, OvIntValueInfo& entry);
  unsigned device_param(int feature);
  int int_prerequisite(int id, const char* name);
  int apply_int(int id, int value, OvIntValueInfo& entry);
  int load_params_group(int value);
  int set_2d_output_format(int value, OvIntValueInfo& entry);
  int set_imu_level(int id, int value, OvIntValueInfo& entry);
  int GetIntValue(int id, OvIntValueInfo* out, bool cached) override;
  int SetFloatValue(int id, float value) override;
  int GetFloatValue(int id, OvFloatValueInfo* out, bool cached) override;
  int SetRoIOffset(int x, int y, int width, int height, int type) override;
  int SetBoolValue(int id, bool value) override;
  int GetBoolValue(int id, bool* out, bool cached) override;
  int SetStringValue(int id, const char* text) override;
  int GetStringValue(int id, char** out) override;
  int SetCmd(int id) override;

  // Special text commands.
  int SpecialControl(const std::string& command, void* value, int timeout) override;
  // Steps of SpecialControl; row is the command's place in its table.
  int special_guard(const std::string& command, void* value);
  bool special_mode_allows(int row, const std::string& cmd, void* value);
  int run_special(int row, const std::string& cmd, void* value, int timeout);
  int special_obstacle_io(void* value, int timeout);
  int special_obstacle_mode(const std::string& cmd, void* value, int timeout);
  int special_obstacle_index(const std::string& cmd, bool write, void* value, int timeout);
  int special_mem_write(const std::string& cmd, unsigned address, const void* data, size_t size, const char* label);
  int special_map_name(const std::string& cmd, void* value);
  int special_app_command(const std::string& cmd, void* value);
  int special_app_command_by_name(const std::string& json);
  bool special_trigger_ready(uint32_t& mode);
  int special_trigger_read(const std::string& cmd, int id, void* value);

  // Files, registers and firmware.
  int SetJsonString(const std::string& json);
  int SetConfigJsonParams(int id, const std::string& json);
  std::string& GetFileFromDeviceByMem(int id);
  int GetFileFromDeviceByTcp(int kind, const char* path, bool tcp_v2);
  int FirmwareUpgrade(const std::string& path);
  int SetCameraInfo(std::string address, std::string mask, std::string gateway, std::string mac, std::string serial,
                    std::string camera_id);
  int GetConfigParams(std::unordered_map<int32_t, uint32_t>& params);
  int GetOneParam(int id, unsigned& value);
  int OperCustomReg(int sensor_type, int mode, unsigned& reg, unsigned& value) override;
  int OperCustomMem(int mode, unsigned start, unsigned char** data, unsigned& size, bool user_area) override;
  int UpLoadFiles(const std::vector<std::string>& files, OV_UPLOAD_FILE_TYPE type) override;
  int SetRegValue(unsigned& reg, unsigned& value) override;

  // Host processing set-up.
  int init_process_mv_up(const std::string& version_suffix);
  int update_process_mv_up();
  int update_image_process_info(bool init, int reason);
  // Steps of update_image_process_info.
  int init_nok6_params();
  uint32_t set_stage_flags();  // the align mode
  int check_process_functions();
  void set_raw_intrinsic_size();
  int load_calibration();
  int init_calibration_from_json(const std::string& calib);
  int init_calibration_from_device();
  int init_rgb_calibration_from_device();
  int init_roi_and_binning();
  // Size (from the library when size_from_library) and intrinsics of one
  // processed image; sel is an IMAGE_SELECT.
  int output_geometry(int sel, uint32_t flags, bool rgb, bool size_from_library, int32_t& w, int32_t& h, float* array,
                      int& model);
  void use_current_3d_size();
  int update_tof_output(uint32_t align);
  int update_rgb_output(uint32_t align);
  int update_extrinsic();

  // The least of the image half the parameter half needs; the frame pipeline
  // and callbacks replace or extend these.
  void set_stream_process_error(int image_type, OV_STATE state);
  void clear_stream_process_error(int image_type);
  OV_STATE get_stream_process_error(int image_type);
  int RegistCallback(OvFrameCallback callback, void* user) override;
  void UnRegistCallback() override;
  void sync_frame_work();
  // True when the calling thread runs inside one of this camera's host
  // callbacks (frame, status, IMU, laser packets).
  bool InOwnCallback() override;
  // From atomics alone: a reconnection's refresh holds the interface mutex
  // for seconds, and a state query must not wait for it.
  int GetConnectState(bool* out) override;
  void RegisterStatusCallback(OvStatusCallback callback, void* user) override;
  void UnRegisterStatusCallback() override;
  int Undistort(float* table, const OvIntrinsicParameters& intrinsic);

  // One frame over the device's private capture channel.
  int CaptureOnce(int image_type, std::vector<uint8_t>& bytes) override;

  // Frame partition: the depth, amplitude, 2-D and algorithm parts of the
  // received frame into the interface's buffers.
  bool partitionData();
  bool partitionDataByType(int type);
  bool partitionDepth();
  bool partitionAmp();
  bool partitionRgb();
  bool partitionAlgor();
  // The raw and dToF blocks that came with the frame just taken, kept with the work frame.
  void partitionSide();
  bool partitionDepth2(const uint8_t* data, int width, int height, uint32_t pixel_format, uint16_t payload_type,
                       uint64_t length = UINT64_MAX);
  bool partitionAmp2(const uint8_t* data, int width, int height, uint32_t pixel_format, uint16_t payload_type,
                     uint64_t length = UINT64_MAX);
  bool partitionRgb2(const uint8_t* data, int width, int height, uint32_t size, uint16_t payload_type);
  bool partitionAlgor2(const uint8_t* data, int width, int height, uint32_t pixel_format, uint16_t payload_type,
                       uint64_t length = UINT64_MAX);

  // The frame partition writes into (taken from the pool when there is none).
  Frame* workFrame();
  // A frame of the pool for the next take (false, the loss counted, when
  // every frame is held), and its publication with the processing's result
  // (of the 3-D and/or 2-D parts the pull took).
  bool beginFrame();
  void publishWork(int state, bool three_d = true, bool two_d = true);

  // Acquisition: streams and frames on request.
  int Start() override;
  void Stop() override;
  // Frame outputs: pointer features and the frame record.
  int GetPtrValue(int id, void** out) override;
  // Steps of GetPtrValue.
  bool ptr_frame_taken(int check, const char* name);
  int ptr_of(int id, void*& p);
  int ptr_image(int id, void*& p);
  int ptr_intrinsic(bool rgb, void*& p);
  int ptr_algorithm_output(void*& p);
  int ptr_new_intrinsic(bool rgb, void** out);
  int ptr_raw_or_dtof(bool raw, void*& p);
  int ptr_dtof_points(void*& p);
  // Points of the processed depth image, and their files.
  bool GetXYZ(float*& out, int& width, int& height, int& count);
  int SaveXYZ(const std::string& path) override;
  bool GetImgShortData(uint16_t*& out, int& width, int& height, int type);
  bool GetImgData(uint8_t*& out, int& width, int& height, int type);
  // Points with intensity, ROI index and exposure time (OV_PTR_XYZIRT_DATA).
  int GetXYZIRT(void** out);

  // Side data: laser packets and IMU samples to user callbacks.
  int StartMsop() override;
  void StopMsop() override;
  int RegisterImuDataCallback(void (*callback)(OvImuData*, void*), void* user) override;
  void UnRegisterImuDataCallback() override;
  int RegisterMsopDataCallback(void (*callback)(MsopData*, void*), void* user) override;
  void UnRegisterMsopDataCallback() override;
  int GetNewFrame(int timeout);
  int GetNewFrame3D(int timeout);
  int GetNewFrame2D(int timeout);

  // Host processing of a taken-apart frame; results are OV_STATE values.
  int ProcessData();
  int ProcessImage();
  int ProcessImage3D();
  int ProcessImage2D();
  int ProcessNok6Image();

  DeviceGige* device() { return m_device.get(); }

  // --- members ---
  // A taken frame's partition, processing and publication, and every write
  // of the processing state they read (sizes, stage flags, the library
  // handle's set-up, the device's information after a reconnect), exclude
  // each other; the point getters hold it while they read the library's
  // cloud. Taken after the interface mutex and the capability tables'
  // mutexes, before a frame's `derived`; recursive, as a reconnect's
  // refresh runs the size refresh.
  std::recursive_mutex m_frame_work_mutex;
  std::recursive_mutex m_3d_mutex;
  std::recursive_mutex m_2d_mutex;
  std::recursive_mutex m_pcl_mutex;
  std::recursive_mutex m_filter_text_mutex;
  int32_t m_3d_width = 0;
  int32_t m_3d_height = 0;
  int32_t m_2d_width = 0;
  int32_t m_2d_height = 0;
  int32_t m_further_size = 0;
  int32_t m_2d_data_type = 1;
  int32_t m_2d_channels = 1;
  uint16_t m_imu_acc_level = 0;
  uint16_t m_imu_angular_level = 0;
  int32_t m_xyz_coordinate = 0;
  int32_t m_xyz_unit = 0;
  ImageProcessInfo m_image_process_info;
  DeviceImageSize m_image_size;
  std::atomic<bool> m_image_size_known{true};
  std::atomic<bool> m_frame_ready{false};
  bool m_new_filter_scheme = false;
  bool m_fw_after_231220 = true;
  bool m_avoid_index = false;
  RoiTimestampConfig m_roi_timestamp;
  uint32_t m_algor_mode = 0;
  uint32_t m_avoid_io_result = 1000;
  int32_t m_process_mv_up = 0;
  // The camera's one frame-callback thread: started by the first frame
  // registration, idle while no callback is set or no stream runs, joined by
  // the close or by an unregistration from outside the camera's callbacks.
  OwnedThread m_frame_thread;
  // The pull guard (m_sync_thread_id) and the frame thread's pull: the guard
  // is cleared only when no callback is set and the thread pulls no frame.
  std::mutex m_sync_mutex;
  bool m_pulling = false;  // under m_sync_mutex
  // Waits of exports with the interface lock released (a pull waiting for
  // its frame, a size refresh waiting for a size): counted, so that the
  // close wakes them and waits until each has the lock back before the
  // device, its buffers and the processing handle go. Pulls wait in the
  // device one at a time. Under m_wait_mutex, which is taken last.
  std::mutex m_wait_mutex;
  std::condition_variable m_wait_cv;
  int m_unlocked_waits = 0;
  bool m_pull_in_device = false;
  bool m_guard_ending = false;  // under m_sync_mutex: cleared once the pull ends
  // The status thread, owned the same way by the status registrations, and
  // the camera states it has yet to hand to the callback, in the order the
  // device's transitions reported them (under m_status_mutex): queued while
  // a callback is registered, each delivered once with no lock held. The
  // close waits until they are delivered (its 0 the last); a start from
  // outside the camera's callbacks waits while kStatusBacklog are pending.
  static constexpr size_t kStatusBacklog = 1024;
  OwnedThread m_status_thread;
  std::deque<CameraStatus> m_status_queue;
  std::condition_variable m_status_cv;
  bool m_status_listening = false;   // a callback is registered
  bool m_status_delivering = false;  // the thread hands one over
  bool m_status_stop = false;        // the thread is told to end
  // A frame callback is called only while the epoch its frame was pulled
  // in is live, checked under this lock. From the check until the callback
  // is called the frame thread is handing off; a stop, once its epoch
  // ended, waits under this lock until no hand-off is under way (never for
  // the callback), so no frame callback begins after the stop has returned.
  std::mutex m_delivery_mutex;
  std::condition_variable m_delivery_cv;
  bool m_handing_off = false;  // under m_delivery_mutex
  // Test probe (null otherwise): called by the frame thread as it begins a
  // hand-off, by a stop about to wait for one, and by a close about to wait
  // for the status callback to have every state.
  enum class DeliveryPoint : uint8_t { handing_off, stop_waits, status_drains };
  using DeliveryProbe = void (*)(void* user, DeliveryPoint point);
  std::atomic<DeliveryProbe> m_delivery_probe{nullptr};
  std::atomic<void*> m_delivery_probe_user{nullptr};
  void deliveryProbe(DeliveryPoint point) {
    if (DeliveryProbe f = m_delivery_probe.load()) f(m_delivery_probe_user.load(), point);
  }
  std::string m_firmware_ver;
  std::string m_algor_param;
  std::string m_algor_version;
  std::string m_os_version;
  std::string m_map_name;
  std::string m_custom_id;
  std::atomic<int32_t> m_depth_error{0};
  std::atomic<int32_t> m_amp_error{0};
  std::atomic<int32_t> m_rgb_error{0};
  // Per-pixel rays of the processed depth image; replaced, never rewritten,
  // as frames keep a share of the table their points are made with.
  std::shared_ptr<const std::vector<float>> m_rays;  // under m_pcl_mutex
  void* m_jpeg_handle = nullptr;
  std::unique_ptr<DeviceGige> m_device;
  std::atomic<bool> m_imu_enabled{false};  // read by the stream start
  void* m_process_handle = nullptr;
  std::atomic<bool> m_process_ready{true};
  int32_t m_2d_format = 8;

  // Frames: partition and processing write into m_work (under
  // m_frame_work_mutex), which is then published as m_current; getters read
  // m_current, or inside a frame callback the frame that callback was handed.
  FramePool m_pool{kCameraFrames};
  FrameRef m_work;
  // The processing library keeps the depth it was last given and makes its
  // point cloud from that: the sequence of the published frame that depth
  // belongs to (0 none). Under m_frame_work_mutex.
  uint64_t m_cloud_of = 0;
  std::mutex m_frame_mutex;  // m_current, m_hidden, m_sequence
  FrameRef m_current;
  // Parts of m_current withheld from getters outside callbacks after a size
  // change, until a frame of the new size: 1 the 3-D images, 2 the 2-D one.
  uint32_t m_hidden = 0;
  uint64_t m_sequence = 0;
  // Channels and bytes a pixel of raw 2-D frames, from the camera's 2-D format.
  int32_t m_2d_pixel_channels = 3;
  int32_t m_2d_value_bytes = 1;
  std::atomic<int32_t> m_partition_error_count{0};

  // The frame-callback thread: its id as a number (0 = none) and as a thread id.
  std::atomic<int64_t> m_sync_thread_id{0};
  std::atomic<std::thread::id> m_sync_thread_tid{};
  // The host's frame and status callbacks; called with no library lock held.
  CallbackSlot<FrameInfo> m_frame_slot;
  CallbackSlot<CameraStatus> m_status_slot;
  uint64_t m_device_handle = 0;  // the handle the opening export gave out
  // What the frame-callback thread hands to the callback: a share of the
  // frame, and a record of its own.
  struct Delivered {
    FrameRef frame;
    FrameInfo info{};
    FrameIdRecord id{};
  };

 private:
  // Device guard: the checks of `mask` (1 device object, 2 open, 4 connected)
  // in that order, each with its repeated-failure counter in `site`; 0 when
  // all pass, else the failing check's bit.
  struct GuardSite {
    int counter[3] = {0, 0, 0};
  };
  int guard(GuardSite& site, int mask, const char* op);
  void releaseProcessHandle();
  void countedError(int& counter, const char* op, const std::string& text, bool keep);
  void countedOk(int& counter, const char* op, const std::string& text);
  int fillFrameInfo(void** out);
  void* keptForCallback(int id, void* p, Frame& frame);
  bool takeBlock(int type, uint8_t*& out, int& width, int& height);
  // The frame a getter reads: the calling frame callback's own, else the
  // current one (null when `parts` of it are withheld); `keep` holds it.
  // `hidden`, when given, gets the parts withheld from the current frame
  // (none for a callback's own).
  Frame* viewFrame(FrameRef& keep, uint32_t parts, uint32_t* hidden = nullptr);
  void completeRecord(Frame& f);
  void recordOf(const Frame& f, uint32_t hidden, FrameInfo& info, FrameIdRecord& id);
  // `m` as part of the work frame: copied into `dst` unless it already lies
  // in one of the frame's images.
  const void* keepInFrame(FrameImage& dst, const OvMat& m);
  bool makePoints(Frame& f);
  // The work frame's images as the library's source (qv_SetSrcImage).
  int setSource(const OvMat& depth, const OvMat& amp, const OvMat& rgb);
  // The frame's points, made on the first request; made again (with the
  // settings of now) only for a caller outside callbacks when nothing but
  // the interface holds the frame, and the library (when it makes them)
  // still holds the frame's depth. Under m_frame_work_mutex.
  bool pointsOf(Frame& f, bool remake, float*& out, int& width, int& height);
  bool soleCurrent(const Frame* f);
  bool makeXYZIRT(Frame& f);
  int deviceChecks(const char* op, int (&counters)[3], int mask, bool keep);
  bool callbackSet();
  // Starts the frame-callback thread unless it runs, and sets the pull guard.
  void startFrameThread();
  // Clears the frame callback; from outside the camera's callbacks, once no
  // call runs and none is set again, joins the thread (the interface lock
  // held: the thread never takes it) and clears the pull guard.
  void endFrameThread();
  // Clears the pull guard now, or when the thread's pull in progress ends.
  void releasePullGuard();
  bool deliverFrame(uint64_t generation, uint64_t epoch, Delivered& out);
  // Ends the status thread (joined; it needs none of the caller's locks).
  void stopStatusThread();
  // The close's part: returns once the states queued are delivered (the
  // interface lock released meanwhile), or at once inside a callback.
  void drainStatus();
  // A start's part: waits, the lock released, while the backlog is full.
  void awaitStatusRoom();
  void checkTemperature();
  void onceFail(bool& flag, const char* op, const std::string& text);
  uint32_t cachedParam(int32_t feature, bool* ok = nullptr);
  void publish3D(const void* depth, const void* amp);
  void publish2D(const void* rgb);
  OvMat sourceRgb(bool on);
  bool yuvToBgr();
  bool checkSize(const OvMat& image, int kind);
  int missingStages(const char* op);
  int pullChecks(const char* op, bool guard_first, bool& is_save_log, bool& is_save_log_0, int& reconnect_log);
  // The device's next frame (as get_one_frame), waited for with the
  // caller's interface lock released when it holds it;
  // OV_E_DEVICE_NOT_CONNECTED when the camera closes meanwhile.
  OV_STATE awaitFrame(int timeout);
  // A stream start's check that frames come, waited for the same way.
  OV_STATE awaitStart(const DeviceGige::StreamOpen& open);
  // With the wait counted and the lock released: `pull` (frames from the
  // device), one at a time; OV_E_DEVICE_NOT_CONNECTED once the camera closes.
  OV_STATE inDevice(const std::function<OV_STATE()>& pull);
  // Counts a wait about to release the interface lock (false, not counted,
  // once the camera closes), and its end with the lock taken back.
  bool beginUnlockedWait();
  void endUnlockedWait();
  // The close's part: wakes those waits and returns once none is left.
  void endUnlockedWaits();
  int pullPart(const char* op, int timeout, bool three_d);
  // Text features: the function table's support number of `id` (-1 when
  // absent), the algorithm-mode precondition, and the rules of some ids.
  int funcSupport(int id);
  int algorithmModeOn(const char* refusal, int id);
  int replaceFilterText(const char* text);
  int importParams(const char* path);
  int captureRawImage(const char* path);
  bool partition3D(FrameImage& target, bool depth, const uint8_t* data, int width, int height,
                   uint32_t pixel_format, uint64_t length);
};

}  // namespace ZTAPI
