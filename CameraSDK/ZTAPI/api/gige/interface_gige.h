// Device interface of GigE-class cameras. The parameter half (opening,
// capability tables, feature writes, files and registers) lives in the
// interface_gige*.cpp files here; the image half (frame pipeline, callbacks,
// pointer features) adds its operations to the same class.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device_gige.h"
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
  void InitFuncCapbility();
  void InitFilterCapbility();

  // Capability writes and size refresh.
  int SetCapability(int type, unsigned value);
  int EnabledCapability(int type, bool enable);
  int UpdateParams(bool first, int reason);

  // Typed feature access.
  int SetIntValue(int id, int value) override;
  int GetIntValue(int id, OvIntValueInfo* out, bool cached) override;
  int SetFloatValue(int id, float value) override;
  int GetFloatValue(int id, OvFloatValueInfo* out, bool cached) override;
  int SetRoIOffset(int x, int y, int width, int height, int type) override;

  // Special text commands.
  int SpecialControl(const std::string& command, void* value, int timeout) override;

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

  // The least of the image half the parameter half needs; the frame pipeline
  // and callbacks replace or extend these.
  void set_stream_process_error(int image_type, OV_STATE state);
  void UnRegistCallback() override;
  void RegisterStatusCallback(OvStatusCallback callback, void* user) override;
  void UnRegisterStatusCallback() override;
  int Undistort(float* table, const OvIntrinsicParameters& intrinsic);

  DeviceGige* device() { return m_device.get(); }

  // --- members ---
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
  std::atomic<bool> m_frame_thread_stop{false};
  std::thread m_frame_thread;
  uint64_t m_frame_registration = 0;
  std::thread m_status_thread;
  std::string m_algor_param;
  std::string m_algor_version;
  std::string m_os_version;
  std::string m_map_name;
  std::string m_custom_id;
  std::atomic<int32_t> m_depth_error{0};
  std::atomic<int32_t> m_amp_error{0};
  std::atomic<int32_t> m_rgb_error{0};
  std::vector<uint16_t> m_depth_buffer;
  std::vector<uint16_t> m_amp_buffer;
  std::vector<float> m_point_buffer;
  std::vector<float> m_ray_table;
  int32_t m_point_count = 0;
  float m_calib_tof[18] = {};
  float m_calib_rgb[18] = {};
  float m_calib_extr[12] = {};
  void* m_jpeg_handle = nullptr;
  std::unique_ptr<DeviceGige> m_device;
  bool m_imu_enabled = false;
  void* m_process_handle = nullptr;
  std::atomic<bool> m_process_ready{true};
  int32_t m_2d_format = 8;

 private:
  // Device guard: the checks of `mask` (1 device object, 2 open, 4 connected)
  // in that order, each with its repeated-failure counter in `site`; 0 when
  // all pass, else the failing check's bit.
  struct GuardSite {
    int counter[3] = {0, 0, 0};
  };
  int guard(GuardSite& site, int mask, const char* op);
  void releaseProcessHandle();
};

}  // namespace ZTAPI
